/*
 * Checks how an order signal is reduced to an id and how that id stops the same order from being
 * sent twice. The id is built only from signal fields, or from an explicit timestamp, so equal
 * signals give equal ids. The store takes such an id through pending and completed until its time
 * to live runs out, and the report status decides whether an outcome is final. Time in the store
 * tests comes from a manual clock, which is advanced by hand to reach expiry.
 */
#include <gtest/gtest.h>

#include "bridge/intent.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::bridge;
using pelmora::testing::ClockGuard;

TEST(IntentId, PartsAndSuffixes) {
  Json s1 = {{"signal_id", "s1"}, {"strategy_id", "ema_macd"}, {"action", "open"}, {"side", "buy"},
             {"entry_price", 2650.123}, {"volume_lots", 0.1}, {"created_ts", 1700000000.5}};
  // Price, volume and timestamp are each scaled by 1000: 2650.123 becomes 2650123, 0.1 becomes 100
  // and 1700000000.5 becomes 1700000000500.
  EXPECT_EQ(generate_intent_id(s1), "s1_ema_macd_OPEN_BUY_2650123_100_1700000000500");
  EXPECT_EQ(generate_intent_id(s1, 1234), "s1_ema_macd_OPEN_BUY_2650123_100_1234");
  // An explicit timestamp of zero counts as not given, so `created_ts` is used; without a positive
  // one the suffix is "stable".
  EXPECT_EQ(generate_intent_id(s1, 0), "s1_ema_macd_OPEN_BUY_2650123_100_1700000000500");
  Json stable = s1;
  stable.erase("created_ts");
  EXPECT_EQ(generate_intent_id(stable), "s1_ema_macd_OPEN_BUY_2650123_100_stable");
  EXPECT_EQ(generate_intent_id(stable, 0), "s1_ema_macd_OPEN_BUY_2650123_100_stable");
  stable["created_ts"] = -5;
  EXPECT_EQ(generate_intent_id(stable), "s1_ema_macd_OPEN_BUY_2650123_100_stable");
}

TEST(IntentId, FieldFallbacksAndTruncation) {
  // Numbers may also arrive as text. In binary, 1.005 * 1000 falls just below 1005, hence 1004.
  struct Case {
    Json signal;
    std::string expected;
  } cases[] = {
      {Json::object(), "unknown_unknown_HOLD_NONE_0_0_stable"},
      // Products are truncated, not rounded.
      {{{"signal_id", "a"}, {"volume_lots", 1.005}}, "a_unknown_HOLD_NONE_0_1004_stable"},
      {{{"signal_id", "a"}, {"volume", 0.3}, {"price", 1.9999}}, "a_unknown_HOLD_NONE_1999_300_stable"},
      {{{"signal_id", "a"}, {"entry_price", -1.5}}, "a_unknown_HOLD_NONE_-1500_0_stable"},
      // An empty strategy_id wins over _selected_strategy and reads as unknown.
      {{{"signal_id", "a"}, {"strategy_id", ""}, {"_selected_strategy", "x"}}, "a_unknown_HOLD_NONE_0_0_stable"},
      {{{"signal_id", "a"}, {"_selected_strategy", "x"}}, "a_x_HOLD_NONE_0_0_stable"},
      {{{"signal_id", 7}, {"action", "close"}, {"side", "sell"}}, "7_unknown_CLOSE_SELL_0_0_stable"},
      {{{"signal_id", "a"}, {"entry_price", "2650.5"}, {"volume_lots", "0.2"}}, "a_unknown_HOLD_NONE_2650500_200_stable"},
  };
  for (const auto& c : cases) EXPECT_EQ(generate_intent_id(c.signal), c.expected) << c.signal;
}

TEST(IntentStore, LifecycleOfOneIntent) {
  ClockGuard clock;
  IntentStore store;
  auto [first, none] = store.try_start("i1");
  EXPECT_EQ(first, IntentStart::fresh);
  EXPECT_FALSE(none);
  EXPECT_EQ(store.try_start("i1").first, IntentStart::duplicate_pending);

  store.complete("i1", Json{{"status", "FILLED"}});
  auto [again, cached] = store.try_start("i1");
  EXPECT_EQ(again, IntentStart::duplicate_completed);
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["status"], "FILLED");
  // The store stamps the report with the manual clock's time, from which its expiry is counted.
  EXPECT_DOUBLE_EQ((*cached)["_completed_at"].get<double>(), 1800000000.0);

  clock.clock().advance(300);
  // Exactly 300 seconds after completion the entry still holds; it expires only once the age
  // exceeds that.
  EXPECT_EQ(store.try_start("i1").first, IntentStart::duplicate_completed);
  clock.clock().advance(0.5);
  EXPECT_EQ(store.try_start("i1").first, IntentStart::fresh);
}

TEST(IntentStore, CompletionWithoutCachingAndPendingExpiry) {
  ClockGuard clock;
  IntentStore store(10);
  store.try_start("a");
  store.complete("a", Json{{"status", "TIMEOUT"}}, /*cache_result=*/false);
  // Completing without caching drops the entry, so a timed-out order may be tried again. This call
  // also leaves "a" pending, which the next step lets expire.
  EXPECT_EQ(store.try_start("a").first, IntentStart::fresh);

  // A pending intent that is never completed is forgotten after the ttl.
  clock.clock().advance(10.5);
  EXPECT_EQ(store.try_start("a").first, IntentStart::fresh);

  // A report that already carries _completed_at keeps it.
  store.complete("b", Json{{"status", "FILLED"}, {"_completed_at", 5.0}});
  // A completion time of 5.0 lies far more than ten seconds before the manual clock, so the entry
  // has expired at once.
  EXPECT_EQ(store.try_start("b").first, IntentStart::fresh);
}

TEST(IntentStore, TerminalStatuses) {
  // Matching ignores case.
  for (const char* s : {"FILLED", "rejected", "Reconciled"}) EXPECT_TRUE(is_terminal_intent_report(s)) << s;
  for (const char* s : {"TIMEOUT", "ACKED", "RETRY_EXHAUSTED", "SL_MODIFIED", ""})
    EXPECT_FALSE(is_terminal_intent_report(s)) << s;
}
}  // namespace PELMORA_UNITY_ID
