#pragma once
// Statistics of the trader state's recent closures (`recent_closures`, at
// most the last 40 rows) that every trader-state load recomputes: the win
// rate, the loss streak and the day's realised loss; the latest trailing-stop
// telemetry; and the mirrors of account and shadow-system figures on the
// position book's blackboard.
//
// Only effective rows count: maps whose `source` (lower case) is not
// "pipeline_close_detection", whose `close_action` (upper case) does not start
// with "PIPELINE_MT5_", and whose `pnl` reads as a number.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::positions {

inline constexpr int kRecentClosureRows = 40;

bool is_effective_closure_row(const Json& row);

// The effective rows in stored order; with a strategy id, only rows whose
// trimmed `strategy_id` equals it. The last `max_rows` of them, or all when
// max_rows <= 0.
std::vector<Json> _recent_closure_rows(const Json& state, int max_rows = kRecentClosureRows,
                                       const std::optional<std::string>& strategy_id = std::nullopt);

// Over the last 40 effective rows, leaving out |pnl| < 1e-9: the share of
// rows with pnl > 0; 0.0 when none remain.
double _recent_closure_win_rate(const Json& state);

// Walking from the newest row: each negative pnl adds one, the first pnl of 0
// or more ends the walk; rows whose pnl is no number are skipped.
int _recent_loss_streak_from_rows(const std::vector<Json>& rows);
int _recalc_consecutive_losses_from_recent(const Json& state, int max_rows = kRecentClosureRows);

// The one place where `consecutive_losses` and `daily_loss_pct` are
// recomputed: the streak of the last 40 effective rows, and the realised loss
// since today's UTC midnight over the last 100 effective rows in percent of
// the balance (else the equity), 4 decimals, 0.0 without a loss. With no rows
// the daily loss stays; a row whose `ts` is not a number leaves it as it was
// (0.0 when the state had none). Returns the streak.
int _sync_consecutive_losses_from_recent(Json& state);

// The last trailing telemetry (`logs/trailing_telemetry_latest.json`, else
// its `.tmp` sibling when the file is damaged); an empty map when there is
// none or it is not a map. Failures are logged to the daemon log.
Json _load_latest_trailing_telemetry();

// Each given value is written to the position book's blackboard: namespace
// `Shadow_System` keys position_open, total_trades, total_pnl, win_rate;
// namespace `Account` keys balance and equity.
void _update_shadow_system(std::optional<Json> position_open = std::nullopt,
                           std::optional<Json> total_trades = std::nullopt,
                           std::optional<Json> total_pnl = std::nullopt, std::optional<Json> win_rate = std::nullopt);
void _update_account_state(std::optional<Json> balance = std::nullopt, std::optional<Json> equity = std::nullopt);

}  // namespace pelmora::positions
