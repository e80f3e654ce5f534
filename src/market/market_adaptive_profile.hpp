#pragma once
// The market adaptive profile: a structure reading (interpreter style) and
// the trader's recent execution friction condensed into a strategy
// synchronisation mode, a learning focus, an evolution risk bias and three
// threshold deltas. The pipeline lowers an instance signal's minimum
// confidence by `confidence_delta` every cycle.
//
// Reads `<application folder>/data/agent_signal_override.json` (when no
// snapshot is given) and the tail of the newest `<application
// folder>/logs/gold_trader*.log`; writes nothing. Missing or damaged inputs
// give the defaults and zero counts; nothing throws.

#include "base/json.hpp"

namespace pelmora::market {

// The override file's content when it is a JSON object, else {}.
Json load_latest_structure_snapshot();

// Counts over the last 2000 lines of the newest trader log: hold_count,
// open_count, blocked_count, soft_limit_count, review_reject_count and
// friction_ratio = round((blocked + review rejects) / max(1, opens), 3).
Json count_execution_friction();

// The profile, keys in this order: market_structure, regime_subtype,
// volatility_state, liquidity_state, continuation_bias, entry_timing_hint,
// llm_confidence, strategy_sync_mode, learning_focus, evolution_risk_bias,
// confidence_delta, defensive_offset_delta, trailing_stop_delta,
// execution_friction. A `snapshot` that is a map (even empty) is used in
// place of the file.
Json build_market_adaptive_profile(const Json& snapshot = nullptr);

}  // namespace pelmora::market
