/*
 * Tests a scorer that works in two steps: price bars are reduced to a flat map of market readings,
 * the fingerprint, and that map is then scored for each strategy. The final weight is the base
 * weight times direction, timing, regime fit, anti-fade and session factors, held between 0.001
 * and 0.5. The fitness tests skip the bars and start from a neutral hand-made fingerprint with a
 * few readings changed, so that one factor can be watched at a time. A stale fingerprint takes its
 * own path and scores zero.
 */
#include "risk/tactical_fitness.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

// Bars whose closes are given; high and low one unit around, volume as given.
Json bars_of(const std::vector<double>& closes, double volume = 100.0) {
  Json out = Json::array();
  for (double c : closes) out.push_back(Json{{"high", c + 1.0}, {"low", c - 1.0}, {"close", c}, {"tick_volume", volume}});
  return out;
}

// With the default step of 1, bars_of gives each bar a true range of exactly 2, so the ATR
// readings can be worked out by hand.
std::vector<double> rising(int n, double start = 2000.0, double step = 1.0) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(start + step * i);
  return v;
}

// A neutral fingerprint the cases change.
Json fp_base() {
  // _stale has to be false, or scoring would end in the stale result. The values are neutral for
  // an unknown strategy, but a known one may still react to them, as ema_macd does to ADX 20.
  return Json{{"_stale", false},        {"_bars", 60},          {"_session", "NORMAL"},        {"_regime", "UNKNOWN"},
              {"adx", 20.0},            {"adx_slope", 0.0},     {"di_diff", 0.0},              {"ema_aligned", false},
              {"bullish_align", false}, {"bearish_align", false}, {"efficiency", 0.5},        {"same_dir_bars", 0},
              {"atr_ratio", 0.003},     {"atr_expansion", 1.0}, {"bb_width", 0.001},           {"bb_position", 0.5},
              {"bar_range_ratio", 0.001}, {"prev_bar_range", 0.001}, {"momentum_contracting", false}, {"rsi", 50.0},
              {"rsi_change", 0.0},      {"vol_expanding", false}, {"vol_contracting", false}, {"dc_breakout_up", false},
              {"dc_breakout_down", false}, {"macd_hist_change", 0.0}, {"pullback_depth", 0.5}};
}

// Keys the base lacks are added as well, which is how nearest_support_dist_atr gets in.
Json fp_with(Json changes) {
  Json fp = fp_base();
  fp.update(changes);
  return fp;
}

TEST(MarketFingerprint, NineteenBarsAreStaleAndScoreDead) {
  Json fp = extract_market_fingerprint(bars_of(rising(19)));
  // Just these two keys exist, so scoring has to test _stale before it reads anything else; a
  // missing adx would raise.
  EXPECT_EQ(fp, (Json{{"_stale", true}, {"_bars", 19}}));
  auto scores = score_all_strategies(fp, Json{{"ema_macd", 0.2}, {"rsi_extreme", 0.1}, {"mystery", 0.3}});
  ASSERT_EQ(scores.size(), 3u);
  // Results follow the order of the weights map; sorted by name, mystery would be second.
  EXPECT_EQ(scores[2].first, "mystery");
  for (const auto& [id, s] : scores) {
    SCOPED_TRACE(id);
    // The weight is a true 0.0, below the 0.001 floor that applies to a live score, so stale data
    // cannot give a strategy any weight.
    EXPECT_EQ(s.to_json(), (Json{{"final_weight", 0.0}, {"direction_score", 0.0}, {"timing_score", 0.0},
                                 {"regime_fit", 0.0}, {"anti_fade", 0.0}, {"session_mult", 0.0},
                                 {"breakdown", {"stale_data"}}}));
  }
  EXPECT_EQ(extract_market_fingerprint("not bars")["_bars"], 0);
}

