/*
 * Checks how a stamp's age is judged: a positive age lies in the past and is held against a limit,
 * a negative one lies ahead and is held against a lead tolerance. The bare judgement comes first,
 * then the delay worked out from a stamp and the clock, then the age of a local-time text. The
 * last two tests hold a ClockGuard, because they compare ages exactly.
 */
#include "bridge/terminal_clock.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/clock.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

// Both bounds are inclusive: 300.0 is fresh and 300.5 stale, and a lead of exactly the tolerance
// is still fresh.
TEST(TerminalClock, AStampAheadBeyondTheToleranceIsNeverFresh) {
  struct Case {
    double age_s;
    StampFreshness want;
  } cases[] = {
      {0.0, StampFreshness::fresh},          {300.0, StampFreshness::fresh},
      {300.5, StampFreshness::stale},        {28'800.0, StampFreshness::stale},
      {-3.0, StampFreshness::fresh},         {-kTerminalClockLeadToleranceSec, StampFreshness::fresh},
      {-5.5, StampFreshness::clock_ahead},   {-600.0, StampFreshness::clock_ahead},
      {-17'599.0, StampFreshness::clock_ahead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_s);
    EXPECT_EQ(judge_terminal_age(c.age_s, 300.0), c.want);
  }
}

TEST(TerminalClock, DelayOfAStampIsItsAgeOrHowFarItLiesAhead) {
  pelmora::testing::ClockGuard clock;
  const double now_ms = static_cast<double>(base::now_epoch_ms());
  struct Case {
    double offset_ms;  // the stamp minus now
    double delay_ms;
    StampFreshness judged;
  } cases[] = {
      {-1500.0, 1500.0, StampFreshness::fresh},
      {-200'000.0, 200'000.0, StampFreshness::stale},
      {3000.0, 0.0, StampFreshness::fresh},
      {600'000.0, 600'000.0, StampFreshness::clock_ahead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset_ms);
    // Offsets are in milliseconds but the limit is in seconds, so 200'000 ms is 200 s and exceeds
    // 180. A lead within the tolerance gives a delay of zero, not a negative one.
    const StampDelay d = terminal_stamp_delay(now_ms + c.offset_ms, 180.0);
    EXPECT_EQ(d.delay_ms, c.delay_ms);
    EXPECT_EQ(d.judged, c.judged);
  }
  // Without an age limit only a stamp ahead is judged.
  EXPECT_EQ(terminal_stamp_delay(now_ms - 1e9, std::numeric_limits<double>::infinity()).judged,
            StampFreshness::fresh);
}

TEST(TerminalClock, UpdatedTextIsReadAsThisMachinesLocalTime) {
  pelmora::testing::ClockGuard clock;  // 2027-01-15T08:00:00Z
  pelmora::testing::EnvGuard env;
  struct Case {
    const char* zone;
    const char* text;
    double age;
  } cases[] = {
      {"UTC", "2027.01.15 08:00:00", 0.0},
      {"UTC", "2027.01.15 07:53:20", 400.0},
      {"Asia/Shanghai", "2027.01.15 16:00:00", 0.0},
      {"Asia/Shanghai", "2027.01.15 15:53:20", 400.0},
      {"America/New_York", "2027.01.15 03:00:00", 0.0},
      {"America/New_York", "2027.01.15 03:10:00", -600.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.text);
    // The C library rereads TZ in tzset; without that call a conversion could still use the
    // previous case's zone.
    env.set("TZ", c.zone);
    ::tzset();
    // New York is five hours behind UTC in January, so 03:10 there is 08:10 UTC, ten minutes
    // ahead: -600.
    EXPECT_EQ(terminal_text_age(c.text), c.age);
  }
  EXPECT_FALSE(terminal_text_age("15 Jan 2027"));
  env.unset("TZ");
  ::tzset();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
