#pragma once
// The session scheduler route: the cycle's verdict for the current market
// session ("ASIA", "LONDON", "NEW_YORK", "OVERLAP" or "NORMAL") under the
// decision policy's session scheduler - which candidate strategies qualify
// under the session's policy, and whether new entries, additions and exits
// are allowed.
//
// Three modes: "hard_block" when the market context's route family is
// "blocked" (exits and reductions only), "soft_weight" while the scheduler
// is disabled (the default; the session only informs later scoring), and
// "hard_gate" when it is enabled (the allow-list, block-list and the
// session's policy decide on new entries).
//
// Pure; missing or malformed configuration falls back to the defaults of
// the decision policy, and nothing throws.

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "routing/route_candidates.hpp"

namespace pelmora::routing {

// {enabled, mode, current_session, current_session_profile,
// user_allowed_sessions, user_blocked_sessions, current_policy,
// qualified_strategy_ids, blocked_strategy_ids, candidate_strategy_ids,
// decision {allow_entry, allow_exit, allow_add_position, reduce_only,
// reason_code, reason_text}}. `policy` is the whole normalised decision
// policy; the market context gives session_bucket, session_mode and
// route_family.
Json _build_session_scheduler_route(const Json& policy, const Json& market_context, const StrategyIds& candidate_ids,
                                    const StrategyIds& compatible_candidates);

// Whether a strategy qualifies under a session policy: by id, by style
// group ("breakout" and "momentum" admit trend style, "composite" the
// composite strategy), else by the sessions its contract lists.
bool _strategy_matches_session_policy(std::string_view strategy_id, std::string_view session_bucket,
                                      const Json& session_policy);

}  // namespace pelmora::routing
