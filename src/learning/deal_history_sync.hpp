#pragma once
// Deal-history sync and the trade insight log.
//
// The sync copies the terminal's closed XAUUSD deals (the deals that realise
// a profit or a loss) into `trade_events` of the learning store, one row per
// deal ticket, through the terminal's programming interface
// (`platform::terminal()`); the rows already there are its memory, so runs
// insert each deal once.
//
// The insight logger turns newly closed trades of the trading ledger into
// short Markdown entries of the month's `memory/trading-log-<YYYY-MM>.md`,
// remembering the tickets it logged in `logs/.trade_insight_state.json`
// (both of the application folder, APP_ROOT).

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::learning {

class TradingBrain;

struct SyncTotals {
  long long inserted = 0;
  long long count = 0;  // rows of trade_events afterwards
  double pnl_sum = 0.0;
};

// One sync over the last `days_back` days. Without a terminal history the
// store is left untouched and (0, 0, 0.0) returned. Throws on a database
// error.
SyncTotals sync_to_brain(TradingBrain& brain, int days_back, bool rebuild, std::ostream& out);

// The insights of one closed ledger trade, joined by "; " ("常规持仓" without any).
std::string trade_insights(const Json& trade);
// The Markdown entry of one closed ledger trade (five lines and a newline).
std::string trade_entry_markdown(const Json& trade);
// One run of the insight logger over `app_root`'s ledger, log and state.
void run_trade_insight_log(const std::filesystem::path& app_root, std::ostream& out);

int sync_mt5_history_tool_main(const std::vector<std::string>& args);
int trade_insight_logger_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::learning
