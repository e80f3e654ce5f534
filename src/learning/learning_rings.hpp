#pragma once
// The learning rings: the trade history turned into learned artefacts by
// trade count, not by the clock. Ring 1 is the per-trade write of the store.
// Ring 2 runs after every 20 new trades: win patterns, loss lessons (the
// worst applied at once), factor scores with their out-of-sample check and
// decay, the shadow drift audit with its execution-drift rules, hypothesis
// validation and the knowledge index. Ring 3 runs after every 100 new
// trades and fits one exponent per tactical scoring dimension into
// `data/learning/dimension_coefficients.json`.
//
// The marks live in `data/learning/brain_scheduler_state.json` (rewritten
// atomically); they only move forward, so a shrunk trade table runs nothing
// until the count passes the old mark again. Each ring-2 stage fails on its
// own and leaves its error text in the result.

#include <filesystem>

#include "base/json.hpp"

namespace pelmora::learning {

class TradingBrain;

inline constexpr long long kRing2Every = 20;
inline constexpr long long kRing3Every = 100;

std::filesystem::path ring_state_path();              // <data>/learning/brain_scheduler_state.json
std::filesystem::path dimension_coefficients_path();  // <data>/learning/dimension_coefficients.json

// The ring state: the file's counters and times, defaults for a missing or
// unreadable file. Throws std::runtime_error for a file that parses but is
// not an object holding both counters.
Json load_ring_state();

// One pass: {ring2_triggered, ring3_triggered, ring2_result, ring3_result,
// trade_count}. Without a store: both false, count 0, nothing written.
Json run_learning_cycles(TradingBrain& brain);

// Ring 2's drift rules: an adverse drift (the pair wins less often than
// the whole table) with n >= 10 and a win-rate drift above 30 points
// becomes an applied EXECUTION_DRIFT_{regime}_{session} rule; a favourable
// one is listed under `favourable_drifts` and never enforced.
void apply_drift_rules(TradingBrain& brain, const Json& drifts, Json& ring2_result);

}  // namespace pelmora::learning
