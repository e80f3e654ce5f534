#pragma once
// The pipeline's side of the runtime open guard: once per cycle, the account
// risk metrics from the realised recent closures go into the engine request,
// then the guard is refreshed from the terminal snapshot and the trader-state
// mirror and saved (close detection, ticket-to-strategy map, positions).
//
// A close is booked only when the previous first ticket is gone from the
// whole of the terminal's position list: a list whose order changed books
// nothing. Recent closures never freeze: every refresh merges the trader
// state's realised rows newer than the guard's newest `ts` (last 40 kept).

#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace pelmora::pipeline {

inline constexpr std::size_t kGuardRecentClosureRows = 40;

// The trader-state mirror `data/bridge/state/agent_state.json` under the
// root as a map (bounded read); an empty map when missing, unreadable, not
// JSON or not an object. Never throws.
Json _load_agent_state_snapshot(const std::filesystem::path& project_root);

struct SnapshotPosition {
  bool position_open = false;
  long long position_ticket = 0;
  std::string position_side;
};
// The first position of the snapshot's `positions_all`.
SnapshotPosition _extract_snapshot_position(const Json& mt5_snapshot, const Json& engine_request = Json::object());

// Merges and saves the guard; returns the saved map. A failed save throws.
Json _refresh_runtime_open_guard_state(const std::filesystem::path& project_root, const Json& mt5_snapshot,
                                       const Json& engine_request);

// The realised recent closures, oldest first: the guard's list when present
// and not empty, else the trader-state mirror's.
Json _load_recent_closures(const std::filesystem::path& project_root);
// Trailing losses, newest first; unreadable pnl rows are skipped.
int _loss_streak(const Json& rows);
// Share of rows with pnl above 0 (unreadable rows count in the divisor).
double _hit_rate(const Json& rows);
// Sets `account_metrics.consecutive_losses` and `daily_realized_loss_pct`.
void _inject_account_risk_metrics(Json& engine_request, const std::filesystem::path& project_root);

}  // namespace pelmora::pipeline