TEST(MarketFingerprint, RisingMarketReadings) {
  std::vector<double> closes = rising(60);
  Json bars = bars_of(closes);
  for (std::size_t i = 55; i < 60; ++i) bars[i]["tick_volume"] = 300;
  Json fp = extract_market_fingerprint(bars, "london", Json{{"rsi14", 71.25}, {"rsi14_prev", 0}}, "strong_trend");
  std::vector<std::string> keys;
  for (auto it = fp.begin(); it != fp.end(); ++it) keys.push_back(it.key());
  // The names are collected in the map's own order, so moving a reading fails here just as adding
  // or dropping one does.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "_stale", "_bars", "_session", "_regime", "adx", "adx_slope", "di_diff", "ema_aligned",
                      "bullish_align", "bearish_align", "efficiency", "same_dir_bars", "atr_ratio", "atr_expansion",
                      "bb_width", "bb_position", "bar_range_ratio", "prev_bar_range", "momentum_contracting", "rsi",
                      "rsi_change", "vol_expanding", "vol_contracting", "dc_breakout_up", "dc_breakout_down",
                      "macd_hist_change", "pullback_depth"}));
  EXPECT_EQ(fp["_session"], "LONDON");
  EXPECT_EQ(fp["_regime"], "STRONG_TREND");
  EXPECT_EQ(fp["_bars"], 60);
  EXPECT_EQ(fp["bullish_align"], true);
  EXPECT_EQ(fp["ema_aligned"], true);
  EXPECT_EQ(fp["bearish_align"], false);
  EXPECT_EQ(fp["efficiency"], 0.917);  // 11 steps of 1 over a path of 12
  // The closes rise 59 times in a row and the count is still 9, because it looks back over a
  // limited number of bars.
  EXPECT_EQ(fp["same_dir_bars"], 9);
  EXPECT_EQ(fp["atr_expansion"], 1.0);
  EXPECT_EQ(fp["atr_ratio"], 0.000971);  // 2 / 2059
  EXPECT_EQ(fp["dc_breakout_up"], true);
  EXPECT_EQ(fp["dc_breakout_down"], false);
  // 2039 is the low of bar 40, so the swing is taken over the last twenty bars.
  EXPECT_EQ(fp["pullback_depth"], 0.048);  // (2060 - 2059) / (2060 - 2039)
  EXPECT_EQ(fp["rsi"], 71.2);  // 71.25 rounds half to even on its binary value
  // Taken from the full 71.25 and not from the 71.2 stored under rsi: 71.25 - 50 = 21.25.
  EXPECT_EQ(fp["rsi_change"], 21.25);  // the previous RSI of 0 reads 50
  EXPECT_EQ(fp["vol_expanding"], true);
  EXPECT_EQ(fp["momentum_contracting"], false);
  EXPECT_GT(fp["adx"].get<double>(), 50.0);
  EXPECT_GT(fp["di_diff"].get<double>(), 0.0);
  // Bands over closes 2040..2059: middle 2049.5, population deviation sqrt(33.25).
  EXPECT_EQ(fp["bb_position"], 0.912);
  EXPECT_EQ(fp["bb_width"], 0.0112);

  // Defaults: a blank session and regime, no indicators.
  Json plain = extract_market_fingerprint(bars, "", nullptr, "");
  EXPECT_EQ(plain["_session"], "NORMAL");
  EXPECT_EQ(plain["_regime"], "UNKNOWN");
  // Without indicators the RSI reads a neutral 50 now and before, so its change is 0.
  EXPECT_EQ(plain["rsi"], 50.0);
  EXPECT_EQ(plain["rsi_change"], 0.0);

  // Equal closes for the last two bars stop the run at once.
  closes.back() = closes[closes.size() - 2];
  // The run is counted back from the newest bar, so one unchanged close at the end hides all the
  // rises before it.
  EXPECT_EQ(extract_market_fingerprint(bars_of(closes))["same_dir_bars"], 0);
  // Missing prices read 0 and nothing divides by zero.
  Json holes = bars_of(rising(25));
  // The damaged bar is the newest one, because atr_ratio and bb_width are divided by the last
  // close, which reads 0 here.
  holes[24] = Json{{"high", nullptr}, {"close", ""}};
  EXPECT_NO_THROW(extract_market_fingerprint(holes));
}

TEST(TacticalFitness, UnknownStrategyScoresOnlyItsBaseWeight) {
  TacticalScore s = score_strategy_fitness("mystery", fp_base(), 0.1);
  EXPECT_DOUBLE_EQ(s.final_weight, 0.0125);  // 0.1 x 0.5 x 0.5 x 0.5 x 1.0 x 1.0
  // An id without a profile gets 0.5 for direction, timing and regime fit alike, with no reason
  // recorded.
  EXPECT_DOUBLE_EQ(s.regime_fit, 0.5);
  EXPECT_TRUE(s.breakdown.empty());
  // A base weight of 0 still yields the floor; a very large one the cap.
  EXPECT_DOUBLE_EQ(score_strategy_fitness("mystery", fp_base(), 0.0).final_weight, 0.001);
  EXPECT_DOUBLE_EQ(score_strategy_fitness("ema_macd", fp_base(), 1000.0).final_weight, 0.5);
}

