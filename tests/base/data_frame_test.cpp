/*
 * Checks the CSV form of a labelled table, a size-limited JSON line journal, and waits that a stop
 * request or a signal can cut short. The table and journal tests compare exact text and byte
 * counts, so a change of number format or JSON spacing fails them. The wait tests read the total
 * time slept from a guarded test clock, which adds up over successive waits within a test. Only
 * the last wait runs on the real clock.
 */
#include "base/data_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <thread>

#include <unistd.h>

#include "base/bounded_journal.hpp"
#include "base/interrupt.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;

TEST(DataFrame, CsvRoundTripKeepsLabelsNumbersAndGaps) {
  DataFrame f;
  f.columns = {"Open", "Close", "Volume"};
  f.add_row("2025-01-01 00:00:00", {2650.1, 2650.0, 100.0});
  // The comma and quotes force the label to be quoted with its inner quotes doubled, and NaN
  // becomes an empty last field that must read back as NaN.
  f.add_row("a, \"quoted\" label", {1e-7, -2.5, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_THROW(f.add_row("short", {1.0}), std::invalid_argument);
  const std::string text = to_csv(f);
  EXPECT_EQ(text,
            "time,Open,Close,Volume\n"
            "2025-01-01 00:00:00,2650.1,2650.0,100.0\n"
            "\"a, \"\"quoted\"\" label\",1e-07,-2.5,\n");
  DataFrame back = parse_csv(text);
  EXPECT_EQ(back.index_name, "time");
  EXPECT_EQ(back.columns, f.columns);
  EXPECT_EQ(back.index, f.index);
  EXPECT_EQ(back.at(0, "Open"), 2650.1);
  EXPECT_EQ(back.at(1, "Open"), 1e-7);
  EXPECT_TRUE(std::isnan(back.at(1, "Volume")));
  EXPECT_THROW(back.at(0, "High"), std::out_of_range);

  pelmora::testing::TempDir tmp;
  ASSERT_TRUE(write_csv(tmp / "f.csv", f));
  EXPECT_EQ(read_csv(tmp / "f.csv").size(), 2u);
  EXPECT_THROW(read_csv(tmp / "missing.csv"), std::runtime_error);
}

TEST(DataFrame, DamagedCsvIsRefused) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {{"empty", ""}, {"wrong width", "time,a,b\nx,1\n"}, {"not a number", "time,a\nx,abc\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parse_csv(c.text), std::runtime_error);
  }
  // Blank lines, a byte-order mark and CRLF line ends are fine.
  DataFrame f = parse_csv("\xEF\xBB\xBFtime,a\r\nx,1\r\n\r\ny,2\r\n");
  EXPECT_EQ(f.index, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(f.at(1, "a"), 2.0);
}

TEST(BoundedJournal, RotatesBeforeAnAppendWouldPassTheLimit) {
  pelmora::testing::TempDir tmp;
  BoundedJournal j(tmp / "logs" / "j.ndjson", 60);
  const Json line{{"k", "0123456789"}};  // 20 bytes with its line feed
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(j.append(line));
  EXPECT_EQ(pelmora::testing::read_file(j.path()).size(), 60u);
  EXPECT_FALSE(std::filesystem::exists(j.rotated_path()));
  // This line takes 16 bytes; 60 + 16 would pass the limit, so the full file is moved aside first.
  // Reaching exactly 60 above did not rotate.
  ASSERT_TRUE(j.append(Json{{"k", "fourth"}}));
  EXPECT_EQ(pelmora::testing::read_file(j.rotated_path()).size(), 60u);
  EXPECT_EQ(pelmora::testing::read_file(j.path()), "{\"k\": \"fourth\"}\n");
  for (int i = 0; i < 10; ++i) j.append(line);
  EXPECT_LE(std::filesystem::file_size(j.path()), 60u);
  EXPECT_LE(std::filesystem::file_size(j.rotated_path()), 60u);
}

TEST(Interrupt, WaitEndsWhenAStopIsAsked) {
  pelmora::testing::ClockGuard clock;
  int checks = 0;
  // The fourth check ends the wait with 0.3 s slept, so the condition is tested before the first
  // sleep and between short ones.
  EXPECT_TRUE(wait_unless_stopped(5.0, [&] { return ++checks == 4; }));
  EXPECT_NEAR(clock.clock().slept_total(), 0.3, 1e-9);
  // Without a condition the full second passes, taking the total from 0.3 to 1.3.
  EXPECT_FALSE(wait_unless_stopped(1.0, nullptr));
  EXPECT_NEAR(clock.clock().slept_total(), 1.3, 1e-9);
  // Must exist before the raise: SIGINT's default action would end the test process.
  InterruptGuard guard;
  EXPECT_FALSE(InterruptGuard::requested());
  std::raise(SIGINT);
  EXPECT_TRUE(InterruptGuard::requested());
}
// The wait between a daemon's polls: a signal ends it; without one the whole
// time passes on the clock.
TEST(Interrupt, WaitUnlessInterruptedEndsOnTheSignal) {
  {
    pelmora::testing::ClockGuard clock;
    EXPECT_FALSE(wait_unless_interrupted(2.0));  // no guard: a plain sleep
    InterruptGuard guard;
    EXPECT_FALSE(wait_unless_interrupted(2.0));
    EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 4.0);
    std::raise(SIGTERM);
    // The signal is already pending, so the wait returns without sleeping and the total stays at
    // 4.0.
    EXPECT_TRUE(wait_unless_interrupted(2.0));
    EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 4.0);
    EXPECT_EQ(InterruptGuard::signal_number(), SIGTERM);
    std::raise(SIGINT);  // a second signal keeps the first one's number
    EXPECT_EQ(InterruptGuard::signal_number(), SIGTERM);
  }
  // On the real clock a signal from another thread wakes the waiting one
  // (without the wake-up the wait would run its full minute).
  InterruptGuard guard;
  // Started after the guard is in place; the result is the same if the signal lands before the
  // wait begins.
  std::thread signaller([] { ::kill(::getpid(), SIGINT); });
  EXPECT_TRUE(wait_unless_interrupted(60.0));
  signaller.join();
  EXPECT_EQ(InterruptGuard::signal_number(), SIGINT);
}

}  // namespace PELMORA_UNITY_ID
