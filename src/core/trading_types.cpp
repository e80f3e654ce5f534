/*
 * Translates the trading vocabulary between enum values and the words kept in records. Each set
 * has one constant table, and both directions read it: `to_text` scans for the value through
 * `word_of`, while the `_from_text` functions scan for the word through `value_of`, ignoring ASCII
 * case. The `_field` functions add a step in front, taking a key's text out of a JSON object and
 * trimming it before the same lookup. Nothing here holds changing state, so calls may come in any
 * order. A changed word alters what is written and also stops records that carry the old word from
 * being read.
 */
#include "core/trading_types.hpp"

#include <utility>

#include "base/text.hpp"

namespace pelmora::core {

namespace {

// One table per set: every value with its word, in declaration order.
template <class E>
using WordTable = std::pair<E, std::string_view>;

// `NONE` is a real member of the set: reading it gives `Side::none`, whereas an unknown word gives
// an absent optional.
constexpr WordTable<Side> kSideWords[] = {{Side::buy, "BUY"}, {Side::sell, "SELL"}, {Side::none, "NONE"}};

// Words are matched whole, so `CLOSE` is never taken for `CLOSE_ALL` or `CLOSE_PARTIAL`, whatever
// the order of the rows.
constexpr WordTable<Action> kActionWords[] = {
    {Action::open, "OPEN"},
    {Action::close, "CLOSE"},
    {Action::modify, "MODIFY"},
    {Action::hold, "HOLD"},
    {Action::close_all, "CLOSE_ALL"},
    {Action::close_partial, "CLOSE_PARTIAL"},
    {Action::close_ticket, "CLOSE_TICKET"},
    {Action::modify_sl, "MODIFY_SL"},
    {Action::modify_tp, "MODIFY_TP"},
    {Action::reduce, "REDUCE"},
};

constexpr WordTable<ReportStatus> kReportStatusWords[] = {
    {ReportStatus::filled, "FILLED"},
    {ReportStatus::acked, "ACKED"},
    {ReportStatus::rejected, "REJECTED"},
    {ReportStatus::timeout, "TIMEOUT"},
    {ReportStatus::reconciled, "RECONCILED"},
    {ReportStatus::retry_exhausted, "RETRY_EXHAUSTED"},
    {ReportStatus::sl_modified, "SL_MODIFIED"},
    {ReportStatus::tp_modified, "TP_MODIFIED"},
    {ReportStatus::success, "SUCCESS"},
    {ReportStatus::agent_decision, "AGENT_DECISION"},
    {ReportStatus::init_failed, "INIT_FAILED"},
    {ReportStatus::partial_fill, "PARTIAL_FILL"},
};

// Several words here, such as `FILLED` and `TIMEOUT`, also stand in the report status table. The
// two enums stay separate types, so a value of one cannot be compared with the other by accident.
constexpr WordTable<OrderStatus> kOrderStatusWords[] = {
    {OrderStatus::created, "CREATED"},     {OrderStatus::validated, "VALIDATED"},
    {OrderStatus::sent, "SENT"},           {OrderStatus::acked, "ACKED"},
    {OrderStatus::filled, "FILLED"},       {OrderStatus::rejected, "REJECTED"},
    {OrderStatus::timeout, "TIMEOUT"},     {OrderStatus::reconciled, "RECONCILED"},
    {OrderStatus::init_failed, "INIT_FAILED"},
};

// The one table in lower case. Reading accepts `EA_BRIDGE` too, but `written_exactly` accepts only
// `ea_bridge`.
constexpr WordTable<ExecutionMode> kExecutionModeWords[] = {
    {ExecutionMode::file, "file"},
    {ExecutionMode::mock, "mock"},
    {ExecutionMode::direct, "direct"},
    {ExecutionMode::ea_bridge, "ea_bridge"},
};

// `m1` in any case is M1; MN1 has its own word of another length, so the two cannot be confused by
// the case folding.
constexpr WordTable<Timeframe> kTimeframeWords[] = {
    {Timeframe::m1, "M1"},   {Timeframe::m5, "M5"}, {Timeframe::m15, "M15"},
    {Timeframe::m30, "M30"}, {Timeframe::h1, "H1"}, {Timeframe::h4, "H4"},
    {Timeframe::d1, "D1"},   {Timeframe::w1, "W1"}, {Timeframe::mn1, "MN1"},
};

constexpr WordTable<GovernorStatus> kGovernorStatusWords[] = {
    {GovernorStatus::approved, "APPROVED"},
    {GovernorStatus::clamped, "CLAMPED"},
    {GovernorStatus::rejected, "REJECTED"},
};

constexpr WordTable<PromotionVerdict> kPromotionVerdictWords[] = {
    {PromotionVerdict::promote, "PROMOTE"},
    {PromotionVerdict::hold, "HOLD"},
    {PromotionVerdict::rollback, "ROLLBACK"},
};

// The word for `clock_ahead` is longer than its enumerator, so words must come from the table and
// cannot be derived from the enum names.
constexpr WordTable<StampFreshness> kStampFreshnessWords[] = {
    {StampFreshness::fresh, "FRESH"},
    {StampFreshness::stale, "STALE"},
    {StampFreshness::clock_ahead, "TERMINAL_CLOCK_AHEAD"},
};

constexpr WordTable<RejectReason> kRejectReasonWords[] = {
    {RejectReason::avoidance_rule, "AVOIDANCE_RULE"},
    {RejectReason::dedup_rejected, "DEDUP_REJECTED"},
    {RejectReason::open_throttle, "OPEN_THROTTLE"},
    {RejectReason::strategy_position_limit, "STRATEGY_POSITION_LIMIT"},
    {RejectReason::pending_dispatch_guard, "PENDING_DISPATCH_GUARD"},
    {RejectReason::same_side_per_strategy_limit, "SAME_SIDE_PER_STRATEGY_LIMIT"},
    {RejectReason::same_side_global_limit, "SAME_SIDE_GLOBAL_LIMIT"},
    {RejectReason::total_exposure_cap, "TOTAL_EXPOSURE_CAP"},
    {RejectReason::risk_manager_block, "RISK_MANAGER_BLOCK"},
    {RejectReason::risk_manager_error, "RISK_MANAGER_ERROR"},
    {RejectReason::circuit_breaker, "CIRCUIT_BREAKER"},
    {RejectReason::volume_below_min_lot, "VOLUME_BELOW_MIN_LOT"},
};

constexpr WordTable<TradingState> kTradingStateWords[] = {
    {TradingState::idle, "IDLE"},           {TradingState::signaling, "SIGNALING"},
    {TradingState::risk_check, "RISK_CHECK"}, {TradingState::executing, "EXECUTING"},
    {TradingState::confirmed, "CONFIRMED"}, {TradingState::rejected, "REJECTED"},
    {TradingState::failed, "FAILED"},
};

constexpr WordTable<CloseFigureSource> kCloseFigureSourceWords[] = {
    {CloseFigureSource::advisor_report, "ADVISOR_REPORT"},
    {CloseFigureSource::terminal_deal, "TERMINAL_DEAL"},
    {CloseFigureSource::engine_estimate, "ENGINE_ESTIMATE"},
};

// Folds only the letters a to z, so the result does not depend on the locale and other bytes must
// match exactly. `Buy` equals `BUY`, but `BUY ` with a trailing space fails at the length test;
// trimming is left to the caller. That length test also keeps the loop from reading past the end
// of `b`.
bool same_word_any_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The array reference lets the compiler deduce the row count, so a table can grow without a
// separate size. The returned view points at a string literal and stays valid for the whole run.
template <class E, std::size_t N>
std::string_view word_of(const WordTable<E> (&table)[N], E value) {
  for (const auto& [v, word] : table)
    if (v == value) return word;
  // Reached when a value has no row. An enumerator added without its table row still compiles and
  // would be written as an empty word, so extend the enum and its table together.
  return {};
}

// The reverse scan of `word_of`. The first matching row wins, so words within one table must
// differ by more than case. Empty text matches no row, as every word has at least one letter, and
// gives an absent value.
template <class E, std::size_t N>
std::optional<E> value_of(const WordTable<E> (&table)[N], std::string_view text) {
  for (const auto& [v, word] : table)
    if (same_word_any_case(word, text)) return v;
  return std::nullopt;
}

}  // namespace

std::string_view to_text(Side side) { return word_of(kSideWords, side); }
bool operator==(Side side, std::string_view word) { return to_text(side) == word; }
std::optional<Side> side_from_text(std::string_view text) { return value_of(kSideWords, text); }

std::string_view to_text(Action action) { return word_of(kActionWords, action); }
std::optional<Action> action_from_text(std::string_view text) { return value_of(kActionWords, text); }

std::string_view to_text(ReportStatus status) { return word_of(kReportStatusWords, status); }
std::optional<ReportStatus> report_status_from_text(std::string_view text) {
  return value_of(kReportStatusWords, text);
}
// `TIMEOUT`, `RETRY_EXHAUSTED` and `PARTIAL_FILL` are among those that do not settle.
// `INIT_FAILED` does not either, although `is_final` counts the order status of the same word as
// final.
bool settles_intent(ReportStatus status) {
  return status == ReportStatus::filled || status == ReportStatus::rejected || status == ReportStatus::reconciled;
}

std::string_view to_text(OrderStatus status) { return word_of(kOrderStatusWords, status); }
std::optional<OrderStatus> order_status_from_text(std::string_view text) { return value_of(kOrderStatusWords, text); }
// `ACKED` and `TIMEOUT` are not final. A new order status counts as not final until it is added
// here.
bool is_final(OrderStatus status) {
  return status == OrderStatus::filled || status == OrderStatus::rejected || status == OrderStatus::reconciled ||
         status == OrderStatus::init_failed;
}

std::string_view to_text(ExecutionMode mode) { return word_of(kExecutionModeWords, mode); }
std::optional<ExecutionMode> execution_mode_from_text(std::string_view text) {
  return value_of(kExecutionModeWords, text);
}

std::string_view to_text(Timeframe timeframe) { return word_of(kTimeframeWords, timeframe); }
std::optional<Timeframe> timeframe_from_text(std::string_view text) { return value_of(kTimeframeWords, text); }

std::string_view to_text(GovernorStatus status) { return word_of(kGovernorStatusWords, status); }
std::optional<GovernorStatus> governor_status_from_text(std::string_view text) {
  return value_of(kGovernorStatusWords, text);
}

std::string_view to_text(PromotionVerdict verdict) { return word_of(kPromotionVerdictWords, verdict); }
std::optional<PromotionVerdict> promotion_verdict_from_text(std::string_view text) {
  return value_of(kPromotionVerdictWords, text);
}

std::string_view to_text(StampFreshness freshness) { return word_of(kStampFreshnessWords, freshness); }
std::optional<StampFreshness> stamp_freshness_from_text(std::string_view text) {
  return value_of(kStampFreshnessWords, text);
}

std::string_view to_text(RejectReason reason) { return word_of(kRejectReasonWords, reason); }
// Matches the whole text, so `CIRCUIT_BREAKER` is found but `CIRCUIT_BREAKER:detail` is absent.
// Cut a rejection's reason at the colon before calling this.
std::optional<RejectReason> reject_reason_from_text(std::string_view text) {
  return value_of(kRejectReasonWords, text);
}

// `REJECTED` is a word of this set and also of the report, order and governor sets, so the caller
// has to pick the function that fits the field being read.
std::string_view to_text(TradingState state) { return word_of(kTradingStateWords, state); }
std::optional<TradingState> trading_state_from_text(std::string_view text) {
  return value_of(kTradingStateWords, text);
}

std::string_view to_text(CloseFigureSource source) { return word_of(kCloseFigureSourceWords, source); }
std::optional<CloseFigureSource> close_figure_source_from_text(std::string_view text) {
  return value_of(kCloseFigureSourceWords, text);
}

namespace {
// The trim is needed because the table lookup compares lengths: ` filled ` becomes `filled` and
// then matches `FILLED`. A blank field becomes empty text, which no table holds.
std::string field_word(const Json& obj, std::string_view key) {
  return base::trim(base::json_text_or(obj, key));
}
}  // namespace

// An absent result and `Side::none` are different answers: the first means no usable word, the
// second that the record says `NONE`. Code that wants an entry has to test `is_entry_side` as
// well.
std::optional<Side> side_field(const Json& obj, std::string_view key) { return side_from_text(field_word(obj, key)); }
std::optional<Action> action_field(const Json& obj, std::string_view key) {
  return action_from_text(field_word(obj, key));
}
std::optional<ReportStatus> report_status_field(const Json& obj, std::string_view key) {
  return report_status_from_text(field_word(obj, key));
}
std::optional<OrderStatus> order_status_field(const Json& obj, std::string_view key) {
  return order_status_from_text(field_word(obj, key));
}
std::optional<ExecutionMode> execution_mode_field(const Json& obj, std::string_view key) {
  return execution_mode_from_text(field_word(obj, key));
}
std::optional<Timeframe> timeframe_field(const Json& obj, std::string_view key) {
  return timeframe_from_text(field_word(obj, key));
}
std::optional<GovernorStatus> governor_status_field(const Json& obj, std::string_view key) {
  return governor_status_from_text(field_word(obj, key));
}

std::vector<std::string> timeframe_words(std::initializer_list<Timeframe> timeframes) {
  std::vector<std::string> words;
  words.reserve(timeframes.size());
  // `emplace_back` builds each string from the view directly; a `string_view` does not convert to
  // `std::string` implicitly. Order and duplicates are kept: `{h1, m5}` gives `H1`, `M5`.
  for (Timeframe timeframe : timeframes) words.emplace_back(to_text(timeframe));
  return words;
}

}  // namespace pelmora::core
