#pragma once
// The pipeline daemon: one process that trades one symbol through one
// terminal. It fixes its runtime root and paths, learns the traded symbol
// when none was given, connects its live source, takes the single-instance
// lock of its run mode (live trading only), tidies the logs, and then runs
// one decision cycle (`--once`) or polls without end.
//
// Each poll: the kill-switch marker `data/kill_switch` (close requests for
// every position, then the daemon ends with exit 1), the exit-monitoring pass
// while a position is open (live trading from a live source), one decision
// cycle, then the housekeeping ticks (log cleanup every 300, macro refresh
// every 1800, macro-event scan every 30; a poll with an open position counts
// two).
//
// Ends: a lock held by another daemon, a failed connect and the kill switch
// throw base::ExitRequest(1, message); a failure the poll cannot retry
// reaches the caller after the live source was closed and the lock released.
// SIGTERM or SIGINT asks for a stop: the running step (start-up, kill switch,
// exit pass, decision cycle, housekeeping) ends as usual, the wait between
// polls ends at once, the live source is closed and the lock released, the
// daemon log and standard error get one line, and the daemon returns
// kDaemonStopExitCode. A second signal changes nothing: no step is cut short.
// Runtime files live under the runtime root: `logs/`, `data/`, tenants.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "base/file_memo.hpp"
#include "base/json.hpp"
#include "bridge/order_path.hpp"
#include "core/learning_store.hpp"
#include "market/session_analyzer.hpp"
#include "pipeline/daemon/cycle_stages.hpp"
#include "pipeline/daemon/decision_cycle.hpp"
#include "pipeline/daemon/live_source.hpp"

