#pragma once
// The learning layer's decision recorder and closure patterns, as the engine
// uses them until the learning subsystem takes them over: execution and
// closure events in `<data>/learning/events/<type>.jsonl`, the fingerprint of
// a closed position, its failure and success modes, and the per-fingerprint
// pattern memory kept in the trader state.

#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace pelmora::core {

// One line {event_type, decision_id, source, event_time (UTC ...Z), payload}
// appended to `executions.jsonl` / `closures.jsonl`; a file past 8,000,000
// bytes is cut to its last 20,000 lines. Failures throw.
void record_execution(std::string_view decision_id, std::string_view source, const Json& payload);
void record_closure(std::string_view decision_id, std::string_view source, const Json& payload);

// (id, fingerprint): the position's strategy_id, side, regime, session,
// entry_style and agent_direction; the id is the first 16 hex digits of the
// SHA-256 of its key-sorted JSON.
std::pair<std::string, Json> build_closure_fingerprint(const Json& snapshot);
// (failure mode, success mode) of a close.
std::pair<std::string, std::string> classify_failure_success(const Json& snapshot, double pnl, double exit_price,
                                                             std::string_view close_action);
// {fingerprint_id, fingerprint, failure_mode, success_mode, pnl (2 decimals)}.
Json record_closure_pattern(const Json& snapshot, double pnl, double exit_price, std::string_view close_action);
// Sets the state's `pattern_memory` entry of the pattern's fingerprint
// (last_seen_at, failure_mode, success_mode, pnl); keeps the last 40.
void attach_runtime_adaptation(Json& state, const Json& pattern);

}  // namespace pelmora::core
