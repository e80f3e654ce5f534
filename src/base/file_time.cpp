#include "base/file_time.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <memory>

namespace pelmora::base {

namespace fs = std::filesystem;

namespace {

// One clock per age. The kernel stamps a written file with its own time;
// the engine's clock may stand apart from it (a `faketime` preload shifts
// the process's wall clock, and with NO_FAKE_STAT=1 leaves file times the
// kernel's). Every file time is moved onto the engine's clock by that shift,
// so an age compares two readings of one clock whoever wrote the file. The
// kernel's time is read by the system call itself, past any preloaded
// wrapper; a test's clock stamps and reads files on its own time (no shift).
// Less than a second is the gap between the two readings, not a shift.
double files_clock_shift() {
  const std::shared_ptr<Clock> c = held_clock();
  if (!c->real()) return 0.0;
  struct timespec ts {};
  if (::syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts) != 0) return 0.0;
  const double kernel = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  const double shift = to_epoch(c->now()) - kernel;
  return std::fabs(shift) < 1.0 ? 0.0 : shift;
}

}  // namespace

std::optional<double> file_mtime_epoch(const fs::path& path) {
  std::error_code ec;
  auto ft = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(ft);
  return std::chrono::duration<double>(sys.time_since_epoch()).count() + files_clock_shift();
}

std::optional<double> regular_file_mtime_epoch(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // As file_mtime_epoch converts the time: whole nanoseconds, then seconds.
  const std::chrono::nanoseconds since(static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL +
                                       static_cast<long long>(st.st_mtim.tv_nsec));
  return std::chrono::duration<double>(since).count() + files_clock_shift();
}

std::optional<double> file_age_seconds(const fs::path& path) {
  auto m = file_mtime_epoch(path);
  if (!m) return std::nullopt;
  return now_epoch() - *m;
}

bool set_file_mtime(const fs::path& path, SysTime t) {
  std::error_code ec;
  t -= std::chrono::microseconds(std::llround(files_clock_shift() * 1e6));
  auto ft = std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  fs::last_write_time(path, std::chrono::time_point_cast<fs::file_time_type::duration>(ft), ec);
  return !ec;
}

}  // namespace pelmora::base