TEST(TacticalFitness, TrendStrategyInAStrongTrend) {
  Json fp = fp_with({{"_regime", "STRONG_TREND"}, {"adx", 35.0}, {"ema_aligned", true}, {"di_diff", 12.34},
                     {"efficiency", 0.4}, {"same_dir_bars", 7}, {"macd_hist_change", 0.2}});
  TacticalScore s = score_strategy_fitness("ema_macd", fp, 0.1);
  EXPECT_DOUBLE_EQ(s.direction_score, 0.95);  // 1.0 capped
  EXPECT_DOUBLE_EQ(s.timing_score, 0.85);     // 0.5 + 0.1 + 0.15 + 0.1
  EXPECT_DOUBLE_EQ(s.regime_fit, 0.9);
  EXPECT_DOUBLE_EQ(s.anti_fade, 1.0);
  // The product is 0.072675; the tolerance also admits that value rounded to four decimals,
  // 0.0727.
  EXPECT_NEAR(s.final_weight, 0.1 * 0.95 * 0.85 * 0.9, 1e-4);
  EXPECT_EQ(s.breakdown,
            (std::vector<std::string>{"ema_aligned", "di_diff=12.3", "efficiency_ok", "stealth_trend", "adx_ideal>=30"}));
  // Above the ideal maximum the timing loses 0.05 without a reason.
  EXPECT_DOUBLE_EQ(score_strategy_fitness("ema_macd", fp_with({{"adx", 70.0}}), 0.1).timing_score, 0.55);
  // The ADX limits belong to the strategy: ema_macd objects to less than 25, rsi_extreme to more
  // than 28.
  EXPECT_EQ(score_strategy_fitness("ema_macd", fp_with({{"adx", 20.0}})).breakdown.back(), "adx<25");
  EXPECT_EQ(score_strategy_fitness("rsi_extreme", fp_with({{"adx", 30.0}})).breakdown.back(), "adx>28");
}

TEST(TacticalFitness, AntiFadeCases) {
  // Regime fit and anti-fade are separate factors, so an unsuitable regime can lower the weight
  // twice: ema_macd in RANGING keeps 0.15 x 0.25. Anti-fade penalties multiply as well, and low
  // efficiency halves 0.25 to 0.125.
  struct Case {
    const char* name;
    const char* strategy;
    Json changes;
    double anti;
    double regime_fit;
  } cases[] = {
      {"ema_macd ranging", "ema_macd", Json{{"_regime", "RANGING"}}, 0.25, 0.15},
      {"ema_macd ranging, low efficiency", "ema_macd", Json{{"_regime", "RANGING"}, {"efficiency", 0.1}}, 0.125, 0.15},
      {"pullback_fade upward break", "pullback_fade", Json{{"dc_breakout_up", true}}, 0.4, 0.5},
      {"pullback_fade downward break", "pullback_fade", Json{{"dc_breakout_down", true}}, 1.0, 0.5},
      {"key_level upward break", "key_level", Json{{"dc_breakout_up", true}}, 0.4, 0.5},
      {"key_level downward break", "key_level", Json{{"dc_breakout_down", true}}, 1.0, 0.5},
      {"rsi_extreme strong trend", "rsi_extreme", Json{{"_regime", "STRONG_TREND"}}, 0.3, 0.15},
      {"grid_osc spike", "grid_osc", Json{{"atr_expansion", 1.8}}, 0.35, 0.5},
      {"wyckoff strong trend", "wyckoff", Json{{"_regime", "STRONG_TREND"}}, 0.3, 0.45},
      {"composite transition", "composite", Json{{"_regime", "TRANSITION"}}, 1.0, 0.85},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TacticalScore s = score_strategy_fitness(c.strategy, fp_with(c.changes));
    EXPECT_DOUBLE_EQ(s.anti_fade, c.anti);
    EXPECT_DOUBLE_EQ(s.regime_fit, c.regime_fit);
  }
}

