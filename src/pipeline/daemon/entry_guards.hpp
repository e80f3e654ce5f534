#pragma once
// The entry guards every OPEN on BUY or SELL passes after verification and
// before dispatch, in a fixed order, the first that blocks winning: the
// incident controls' `disable_new_open`, the kill switch, the binding macro
// direction, the structural hard conflict, the falling-knife hard reject,
// the daily realised loss, the account's total loss, the open-position
// count, the single-entry rules and the live open guard. A block marks the
// signal's execution state "REJECTED" and returns the rejection outcome; a
// signal that passes may still leave with a limit or pullback entry style
// that the falling-knife detector forced on it.
//
// The falling-knife detector measures, in ATR units, whether an entry would
// go against strong recent momentum; it reads the momentum from the cycle's
// unified market context and never fails. The pending-entry re-check uses it
// too.

#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "pipeline/daemon/cycle_records.hpp"

namespace pelmora::pipeline {

// A rejection outcome, or nothing when the signal may be dispatched. A failed
// write of the execution state throws.
std::optional<PipelineOutcome> _evaluate_guard_outcome(PipelineRunContext& ctx);

// {risk_level, momentum_direction, momentum_strength_pct, bar_timeframe,
//  should_force_pullback, should_reject_open, reason} for an entry on
// `signal_side` under the context's market. Never throws.
Json _detect_falling_knife_risk(const PipelineRunContext& ctx, const std::string& signal_side);

// Where the detector gets the cycle's unified market context (its map form
// with `momentum`, `regime`, `session_mode`, `counter_trend_risk`):
// (agent context, engine request, market snapshot) -> context. By default
// the routing area's 5-second market-context cache; nullptr restores it.
using FallingKnifeMarketContext = std::function<Json(const Json&, const Json&, const Json&)>;
void set_falling_knife_market_context(FallingKnifeMarketContext resolver);

}  // namespace pelmora::pipeline
