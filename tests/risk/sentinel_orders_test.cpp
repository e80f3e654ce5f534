// Sentinel orders.
#include "risk/sentinel_orders.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

// Returns a new object on each call, so a test can erase or overwrite keys without disturbing
// another case.
Json buy_main(double volume = 0.05) {
  return Json{{"side", "BUY"}, {"entry", 2342.5}, {"tp", 2358.0}, {"sl", 2335.0}, {"volume", volume}};
}

// Both ADX bounds belong to the range for RANGING: 25.0 and 45.0 deploy, 24.9 and 45.1 do not.
// TRANSITION and transition at the same ADX give opposite answers, so the regime text must reach
// the comparison without a change of case.
TEST(SentinelDeploy, RegimeAndAdxBounds) {
  struct Case {
    const char* regime;
    double adx;
    bool want;
  } cases[] = {{"RANGING", 25.0, true},     {"RANGING", 45.0, true},   {"RANGING", 24.9, false},
               {"RANGING", 45.1, false},    {"TRANSITION", 30, false}, {"transition", 30, true},
               {"UNKNOWN", 30, false},      {"EXTREME", 30, false},    {"FAKE_TREND", 30, false},
               {"VOLATILITY_SPIKE", 30, false}, {"STRONG_TREND", 30, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.regime) + " " + std::to_string(c.adx));
    EXPECT_EQ(should_deploy(c.regime, c.adx, buy_main()), c.want);
  }
  // Regime and ADX both qualify here, so the refusal comes from the null main order alone.
  EXPECT_FALSE(should_deploy("RANGING", 30, Json()));
  EXPECT_FALSE(should_deploy("RANGING", 30, Json{{"side", ""}, {"entry", 2000}}));
}

TEST(SentinelDeploy, ExampleSellSentinelAtTheTarget) {
  // With an ATR of 10 the numbers follow from the target 2358: the stop is 1.5 ATR beyond it
  // (2373), the take-profit 0.5 ATR back (2353), and the volume 0.12 x 0.05 = 0.006.
  const auto s = deploy_sentinel(buy_main(), 10.0);
  ASSERT_TRUE(s);
  const Json want = {{"type", "SENTINEL"},         {"order_type", "STOP_LIMIT"},
                     {"side", "SELL"},             {"trigger_price", 2358.0},
                     {"volume", 0.006},            {"sl", 2373.0},
                     {"tp", 2353.0},               {"parent_side", "BUY"},
                     {"parent_entry", 2342.5},     {"reason", "reverse_sentinel_at_tp:BUY_vol:0.006"},
                     {"_sentinel", true}};
  EXPECT_EQ(*s, want);
  // The text also separates 2358.0 from 2358, which compare equal as Json numbers.
  EXPECT_EQ(s->dump(), want.dump());  // field order too
}

TEST(SentinelDeploy, EdgeCases) {
  // 0.01 lots gives 0.001: no minimum lot.
  EXPECT_EQ((*deploy_sentinel(buy_main(0.01), 10.0))["volume"], 0.001);
  // An absent volume counts as 0.01.
  Json no_volume = buy_main();
  no_volume.erase("volume");
  // 0.12 x 0.01 = 0.0012, rounded to three decimals.
  EXPECT_EQ((*deploy_sentinel(no_volume, 10.0))["volume"], 0.001);
  // Without a take-profit, or with an ATR of 0, nothing is built.
  Json no_tp = buy_main();
  no_tp.erase("tp");
  EXPECT_FALSE(deploy_sentinel(no_tp, 10.0));
  EXPECT_FALSE(deploy_sentinel(buy_main(), 0.0));
  // Entry, target and ATR are all usable, so the side alone stops the build.
  EXPECT_FALSE(deploy_sentinel(Json{{"side", "HOLD"}, {"entry", 2000}, {"tp", 2010}}, 10.0));
  // A lower-case side reads as BUY; a SELL main gets a BUY sentinel below.
  Json lower = buy_main();
  lower["side"] = "buy";
  EXPECT_EQ((*deploy_sentinel(lower, 10.0))["side"], "SELL");
  // The mirror image, with the target given as text: trigger 2340, stop 2340 - 1.5 x 4 = 2334,
  // take-profit 2340 + 0.5 x 4 = 2342, volume 0.12 x 0.1 = 0.012.
  const auto sell = deploy_sentinel(Json{{"side", "SELL"}, {"entry", 2350.0}, {"tp", "2340"}, {"volume", 0.1}}, 4.0);
  ASSERT_TRUE(sell);
  EXPECT_EQ((*sell)["side"], "BUY");
  EXPECT_EQ((*sell)["sl"], 2334.0);
  EXPECT_EQ((*sell)["tp"], 2342.0);
  EXPECT_EQ((*sell)["volume"], 0.012);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
