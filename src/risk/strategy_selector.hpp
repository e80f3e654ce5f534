#pragma once
// Single-best selection: one winning strategy out of a route's candidate
// rows, either strictly (the winner must clear a minimum score and beat the
// runner-up by a margin) or in candidate-pool mode (the same gates only on
// an uncertain route with two or more candidates). Stateless; rows that are
// not maps or are not marked `eligible` are ignored; numbers that are
// absent, empty or unreadable count as 0. Nothing throws.

#include <string_view>

#include "base/json.hpp"

namespace pelmora::risk {

// Selection result, keys in this order: passed, reason, winner_strategy_id,
// winner_instance_id, winner_score, runner_up_score, selection_margin (4
// decimals), ranked_candidates (the eligible rows in ranking order). Reasons:
// NO_ELIGIBLE_CANDIDATE, WINNER_SCORE_TOO_LOW, NO_DECISIVE_WINNER,
// SINGLE_BEST_IN_FAMILY; in pool mode CANDIDATE_POOL_SCORE_TOO_LOW,
// CANDIDATE_POOL_NO_DECISIVE_WINNER, CANDIDATE_POOL_DYNAMIC.

// The eligible rows sorted by (selection score, health_score, signal_score,
// strategy id text), highest first; rows equal in all four keep their order.
// The selection score is final_score + 0.25 x route fit + 0.02 x route
// priority, 4 decimals; the row's own `route_fit_score` and `route_priority`
// win over the registry's values when the keys are present.
Json rank_candidate_strategies(const Json& candidate_rows, std::string_view route_family = "");

// The selection score of one row (as above).
double candidate_selection_score(const Json& row, std::string_view route_family = "");

Json select_single_best_strategy(const Json& candidate_rows, std::string_view route_family = "",
                                 double min_entry_score = 0.68, double min_margin = 0.08);

Json select_candidate_pool_strategy(const Json& candidate_rows, std::string_view route_family = "",
                                    double min_entry_score = 0.55, double min_margin = 0.02);

}  // namespace pelmora::risk
