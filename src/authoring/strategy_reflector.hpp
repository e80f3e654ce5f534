#pragma once
// The strategy reflector: one standard form for a strategy's evaluation
// (from the review page, a sandbox backtest or live results), the main
// reason for a failure, and the user prompts that ask the developer model to
// improve a plug-in's signal method or a strategy draft. Pure functions of
// their arguments; no model call, no file.

#include <string>

#include "base/json.hpp"

namespace pelmora::authoring {

// The score of a value between `low` (10 at or below) and `high`
// (`max_score` at or above); in between the whole part of its share of
// `max_score`, at least 5.
int reflector_scale(double value, double low, double high, int max_score = 100);

// {verdict, source, weaknesses, dimensions, hints}; source "gui", "sandbox",
// "live_pnl" or any other text. `raw_metrics` may be null.
Json normalize_evaluation(const std::string& source, const Json& raw_evaluation, const Json& raw_metrics = nullptr);

// SIGNAL_TOO_RARE, DIRECTION_WRONG, EXIT_INADEQUATE, RISK_TOO_HIGH or MULTI_FACTOR.
std::string classify_failure_mode(const Json& normalized);
// The guidance text of a failure mode (MULTI_FACTOR's for an unknown one).
std::string failure_guidance(const std::string& mode);

std::string build_reflect_sandbox_prompt(const std::string& strategy_id, const std::string& strategy_code,
                                         const Json& normalized_eval, const Json& raw_metrics);
std::string build_improve_draft_prompt(const Json& current_optimized, const Json& normalized_eval);
// The system text that goes with the draft prompt.
const std::string& improve_draft_system_prompt();

}  // namespace pelmora::authoring