namespace pelmora::pipeline {

struct PipelineOptions;

inline constexpr int kCleanupInterval = 300;
inline constexpr int kMacroRefreshInterval = 1800;
inline constexpr int kMacroEventScanInterval = 30;
inline constexpr int kSymbolLearnTries = 10;
// The exit code of a daemon stopped by SIGTERM or SIGINT: a requested stop is
// an orderly end.
inline constexpr int kDaemonStopExitCode = 0;

inline constexpr std::string_view kKillSwitchMessage = "Kill-switch activated — all positions closed, pipeline halted";
// How long the kill switch waits for the terminal's list to lose every
// position it asked to close, and how often it looks.
inline constexpr double kKillSwitchConfirmSeconds = 30.0;
inline constexpr double kKillSwitchConfirmPollSeconds = 0.5;

// The resolved run of one daemon: paths absolute, the symbol as learned.
struct DaemonRun {
  std::filesystem::path project_root;
  std::filesystem::path code_root;
  std::filesystem::path input_path;
  std::filesystem::path output_path;
  std::optional<std::filesystem::path> execution_report_path;
  std::string source;
  std::string runtime_intent;
  std::string tenant_id;
  std::string symbol;
  std::string timeframe;
  std::string execution_mode;
  double poll_seconds = 2.0;
  bool enable_incident_autofix = true;
  bool once = false;
};

// What the daemon calls beyond the decision cycle. The defaults are the
// services of this build: the exit-monitoring pass and the housekeeping
// steps do nothing yet; the trader state is the position book's.
struct DaemonServices {
  CycleStages stages = default_cycle_stages();
  std::function<Json()> load_state;
  // The terminal's own position list (the position book's view), asked
  // while the kill switch waits for its closes.
  std::function<Json()> position_view;
  std::function<void(Json state, const DaemonRun& run, LiveSource* live)> exit_pass;
  // Closes booked from the engine's estimate take the terminal's own deal
  // once it is known (the position book's settle_close_figures), on the
  // state loaded for the poll; empty leaves them as booked.
  std::function<void(Json& state)> settle_close_figures;
  // The closes the trading ledger holds, made whole in every other store
  // that books them (the position book's complete_booked_closes), on the
  // state loaded for the poll; empty leaves them as they are.
  std::function<void(Json& state)> complete_booked_closes;
  std::function<void(const std::filesystem::path& project_root)> log_cleanup;
  std::function<void(const std::filesystem::path& project_root)> macro_refresh;
  std::function<void(const std::filesystem::path& project_root, const std::string& symbol)> macro_event_scan;
  std::function<std::unique_ptr<LiveSource>(const DaemonRun& run)> make_live_source;
  // Asked before every poll; the daemon itself never stops asking (tests end
  // a loop with it).
  std::function<bool()> keep_polling;
  std::ostream* out = nullptr;  // the --once result line (standard output when null)
};

DaemonServices default_daemon_services();

// The position book's part of one poll of a live-trading daemon: the trader
// state loaded, the closes the trading ledger holds completed in every store,
// the closes booked from the estimate settled, and the exit pass when a
// position is open or watched. True when the exit pass ran. Throws what the
// exit pass throws.
bool run_position_book_poll(const DaemonServices& services, const DaemonRun& run, LiveSource* live);

// true for "1", "on", "yes", "true" in any letter case (blanks around
// ignored), false for any other text.
bool _to_bool(const std::string& value);

// The runtime root: the application folder of an installed build; in a
// development run the folder named by CASKELT_APP_DIR (trimmed, "~"
// expanded, created) when set and creatable, else the application folder.
std::filesystem::path _resolve_runtime_root(const std::filesystem::path& code_root);

// The path itself when absolute, else under the runtime root.
std::filesystem::path _resolve_runtime_path(const std::filesystem::path& runtime_root, const std::string& raw_path);

// The symbol named by the advisor's status file (else its snapshot file) in
// the terminal's bridge folder, else by the first entry of
// `active_instances.json` that names one; "" when none. A name that is not
// safe for a file name counts as none. Never throws.
std::string _learn_symbol();

// The lock of a live-trading daemon (`logs/pipeline.<intent>.<source>.<mode>.lock`,
// owner record beside it), held until release: the open descriptor, or
// absent for any other intent. A lock held elsewhere throws
// base::ExitRequest(1, "pipeline lock held: <owner record>") and leaves the
// lock file and its owner record as they are.
std::optional<int> _acquire_pipeline_singleton_lock(const std::filesystem::path& project_root,
                                                    const std::string& runtime_intent, const std::string& source,
                                                    const std::string& execution_mode);
// Unlocks and closes the held lock; the files stay on disk.
void _release_pipeline_singleton_lock();

// True when the message, trimmed, contains LIVE_SOURCE_SNAPSHOT_UNAVAILABLE
// or LIVE_SOURCE_NOT_CONNECTED.
bool _is_live_source_retryable_error(const std::string& message);

// The daemon over a parsed command line; returns 0 after --once, and
// kDaemonStopExitCode after a stop by signal. The poll loop returns otherwise
// only when `keep_polling` says stop (never in the engine). Every order of
// every cycle goes through `orders`, the path built for the daemon's
// `--execution-mode`; without one the daemon builds its own once, at start.
int run_pipeline_daemon(const PipelineOptions& options, const DaemonServices& services = default_daemon_services());
int run_pipeline_daemon(const PipelineOptions& options, bridge::OrderPath& orders,
                        const DaemonServices& services = default_daemon_services());

// What one poll of the daemon shares from its start to its end: one session
// reading (the exit pass, the market-structure export, the entry guard and
// the macro-event scan read the same one), the regime rows the poll stores,
// written together when it ends, and one look at each file for the poll's
// steps (the exit pass, the trader state and the decision cycle, whose own
// scope nests in this one). The daemon's loop opens one per poll; a
// benchmark of the tick does the same.
struct DaemonTick {
  core::RegimeTransitionBatch regime_rows;
  market::SessionReadingTick session_reading;
  // Declared last, so closed first: the regime rows are written after the
  // poll's looks end, as a write outside a cycle.
  base::FileLookScope file_looks;
};

// The ticks of the daemon's housekeeping (open to tests).
struct TickCounters {
  int cleanup = 0;
  int macro_refresh = 0;
  int macro_event_scan = 0;
};
const TickCounters& daemon_tick_counters();

}  // namespace pelmora::pipeline
