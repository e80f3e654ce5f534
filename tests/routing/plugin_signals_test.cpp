/*
 * Checks how plug-in answers become routing signals, and how a held decision is summed up as
 * diagnostics and reason text. Most plug-in cases run in process: a test fills the scripts map,
 * writes a manifest, calls rescan() and then _build_plugin_signals, while the fixture's loader
 * turns the manifest's entrypoint back into a script id and answers with a ScriptedPlugin. Two
 * cases install the plug-in host loader instead and write Python modules into the app directory.
 * The default loader and the registry are shared by the whole process, so tests clear the loader
 * when done and look for signals by the ids they registered.
 */
#include "routing/plugin_signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "base/clock.hpp"
#include "routing/hold_diagnostics.hpp"
#include "strategy/dynamic_registry.hpp"
#include "strategy/plugin_host_client.hpp"
#include "support/build_paths.hpp"
#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::EnvGuard;
using pelmora::testing::write_file;

// A plug-in that answers one scripted intent, or throws.
class ScriptedPlugin : public strategy::StrategyPlugin {
 public:
  ScriptedPlugin(std::string action, std::string side, double confidence, bool raises)
      : action_(std::move(action)), side_(std::move(side)), confidence_(confidence), raises_(raises) {}
  strategy::StrategyManifest manifest() override { return {}; }
  void initialize(const strategy::StrategyInitContext&) override {}
  strategy::StrategyIntent on_market_snapshot(const strategy::MarketSnapshot& snapshot) override {
    seen_bars = snapshot.bars.size();
    // The throw comes before an intent is built, so a raising script gives no answer whatever its
    // action and side say: pl_a_raises holds SELL at 0.9 and still yields no signal.
    if (raises_) throw strategy::PluginError("ValueError", "plug-in failed");
    strategy::StrategyIntent intent;
    intent.action = action_;
    intent.side = side_;
    intent.confidence = confidence_;
    intent.reason = "scripted";
    return intent;
  }
  strategy::StrategyRiskOpinion on_risk_check(const strategy::StrategyIntent&,
                                              const strategy::PortfolioStateView&) override {
    return {};
  }
  void shutdown() override {}
  std::size_t seen_bars = 0;

 private:
  std::string action_, side_;
  double confidence_;
  bool raises_;
};

// Filled by brace lists in field order, such as {"SELL", "SELL", 0.7}, with raises left false when
// omitted. Action and side are both strings, so swapping the two fields would still compile and
// quietly change what those lists mean.
struct Script {
  std::string action, side;
  double confidence = 0.0;
  bool raises = false;
};

class PluginSignals : public ::testing::Test {
 protected:
  PluginSignals() {
    // The callback captures this and reads scripts when it is called, so a test can add scripts
    // after construction. The entrypoint goes into asked before the lookup, which means that a
    // failed load is recorded too.
    strategy::set_default_dynamic_loader([this](const std::string& entrypoint, const Json&) {
      asked.push_back(entrypoint);
      // Undoes the prefix that manifest() adds: "strategies.pl_seller" loses its first 11
      // characters and becomes "pl_seller". An entrypoint shorter than the prefix would make
      // substr throw std::out_of_range.
      const std::string id = entrypoint.substr(std::string("strategies.").size());
      auto it = scripts.find(id);
      // Using find and a throw keeps an id without a script from getting an empty one, which
      // operator[] would have added to the map; own() would then take that id for one of the
      // test's own.
      if (it == scripts.end()) throw std::runtime_error("no module " + entrypoint);
      return std::make_shared<ScriptedPlugin>(it->second.action, it->second.side, it->second.confidence,
                                              it->second.raises);
    });
  }
  // The installed callback points at this fixture, so it is replaced here, while the members are
  // still alive. Left in place, a later load would read a destroyed scripts map.
  ~PluginSignals() override { strategy::set_default_dynamic_loader({}); }

