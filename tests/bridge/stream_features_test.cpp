// The streaming feature engine on an injected clock: features and their
// warm-up, the regime rules, the latency breaker, the journal statistics and
// the tool.
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "bridge/stream_features.hpp"
#include "indicators/incremental.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// A clock whose monotonic readings are scripted: each reading takes the next
// scripted value (seconds), or repeats the last one when the script is empty.
class ScriptedClock : public base::Clock {
 public:
  base::SysTime wall{std::chrono::seconds(1'800'000'000)};
  std::deque<double> readings;
  // Readings without a script repeat this value, so an update nobody scripted measures 0 ms.
  double last = 0.0;

  base::SysTime now() override { return wall; }
  double monotonic() override {
    if (!readings.empty()) {
      last = readings.front();
      readings.pop_front();
    }
    return last;
  }
  // Sleeping returns at once and moves only the wall time, so a pause never shows up as compute
  // latency.
  void sleep(double s) override { advance(s); }
  // The monotonic side stays put here, so the breaker's quiet times, which the tests pass with
  // this call, have to be read from now(). The cast drops fractions of a microsecond.
  void advance(double s) { wall += std::chrono::microseconds(static_cast<long long>(s * 1e6)); }
  // The next tick takes `total_ms`, its EMA step `ema_ms`.
  void tick_takes(double total_ms, double ema_ms) {
    // Offsets start from the last value handed out, so call this only when the earlier script is
    // used up; otherwise the new readings start from a stale point. With last at 0, tick_takes(60,
    // 1) queues 0, 0, 0.001 and 0.06: the middle pair spans the EMA step, the outer pair the whole
    // tick.
    double t = last;
    readings.insert(readings.end(), {t, t, t + ema_ms / 1000, t + total_ms / 1000});
  }
  // The next bar (or a tick while the breaker is open) takes `ms`.
  void update_takes(double ms) { readings.insert(readings.end(), {last, last + ms / 1000}); }
};

// Members are built in the order they are declared, so the scripted clock is installed before the
// engine exists, and the warning stream handed to the engine outlives it. The destructor puts the
// former clock back before the members go.
class StreamFeaturesTest : public ::testing::Test {
 protected:
  StreamFeaturesTest() : clock(std::make_shared<ScriptedClock>()), prev(base::set_clock(clock)) {}
  ~StreamFeaturesTest() override { base::set_clock(prev); }

  testing::AppDirFixture app;
  std::shared_ptr<ScriptedClock> clock;
  std::shared_ptr<base::Clock> prev;
  std::ostringstream warnings;
  StreamFeatureEngine engine{warnings};
};

TEST_F(StreamFeaturesTest, TickFeaturesAndTheirWarmUp) {
  FeatureState s = engine.process_tick(2650.10, 2650.40, 1735689600.0);
  EXPECT_EQ(s.ts_iso, "2025-01-01T00:00:00.000000+00:00");
  EXPECT_DOUBLE_EQ(s.mid, 2650.25);
  // The ask is 0.30 above the bid, so the spread is counted in units of 0.01.
  EXPECT_EQ(s.spread, 30.0);
  EXPECT_DOUBLE_EQ(*s.ema9, 2650.25);
  EXPECT_EQ(s.stddev20, 0.0);
  EXPECT_FALSE(s.rsi14);
  EXPECT_FALSE(s.bb_middle);
  EXPECT_DOUBLE_EQ(*s.atr14, 4.2);  // 14 x the spread in price units
  EXPECT_EQ(s.regime, "UNCERTAIN");
  EXPECT_EQ(s.regime_confidence, 0.0);
  EXPECT_EQ(s.ts, 1735689600.0);

  // Bands: the mean of the last 20 window values, the deviation of every tick mid.
  indicators::IncrementalStdDev all(20);
  // The mirror gets the first tick's mid as well, so it holds the same series as the engine. The
  // loop starts at 1 because i = 0 would give this same 2650.25.
  all.update(2650.25);
  for (int i = 1; i < 25; ++i) {
    double mid = 2650.25 + (i % 5) * 0.1 + i * 0.01;
    all.update(mid);
    s = engine.process_tick(mid - 0.15, mid + 0.15);
    // i = 18 is the 19th tick, the last one that must still be without bands.
    if (i < 19) EXPECT_FALSE(s.bb_middle) << i;
  }
  ASSERT_TRUE(s.bb_middle);
  double mean = 0;
  // With 25 ticks sent, i = 5 to 24 are the last 20. There i % 5 averages 2 and i averages 14.5,
  // so the mean is 2650.25 + 0.2 + 0.145 = 2650.595.
  for (int i = 5; i < 25; ++i) mean += 2650.25 + (i % 5) * 0.1 + i * 0.01;
  mean /= 20;
  EXPECT_NEAR(*s.bb_middle, mean, 1e-5);
  EXPECT_NEAR(*s.bb_upper - *s.bb_middle, 2 * all.value(), 2e-5);
  EXPECT_NEAR(*s.stddev20, all.value(), 2e-5);
  EXPECT_TRUE(s.rsi14);
  EXPECT_EQ(s.to_dict().size(), 25u);
  // Keys keep the order they were written in; sorted by name, circuit_open would come before ts.
  EXPECT_EQ(s.to_dict().begin().key(), "ts");
  EXPECT_EQ(engine.get_features().to_dict(), s.to_dict());
}

TEST_F(StreamFeaturesTest, BarsFeedAtrAndAdxAndTicksKeepTheAdx) {
  FeatureState s = engine.process_bar(2651, 2649, 2650, 2650);
  EXPECT_FALSE(s.adx14);
  EXPECT_FALSE(s.di_plus);
  // On a bar a missing ADX counts as a range, while a tick without one gives UNCERTAIN with
  // confidence 0.
  EXPECT_EQ(s.regime, "RANGING");
  EXPECT_EQ(s.regime_confidence, 0.75);
  EXPECT_EQ(s.spread, 0.0);
  EXPECT_EQ(s.bid, 2650.0);
  // A rising market: ATR on the 15th bar, ADX and DIs on the 16th.
  for (int i = 1; i < 16; ++i) {
    // Highs and lows both rise by 2 from bar to bar, so all directional movement is upward and the
    // ADX passes the trend limit as soon as it exists.
    double c = 2650 + 2.0 * i;
    s = engine.process_bar(c + 1, c - 1, c);
    EXPECT_EQ(s.atr14.has_value(), i >= 14) << i;
    EXPECT_EQ(s.adx14.has_value(), i >= 15) << i;
  }
  ASSERT_TRUE(s.adx14 && s.di_plus && s.di_minus);
  EXPECT_GE(*s.adx14, 25.0);
  EXPECT_EQ(s.regime, "TRENDING");
  EXPECT_EQ(s.regime_confidence, 0.85);
  const double adx = *s.adx14;
  s = engine.process_tick(2680.0, 2680.30);
  // The tick's own estimate, 14 x 0.30, replaces the ATR of the bars.
  EXPECT_DOUBLE_EQ(*s.atr14, 4.2);
  EXPECT_EQ(s.adx14, adx);  // ticks keep the last bar's ADX
  EXPECT_EQ(s.regime, "TRENDING");
  // 0.8 comes from the fast rule and 0.85 from the bar rule, so the tick judged the regime anew.
  // It needs an RSI for that, which one tick alone cannot give: the bars feed it too.
  EXPECT_EQ(s.regime_confidence, 0.8);

  engine.reset();
  FeatureState fresh = engine.get_features();
  EXPECT_EQ(fresh.to_dict(), FeatureState{}.to_dict());
  // The indicators start over along with the published state, so the ATR has to warm up again.
  EXPECT_FALSE(engine.process_bar(2651, 2649, 2650).atr14);
}

// The fast rule needs both RSI and ADX; an ADX from 25 with differing EMAs is then a trend, one
// below 20 a range, and the rest stays UNCERTAIN at 0.3. The bar rule goes by ADX and the DIs
// alone. Rows sit on the limits: 25 trends and 24.9 does not, 19.9 ranges and 20 does not.
TEST(StreamRegimeRules, FastAndBarRules) {
  struct Case {
    std::optional<double> rsi, adx, ema9, ema21;
    const char* regime;
    double confidence;
  } fast[] = {
      {std::nullopt, 30, 1, 2, "UNCERTAIN", 0.0}, {50, std::nullopt, 1, 2, "UNCERTAIN", 0.0},
      {50, 25, 1, 2, "TRENDING", 0.8},            {50, 30, 1, 1, "UNCERTAIN", 0.3},
      {50, 30, std::nullopt, 2, "UNCERTAIN", 0.3}, {50, 19.9, 1, 2, "RANGING", 0.7},
      {50, 20, 1, 1, "UNCERTAIN", 0.3},
  };
  for (const auto& c : fast) {
    FeatureState s;
    s.rsi14 = c.rsi;
    s.adx14 = c.adx;
    s.ema9 = c.ema9;
    s.ema21 = c.ema21;
    apply_fast_regime_rule(s);
    SCOPED_TRACE(s.to_dict().dump());
    EXPECT_EQ(s.regime, c.regime);
    EXPECT_EQ(s.regime_confidence, c.confidence);
  }
  // Missing DIs lower the confidence of a trend from 0.85 to 0.7 but leave the regime as it is.
  struct BarCase {
    std::optional<double> adx, plus, minus;
    const char* regime;
    double confidence;
  } bar[] = {
      {25, 30, 10, "TRENDING", 0.85},    {25, std::nullopt, std::nullopt, "TRENDING", 0.7},
      {24.9, 1, 2, "UNCERTAIN", 0.5},    {20, 1, 2, "UNCERTAIN", 0.5},
      {std::nullopt, 1, 2, "RANGING", 0.75},
  };
  for (const auto& c : bar) {
    FeatureState s;
    s.adx14 = c.adx;
    s.di_plus = c.plus;
    s.di_minus = c.minus;
    apply_bar_regime_rule(s);
    SCOPED_TRACE(s.to_dict().dump());
    EXPECT_EQ(s.regime, c.regime);
    EXPECT_EQ(s.regime_confidence, c.confidence);
  }
}

TEST_F(StreamFeaturesTest, SlowTicksWarnButOnlySlowEmaStepsOrBarsOpenTheBreaker) {
  clock->tick_takes(60.0, 1.0);
  FeatureState s = engine.process_tick(2650.0, 2650.3);
  EXPECT_EQ(s.compute_latency_ms, 60.0);
  EXPECT_EQ(warnings.str(), "[WARN] Feature compute exceeded budget: 60.0ms > 50.0ms\n");
  // Each tick records two samples: the 1 ms EMA step takes one violation off the count, then the
  // 40 ms total adds one. The count swings between 0 and 1 and never builds up.
  for (int i = 0; i < 5; ++i) {
    clock->tick_takes(40.0, 1.0);
    engine.process_tick(2650.0, 2650.3);
  }
  EXPECT_FALSE(engine.breaker().is_open());
  EXPECT_EQ(engine.get_circuit_status()["consecutive_latency_violations"], 1);
  // A bar records one sample only, so no fast step offsets it and slow bars add up.
  for (int i = 0; i < 3; ++i) {
    clock->update_takes(25.0);
    engine.process_bar(2651, 2649, 2650);
  }
  EXPECT_TRUE(engine.breaker().is_open());
}

TEST_F(StreamFeaturesTest, OpenBreakerSkipsTicksUntilBarsAndTimeCloseIt) {
  // This unscripted tick takes 0 ms, so it adds no violation and leaves prices near 2650 to
  // compare with.
  engine.process_tick(2650.0, 2650.3);
  for (int i = 0; i < 3; ++i) {
    clock->update_takes(25.0);
    engine.process_bar(2651, 2649, 2650);
  }
  ASSERT_TRUE(engine.breaker().is_open());
  const Json before = engine.get_features().to_dict();
  clock->update_takes(3.0);
  // The price jumps by 50, so the state would visibly change if this tick were computed.
  FeatureState s = engine.process_tick(2700.0, 2700.5);
  EXPECT_TRUE(s.circuit_open);
  EXPECT_NEAR(s.compute_latency_ms, 3.0, 1e-9);  // unrounded, no sample recorded
  Json after = s.to_dict();
  // Only these two fields may differ; levelling them lets one comparison cover all the others.
  after["circuit_open"] = before["circuit_open"];
  after["compute_latency_ms"] = before["compute_latency_ms"];
  EXPECT_EQ(after, before);
  EXPECT_EQ(engine.get_circuit_status()["sample_count"], 5);  // two of the first tick, three of the bars

  // Ticks alone never lower the count; even long after, the breaker stays open.
  clock->advance(120);
  EXPECT_TRUE(engine.process_tick(2700.0, 2700.5).circuit_open);
  // Three fast bars bring it to 0; the next tick more than 30 s after the last violation closes it.
  for (int i = 0; i < 3; ++i) engine.process_bar(2651, 2649, 2650);
  EXPECT_EQ(engine.get_circuit_status()["consecutive_latency_violations"], 0);
  FeatureState open_again = engine.process_tick(2700.0, 2700.5);
  EXPECT_FALSE(open_again.circuit_open);
  // The tick that closes the breaker is itself computed: (2700.0 + 2700.5) / 2.
  EXPECT_DOUBLE_EQ(open_again.mid, 2700.25);
}

TEST_F(StreamFeaturesTest, BreakerOpenedByAnomaliesStaysOpen) {
  FeatureCircuitBreaker b;
  // Five anomalies open the breaker. The quiet minute below takes one off, 4 to 3, so two more are
  // needed to reach 5.
  for (int i = 0; i < 4; ++i) b.record_anomaly("x");
  EXPECT_FALSE(b.is_open());
  // While closed the anomaly count decays after 60 quiet seconds.
  clock->advance(61);
  b.check_recovery();
  EXPECT_EQ(b.get_status()["consecutive_anomalies"], 3);
  b.record_anomaly("x");
  b.record_anomaly("x");
  EXPECT_TRUE(b.is_open());
  clock->advance(3600);
  // Once open, the anomaly count no longer decays, so even an hour changes nothing.
  b.check_recovery();
  EXPECT_TRUE(b.is_open());
  EXPECT_EQ(b.get_status()["consecutive_anomalies"], 5);

  FeatureCircuitBreaker p;
  for (int i = 0; i < 9; ++i) p.record_latency("t", 1.0 + i);
  // The p99 reads 0 until ten samples exist. With 1 to 10 recorded, the average is 55 / 10 = 5.5.
  EXPECT_EQ(p.get_status()["p99_latency_ms"], 0.0);
  p.record_latency("t", 10.0);
  EXPECT_EQ(p.get_status()["p99_latency_ms"], 10.0);
  EXPECT_EQ(p.get_status()["avg_latency_ms"], 5.5);
  EXPECT_EQ(p.get_status()["sample_count"], 10);
}

TEST_F(StreamFeaturesTest, LatencyStatisticsOfTheJournal) {
  EXPECT_EQ(compute_latency_stats(), (Json{{"error", "no metrics file"}}));
  const fs::path journal = app.app_dir() / "logs/feature_latency_metrics.ndjson";
  FeatureState s;
  // Thirty hours back lies outside the 24 hour window, which is reported differently from a
  // missing file.
  s.ts_iso = base::fmt_iso_utc(base::now() - std::chrono::hours(30));
  s.compute_latency_ms = 5.0;
  log_feature_latency(s);
  EXPECT_EQ(compute_latency_stats(24), (Json{{"error", "no data in window"}}));
  // The journal has a single line so far, so it still parses as one JSON object.
  EXPECT_EQ(testing::read_json_file(journal).size(), 10u);

  for (double ms : {1.0, 2.0, 3.0, 60.0}) {
    s.ts_iso = base::fmt_iso_utc(base::now());
    s.compute_latency_ms = ms;
    log_feature_latency(s);
  }
  // A line with ts_unix (old text time), a bad line, a line without a time.
  testing::write_file(journal, testing::read_file(journal) +
                                   R"({"ts": "2000-01-01T00:00:00Z", "ts_unix": )" +
                                   std::to_string(base::now_epoch_s()) + R"(, "compute_latency_ms": 4.0})" + "\n" +
                                   "not json\n" + R"({"compute_latency_ms": 99})" + "\n");
  Json stats = compute_latency_stats(24);
  // The window holds 1, 2, 3, 4 and 60: the sum 70 gives an average of 14, and only 60 is over the
  // 50 ms budget, one in five. The 4 counts because ts_unix wins over the old text time.
  EXPECT_EQ(stats, (Json{{"samples", 5},
                         {"violations", 1},
                         {"violation_rate_pct", 20.0},
                         {"avg_ms", 14.0},
                         {"p50_ms", 3.0},
                         {"p95_ms", 60.0},
                         {"p99_ms", 60.0},
                         {"max_ms", 60.0},
                         {"within_budget_pct", 80.0}}));
  // Seven are the 30 hour old line, the four from the loop, the ts_unix line and the one without a
  // time; the line that is not JSON is skipped.
  EXPECT_EQ(compute_latency_stats(1e9)["samples"], 7);  // every line, the one without a time as 1970
}

TEST_F(StreamFeaturesTest, ToolPrintsItsReadyLineOrTheStatistics) {
  std::ostringstream out, err;
  EXPECT_EQ(stream_features_tool_run({"stream_features.tool"}, out, err), 0);
  EXPECT_EQ(out.str(), "StreamFeatureEngine ready. Use get_feature_engine() in your code.\n");
  // Emptied so that the next comparison sees only the second run's output.
  out.str("");
  EXPECT_EQ(stream_features_tool_run({"stream_features.tool", "--latency-stats", "--hours", "2"}, out, err), 0);
  EXPECT_EQ(out.str(), "{\n  \"error\": \"no metrics file\"\n}\n");
  // Hours that are not a number fail even without --latency-stats, which is the only mode shown
  // here to use them.
  EXPECT_EQ(stream_features_tool_run({"stream_features.tool", "--hours", "x"}, out, err), 2);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
