#pragma once
// The one place that names the shared folders and files of the running
// system, and a public gold quote for places without a terminal quote.
//
// Folder getters ask the settings layer (app_paths, mt5_discovery) for all
// five base folders at once and keep the answers for 60 s of the monotonic
// clock, because MetaTrader 5 folder discovery reads settings files and may
// scan the system while path getters run many times per poll. An empty answer
// (or a failure) of the settings layer gives the code-root fallback; the
// getters never throw, except `runtime_state_path` and `gold_trader_log_path`
// for a value that cannot be part of a file name.
//
// The public quote comes from the feed at `public_quote_base_url` of
// app_config.json (default kDefaultPublicQuoteBaseUrl) and is kept for 5 s of
// wall-clock time while it succeeds; a failed quote is fetched again.

#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

fs::path project_root();          // the code root
fs::path mt5_dir();               // get_mt5_dir, else <code root>/test_mt5_files
fs::path app_dir();               // get_app_dir, else the code root
fs::path data_dir();              // get_data_dir, else <code root>/data
fs::path logs_dir();              // get_logs_dir, else <code root>/logs
std::optional<fs::path> llm_config_dir();  // get_llm_config_dir; may be absent

fs::path bridge_to_ea_dir();       // <terminal bridge folder>/to_ea
fs::path bridge_from_ea_dir();     // <terminal bridge folder>/from_ea
fs::path bridge_archive_dir();     // <data_dir>/bridge/archive
fs::path blackboard_state_path();  // <data_dir>/bridge/state/blackboard_state.json
fs::path agent_state_path();       // <data_dir>/bridge/state/agent_state.json
fs::path agent_state_db_path();    // <data_dir>/bridge/state/agent_state.db
// The advisory lock file that every writer of a trader-state mirror holds
// (exclusively, waiting at most kAgentStateLockWaitSeconds) around its write:
// `<mirror>.lock` beside it. Readers take no lock: writers replace the file.
fs::path agent_state_lock_path(const fs::path& state_file);
inline constexpr double kAgentStateLockWaitSeconds = 10.0;
// A mirror larger than this reads as none.
inline constexpr std::size_t kAgentStateMirrorMaxBytes = std::size_t{16} << 20;
// Changes a trader-state mirror in one step under its lock: `change` gets
// the file's map (an empty map when the file is missing, unreadable or holds
// no map) and edits it; the file is replaced atomically (two-space
// indentation) only when its text changes, so a writer with nothing new
// leaves the same file and time, and a change of the positions' marks alone
// (core::position_view_change_rule) is written once a minute. True when
// written. Raises base::LockTimeout
// when the lock stays held and std::runtime_error when the file cannot be
// written.
bool update_agent_state_mirror(const fs::path& state_file, const std::function<void(Json&)>& change);
// The same change laying the keys of the map `fields` over the mirror's (a
// key it holds keeps its place, and a value written alike is left as it
// is; a new key goes last). A change of members whose content stays, on a
// mirror whose content is known and held back, is told from the fields
// alone, without a copy of the mirror.
bool lay_over_agent_state_mirror(const fs::path& state_file, const Json& fields);
// True when the mirror, as this process last read or wrote it and while the
// file keeps that identity, already holds every key of `fields` written as
// `fields` writes it: laying them over it (update_agent_state_mirror) would
// write nothing. False whenever that is not known without reading the file.
bool agent_state_mirror_holds(const fs::path& state_file, const Json& fields);

// The mirror's map for a reader: an empty map when the file is missing,
// unreadable, larger than kAgentStateMirrorMaxBytes or holds no map. What
// this process last read or wrote is handed out again while the file keeps
// its identity (one another program wrote only once it has settled, see
// base::JsonFileMemo), so the several readers of one cycle parse it once.
Json load_agent_state_mirror(const fs::path& state_file);
// The same map shared, without a copy: null where the above gives an empty
// map. The very same value is handed out again while the memo keeps it, so a
// reader may key what it derives from the mirror on the pointer.
std::shared_ptr<const Json> load_agent_state_mirror_shared(const fs::path& state_file);
// <code root>/tenants/<tenant_id>/ops/runtime_state.json, or without a tenant
// <code root>/ops/runtime_state.json. Throws std::invalid_argument for a tenant
// id that is not a single plain folder name.
fs::path runtime_state_path(std::string_view tenant_id = {});
fs::path execution_state_path();  // <data_dir>/execution_state.json
fs::path runtime_log_path();      // <logs_dir>/runtime.log
fs::path decision_ledger_path();  // <logs_dir>/decision_ledger.ndjson
fs::path trading_ledger_path();   // <logs_dir>/trading_ledger.ndjson
fs::path signal_ledger_path();    // <logs_dir>/signal_ledger.ndjson
fs::path risk_ledger_path();      // <logs_dir>/risk_events.ndjson
// <logs_dir>/gold_trader.<date_str>.log; without a date today's local
// YYYYMMDD. Throws std::invalid_argument for a date that is not a plain name.
fs::path gold_trader_log_path(std::string_view date_str = {});
fs::path gold_trader_daemon_log_path();  // <logs_dir>/gold_trader.daemon.log
fs::path gold_trader_pid_path();         // <logs_dir>/gold_trader.pid
// First existing of <llm_config_dir>/openclaw.json, ~/.openclaw/openclaw.json,
// <code root>/openclaw.json; absent when none exists.
std::optional<fs::path> openclaw_config_path();

// Makes the next folder getter ask the settings layer again.
void refresh_config_cache();

inline constexpr const char* kDefaultPublicQuoteBaseUrl = "https://forex-data-feed.swissquote.com";
inline constexpr const char* kPublicQuotePath = "/public-quotes/bboquotes/instrument/XAU/USD";

// {source "swissquote", symbol "XAUUSD", bid, ask, spread, spread_pips,
// timestamp (ISO UTC, +00:00, when the fetch began), success}. Never throws;
// a failure has zeros and success false.
Json live_xauusd_price();
// The quote's bid and ask; absent when the quote failed.
std::optional<std::pair<double, double>> get_live_bid_ask();

// The quote for code on the daemon's tick, which must not wait for the
// feed: the bid and ask of the last successful fetch when it is at most
// 60 s old, else absent. The fetch itself runs off the calling thread (one
// at a time) and its answer is taken in by the next call: again 5 s after a
// success; after a failure in 10 s, then twice as long each time, at most
// 5 minutes, counted from the call that took the answer in.
std::optional<std::pair<double, double>> recent_live_bid_ask();
// Whether that fetch is under way (tests).
bool recent_quote_fetch_in_flight();

// Test seam: forgets the cached quote and the tick's quote.
void reset_quote_cache();

}  // namespace pelmora::core
