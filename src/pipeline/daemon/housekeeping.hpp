#pragma once
// The daemon's housekeeping: it keeps the files under `logs/` bounded and
// the macro direction current.
//
// - `_cleanup_stale_logs` (at start and every 300 ticks) keeps every journal
//   of the kept-files table (core/kept_files.hpp) to its bound: the ledgers
//   and the swarm journals are cut to their last lines within their kept
//   bytes, `runtime.log` past 16 MiB becomes a `runtime.<UTC stamp>.log`
//   archive (3 stay); sizes are looked at, only a cut journal's tail is read,
//   under each journal's exclusive lock, so lines other processes append
//   meanwhile are kept. It also prunes the daily logs
//   `gold_trader.<YYYYMMDD>.log` more than kDailyLogKeptDays before today by
//   the date in their name (never the daemon log, never the newest daily
//   log; nothing at all, said in the daemon log, when today lies more than
//   that past the newest one: the clock is then suspect), the files of a day
//   (the execution statistics, the macro commander's decisions and
//   directions: the newest core::kKeptDays of each stay), ledger archives
//   and migration backups. A failure on one file is skipped. (The daemon's own
//   appends keep its journals to their bounds as they write; the sweep
//   catches what other writers and older builds left.)
// - `_try_macro_direction_refresh` (every 1800 ticks) asks the macro
//   commander for a forced refresh ("hourly") on the refresh worker,
//   ignoring its failures.
// - `_maybe_trigger_macro_event_refresh` (every 30 ticks) compares the
//   session picture with the last scan's and forces a refresh on a regime
//   shift, a volatility surge, a score jump or a direction flip, when the
//   stored macro direction is stale, or once the cooldown (600 s by default)
//   has run out; a refresh during the cooldown, or while the worker is still
//   busy with the last one, is dropped. The cooldown's outcome is recorded
//   when the refresh ends.
//
// The macro commander sits in a higher layer: the application installs it
// with `set_macro_commander`; without one a refresh fails as the
// commander's own failure would.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::pipeline {

inline constexpr long long kDailyLogKeptDays = 7;
inline constexpr std::size_t kDecisionLedgerArchivesKept = 3;
inline constexpr std::size_t kLegacyMigrationBackupsKept = 3;
inline constexpr double kLegacyMigrationBackupMaxAgeSeconds = 30 * 86400.0;

void _cleanup_stale_logs(const std::filesystem::path& project_root);

// The start-up look at the execution state: logs the stale signals the
// reconciliation reports; never fails.
void _reconcile_stale_signals(const std::filesystem::path& project_root);

// ---- macro commander ----

// Runs the session analysis and, when forced (or when the stored direction
// is old), has the commander set and store the macro direction; `reason` is
// the refresh's trigger ("" for none). Throws when it fails.
using MacroCommander = std::function<void(bool force_refresh, const std::string& trigger_reason)>;
// Installs the commander (an empty function removes it); returns the previous.
MacroCommander set_macro_commander(MacroCommander commander);
// The installed commander's refresh; std::runtime_error("macro commander not
// installed") without one.
void run_installed_macro_commander(bool force_refresh, const std::string& trigger_reason);

// ---- the macro refresh worker ----

// The daemon's macro refreshes run on a thread of their own, one at a time,
// so the poll loop, the exit pass and the gates keep their cadence while the
// commander waits for its model (they read the direction stored last). A
// refresh asked for during a run is logged and dropped. The thread is one of
// the process's named background threads (`kMacroRefreshThread`): a daemon
// stopped during a refresh leaves without running the exit's destructors
// under it (app/process_end.hpp).
inline constexpr std::string_view kMacroRefreshThread = "macro-refresh";
class MacroRefreshWorker {
 public:
  // Starts `job` on a new thread unless a run is under way; false (and one
  // log line naming the trigger) when one is.
  bool start(const std::string& trigger, std::function<void()> job);
  bool busy() const;
  // Waits up to `seconds` of real time for the run under way to end; true
  // when idle. For tests and tools; the daemon never waits for it.
  bool wait_idle(double seconds);

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool running_ = false;
};
// The process's worker.
MacroRefreshWorker& macro_refresh_worker();

// ---- macro-event scan ----

// What the scan calls (tests script them). Defaults: the market-context
// services, the decision snapshot, the learning store's thresholds and the
// installed commander.
struct MacroEventServices {
  std::function<Json(const std::string& symbol)> analyze_all_sessions;
  std::function<Json()> get_vol_multiplier;
  std::function<Json()> load_decision_snapshot;
  std::function<std::optional<double>(std::string_view name)> get_threshold;
  std::function<void(std::string_view name, bool applied, bool correct)> record_outcome;
  std::function<void(bool force_refresh, const std::string& trigger_reason)> run_macro_analysis;
  // Where a refresh runs: (trigger, job) -> started. Default: the process's
  // macro refresh worker; empty: inline on the caller's thread.
  std::function<bool(const std::string& trigger, std::function<void()> job)> run_in_background;
};
MacroEventServices default_macro_event_services();

// Forced refresh with the reason "hourly"; failures are logged once and
// ignored.
void _try_macro_direction_refresh(const std::filesystem::path& project_root,
                                  const MacroEventServices& services = default_macro_event_services());

// One scan; see the top of this file.
void _maybe_trigger_macro_event_refresh(const std::filesystem::path& project_root, const std::string& symbol,
                                        const MacroEventServices& services = default_macro_event_services());

// {regime, direction, overall_score, vol_ratio, vol_bucket} of the session
// analysis, or an empty map (no sessions, or any failure).
Json _build_macro_event_signal(const std::string& symbol,
                               const MacroEventServices& services = default_macro_event_services());

// "HIGH" above vol_high_cutoff (2.0), else "ELEVATED" above
// vol_elevated_cutoff (1.5), else "LOW" below vol_low_cutoff (0.5), else
// "NORMAL".
std::string _macro_event_vol_bucket(double vol_ratio,
                                    const MacroEventServices& services = default_macro_event_services());

// "regime_shift", "volatility_surge", "score_jump", "direction_flip" or "".
std::string _detect_macro_event_trigger(const Json& previous, const Json& current,
                                        const MacroEventServices& services = default_macro_event_services());

// "macro_snapshot_expired", "macro_snapshot_stale" or "" for the stored
// macro direction's age.
std::string _macro_snapshot_refresh_reason(const MacroEventServices& services = default_macro_event_services());

// The scan's remembered signal and trigger time (tests).
const Json& macro_event_last_signal();
double macro_event_last_trigger_ts();
void reset_macro_event_state();

}  // namespace pelmora::pipeline