  // Only writes the file, so rescan() has to follow before a build. A null trust_level or version
  // leaves its key out altogether rather than writing an empty value; pl_e_sandbox depends on that
  // difference.
  void manifest(const std::string& id, const char* trust_level, const char* version = nullptr) {
    Json m = {{"strategy_id", id}, {"entrypoint", "strategies." + id}};
    if (trust_level) m["trust_level"] = trust_level;
    if (version) m["version"] = version;
    write_file(fx.app_dir() / "strategies" / (id + ".manifest.json"), m.dump());
  }
  void rescan() { strategy::get_dynamic_strategy_registry().rescan(); }
  // Takes raw text instead of a Json value so that a case can store a file that does not parse.
  void flag(const std::string& rules_text) {
    write_file(fx.app_dir() / "config" / "strategy_rules_v3.json", rules_text);
  }
  // Both bars are objects, unlike the bare numbers in NoBarsNoPluginAsked, which do not count as
  // bars. The host test gets the count of two back as "bars=2".
  static Json snapshot() {
    return Json{{"symbol", "XAUUSD"},
                {"timeframe", "M5"},
                {"bars", Json::array({Json{{"time", 1}, {"close", 2000.0}}, Json{{"time", 2}, {"close", 2001.0}}})}};
  }
  // Signals of the ids this test registered (the registry is process-wide).
  Json own(const Json& signals) const {
    // Copies matches in the order they came, so checks by index still say something about the
    // order of the build.
    Json out = Json::array();
    for (const auto& s : signals)
      if (scripts.count(s["_sig_strategy_id"].get<std::string>())) out.push_back(s);
    return out;
  }

  AppDirFixture fx;
  ClockGuard clock;
  // Keyed by the bare strategy id, without the "strategies." prefix. The keys also decide what
  // own() lets through.
  std::map<std::string, Script> scripts;
  // Entrypoints with their prefix, one entry per load attempt in call order. It tells a plug-in
  // that was never loaded from one that was loaded and stayed silent.
  std::vector<std::string> asked;
};

// A missing file, a missing key, a feature_flags value that is not a map and text that does not
// parse all read as off, so a broken configuration cannot switch plug-in signals on.
TEST_F(PluginSignals, FlagIsOnOnlyWhenTrue) {
  EXPECT_FALSE(_is_plugin_signals_enabled(fx.app_dir()));  // no rules file
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {R"({"feature_flags": {"plugin_signals": true}})", true},
      {R"({"feature_flags": {"plugin_signals": false}})", false},
      {R"({"feature_flags": {}})", false},
      {R"({"feature_flags": "on"})", false},
      {R"({"feature_flags": {"plugin_signals": true)", false},  // damaged
  };
  // The cases rewrite one rules file in turn. The answer has to go from false with no file to true
  // and back to false, so it cannot be remembered from the first call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    flag(c.text);
    EXPECT_EQ(_is_plugin_signals_enabled(fx.app_dir()), c.on);
  }
}

// The plug-in's action SELL turns into the action OPEN with side SELL. Confidence and reason land
// under trace, while the weight comes from the scheduler and config_revision from the manifest's
// version.
TEST_F(PluginSignals, PaperPluginSellingBecomesAnOpenSignal) {
  scripts["pl_seller"] = {"SELL", "SELL", 0.7};
  manifest("pl_seller", "paper", "2.1.0");
  rescan();
  // Weights are looked up by the bare strategy id, not by the "plugin:" instance id, and the 0.25
  // comes back as instance_weight.
  const Json scheduler = {{"strategy_weights", {{"pl_seller", 0.25}}}};
  const Json signals = own(_build_plugin_signals(snapshot(), fx.app_dir(), scheduler));
  ASSERT_EQ(signals.size(), 1u);
  const Json& s = signals[0];
  // The id ends in whole epoch seconds, read here a second time after the build, so the comparison
  // needs the clock to give the same second on both reads.
  const std::string id = "plugin_pl_seller_" + std::to_string(base::now_epoch_s());
  EXPECT_EQ(s["signal_id"], id);
  EXPECT_EQ(s["_base_signal_id"], id);
  EXPECT_EQ(s["_instance_id"], "plugin:pl_seller");
  EXPECT_EQ(s["strategy_id"], "pl_seller");
  EXPECT_EQ(s["action"], "OPEN");
  EXPECT_EQ(s["side"], "SELL");
  EXPECT_DOUBLE_EQ(s["trace"]["confidence"].get<double>(), 0.7);
  EXPECT_EQ(s["trace"]["evidence"], Json::array({"plugin_signal", "plugin:pl_seller"}));
  EXPECT_EQ(s["trace"]["reason"], "scripted");
  EXPECT_DOUBLE_EQ(s["instance_weight"].get<double>(), 0.25);
  EXPECT_EQ(s["instance_role"], "plugin_support");
  EXPECT_EQ(s["config_revision"], "2.1.0");
  EXPECT_EQ(s["entry_selected"], false);
  // The key has to be there with the value null: reading an absent key with [] on a const Json is
  // not allowed.
  EXPECT_TRUE(s["reject_reason"].is_null());
  // The plug-in is dropped after its one call.
  EXPECT_EQ(strategy::get_dynamic_strategy_registry().kept("pl_seller"), nullptr);
}

