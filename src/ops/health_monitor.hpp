#pragma once
// The health monitor: a one-shot self-check of the daemon's process and
// logs, the trader-state database, the terminal's Wine link, the volatility
// cache, the position state and signal activity, with automatic restarts
// (the shared restart of daemon_restart.hpp) and a forced volatility
// refresh. Lines "[MM-DD HH:MM] [HEALTH] <message>" (UTC+8, the time taken
// once at the start) go to standard output; the exit code is 0 when the
// process, database, Wine link, volatility cache and (when run)
// responsiveness checks passed, else 1.
//
// The database check never deletes a journal: a leftover
// `agent_state.db-journal` is handed to SQLite, which rolls back an
// interrupted transaction when it opens the database; `PRAGMA quick_check`
// then reports the database's state.
//
// Log windows take a line's leading stamp in either form:
// "YYYY-MM-DD HH:MM:SS" (UTC+8) or "[HH:MM:SS]" (local time on the log's
// modification day); lines without a stamp are skipped. The
// responsiveness check looks at the last stamped line of the daemon log,
// however old, so a daemon that stopped writing is never taken as healthy.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "ops/daemon_restart.hpp"

namespace pelmora::ops {

struct HealthMonitorServices {
  DaemonStarter starter;
  // The volatility estimate recomputed and cached; throws on failure.
  std::function<Json()> refresh_volatility;
  double stop_grace_s = 5.0;
};

struct StampedLine {
  double epoch = 0;
  std::string text;
};

// The stamped lines of `log` no older than `window_s` before `now_epoch`,
// in file order (read from the file's last 2 MiB).
std::vector<StampedLine> recent_log_lines(const std::string& log_path, double window_s, double now_epoch);
// The last stamped line of the log; absent when none.
std::optional<StampedLine> last_stamped_line(const std::string& log_path);

// One run; the exit code.
int run_health_monitor(const HealthMonitorServices& s, std::ostream& out);

}  // namespace pelmora::ops
