// The trade and judgment features the learning store records.
#include <gtest/gtest.h>

#include "learning/trade_features.hpp"

namespace pelmora::learning {
namespace PELMORA_UNITY_ID {

// The payload, when there is one, replaces the record as the signal and is not merged with it: a
// null side there gives an empty text, not the record's BUY. The ticket still comes from the
// record itself.
TEST(TradeFeatures, TheSignalMapAndItsFallbacks) {
  struct Case {
    const char* name;
    Json record;
    // Each case looks at one feature only and leaves the others to their defaults.
    const char* key;
    Json want;
  } cases[] = {
      {"the payload's side wins", Json{{"side", "BUY"}, {"payload", {{"side", "sell"}}}}, "side", "SELL"},
      {"a null side in the payload stays empty", Json{{"side", "BUY"}, {"payload", {{"side", nullptr}}}}, "side", ""},
      {"a payload that is a list gives no signal", Json{{"ticket", 3}, {"payload", Json::array({{{"side", "BUY"}}})}},
       "side", ""},
      {"without a payload the record is the signal", Json{{"side", "buy"}}, "side", "BUY"},
      {"timestamp before opened_at", Json{{"timestamp", "t1"}, {"opened_at", "t2"}}, "opened_at", "t1"},
      {"the entry plan's entry", Json{{"payload", {{"entry_plan", {{"entry", 2401.5}}}, {"entry_price", 1.0}}}},
       "entry_price", 2401.5},
      {"the signal's entry_price", Json{{"entry_price", 2400}}, "entry_price", 2400.0},
      {"numeric text converts", Json{{"confidence", "0.75"}}, "confidence", 0.75},
      {"a ticket from a list payload record", Json{{"ticket", 12}, {"payload", Json::array()}}, "ticket", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_trade_features(c.record, Json::object(), Json::object())["entry_features"][c.key], c.want);
  }
}

TEST(TradeFeatures, StateAndContractFields) {
  // The record and the state both carry vol_ratio, so the two extractions below show which one is
  // used.
  const Json record{{"side", "BUY"}, {"vol_ratio", 1.7}};
  const Json state{{"vol_ratio", 0},     {"win_rate", 0.55},       {"consecutive_losses", 2.0},
                   {"risk_level", "low"}, {"_shrink_applied", true}, {"daily_loss_pct", 1.25}};
  const Json contract{{"macro", {{"direction", "long"}, {"confidence", 0.8}, {"phase", "fresh"}}}};
  const Json e = extract_trade_features(record, state, contract)["entry_features"];
  EXPECT_EQ(e.size(), 29u);
  EXPECT_EQ(e["vol_ratio"], 1.0);  // the state has the key: its zero takes the default
  EXPECT_EQ(e["agent_direction"], "LONG");
  // The upper-cased direction LONG agrees with the BUY side of the record.
  EXPECT_EQ(e["agent_aligned"], 1);
  EXPECT_EQ(e["direction_quality"], "FRESH");
  EXPECT_EQ(e["strategy_loss_streak"], 2);
  EXPECT_EQ(e["risk_level"], "low");
  // The flag _shrink_applied is what sets this field, stored as 1 rather than true.
  EXPECT_EQ(e["cooldown_active"], 1);
  // A macro entry that is not an object is treated like a missing one, so the agent fields take
  // their defaults and nothing is thrown.
  const Json bare = extract_trade_features(record, Json::object(), Json{{"macro", "x"}})["entry_features"];
  // The empty state has no vol_ratio key, so the record's value is used.
  EXPECT_EQ(bare["vol_ratio"], 1.7);
  EXPECT_EQ(bare["agent_direction"], "");
  EXPECT_EQ(bare["agent_confidence"], 0.5);
  EXPECT_EQ(bare["agent_aligned"], 0);
  // Checks that the features keep the order in which they were written. An object sorted by key
  // would not begin with ticket.
  EXPECT_EQ(std::vector<std::string>({e.begin().key(), std::prev(e.end()).key()}),
            std::vector<std::string>({"ticket", "daily_loss_pct"}));
}

TEST(TradeFeatures, TheOutcomeAndItsDerivedStopUnits) {
  // The outcome is read from the record itself, so the pnl of 99 in the payload must not appear.
  const Json o = extract_trade_features(Json{{"pnl", -12.5},
                                             {"entry_price", 2000},
                                             {"sl", 1995},
                                             {"volume_lots", 0.05},
                                             {"close_time", "2026-03-01T11:00:00"},
                                             {"close_reason", std::string(60, 'r')},
                                             {"sl_hit", true},
                                             {"duration", 7.9},
                                             {"profit_capture_ratio", 0.4},
                                             {"payload", {{"pnl", 99}}}},
                                        Json::object(), Json::object())["outcome"];
  EXPECT_EQ(o.size(), 12u);
  EXPECT_EQ(o["pnl"], -12.5);
  // At 0.05 lots a loss of 12.5 is 2.5 points, which is 100 per point and lot. The stop distance
  // is 2000 - 1995 = 5, and the result carries no sign.
  EXPECT_EQ(o["pnl_atr"], 0.5);  // 2.5 points over a 5-point stop
  EXPECT_EQ(o["is_win"], 0);
  EXPECT_EQ(o["closed_at"], "2026-03-01T11:00:00");
  // The reason of 60 characters is cut to 50.
  EXPECT_EQ(o["exit_reason"].get<std::string>().size(), 50u);
  EXPECT_EQ(o["sl_hit"], 1);
  // The fraction is cut off, not rounded: 7.9 becomes 7.
  EXPECT_EQ(o["duration_min"], 7);
  EXPECT_EQ(o["capture_ratio"], 0.4);
  // A break-even trade is not a win. Null values for the state and the contract are accepted here
  // just like empty objects.
  const Json flat = extract_trade_features(Json{{"pnl", 0}, {"entry_price", 2000}, {"sl", 1995}}, Json(), Json())["outcome"];
  EXPECT_EQ(flat["pnl_atr"], 0.0);
  EXPECT_EQ(flat["is_win"], 0);
  // The double nearest to 2.675 lies slightly below it, so rounding to two decimals gives 2.67 and
  // not 2.68.
  EXPECT_EQ(extract_trade_features(Json{{"pnl", 2.675}}, Json(), Json())["outcome"]["pnl"], 2.67);
}

TEST(TradeFeatures, ValuesThatDoNotConvertFailTheCall) {
  // Text is accepted only when it reads as a number, as 0.75 does above. Otherwise the whole call
  // throws and no partial features come back.
  EXPECT_THROW(extract_trade_features(Json{{"confidence", "high"}}, Json(), Json()), FeatureError);
  // An entry plan has to be an object, so even text that would convert to a price is refused.
  EXPECT_THROW(extract_trade_features(Json{{"entry_plan", "2400"}}, Json(), Json()), FeatureError);
}

TEST(TradeFeatures, JudgmentFeatures) {
  // The direction is upper-cased and cut to ten characters, the reason to 500. A confidence of 0
  // counts as not given and becomes 0.5.
  const Json j = extract_judgment_features(
      Json{{"direction", "long_but_much_longer"}, {"confidence", 0}, {"reason", std::string(800, 'x')}, {"degraded", 1}},
      Json{{"regime", "strong_trend"}, {"adx", 31.5}, {"ema_bias", "bullish"}});
  // Comparing the whole object also pins the defaults for inputs left out, such as the source and
  // a vol_ratio of 1.0, and rules out extra fields.
  EXPECT_EQ(j, (Json{{"direction", "LONG_BUT_M"},
                     {"confidence", 0.5},
                     {"probability", 0.5},
                     {"reason", std::string(500, 'x')},
                     {"source", "commander"},
                     {"degraded", 1},
                     {"regime", "STRONG_TREND"},
                     {"adx_value", 31.5},
                     {"vol_ratio", 1.0},
                     {"dxy_correlation", 0.0},
                     {"ema_bias", "BULLISH"}}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::learning
