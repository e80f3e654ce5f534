#include "core/daemon_log.hpp"

#include "core/app_paths.hpp"
#include "core/clock.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"

namespace pelmora::core {

void daemon_log(std::string_view message, std::string_view level) {
  try {
    std::string lvl = to_upper(level);
    if (lvl.empty()) lvl = "DAEMON";
    std::string line = "[" + fmt_local(now(), "%H:%M:%S") + "] [" + lvl + "] " + std::string(message) + "\n";
    append_text(get_logs_dir() / "gold_trader.daemon.log", line);
  } catch (...) {
  }
}

}  // namespace pelmora::core
