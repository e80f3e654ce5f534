#pragma once
// The decision-policy routes: read and change the dashboard's decision
// policy inside the strategy market state. A minimum confidence in the
// `execution` section is first written into the override file
// (`min_confidence` percent, `min_confidence_threshold` ratio) and the
// strategy rules file (`risk_governor.min_confidence`, `last_updated`), both
// through the locked rule-file update; every accepted policy is then copied
// into the agent decision contract (source "gui_backend") for the pipeline.

#include <vector>

#include "base/json.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

// StrategyDecisionPolicyRequest: `profile` (text, optional) and the objects
// `macro`, `interpreter`, `risk`, `execution`, `router`, `session_scheduler`
// (each empty by default).
std::vector<BodyField> strategy_decision_policy_request_model();

// Writes the normalised threshold (0.5 to 0.95; percentages above 1) into
// both rule files and returns it. Throws core::ParamValueError for a value
// that is not a number, before anything is written.
double _persist_panel_min_confidence_threshold(const Json& value);

Json get_strategy_decision_policy();
Json update_strategy_decision_policy(const Json& body);

void mount_decision_policy_routes(Router& router);

}  // namespace pelmora::dashboard
