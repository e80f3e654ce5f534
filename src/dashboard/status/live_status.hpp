#pragma once
// The live status: the dashboard's one view of the whole trading runtime
// (daemon, terminal, bridge, quote, macro direction, today's figures, open
// positions, position tier, loss stop, soft limits, machine load and the
// trading-safety mode), served by GET /api/status and called in-process by
// the other views.
//
// Building it reads a dozen files and probes processes, so only one
// background thread (`gui-status-refresh`) builds it. Requests are answered
// from a cache that is fresh for 20 s; a fresh value gets cheap per-answer
// patches when the daemon's state or the terminal's status file changed
// since it was built; a stale one is answered unchanged while one rebuild
// runs; before the first build the fixed fallback payload answers. The cached
// value is an immutable shared record: answers are serialised without the
// lock, patches are copies. The lightweight status (2 s) is derived from the
// cached value and never builds anything itself.
//
// The status is a view: nothing here writes trading state. It writes only
// the daemon pid file (as the daemon resolution finds it), the position
// alerts and the trading-safety journal.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

constexpr double kStatusCacheTtlSec = 20.0;           // _STATUS_CACHE_TTL_SEC
constexpr double kStatusRefreshStuckSec = 60.0;       // a refresh this old counts as stuck
constexpr double kLightweightStatusCacheTtlSec = 2.0;  // _LIGHTWEIGHT_STATUS_CACHE_TTL_SEC
constexpr double kBridgeStatusFreshSec = 180.0;       // terminal status file younger than this: bridge ok
// A quote older than this is stale: the page shows the terminal "Stale" and
// the light is not green beside it.
constexpr double kStaleQuoteSec = 20.0;
// The fresh path asks the daemon's real check (its files and /proc) at most
// this often; a daemon that stopped or died shows within it. Emptying the
// caches (a start or stop from the page) forgets the verdict at once.
constexpr double kDaemonVerdictKeepSec = 0.5;
inline constexpr std::string_view kStatusRefreshThread = "gui-status-refresh";
// The I/O threads answer the previous status text at most this long while
// the answer for what changed is made (see status_text_from_memory).
constexpr double kStatusAnswerLagSec = 2.0;
// The I/O threads look at the terminal status file (one stat) at most this
// often, in real time; a change of the file reaches the answers at most
// this much later (then as above). A change of the runtime folders, an
// answer made from a newer file and emptied caches take a new look at once.
constexpr double kTerminalStampKeepSec = 0.1;
// The terminal folder is located at most every 2 s; past that the kept
// location answers while this thread locates it anew.
inline constexpr std::string_view kTerminalLookupThread = "gui-terminal-lookup";
inline constexpr std::string_view kStatusAnswerThread = "gui-status-answer";

using StatusValue = std::shared_ptr<const Json>;

// What the build asks of the outside world. Empty members use the real
// sources (the quote's price truth, the data hub's terminal test, the daemon
// resolution below, the macro direction registry, the decision snapshot and
// the technical trend). Tests install fakes.
struct StatusSources {
  std::function<Json(std::string_view symbol)> price_truth;
  std::function<bool()> mt5_running;
  std::function<bool()> daemon_running;
  std::function<std::pair<std::string, Json>()> agent_direction;
  std::function<Json()> decision_snapshot;
  std::function<std::pair<std::string, Json>()> technical_trend;
  // The whole build (empty: _build_status_payload); tests block it.
  std::function<Json()> build;
};
// Installs the sources; returns the previous ones.
StatusSources set_status_sources(StatusSources sources);

// ---- the payload ----
Json _build_status_payload();
Json _build_status_fallback_payload();

