#pragma once
// Signal aggregation: the cycle's instance signals become one signal and the
// `aggregated_intent` record that explains how. In three phases:
//  1. entry policy and selection mode, the entry owner (the one instance
//     that may open under single entry), the duplicate-strategy block, the
//     signal arbitrator under the regime-directed policy (failing closed:
//     every signal holds), the owner failover, instance health and vote
//     weights;
//  2. every signal restated as an opportunity under the cycle's execution
//     constraint, the weighted net score with the cross-strategy correlation
//     adjustment, the selected signal, the hold decision, the aggregated
//     opportunity and the composite fallback of range and uncertain markets;
//  3. the aggregated signal's identity ("<base id>__agg_<8 hex>" with several
//     instance signals), selected instance and entry owner written back into
//     the route and its selection, the execution decision and the record.
//
// The route of the scheduler snapshot (and its selection record) is changed
// in place, so later stages see the owner and winner written here. Process
// memory: the count of consecutive arbitrator failures (an ERROR line on
// each, a CRITICAL line from the third, in `logs/gold_trader.daemon.log`).
// Runs on the cycle's thread only.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "risk/intelligence_hub.hpp"
#include "risk/signal_arbitrator.hpp"

namespace pelmora::routing {

struct AggregationServices {
  // The cycle's pre-trade performance factors, stored in the agent context
  // when loaded.
  std::function<Json(Json& agent_context)> load_performance_factors;
  // Applies the pre-trade performance profile to an OPEN signal in place
  // (signal, agent context, route, factors).
  std::function<void(Json& signal, const Json& agent_context, const Json& route, const Json& factors)>
      apply_performance_profile;
  // One selection-trace line (project root, stage, route, selection, extra).
  std::function<void(const std::filesystem::path& root, std::string_view stage, const Json& route,
                     const Json& selection, const Json& extra)>
      trace_selection_state;
  // The signal arbitrator: {accepted, rejected, meta}; throws on failure.
  std::function<Json(const Json& payload, const std::string& regime, const risk::ArbitrationOptions& options)>
      arbitrate;
  // Instance health of the snapshot's instances from recent closures.
  std::function<risk::HealthMap(const std::filesystem::path& root, const std::vector<Json>& instances)> refresh_health;
};
const AggregationServices& default_aggregation_services();

// (list holding the one aggregated signal, aggregated intent). An empty
// `project_root` skips the duplicate-strategy block, instance health, vote
// weights, the correlation adjustment and the selection trace.
// `scheduler_snapshot`'s route is changed in place; the agent context gets
// the performance factors. An agent context without a route of its own
// shares the snapshot's (the intent's agent summary shows that route); one
// holding an equal copy shares it too and gets the changed route. The
// signals are taken whole (a list handed over is moved, not copied).
std::pair<Json, Json> _aggregate_instance_signals(Json strategy_signals, Json& scheduler_snapshot,
                                                  Json& agent_context, const std::filesystem::path& project_root,
                                                  const AggregationServices& services = default_aggregation_services());

// The arbitrator call with the route's limits and posture gate.
Json _call_signal_arbitrator(const Json& arbitration_payload, const std::string& regime,
                             const std::string& route_family, const Json& garbage_allowed_types,
                             double garbage_size_multiplier,
                             const AggregationServices& services = default_aggregation_services());

// Consecutive arbitrator failures of this process; the reset is for tests.
int signal_arbitrator_failure_count();
void reset_signal_arbitrator_failures();

}  // namespace pelmora::routing
