/*
 * Checks the adapter that lets a signal generator act as a strategy. A snapshot goes in, its bars
 * and the merged parameters reach the generator's analyze, and the returned payload comes back as
 * an intent with action, side, plans and diagnostics. A scripted generator fixes the payload and
 * records its input, so both directions can be checked without real indicators. The symbol
 * calibration callback is set through a free function and outlives any one adapter, so the test
 * that installs one must clear it.
 */
#include <gtest/gtest.h>

#include "strategy/legacy_adapter.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::strategy;

// A generator that answers a fixed payload and records what it was given.
class ScriptedGenerator : public BaseSignalGenerator {
 public:
  // The base class gets empty parameters, so what a test later finds in seen_params was handed
  // over in the call to analyze.
  explicit ScriptedGenerator(Json payload) : BaseSignalGenerator(Json::object(), nullptr), payload_(std::move(payload)) {}
  // Each call overwrites the recorded input, so the fields describe the latest call only. The
  // strategy id set here differs from the one in ema_spec, which lets the tests tell the adapter's
  // id from the signal's.
  Signal analyze(const Bars& bars, const Json& params) override {
    seen_params = params;
    seen_bars = bars.size();
    Signal s;
    s.trace_id = "sig_1";
    s.strategy_id = "EMAMACDSignalGenerator";
    s.payload = payload_;
    return s;
  }
  Json get_params_schema() const override { return Json{{"fast", {{"type", "int"}, {"default", 12}}}}; }
  std::string class_name() const override { return "ScriptedGenerator"; }
  Json seen_params;
  std::size_t seen_bars = 0;

 private:
  Json payload_;
};

BuiltinStrategySpec ema_spec() {
  return {"ema_macd", "EMA MACD", "signal_generators.ema_macd_signal", "signal",
          "EMA + MACD built-in signal generator", {"ema", "default"}, {"intraday", "long_short", "trend_following"}};
}

// Bar times are in seconds and 300 apart to fit M5, while the snapshot's own time is in
// milliseconds. With n = 3 the bars start at 1700000000, 1700000300 and 1700000600, the first at
// the same instant as the snapshot.
MarketSnapshot snapshot_with_bars(int n) {
  MarketSnapshot s{"XAUUSD", "M5", 1700000000000};
  for (int i = 0; i < n; ++i)
    s.bars.push_back(Json{{"time", 1700000000 + i * 300}, {"open", 2000.0}, {"high", 2001.0}, {"low", 1999.0},
                          {"close", 2000.5}, {"tick_volume", 10}});
  return s;
}

TEST(LegacyAdapter, ActionMappingTable) {
  struct Case { Json payload; const char* action; const char* side; };
  // Lower case is accepted here, unlike in Signal::entry_side_value: buy opens and sell becomes
  // SELL. An unknown action such as ENTER is decided by its side, opening with SELL and holding
  // with FLAT. A hold without a side still reports BUY, so a reader must look at the action before
  // trusting the side.
  const Case cases[] = {
      {Json{{"action", "SELL"}, {"side", "SELL"}}, "OPEN", "SELL"},
      {Json{{"action", "buy"}}, "OPEN", "BUY"},
      {Json{{"action", "HOLD"}}, "HOLD", "BUY"},
      {Json{{"action", ""}}, "HOLD", "BUY"},
      {Json{{"action", "CLOSE"}, {"side", "sell"}}, "CLOSE", "SELL"},
      {Json{{"action", "NONE"}, {"side", "SELL"}}, "HOLD", "SELL"},
      {Json{{"action", "ENTER"}, {"side", "SELL"}}, "OPEN", "SELL"},
      {Json{{"action", "ENTER"}, {"side", "FLAT"}}, "HOLD", "FLAT"},
      {Json::object(), "HOLD", "BUY"},
  };
  for (const auto& c : cases) {
    auto gen = std::make_shared<ScriptedGenerator>(c.payload);
    LegacySignalStrategyAdapter a(ema_spec(), gen);
    auto intent = a.on_market_snapshot(snapshot_with_bars(3));
    EXPECT_EQ(intent.action, c.action) << c.payload.dump();
    EXPECT_EQ(intent.side, c.side) << c.payload.dump();
  }
}

