#pragma once
// The routed scheduler snapshot: the cycle's route applied to the scheduler
// snapshot. It builds the route, decides which strategies' instances take
// part and in which order, takes out the strategies live performance
// governs out and marks those it down-weights, lets one strategy of a
// conflict group through (unless the group allows stacking), weights every
// strategy and instance, and has the route-order selection name the entry
// owner: the best eligible instance of the highest-ranked strategy that has
// one.
//
// The input snapshot is never changed; the result is a copy in which the
// routing keys are set (`route`, `instances`, selected ids, weight maps,
// mode, arbiter, reason, active ids, strategy-instance map), depending on
// the exit taken: a blocked route, at most one instance, no candidate left,
// or routed. The agent decision context gains the route's keys
// (`m1_loosening`, `suppressed_strategy_intents`, `performance_factors`).
//
// Reads the unified strategy state when the snapshot lists no instances or
// carries a legacy selected id (failures ignored), the live performance
// factors, and the instances' health from the intelligence hub under the
// runtime root (a failure scores without health). Writes one selection
// trace record under the runtime root. Errors of the route builder and of
// the compatibility and fit checks reach the caller.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "routing/route_candidates.hpp"

namespace pelmora::routing {

// `project_root` is the daemon's runtime root: the intelligence hub reads
// its closures there and the selection trace is written there (an empty
// root scores without health and traces nothing).
// `previous_suppressed_intents`: the previous cycle's suppressed strategy
// intents, handed to the route builder.
// The snapshot is taken by value: a caller done with it moves it in.
Json _route_scheduler_snapshot(Json scheduler_snapshot, Json& agent_context, const Json& engine_request,
                               const std::filesystem::path& project_root = {},
                               const Json& previous_suppressed_intents = Json::array());

// Instance route metadata: conflict groups (trimmed, lower case) and
// whether the instance allows stacking with its own groups, from its
// `template_snapshot`, else that template's `coordination_contract`.
struct InstanceRouteMeta {
  std::vector<std::string> conflict_groups;
  bool allow_same_group_stack = false;
};
InstanceRouteMeta _instance_route_meta(const Json& instance);

// The kept strategies in order, and each suppressed strategy with the
// strategy that owns its conflict signature. `available_by_strategy` maps a
// strategy id to its instance records (a list).
std::pair<StrategyIds, Json> _dedupe_route_candidates_by_conflict_signature(const StrategyIds& strategy_ids,
                                                                            const Json& available_by_strategy);

// The performance governance of one strategy from the factors' `strategy`
// bucket (its row under the id in lower case): taken out on "block" or a
// multiplier at most 0.05, down-weighted on "downweight" or a multiplier
// below 1, favoured on "favor". `control` is the survival control
// {decision, live_multiplier, reason, candidate_action}, null when none.
struct RouteGovernance {
  bool excluded = false;
  bool downweighted = false;
  std::string exclusion_reason;
  Json control;
};
RouteGovernance _govern_route_strategy(const Json& strategy_bucket, const std::string& strategy_id);

// Route and execution weights of the kept strategies (by index): the rank
// weight at each one's position among `positions` (6 decimals), and the
// rank weights resolved for the kept count; with survival controls, both
// scaled by each control's multiplier other than 1 and the execution
// weights renormalised.
struct RouteWeights {
  std::vector<double> route;
  std::vector<double> execution;
};
RouteWeights _resolve_route_weights(const StrategyIds& kept, const StrategyIds& positions, const Json& rank_weights,
                                    const Json& survival_controls);

// Copies of one strategy's instances weighted from the strategy's weight:
// base x own weight / the sum of the positive own weights (the count when
// that sum is 0), an instance without weight counting 1; 6 decimals.
Json _weight_strategy_instances(const Json& members, double base_weight);

// The families the dynamic rescue tries, in order: the route family ("range"
// for a "trend" route in a RANGING or TRANSITION regime), or "uncertain",
// "range", "trend" when that is "uncertain" or empty or the regime is
// TRANSITION.
std::vector<std::string> _route_rescue_families(const std::string& route_family, const std::string& regime);

// True for "range", "uncertain" and "range_loosening".
bool _route_prefers_candidate_pool(std::string_view route_family);

// The route-order selection over selection rows: {passed, reason,
// winner_strategy_id, winner_instance_id, winner_score, runner_up_score,
// selection_margin, ranked_candidates, selection_mode "route_order"}.
Json _select_route_order_strategy(const StrategyIds& ordered_strategies, const Json& selection_rows);

// The selection rows of the routed instances (each with instance_id and
// strategy_id) under the route, scored with the instances' health from the
// intelligence hub under `project_root`; then the selection, and one trace
// record "route_scheduler_snapshot" under `project_root`.
Json _score_and_select_route_order(const Json& routed_instances, const StrategyIds& kept_strategies,
                                   const Json& route, const std::filesystem::path& project_root);

// The running instances of a unified state, in its order, and the running
// instance of each strategy (canonical id -> instance id, the last one
// listed). Kept for the state last asked about, by the identity of its
// shared value (a state read afresh is a new value), so a state that stands
// is not gone through again each cycle. One entry; the entry holds its state.
struct RunningInstances {
  Json list = Json::array();
  std::map<std::string, std::string> owner_by_strategy;
};
std::shared_ptr<const RunningInstances> _running_instances_of(const std::shared_ptr<const Json>& state);

}  // namespace pelmora::routing
