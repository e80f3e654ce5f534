#pragma once
// Daily and weekly trading reports as self-contained HTML pages: key figures,
// a table and a risk disclaimer, from the decision and trading ledgers of the
// per-user application root (`<APP_ROOT>/logs/decision_ledger.ndjson` and
// `trading_ledger.ndjson`, each read in its own record form); pages are
// saved under `<APP_ROOT>/reports`.
//
// Ledger lines are untrusted: a line that is not JSON is skipped, a JSON line
// that is not an object ends the reading, and a missing ledger gives no
// events, so a damaged ledger still yields a complete (empty) page. Every
// text taken from a ledger is HTML-escaped before it reaches the page.
// Nothing here runs on a schedule; the `html_report` tool prints or saves
// one page per run.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::maintenance {

namespace fs = std::filesystem;

class ReportDateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Figures of a list of ledger events; closed trades are the `trade_close`
// events, their result `payload.pnl` (absent or empty counts as 0).
struct TradeStats {
  int total_trades = 0;
  int wins = 0;    // result above 0
  int losses = 0;  // result 0 or below
  double win_rate = 0.0;
  double net_pnl = 0.0;
  double gross_profit = 0.0;
  double gross_loss = 0.0;
  double profit_factor = 0.0;  // gross profit / max(0.01, gross loss)
  double avg_win = 0.0;
  double avg_loss = 0.0;
  double max_drawdown = 0.0;  // largest fall of the running sum below its peak (from 0)
  int total_events = 0;
};

TradeStats compute_trade_stats(const std::vector<Json>& events);

// The events of a ledger whose `timestamp` date (first 10 characters) lies
// between the two dates inclusive, compared as text (an empty bound is open).
std::vector<Json> read_ledger_range(const fs::path& path, const std::string& first, const std::string& last);
// The trading ledger's rows in its own form (one flat record per trade,
// its time in `ts`) as events the same way: `timestamp` the row's `ts`,
// `category` "trade_close" for a closed trade (core::is_closed_trade_row),
// "trade_open" for an open row, "trade" otherwise, `payload` the row (its
// `pnl` the close's result).
std::vector<Json> read_trading_ledger_range(const fs::path& path, const std::string& first, const std::string& last);

// The pages. A start date that is not an ISO date throws ReportDateError.
std::string generate_daily_report(const std::string& date);
std::string generate_weekly_report(const std::string& start_date);

// Writes `<APP_ROOT>/reports/<name>.html` (replacing it) and gives its path;
// a name that is not a plain file name or a failed write throws.
fs::path save_report(const std::string& html, const std::string& name);

// `html_report --daily <date> | --weekly <monday> [--save <name>]`.
int html_report_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::maintenance
