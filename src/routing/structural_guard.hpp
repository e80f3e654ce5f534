#pragma once
// The directional guards' tests: the macro binding conflict, the structural
// side conflict, and the structural hard-conflict guard record the agent
// decision context arms once per cycle. The rejection outcomes the entry
// guards build from them live with the pipeline.

#include <string>

#include "base/json.hpp"

namespace pelmora::routing {

// Interpreter advice values that arm the structural guard.
inline constexpr const char* STRUCTURAL_HARD_BLOCK_ADVICES[] = {"AVOID", "LIMIT_ONLY", "WAIT_CONFIRMATION",
                                                                "BLOCK_COUNTER_TREND"};

// LONG against SELL or SHORT against BUY (any case; null reads NEUTRAL/NONE).
bool _binding_side_conflicts(const Json& binding_direction, const Json& signal_side);
// Both BUY or SELL (any case) and different.
bool _structural_side_conflicts(const Json& structural_side, const Json& signal_side);
// BUY, SELL or NONE from a given side, else the dominant direction and
// continuation bias.
std::string _resolve_structural_side(const Json& structural_side, const Json& dominant_direction,
                                     const Json& continuation_bias);

// The guard record: enabled, macro_authority, binding_direction,
// structural_side, dominant_direction, continuation_bias, execution_advice,
// counter_trend_risk, same_side_votes, opposite_side_votes, reason.
Json _build_structural_hard_conflict_guard(const Json& macro_context, const Json& interpreter_context);

}  // namespace pelmora::routing
