/*
 * Checks the chain from price bars to a verdict on a trade signal. Separate readings measure
 * extreme moves, trend strength, volume against price and bar patterns, and the signal check turns
 * them into a score and a verdict of GO, FILTER or BLOCK. The full analysis computes the readings
 * from the bars itself, then folds in the pattern and the M15 trend. Beside this chain, the
 * calibration tests cover a file of past results whose failure counters are cleared when a
 * calibration is given. Most inputs are synthetic closes, shaped so that a single rule decides the
 * result.
 */
#include "market/market_analyzer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app_paths.hpp"
#include "indicators/test_bars.hpp"
#include "support/test_support.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using indicators::Bar;
using indicators::Bars;
using indicators::test::bars_from_closes;

// n closes running in a straight line from `from` to `to`.
std::vector<double> line(std::size_t n, double from, double to) {
  // Both ends are included, hence the division by n - 1, so n must be at least 2.
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(from + (to - from) * static_cast<double>(i) / static_cast<double>(n - 1));
  return out;
}

// Takes the first series by value and appends to that copy, so the caller's series stays as it
// was.
std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bars with_volume(Bars bars, const std::vector<double>& volumes) {
  // The volumes repeat in turn when there are fewer of them than bars, so one value fills the
  // series. The list must not be empty, as its size is the divisor.
  for (std::size_t i = 0; i < bars.size(); ++i) bars[i].tick_volume = volumes[i % volumes.size()];
  return bars;
}

// ---- breaker ----------------------------------------------------------------

TEST(ExtremeMarketBreaker, LevelsAndSafeMode) {
  // 300 bars: twelve flat, then the last 288 closes rise 5 %.
  const std::vector<double> rising = concat(std::vector<double>(12, 2000.0), line(288, 2000.0, 2100.0));
  const Bars bars = bars_from_closes(rising, 0.5);
  // The day change spans the last 288 closes: 2000 to 2100 is 5.0 %. The amplitude uses highs and
  // lows, 2100.5 against 1999.5, which gives 5.1 %. A single step is below 0.02 %, so no flash bar
  // is counted.
  const BreakerResult elevated = detect_extreme_market(bars, rising);
  EXPECT_TRUE(elevated.circuit_break);
  EXPECT_EQ(elevated.level, BreakerLevel::elevated);
  EXPECT_EQ(elevated.day_change_pct, 5.0);
  EXPECT_EQ(elevated.max_consecutive_flash_bars, 0);
  EXPECT_EQ(elevated.reason, "day_change=5.0% amplitude_3d=5.1% flash_bars=0");
  ASSERT_TRUE(elevated.safe_mode_actions);
  EXPECT_EQ(elevated.safe_mode_actions->max_position_size, 0.05);
  EXPECT_EQ(elevated.safe_mode_actions->require_confidence, 0.6);
  EXPECT_TRUE(elevated.safe_mode_actions->block_countertrend);
  EXPECT_FALSE(elevated.safe_mode_actions->reduce_only_mode);

  // Three consecutive closes each 0.6 % up: ELEVATED on the flash run alone.
  std::vector<double> flash(100, 2000.0);
  // Three steps of 0.6 % add up to about 1.8 %, well below the 4 % asserted further down, so the
  // day change cannot be what breaks here.
  for (int i = 0; i < 3; ++i) flash.push_back(flash.back() * 1.006);
  const BreakerResult run = detect_extreme_market(bars_from_closes(flash, 0.5), flash);
  EXPECT_EQ(run.level, BreakerLevel::elevated);
  EXPECT_LT(run.day_change_pct, 4.0);
  EXPECT_EQ(run.max_consecutive_flash_bars, 3);
  EXPECT_NE(run.reason->find("flash_bars=3"), std::string::npos);
  // With one close removed only two flash bars remain, and two are not enough.
  flash.pop_back();
  EXPECT_EQ(detect_extreme_market(bars_from_closes(flash, 0.5), flash).level, BreakerLevel::normal);

  // A day change of exactly 7.0 % with a 9 % amplitude is ELEVATED, a
  // hair more is EXTREME with reduce-only safe mode.
  std::vector<double> seven = line(288, 100.0, 107.0);
  Bars seven_bars = bars_from_closes(seven, 0.0);
  // One raised high lifts the amplitude to 9 % and leaves the closes, and with them the day
  // change, untouched.
  seven_bars[100].high = 109.0;
  const BreakerResult exactly = detect_extreme_market(seven_bars, seven);
  EXPECT_EQ(exactly.day_change_pct, 7.0);
  EXPECT_EQ(exactly.amplitude_3d_pct, 9.0);
  EXPECT_EQ(exactly.level, BreakerLevel::elevated);
  // The level is decided on the unrounded change. 7.01 % is above the limit and gives EXTREME,
  // although the reported figure is again rounded to 7.0.
  seven.back() = 107.01;
  const BreakerResult extreme = detect_extreme_market(bars_from_closes(seven, 0.0), seven);
  EXPECT_EQ(extreme.level, BreakerLevel::extreme);
  // The EXTREME reason carries no flash count, unlike the ELEVATED one.
  EXPECT_EQ(extreme.reason, "day_change=7.0% amplitude_3d=7.0%");
  EXPECT_EQ(extreme.safe_mode_actions->max_position_size, 0.03);
  EXPECT_EQ(extreme.safe_mode_actions->require_confidence, 0.7);
  EXPECT_TRUE(extreme.safe_mode_actions->reduce_only_mode);
}

