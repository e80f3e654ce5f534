#pragma once
// The candidate operations of routing: rank weights, merging configured and
// running strategies, ranking candidates for a route family, widening an
// "uncertain" route, falling back to the running strategies, and matching a
// strategy to a route family. Pure functions of their arguments and of the
// strategy contracts. Ids come back canonical; inputs that are not lists
// count as empty, and nothing throws.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::routing {

using StrategyIds = std::vector<std::string>;

// `count` weights from the first `count` of `rank_weights` (empty or
// negative ones as 0, padded with zeros): each its share of the sum (6
// decimals), or 1/count (4 decimals) each when they sum to 0 or less. An
// empty list for a count of 0 or less.
std::vector<double> _resolve_rank_weights(const Json& rank_weights, int count);

// Canonical ids of the configured candidates, then of the running ids, each
// at its first occurrence.
StrategyIds _merge_route_candidate_ids(const StrategyIds& configured_candidate_ids, const StrategyIds& running_ids);

// Canonical ids (first occurrence) ordered by: fit score in the fit map,
// route-family alignment, type priority for the family (equal for all on an
// "uncertain" family), position among the configured candidates (the later
// one for a repeat; 10000 when absent), the id.
StrategyIds _rank_route_candidate_ids(const StrategyIds& candidate_ids, std::string_view route_family,
                                      const Json& candidate_fit_map = Json::object(),
                                      const StrategyIds& configured_candidates = {});

// The running base candidates (all of them when nothing runs), then the
// router's "trend" and "range" primaries with their first two supports,
// each when running (or nothing runs) and not yet listed.
StrategyIds _expand_uncertain_route_candidates(const Json& router, const StrategyIds& base_candidates,
                                               const StrategyIds& running_ids = {});

struct RunningFallback {
  StrategyIds candidates;
  StrategyIds compatible;
};
// The running strategies that suit the first family of the route's family
// order, with the regime-compatible ones among them.
RunningFallback _resolve_running_strategy_fallback(const StrategyIds& running_ids, std::string_view route_family,
                                                   std::string_view regime, double regime_confidence,
                                                   std::string_view session_mode);

// The route-family compatibility of the strategy contracts.
bool _strategy_id_matches_route_family(std::string_view strategy_id, std::string_view route_family);

// Text items of a JSON list (numbers and others as their text; nulls
// skipped); an empty list for anything else.
StrategyIds route_id_list(const Json& values);

}  // namespace pelmora::routing
