#pragma once
// The health watchdog: one patrol of the pipeline daemon, the expert
// advisor's bridge files, the agreement between the terminal's positions and
// the trader state, and the learning records; every verdict is logged, then
// a fixed set of repairs is applied in a fixed order, each at most once.
//
// Log lines "[YYYY-MM-DD HH:MM:SS] <msg>" go to standard output and to
// `keep_alive.log` of the watchdog's logs folder (PELMORA_LOGS_DIR when set,
// else the logs folder of the application folder), which also holds the
// restart lock `heal_restart.lock`. The daemon's pid file and log come from
// the one resolver of those files (core data layer), so the watchdog always
// looks where the daemon writes. The bridge folder is the terminal bridge
// folder (EA_BRIDGE_FILES_DIR honoured).
//
// Daemon restarts go through the shared restart (daemon_restart.hpp), under
// an exclusive non-blocking lock so that two watchdogs never restart at
// once; the second logs that it skips. The orphan clean-up deletes the
// eight position keys of `state_kv` in `agent_state.db` (busy time-out
// 10 s, WAL). The PING exchange writes `to_ea/<id>.request.json` and waits
// for `from_ea/<id>.pong.json` whose `status` is "pong" or whose `terminal`
// is non-empty; advisor files are read through the bounded reader.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "ops/daemon_restart.hpp"

namespace pelmora::ops {

struct WatchdogServices {
  DaemonStarter starter;
  // The learning repair cycle with automatic recovery; throws on failure.
  std::function<Json()> repair_cycle;
  // The training gate's verdict for a cycle: {ready_for_training,
  // closure_coverage_pct, recovered_closed_ratio_pct, critical_anomalies,
  // blocked_reasons}; throws on failure.
  std::function<Json(const Json& cycle)> training_gate;
  double ping_timeout_s = 10.0;
  double ping_poll_s = 0.1;
  double restart_settle_s = 3.0;
  double stop_grace_s = 5.0;
};

// One verdict: its key ("daemon", ...) and "OK" or a code text.
struct WatchdogVerdict {
  std::string key;
  std::string verdict;
};

// The checks, in their order.
std::string check_daemon();
std::string check_daemon_stale();
std::string check_ea_health();
std::string check_market_snapshot_freshness(double max_age_s = 300.0);
std::string check_position_sync();
std::string check_learning_integrity(const WatchdogServices& s);
std::string check_training_gate(const WatchdogServices& s);

// The repairs a list of verdicts asks for, in their fixed order:
// RESTART_DAEMON, CLEAR_ORPHAN, RESTART_EA, ALERT_MARKET_SNAPSHOT,
// RECOVER_LEARNING, BLOCK_TRAINING.
std::vector<std::string> watchdog_actions(const std::vector<WatchdogVerdict>& verdicts);

// True when the advisor answered a PING within `s.ping_timeout_s`.
bool heal_ping_ea(const WatchdogServices& s, std::ostream& out);
// The restart under the restart lock; false when another watchdog holds it
// or the restart did not happen.
bool heal_restart_daemon(const WatchdogServices& s, std::ostream& out);
void heal_clear_orphan(std::ostream& out);

// One run; the verdicts it logged.
std::vector<WatchdogVerdict> run_health_watchdog(const WatchdogServices& s, std::ostream& out);

// The command line (no options): one run, exit code 0.
int health_watchdog_main(const WatchdogServices& s, std::ostream& out);

}  // namespace pelmora::ops