// Seven plug-ins are registered and two speak. The raising one sorts first, so the buyer's signal
// shows that one failure does not end the loop. HOLD and CLOSE open nothing, while BUY with its
// side and OPEN with a side both do.
TEST_F(PluginSignals, SkipsWhatMayNotOrDoesNotSpeak) {
  scripts["pl_a_raises"] = {"SELL", "SELL", 0.9, /*raises=*/true};
  scripts["pl_b_buyer"] = {"BUY", "BUY", 0.6};
  scripts["pl_c_hold"] = {"HOLD", "", 0.8};
  scripts["pl_d_close"] = {"CLOSE", "BUY", 0.8};
  scripts["pl_e_sandbox"] = {"OPEN", "BUY", 0.8};
  // Differs from an accepted script only in the case of its action. With full trust and a valid
  // side it is still skipped, so the action is matched exactly.
  scripts["pl_f_lower"] = {"open", "BUY", 0.8};
  scripts["pl_g_canary"] = {"OPEN", "SELL", 0.5};
  manifest("pl_a_raises", "paper");
  manifest("pl_b_buyer", "full");
  manifest("pl_c_hold", "canary");
  manifest("pl_d_close", "canary");
  manifest("pl_e_sandbox", nullptr);  // no trust level: sandbox
  manifest("pl_f_lower", "full");
  manifest("pl_g_canary", "canary");
  rescan();
  const Json signals = own(_build_plugin_signals(snapshot(), fx.app_dir(), Json::object()));
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0]["_sig_strategy_id"], "pl_b_buyer");  // after the raising one
  EXPECT_EQ(signals[0]["side"], "BUY");
  EXPECT_DOUBLE_EQ(signals[0]["instance_weight"].get<double>(), 0.0);  // no weight entry
  EXPECT_EQ(signals[1]["_sig_strategy_id"], "pl_g_canary");
  // The sandbox plug-in was never built.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "strategies.pl_e_sandbox"), 0);
}

// An empty array, an array whose entries are not objects, and null all count as no bars. The
// script would sell if it were asked, so silence can only come from the bars.
TEST_F(PluginSignals, NoBarsNoPluginAsked) {
  scripts["pl_nobars"] = {"SELL", "SELL", 0.7};
  manifest("pl_nobars", "paper");
  rescan();
  for (const Json& bars : {Json::array(), Json::array({1, 2}), Json(nullptr)}) {
    SCOPED_TRACE(bars.dump());
    Json snap = snapshot();
    snap["bars"] = bars;
    EXPECT_TRUE(_build_plugin_signals(snap, fx.app_dir(), Json::object()).empty());
  }
  // Empty signals alone would also fit a plug-in that was loaded and then ignored; this shows that
  // the bars are checked before anything is loaded.
  EXPECT_TRUE(asked.empty());
}

