/*
 * Tests of the functions that turn price bars and indicator readings into a trend stage, a range
 * quality, a direction over several timeframes and a risk multiplier from volatility. Bars come
 * from one helper that lays closes on a straight line, and single bars are then altered to bring
 * out one effect. Results are often compared as whole JSON objects, so an added, renamed or
 * dropped key fails a test as surely as a wrong number.
 */
#include "risk/strategic_analysis.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

// A step of 0 gives a flat market, where every moving average equals the price; otherwise the sign
// of step sets the direction.
Json line_bars(int n, double start, double step, double volume = 100.0) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) {
    const double c = start + step * i;
    out.push_back(Json{{"high", c + 1.0}, {"low", c - 1.0}, {"close", c}, {"tick_volume", volume}});
  }
  return out;
}

// Pins the limit from both sides: 49 bars give the fixed "insufficient data" result, 50 a real
// one. The trend fallback still carries a risk multiplier, 0.5, while the range fallback has none.
TEST(StrategicAnalysis, FiftyBarsAreNeeded) {
  Json short_bars = line_bars(49, 2000, 0);
  EXPECT_EQ(classify_trend_stage(short_bars, 30, 0, true, 0.5, false),
            (Json{{"stage", "UNCLASSIFIED"}, {"confidence", 0.0}, {"description", "insufficient data"},
                  {"risk_multiplier", 0.5}, {"tactics", Json::array()}}));
  EXPECT_EQ(score_range_quality(short_bars, 18, 1.1, 0.01, 0.9, 0.2),
            (Json{{"quality", "UNKNOWN"}, {"score", 0.0}, {"description", "insufficient data"}, {"tactics", Json::array()}}));
  Json fifty = line_bars(50, 2000, 0);
  EXPECT_NE(classify_trend_stage(fifty, 30, 0, true, 0.5, false)["stage"], "UNCLASSIFIED");
  EXPECT_NE(score_range_quality(fifty, 18, 1.1, 0.01, 0.9, 0.2)["quality"], "UNKNOWN");
}

TEST(StrategicAnalysis, TrendStages) {
  Json flat = line_bars(60, 2000, 0);
  Json non = classify_trend_stage(flat, 24, 1.0, false, 0.5, false);
  EXPECT_EQ(non["stage"], "NON_TREND");
  EXPECT_EQ(non["tactics"], Json{"favor_range_strategies"});
  // This stage comes back without a metrics map, so a caller has to look for the key before
  // reading it.
  EXPECT_FALSE(non.contains("metrics"));

  // Aligned with ADX 24 is not NON_TREND; rising ADX near EMA21 is early.
  Json early = classify_trend_stage(flat, 24, 1.0, true, 0.5, false);
  EXPECT_EQ(early["stage"], "EARLY_TREND");
  EXPECT_EQ(early["confidence"], 0.65);
  EXPECT_EQ(early["risk_multiplier"], 0.6);
  EXPECT_EQ(early["description"], "adx_rising_from_base; ema_just_aligned");
  // On flat bars EMA21 equals the close, so the distance is exactly 0 and the price counts as near
  // it.
  EXPECT_EQ(early["metrics"]["ema21_distance"], 0.0);

  // A rise whose last ten bars trade thin: RSI divergence and volume decline.
  Json fading = line_bars(60, 2000, 1.0);
  for (int i = 50; i < 60; ++i) fading[i]["tick_volume"] = 20;
  Json exhaustion = classify_trend_stage(fading, 29, 0.0, false, 0.5, false);
  EXPECT_EQ(exhaustion["stage"], "EXHAUSTION");
  EXPECT_EQ(exhaustion["confidence"], 0.55);
  EXPECT_EQ(exhaustion["risk_multiplier"], 0.3);
  EXPECT_EQ(exhaustion["description"], "rsi_divergence; volume_declining; ema_broken");
  EXPECT_EQ(exhaustion["metrics"]["rsi_divergence"], true);
  EXPECT_EQ(exhaustion["metrics"]["vol_declining"], true);

  // Same bars with ADX 31 in place of 29: the stage turns from EXHAUSTION to LATE_TREND, and
  // ema_broken is no longer among the reasons.
  Json late = classify_trend_stage(fading, 31, 0.0, false, 0.5, false);
  EXPECT_EQ(late["stage"], "LATE_TREND");
  EXPECT_EQ(late["description"], "volume_declining; rsi_divergence");
  // On a straight ramp the MACD histogram settles towards zero, where its last change can hang on
  // tiny differences. The flag is therefore read from the result, and the confidence and last
  // tactic only have to agree with it.
  const bool declining = late["metrics"]["hist_declining"].get<bool>();
  EXPECT_EQ(late["confidence"], declining ? 0.7 : 0.6);
  EXPECT_EQ(late["tactics"].back(), declining ? "macd_weakening" : "avoid_breakout_entry");

  // An RSI of 65 or more is no divergence.
  EXPECT_EQ(classify_trend_stage(fading, 29, 0.0, false, 0.5, false, 70.0)["stage"], "MID_TREND");

  Json mid = classify_trend_stage(flat, 26, 0.0, true, 0.1, false);
  EXPECT_EQ(mid["stage"], "MID_TREND");
  EXPECT_EQ(mid["confidence"], 0.5);
  EXPECT_EQ(mid["description"], "default_mid");
  EXPECT_EQ(mid["tactics"], Json::array());
}

