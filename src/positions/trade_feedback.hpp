#pragma once
// Passing executions and closed trades on to the learning layer: the trade
// attribution built from a signal and the trader state, the session and
// market-structure summaries, and the trade feedback that follows a close
// (system-bus event, learning-store insert with a retry queue, strategy
// feedback, scoring of the meta-decision thresholds).
//
// The recording entry points catch their failures and log them to the daemon
// log; a learning failure never disturbs trading.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace pelmora::positions {

// At most this many items wait in the retry queue; the oldest go first.
inline constexpr std::size_t kFeedbackQueueKeep = 1000;

std::filesystem::path feedback_queue_path();  // <logs>/trade_feedback_queue.json

Json _extract_session_metrics(const Json& session_info);
Json _extract_structure_metrics(const Json& interpreter);

// The market interpreter's context of an entry: the override's view,
// multipliers and structure fields with the applied multiplier, reason and
// flag; empty entries dropped. Empty for no override, no reason and a
// multiplier of 1.0.
Json _build_interpreter_context(const Json& override_data, double applied_multiplier = 1.0,
                                const std::string& reason = "", bool applied = false);

// The normalised attribution of a signal over the trader state (either may be
// an empty map); without an interpreter in either, the interpreter context of
// the override arguments.
Json _build_trade_attribution(const Json& signal, const Json& state, const std::string& agent_direction = "",
                              const Json& override_data = Json(), double agent_multiplier = 1.0,
                              const std::string& interpreter_reason = "", bool interpreter_applied = false);

// The decision recorder's execution event of an open (report over the
// state), and its closure event of a closed position (true when written).
void _record_learning_execution(const std::string& decision_id, const Json& report, const Json& state);
bool _record_learning_closure(const std::string& decision_id, const Json& snapshot, double pnl, double fill_price,
                              double duration_min, double spread = 0.0);

// The feedback record of a closing snapshot.
Json _build_feedback_record(const Json& snapshot, double close_pnl, double exit_price, double duration_min,
                            const std::string& done_reason, const std::string& decision_id);

// Inserts the features as one trade; throws when no row comes back. Then
// validates the agent judgments, writes the trade note and asks the learning
// store for a run of its learning cycles (failures ignored).
void _persist_feedback_features(const Json& features, const Json& feedback);
// Retries every queued item; returns how many were stored. An emptied queue
// file is removed.
int _flush_feedback_queue();
// Queues (or re-queues) a feedback whose insert failed.
void _enqueue_feedback_retry(const Json& feedback, const Json& snapshot, const Json& agent_contract,
                             const Json& features, const std::string& error);

// The learning store's row of a close booked before, made sure of: the
// features are extracted and recorded as the feedback does (the store keeps
// one row per ticket), without the feedback's journals, scores and retry
// queue. Throws when no row comes back.
void _ensure_learning_trade(const Json& snapshot, double close_pnl, double exit_price, double duration_min,
                            const std::string& done_reason, const std::string& decision_id);

// The whole feedback of one close.
void _record_trade_feedback(const Json& snapshot, double close_pnl, double exit_price, double duration_min,
                            const std::string& done_reason, const std::string& decision_id);

}  // namespace pelmora::positions
