#pragma once
// The agent decision policy applied to each instance signal before the
// signals are aggregated: the instance weight is boosted for a signal that
// follows the macro direction, damped against it, and damped again against
// the market structure while the interpreter advises restraint. Directions
// are never changed; a new-position signal whose weight ends at zero
// becomes a hold ("AGENT_POLICY_BLOCKED"). Every signal gets a policy trace.

#include "base/json.hpp"

namespace pelmora::routing {

// Changes the signals of the list in place, in order, and returns the list.
Json& _apply_agent_decision_policy(Json& strategy_signals, const Json& agent_context);

}  // namespace pelmora::routing
