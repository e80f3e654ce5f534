#pragma once
// Which strategy the system trades and what the session scheduler allows,
// lined up from the sources that may disagree: the configured strategy (the
// effective parameters), what the strategy runtime loaded, what the daemon
// routed, selected and executed in its last cycle (the runtime scheduler
// snapshot, or the runtime blackboard's scheduler section), and the
// dashboard's own fallback scheduler record. Each projection shows every
// layer side by side, the effective answer and the layer it came from.
// Both are pure: they read only their arguments and never fail on malformed
// input.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::dashboard {

struct StrategyProjectionInputs {
  Json catalog = Json::object();             // strategy id → display name
  Json effective_payload = Json::object();   // logs/effective_params.json (`strategy_type`)
  Json runtime_active = Json::object();      // the strategy runtime status's `active` view
  Json runtime_scheduler = Json::object();   // R: the runtime scheduler snapshot (or the blackboard section)
  Json scheduler_fallback = Json::object();  // F: the effective parameters' `runtime_scheduler`
  std::string config_revision;
  std::optional<double> effective_updated_at;
  Json loaded_set = nullptr;  // a list of loaded strategy ids, or null when unknown
};

// {configured, runtime, fallback, effective, current}
Json _normalize_strategy_projection(const StrategyProjectionInputs& in);

// {configured, runtime, fallback, effective, summary}
Json _build_session_scheduler_projection(const Json& decision_policy, const Json& runtime_scheduler,
                                         const Json& scheduler_fallback);
Json _normalize_session_scheduler_state(const Json& raw_scheduler, const Json& configured_scheduler,
                                        std::string_view source);

}  // namespace pelmora::dashboard
