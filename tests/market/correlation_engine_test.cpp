/*
 * Follows compute_correlation_signal from a market snapshot to the finished signal, along with the
 * steps it rests on: the choice of driver bars, the verdict on the latest readings, session
 * weights, filter settings and the loading of the snapshot file. Snapshots are built from
 * synthetic price curves, so the expected outcome follows from their shape and length. Time comes
 * from a held clock and settings from the fixture's own app directory, which lets two signals be
 * compared as whole documents.
 */
#include "market/correlation_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/instruments.hpp"
#include "support/test_support.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// 2027-01-05 22:30 UTC, a Tuesday.
constexpr long long kTuesdayLate = 1799188200;
// 2027-01-06 14:30 UTC, a Wednesday.
constexpr long long kWednesdayAfternoon = 1799245800;

// Bars whose closes follow `f(i)`, oldest first.
template <typename F>
Json walk_bars(std::size_t n, F f) {
  // Highs and lows sit 0.2 either side of the close, so each bar has a range of 0.4 and the curve
  // alone shapes the result.
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const double c = f(static_cast<double>(i));
    out.push_back(Json{{"high", c + 0.2}, {"low", c - 0.2}, {"close", c}});
  }
  return out;
}

Json gold_bars(std::size_t n) {
  return walk_bars(n, [](double i) { return 2000.0 + 5.0 * std::sin(i / 7.0) + 0.1 * i; });
}
// Reverses the sine of the gold curve and adds a ripple that grows with i, so the driver's changes
// have a spread to measure. base sets just the price level, which lets one shape serve for USDJPY
// and EURUSD too.
Json dollar_bars(std::size_t n, double base = 104.0) {
  return walk_bars(n, [base](double i) { return base - 0.05 * std::sin(i / 7.0) + 0.002 * i * std::cos(i / 3.0); });
}

// Puts each bar list under its symbol with a fixed bid, in the layout that the snapshot file also
// uses.
Json snapshot_of(std::initializer_list<std::pair<std::string, Json>> instruments) {
  Json inst = Json::object();
  for (const auto& [sym, bars] : instruments) inst[sym] = Json{{"bid", 1.0}, {"bars", bars}};
  return Json{{"instruments", inst}};
}

// Holds the clock at a Wednesday afternoon, where the session weight is 1.2. Members are built in
// the order written, so the app directory stands before the registry is created.
class CorrelationSignal : public ::testing::Test {
 protected:
  CorrelationSignal() : clock(base::SysTime(std::chrono::seconds(kWednesdayAfternoon))) {}
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  core::SymbolRegistry registry;
};

TEST_F(CorrelationSignal, AProxyStandsInForAShortDriver) {
  // The driver has 40 bars, short of the 50 a signal needs, so a proxy is taken: USDJPY with 60
  // bars, ahead of EURUSD, whose 55 would also have been enough.
  const Json snap = snapshot_of({{"XAUUSD", gold_bars(200)}, {"DXY.f", dollar_bars(40)},
                                 {"USDJPY", dollar_bars(60, 150.0)}, {"EURUSD", dollar_bars(55, 1.08)}});
  const Json s = compute_correlation_signal(&snap, "XAUUSD", &registry);
  EXPECT_EQ(s["proxy_used"], "USDJPY");
  EXPECT_EQ(s["source"], "correlation_engine");
  EXPECT_EQ(s["symbol"], "XAUUSD");
  EXPECT_EQ(s["session_weight"], 1.2);
  EXPECT_EQ(s["filters"], (Json{{"ema_smoothed", true}, {"roc_period", 20}, {"zscore_window", 50},
                                {"zscore_threshold", 0.8}, {"correlation_window", 50},
                                {"correlation_min_abs", 0.25}, {"direction_persistence", 3}}));
  // Despite its name the field carries the last close of the proxy when one is used.
  EXPECT_EQ(s["dxy_price"], base::round_half_even(dollar_bars(60, 150.0).back()["close"].get<double>(), 2));
  // Both series were cut to the proxy's 60 bars: gold's earlier bars change nothing.
  Json gold60 = gold_bars(200);
  gold60.erase(gold60.begin(), gold60.end() - 60);
  const Json cut = snapshot_of({{"XAUUSD", gold60}, {"USDJPY", dollar_bars(60, 150.0)}});
  Json again = compute_correlation_signal(&cut, "XAUUSD", &registry);
  EXPECT_EQ(again, s);

  // A symbol the snapshot lacks is measured with the gold bars.
  const Json silver = compute_correlation_signal(&snap, "xagusd", &registry);
  EXPECT_EQ(silver["symbol"], "XAGUSD");
  EXPECT_EQ(silver["correlation_dxy_gold"], s["correlation_dxy_gold"]);
}