// The whole road through the isolated plug-in host: the module runs in the
// host process, never in this one.
TEST_F(PluginSignals, RealPluginRunsInTheHost) {
  if (std::string(PELMORA_PLUGIN_HOST_PATH).empty()) GTEST_SKIP() << "plug-in host not built";
  EnvGuard env;
  env.set("PELMORA_PLUGIN_HOST", PELMORA_PLUGIN_HOST_PATH);
  // Replaces the scripted loader set by the fixture's constructor, so scripts and asked play no
  // part from here on. With scripts empty, own() would drop every signal, hence the filter by id
  // below.
  strategy::install_plugin_host_loader();
  write_file(fx.app_dir() / "strategies" / "host_seller.py",
             "from strategy_sdk import StrategyPlugin, StrategyManifest, StrategyIntent\n"
             "class HostSeller(StrategyPlugin):\n"
             "    def __init__(self, params): pass\n"
             "    def manifest(self): return StrategyManifest('host_seller', 'H', '1', 'signal', "
             "'strategies.host_seller')\n"
             "    def initialize(self, ctx): pass\n"
             "    def on_market_snapshot(self, s):\n"
             "        return StrategyIntent('host_seller', '1', 'r', 'i', 'SELL', 'SELL', 0.7, "
             "reason='bars=%d' % len(s.bars))\n"
             "    def on_risk_check(self, i, p): return None\n"
             "    def shutdown(self): pass\n");
  manifest("host_seller", "paper");
  rescan();
  Json found = Json::array();
  for (const auto& s : _build_plugin_signals(snapshot(), fx.app_dir(), Json::object()))
    if (s["_sig_strategy_id"] == "host_seller") found.push_back(s);
  strategy::set_default_dynamic_loader({});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["side"], "SELL");
  EXPECT_DOUBLE_EQ(found[0]["trace"]["confidence"].get<double>(), 0.7);
  // The module formats len(s.bars) into its reason, so the text proves that both bars reached the
  // Python side and that the answer came back.
  EXPECT_EQ(found[0]["trace"]["reason"], "bars=2");
}

// A plug-in slow in each of its load, creation and answer (each step within
// its own limit) is stopped at its one budget for the cycle; the cycle goes
// on with the next plug-in, and the slow one is left out of the next cycle
// while the good one answers again. On the engine's real clock.
TEST(PluginSignalsBudget, ASlowPluginIsStoppedAtItsBudgetAndLeftOutNextCycle) {
  if (std::string(PELMORA_PLUGIN_HOST_PATH).empty()) GTEST_SKIP() << "plug-in host not built";
  AppDirFixture fx;
  EnvGuard env;
  env.set("PELMORA_PLUGIN_HOST", PELMORA_PLUGIN_HOST_PATH);
  strategy::install_plugin_host_loader();
  // The spend text is pasted into the module three times: at import, in the constructor and in the
  // answer. "4" therefore costs 3 x 4 = 12 s in all, while "0" ends each wait at once. It must be
  // a valid Python number.
  const auto plugin = [&](const std::string& id, const std::string& spend, const char* cls) {
    write_file(fx.app_dir() / "strategies" / (id + ".py"),
               "import datetime\n"
               "from strategy_sdk import StrategyPlugin, StrategyManifest, StrategyIntent\n"
               "def spend(seconds):\n"
               "    end = datetime.datetime.now() + datetime.timedelta(seconds=seconds)\n"
               "    while datetime.datetime.now() < end: pass\n"
               "spend(" + spend + ")\n"
               "class " + cls + "(StrategyPlugin):\n"
               "    def __init__(self, params): spend(" + spend + ")\n"
               "    def manifest(self): return StrategyManifest('" + id + "', 'P', '1', 'signal', 'strategies." + id + "')\n"
               "    def initialize(self, ctx): pass\n"
               "    def on_market_snapshot(self, s):\n"
               "        spend(" + spend + ")\n"
               "        return StrategyIntent('" + id + "', '1', 'r', 'i', 'SELL', 'SELL', 0.7)\n"
               "    def on_risk_check(self, i, p): return None\n"
               "    def shutdown(self): pass\n");
    write_file(fx.app_dir() / "strategies" / (id + ".manifest.json"),
               Json{{"strategy_id", id}, {"entrypoint", "strategies." + id}, {"trust_level", "paper"}}.dump());
  };
  plugin("budget_a_slow", "4", "Slow");  // 12 s in all, over the 10 s budget
  // Sorts after the slow plug-in, so its signal in the first cycle shows that the cycle went on
  // after the stop.
  plugin("budget_b_good", "0", "Good");
  strategy::get_dynamic_strategy_registry().rescan();
  const Json snapshot{{"symbol", "XAUUSD"},
                      {"timeframe", "M5"},
                      {"bars", Json::array({Json{{"time", 1}, {"close", 2000.0}}})}};
  // Each call runs a whole cycle and asks the plug-ins anew, so the results are stored once per
  // cycle instead of calling it inside the checks.
  const auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& sig : _build_plugin_signals(snapshot, fx.app_dir(), Json::object()))
      out.push_back(sig["_sig_strategy_id"].get<std::string>());
    return out;
  };
  std::vector<std::string> first, second;
  {
    testing::LogCapture log;
    first = ids();
    EXPECT_TRUE(log.contains("[plugin_signals] plug-in budget_a_slow used up its 10 s of this cycle; left out for 300 s"));
  }
  // Starts straight after the first cycle, inside the 300 s named in the log line, so the slow
  // plug-in has to be absent again.
  second = ids();
  // No fixture destructor clears the loader in this test, so it is done by hand once the last
  // build is over.
  strategy::set_default_dynamic_loader({});
  const auto has = [](const std::vector<std::string>& v, const char* id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  };
  EXPECT_FALSE(has(first, "budget_a_slow"));
  EXPECT_TRUE(has(first, "budget_b_good"));
  EXPECT_FALSE(has(second, "budget_a_slow"));
  EXPECT_TRUE(has(second, "budget_b_good"));
}

