#pragma once
// The trade plan of one strategy instance when routing keeps several: the
// instance's own signal generator runs over the cycle's bars, with the
// instance's parameter overrides, the system's route hints and the base
// plan's direction hint, and its signal is mapped onto a copy of the base
// plan. Also the price-target overrides an instance may set on any plan: a
// stop-loss at a multiple of the ATR, a take-profit at a reward-to-risk
// multiple.
//
// Nothing here throws: a plan that cannot be built is reported through the
// metadata's `error`. Safe to call from several threads at once: each call
// works on its own copies; the bars are read only.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "indicators/bar.hpp"
#include "routing/cycle_records.hpp"

namespace pelmora::routing {

// The cycle's bars, made ready once before any instance plan is built.
using InstancePlanBars = CycleBars;

// Error texts of a plan that cannot be built (the renderer prefixes them
// with "INSTANCE_PLAN_FAILED:").
inline constexpr const char* kPlanBarsUnavailable = "bars_unavailable";
inline constexpr const char* kPlanSignalInvalid = "generator_signal_invalid";

// The parameters handed to the instance's generator: its overrides plus
// `_system_route_family` and `_system_regime` (when the route names a
// family) and `_llm_direction` / `_llm_confidence` (when the base plan's
// direction, else side, is BUY, LONG, SELL or SHORT at a confidence above 0.3).
Json _instance_generator_params(const Json& instance, const Json& scheduler_snapshot, const Json& base_plan);

// What of those parameters is the same for every instance of a
// cycle (the route's hints and the base plan's direction): the keys set on
// the overrides, in the order they are set.
struct InstanceGeneratorHints {
  std::vector<std::pair<std::string, Json>> entries;
  static InstanceGeneratorHints of(const Json& scheduler_snapshot, const Json& base_plan);
};
// The instance's overrides with the hints set on them.
Json _instance_generator_params(const Json& instance, const InstanceGeneratorHints& hints);

// (plan, metadata). Metadata: {trace_id, reason, counter_direction_allowed}
// for a plan; {error} when none can be built ("bars_unavailable",
// "generator_analyze_failed:<strategy_id>:<detail>"); empty, with no plan,
// for an instance without a strategy id. `scheduler_snapshot` supplies the
// routed `route`; `base_plan` is the engine request's plan, taken by value
// so that a caller done with it can hand it over (the plan is made from it).
// `hints`, when given, must be `InstanceGeneratorHints::of` the same
// snapshot and base plan (made once for several instances).
std::pair<std::optional<Json>, Json> _build_strategy_specific_ai_plan(const InstancePlanBars& bars,
                                                                      const Json& instance,
                                                                      const Json& scheduler_snapshot,
                                                                      Json base_plan,
                                                                      const InstanceGeneratorHints* hints = nullptr);

// Moves the plan's `sl_price` (`atr_sl_mult` x the indicators' `atr14`) and
// `tp_price` (`tp_rr` x the risk distance) in place; returns the keys it
// applied, in that order. Unusable inputs change nothing.
std::vector<std::string> _apply_price_target_overrides(Json& plan, const Json& param_overrides);

}  // namespace pelmora::routing