TEST_F(CorrelationSignal, AConstantDriverIsFlatAndNeutral) {
  // A driver that never moves has no variance, and a plain correlation formula would divide by
  // zero. The result must be 0.0 and not NaN, which leads on to neutral and no confidence.
  const Json snap = snapshot_of(
      {{"XAUUSD", gold_bars(120)}, {"DXY.f", walk_bars(120, [](double) { return 104.0; })}});
  const Json s = compute_correlation_signal(&snap, "XAUUSD", &registry);
  EXPECT_EQ(s["proxy_used"], nullptr);
  EXPECT_EQ(s["dxy_direction"], "FLAT");
  EXPECT_EQ(s["gold_implication"], "neutral");
  EXPECT_EQ(s["macro_implication"], "neutral");
  EXPECT_EQ(s["dxy_roc_pct"], 0.0);
  EXPECT_EQ(s["correlation_dxy_gold"], 0.0);
  EXPECT_EQ(s["correlation_active"], false);
  EXPECT_EQ(s["noise_level"], "high");
  EXPECT_EQ(s["confidence"], 0.0);
  EXPECT_EQ(s["dxy_move_atr"], 0.0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "source", "symbol", "proxy_used", "dxy_direction",
                                            "gold_implication", "macro_implication", "confidence", "noise_level",
                                            "dxy_price", "dxy_roc_pct", "dxy_roc_zscore", "dxy_move_atr",
                                            "correlation_dxy_gold", "correlation_active", "sustained_rising",
                                            "sustained_falling", "session_weight", "filters"}));
}

TEST_F(CorrelationSignal, VerdictOfTheLatestReadings) {
  const CorrelationFilters f;
  // Three values, because the persistence is 3 and each must clear the band: 0.021 does, the 0.01
  // tried at the end of this test does not.
  const std::vector<double> rising{0.03, 0.05, 0.021};
  // A z-score of 0.5 stays under the 0.8 threshold and is flat; a correlation of -0.1 is under
  // 0.25 in size and leaves the implication neutral. Otherwise the sign decides for a rising
  // driver: -0.4 is a headwind, 0.4 a tailwind, both with confidence 0.706. From the first row to
  // the second z grows by 0.7 and confidence by 0.112, or 0.16 per unit.
  struct Case {
    double z, corr;
    DriverMove move;
    MacroImplication imp;
    NoiseLevel noise;
    double confidence;
  } cases[] = {
      {0.9, -0.4, DriverMove::rising, MacroImplication::headwind, NoiseLevel::high, 0.594},
      {1.6, -0.4, DriverMove::rising, MacroImplication::headwind, NoiseLevel::low, 0.706},
      {1.6, 0.4, DriverMove::rising, MacroImplication::tailwind, NoiseLevel::low, 0.706},
      {1.2, -0.1, DriverMove::rising, MacroImplication::neutral, NoiseLevel::medium, 0.492},
      {0.5, -0.9, DriverMove::flat, MacroImplication::neutral, NoiseLevel::high, 0.68},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.z) + " " + std::to_string(c.corr));
    const DriverVerdict v = judge_driver_move(rising, c.z, c.corr, f);
    EXPECT_EQ(v.move, c.move);
    EXPECT_EQ(v.implication, c.imp);
    EXPECT_EQ(v.noise, c.noise);
    EXPECT_NEAR(v.confidence, c.confidence, 1e-12);
    EXPECT_TRUE(v.sustained_rising);
  }
  // With the same negative correlation, a falling driver turns the headwind into a tailwind.
  const std::vector<double> falling{-0.03, -0.05, -0.021};
  const DriverVerdict down = judge_driver_move(falling, -1.0, -0.5, f);
  EXPECT_EQ(down.move, DriverMove::falling);
  EXPECT_EQ(down.implication, MacroImplication::tailwind);
  // One value inside the band breaks the run.
  EXPECT_FALSE(judge_driver_move(std::vector<double>{0.03, 0.01, 0.05}, 2.0, -0.5, f).sustained_rising);
}