TEST(LegacyAdapter, OpenIntentCarriesPlansAndDiagnostics) {
  // The levels fit a sell, with the stop 4.5 above the entry and the target 7.5 below it. The
  // adapter splits them: entry and side go to the entry plan, sl and tp to the exit plan.
  Json payload = {{"action", "SELL"}, {"side", "SELL"}, {"confidence", 0.72}, {"reason", "macd cross"},
                  {"entry", 2000.5}, {"sl", 2005.0}, {"tp", 1993.0}, {"indicators", {{"rsi", 41.0}}}};
  auto gen = std::make_shared<ScriptedGenerator>(payload);
  LegacySignalStrategyAdapter a(ema_spec(), gen);
  auto s = snapshot_with_bars(5);
  // The payload has no vol_ratio, so the value found in the diagnostics can only have come from
  // the snapshot.
  s.vol_ratio = 1.4;
  auto intent = a.on_market_snapshot(s);
  EXPECT_EQ(intent.entry_plan, (Json{{"entry", 2000.5}, {"side", "SELL"}}));
  EXPECT_EQ(intent.exit_plan, (Json{{"sl", 2005.0}, {"tp", 1993.0}}));
  EXPECT_DOUBLE_EQ(intent.confidence, 0.72);
  EXPECT_EQ(intent.reason, "macd cross");
  EXPECT_EQ(intent.config_revision, "manual");  // never initialised
  EXPECT_EQ(intent.instance_id, "ema_macd");
  EXPECT_EQ(intent.tags, (std::vector<std::string>{"ema_macd", "signal", "trend"}));
  EXPECT_EQ(intent.diagnostics["trace_id"], "sig_1");
  EXPECT_EQ(intent.diagnostics["schema_version"], "2.1.0");
  EXPECT_EQ(intent.diagnostics["vol_ratio"], 1.4);
  EXPECT_EQ(intent.diagnostics["indicators"]["rsi"], 41.0);
  EXPECT_TRUE(intent.diagnostics["runtime_contract"].is_object());
  EXPECT_EQ(intent.priority, 50);
  EXPECT_EQ(gen->seen_bars, 5u);
}

TEST(LegacyAdapter, HoldHasEmptyPlansAndTheGeneratorsReason) {
  // The Chinese reason means "insufficient data" and must come through unchanged, not be replaced
  // by a text of the adapter's own.
  auto gen = std::make_shared<ScriptedGenerator>(Json{{"action", "HOLD"}, {"reason", "数据不足"}});
  LegacySignalStrategyAdapter a(ema_spec(), gen);
  auto intent = a.on_market_snapshot(snapshot_with_bars(1));
  EXPECT_TRUE(intent.entry_plan.empty() && intent.exit_plan.empty());
  EXPECT_EQ(intent.reason, "数据不足");
}

