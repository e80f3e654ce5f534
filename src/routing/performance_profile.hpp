#pragma once
// The pre-trade performance profile of an opening signal: how trades like
// it (same strategy, regime, session, interpreter hint, entry key) have
// fared lately, from the live performance factors of the risk area.
//
// The factors are loaded at most once per cycle into the agent decision
// context (`performance_factors`); routing reads their strategy buckets and
// the aggregation applies the profile to every `OPEN` instance signal: a
// blocking profile turns the signal into a `HOLD` with the block reason,
// otherwise the profile scales `entry_size_scale` and shifts the trace
// confidence, and the trace's evidence names what applied.
//
// Nothing here throws: factors that cannot be loaded leave an empty map
// (tried again at the next call), and a profile that cannot be built leaves
// the signal as it was.

#include <functional>

#include "base/json.hpp"

namespace pelmora::routing {

// The cycle's performance factors. A `performance_factors` map already in
// the agent context in which one of strategy, regime, session or entry is a
// map is returned as it is; otherwise the live factors are loaded (the
// stored artifact when at most 20 s old, else recomputed), stored in the
// agent context (an empty map when the load failed or gave no map) and
// returned.
Json _load_pretrade_performance_factors(Json& agent_context);

// The same factors read in place: the agent context's `performance_factors`
// map, loaded into it first when it is not there. The reference stays valid
// until the agent context's `performance_factors` key changes.
const Json& _held_pretrade_performance_factors(Json& agent_context);

// The profile of an `OPEN` signal (read through its `payload` when it has
// one) under the cycle's route, or an empty map for any other action, for
// empty factors, or on any failure.
Json _build_signal_performance_profile(const Json& signal, const Json& agent_context, const Json& route,
                                       const Json& performance_factors);

// Applies the profile to the signal in place (performance_profile,
// entry_size_scale, trace confidence, trace performance and evidence; a
// block makes it HOLD / NONE with the block reason).
void _apply_signal_performance_profile(Json& signal, const Json& agent_context, const Json& route,
                                       const Json& performance_factors);

// What loads the live factors (nullptr restores the risk area's loader).
// For tests.
using PerformanceFactorsLoader = std::function<Json()>;
void set_performance_factors_loader(PerformanceFactorsLoader loader);

}  // namespace pelmora::routing
