#pragma once
// The engine's one clock, and the named time formats.
//
// Everything that asks for the time or waits goes through `clock()`, so tests
// install a `ManualClock` and never sleep through a poll, a wait or a cache.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::base {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() = 0;            // wall clock, UTC
  virtual double monotonic() = 0;       // seconds, only differences count
  virtual void sleep(double seconds) = 0;
  // Sleeps like `sleep`, but returns early, with true, once `fd` can be read
  // (a file-change notification). A clock whose time is not real (a test's)
  // cannot wait on a descriptor: by default it sleeps the whole time and
  // returns false, so code under test behaves as if nothing woke it.
  virtual bool sleep_unless_readable(int fd, double seconds) {
    (void)fd;
    sleep(seconds);
    return false;
  }
  // True for the system's own clock only: a wait may then block in the
  // system for real seconds (a file lock's timed wait does). A test's clock
  // says false, and such waits poll through `sleep` instead.
  virtual bool real() const { return false; }
};

// The process clock (the real one unless a test installed another), kept
// alive by the caller for as long as it holds it: a clock replaced meanwhile
// is destroyed only after its last call returns.
std::shared_ptr<Clock> held_clock();
// Installs a clock (nullptr restores the real one). Returns the previous one.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c);

// A clock for tests: time moves only when told, and sleep advances it. Safe
// to read and advance from several threads (a background loop under test).
class ManualClock : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1'800'000'000)));
  SysTime now() override;
  double monotonic() override;
  void sleep(double seconds) override;
  void advance(double seconds);
  void set(SysTime t);
  double slept_total() const { return slept_.load(); }

 private:
  std::atomic<long long> now_us_;
  std::atomic<double> mono_{1000.0};
  std::atomic<double> slept_{0.0};
};

// Shorthands over held_clock(): each holds the clock for its own call.
SysTime now();
double now_epoch();          // seconds with fraction
long long now_epoch_s();
long long now_epoch_ms();
double monotonic();
void sleep_for(double seconds);
bool sleep_unless_readable(int fd, double seconds);

SysTime from_epoch(double seconds);
double to_epoch(SysTime t);

// Named formats.
std::string fmt_utc_z(SysTime t);          // 2026-12-14T07:51:31Z
// The HTTP date of a `Date` header, English names whatever the locale:
// "Mon, 14 Dec 2026 07:51:31 GMT".
std::string fmt_http_date(SysTime t);
std::string fmt_iso_utc(SysTime t);        // 2026-12-14T07:51:31.123456+00:00
// The same, but without the fraction when it is zero (the form some of our
// state files were first written in).
std::string fmt_iso_utc_short(SysTime t);
std::string fmt_utc8(SysTime t);           // 2026-12-14T15:51:31+08:00
// The terminal's form of a wall time, 2026.12.14 07:51:31. `fmt_terminal`
// writes the wall time it is given as it stands (no zone math: the caller
// has already moved it into the terminal's zone); `fmt_terminal_local`
// writes an instant as this machine's local wall time (honouring TZ), the
// way a terminal on this machine stamps it.
std::string fmt_terminal(SysTime wall);
std::string fmt_terminal_local(SysTime t);
// strftime patterns in UTC or in the machine's local zone.
std::string fmt_utc(SysTime t, const char* pattern);
std::string fmt_local(SysTime t, const char* pattern);
std::string fmt_local_iso(SysTime t);      // local wall time, 2026-12-14T15:51:31
// Local wall time with its UTC offset, whole seconds: 2026-12-14T15:51:31+08:00.
std::string fmt_local_iso_offset(SysTime t);
// Local wall time with microseconds: 2026-12-14 15:51:31.123456.
std::string fmt_local_micros(SysTime t);
// Local wall time in ISO form with microseconds, no zone:
// 2026-12-14T15:51:31.123456 (the fraction left out when it is zero).
std::string fmt_local_iso_micros(SysTime t);
std::string utc_day(SysTime t);            // YYYYMMDD in UTC
std::string local_day(SysTime t);          // YYYYMMDD in local time

// Parses ISO 8601 texts: "2026-12-14T07:51:31Z", "...+08:00", "... 07:51:31",
// with or without fractions. A text without an offset is read as UTC unless
// `naive_is_local`. Absent when the text is not a time.
std::optional<SysTime> parse_iso(std::string_view text, bool naive_is_local = false);
// Parses the terminal's "YYYY.MM.DD HH:MM:SS" (or "YYYY.MM.DD HH:MM", or a
// bare date) as a wall time, without zone math: the result is that wall
// time read as if it were UTC. Absent when the text is not such a time.
std::optional<SysTime> parse_terminal(std::string_view text);
// The same text read as this machine's local wall time (honouring TZ): the
// instant it names. Absent when the text is not such a time.
std::optional<SysTime> parse_terminal_local(std::string_view text);

}  // namespace pelmora::base
