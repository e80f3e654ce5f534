#pragma once
// The position book's view of the MetaTrader 5 terminal as the expert advisor
// publishes it in the bridge folder: where the bridge folders are, the
// current quote with its provenance, the open positions and account values,
// and the symbol being traded.
//
// Every reader is tolerant: the advisor's files are untrusted, read with a
// size cap, and a missing, damaged, oversized or oddly typed file gives an
// empty or error result, never an exception to the caller. Readers log
// through the daily log (`_log`) and the daemon log as stated per function.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "bridge/data_hub.hpp"
#include "core/trading_types.hpp"

namespace pelmora::positions {

namespace fs = std::filesystem;

// Largest advisor status or snapshot file read (bytes); larger files count as
// unreadable.
inline constexpr std::uintmax_t kAdvisorFileMaxBytes = 16u * 1024u * 1024u;

// ---- bridge folders ----

// The terminal's common files folder, asked afresh on every call (also under
// its older name).
fs::path _get_mt5_files_dir();
fs::path _refresh_mt5_bridge_dirs();
// `<common files>/pelmora/bridge/to_ea` and `.../from_ea`.
fs::path _bridge_to_ea_dir();
fs::path _bridge_from_ea_dir();

// The status-file candidates in order: `<bridge root>/from_ea` and
// `<common files>` (bridge layout), `<common files>/pelmora/bridge/from_ea`
// and `<common files>/pelmora/bridge`, then the same two under
// `%APPDATA%/MetaQuotes/Terminal/Common/Files` only when APPDATA is set and
// names an existing folder.
std::vector<fs::path> terminal_status_candidates();
// The first existing candidate, or absent.
std::optional<fs::path> _resolve_mt5_terminal_status_file();

// ---- quote ----

inline constexpr std::string_view kEaNotDeployedHelp =
    "Run setup.bat as admin, then in MT5 drag PelmoraBridgeEA onto a chart and enable DLL imports";
inline constexpr std::string_view kEaNotConnectedHelp =
    "EA Not Connected. Steps: 1) Run setup.bat 2) In MT5, drag PelmoraBridgeEA onto a chart 3) Enable DLL "
    "imports in EA settings 4) Ensure MT5 terminal is running";

// The price-truth record {ok, marketSymbol, bid, ask, spread, quoteOrigin,
// quoteSymbol, topLevelSymbol, sourcePath, schemaState, reason, ageSeconds,
// source[, help]} for the preferred symbol (empty: the detected one).
// `ageSeconds` counts from the advisor's `updated` (this machine's local wall
// time) to now; a quote older than 300 s has source `stale`. An `updated`
// further ahead of our clock than the terminal clock's tolerance gives a
// negative age and a stale quote with reason TERMINAL_CLOCK_AHEAD.
Json get_price_truth(std::string_view preferred_symbol = {});

// The quote for trading: the data hub's answer; only when the hub cannot be
// asked, the price truth of the detected symbol (a stale or clock-ahead quote
// is logged to the daily log). `source` "error" with every other field
// absent when there is no quote.
bridge::HubPrice get_price();

// ---- positions and account ----

// The position view, one of three shapes:
//   open:  position_open true, position_ticket, position_side, position_entry,
//          position_price, position_sl, position_tp, position_vol,
//          positions_all, balance, equity, _source;
//   flat:  position_open false, positions_all [], balance, equity[, _source];
//   error: only `error`: "file_missing", "json_parse_failed" or "read_failed".
// Without any readable status file the last-resort read retries 8 times with
// a growing pause (about 6 s in all, on the process clock).
Json get_mt5_position_state();

// Whether the positions a safety action asked to close are gone from the
// terminal's own list.
struct FlatCheck {
  bool flat = false;                // the list was read and is empty
  bool readable = false;            // the list was read at the last look
  std::vector<long long> open;      // tickets still listed (0: a position without one)
  std::string why;                  // why the wait ended without `flat`
};

// The tickets of a position view's list; absent when the view is an error
// view or carries no list.
std::optional<std::vector<long long>> listed_tickets(const Json& view);

// Looks at `view` (the position view, `get_mt5_position_state` in the
// engine) until its list is empty, the advisor of the terminal bridge folder
// stops answering (no one would close anything), or `seconds` have passed on
// the engine's clock, looking every `poll` seconds.
FlatCheck wait_until_flat(const std::function<Json()>& view, double seconds, double poll = 0.5);

// Whether an advisor snapshot is fresh: by its last bar (`bars`, time above
// 1e9, at most max(max_age, 1800) s old), else by its tick (`tick.time_msc`
// above 1735000000000, at most max_age s old), else by the file's
// modification time (at most max_age s old; unreadable counts as stale).
// A bar or tick time further ahead of our clock than the terminal clock's
// tolerance is clock_ahead, which counts as stale.
StampFreshness snapshot_freshness(const Json& snapshot, const fs::path& path, double max_age = 180.0);
bool snapshot_is_fresh(const Json& snapshot, const fs::path& path, double max_age = 180.0);

// ---- active symbol ----

// The traded symbol, trimmed and upper-cased, never empty: the terminal's
// chart symbol when its interface answers one, else `symbol` (else
// `marketSymbol`) of the resolved status file, else the `symbol` of the first
// object of `config/active_instances.json` that has one, else XAUUSD. A
// detected symbol is kept 30 s; XAUUSD as the last resort is not kept.
std::string _detect_active_symbol();

// Forgets the kept symbol, the stale-file warning times and the time of the
// last quote error (tests).
void reset_terminal_view_caches();

}  // namespace pelmora::positions
