#pragma once
// The trading memory: append-only ledgers of trades, signals, risk events,
// daily strategy statistics and agent direction decisions, snapshots of the
// open positions, filtered queries, a summary of recent activity, the
// archive of old snapshots, and the `skill_trading_memory` tool.
//
// Numeric fields are JSON values so that a whole number passed by the caller
// stays a whole number in the ledger (0) and a real stays a real (2345.0).

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/trading_types.hpp"

namespace pelmora::core {

struct TradingMemoryPaths {
  std::filesystem::path app_dir;       // the application folder
  std::filesystem::path ledger_dir;    // PELMORA_LOGS_DIR, else <logs>
  std::filesystem::path memory_dir;    // <application folder>/memory
  std::filesystem::path archive_dir;   // <ledger folder>/archive
  std::filesystem::path snapshot_dir;  // <ledger folder>/position_snapshots

  static TradingMemoryPaths from_environment();
  static TradingMemoryPaths under(const std::filesystem::path& app_dir, const std::filesystem::path& ledger_dir);
};

// One row of `trading_ledger.ndjson`.
struct TradeRow {
  Json ticket = 0;  // anything but a positive integer is stored as 0
  std::string side;
  Json entry = 0;
  Json exit_price = 0;  // stored as `exit`
  Json pnl = 0;
  Json volume = 0.01;
  Json duration_min = 0;
  std::string session = "UNKNOWN";
  std::string regime = "UNKNOWN";
  Json confidence = 0;
  std::string strategy = "AUTO";
  bool sl_hit = false;
  bool tp_hit = false;
  Json sl_price = 0;
  Json tp_price = 0;
  std::string action{to_text(Action::close)};
  std::string status{to_text(ReportStatus::filled)};
  std::optional<std::string> ts;  // written unchanged when given
  Json extra = Json::object();    // further keys, merged after (and over) the standard ones
};

// What booking the close row of a ticket did.
struct CloseRowBooking {
  enum class Outcome {
    appended,   // the ticket's first close row
    corrected,  // its row took the account's figure in place of another
    kept,       // its row stands as it was (the same figure, or the account's against an estimate)
    failed,     // the ledger could not be read or written: nothing is booked; book it again later
    refused,    // the row names no position (no positive ticket): nothing is booked, now or later
  };
  Outcome outcome = Outcome::failed;
  Json row;                    // the ticket's row as the ledger holds it after the call
  std::optional<Json> before;  // the row before the call, when there was one
  bool booked() const { return outcome != Outcome::failed && outcome != Outcome::refused; }
};

struct SignalRow {
  std::string signal_id;
  std::string action;
  Json side = nullptr;
  std::string regime = "UNKNOWN";
  Json confidence = 0;
  std::string session = "UNKNOWN";
  std::string agent_direction = "NEUTRAL";
  std::string governor{to_text(GovernorStatus::approved)};
  std::string result = "PENDING";
  Json duration_sec = 0;
  Json indicators = Json::object();
  Json sl = 0;
  Json tp = 0;
  Json entry = 0;
};

struct RiskEventRow {
  std::string event_type;  // stored as `type`
  std::string reason;
  Json price_bid = 0;
  Json price_ask = 0;
  Json spread = 0;
  Json threshold = 0;
  std::string action{to_text(Action::hold)};
  std::string details;
};

struct StrategyStatRow {
  std::string date;  // empty: today's UTC date
  std::string regime = "UNKNOWN";
  Json total_signals = 0;
  Json approved = 0;
  Json blocked = 0;
  Json total_trades = 0;
  Json wins = 0;
  Json losses = 0;
  Json win_rate = 0;        // 3 decimals
  Json total_pnl = 0;       // 2 decimals
  Json avg_confidence = 0;  // 3 decimals
  Json avg_spread = 0;      // 1 decimal
  Json max_win = 0;         // 2 decimals
  Json max_loss = 0;        // 2 decimals
};

struct AgentDecisionRow {
  std::string direction;
  std::string reason;
  Json confidence = 0;
  Json indicators = Json::object();
};

class TradingMemory {
 public:
  // Creates the ledger, memory, archive and snapshot folders.
  explicit TradingMemory(TradingMemoryPaths paths);
  static TradingMemory from_environment() { return TradingMemory(TradingMemoryPaths::from_environment()); }

  const TradingMemoryPaths& paths() const { return paths_; }
  std::filesystem::path trading_ledger() const { return paths_.ledger_dir / "trading_ledger.ndjson"; }
  std::filesystem::path signal_ledger() const { return paths_.ledger_dir / "signal_ledger.ndjson"; }
  std::filesystem::path risk_ledger() const { return paths_.ledger_dir / "risk_events.ndjson"; }
  std::filesystem::path stats_ledger() const { return paths_.ledger_dir / "strategy_stats.ndjson"; }
  std::filesystem::path agent_dir() const { return paths_.ledger_dir / "agent_decisions"; }

