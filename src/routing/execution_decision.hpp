#pragma once
// The execution decision: who the route selected, who owns the entry that
// may be opened and who executes it, and why; plus the identity and market
// view resolutions the cycle shares, and where the governing position
// limits come from (the runtime policy sources record).

#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "routing/cycle_records.hpp"

namespace pelmora::routing {

// The parts of a decision cycle's run context these resolutions read.
struct RuntimeDecisionInputs {
  const Json& signal;
  const Json& aggregated_intent;
  const Json& scheduler_snapshot;
  const Json& agent_context;
  const Json& engine_request;
};

// A canonical market snapshot older than this is rebuilt.
inline constexpr double kCanonicalSnapshotMaxAgeSec = 1800.0;

// The fifteen fields in order: decision, action, side, selected_strategy_id,
// selected_instance_id, entry_owner_strategy_id, entry_owner_instance_id,
// executed_strategy_id, executed_instance_id, reason, confidence,
// route_family, market_family, entry_family, fit_reason.
Json _build_execution_decision(const Json& action, const Json& side, std::string_view selected_strategy_id,
                               std::string_view selected_instance_id, std::string_view entry_owner_strategy_id,
                               std::string_view entry_owner_instance_id, std::string_view reason,
                               const Json& confidence, const Json& route = nullptr,
                               const Json& canonical_market_snapshot = nullptr, const Json& selection = nullptr);

// (instance id, strategy id) of a route's selection with fallbacks: the
// selection's winner, else the route's selected ids, else the fallbacks; a
// "route_order" selection without a winner selected no one ("", "").
std::pair<std::string, std::string> _resolve_route_selected_identity(const RouteSelection& route,
                                                                     std::string_view fallback_strategy_id = "",
                                                                     std::string_view fallback_instance_id = "");
std::pair<std::string, std::string> _resolve_route_selected_identity(const Json& route,
                                                                     std::string_view fallback_strategy_id = "",
                                                                     std::string_view fallback_instance_id = "");
// The same with the cycle's selected ids as the fallbacks.
std::pair<std::string, std::string> _resolve_runtime_selected_identity(const RuntimeDecisionInputs& ctx,
                                                                       const RouteSelection& route);
// `route_snapshot` when it is a map, else the aggregated intent's route.
std::pair<std::string, std::string> _resolve_runtime_selected_identity(const RuntimeDecisionInputs& ctx,
                                                                       const Json& route_snapshot);
// (entry owner instance id, entry owner strategy id).
std::pair<std::string, std::string> _resolve_runtime_execution_owner(const RuntimeDecisionInputs& ctx);
// True for an empty snapshot never; for a non-empty one older than 1800 s,
// or whose `generated_at` is missing or carries no UTC offset.
bool _canonical_snapshot_is_stale(const Json& snapshot);
Json _resolve_runtime_canonical_market_snapshot(const RuntimeDecisionInputs& ctx);
// {storage_root, config_dir, override_config_path, effective_config_path,
// params: {name: {value, source}}}.
Json _build_runtime_policy_sources();
// The cycle's execution decision at this point, over the aggregated
// intent's existing one (its extra keys and decision_source kept).
Json _synthesize_runtime_execution_decision(const RuntimeDecisionInputs& ctx, std::string_view source,
                                            std::string_view fallback_reason = "",
                                            const Json& route_snapshot_override = nullptr);

}  // namespace pelmora::routing
