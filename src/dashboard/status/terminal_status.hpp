#pragma once
// The expert advisor's `terminal_status.json`: the terminal's own account of
// the open positions and the dashboard's heartbeat of the bridge.
//
// The file lies in the bridge folder of the terminal's files folder, in the
// current layout `pelmora/bridge/from_ea/terminal_status.json` or the older
// `pelmora/bridge/terminal_status.json`; the newer of the two is read (the
// `from_ea` one on a tie). A file above 512 KiB is refused unread, also when
// it grows past the limit while it is read. Position rows come out in one
// form ({ticket, side BUY/SELL, volume, entry, sl, tp, pnl} over the raw
// row's other fields); the open-position count follows a fixed precedence.
// Anomalies go to `logs/position_status_alerts.ndjson`, the same one at most
// once per 30 s.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

constexpr std::uintmax_t kTerminalStatusMaxBytes = 524288;
constexpr double kPositionAlertWindowSec = 30.0;

std::optional<fs::path> _resolve_terminal_status_file(const fs::path& mt5_dir);
// (file, record); the files folder defaults to core's terminal folder.
std::pair<std::optional<fs::path>, std::optional<Json>> _read_terminal_status_snapshot(
    const std::optional<fs::path>& mt5_dir = std::nullopt);
// The same record shared: parsed once per change of the file (kept while
// the file keeps its identity, or its bytes when it has not settled), never
// changed in place; null when there is no readable record.
struct TerminalStatusSnapshot {
  std::optional<fs::path> file;
  std::shared_ptr<const Json> record;
};
TerminalStatusSnapshot _terminal_status_snapshot_shared(const std::optional<fs::path>& mt5_dir = std::nullopt);
std::optional<Json> _normalize_terminal_status_position(const Json& raw);
std::vector<Json> _extract_terminal_status_positions(const Json& payload);
// Absent: undetermined.
std::optional<long long> _terminal_status_positions_count(const Json& payload);
std::optional<long long> _read_terminal_status_positions_count();

fs::path _position_status_alert_file();
// `details` is a map of the caller's named details.
void _emit_position_status_alert(std::string_view reason, const Json& details);
// Test seam: forgets the last alert.
void reset_position_status_alert_state();

}  // namespace pelmora::dashboard
