/*
 * Feeds a fake terminal with a tick, symbol data, an account and bars, then checks the record
 * MT5LiveSource builds from them. A source must connect before snapshot gives anything, and any
 * missing piece makes the whole snapshot empty instead of partial. The trade plan is also called
 * directly with made-up price series, so that votes, stops and fallbacks can be checked by hand.
 */
#include <gtest/gtest.h>

#include "bridge/direct_live_source.hpp"
#include "base/text.hpp"
#include "support/fake_terminal.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::bridge;

// Five-minute bars whose close climbs by 1 each, from 2000; the spreads run 0 to 9 in turn.
// Without with_spread the field stays unset.
std::vector<platform::Rate> rising_bars(std::size_t n, bool with_spread = true) {
  std::vector<platform::Rate> out;
  for (std::size_t i = 0; i < n; ++i) {
    platform::Rate r;
    r.time = 1'799'900'000 + static_cast<long long>(i) * 300;
    r.close = 2000.0 + static_cast<double>(i);
    r.open = r.close - 0.5;
    r.high = r.close + 1.0;
    r.low = r.close - 1.0;
    r.tick_volume = 10;
    if (with_spread) r.spread = static_cast<double>(i % 10);
    out.push_back(r);
  }
  return out;
}

class LiveSource : public ::testing::Test {
 protected:
  LiveSource() {
    // The tick is stamped 1500 ms before the test clock's time, which becomes
    // market_data_delay_ms.
    fake->ticks["XAUUSD"] = platform::Tick{2199.0, 2199.2, 0, 0, 1'800'000'000'000 - 1500};
    fake->symbols["XAUUSD"] = platform::SymbolInfo{"XAUUSD", 2, 0.01};
    platform::AccountInfo a;
    a.equity = 12345.5;
    fake->account = a;
    fake->rates["XAUUSD"] = rising_bars(200);
  }
  // Makes a new source for each call, so a test can change the fake terminal between two
  // snapshots.
  std::optional<Json> snap(const std::string& tf = "M5") {
    MT5LiveSource src("XAUUSD", tf);
    EXPECT_TRUE(src.connect());
    return src.snapshot();
  }
  pelmora::testing::ClockGuard clk;
  platform::FakeTerminalGuard fake;
};

TEST_F(LiveSource, RecordShape) {
  auto s = snap();
  ASSERT_TRUE(s);
  std::vector<std::string> keys;
  for (auto it = s->begin(); it != s->end(); ++it) keys.push_back(it.key());
  // The comparison is of ordered lists, so the order of the keys is checked as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "timeframe", "bars", "market", "account", "agent",
                                            "runtime_feedback", "ai_trade_plan"}));
  const Json& m = (*s)["market"];
  // The last close is 2199.0 and the middle of bid and ask 2199.1, so the deviation is 0.1 / 2199
  // * 10000 = 0.4548. The spread of 0.2 at a point of 0.01 gives 20 points.
  EXPECT_EQ(base::dump_line(m),
            "{\"market_data_delay_ms\": 1500, \"missing_bars\": 0, \"tick_bar_deviation_bps\": 0.4548, "
            "\"spread_points\": 20.0, \"spread_p90_30m\": 8.0, \"server_time\": \"2027-01-15T08:00:00.000000+00:00\", "
            "\"symbol\": \"XAUUSD\", \"timeframe\": \"M5\", \"bid\": 2199.0, \"ask\": 2199.2}");
  EXPECT_EQ(base::dump_line((*s)["account"]),
            "{\"daily_realized_loss_pct\": 0, \"consecutive_losses\": 0, \"equity\": 12345.5}");
  EXPECT_EQ((*s)["bars"].size(), 200u);
  EXPECT_EQ((*s)["bars"][0], (Json{{"time", 1'799'900'000}, {"open", 1999.5}, {"high", 2001.0}, {"low", 1999.0},
                                   {"close", 2000.0}, {"tick_volume", 10.0}, {"spread", 0.0}}));
  const Json& plan = (*s)["ai_trade_plan"];
  // The id ends in the test clock's second.
  EXPECT_EQ(plan["signal_id"], "live_XAUUSD_1800000000");
  EXPECT_EQ(plan["risk_flags"], Json({"LIVE_SOURCE_CONNECTED"}));
  EXPECT_EQ(plan["action"], "OPEN");
  EXPECT_EQ(plan["side"], "BUY");
  EXPECT_EQ(plan["regime"], "TREND");
  // A BUY enters at the ask, not the bid.
  EXPECT_EQ(plan["entry_price"], 2199.2);
  EXPECT_FALSE(s->contains("tick"));
  EXPECT_FALSE(m.contains("quote_origin"));
  EXPECT_EQ(fake->timeframes_asked, std::vector<int>{platform::TIMEFRAME_M5});
}

TEST_F(LiveSource, TooFewBarsOrMissingAnswers) {
  // 39 bars are one too few; 40 is the least that gives a snapshot.
  fake->rates["XAUUSD"] = rising_bars(39);
  EXPECT_FALSE(snap());
  fake->rates["XAUUSD"] = rising_bars(40);
  EXPECT_TRUE(snap());
  // The bars are sufficient again here, so the missing account alone empties the snapshot.
  fake->account.reset();
  EXPECT_FALSE(snap());
  MT5LiveSource never("XAUUSD", "M5");
  EXPECT_FALSE(never.snapshot());
}

