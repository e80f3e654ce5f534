#pragma once
// Repair tools of the trading ledger (`logs/trading_ledger.ndjson`): closed
// trades rebuilt from a terminal's HTML history report, from the saved
// position snapshots (`logs/position_snapshots`), or from the deal history
// the expert advisor exports through the bridge folder. Records they add
// carry a recovery marker (`_recovered_from_ea` or `_recovered`).
//
// The report import and the history merge rewrite the ledger in place under
// the journal's exclusive lock (`base::rewrite_journal`), so records the
// engine appends meanwhile are kept. The snapshot recovery appends through
// the locked journal append and skips closes the ledger already holds.
//
// Outside input (the report, the snapshots, the advisor's answer) is read
// with bounded readers; numbers come through `base::number_from_text`. Each
// tool prints its progress to standard output.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::learning {

class ReportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The report's bytes as UTF-8 and the encoding they were read in: "utf-16"
// (a byte-order mark, or zero bytes in every other place of the start),
// else "utf-8" when the bytes are valid UTF-8, else "latin-1".
struct DecodedReport {
  std::string text;
  std::string encoding;
};
DecodedReport decode_report_bytes(std::string_view bytes);

// The report's side text mapped: buy/0 -> BUY, sell/1 -> SELL, "buy limit",
// "sell limit", empty -> "UNKNOWN", any other text unchanged.
std::string report_side(std::string_view cell);
// A report time ("2025.03.04 10:30:00", the terminal's UTC+3) as UTC ISO
// 8601 with "+00:00"; absent when it cannot be read.
std::optional<std::string> report_time_utc(std::string_view cell);

// Deal records of the report's deal table. Throws ReportError for a file
// that cannot be read or a report without a deal table.
std::vector<Json> parse_mt5_html_report(const std::filesystem::path& path, std::ostream& out);
// Imports the report's positions into the ledger (see the tool).
void fix_ledger_with_report(const std::filesystem::path& report, const std::filesystem::path& ledger,
                            std::ostream& out);

// Snapshots of one day (YYYY-MM-DD) in file-name order; unreadable files skipped.
std::vector<Json> load_snapshots(const std::filesystem::path& snapshot_dir, std::string_view date);
// OPEN and CLOSE events of the positions seen to open and close.
std::vector<Json> recover_trades(const std::vector<Json>& snapshots);
// The ledger record of a CLOSE event.
Json recovered_close_record(const Json& close_event);

// History export through the bridge folder: writes the request, waits up to
// `timeout_s` for the answer (polled every 0.5 s) and merges it. Never throws.
void sync_history(const std::filesystem::path& bridge_dir, const std::filesystem::path& ledger, std::ostream& out,
                  double timeout_s = 10.0);
// Merges the advisor's answer into the ledger; counts (added, updated).
std::pair<int, int> process_history_data(const Json& answer, const std::filesystem::path& ledger, std::ostream& out);

// Tool mains (argument list with the tool's path first).
int parse_mt5_report_tool_main(const std::vector<std::string>& args);
int recover_ledger_from_snapshots_tool_main(const std::vector<std::string>& args);
int ledger_sync_mt5_history_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::learning