// Later layers win up to the snapshot: slow is 21 in the config and 34 in the snapshot, so 34
// arrives, while fast stays 8. Calibration only fills gaps, so atr_floor stays 2.5 against the
// calibrated 3.0, and pip_size arrives as _pip_size.
TEST(LegacyAdapter, ParametersLayerInitConfigSnapshotAndCalibration) {
  auto gen = std::make_shared<ScriptedGenerator>(Json{{"action", "HOLD"}});
  LegacySignalStrategyAdapter a(ema_spec(), gen);
  StrategyInitContext ctx{" EMA_MACD_V2", "legacy-2.1.0", "rev-7", "XAUUSD", "M5", "live"};
  ctx.config = {{"fast", 8}, {"slow", 21}, {"atr_floor", 2.5}};
  a.initialize(ctx);
  set_symbol_calibration([](const std::string& sym) -> std::optional<Json> {
    EXPECT_EQ(sym, "XAUUSD");
    return Json{{"atr_floor", 3.0}, {"pip_size", 0.1}};
  });
  auto s = snapshot_with_bars(2);
  s.params = {{"slow", 34}};
  auto intent = a.on_market_snapshot(s);
  EXPECT_EQ(gen->seen_params["fast"], 8);
  EXPECT_EQ(gen->seen_params["slow"], 34);
  EXPECT_EQ(gen->seen_params["_symbol"], "XAUUSD");
  EXPECT_EQ(gen->seen_params["atr_floor"], 2.5);  // already set: kept
  EXPECT_EQ(gen->seen_params["_pip_size"], 0.1);
  EXPECT_EQ(intent.config_revision, "rev-7");
  EXPECT_EQ(intent.instance_id, "ema_macd");  // canonical id of the context's strategy

  // A failing calibration leaves only _symbol.
  set_symbol_calibration([](const std::string&) -> std::optional<Json> { throw std::runtime_error("no terminal"); });
  // A fresh adapter without initialize has no atr_floor from a config, so its absence below shows
  // that the failed calibration added nothing. The exception must also stay inside the adapter, or
  // this call would end the test.
  LegacySignalStrategyAdapter b(ema_spec(), gen, "inst_9");
  b.on_market_snapshot(snapshot_with_bars(2));
  EXPECT_EQ(gen->seen_params["_symbol"], "XAUUSD");
  EXPECT_FALSE(gen->seen_params.contains("atr_floor"));
  EXPECT_FALSE(gen->seen_params.contains("_pip_size"));
  // An empty result is not treated like a failure: the defaults 1.0 and 0.01 are filled in, where
  // a throwing callback leaves both keys out.
  set_symbol_calibration([](const std::string&) -> std::optional<Json> { return std::nullopt; });
  b.on_market_snapshot(snapshot_with_bars(2));
  EXPECT_EQ(gen->seen_params["atr_floor"], 1.0);
  EXPECT_EQ(gen->seen_params["_pip_size"], 0.01);
  // Without this reset the callback would stay installed for tests that run later in the same
  // process.
  set_symbol_calibration(nullptr);
}

TEST(LegacyAdapter, RiskCheckIsAdvisoryAndAlwaysAllows) {
  auto gen = std::make_shared<ScriptedGenerator>(Json::object());
  LegacySignalStrategyAdapter a(ema_spec(), gen);
  StrategyIntent open{"ema_macd", "v", "r", "i", "OPEN", "BUY", 0.42};
  PortfolioStateView pos{"acc", "XAUUSD", "BUY", 0.1};
  auto o = a.on_risk_check(open, pos);
  EXPECT_TRUE(o.allow);
  // Both remarks are collected, confidence first and position second, and neither turns allow off.
  // The score is simply the intent's confidence.
  EXPECT_EQ(o.reasons, (std::vector<std::string>{"low confidence (0.42)", "already positioned BUY, size=0.1"}));
  EXPECT_DOUBLE_EQ(o.score, 0.42);
  open.confidence = 0.8;
  EXPECT_EQ(a.on_risk_check(open, PortfolioStateView{"acc", "XAUUSD"}).reasons,
            std::vector<std::string>{"legacy signal OK"});
  // High confidence and an existing position make no difference to a HOLD: it yields one reason
  // and a score of 0 instead of 0.9.
  StrategyIntent hold{"ema_macd", "v", "r", "i", "HOLD", "BUY", 0.9};
  auto h = a.on_risk_check(hold, pos);
  EXPECT_EQ(h.reasons, std::vector<std::string>{"no action"});
  EXPECT_EQ(h.score, 0.0);
}

TEST(LegacyAdapter, ManifestDescribesTheGenerator) {
  auto gen = std::make_shared<ScriptedGenerator>(Json::object());
  LegacySignalStrategyAdapter a(ema_spec(), gen);
  auto m = a.manifest();
  EXPECT_EQ(m.strategy_id, "ema_macd");
  EXPECT_EQ(m.supported_symbols, std::vector<std::string>{"XAUUSD"});
  EXPECT_EQ(m.supported_timeframes, (std::vector<std::string>{"M1", "M5", "M15", "H1"}));
  // The default of 12 comes from ScriptedGenerator's schema, which shows that the manifest passes
  // on the generator's parameters, while the id comes from the spec.
  EXPECT_EQ(m.params_schema["fast"]["default"], 12);
  EXPECT_EQ(m.tags, (std::vector<std::string>{"ema_macd", "trend"}));
  EXPECT_EQ(m.author, "");
}
}  // namespace PELMORA_UNITY_ID