TEST_F(CorrelationSignal, SessionWeights) {
  // The closed label is not limited to weekends: a Tuesday at 22:30 UTC gets it too, with weight
  // 0.
  EXPECT_EQ(correlation_session_at(base::SysTime(std::chrono::seconds(kTuesdayLate))), "WEEKEND_CLOSED");
  EXPECT_EQ(correlation_session_weight("WEEKEND_CLOSED", {}), 0.0);
  clock.clock().set(base::SysTime(std::chrono::seconds(kTuesdayLate)));
  const Json snap = snapshot_of({{"XAUUSD", gold_bars(80)}, {"DXY.f", dollar_bars(80)}});
  EXPECT_EQ(compute_correlation_signal(&snap, "XAUUSD", &registry)["session_weight"], 0.0);
  EXPECT_EQ(correlation_session_weight("LONDON", {{"ASIA", 0.4}}), 0.7);  // missing from the driver's table
  // With no table at all ASIA weighs 0.5, so the fallback depends on the session and is not one
  // fixed number.
  EXPECT_EQ(correlation_session_weight("ASIA", {}), 0.5);
}

TEST_F(CorrelationSignal, FilterParametersFallBack) {
  const core::InstrumentContext gold = registry.get("XAUUSD");
  core::InstrumentContext empty = gold;
  empty.macro_driver->filter_params.clear();
  const CorrelationFilters d = correlation_filters_of(empty, gold);
  EXPECT_EQ(d.to_json(), CorrelationFilters{}.to_json());
  // The filters written into a signal do not list atr_period, so it is checked by itself.
  EXPECT_EQ(d.atr_period, 14);

  core::InstrumentContext partial = gold;
  // Settings arrive as doubles and become whole bar counts, 10.0 giving 10. The minimum
  // correlation is not given here and stays at 0.25.
  partial.macro_driver->filter_params = {{"roc_period", 10.0}, {"correlation_window", 0.0}};
  const CorrelationFilters p = correlation_filters_of(partial, gold);
  EXPECT_EQ(p.roc_period, 10);
  EXPECT_EQ(p.correlation_window, 1);  // a window is at least one bar
  EXPECT_EQ(p.correlation_min_abs, 0.25);

  const core::InstrumentContext us30 = registry.get("US30");
  // US30 brings its own minimum, which must win over gold's 0.25.
  EXPECT_EQ(correlation_filters_of(us30, gold).correlation_min_abs, 0.2);
}

