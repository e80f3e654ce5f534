#pragma once
// The small adapters the position book uses for shared services: its own
// runtime blackboard, the runtime drawdown and the account's total-loss stop,
// the volatility multiplier, and the decision state machine that tracks each
// decision id from signal to fill.
//
// None of them throws to its caller; failures are logged to the daemon log
// where stated and answered with a default.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/blackboard.hpp"

namespace pelmora::bridge {
class TradingStateMachine;
}

namespace pelmora::positions {

// ---- blackboard ----

// The position book's blackboard: `blackboard_state.json` of the application
// folder (not the shared one under the data folder).
std::shared_ptr<core::Blackboard> _get_runtime_blackboard();
// Stores namespace.key = value; false (and the daemon-log line
// "[BLACKBOARD_SYNC] update <ns>.<key> failed: <error>") on failure.
bool _runtime_blackboard_update(const std::string& ns, const std::string& key, const Json& value);
// Several keys written with one save of the file; a failure logs the line
// above for each key and gives false.
bool _runtime_blackboard_update_many(std::vector<core::BlackboardEntry> entries);

// ---- drawdown and the total-loss stop ----

struct DrawdownReading {
  double pct = 0.0;           // 4 decimals
  std::string source = "NONE";  // BLACKBOARD_CURRENT_DRAWDOWN, OPS_MAX_DRAWDOWN_GATE or NONE
};
// The larger of `Risk_Commissar.current_drawdown_pct` of the application
// folder's blackboard file and `sections.goals.gates.max_drawdown_pct.current`
// of `tenants/default/ops/system_state.json` there, each as an absolute value
// and only above 0 (the blackboard on a tie); unreadable files are skipped.
DrawdownReading _read_runtime_drawdown_snapshot();

// {threshold_pct, current_pct, current_source, active}: the threshold is the
// effective parameter `account_total_loss_stop_pct` (30.0; zero or empty
// gives 0); the current value the largest of the state's
// `intraday_drawdown_pct` and `daily_loss_pct` (absolute, above 0, at most
// 100, and only while the state's equity, else balance, is above 0) and the
// runtime drawdown. Active when the threshold is above 0 and reached.
Json _get_total_loss_stop_snapshot(const Json& state = Json::object());

// ---- volatility ----

// The market context's volatility multiplier; any failure gives
// {multiplier 1.0, vol_ratio 1.0, regime UNKNOWN}.
Json _get_vol_multiplier();

// ---- decision state machine ----

// The process's machine over the application root (APP_ROOT) with the
// execution state file `data/execution_state.json` of the storage root and
// the ledger callback on the application root, created on first use. A
// creation failure is logged ("state machine init failed: <error>") and
// remembered: the process then runs without a machine.
std::shared_ptr<bridge::TradingStateMachine> _get_trading_state_machine();

// Moves a decision (its id is the trace id) to `to_state` with the reason and
// metadata. Nothing happens for an empty id or without a machine. A repeated
// move from EXECUTING to EXECUTING is ignored silently; any other failure
// logs "state transition failed: decision=<id> to=<state> err=<error>".
void _transition_decision_state(const std::string& decision_id, std::string_view to_state,
                                const std::optional<std::string>& reason = std::nullopt,
                                const Json& metadata = Json::object());
// The move to `to_state`, then to IDLE with reason "COMPLETE" and the same
// metadata.
void _close_decision_state(const std::string& decision_id, std::string_view to_state,
                           const std::optional<std::string>& reason = std::nullopt,
                           const Json& metadata = Json::object());

// Forgets the machine or its remembered failure (tests).
void reset_trading_state_machine();

}  // namespace pelmora::positions
