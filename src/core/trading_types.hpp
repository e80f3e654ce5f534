#pragma once
// The trading vocabulary: the closed sets of words that signals, orders,
// reports and state files carry. Each set is an enum with one text table;
// code compares the enums, and the words appear only where a record is
// written (`to_text`) or read (`<set>_from_text`, which takes any case and
// answers absent for a word outside the table).

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::core {

// BUY, SELL, NONE.
enum class Side { buy, sell, none };
std::string_view to_text(Side side);
std::optional<Side> side_from_text(std::string_view text);
// True for buy and sell: the sides an entry can take.
inline bool is_entry_side(Side side) { return side == Side::buy || side == Side::sell; }
// A side against a word exactly as the table writes it (records keep sides
// as words; the word in another case does not match).
bool operator==(Side side, std::string_view word);

// What an order does: OPEN, CLOSE, MODIFY, HOLD from the pipeline; CLOSE_ALL,
// CLOSE_PARTIAL, CLOSE_TICKET, MODIFY_SL, MODIFY_TP, REDUCE from the
// position book and the exit engine.
enum class Action { open, close, modify, hold, close_all, close_partial, close_ticket, modify_sl, modify_tp, reduce };
std::string_view to_text(Action action);
std::optional<Action> action_from_text(std::string_view text);
// An OPEN to BUY or SELL: the one signal that opens a position.
inline bool opens_entry(std::optional<Action> action, std::optional<Side> side) {
  return action == Action::open && side && is_entry_side(*side);
}

// The status of an execution report: what an order path answers (FILLED,
// ACKED, REJECTED, TIMEOUT, RECONCILED, RETRY_EXHAUSTED), what the advisor
// answers besides (SL_MODIFIED, TP_MODIFIED, SUCCESS, AGENT_DECISION), and
// the outcomes only the execution statistics day file counts (INIT_FAILED,
// PARTIAL_FILL).
enum class ReportStatus {
  filled,
  acked,
  rejected,
  timeout,
  reconciled,
  retry_exhausted,
  sl_modified,
  tp_modified,
  success,
  agent_decision,
  init_failed,
  partial_fill,
};
std::string_view to_text(ReportStatus status);
std::optional<ReportStatus> report_status_from_text(std::string_view text);
// FILLED, REJECTED and RECONCILED settle an order intent; any other status
// lets a repeat of the intent wait for the advisor again.
bool settles_intent(ReportStatus status);

// The state of one signal in the execution state file: CREATED, VALIDATED,
// SENT, ACKED, FILLED, REJECTED, TIMEOUT, RECONCILED, and INIT_FAILED, which
// may stand in an older file but is never set.
enum class OrderStatus { created, validated, sent, acked, filled, rejected, timeout, reconciled, init_failed };
std::string_view to_text(OrderStatus status);
std::optional<OrderStatus> order_status_from_text(std::string_view text);
// FILLED, REJECTED, RECONCILED and INIT_FAILED.
bool is_final(OrderStatus status);

// The daemon's `--execution-mode`: file, mock, direct, ea_bridge.
enum class ExecutionMode { file, mock, direct, ea_bridge };
std::string_view to_text(ExecutionMode mode);
std::optional<ExecutionMode> execution_mode_from_text(std::string_view text);

// Bar timeframes: M1, M5, M15, M30, H1, H4, D1, W1, MN1.
enum class Timeframe { m1, m5, m15, m30, h1, h4, d1, w1, mn1 };
std::string_view to_text(Timeframe timeframe);
std::optional<Timeframe> timeframe_from_text(std::string_view text);

// The rule engine's verdict on a signal: APPROVED, CLAMPED, REJECTED.
enum class GovernorStatus { approved, clamped, rejected };
std::string_view to_text(GovernorStatus status);
std::optional<GovernorStatus> governor_status_from_text(std::string_view text);

// What the evidence says of a learned candidate: PROMOTE, HOLD or ROLLBACK.
enum class PromotionVerdict { promote, hold, rollback };
std::string_view to_text(PromotionVerdict verdict);
std::optional<PromotionVerdict> promotion_verdict_from_text(std::string_view text);

// How a time the terminal stamped (the advisor's `updated`, a tick's
// `time_msc`, a bar's `time`) stands against our clock: FRESH, STALE, or
// TERMINAL_CLOCK_AHEAD when the stamp lies further ahead of our clock than
// the terminal clock's tolerance, so its age cannot be told and whatever it
// stamps counts as stale.
enum class StampFreshness { fresh, stale, clock_ahead };
std::string_view to_text(StampFreshness freshness);
std::optional<StampFreshness> stamp_freshness_from_text(std::string_view text);

// Why order dispatch refused an opening signal: the code that leads the
// rejection's reason text (`<CODE>` or `<CODE>:<detail>`).
enum class RejectReason {
  avoidance_rule,
  dedup_rejected,
  open_throttle,
  strategy_position_limit,
  pending_dispatch_guard,
  same_side_per_strategy_limit,
  same_side_global_limit,
  total_exposure_cap,
  risk_manager_block,
  risk_manager_error,
  circuit_breaker,
  volume_below_min_lot,
};
std::string_view to_text(RejectReason reason);
std::optional<RejectReason> reject_reason_from_text(std::string_view text);

// Where one decision stands in the trading state machine: IDLE, SIGNALING,
// RISK_CHECK, EXECUTING, CONFIRMED, REJECTED, FAILED.
enum class TradingState { idle, signaling, risk_check, executing, confirmed, rejected, failed };
std::string_view to_text(TradingState state);
std::optional<TradingState> trading_state_from_text(std::string_view text);

// Where the exit price and the profit of a booked close come from:
// ADVISOR_REPORT (the advisor's close report carried the realised profit),
// TERMINAL_DEAL (the terminal's deal history), ENGINE_ESTIMATE (the engine's
// own quote: the position was seen gone, or a report gave no profit). The
// first two are the account's figure; an estimate is corrected from the
// terminal's deal once it is known.
enum class CloseFigureSource { advisor_report, terminal_deal, engine_estimate };
std::string_view to_text(CloseFigureSource source);
std::optional<CloseFigureSource> close_figure_source_from_text(std::string_view text);
inline bool is_account_figure(CloseFigureSource source) { return source != CloseFigureSource::engine_estimate; }

// A word field of a map read into its set: the field's text (json_text),
// trimmed, in any case; absent when the field is missing, blank or not a word
// of the set. A stage that must see the word exactly as a table writes it
// uses written_exactly on the raw text instead.
std::optional<Side> side_field(const Json& obj, std::string_view key);
std::optional<Action> action_field(const Json& obj, std::string_view key);
std::optional<ReportStatus> report_status_field(const Json& obj, std::string_view key);
std::optional<OrderStatus> order_status_field(const Json& obj, std::string_view key);
std::optional<ExecutionMode> execution_mode_field(const Json& obj, std::string_view key);
std::optional<Timeframe> timeframe_field(const Json& obj, std::string_view key);
std::optional<GovernorStatus> governor_status_field(const Json& obj, std::string_view key);

// A JSON value is never made from a word of the vocabulary behind the
// writer's back (it would be written as a number): write to_text(value).
template <class J> void to_json(J&, Side) = delete;
template <class J> void to_json(J&, Action) = delete;
template <class J> void to_json(J&, ReportStatus) = delete;
template <class J> void to_json(J&, OrderStatus) = delete;
template <class J> void to_json(J&, ExecutionMode) = delete;
template <class J> void to_json(J&, Timeframe) = delete;
template <class J> void to_json(J&, GovernorStatus) = delete;
template <class J> void to_json(J&, StampFreshness) = delete;
template <class J> void to_json(J&, RejectReason) = delete;
template <class J> void to_json(J&, TradingState) = delete;
template <class J> void to_json(J&, CloseFigureSource) = delete;

// The value only when `text` is its word exactly as the table writes it, for
// readers of files that compare words case-sensitively:
// written_exactly(report_status_from_text(t), t).
template <class E>
std::optional<E> written_exactly(std::optional<E> value, std::string_view text) {
  if (value && to_text(*value) == text) return value;
  return std::nullopt;
}

// The words of `timeframes` in the given order, for the timeframe lists that
// manifests and settings carry.
std::vector<std::string> timeframe_words(std::initializer_list<Timeframe> timeframes);

}  // namespace pelmora::core

namespace pelmora {
// The vocabulary is the whole engine's: every area names it unqualified.
using core::Action;
using core::ExecutionMode;
using core::GovernorStatus;
using core::OrderStatus;
using core::ReportStatus;
using core::Side;
using core::StampFreshness;
using core::Timeframe;
using core::action_field;
using core::action_from_text;
using core::execution_mode_field;
using core::governor_status_field;
using core::order_status_field;
using core::report_status_field;
using core::side_field;
using core::timeframe_field;
using core::execution_mode_from_text;
using core::governor_status_from_text;
using core::is_entry_side;
using core::is_final;
using core::order_status_from_text;
using core::report_status_from_text;
using core::settles_intent;
using core::side_from_text;
using core::stamp_freshness_from_text;
using core::timeframe_from_text;
using core::to_text;
using core::written_exactly;
using core::timeframe_words;
using core::RejectReason;
using core::CloseFigureSource;
using core::close_figure_source_from_text;
using core::is_account_figure;
using core::reject_reason_from_text;
using core::TradingState;
using core::trading_state_from_text;
}  // namespace pelmora
