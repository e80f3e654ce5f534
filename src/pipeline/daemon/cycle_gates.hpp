#pragma once
// The three cycle-level gates a decision cycle passes before it looks at any
// single signal, each returning nothing (go on) or the outcome that ends the
// whole cycle:
//   1. the pre-checks: the floating-loss limit on the open position, then the
//      cycle's rollout mode;
//   2. the market-data delay gate: no trading on stale market data;
//   3. the retry and duplicate gate: the primary signal is not sent again
//      while its earlier dispatch is final, freshly acknowledged or timing out.
// Also the account figures the loss limits need (balance, open position and
// floating P&L), laid into the engine request when the run context loads.
//
// The retry gate reads and extends `data/execution_state.json`; a failure to
// save it reaches the caller and ends the cycle. The cooldown settings are
// read once per process (a value that is not a number logs a warning and
// takes its default).

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/effective_params.hpp"
#include "pipeline/daemon/cycle_records.hpp"

namespace pelmora::pipeline {

// The delay threshold when no tenant control and no rules file gives one.
inline constexpr double kDefaultMarketDataDelayGateMs = 2000.0;

// Adds to the engine request's account metrics what the terminal snapshot
// knows and the request lacks: `balance` (the snapshot's `account.balance`,
// when it is a number), `position_open` (`positions_all` not empty) and
// `floating_pnl` (equity minus balance when both are above 0, else the sum of
// the positions' `profit`). Never throws.
void _inject_account_balance_metrics(Json& engine_request, const Json& mt5_snapshot);

// Floating-loss limit, then `promotion_info.mode` = "full".
std::optional<PipelineOutcome> _evaluate_runtime_prechecks(PipelineRunContext& ctx,
                                                          const TenantRuntimeState& runtime_state);
// Writes `floating_pnl_pct` (percent, 2 decimals) into the account metrics;
// an outcome without execution report when the open position's floating loss
// reaches `max_daily_loss_pct` (default 5.0).
std::optional<PipelineOutcome> _check_floating_loss_limits(PipelineRunContext& ctx);

// The market-data delay gate ("MARKET_DATA_DELAY_GATE" above the threshold;
// a delay equal to the threshold passes).
std::optional<PipelineOutcome> _evaluate_market_data_delay_gate(PipelineRunContext& ctx);
// The first positive of: incident_controls.market_data_delay_gate_ms, the
// state's own market_data_delay_gate_ms, the rules file's freshness check,
// 2000 ms.
double _resolve_market_data_delay_gate_ms(const std::filesystem::path& project_root,
                                          const TenantRuntimeState& runtime_state);
// `config/data_quality_rules.json` under the root, read with _read_json_dict.
Json _load_data_quality_rules(const std::filesystem::path& project_root);
// The file's JSON object; an empty map when it is missing, unreadable, not
// JSON or not an object (read through the settings memo). Never throws.
Json _read_json_dict(const std::filesystem::path& path);

// The retry and duplicate gate on the primary signal. Throws
// std::runtime_error "pipeline state_path is not initialized" without a state
// path.
std::optional<PipelineOutcome> _evaluate_retry_outcome(PipelineRunContext& ctx);
// {state, last_ts, timeout_count} of an execution state entry.
Json _state_retry_meta(const Json& entry);

// The cooldown settings of this process (read on first use).
const core::ExecutionCooldownParams& pipeline_execution_cooldown_params();
// Reads them again on next use (tests).
void reset_pipeline_execution_cooldown_params();

// The symbol a gate's idle signal carries: the context's, else the engine
// request's, else "XAUUSD".
std::string _gate_symbol(const PipelineRunContext& ctx);

}  // namespace pelmora::pipeline
