#pragma once
// The lot size of an opening signal before it is dispatched: the live volume
// plan of the risk area, then in a fixed order the trading session's risk
// scale, the entry size scale, the instance's health scale, the
// cross-strategy correlation adjustment and the interpreter bias, capped by
// the per-instance risk budget. Every applied factor is recorded on the
// signal. Lots are quantised to the broker's lot step in decimal arithmetic,
// halves rounded up.

#include <filesystem>

#include "base/json.hpp"
#include "pipeline/dispatch/dispatch_records.hpp"

namespace pelmora::pipeline {

// A lot size with at most 2 decimals: the value (0 when it does not read as
// a number) as a whole number of `lot_step` (effective parameter, 0.01 when
// 0 or empty), halves up, raised to `min_lot` (default: the step) when
// `enforce_min`. A value of 0 or below gives 0.0 whatever `enforce_min` says.
double _quantize_open_lots(const Json& value, bool enforce_min = false);

// Sizes an OPEN signal in place (any other action is left untouched). An
// instance whose health scale is 0 or below becomes a HOLD with
// reject_reason "HEALTH_SHADOW_ONLY". Failures of the volume plan reach the
// caller.
void _apply_live_volume_plan(Json& signal, const std::filesystem::path& project_root,
                             const Json& aggregated_intent = Json());
// The same on the dispatch request read from `signal`: the request's figures
// (lots, the plan's figures, a shadow-only HOLD) follow the signal's.
void apply_live_volume_plan(DispatchRequest& request, Json& signal, const std::filesystem::path& project_root,
                            const Json& aggregated_intent = Json());

}  // namespace pelmora::pipeline