// Of four contributors two are listed: i1, whose empty action reads as HOLD, and i2, which wants
// to open but carries a reason. i3 opens without a reason and is not suppressed, and the string
// entry is passed over.
TEST(HoldDiagnostics, SummaryOfAnAggregatedHold) {
  const Json intent = {
      {"blocked_reasons", {"AGGREGATED_HOLD_LOW_NET_SCORE", " ", ""}},
      {"contributors",
       {Json{{"instance_id", "i1"}, {"strategy_id", "s1"}, {"action", ""}, {"confidence", 0.4}},
        Json{{"instance_id", "i2"}, {"strategy_id", "s2"}, {"action", "open"}, {"side", "buy"}, {"reason", "X"},
             {"weight", 0.5}, {"signed_score", "0.2"}},
        Json{{"instance_id", "i3"}, {"action", "OPEN"}, {"side", "SELL"}}, "not a row"}},
      {"eligible_count", 3},
      {"net_score", 0.01},
      {"selected_instance_id", "i2"}};
  const Json d = _hold_diagnostics_summary(intent);
  // The blank and the empty reason are dropped, leaving one of three.
  EXPECT_EQ(d["blocked_reasons"], Json::array({"AGGREGATED_HOLD_LOW_NET_SCORE"}));
  ASSERT_EQ(d["suppressed_instances"].size(), 2u);
  EXPECT_EQ(d["suppressed_instances"][0],
            (Json{{"instance_id", "i1"}, {"strategy_id", "s1"}, {"action", "HOLD"}, {"side", "NONE"},
                  {"reason", "INSTANCE_SIGNAL_HOLD"}, {"confidence", 0.4}, {"weight", 0.0}, {"signed_score", 0.0}}));
  EXPECT_EQ(d["suppressed_instances"][1]["reason"], "X");
  // The input holds the string "0.2", so numeric text is converted and not replaced by zero.
  EXPECT_DOUBLE_EQ(d["suppressed_instances"][1]["signed_score"].get<double>(), 0.2);
  // Read under their own names only: the eligible counts do not fill them.
  EXPECT_EQ(d["actionable_count"], 0);
  EXPECT_EQ(d["actionable_weight_total"], 0.0);
  EXPECT_EQ(d["net_score"], 0.01);
  EXPECT_EQ(d["selected_instance_id"], "i2");
  // The contributor row for i2 names strategy s2, yet the field stays empty: it is not filled in
  // from the selected instance's row.
  EXPECT_EQ(d["selected_strategy_id"], "");
}

// Sources are tried in order: the first four evidence entries joined by " | ", then the trimmed
// reject_reason, then mode, then the word UNCERTAIN. An empty list or string counts as absent and
// falls through to the next.
TEST(HoldDiagnostics, SignalReasonText) {
  struct Case {
    Json signal;
    std::string want;
  } cases[] = {
      {Json{{"trace", {{"evidence", {"a", "b", "c", "d", "e"}}}}, {"reject_reason", "R"}}, "a | b | c | d"},
      {Json{{"trace", {{"evidence", Json::array()}}}, {"reject_reason", " R "}, {"mode", "TREND"}}, "R"},
      {Json{{"mode", "TREND"}}, "TREND"},
      {Json{{"mode", ""}, {"trace", Json::object()}}, "UNCERTAIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal.dump());
    EXPECT_EQ(_signal_reason_text(c.signal), c.want);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