TEST(StrategicAnalysis, RangeQuality) {
  Json flat = line_bars(60, 2000, 0);
  Json best = score_range_quality(flat, 18, 1.1, 0.01, 0.9, 0.2);
  EXPECT_EQ(best["quality"], "QUALITY_RANGE");
  // The score starts at 0.5 and adds the five parts in breakdown: 0.5 + 0.3 + 0.2 + 0.15 + 0.1 +
  // 0.15 = 1.4. The parts are reported unclamped, so their sum can exceed the score.
  EXPECT_EQ(best["score"], 1.0);  // 1.4 clamped
  EXPECT_EQ(best["description"], "adx=18 bbw=0.0100 fakeouts=0");
  EXPECT_EQ(best["breakdown"], (Json{{"adx_low", 0.3}, {"bb_healthy", 0.2}, {"bb_at_edge", 0.15}, {"atr_stable", 0.1},
                                     {"low_efficiency", 0.15}}));
  EXPECT_EQ(best["tactics"], (Json{"full_range_trading", "prefer_rsi_extreme", "prefer_boll_band"}));

  // Fake breakouts: spikes beyond the 20-bar range that close back inside,
  // each more than 20 bars from the last spike on its side.
  Json spiky = flat;
  // Flat bars have highs at 2001 and lows at 1999, so these values stick out while the close stays
  // at 2000. Bar 50 is measured against bars 30 to 49; placed nearer to bar 25, it would find the
  // earlier 2010 still in the range and not break it.
  spiky[25]["high"] = 2010.0;
  spiky[35]["low"] = 1990.0;
  spiky[50]["high"] = 2010.0;
  Json noisy = score_range_quality(spiky, 30, 1.5, 0.001, 0.5, 0.5);
  EXPECT_EQ(noisy["description"], "adx=30 bbw=0.0010 fakeouts=3");
  EXPECT_EQ(noisy["score"], 0.0);  // 0.5 - 0.2 - 0.25 - 0.1 - 0.15 - 0.3, clamped
  EXPECT_EQ(noisy["quality"], "AVOID");

  Json one = flat;
  one[45]["low"] = 1990.0;
  // 0.5 + 0.15 + 0.1 + 0.1 - 0.1 = 0.75: one fake breakout costs 0.1 and does not spoil the grade.
  Json setup = score_range_quality(one, 22, 1.0, 0.02, 0.7, 0.5);
  EXPECT_EQ(setup["breakdown"], (Json{{"adx_moderate", 0.15}, {"bb_wide", 0.1}, {"atr_stable", 0.1}, {"some_fakeouts", -0.1}}));
  EXPECT_EQ(setup["quality"], "QUALITY_RANGE");  // 0.75
}

