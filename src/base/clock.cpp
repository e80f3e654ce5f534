/*
 * Keeps one process-wide clock behind free functions, so a hand-driven clock can stand in for the
 * system's, and turns microsecond time points into text and back. Calls that read the time or wait
 * copy the held clock under a mutex and use it after the lock is released, so a long sleep does
 * not block a swap. Formatting splits a time into calendar fields, in UTC or the machine's zone.
 * Parsing reads fixed-width digit groups, has one shared builder check them as a date and time,
 * and then applies any offset or local zone. Malformed text gives an empty optional.
 */
#include "base/clock.hpp"

#include <date/date.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

namespace pelmora::base {

namespace {
class RealClock : public Clock {
 public:
  bool real() const override { return true; }
  SysTime now() override {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
  // Seconds from the steady clock, whose zero point is arbitrary: useful for differences between
  // two readings, which a change of the system time does not disturb.
  double monotonic() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // Waits on a fixed deadline instead of a remaining count, so wakeups by signals do not lengthen
  // the wait. True means poll reported something on the descriptor, which includes a hangup or an
  // error as well as data.
  bool sleep_unless_readable(int fd, double seconds) override {
    // poll ignores a negative descriptor, so this case is a plain sleep.
    if (fd < 0) {
      sleep(seconds);
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(seconds, 0.0));
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Rounded up, so a short wait is not a busy loop of zero timeouts.
      const long long ms = std::max<long long>(0, left.count() + 1);
      struct pollfd p {fd, POLLIN, 0};
      // Each poll is capped at 1,000,000 ms, which keeps the cast to int in range; the loop
      // carries longer waits. An hour takes four polls: three full ones and the rest.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1'000'000)));
      if (n > 0) return true;
      // An interrupted poll goes round again with the time left. Another failure would fail again
      // at once, so the rest of the wait is slept out and the caller keeps its pace.
      if (n < 0 && errno != EINTR) {
        sleep(std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count());
        return false;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

std::mutex g_clock_mu;
std::shared_ptr<Clock> g_real = std::make_shared<RealClock>();
// Must stay below g_real: the two are initialised in the order they are declared, and this one
// copies the other.
std::shared_ptr<Clock> g_clock = g_real;
}  // namespace

// Hands out a shared owner, so a clock replaced by set_clock in the middle of a call lives until
// that call is done with it.
std::shared_ptr<Clock> held_clock() {
  std::lock_guard lk(g_clock_mu);
  return g_clock;
}

// Returns the clock held before, so a caller can put it back later; null brings back the real
// clock, so the held pointer is not left empty.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard lk(g_clock_mu);
  auto prev = g_clock;
  g_clock = c ? std::move(c) : g_real;
  return prev;
}

ManualClock::ManualClock(SysTime start) : now_us_(start.time_since_epoch().count()) {}
SysTime ManualClock::now() { return SysTime(std::chrono::microseconds(now_us_.load())); }
double ManualClock::monotonic() { return mono_.load(); }
// Returns without really waiting: the time asked for is added to both readings and to the slept
// total. Zero or negative seconds move nothing and just yield.
void ManualClock::sleep(double seconds) {
  if (seconds > 0) {
    advance(seconds);
    slept_.fetch_add(seconds);
  }
  // Let other threads run, so waits on files written by them make progress.
  std::this_thread::yield();
}
// Moves wall and monotonic time together; 0.25 s adds 250000 to the microsecond count.
void ManualClock::advance(double seconds) {
  now_us_.fetch_add(static_cast<long long>(std::llround(seconds * 1e6)));
  mono_.fetch_add(seconds);
}
// Moves the wall time alone. The monotonic reading stays, as it does when a system's date is
// changed, so intervals measured on it are unaffected.
void ManualClock::set(SysTime t) { now_us_.store(t.time_since_epoch().count()); }

SysTime now() { return held_clock()->now(); }
double now_epoch() { return to_epoch(now()); }
// Floor, not a cast, so times before 1970 round down as well: -0.5 gives -1, not 0.
long long now_epoch_s() { return static_cast<long long>(std::floor(now_epoch())); }
long long now_epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}
double monotonic() { return held_clock()->monotonic(); }
void sleep_for(double seconds) { held_clock()->sleep(seconds); }
bool sleep_unless_readable(int fd, double seconds) { return held_clock()->sleep_unless_readable(fd, seconds); }

// Rounds to the nearest microsecond, since a decimal fraction is seldom exact in a double and
// truncating could lose one.
SysTime from_epoch(double seconds) {
  return SysTime(std::chrono::microseconds(static_cast<long long>(std::llround(seconds * 1e6))));
}
double to_epoch(SysTime t) { return static_cast<double>(t.time_since_epoch().count()) / 1e6; }

namespace {
std::tm to_tm_utc(SysTime t) {
  // Floor keeps a time before 1970 in its own second: half a second before the epoch becomes -1,
  // which is 23:59:59 of the day before.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}
std::tm to_tm_local(SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}
std::string strf(const std::tm& tm, const char* pattern) {
  char buf[256];
  // strftime returns 0 when the result does not fit the buffer, so a text too long for it comes
  // out empty, not cut.
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}
}  // namespace

std::string fmt_utc(SysTime t, const char* pattern) { return strf(to_tm_utc(t), pattern); }
std::string fmt_local(SysTime t, const char* pattern) { return strf(to_tm_local(t), pattern); }
std::string fmt_utc_z(SysTime t) { return fmt_utc(t, "%Y-%m-%dT%H:%M:%SZ"); }

// The names come from tables because strftime's day and month names follow the process locale,
// while an HTTP date is always in English.
std::string fmt_http_date(SysTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = to_tm_utc(t);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

std::string fmt_iso_utc(SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Measured from the floored second, so it lies in 0 to 999999 even before 1970, and six padded
  // digits hold it: 1.5 s after the epoch ends in "01.500000+00:00".
  long long micros = (t - secs).count();
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06lld", micros);
  return fmt_utc(t, "%Y-%m-%dT%H:%M:%S") + frac + "+00:00";
}

std::string fmt_iso_utc_short(SysTime t) {
  if ((t - std::chrono::floor<std::chrono::seconds>(t)).count() == 0)
    return fmt_utc(t, "%Y-%m-%dT%H:%M:%S") + "+00:00";
  return fmt_iso_utc(t);
}

std::string fmt_utc8(SysTime t) {
  // Shifts the time by eight hours and prints it as if UTC, so the machine's zone plays no part:
  // 20:00 UTC shows as 04:00 the next day. Fractions of a second are dropped.
  return fmt_utc(t + std::chrono::hours(8), "%Y-%m-%dT%H:%M:%S") + "+08:00";
}

namespace {
constexpr const char* kTerminalPattern = "%Y.%m.%d %H:%M:%S";
}  // namespace

// Applies no zone: `wall` already holds the clock reading to show, stored as though it were UTC,
// which is the form parse_terminal returns.
std::string fmt_terminal(SysTime wall) { return fmt_utc(wall, kTerminalPattern); }
std::string fmt_terminal_local(SysTime t) { return fmt_local(t, kTerminalPattern); }
std::string fmt_local_iso(SysTime t) { return fmt_local(t, "%Y-%m-%dT%H:%M:%S"); }
std::string fmt_local_iso_offset(SysTime t) {
  std::string zone = fmt_local(t, "%z");  // +0800
  // strftime gives the offset without a colon; "+0800" becomes "+08:00", and a text of another
  // length is left as it is.
  if (zone.size() == 5) zone.insert(3, ":");
  return fmt_local(t, "%Y-%m-%dT%H:%M:%S") + zone;
}
std::string fmt_local_micros(SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>((t - secs).count()));
  return fmt_local(t, "%Y-%m-%d %H:%M:%S") + frac;
}
std::string fmt_local_iso_micros(SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const long long micros = (t - secs).count();
  if (micros == 0) return fmt_local_iso(t);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06lld", micros);
  return fmt_local_iso(t) + frac;
}
std::string utc_day(SysTime t) { return fmt_utc(t, "%Y%m%d"); }
std::string local_day(SysTime t) { return fmt_local(t, "%Y%m%d"); }

namespace {
// Reads exactly `n` digits and checks the bounds itself, so callers may pass a position past the
// end. A sign or space fails, and `out` is written on success only.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Needs no lower bounds for the time fields, as `digits` cannot yield a negative. Second 60 is let
// through for leap seconds and rolls over: 23:59:60 becomes 00:00:00 of the next day.
std::optional<SysTime> build(int y, int mo, int d, int h, int mi, int se, long long micros) {
  using namespace date;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days the month does not have, such as 30 February, which pass the range test above.
  if (!ymd.ok()) return std::nullopt;
  sys_days days{ymd};
  SysTime t = SysTime(std::chrono::duration_cast<std::chrono::microseconds>(days.time_since_epoch())) +
              std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se) +
              std::chrono::microseconds(micros);
  return t;
}
}  // namespace

// Accepts a date alone (midnight) or with a time, then nothing, a Z or an offset. `naive_is_local`
// matters just for text without a zone, which is otherwise read as UTC.
std::optional<SysTime> parse_iso(std::string_view text, bool naive_is_local) {
  std::string s;
  for (char c : text)
    if (c != '\0') s += c;
  // trim
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  s = s.substr(b);
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  std::size_t pos = 10;
  long long micros = 0;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == 't' || s[pos] == ' ')) {
    ++pos;
    // Hours need minutes with them: "T08" alone is refused. The size test comes before the look at
    // the colon, so that index exists.
    if (!digits(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digits(s, pos + 3, 2, mi))
      return std::nullopt;
    pos += 5;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, se)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        std::size_t start = pos;
        long long frac = 0;
        int nd = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // Digits after the sixth are read past but dropped, so the fraction is cut, not rounded;
          // the loop below pads short ones. ".5" gives 500000 and ".1234567" gives 123456.
          if (nd < 6) {
            frac = frac * 10 + (s[pos] - '0');
            ++nd;
          }
          ++pos;
        }
        if (pos == start) return std::nullopt;
        while (nd < 6) {
          frac *= 10;
          ++nd;
        }
        micros = frac;
      }
    }
  }
  auto t = build(y, mo, d, h, mi, se, micros);
  if (!t) return std::nullopt;
  if (pos == s.size()) {
    if (!naive_is_local) return t;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // Negative lets mktime work out from the zone's rules whether summer time applies on that
    // date.
    tm.tm_isdst = -1;
    std::time_t tt = mktime(&tm);
    return SysTime(std::chrono::seconds(tt)) + std::chrono::microseconds(micros);
  }
  if (s[pos] == 'Z' || s[pos] == 'z') {
    return pos + 1 == s.size() ? t : std::nullopt;
  }
  if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '+' ? 1 : -1;
    int oh, om = 0;
    if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
    std::size_t p = pos + 3;
    if (p < s.size() && s[p] == ':') ++p;
    if (p < s.size()) {
      if (!digits(s, p, 2, om)) return std::nullopt;
      p += 2;
    }
    if (p != s.size()) return std::nullopt;
    // The text shows local time, so the offset is taken away to reach UTC: 08:00+08:00 subtracts
    // 480 minutes and gives 00:00. The sign covers the minutes too, so -03:30 adds 210.
    return *t - std::chrono::minutes(sign * (oh * 60 + om));
  }
  return std::nullopt;
}