TEST(TacticalFitness, SessionFactors) {
  // Session names match in any case, and ASIA_NOISE is not the same as ASIA: rsi_extreme gets 1.0
  // in the first and 1.1 in the second, while ema_macd gets 0.7 in both.
  struct Case {
    const char* strategy;
    const char* session;
    double mult;
  } cases[] = {
      {"ema_macd", "ASIA_NOISE", 0.7}, {"ema_macd", "asia", 0.7},   {"rsi_extreme", "ASIA_NOISE", 1.0},
      {"rsi_extreme", "ASIA", 1.1},    {"ema_macd", "OVERLAP", 1.1}, {"wyckoff", "ASIA", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + "/" + c.session);
    EXPECT_DOUBLE_EQ(score_strategy_fitness(c.strategy, fp_base(), 0.1, c.session).session_mult, c.mult);
  }
}

TEST(TacticalFitness, StrategyTimingAndMetaConsensus) {
  TacticalScore rsi = score_strategy_fitness("rsi_extreme", fp_with({{"rsi", 21.5}}));
  EXPECT_EQ(rsi.breakdown.back(), "rsi_extreme=21.5");
  EXPECT_DOUBLE_EQ(rsi.timing_score, 0.75);
  TacticalScore boll = score_strategy_fitness("boll_band", fp_with({{"bb_position", 0.95}, {"bb_width", 0.003}}));
  EXPECT_DOUBLE_EQ(boll.timing_score, 0.75);
  // This reading is optional: key_level is scored without it in the anti-fade cases and does not
  // raise, unlike a strategy that misses adx.
  TacticalScore key = score_strategy_fitness("key_level", fp_with({{"nearest_support_dist_atr", 0.3}}));
  EXPECT_EQ(key.breakdown.back(), "level_nearby");
  // The last argument is the consensus that the composite's timing follows: 0.6 gives 0.65, while
  // -0.5 in the check below gives only 0.3.
  TacticalScore meta = score_strategy_fitness("composite", fp_with({{"_regime", "TRANSITION"}}), 0.1, "NORMAL", 0.6);
  EXPECT_DOUBLE_EQ(meta.direction_score, 0.67);
  EXPECT_DOUBLE_EQ(meta.timing_score, 0.65);
  EXPECT_EQ(meta.breakdown, std::vector<std::string>{"sub_consensus=0.60"});
  EXPECT_DOUBLE_EQ(score_strategy_fitness("composite", fp_base(), 0.1, "NORMAL", -0.5).timing_score, 0.3);
  // The most reasons a strategy collects stay within eight.
  TacticalScore full = score_strategy_fitness(
      "adx_breakout", fp_with({{"adx", 40.0}, {"ema_aligned", true}, {"di_diff", 9.0}, {"efficiency", 0.5},
                               {"same_dir_bars", 9}, {"dc_breakout_up", true}, {"vol_expanding", true}}));
  // The exact count pins what this input collects now, and the next line states the limit. A new
  // reason for adx_breakout would have to change the first and still respect the second.
  EXPECT_EQ(full.breakdown.size(), 7u);
  EXPECT_LE(full.breakdown.size(), 8u);
}

TEST(TacticalFitness, FingerprintWithoutAReadKeyRaises) {
  Json fp = fp_base();
  // A reading that a strategy needs gets no default, so a partial fingerprint fails loudly instead
  // of being scored on an assumed value.
  fp.erase("adx");
  EXPECT_THROW(score_strategy_fitness("ema_macd", fp), std::out_of_range);
  // A base weight must be a number; text raises and is neither skipped nor read as 0.
  EXPECT_THROW(score_all_strategies(fp_base(), Json{{"ema_macd", "heavy"}}), std::invalid_argument);
}

TEST(TacticalFitness, ProfilesTable) {
  const Json& p = STRATEGY_PROFILES();
  // The size is fixed on purpose of the table as a whole, so adding or removing a profile means
  // changing this number too.
  EXPECT_EQ(p.size(), 9u);
  EXPECT_EQ(p["wyckoff"]["family"], "hybrid");
  EXPECT_EQ(p["composite"]["family"], "meta");
  EXPECT_EQ(p["grid_osc"]["family"], "range");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