TEST(ExtremeMarketBreaker, AmplitudeQuietMarketAndMapForms) {
  // A 16 % range over three days breaks as EXTREME even on a flat close.
  std::vector<double> flat(600, 100.0);
  // The bars have no spread of their own, so the single high of 116 over lows of 100 makes up the
  // whole 16 %.
  Bars wide = bars_from_closes(flat, 0.0);
  wide[10].high = 116.0;
  EXPECT_EQ(detect_extreme_market(wide, flat).level, BreakerLevel::extreme);
  // Beyond the last 864 bars it no longer counts.
  std::vector<double> long_flat(900, 100.0);
  Bars old = bars_from_closes(long_flat, 0.0);
  // With 900 bars the last 864 start at index 36, so the high at index 10 lies outside. In the 600
  // bars above the same index was still inside.
  old[10].high = 116.0;
  const BreakerResult quiet = detect_extreme_market(old, long_flat);
  EXPECT_EQ(quiet.level, BreakerLevel::normal);
  // Without a break the actions are written as an empty object and the reason as an empty string,
  // so both keys are present.
  EXPECT_EQ(quiet.to_json(),
            (Json{{"circuit_break", false},
                  {"level", "NORMAL"},
                  {"reason", ""},
                  {"day_change_pct", 0.0},
                  {"amplitude_3d_pct", 0.0},
                  {"max_consecutive_flash_bars", 0},
                  {"safe_mode_actions", Json::object()}}));
  // Fewer than three closes: only the two fields.
  const std::vector<double> two{100.0, 150.0};
  EXPECT_EQ(detect_extreme_market(bars_from_closes(two), two).to_json(),
            (Json{{"circuit_break", false}, {"level", "NORMAL"}}));
  // A close of 0 cannot be measured in percent: it breaks a flash run
  // instead of dividing by zero.
  std::vector<double> gap{100.0, 101.0, 0.0, 100.0, 101.0, 102.0};
  const BreakerResult broken = detect_extreme_market(bars_from_closes(gap, 0.0), gap);
  EXPECT_EQ(broken.max_consecutive_flash_bars, 2);
  // Bar maps without high or low use their close.
  Json maps = Json::array();
  for (double c : long_flat) maps.push_back(Json{{"close", c}});
  // The high of 111 over closes of 100 gives 11 %, ELEVATED and not yet EXTREME. Index 100 is
  // inside the 864-bar window.
  maps[100] = Json{{"close", 100.0}, {"high", 111.0}};
  const BreakerResult from_maps = detect_extreme_market(maps, long_flat);
  EXPECT_EQ(from_maps.level, BreakerLevel::elevated);
  EXPECT_EQ(from_maps.amplitude_3d_pct, 11.0);
}