  // Appends; each returns the record it wrote (appends never fail).
  Json append_trade(const TradeRow& row);
  // The close row of a position, once per ticket: the ledger is the record
  // that the close is booked. A row without a positive ticket names no
  // position and is refused (`refused`, nothing written). A ticket
  // that has a whole close row already keeps that one row; the row takes the
  // new exit price and profit only when `source` is the account's figure and
  // differs from it (or the row's is an estimate), and then names the figure
  // it replaced under `corrected_from`. Rows of partial closes (`partial`
  // true) are never taken for the ticket's close. The row carries
  // `pnl_source`. Read and written under the ledger's lock, synced.
  CloseRowBooking book_close(const TradeRow& row, CloseFigureSource source);
  // The account's figure for a ticket's booked close, on its row as
  // `book_close` would set it; `kept` when the ticket has no close row.
  CloseRowBooking correct_close(long long ticket, double exit_price, double pnl, CloseFigureSource source);
  Json append_signal(const SignalRow& row);
  Json append_risk_event(const RiskEventRow& row);
  Json append_strategy_stat(const StrategyStatRow& row);
  Json append_agent_decision(const AgentDecisionRow& row);
  // Writes `position_snapshots/snapshot_<YYYYmmdd_HHMM>.json` (UTC) and
  // returns its path; file errors are thrown.
  std::filesystem::path save_position_snapshot(const Json& positions, const Json& equity = 0,
                                               const Json& balance = 0);
  // Appends a prepared record: `ts` becomes the given time, else the
  // record's own, else now.
  // `synced`: the line is forced to the disk before the call returns.
  Json ndjson_append(const std::filesystem::path& file, Json record, const std::optional<std::string>& ts = {},
                     bool synced = false);

  // Queries, oldest first. `since_days` (absent or 0: no window) keeps only
  // records whose `ts` carries a UTC offset and lies within the window; a
  // `limit` that is absent or 0 keeps every record, else the last `limit`.
  std::vector<Json> query_trades(std::optional<long long> limit = 30, std::optional<double> since_days = {},
                                 const std::optional<std::string>& side = {},
                                 const std::optional<std::string>& strategy = {}) const;
  std::vector<Json> query_signals(std::optional<long long> limit = 50, std::optional<double> since_days = {},
                                  const std::optional<std::string>& result = {}) const;
  std::vector<Json> query_risk_events(std::optional<long long> limit = 50, std::optional<double> since_days = {},
                                      const std::optional<std::string>& event_type = {}) const;
  std::vector<Json> query_strategy_stats(std::optional<long long> limit = 30,
                                         std::optional<double> since_days = {}) const;
  std::vector<Json> query_agent_decisions(std::optional<long long> limit = 10,
                                          std::optional<double> since_days = {}) const;
  // The newest snapshots, newest first.
  std::vector<Json> query_position_snapshots(std::optional<long long> limit = 10) const;

  // Activity of the last `days` days (keys in the order the tool prints).
  Json get_memory_summary(long long days = 7) const;
  // Moves snapshots older than 90 days into `<archive>/positions`; returns
  // how many moved.
  int auto_archive() const;

 private:
  // The trading-ledger record of a row, keys in file order, without `ts`.
  static Json trade_record(const TradeRow& row);
  std::vector<Json> read_ledger(const std::filesystem::path& path, std::optional<double> since_days) const;

  TradingMemoryPaths paths_;
};

// The process-wide trading memory, on the folders of the first use.
TradingMemory& trading_memory();

// The JSON objects among the last `max_lines` lines of a ledger file, in
// file order (blank lines do not count; other lines that are not objects
// count and are skipped). Reads only the file's tail, and never more of it
// than the bound the kept-files table states for the file (a file it names
// no bound for: base::kAnyJournalBound's): the lines of a file past its bound
// are those of its last bound's bytes. A missing or unreadable file gives an
// empty list.
std::vector<Json> read_ledger_tail(const std::filesystem::path& path, std::size_t max_lines);

// A trading-ledger row that records a realised close: its `action` CLOSE
// (any case; a row without one counts as a close) and its `status` FILLED or
// RECONCILED (a row without one counts as filled). The one test every reader
// of the ledger's closed trades applies (today's figures, the reports).
bool is_closed_trade_row(const Json& row);

// True when `ts` is an ISO 8601 time carrying a UTC offset (or a trailing Z)
// that is not earlier than `cutoff_epoch`.
bool ts_within(const Json& ts, double cutoff_epoch);

// The `skill_trading_memory` tool. args[0] is the tool's path; the rest are
// its options (--summary, --trades, --risks, --stats, --signals, --archive,
// --days N, --limit N). Returns the exit code.
int trading_memory_tool_main(const std::vector<std::string>& args);
int trading_memory_tool_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace pelmora::core