// After trailing blanks are cut, three lengths pass: 10 (date), 16 (with minutes) and 19 (with
// seconds). The result is the written reading taken as UTC, with no zone applied.
std::optional<SysTime> parse_terminal(std::string_view text) {
  std::string s = std::string(text);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '.' || !digits(s, 5, 2, mo) || s[7] != '.' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s.size() > 10) {
    if (s.size() < 16 || s[10] != ' ' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi))
      return std::nullopt;
    if (s.size() > 16) {
      if (s.size() != 19 || s[16] != ':' || !digits(s, 17, 2, se)) return std::nullopt;
    }
  }
  return build(y, mo, d, h, mi, se, 0);
}

std::optional<SysTime> parse_terminal_local(std::string_view text) {
  const auto wall = parse_terminal(text);
  if (!wall) return std::nullopt;
  // Splitting the reading as UTC gives back the very fields that were written, now checked, and
  // mktime then reads them in the machine's zone.
  std::tm tm = to_tm_utc(*wall);
  tm.tm_isdst = -1;  // the zone's rules say whether summer time applies
  const std::time_t tt = mktime(&tm);
  if (tt == static_cast<std::time_t>(-1)) return std::nullopt;  // outside what the zone can say
  return SysTime(std::chrono::seconds(tt));
}

}  // namespace pelmora::base