TEST_F(LiveSource, PointZeroAndSpreadHistory) {
  fake->symbols["XAUUSD"].point = 0;
  fake->rates["XAUUSD"] = rising_bars(60, /*with_spread=*/false);
  fake->ticks["XAUUSD"].time_msc = 0;
  auto s = snap();
  ASSERT_TRUE(s);
  // With a point of 0 the spread cannot be divided into points and is reported as 0.0.
  EXPECT_EQ((*s)["market"]["spread_points"], 0.0);
  // No bar has a spread here, so the percentile falls back to 1.0, while the bar records show 0.0.
  EXPECT_EQ((*s)["market"]["spread_p90_30m"], 1.0);
  // A tick without a time gives null, not a delay measured from zero.
  EXPECT_TRUE((*s)["market"]["market_data_delay_ms"].is_null());
  EXPECT_EQ((*s)["bars"][0]["spread"], 0.0);

  // A tiny ATR on a quote without a point: the stops rest on the 0.01 stand-in.
  std::vector<double> closes;
  for (int i = 0; i < 60; ++i) closes.push_back(100.0 + 0.001 * i);
  Json plan = mt5_live_trade_plan("XAUUSD", "M5", closes, closes, closes, 100.0, 100.1, 0.0);
  EXPECT_EQ(plan["side"], "BUY");
  // The ATR terms are far below the minimum distances, so those apply from the ask: 100.1 - 0.8 =
  // 99.3 for the stop and 100.1 + 1.2 = 101.3 for the target.
  EXPECT_EQ(plan["sl_price"], 99.3);
  EXPECT_EQ(plan["tp_price"], 101.3);
}

TEST_F(LiveSource, TimeframeNames) {
  struct Case {
    std::string name;
    int code;
  } cases[] = {{"m15", platform::TIMEFRAME_M15}, {"H4", platform::TIMEFRAME_H4}, {"d1", platform::TIMEFRAME_D1},
               {"W1", platform::TIMEFRAME_M5},   {"", platform::TIMEFRAME_M5}};
  // Names match in either case, and one the source does not know, such as W1, falls back to M5.
  for (const auto& c : cases) EXPECT_EQ(live_timeframe_code(c.name, fake.fake()), c.code) << c.name;
}

TEST_F(LiveSource, DecayingRiseVotesTwoToOne) {
  std::vector<double> closes, highs, lows;
  for (int i = 0; i < 100; ++i) closes.push_back(2000.0 + i);
  // After 100 steps of 1.0 come 40 of only 0.05, ending at 2101.0. The averages still point up,
  // but momentum fades and MACD drops below its signal, so one vote goes against the other two.
  for (int i = 0; i < 40; ++i) closes.push_back(2099.0 + (i + 1) * 0.05);
  for (double c : closes) highs.push_back(c + 0.5), lows.push_back(c - 0.5);
  Json plan = mt5_live_trade_plan("XAUUSD", "M5", closes, highs, lows, 2100.9, 2101.1, 0.01);
  EXPECT_EQ(plan["evidence"], Json({"ema9_gt_ema21", "price_gt_bb_mid", "macd_lt_signal"}));
  EXPECT_EQ(plan["action"], "OPEN");
  EXPECT_EQ(plan["side"], "BUY");
  EXPECT_EQ(plan["confidence"], 0.8);
  double atr = plan["indicators"]["atr14"];
  // Each bar spans at least 1.0, so 1.5 and 2 times the ATR exceed the minimums of 0.8 and 1.2,
  // and the ATR sets both prices.
  EXPECT_EQ(plan["sl_price"], base::round_half_even(2101.1 - std::max(1.5 * atr, 0.8), 6));
  EXPECT_EQ(plan["tp_price"], base::round_half_even(2101.1 + std::max(2.0 * atr, 1.2), 6));
}

TEST_F(LiveSource, FlatMarketHoldsWithWeakEvidence) {
  // With all prices equal no indicator leans either way, so the plan holds and carries no entry
  // price.
  std::vector<double> flat(60, 100.0);
  Json plan = mt5_live_trade_plan("XAUUSD", "M5", flat, flat, flat, 100.0, 100.0, 0.0);
  EXPECT_EQ(plan["action"], "HOLD");
  EXPECT_EQ(plan["side"], "NONE");
  EXPECT_EQ(plan["confidence"], 0.45);
  EXPECT_EQ(plan["evidence"], Json({"indicator_signal_weak"}));
  EXPECT_FALSE(plan.contains("entry_price"));
  EXPECT_EQ(plan["regime"], "UNCERTAIN");
}

// A plain TEST, so the fixture's fake terminal is not installed and connect has nothing to reach.
// close is called even though connect failed.
TEST(LiveSourceLinux, ConnectIsFalseWithoutTheInterface) {
  MT5LiveSource src("XAUUSD", "M5");
  EXPECT_FALSE(src.connect());
  EXPECT_FALSE(src.snapshot());
  src.close();
}

TEST_F(LiveSource, ConnectFailsWhenTerminalDoesNotAnswerAndCloseShutsDown) {
  fake->init_ok = false;
  MT5LiveSource src("XAUUSD", "M5");
  EXPECT_FALSE(src.connect());
  // The same source object can connect after a failed attempt.
  fake->init_ok = true;
  ASSERT_TRUE(src.connect());
  src.close();
  // Exactly one shutdown: the failed connect did not cause one of its own.
  EXPECT_EQ(fake->shutdown_calls, 1);
  EXPECT_FALSE(src.snapshot());
}
}  // namespace PELMORA_UNITY_ID
