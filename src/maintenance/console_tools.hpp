#pragma once
// Small tools for an operator's console: the position monitor over the
// advisor's `terminal_status.json`, the terminal history export to CSV, the
// live XAUUSD quote, the rule-engine runner (one request file to one governed
// signal file) and the trading-ledger import of closed trades.
//
// Each tool's main takes the argument list with the tool's path first and
// returns its exit code; the library functions below serve the tools and
// their tests. Outside files (the status file, request and import files)
// are read with the bounded reader; a missing or damaged file reads as
// absent.

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::maintenance {

namespace fs = std::filesystem;

// ---- position monitor ----

// `<bridge folder>/terminal_status.json`.
fs::path position_status_path();
// The status map; absent for a missing or unparsable file.
std::optional<Json> read_positions();
void print_positions(const std::optional<Json>& data, std::ostream& out);
// {position_open, position_ticket, position_side, position_entry,
// position_price, position_sl, position_tp, position_vol}: the first listed
// position, or the closed record.
Json position_state(const std::optional<Json>& data);
// Polls the status file every `interval` seconds through `wait`, which
// answers false to stop; prints the listing whenever the count changes (−1
// without a status file) and a rewritten one-line count otherwise.
void watch_positions(double interval, std::ostream& out, const std::function<bool(double)>& wait);

// ---- history export ----

// Asks the terminal for `days` × 300 bars ending now and writes
// `<data folder>/offline/mt5_<symbol>_<days>d_m5.csv`; the file's path, or
// absent (with the printed reason) when the terminal or its bars fail.
std::optional<fs::path> fetch_history_to_csv(const std::string& symbol, int timeframe, int days, std::ostream& out);

// ---- live price ----

// The shared quote for "XAUUSD" or "GOLD" (any case); the unknown-symbol
// record for any other symbol.
Json get_live_price(const std::string& symbol);

// ---- ledger import ----

// Appends the closed-trade rows of an NDJSON file (`ts`, `side`, `volume`,
// `entry`, `exit`, `pnl`, `ticket`) whose tickets the trading ledger lacks;
// rows without a whole-number ticket are skipped. The number appended.
int import_closed_trades(const fs::path& rows_file);

int position_monitor_tool_main(const std::vector<std::string>& args);
int fetch_mt5_history_tool_main(const std::vector<std::string>& args);
int live_price_tool_main(const std::vector<std::string>& args);
int run_executor_tool_main(const std::vector<std::string>& args);
int force_patch_ledger2_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::maintenance