// ---- calibration --------------------------------------------------------------

class DirectionCalibration : public ::testing::Test {
 protected:
  // Describes an installed program whose folder is separate from the application folder. A
  // calibration path derived from the executable or its resources would therefore miss the folder
  // expected in the tests.
  void SetUp() override {
    core::RunEnvironment env;
    env.kind = core::RunKind::installed;
    env.platform = core::Platform::Linux;
    env.executable_dir = tmp.path() / "install";
    env.resource_dir = tmp.path() / "install" / "resources";
    core::set_run_environment(env);
  }
  // The run environment is global, so it is cleared for the tests that follow.
  void TearDown() override { core::set_run_environment(std::nullopt); }

  testing::TempDir tmp;
  testing::AppDirFixture app;
  testing::ClockGuard clock;
};

TEST_F(DirectionCalibration, ThreeWrongResultsCalibrateAndReset) {
  // The calibration lives in the folder the daemon uses.
  EXPECT_EQ(direction_calibration_path(), app.app_dir() / "logs" / "direction_calibration.json");
  // A file that does not exist answers "no_data". A damaged one answers "file_error", as a later
  // test shows, so the two cases can be told apart.
  EXPECT_EQ(check_auto_calibration(), (Json{{"should_calibrate", false}, {"reason", "no_data"}}));
  // The direction is stored in upper case and the result rounded to two places, 12.345 becoming
  // 12.35. A call without a time takes the clock's.
  record_direction_result("long", 12.345, 1000.0);
  record_direction_result("LONG", -5.0, 1001.0);
  record_direction_result("short", 0.0, 1002.0);
  const Json content = record_direction_result("long", -1.0);
  EXPECT_EQ(content["consecutive_failures"], 3);
  EXPECT_EQ(content["total_failures_since_calibrate"], 3);
  ASSERT_EQ(content["records"].size(), 4u);
  EXPECT_EQ(content["records"][0],
            (Json{{"ts", 1000.0}, {"direction", "LONG"}, {"actual_pnl", 12.35}, {"is_correct", true}}));
  EXPECT_EQ(content["records"][2]["is_correct"], false);  // a zero result is no success
  EXPECT_EQ(content["records"][3]["ts"], 1'800'000'000.0);
  EXPECT_EQ(testing::read_json_file(direction_calibration_path()), content);

  // This call is not a plain query. When it calibrates, it writes the adjustments to the file and
  // sets both failure counters to 0, so asking again straight away gives "failures=0<3".
  const Json calibrated = check_auto_calibration();
  EXPECT_EQ(calibrated["should_calibrate"], true);
  EXPECT_EQ(calibrated["consecutive_failures"], 3);
  // One of the four recorded results was right: 1 / 4 = 0.25.
  EXPECT_EQ(calibrated["recent_accuracy"], 0.25);
  // The adjustments fit a fixed step per failure: 3 × 0.03 = 0.09, 3 × 0.5 = 1.5 and 1 - 3 × 0.15
  // = 0.55.
  EXPECT_NEAR(calibrated["adjustments"]["confidence_threshold_boost"].get<double>(), 0.09, 1e-12);
  EXPECT_NEAR(calibrated["adjustments"]["score_threshold_boost"].get<double>(), 1.5, 1e-12);
  EXPECT_NEAR(calibrated["adjustments"]["countertrend_multiplier"].get<double>(), 0.55, 1e-12);
  const Json file = testing::read_json_file(direction_calibration_path());
  EXPECT_EQ(file["consecutive_failures"], 0);
  EXPECT_EQ(file["total_failures_since_calibrate"], 0);
  EXPECT_EQ(file["last_calibration_ts"], 1'800'000'000.0);
  EXPECT_EQ(file["current_thresholds"], calibrated["adjustments"]);
  EXPECT_EQ(check_auto_calibration(), (Json{{"should_calibrate", false}, {"reason", "failures=0<3"}}));
}

TEST_F(DirectionCalibration, EightFailuresCapTheAdjustmentsAndFiftyRecordsAreKept) {
  // 52 right results, then 8 wrong ones. Only the newest 50 stay, so the first 10 drop out and the
  // oldest kept time is 110.
  for (int i = 0; i < 60; ++i) record_direction_result("SHORT", i < 52 ? 1.0 : -1.0, 100.0 + i);
  const Json content = testing::read_json_file(direction_calibration_path());
  EXPECT_EQ(content["records"].size(), 50u);
  EXPECT_EQ(content["records"][0]["ts"], 110.0);
  const Json calibrated = check_auto_calibration();
  EXPECT_EQ(calibrated["consecutive_failures"], 8);
  // By the same steps 8 failures would give 0.24, 4.0 and -0.2. The limits hold them at 0.15, 2.0
  // and 0.3.
  EXPECT_EQ(calibrated["adjustments"]["confidence_threshold_boost"], 0.15);
  EXPECT_EQ(calibrated["adjustments"]["score_threshold_boost"], 2.0);
  EXPECT_EQ(calibrated["adjustments"]["countertrend_multiplier"], 0.3);
  EXPECT_EQ(calibrated["recent_accuracy"], 0.6);  // 12 of the last 20 right
}

TEST_F(DirectionCalibration, DamagedFileReadsAsEmpty) {
  testing::write_file(direction_calibration_path(), "{\"records\": [");
  EXPECT_EQ(check_auto_calibration(), (Json{{"should_calibrate", false}, {"reason", "file_error"}}));
  // Recording over a damaged file starts a new history instead of failing, so this result is the
  // only one in it.
  const Json content = record_direction_result("LONG", -2.0, 5.0);
  EXPECT_EQ(content["records"].size(), 1u);
  EXPECT_EQ(content["consecutive_failures"], 1);
}

// ---- readings -------------------------------------------------------------------

TEST(MarketAnalyzer, TrendStrengthGrades) {
  // The sign of the directional score comes from the direction argument, not the slope: a slope of
  // -0.05 with a slightly bullish direction gives +0.2. The slight directions count with the full
  // strength, and neutral gives 0.
  struct Case {
    double adx, slope, atr;
    MarketDirection dir;
    TrendLevel level;
    double strength, directional;
  } cases[] = {
      {55, 0.2, 0.3, MarketDirection::bullish, TrendLevel::extreme_trend, 1.0, 1.0},
      {40, 0.1, 0.5, MarketDirection::bearish, TrendLevel::strong_trend, 0.75, -0.75},
      {30, 0.01, 0.05, MarketDirection::neutral, TrendLevel::weak_trend, 0.25, 0.0},
      {20, -0.05, 0.1, MarketDirection::slightly_bullish, TrendLevel::non_trending, 0.2, 0.2},
      {20, -0.05, 0.1, MarketDirection::slightly_bearish, TrendLevel::non_trending, 0.2, -0.2},
      {10, 0.0, 0.0, MarketDirection::bearish, TrendLevel::chop, 0.0, -0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adx);
    const TrendStrength t = classify_trend_strength(c.adx, c.slope, c.atr, c.dir);
    EXPECT_EQ(t.level, c.level);
    EXPECT_DOUBLE_EQ(t.strength_score, c.strength);
    EXPECT_DOUBLE_EQ(t.directional_score, c.directional);
  }
  // ADX alone does not set the strength. 25.456 with a clear slope scores 0.55, while 30 with a
  // nearly flat one scored 0.25 above. The map rounds ADX to two places, the slope to four and the
  // ATR to three.
  EXPECT_EQ(classify_trend_strength(25.456, 0.123456, 0.2345, MarketDirection::bullish).to_json(),
            (Json{{"level", "WEAK_TREND"},
                  {"strength_score", 0.55},
                  {"directional_score", 0.55},
                  {"adx_input", 25.46},
                  {"ema_slope_pct", 0.1235},
                  {"atr_pct", 0.234}}));
}

TEST(MarketAnalyzer, VolumeDivergenceAndVolumePriceMatch) {
  // Falling prior half, recent volume up 50 %: bullish divergence.
  const std::vector<double> closes = concat(line(20, 100.0, 98.0), std::vector<double>(20, 98.0));
  std::vector<double> volumes(40, 100.0);
  for (std::size_t i = 20; i < 40; ++i) volumes[i] = 150.0;
  Bars bars = bars_from_closes(closes);
  for (std::size_t i = 0; i < bars.size(); ++i) bars[i].tick_volume = volumes[i];
  const VolumeDivergence div = compute_volume_divergence(bars, closes);
  EXPECT_EQ(div.divergence_type, DivergenceType::bullish_divergence);
  EXPECT_EQ(div.divergence_score, 0.6);
  EXPECT_EQ(div.confidence, 0.5);
  EXPECT_EQ(div.vol_change_pct, 50.0);
  // 19 bars are too few, and the volume change is then left out of the map instead of being
  // written as 0.
  EXPECT_EQ(compute_volume_divergence(Bars(bars.begin(), bars.begin() + 19), closes).to_json(),
            (Json{{"divergence_type", "NONE"}, {"divergence_score", 0.0}, {"confidence", 0.0}}));

  // Every rising bar carries 70 % of the volume.
  std::vector<double> zig;
  // 41 closes make 40 moves, 20 up and 20 down. The bar counts are equal, so only the volume can
  // tip the match: 70 / (70 + 30) = 70 %.
  for (int i = 0; i < 41; ++i) zig.push_back(100.0 + (i % 2));
  Bars zig_bars = bars_from_closes(zig);
  for (std::size_t i = 0; i < zig_bars.size(); ++i) zig_bars[i].tick_volume = zig[i] > 100.0 ? 70.0 : 30.0;
  const VolumePriceMatch m = compute_volume_price_match(zig_bars, zig);
  EXPECT_EQ(m.match_quality, MatchQuality::bullish_volume_leading);
  EXPECT_EQ(m.match_score, 0.6);
  EXPECT_EQ(m.up_volume_pct, 70.0);
  EXPECT_EQ(m.up_bars, 20);
  EXPECT_EQ(m.down_bars, 20);
  // 29 bars are too few for a reading. That is reported differently from bars without volume,
  // which the next check covers.
  EXPECT_EQ(compute_volume_price_match(Bars(zig_bars.begin(), zig_bars.begin() + 29), zig).match_quality,
            MatchQuality::insufficient_data);
  EXPECT_EQ(compute_volume_price_match(bars_from_closes(zig), zig).match_quality, MatchQuality::no_volume);
}

TEST(MarketAnalyzer, AggregatesBarsAndFindsPatterns) {
  Bars seven = with_volume(bars_from_closes({1, 2, 3, 4, 5, 6, 7}), {10.0});
  // Times 300 seconds apart make these five-minute bars, three of which form one M15 bar.
  for (std::size_t i = 0; i < seven.size(); ++i) seven[i].time = 300.0 * static_cast<double>(i);
  const Bars m15 = aggregate_bars(seven, 3);
  ASSERT_EQ(m15.size(), 3u);
  // The middle group holds the closes 4, 5 and 6. It takes the time and open of its first bar, the
  // highest high, 6 + 1, the lowest low, 4 - 1, the last close and the sum of the volumes.
  EXPECT_EQ(m15[1].time, 900.0);
  EXPECT_EQ(m15[1].open, 3.0);
  EXPECT_EQ(m15[1].high, 7.0);
  EXPECT_EQ(m15[1].low, 3.0);
  EXPECT_EQ(m15[1].close, 6.0);
  EXPECT_EQ(m15[1].tick_volume, 30.0);
  EXPECT_EQ(m15[2].close, 7.0);  // the last group is one bar
  EXPECT_EQ(m15[2].tick_volume, 10.0);
  // A group size of 0 could never move forward through the bars, so it is refused with an
  // exception.
  EXPECT_THROW(aggregate_bars(seven, 0), std::invalid_argument);

  // A spike above the range that closes back inside: bearish fakeout.
  Bars bars = bars_from_closes(std::vector<double>(45, 100.0), 1.0);
  // 39 bars are below the minimum for any pattern.
  EXPECT_EQ(detect_price_action_patterns(Bars(bars.begin(), bars.begin() + 39)).pattern, PricePattern::none);
  Bars up = bars;
  // The other highs are at 101. This one reaches 102 while the close stays at 100, inside the
  // range, and that return makes it a fakeout.
  up.back().high = 102.0;
  EXPECT_EQ(detect_price_action_patterns(up).to_json(),
            (Json{{"pattern", "BEARISH_FAKEOUT"}, {"score", -0.7}, {"detail", "failed bullish breakout"}}));
  Bars down = bars;
  down.back().low = 98.0;
  EXPECT_EQ(detect_price_action_patterns(down).pattern, PricePattern::bullish_fakeout);
  // Two equal peaks and a close below their midpoint: double top.
  Bars tops = bars_from_closes(std::vector<double>(45, 100.0), 0.5);
  // The peaks differ by about 0.05 %, which still counts as equal.
  tops[12].high = 103.0;
  tops[30].high = 103.05;
  // The low moves with the close, or the bar would close below its own low. As the close itself
  // leaves the range, this is not a fakeout.
  tops.back().close = 99.0;
  tops.back().low = 98.9;
  const PriceActionPattern dt = detect_price_action_patterns(tops);
  EXPECT_EQ(dt.pattern, PricePattern::double_top);
  EXPECT_EQ(dt.score, -0.6);
  EXPECT_EQ(dt.detail, "");
}

// ---- signal quality ---------------------------------------------------------------

TEST(SignalQuality, ChecksAndVerdicts) {
  // Readings left at their default values are neutral, so each case below sets only the fields
  // that should matter.
  const VolumeDivergence none_div;
  TrendStrength weak;
  weak.level = TrendLevel::weak_trend;
  const VolumePriceMatch balanced;
  const BreakerResult calm;

  const QualityResult low = evaluate_signal_quality("BUY", 0.5, none_div, weak, balanced, calm);
  EXPECT_EQ(low.verdict, QualityVerdict::filter);
  // The failed confidence check alone takes 0.3 from a full score of 1.0, and 0.70 is already too
  // low for GO.
  EXPECT_EQ(low.quality_score, 0.7);
  EXPECT_EQ(low.reason, "signal_quality=FILTER score=0.70");
  // Confidence, divergence, trend and volume, in this order. The breaker adds its own entry at the
  // end only when it is active.
  ASSERT_EQ(low.checks.size(), 4u);
  EXPECT_EQ(low.checks[0].result, CheckResult::fail);
  EXPECT_EQ(low.checks[0].detail, "confidence=0.50<0.55");

  // Everything against a BUY.
  VolumeDivergence bearish_div;
  bearish_div.divergence_score = -0.6;
  TrendStrength bearish_trend;
  bearish_trend.level = TrendLevel::strong_trend;
  bearish_trend.directional_score = -0.75;
  VolumePriceMatch bearish_vol;
  bearish_vol.match_score = -0.5;
  // The signal's side is accepted in lower case, and the details name it in upper case. The three
  // opposing readings together cost 0.75, leaving 0.25.
  const QualityResult against = evaluate_signal_quality("buy", 0.9, bearish_div, bearish_trend, bearish_vol, calm);
  EXPECT_EQ(against.verdict, QualityVerdict::block);
  EXPECT_EQ(against.quality_score, 0.25);
  EXPECT_EQ(against.checks[1].detail, "bearish divergence on BUY signal");
  EXPECT_EQ(against.checks[2].detail, "bearish trend on BUY signal, level=STRONG_TREND");
  EXPECT_EQ(against.checks[3].detail, "bearish volume leading, score=-0.50");
  // The same readings boost a SELL; the score is clamped, the reason not.
  const QualityResult with = evaluate_signal_quality("SELL", 0.9, bearish_div, bearish_trend, bearish_vol, calm);
  EXPECT_EQ(with.verdict, QualityVerdict::go);
  EXPECT_EQ(with.quality_score, 1.0);
  // The reason shows the raw 1.20 while the score field stops at 1.0, so the two can differ.
  EXPECT_EQ(with.reason, "signal_quality=GO score=1.20");
  EXPECT_EQ(with.checks[1].result, CheckResult::boost);
  EXPECT_EQ(with.checks[1].detail, "divergence aligned, score=-0.60");
  EXPECT_EQ(with.checks[2].detail, "strong trend aligned, score=-0.75");
  // Chop warns.
  TrendStrength chop;
  // A default trend strength has the level CHOP. The warning costs 0.1, which leaves 0.9.
  const QualityResult warned = evaluate_signal_quality("BUY", 0.9, none_div, chop, balanced, calm);
  EXPECT_EQ(warned.checks[2].result, CheckResult::warn);
  EXPECT_EQ(warned.checks[2].detail, "weak trend, level=CHOP");
  EXPECT_EQ(warned.quality_score, 0.9);

  // An ELEVATED breaker caps a perfect score at 0.3: BLOCK.
  std::vector<double> rising = concat(std::vector<double>(12, 2000.0), line(288, 2000.0, 2100.0));
  const BreakerResult elevated = detect_extreme_market(bars_from_closes(rising, 0.5), rising);
  // The same readings scored 1.0 for a SELL above. The breaker lowers the score to 0.3 at most,
  // however well the signal agrees with them.
  const QualityResult capped = evaluate_signal_quality("SELL", 0.9, bearish_div, bearish_trend, bearish_vol, elevated);
  EXPECT_EQ(capped.verdict, QualityVerdict::block);
  EXPECT_EQ(capped.quality_score, 0.3);
  EXPECT_EQ(capped.checks.back().detail, "circuit breaker active, level=ELEVATED");
  // EXTREME answers at once with the breaker's reason.
  BreakerResult extreme = elevated;
  extreme.level = BreakerLevel::extreme;
  extreme.reason = "day_change=8.0% amplitude_3d=9.0%";
  const QualityResult stop = evaluate_signal_quality("BUY", 0.9, none_div, weak, balanced, extreme);
  EXPECT_EQ(stop.verdict, QualityVerdict::block);
  EXPECT_EQ(stop.reason, "EXTREME market circuit breaker: day_change=8.0% amplitude_3d=9.0%");
  EXPECT_EQ(stop.quality_score, 0.3);
}

TEST(SignalQuality, MarketQualityFoldsPatternAndResonance) {
  // Without bars there is no score at all, just the verdict and its reason. Callers must not read
  // the optional score before checking it.
  EXPECT_EQ(analyze_market_quality({}, "BUY", 0.9).to_json(), (Json{{"verdict", "BLOCK"}, {"reason", "no_bars"}}));
  // A steady rise with volume on the rising bars.
  Bars bars = bars_from_closes(line(120, 2000.0, 2030.0), 0.8);
  for (auto& b : bars) b.tick_volume = 100.0;
  const QualityResult buy = analyze_market_quality(bars, "BUY", 0.8);
  ASSERT_FALSE(buy.checks.empty());
  // The comparison with the M15 trend is the last entry in the list, which is why the checks below
  // read the back.
  EXPECT_EQ(buy.checks.back().check, "RESONANCE");
  EXPECT_EQ(buy.checks.back().result, CheckResult::pass);
  // Same bars, opposite side: the rising M15 trend now counts against the signal and pulls the
  // score below that of the BUY.
  const QualityResult sell = analyze_market_quality(bars, "SELL", 0.8);
  EXPECT_EQ(sell.checks.back().result, CheckResult::fail);
  EXPECT_EQ(sell.checks.back().detail, "M15 trend is BULLISH");
  EXPECT_NE(sell.verdict, QualityVerdict::go);
  EXPECT_LT(*sell.quality_score, *buy.quality_score);
  // A bearish fakeout on the last bar blocks a BUY.
  Bars fake = bars;
  // The last close is 2030, so the high goes to 2050.3, far above the earlier highs near 2030.5.
  // The close does not move and stays inside the range, which the pattern needs.
  fake.back().high = fake.back().close * 1.01;
  const QualityResult blocked = analyze_market_quality(fake, "BUY", 0.8);
  EXPECT_EQ(blocked.verdict, QualityVerdict::block);
  // The pattern caps the score at 0.2 and appends its name to the reason already built, after a "
  // | ".
  EXPECT_LE(*blocked.quality_score, 0.2);
  EXPECT_NE(blocked.reason.find(" | BEARISH_FAKEOUT detected"), std::string::npos);
}


// The maps of the readings as they are written: keys in their order and
// number types as they are (the session records carry these maps).
TEST(MarketAnalyzer, ReadingMapsAreWrittenInTheirOrder) {
  VolumeDivergence vd;
  vd.divergence_type = DivergenceType::bearish_divergence;
  vd.divergence_score = -0.6;
  vd.confidence = 0.5;
  TrendStrength ts;
  ts.level = TrendLevel::strong_trend;
  ts.strength_score = 0.75;
  ts.directional_score = -0.75;
  ts.adx_input = 36.12;
  ts.ema_slope_pct = -0.0123;
  ts.atr_pct = 0.215;
  VolumePriceMatch vpm;
  vpm.match_score = 0.4;
  vpm.match_quality = MatchQuality::balanced;
  // Optional fields appear in the map only once they are set, so each reading that has them is
  // tested with and without them.
  struct Case {
    const char* what;
    Json made, want;
  } cases[] = {
      {"divergence without a volume change", vd.to_json(),
       Json{{"divergence_type", "BEARISH_DIVERGENCE"}, {"divergence_score", -0.6}, {"confidence", 0.5}}},
      {"divergence with a volume change", [&] {
         // Works on a copy, so that the plain reading stays without the optional field.
         VolumeDivergence with = vd;
         with.vol_change_pct = 50.0;
         return with.to_json();
       }(),
       Json{{"divergence_type", "BEARISH_DIVERGENCE"},
            {"divergence_score", -0.6},
            {"confidence", 0.5},
            {"vol_change_pct", 50.0}}},
      {"trend strength", ts.to_json(),
       Json{{"level", "STRONG_TREND"},
            {"strength_score", 0.75},
            {"directional_score", -0.75},
            {"adx_input", 36.12},
            {"ema_slope_pct", -0.0123},
            {"atr_pct", 0.215}}},
      {"match without volume shares", vpm.to_json(), Json{{"match_score", 0.4}, {"match_quality", "BALANCED"}}},
      {"match with volume shares", [&] {
         VolumePriceMatch with = vpm;
         with.up_volume_pct = 55.5;
         with.up_bars = 12;
         with.down_bars = 9;
         return with.to_json();
       }(),
       Json{{"match_score", 0.4},
            {"match_quality", "BALANCED"},
            {"up_volume_pct", 55.5},
            {"up_bars", 12},
            {"down_bars", 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The text comparison catches what equal values can hide, such as a different key order or a
    // count written as 12.0 instead of 12.
    EXPECT_EQ(c.made.dump(), c.want.dump());
    EXPECT_EQ(c.made, c.want);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