TEST_F(CorrelationSignal, EmptySignalsNameTheirReason) {
  // Points the data directory at a folder where this test puts no snapshot, so the null argument
  // finds nothing to fall back on.
  testing::write_file(app.app_dir() / "app_config.json",
                      Json{{"mt5_data_dir", (app.home() / "Files").string()}}.dump());
  const Json none = compute_correlation_signal(nullptr, "XAUUSD", &registry);
  EXPECT_EQ(none["empty_reason"], "no_snapshot");
  EXPECT_FALSE(none.contains("symbol"));
  EXPECT_EQ(none["filters"], Json::object());
  EXPECT_EQ(none["dxy_direction"], "FLAT");

  // With no driver bars at all the reason is insufficient_bars, and the counts show the lacking
  // side, 80 against 0. The short case further down has bars on both sides, but gold has 30 of the
  // required 50.
  const Json missing = snapshot_of({{"XAUUSD", gold_bars(80)}});
  const Json m = compute_correlation_signal(&missing, "XAUUSD", &registry);
  EXPECT_EQ(m["empty_reason"], "insufficient_bars");
  EXPECT_EQ(m["sym_bars"], 80);
  EXPECT_EQ(m["driver_bars"], 0);

  const Json short_snap = snapshot_of({{"XAUUSD", gold_bars(30)}, {"DXY.f", dollar_bars(80)}});
  const Json s = compute_correlation_signal(&short_snap, "XAUUSD", &registry);
  EXPECT_EQ(s["empty_reason"], "insufficient_bars_short");
  EXPECT_EQ(s["min_required"], 50);

  // Wrong shapes never fail the call.
  const Json odd{{"instruments", Json{{"XAUUSD", Json{{"bars", "none"}}}, {"DXY.f", 3}}}};
  EXPECT_EQ(compute_correlation_signal(&odd, "XAUUSD", &registry)["empty_reason"], "insufficient_bars");

  // Every empty signal is written with its keys in one order, the counts
  // last, each value of its own type.
  const std::vector<std::string> fixed{"timestamp", "source", "proxy_used", "dxy_direction", "gold_implication",
                                       "macro_implication", "confidence", "noise_level", "dxy_price", "dxy_roc_pct",
                                       "dxy_roc_zscore", "dxy_move_atr", "correlation_dxy_gold", "correlation_active",
                                       "sustained_rising", "sustained_falling", "session_weight", "filters",
                                       "empty_reason"};
  // The rows point at signals declared above, which outlive the loop. With 19 fixed keys, the
  // three signals must have 19, 21 and 22.
  struct Case {
    const Json* signal;
    std::vector<std::string> counts;
  };
  for (const Case& c : std::vector<Case>{{&none, {}}, {&m, {"sym_bars", "driver_bars"}},
                                         {&s, {"sym_bars", "driver_bars", "min_required"}}}) {
    SCOPED_TRACE(c.signal->at("empty_reason").get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [k, v] : c.signal->items()) keys.push_back(k);
    std::vector<std::string> want = fixed;
    want.insert(want.end(), c.counts.begin(), c.counts.end());
    EXPECT_EQ(keys, want);
    EXPECT_TRUE(c.signal->at("timestamp").is_number_integer());
    EXPECT_TRUE(c.signal->at("proxy_used").is_null());
    // is_number_float rejects an integer 0, so a zero confidence must be stored as 0.0.
    EXPECT_TRUE(c.signal->at("confidence").is_number_float());
    EXPECT_TRUE(c.signal->at("correlation_active").is_boolean());
    EXPECT_TRUE(c.signal->at("session_weight").is_number_float());
    EXPECT_EQ(c.signal->at("noise_level"), "high");
    EXPECT_EQ(c.signal->at("macro_implication"), c.signal->at("gold_implication"));
  }
}

TEST_F(CorrelationSignal, TheSnapshotFileAndAnInstrumentWithoutDriver) {
  const fs::path files = app.home() / "Files";
  testing::write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
  // The folders exist but hold no snapshot yet; a missing file gives no value and no exception.
  fs::create_directories(files / "pelmora" / "bridge");
  EXPECT_EQ(load_market_snapshot(), std::nullopt);
  std::string text = snapshot_of({{"XAUUSD", gold_bars(60)}, {"DXY.f", dollar_bars(60)}}).dump();
  // The offset of 3 puts the character after "ins". Strict JSON forbids a raw control character in
  // a string, yet the loader must still return the snapshot, while the truncated file below gives
  // no value.
  text.insert(text.find("instruments") + 3, "\x01");  // a raw control character inside a key
  testing::write_file(files / "market_snapshot.json", text);
  const auto loaded = load_market_snapshot(files / "market_snapshot.json");
  ASSERT_TRUE(loaded);
  testing::write_file(files / "broken.json", "{\"instruments\": [");
  EXPECT_EQ(load_market_snapshot(files / "broken.json"), std::nullopt);

  // A symbol configured without a driver gets an answer of another layout: ok and dxy_relevant are
  // present and the usual source key is absent, so callers must not expect the normal signal. The
  // lower-case name in the file is found as BTCUSD.
  const fs::path cfg = app.home() / "instruments.json";
  testing::write_file(cfg, R"({"instruments": [{"symbol": "btcusd", "display_name": "Bitcoin"}]})");
  const core::SymbolRegistry with_btc(cfg);
  const Json nd = compute_correlation_signal(&*loaded, "BTCUSD", &with_btc);
  EXPECT_EQ(nd["ok"], true);
  EXPECT_EQ(nd["dxy_relevant"], false);
  EXPECT_EQ(nd["reasons"], Json::array({"BTCUSD has no macro driver configured"}));
  EXPECT_FALSE(nd.contains("source"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
