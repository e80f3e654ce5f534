// The plug-in host keeps the bars of a run: each step sends only the new
// bars, the plug-in still sees the whole list, and what it was given is
// read-only, so no step can change a later one.
#include <gtest/gtest.h>

#include "strategy/plugin_host_client.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::strategy;

const char* kProbe = R"PY(
from strategy_sdk import StrategyPlugin, StrategyManifest, StrategyIntent

class Probe(StrategyPlugin):
    def __init__(self, params): pass
    def manifest(self): return StrategyManifest("probe", "Probe", "1", "signal", "strategies.probe")
    def initialize(self, ctx): pass
    def on_market_snapshot(self, s):
        if s.params.get("fail"):
            raise ValueError("asked to fail")
        refused = 0
        for change in (lambda: s.bars.append({"close": 1}), lambda: s.bars.__setitem__(0, {}),
                       lambda: s.bars[-1].__setitem__("close", 0.0), lambda: s.bars.pop(),
                       lambda: s.bars[0].update(close=5), lambda: s.bars.sort()):
            try:
                change()
            except TypeError:
                refused += 1
        mine = s.bars.copy()
        mine.append({"close": -1})
        bar = dict(s.bars[-1])
        bar["close"] = -1
        return StrategyIntent("probe", "1", "r", "i", "HOLD", "", 0.0,
                              diagnostics={"n": len(s.bars), "first": s.bars[0]["close"],
                                           "last": s.bars[-1]["close"], "refused": refused,
                                           "is_list": isinstance(s.bars, list), "mine": len(mine)})
    def on_risk_check(self, i, p): return None
    def shutdown(self): pass
)PY";

Json bars_upto(int n, double first = 100.0) {
  Json bars = Json::array();
  for (int i = 0; i < n; ++i) bars.push_back({{"time", i}, {"close", i == 0 ? first : 100.0 + i}});
  return bars;
}

TEST(PluginHostRunBars, OnlyNewBarsTravelAndNoStepAltersTheNext) {
  pelmora::testing::EnvGuard env;
  env.set("PELMORA_PLUGIN_HOST", PELMORA_PLUGIN_HOST_PATH);
  std::shared_ptr<PluginHostClient> p;
  try {
    p = PluginHostClient::start("strategies.probe", kProbe, Json::object());
  } catch (const PluginHostFailure& e) {
    if (std::string(e.what()).find("lock-down failed") != std::string::npos) GTEST_SKIP() << e.what();
    throw;
  }
  MarketSnapshot s;
  s.symbol = "XAUUSD";
  s.timeframe = "M5";
  struct Step {
    int bars;
    double first;      // the first bar's close in the list given
    std::size_t kept;  // bars the caller says the plug-in saw already
    bool fail;
    double seen_first;  // what the plug-in sees as the first close
  } steps[] = {
      {3, 100.0, 0, false, 100.0},
      // The host kept the run's bars: a changed first bar does not travel.
      {5, 7.0, 3, false, 100.0},
      {6, 7.0, 5, false, 100.0},
      // A new run sends the whole list.
      {4, 9.0, 0, false, 9.0},
      // A step that failed: the next one sends the whole list again.
      {5, 9.0, 4, true, 0.0},
      {6, 11.0, 5, false, 11.0},
      // A kept count that is not what the host holds starts over.
      {8, 12.0, 3, false, 12.0},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::to_string(st.bars) + " kept " + std::to_string(st.kept));
    s.bars = bars_upto(st.bars, st.first);
    s.params = Json{{"fail", st.fail}};
    if (st.fail) {
      EXPECT_THROW(p->on_run_step(s, st.kept), PluginError);
      continue;
    }
    const StrategyIntent intent = p->on_run_step(s, st.kept);
    const Json& d = intent.diagnostics;
    EXPECT_EQ(d["n"], st.bars);
    EXPECT_EQ(d["first"], st.seen_first);
    EXPECT_EQ(d["last"], 100.0 + st.bars - 1);
    EXPECT_EQ(d["refused"], 6);
    EXPECT_EQ(d["is_list"], true);
    EXPECT_EQ(d["mine"], st.bars + 1);
  }
  // A plain snapshot carries its whole list, the plug-in's own to change.
  s.bars = bars_upto(2, 55.0);
  s.params = Json::object();
  EXPECT_EQ(p->on_market_snapshot(s).diagnostics["n"], 2);
}

}  // namespace PELMORA_UNITY_ID
