#pragma once
// The dashboard's decision policy: the user's contract for how the agents
// and strategies work together (macro gate, interpreter bias, risk
// governance, aggregation, session scheduler, route families). Every reader
// and writer of the strategy market state passes the stored policy through
// `_normalize_decision_policy`, which rebuilds a complete policy from the
// defaults and never fails on stored data.
//
// The pipeline keeps its own normaliser (routing/decision_policy.hpp) for
// the copy it reads; the two share the coercion of flags and bounded ratios
// and keep their own defaults and rules.

#include "base/json.hpp"

namespace pelmora::dashboard {

// The default policy; `execution.min_confidence` is the effective minimum
// confidence at the time of the call.
Json _default_decision_policy();
Json _default_session_scheduler_policy();
// A complete policy from anything (a non-map counts as empty).
Json _normalize_decision_policy(const Json& value);
// `execution.min_confidence` set to the effective minimum confidence
// (0.5 to 0.95). Changes `policy` in place and returns it.
Json& _sync_decision_policy_min_confidence(Json& policy);
// The effective minimum confidence (0.7 when it cannot be read).
double effective_min_confidence();

}  // namespace pelmora::dashboard
