/*
 * Checks how volatility, trend strength, candle body, spread and session are turned into a trading
 * posture: whether to block, which strategy styles remain, and how far to cut the size and raise
 * the confidence floor. Each table row goes through classify_market once, and no state is carried
 * between rows. Many rows sit on a threshold or satisfy two rules at once, so they fix the limits
 * and the order of the rules.
 */
#include "market/market_posture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

using S = StrategyStyle;

// An empty `type` means that no adverse condition was found. In the table a blocking row also has
// no styles, size 0.0 and a MARKET entry.
struct PostureCase {
  const char* name;
  Json interpreter;
  Json request;
  std::optional<GarbageType> type;
  bool block;
  std::set<StrategyStyle> styles;
  double size;
  double floor_delta;
  EntryStyle entry;
  std::string reason;
};

TEST(MarketPosture, EdgeCases) {
  const std::set<StrategyStyle> all{S::trend, S::mean_reversion, S::hybrid};
  // Where rules overlap, the earlier one wins: a body of 0.09 is reported before a spread of 51,
  // and ASIA_NOISE at ADX 20 is reported as chop. The limits are not all alike: a ratio of exactly
  // 2.0 is not yet extreme, while 1.5 at ADX 20 still counts as chop. Missing readings act as zero
  // once one is present, so a ratio of 1.2 without ADX is a whipsaw, but no inputs at all give
  // "data_loading" without a block.
  const PostureCase cases[] = {
      {"no inputs: readings still loading", nullptr, nullptr, std::nullopt, false, all, 1.0, 0.0, EntryStyle::market,
       "data_loading"},
      {"ADX absent, ratio 1.2: whipsaw", Json{{"vol_ratio", 1.2}}, nullptr, GarbageType::whipsaw_zone, true, {}, 0.0,
       0.0, EntryStyle::market, "whipsaw_zone(adx=0,vol=1.20)"},
      {"ADX 24.5 at 0.6: normal", Json{{"adx", 24.5}, {"vol_ratio", 0.6}}, nullptr, std::nullopt, false, all, 1.0, 0.0,
       EntryStyle::market, "normal_market"},
      {"ADX 10 at 0.4: dead zone", Json{{"adx", 10}, {"vol_ratio", 0.4}}, nullptr, GarbageType::dead_zone, false,
       {S::mean_reversion}, 0.3, 0.08, EntryStyle::limit, "dead_zone(adx=10,vol=0.40)"},
      {"ratio exactly 2.0 is not extreme", Json{{"adx", 30}, {"vol_ratio", 2.0}, {"body_pct", 0.01}}, nullptr,
       std::nullopt, false, all, 1.0, 0.0, EntryStyle::market, "normal_market"},
      {"ratio exactly 1.5 at ADX 20: chop", Json{{"adx", 20}, {"vol_ratio", 1.5}}, nullptr, GarbageType::chop_zone,
       false, {S::mean_reversion}, 0.5, 0.1, EntryStyle::limit, "chop_zone(adx=20,vol=1.50)"},
      {"Asia noise with strong ADX", Json{{"adx", 30}, {"vol_ratio", 0.9}, {"session_mode", "asia_noise"}}, nullptr,
       GarbageType::asia_noise, false, all, 0.5, 0.08, EntryStyle::limit,
       "asia_noise(session=ASIA_NOISE,adx=30)_strong_adx_exception"},
      {"Asia noise at ADX 20 is chop first", Json{{"adx", 20}, {"vol_ratio", 0.9}, {"session_mode", "ASIA_NOISE"}},
       nullptr, GarbageType::chop_zone, false, {S::mean_reversion}, 0.5, 0.1, EntryStyle::limit,
       "chop_zone(adx=20,vol=0.90)"},
      {"Asia defensive from the request", Json{{"adx", 24.5}, {"vol_ratio", 1.6}},
       Json{{"session_mode", "ASIA_DEFENSIVE"}}, GarbageType::asia_noise, false, {S::mean_reversion, S::hybrid}, 0.35,
       0.08, EntryStyle::limit, "asia_noise(session=ASIA_DEFENSIVE,adx=24)"},
      {"spread 51 blocks", Json{{"adx", 30}, {"vol_ratio", 1.0}, {"spread", 51}}, nullptr,
       GarbageType::spread_anomaly, true, {}, 0.0, 0.0, EntryStyle::market, "spread_anomaly(spread=51)"},
      {"body 0.09 blocks before the spread", Json{{"adx", 30}, {"vol_ratio", 1.0}, {"spread", 51}, {"body_pct", 0.09}},
       nullptr, GarbageType::extreme_volatility, true, {}, 0.0, 0.0, EntryStyle::market,
       "extreme_volatility(vol_ratio=1.00,body=0.090)"},
      {"fake trend: strong ADX, thin volatility", Json{{"adx", 25}, {"vol_ratio", 0.5}}, nullptr,
       GarbageType::fake_trend, false, {S::mean_reversion}, 0.5, 0.05, EntryStyle::limit,
       "fake_trend(adx=25,vol=0.50)"},
      {"request fills a zero ratio and the spread", Json{{"adx", 30}, {"vol_ratio", 0}},
       Json{{"vol_ratio", "2.5"}, {"spread", 10}}, GarbageType::extreme_volatility, true, {}, 0.0, 0.0,
       EntryStyle::market, "extreme_volatility(vol_ratio=2.50,body=0.000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The interpreter's readings come first, and the request fills what is absent or zero: a ratio
    // of 0 gives way to the request's text "2.5", which is read as a number.
    const TradingPosture p = classify_market(c.interpreter, c.request);
    EXPECT_EQ(p.garbage_type, c.type);
    EXPECT_EQ(p.block_all, c.block);
    EXPECT_EQ(p.allowed_types, c.styles);
    EXPECT_DOUBLE_EQ(p.size_multiplier, c.size);
    EXPECT_DOUBLE_EQ(p.confidence_floor_delta, c.floor_delta);
    EXPECT_EQ(p.entry_style, c.entry);
    // The text is compared exactly, including its number format: ADX 24.5 appears as 24 and a
    // ratio of 1.2 as 1.20.
    EXPECT_EQ(p.reason, c.reason);
  }
}

TEST(MarketPosture, MapForm) {
  // Called without arguments this must match the null inputs of the table. A missing type is
  // written as null, so the key is still there, and the order of allowed_types counts in the
  // comparison.
  EXPECT_EQ(classify_market().to_json(),
            (Json{{"garbage_type", nullptr},
                  {"block_all", false},
                  {"allowed_types", {"trend", "mean_reversion", "hybrid"}},
                  {"size_multiplier", 1.0},
                  {"confidence_floor_delta", 0.0},
                  {"entry_style", "MARKET"},
                  {"reason", "data_loading"}}));
  // ADX 12 at a ratio of 0.45 in an ASIA_NOISE session meets two rules, and the dead zone wins
  // over the session.
  const Json asia = classify_market(Json{{"adx", 12}, {"vol_ratio", 0.45}, {"session_mode", "ASIA_NOISE"}}).to_json();
  EXPECT_EQ(asia["garbage_type"], "DEAD_ZONE");
  EXPECT_EQ(asia["allowed_types"], Json::array({"mean_reversion"}));
  EXPECT_EQ(asia["entry_style"], "LIMIT");
  EXPECT_EQ(strategy_style_from_text("hybrid"), S::hybrid);
  // An unknown style name gives no value instead of falling back to a default style.
  EXPECT_EQ(strategy_style_from_text("grid"), std::nullopt);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