TEST(StrategicAnalysis, MultiTimeframeDirection) {
  Json up = line_bars(60, 2000, 2.0);
  // A slow drift down: every test fails, the momentum is too small to count.
  Json flat = line_bars(60, 2000, -0.05);
  EXPECT_EQ(timeframe_direction(up), (Json{{"direction", "LONG"}, {"confidence", 0.95}}));
  EXPECT_EQ(timeframe_direction(flat), (Json{{"direction", "NEUTRAL"}, {"confidence", 0.3}}));
  // Nothing but the momentum can lower the score, and never past -0.15: a
  // single timeframe never reads SHORT.
  EXPECT_EQ(timeframe_direction(line_bars(60, 2000, -2.0)), (Json{{"direction", "NEUTRAL"}, {"confidence", 0.3}}));
  // Too few bars also read NEUTRAL, but with confidence 0.0 instead of the 0.3 of a market that
  // was measured and found undecided.
  EXPECT_EQ(timeframe_direction(line_bars(19, 2000, 2.0)), (Json{{"direction", "NEUTRAL"}, {"confidence", 0.0}}));

  // The D1 bars are left out and count as NEUTRAL, so the two LONG votes make a MAJORITY and not a
  // FULL consensus, although both timeframes given agree.
  Json two = resolve_multi_tf_direction(up, up);
  EXPECT_EQ(two, (Json{{"direction", "LONG"},
                       {"confidence", 0.6},
                       {"consensus_type", "MAJORITY"},
                       {"tf_breakdown", {{"M5", "LONG"}, {"H1", "LONG"}, {"D1", "NEUTRAL"}}},
                       {"llm_input", "NEUTRAL"},
                       {"risk_implication", "cautious"}}));
  // A confident SHORT from the model does not turn two LONG timeframes round; it cancels them to
  // NEUTRAL and cuts the confidence from 0.6 to 0.25.
  Json against = resolve_multi_tf_direction(up, up, nullptr, "SHORT", 0.9);
  EXPECT_EQ(against["direction"], "NEUTRAL");
  EXPECT_EQ(against["confidence"], 0.25);
  EXPECT_EQ(against["risk_implication"], "defensive");
  Json agree = resolve_multi_tf_direction(up, up, up, "LONG", 0.9);
  EXPECT_EQ(agree["confidence"], 0.95);  // 0.9 + 0.1, capped
  EXPECT_EQ(agree["consensus_type"], "FULL");
  EXPECT_EQ(agree["risk_implication"], "full_risk");

  // With no timeframe taking a side the model's direction stands, at a reduced confidence: 0.7 x
  // 0.8 = 0.56.
  Json model = resolve_multi_tf_direction(flat, flat, flat, "LONG", 0.7);
  EXPECT_EQ(model["direction"], "LONG");
  EXPECT_EQ(model["confidence"], 0.56);
  EXPECT_EQ(model["consensus_type"], "NONE");
  EXPECT_EQ(model["risk_implication"], "cautious");
  EXPECT_EQ(resolve_multi_tf_direction(flat)["confidence"], 0.2);
}

TEST(StrategicAnalysis, GarchRiskMultiplier) {
  // Persistence is alpha plus beta, 0.08 + 0.9 = 0.98, and the ratio is conditional over long-run
  // volatility, 0.012 / 0.008 = 1.5.
  Json r = garch_risk_multiplier(0.012, 0.008, 0.08, 0.9, 18.04);
  EXPECT_EQ(r, (Json{{"multiplier", 0.5},
                     {"vol_regime", "PERSISTENT"},
                     {"prefer_strategy_family", "trend"},
                     {"description", "vol_elevated; high persistence: trending vol, favor trend strategies"},
                     {"metrics",
                      {{"cond_vol_pct", 1.2}, {"long_run_vol_pct", 0.8}, {"vol_ratio", 1.5}, {"persistence", 0.98},
                       {"annual_vol_pct", 18.0}}}}));
  // The ratios are 1.2, 0.625 and 1.0, and the multiplier falls as the ratio rises: 0.75, 1.2 and
  // 1.0. A persistence of 0.8 gives MEAN_REVERTING; 0.9 gives MODERATE, which prefers no family
  // and so yields null.
  struct Case {
    double cond, lr, alpha, beta, mult;
    const char* regime;
    Json prefer;
  } cases[] = {
      {0.0096, 0.008, 0.05, 0.75, 0.75, "MEAN_REVERTING", "range"},
      {0.005, 0.008, 0.05, 0.85, 1.2, "MODERATE", nullptr},
      {0.008, 0.008, 0.1, 0.8, 1.0, "MODERATE", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.regime);
    Json g = garch_risk_multiplier(c.cond, c.lr, c.alpha, c.beta);
    EXPECT_EQ(g["multiplier"], c.mult);
    EXPECT_EQ(g["vol_regime"], c.regime);
    EXPECT_EQ(g["prefer_strategy_family"], c.prefer);
    EXPECT_TRUE(g["metrics"]["annual_vol_pct"].is_null());
  }
  // With no inputs, or a long-run volatility of 0 that cannot divide, the multiplier stays 1.0 and
  // leaves the risk as it is. This object says regime where the normal one says vol_regime, and it
  // has no metrics.
  const Json unavailable{{"multiplier", 1.0}, {"regime", "unknown"}, {"description", "GARCH unavailable"},
                         {"prefer_strategy_family", nullptr}};
  EXPECT_EQ(garch_risk_multiplier(0.012, 0.0), unavailable);
  EXPECT_EQ(garch_risk_multiplier(), unavailable);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
