#include "positions/trader_log.hpp"

#include <string>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "core/app_paths.hpp"
#include "core/kept_files.hpp"

namespace pelmora::positions {

void _log(std::string_view message, std::string_view level) {
  try {
    const auto now = base::now();
    std::string line = "[" + base::fmt_local(now, "%H:%M:%S") + "] [" + std::string(level) + "] " +
                       std::string(message) + "\n";
    // Kept to its bound (core/kept_files.hpp) as it is written.
    core::append_kept_journal(core::get_logs_dir() / ("gold_trader." + base::local_day(now) + ".log"), line);
  } catch (...) {
    // A log line that cannot be written is lost; the caller's work goes on.
    base::log_warning_once("[trader_log] the daily trader log cannot be written; its lines are lost");
  }
}

}  // namespace pelmora::positions