// ---- serving ----
// The served status: fresh, patched, stale or fallback. Never null.
StatusValue get_status();
// GET /api/status's body: the served status as compact JSON text (non-ASCII
// kept, as every JSON answer), written once per distinct answer and shared.
std::shared_ptr<const std::string> get_status_text();
// GET /api/status's body from memory, for the I/O threads: never builds,
// patches, parses or serialises anything, nor walks the processes; it costs a
// stat of the terminal status file and the daemon's kept verdict (its check
// at most once per kDaemonVerdictKeepSec). With a fresh cached status, the
// text of the last answer when that was made from the cached status, the
// daemon's state and the terminal status file as they are now (the file as
// looked at within kTerminalStampKeepSec). When the
// file or the cached status changed since (or an in-process caller made an
// answer without text), the previous text still answers while one
// background thread (`gui-status-answer`) makes the text for them, as
// get_status_text does: the answers follow such a change when the making
// under way ends (or the next one, for a change it began too early to see),
// and the previous text answers at most kStatusAnswerLagSec into a making.
// Null (the request then goes to the workers, which make the answer with
// get_status_text) when no fresh status is cached, no answer text was made
// since the caches were last emptied, the daemon started or ended since the
// last text (so the very next answer shows it), or a making runs past that
// bound.
std::shared_ptr<const std::string> status_text_from_memory();
// The status as last answered, when that answer was made from the cached
// status; else the cached status itself; null when none is cached. Builds
// and schedules nothing (the views that only compare with the status use it).
StatusValue peek_status();
// A copy of the cached status when it is a non-empty map; else a status
// built at once (the installed build, else _build_status_payload), else the
// fallback payload. A status built here does not enter the cache. The log
// panes' synthetic lines read it.
Json _system_log_status_payload();
// Starts a refresh thread unless one is marked or a live one is adopted;
// true when one was started.
bool _schedule_status_cache_refresh();
void _refresh_status_cache_worker();
// Empties the status, lightweight and observability caches; with
// `schedule_refresh` then schedules a status and an observability refresh.
void _invalidate_runtime_status_caches(bool schedule_refresh = false);
// The observability cache's emptying and refresh (installed by that view).
struct ObservabilityHooks {
  std::function<void()> invalidate;
  std::function<void()> schedule_refresh;
};
void set_observability_hooks(ObservabilityHooks hooks);

// ---- inputs with names of their own ----
bool _resolve_daemon_running();
struct BridgeProbe {
  bool ok = false;
  std::optional<fs::path> mt5_dir;
  std::optional<fs::path> status_file;
  std::optional<double> age_sec;
};
BridgeProbe _probe_bridge_runtime(bool daemon_running, bool mt5_online, std::string_view price_source);
std::string _resolve_active_symbol_for_gui();
// GET /api/settings/active_symbol's answer.
Json _active_symbol_payload();
// "GREEN" when the daemon runs, MT5 is online with a quote that is not
// stale (`quote_stale`: known to be older than kStaleQuoteSec) and the bridge
// is ok; "YELLOW" when MT5 is online; "RED" otherwise.
std::string_view status_light(bool running, bool mt5_online, bool bridge_ok, bool quote_stale = false);
// The soft-limit entries of `data/pending_entry_intents.json` at `now_epoch`.
Json _read_soft_limits(double now_epoch);
// The machine figures (`system_stats` without mt5_latency filled).
Json _system_stats(std::optional<double> terminal_file_age_sec);
// Memory diagnostics (light or deep).
Json get_memory_debug(bool deep = false);

// ---- lightweight status ----
StatusValue _store_lightweight_status_payload(Json payload, std::optional<double> now = std::nullopt);
// The lightweight answer, from its 2 s cache or derived from the status cache.
StatusValue _build_lightweight_status_payload();

// Test seam: empties every cache of this module and forgets the sources.
void reset_live_status_for_tests();
// Test seam: the refresh thread of the status cache, if one is recorded.
bool status_refresh_marked();
// Test seam: how long the I/O threads keep the terminal file's stamp
// (absent: kTerminalStampKeepSec).
void set_terminal_stamp_keep_for_tests(std::optional<double> seconds);

}  // namespace pelmora::dashboard
