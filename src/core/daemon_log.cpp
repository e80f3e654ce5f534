#include "core/daemon_log.hpp"

#include <mutex>

#include "core/app_paths.hpp"
#include "core/kept_files.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"

namespace pelmora::core {

namespace {
// Instance signals are rendered on worker threads that all write here: one
// line at a time, so lines never interleave.
std::mutex& daemon_log_mutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void daemon_log(std::string_view message, std::string_view level) {
  try {
    std::string lvl = base::to_upper(level);
    if (lvl.empty()) lvl = "DAEMON";
    std::string line = "[" + base::fmt_local(base::now(), "%H:%M:%S") + "] [" + lvl + "] " + std::string(message) + "\n";
    std::lock_guard<std::mutex> guard(daemon_log_mutex());
    // Kept to its bound (core/kept_files.hpp) as it is written.
    append_kept_journal(get_logs_dir() / "gold_trader.daemon.log", line);
  } catch (...) {
    // Silent by design: every failure of the daemon log is swallowed.
  }
}

}  // namespace pelmora::core
