/*
 * Turns a process's stat and statm files and the system uptime into seconds and MiB; stat and
 * uptime are required, while a missing statm leaves rss_mb at 0.
 */
#include "ops/proc_stat.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/file_io.hpp"
#include "base/text.hpp"

namespace pelmora::ops {

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto stat = base::read_text_capped(dir + "/stat", 4096);
  auto statm = base::read_text_capped(dir + "/statm", 1024);
  auto up = base::read_text_capped("/proc/uptime", 256);
  if (!stat || !up) return std::nullopt;
  // The name in parentheses may itself hold spaces or a closing parenthesis, so the last one in
  // the line ends it.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 > stat->size()) return std::nullopt;
  // The fields after the name start at the state (field 3 of the file).
  const auto f = base::split(base::trim(stat->substr(close + 2)), ' ');
  if (f.size() < 20) return std::nullopt;
  // f[0] is field 3, so f[n] is field n + 3: 11 and 12 are user and system ticks, 19 the start in
  // ticks after boot.
  const auto utime = base::number_from_text(f[11]);
  const auto stime = base::number_from_text(f[12]);
  const auto start = base::number_from_text(f[19]);
  const auto uptime = base::number_from_text(base::split(base::trim(*up), ' ').at(0));
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!utime || !stime || !start || !uptime || hz <= 0) return std::nullopt;
  ProcStat s;
  s.age_s = std::max(0.0, *uptime - *start / static_cast<double>(hz));
  s.cpu_s = (*utime + *stime) / static_cast<double>(hz);
  if (statm) {
    const auto m = base::split(base::trim(*statm), ' ');
    if (m.size() >= 2)
      if (auto pages = base::number_from_text(m[1])) s.rss_mb = *pages * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  }
  return s;
}

}  // namespace pelmora::ops
