#pragma once
// The learning layer's decision recorder and closure pattern memory.
//
// The decision recorder appends one event per stage of a trade decision to a
// JSON-lines journal in `<data>/learning/events/`: observations, proposals,
// risk verdicts, executions and closures (`<journal>.jsonl`). A line is
// {event_type, decision_id, source ("unknown" when empty), event_time (UTC
// ...Z), payload (a map; anything else is written as {})}. A journal past
// 8,000,000 bytes is cut to its last 20,000 lines. Appends and trims hold
// the journal's file lock, so a trim never drops a line another process
// appends meanwhile. A journal that cannot be written throws.
//
// The pattern memory condenses a closed position (the trader state before
// the close) into the fingerprint of its setup and its failure and success
// modes, and keeps the newest 40 fingerprints in the state's
// `pattern_memory`. Missing or malformed fields take their defaults; nothing
// there throws.

#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace pelmora::core {

// The five journals of the decision recorder.
void record_observation(std::string_view decision_id, std::string_view source, const Json& payload);
void record_proposal(std::string_view decision_id, std::string_view source, const Json& payload);
void record_risk_verdict(std::string_view decision_id, std::string_view source, const Json& payload);
void record_execution(std::string_view decision_id, std::string_view source, const Json& payload);
void record_closure(std::string_view decision_id, std::string_view source, const Json& payload);
// A booked close whose figure was replaced by the account's: every closure
// event of `ticket` takes `exit_price` and `realized_pnl` (the journal read
// and rewritten under its lock), and one more closure event says so
// (`done_reason` "close_figure_corrected", `recovered` true,
// `recovery_source` the figure's source, `corrected_from` the figure
// replaced). Throws when the journal cannot be written.
void record_closure_correction(std::string_view decision_id, long long ticket, double exit_price, double pnl,
                               std::string_view figure_source, const Json& corrected_from);

// (id, fingerprint): strategy_id (position_entry_owner_strategy_id, else
// position_strategy_id), side, regime, session (position_session, else
// session_name), entry_style and agent_direction, each but the strategy
// upper-cased, UNKNOWN when empty (the side and strategy stay empty). The id
// is the first 16 hex digits of the SHA-256 of the fingerprint's key-sorted
// one-line text (non-ASCII kept). A state that is not a map counts as empty.
std::pair<std::string, Json> build_closure_fingerprint(const Json& state_before_close);
// (failure mode, success mode) of a close: TREND_CAPTURE for a win beyond
// the entry price in the position's direction, PROFITABLE_EXIT for another
// win; TIME_STOP, STOP_LOSS (close action SL, STOP or STOPLOSS, compared
// exactly) or LOSS_EXIT for a loss; BREAKEVEN twice for a zero pnl.
std::pair<std::string, std::string> classify_failure_success(const Json& state_before_close, double pnl,
                                                             double exit_price, std::string_view close_action);
// {fingerprint_id, fingerprint, failure_mode, success_mode, pnl (2 decimals)}.
Json record_closure_pattern(const Json& state_before_close, double pnl, double exit_price,
                            std::string_view close_action);
// Sets the state's `pattern_memory` entry of the pattern's fingerprint to
// {last_seen_at (the pattern's seen_at, else null), failure_mode,
// success_mode, pnl}: a new fingerprint goes last, a known one is
// overwritten in its place; the oldest-inserted go until 40 remain. Nothing
// unless both are maps and the pattern names a fingerprint.
void attach_runtime_adaptation(Json& state, const Json& pattern);

}  // namespace pelmora::core
