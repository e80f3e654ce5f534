#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora::base;

TEST(TimeFormats, NamedForms) {
  // 2026-12-14T07:51:31.000123Z
  SysTime t = from_epoch(1797234691.000123);
  EXPECT_EQ(fmt_utc_z(t), "2026-12-14T07:51:31Z");
  EXPECT_EQ(fmt_iso_utc(t), "2026-12-14T07:51:31.000123+00:00");
  EXPECT_EQ(fmt_utc8(t), "2026-12-14T15:51:31+08:00");
  EXPECT_EQ(fmt_http_date(t), "Mon, 14 Dec 2026 07:51:31 GMT");
  EXPECT_EQ(fmt_http_date(from_epoch(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(fmt_terminal(t), "2026.12.14 07:51:31");
  EXPECT_EQ(utc_day(t), "20261214");
  // Crossing midnight into the next day in UTC+8.
  EXPECT_EQ(fmt_utc8(from_epoch(1797263999)), "2026-12-14T23:59:59+08:00");
  EXPECT_EQ(fmt_utc8(from_epoch(1797264000)), "2026-12-15T00:00:00+08:00");
}

TEST(TimeFormats, Utc8IsIndependentOfTheMachineZone) {
  pelmora::testing::EnvGuard env;
  env.set("TZ", "America/New_York");
  tzset();
  EXPECT_EQ(fmt_utc8(from_epoch(1797234691)), "2026-12-14T15:51:31+08:00");
  env.unset("TZ");
  tzset();
}

TEST(TimeFormats, TerminalLocalTimeFollowsTheMachineZone) {
  // 2026-12-14T07:51:31Z in winter and 2026-07-01T12:00:00Z in northern summer.
  struct Case { const char* zone; double epoch; const char* text; } cases[] = {
      {"UTC", 1797234691.0, "2026.12.14 07:51:31"},
      {"Asia/Shanghai", 1797234691.0, "2026.12.14 15:51:31"},
      {"America/New_York", 1797234691.0, "2026.12.14 02:51:31"},
      {"America/New_York", 1782907200.0, "2026.07.01 08:00:00"},
  };
  pelmora::testing::EnvGuard env;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.text);
    env.set("TZ", c.zone);
    tzset();
    EXPECT_EQ(fmt_terminal_local(from_epoch(c.epoch)), c.text);
    auto back = parse_terminal_local(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(to_epoch(*back), c.epoch);
    EXPECT_FALSE(parse_terminal_local("2026-12-14 07:51:31"));
  }
  env.unset("TZ");
  tzset();
}

TEST(TimeFormats, LocalTimeWithOffsetAndWithMicroseconds) {
  struct Case { const char* zone; double epoch; const char* with_offset; const char* micros; } cases[] = {
      {"UTC", 1797234691.000123, "2026-12-14T07:51:31+00:00", "2026-12-14 07:51:31.000123"},
      {"Asia/Shanghai", 1797234691.5, "2026-12-14T15:51:31+08:00", "2026-12-14 15:51:31.500000"},
      {"America/New_York", 1782907200.0, "2026-07-01T08:00:00-04:00", "2026-07-01 08:00:00.000000"},
      {"Asia/Kolkata", 1797234691.0, "2026-12-14T13:21:31+05:30", "2026-12-14 13:21:31.000000"},
  };
  pelmora::testing::EnvGuard env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    env.set("TZ", c.zone);
    tzset();
    EXPECT_EQ(fmt_local_iso_offset(from_epoch(c.epoch)), c.with_offset);
    EXPECT_EQ(fmt_local_micros(from_epoch(c.epoch)), c.micros);
  }
  env.unset("TZ");
  tzset();
}

TEST(TimeParse, AcceptsTheFormsWeMeet) {
  const double want = 1797234691.0;
  struct Case { const char* text; double epoch; };
  const Case cases[] = {
      {"2026-12-14T07:51:31Z", want},
      {"2026-12-14T07:51:31+00:00", want},
      {"2026-12-14T15:51:31+08:00", want},
      {"2026-12-14T15:51:31+0800", want},
      {"2026-12-14 07:51:31", want},
      {"2026-12-14T07:51:31.5Z", want + 0.5},
      {"2026-12-14T07:51:31.000123+00:00", want + 0.000123},
      {"2026-12-14", 1797206400.0},
  };
  for (const auto& c : cases) {
    auto t = parse_iso(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_NEAR(to_epoch(*t), c.epoch, 1e-6) << c.text;
  }
  for (const char* bad : {"", "yesterday", "2026-13-01", "2026-02-30T00:00:00", "2026-12-14T07:51:31+x"})
    EXPECT_FALSE(parse_iso(bad).has_value()) << bad;
  auto term = parse_terminal("2026.12.14 07:51:31");
  ASSERT_TRUE(term);
  EXPECT_EQ(to_epoch(*term), want);
  EXPECT_FALSE(parse_terminal("2026-12-14 07:51:31"));
}

TEST(ManualClockTest, SleepAdvancesWithoutWaiting) {
  pelmora::testing::ClockGuard g;
  double m0 = monotonic();
  long long e0 = now_epoch_s();
  sleep_for(20.0);
  EXPECT_DOUBLE_EQ(monotonic() - m0, 20.0);
  EXPECT_EQ(now_epoch_s() - e0, 20);
  EXPECT_DOUBLE_EQ(g.clock().slept_total(), 20.0);
}

// A sleep that lasts until the test ends it, and a clock sleeping on it that
// says when it is destroyed (the state lives outside the clock, so the test
// can tell a destroyed clock without touching it).
struct HeldSleep {
  std::mutex mu;
  std::condition_variable cv;
  bool asleep = false, woken = false, destroyed = false;
};
class HeldSleepClock : public Clock {
 public:
  explicit HeldSleepClock(HeldSleep& s) : s_(s) {}
  ~HeldSleepClock() override {
    std::lock_guard lk(s_.mu);
    s_.destroyed = true;
  }
  SysTime now() override { return SysTime(std::chrono::seconds(1'800'000'000)); }
  double monotonic() override { return 0.0; }
  void sleep(double) override {
    std::unique_lock lk(s_.mu);
    s_.asleep = true;
    s_.cv.notify_all();
    s_.cv.wait(lk, [&] { return s_.woken; });
  }

 private:
  HeldSleep& s_;
};

// A thread sleeping on the installed clock while another thread installs a
// new one and lets the old one go: the old clock lives until the sleep on it
// has returned, so the sleeper never runs on a destroyed clock.
TEST(ClockInstall, AClockReplacedDuringASleepLivesUntilTheSleepReturns) {
  pelmora::testing::ClockGuard g;
  HeldSleep s;
  auto held = std::make_shared<HeldSleepClock>(s);
  set_clock(held);
  std::thread sleeper([] { sleep_for(1.0); });
  {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.asleep; });
  }
  set_clock(nullptr);  // the real clock again
  held.reset();        // the installer lets its clock go
  {
    std::lock_guard lk(s.mu);
    EXPECT_FALSE(s.destroyed) << "the clock was destroyed under a sleep on it";
    s.woken = true;
  }
  s.cv.notify_all();
  sleeper.join();
  std::lock_guard lk(s.mu);
  EXPECT_TRUE(s.destroyed);
}

// The system's clock shifted 13 hours ahead, as under `faketime -f +13h`
// with file times left the kernel's (NO_FAKE_STAT=1).
class ShiftedClock : public Clock {
 public:
  static constexpr auto kShift = std::chrono::hours(13);
  SysTime now() override {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) + kShift;
  }
  double monotonic() override { return 0.0; }
  void sleep(double) override {}
  bool real() const override { return true; }
};

// One clock per age: a file the kernel stamped a moment ago (as it stamps a
// file anyone writes) is a moment old on the shifted clock, not 13 hours, and
// a time this process sets (the advisor stand-in's stamp) reads back as set.
TEST(FileClock, AgesCompareOneClockUnderAShiftedProcessClock) {
  pelmora::testing::TempDir dir;
  const auto path = dir / "terminal_status.json";
  ASSERT_TRUE(write_text(path, "{}"));
  struct Installed {
    std::shared_ptr<Clock> before;
    ~Installed() { set_clock(before); }
  } installed{set_clock(std::make_shared<ShiftedClock>())};
  EXPECT_NEAR(*file_age_seconds(path), 0.0, 5.0);
  ASSERT_TRUE(set_file_mtime(path, now() - std::chrono::seconds(40)));
  EXPECT_NEAR(*file_age_seconds(path), 40.0, 1.0);
  EXPECT_NEAR(*file_mtime_epoch(path), now_epoch() - 40.0, 1.0);
  // Stored as the kernel's stamp of that moment: an unshifted reader sees
  // the same age.
  set_clock(installed.before);
  EXPECT_NEAR(*file_age_seconds(path), 40.0, 1.0);
}
}  // namespace PELMORA_UNITY_ID
