#pragma once
// Progress against the system's two end-state gates (maximum drawdown and
// autonomy rate), from the closed rows of `logs/trading_ledger.ndjson` under
// the storage root (a `CLOSE` action or a close time; `OPEN` rows never
// count), in three rolling UTC windows ending now: `window_day` (1 day),
// `window_week` (7) and `window_month` (30).
//
// Each window: `realized_pnl`, `closed_trades` and `closed_trade_count`,
// `win_rate_pct`, `profit_factor` (999.0 with profit and no loss, 0.0
// without trades), `max_drawdown_pct` (the largest fall of the running
// realised equity, in percent of its running peak; the equity starts at the
// account balance, 10,000, less the window's P&L), `autonomy_rate_pct` (the
// share of closed trades the engine opened: rows naming a strategy,
// `strategy` else `strategy_id`, other than "manual"; null without trades),
// `consecutive_loss_max`, `manual_trade_days_count` and
// `autonomous_trade_days_count` (distinct UTC days with such trades).
// Thresholds: `max_drawdown_pct` 10.0 and `autonomy_rate_pct` 85.0, each
// overridable by `goal_targets` of `app_config.json`. `gates` are judged on
// the month window; an absent current value fails its gate.

#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace pelmora::evolution {

inline constexpr double kAccountBalanceDefault = 10000.0;

// {generated_at, tenant_id, thresholds, window_day, window_week,
// window_month, gates {all_passed, max_drawdown_pct, autonomy_rate_pct:
// {current, threshold, passed}}}.
Json aggregate_goal_targets(const std::filesystem::path& root, const std::string& tenant = "default",
                            std::optional<base::SysTime> now = std::nullopt);

}  // namespace pelmora::evolution
