// Pages show these texts translated: each Chinese text here is a form under msg of the locales.
#include "dashboard/status/decision_log.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <mutex>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "dashboard/status/arbitration.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/scheduler_records.hpp"

namespace pelmora::dashboard {

namespace {

// Bounds on how many envelopes _format_pipeline_runtime_lines reads: a request for 1 line still
// reads up to 12, and a request for 500 lines reads at most 160.
constexpr std::size_t kDlEnvelopesMin = 12;
constexpr std::size_t kDlEnvelopesMax = 160;
// A signal row older than this (30 minutes) is not shown as the current signal;
// dl_flat_position_line then turns to the newest envelope of the runtime log.
constexpr double kDlLatestSignalMaxAgeSec = 1800.0;

std::string dl_upper(std::string_view text) { return base::to_upper(base::trim(text)); }
std::string dl_upper_of(const Json& value) { return dl_upper(base::json_text(value)); }
std::string dl_trimmed(const Json& value) { return base::trim(base::json_text(value)); }

// A map field's value, an empty map when it is not one.
Json dl_map_of(const Json& obj, std::string_view key) { return base::json_map_at(obj, key); }
// A list field's value, an empty list when it is not one.
Json dl_list_of(const Json& obj, std::string_view key) {
  // The list is returned by value, so callers may keep it or iterate over it after the object it
  // came from is gone.
  const Json& v = base::json_at(obj, key);
  return v.is_array() ? v : Json::array();
}

// Text that is no number, NaN and the infinities all become 0. Sorting and age checks below rely
// on this finite result, since a NaN would break the ordering a sort needs.
double dl_number_or_zero(const Json& value) {
  const auto n = base::json_to_number(value, false);
  return n && std::isfinite(*n) ? *n : 0.0;
}

std::string dl_two_decimals(const Json& value) { return base::format_fixed(dl_number_or_zero(value), 2); }

std::string dl_local_time_of_day(double ts) { return base::fmt_local(base::from_epoch(ts), "%H:%M:%S"); }

// Both tests compare exactly, so the text must have gone through dl_upper first.
bool dl_is_long_word(std::string_view s) { return s == core::to_text(core::Side::buy) || s == "LONG"; }
bool dl_is_short_word(std::string_view s) { return s == core::to_text(core::Side::sell) || s == "SHORT"; }

// A record written into one pane line: its compact JSON, keys as stored.
std::string dl_one_line(const Json& record) {
  // A string item is returned as it is, without quotes. For other values the indent of -1 keeps
  // the dump on one line, and the replace handler substitutes invalid UTF-8, where the default
  // handler would throw and lose the whole pane.
  return record.is_string() ? record.get<std::string>() : record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Items past the first n are dropped without a mark: with n = 3 and five incidents, the last two
// do not appear.
std::string dl_join_first(const Json& items, std::size_t n, std::string_view sep) {
  std::vector<std::string> parts;
  for (const Json& item : items) {
    if (parts.size() >= n) break;
    parts.push_back(dl_one_line(item));
  }
  return base::join(parts, sep);
}

// Known advice is matched whatever its case and surrounding blanks; unknown advice comes back
// exactly as given, so a new code still shows up in the sentence.
std::string dl_advice_label(std::string_view advice) {
  const std::string a = dl_upper(advice);
  if (a == "LIMIT_ONLY") return "仅允许保守执行";
  if (a == "BLOCK_ALL") return "当前禁止自动执行";
  if (a == "NORMAL") return "允许正常执行";
  if (a == "UNKNOWN") return "执行建议未明确";
  return std::string(advice);
}

// ---- shared inputs of the two synthetic lines ----

struct DlSnapshot {
  // Set to an empty object by dl_take_snapshot when the payload is not an object, so the line
  // builders can look up fields without checking it again.
  Json status;
  double ts = 0.0;  // the quote file's modification time, else now
  long long active_signals = 0;
};

// Counts the signals whose state is not terminal. A record without a state is judged as a created
// one, and entries that are not objects are skipped.
long long dl_active_signal_count(const Json& execution_state) {
  long long n = 0;
  // The copy needs a name: items() only refers to the object it is called on, so calling it on the
  // temporary in the loop header would leave the loop reading a destroyed value.
  const Json signals = dl_map_of(execution_state, "signals");
  for (const auto& [id, record] : signals.items()) {
    if (!record.is_object()) continue;
    const std::string state = dl_upper_of(base::json_at(record, "state"));
    if (!_is_terminal_execution_state(state.empty() ? core::to_text(core::OrderStatus::created) : state)) ++n;
  }
  return n;
}

DlSnapshot dl_take_snapshot() {
  DlSnapshot s;
  s.status = _system_log_status_payload();
  if (!s.status.is_object()) s.status = Json::object();
  const std::string source_path = dl_trimmed(base::json_at(s.status, "priceSourcePath"));
  // Without a source path, or when the file gives no positive time, the snapshot is stamped with
  // the current time, so the line has a usable clock time either way.
  s.ts = source_path.empty() ? 0.0 : _file_mtime_ts(source_path);
  if (s.ts <= 0.0) s.ts = base::now_epoch();
  try {
    s.active_signals = dl_active_signal_count(_runtime_execution_state_payload());
  } catch (const std::exception& e) {
    // An unreadable execution state counts as no signals.
    base::log_warning_once(std::string("[logs] execution state unreadable: ") + e.what());
  }
  return s;
}

// Only the first position is described. With no usable entry the result is an empty object, and
// the callers' own fallbacks fill the gaps.
Json dl_first_position(const Json& status) {
  const Json positions = dl_list_of(status, "positions");
  return !positions.empty() && positions.front().is_object() ? positions.front() : Json::object();
}

// The strategy that opened the position comes before the one managing it now, because both the
// monitor line and the open-context line name the opening strategy.
std::string dl_position_strategy(const Json& position) {
  return _first_non_empty_str({base::json_at(position, "entry_owner_strategy_id"), base::json_at(position, "strategy_id"),
                               base::json_at(position, "current_manager_strategy_id"),
                               base::json_at(position, "position_strategy_id")});
}

// The side in the status wins over the position's own fields. The result may be empty: the monitor
// line then prints UNKNOWN, while the open-context line takes it to mean that any side matches.
std::string dl_position_side(const Json& status, const Json& position) {
  return dl_upper(_first_non_empty_str(
      {base::json_at(status, "positionSide"), base::json_at(position, "side"), base::json_at(position, "type")}));
}

std::string dl_open_position_line(const DlSnapshot& s) {
  const Json pos = dl_first_position(s.status);
  std::string side = dl_position_side(s.status, pos);
  if (side.empty()) side = "UNKNOWN";
  std::string ticket = dl_trimmed(base::json_at(pos, "ticket"));
  if (ticket.empty()) ticket = "-";
  const Json& lots = base::json_find(pos, "volume") ? base::json_at(pos, "volume") : base::json_at(pos, "lots");
  // The first non-blank entry price wins, the status field before the position's. The explicit
  // return type is needed because the two returns have different types; with no price the line
  // shows 0.00.
  const Json entry = [&]() -> Json {
    for (const Json* v : {&base::json_at(s.status, "positionEntry"), &base::json_at(pos, "entry"),
                          &base::json_at(pos, "entry_price")})
      if (!base::json_blank(v)) return *v;
    return 0;
  }();
  std::string price_source = dl_trimmed(base::json_at(s.status, "priceSource"));
  if (price_source.empty()) price_source = "unknown";
  std::string origin = dl_trimmed(base::json_at(s.status, "quoteOrigin"));
  if (origin.empty()) origin = "unknown";
  const std::string strategy = dl_position_strategy(pos);
  // This line is built only when the status says a position is open, so the count is at least 1
  // even if the positions list is missing or empty.
  const std::size_t count = std::max<std::size_t>(1, dl_list_of(s.status, "positions").size());

  std::string line = "[" + dl_local_time_of_day(s.ts) + "] [INFO] 监控 #" + ticket + ": " + side +
                     " bid=" + dl_two_decimals(base::json_at(s.status, "bid")) +
                     " ask=" + dl_two_decimals(base::json_at(s.status, "ask"));
  // This is the profit of the first position alone, not a sum over the positions counted in
  // open_positions.
  line += " | 主仓浮盈~$" + dl_two_decimals(base::json_at(pos, "pnl"));
  line += " | open_positions=" + std::to_string(count);
  line += " | pending_signals=" + std::to_string(s.active_signals);
  line += " | entry=" + dl_two_decimals(entry) + " lots=" + dl_two_decimals(lots);
  if (!strategy.empty()) line += " | 开仓策略=" + strategy;
  line += " | source=pipeline_status/" + price_source + "/" + origin;
  return line;
}

// What the flat monitor line says, from a signal row or an envelope.
struct DlFlatSignal {
  // Empty strategy, active, selected and entry are left out of the line. The other fields are
  // printed unconditionally, so both functions that fill this struct give them a placeholder such
  // as "-" or UNKNOWN.
  std::string time, action, side, state, strategy, active, selected, reason_label, reason_code, entry;
};

std::string dl_flat_line(const DlFlatSignal& f, long long active_signals) {
  std::string line = "[" + f.time + "] [INFO] 当前信号: " + _pipeline_action_label(f.action, f.side);
  if (!f.strategy.empty()) line += " | 策略=" + f.strategy;
  if (!f.active.empty()) line += " | 活跃策略=" + f.active;
  // The selected strategy is named only when it differs from the strategy already printed, so the
  // same id does not appear twice.
  if (!f.selected.empty() && f.selected != f.strategy) line += " | 选中策略=" + f.selected;
  if (!f.entry.empty()) line += " | 入场=" + f.entry;
  line += " | 状态=" + _pipeline_status_label(f.state) + " | 原因=" + f.reason_label + " / " + f.reason_code +
          " | active_signals=" + std::to_string(active_signals) + " | source=pipeline_signal_state";
  return line;
}

std::string dl_text_or(const Json& obj, std::string_view key, std::string_view fallback) {
  const std::string t = dl_trimmed(base::json_at(obj, key));
  return t.empty() ? std::string(fallback) : t;
}

// Builds the line's content from an execution signal row and fills what the row lacks from the
// current arbitration: the strategy, the reason, and the active and selected strategies.
DlFlatSignal dl_from_signal_row(const Json& row, const DlSnapshot& s) {
  DlFlatSignal f;
  f.time = dl_text_or(row, "latestTime", dl_local_time_of_day(s.ts));
  f.action = dl_upper(dl_text_or(row, "action", core::to_text(core::Action::hold)));
  f.side = dl_upper(dl_text_or(row, "side", core::to_text(core::Side::none)));
  f.state = dl_upper(dl_text_or(row, "state", "UNKNOWN"));
  f.strategy = dl_trimmed(base::json_at(row, "strategyId"));
  std::string raw = dl_trimmed(base::json_at(row, "reason"));
  const Json arbitration = _build_runtime_arbitration_payload();
  const Json summary = dl_map_of(arbitration, "summary");
  Json blocked = Json::array();
  // A row without a reason borrows one from the arbitration summary: the first blocked reason, or
  // the summary's own reason when nothing is blocked.
  if (raw.empty()) {
    blocked = dl_list_of(summary, "blockedReasons");
    if (f.strategy.empty()) f.strategy = dl_trimmed(base::json_at(summary, "selectedStrategyId"));
    raw = !blocked.empty() ? dl_trimmed(blocked.front()) : dl_trimmed(base::json_at(summary, "reason"));
  }
  // The blocked reasons are loaded even when the row has its own reason, and
  // _pipeline_display_reason prefers them. A row reason LOW_CONFIDENCE with blockedReasons
  // ["NO_SIGNAL"] is shown as NO_SIGNAL; the row's reason appears only when no blocked reason has
  // text.
  if (blocked.empty()) blocked = dl_list_of(summary, "blockedReasons");
  std::tie(f.active, f.selected) = _pipeline_strategy_summary(arbitration);
  if (f.strategy.empty()) {
    f.strategy = dl_trimmed(base::json_at(summary, "selectedStrategyId"));
    // Last resort: f.selected may also come from the selection's winner or the first contributor,
    // which the summary field alone does not cover.
    if (f.strategy.empty()) f.strategy = f.selected;
  }
  std::tie(f.reason_label, f.reason_code) = _pipeline_display_reason(raw.empty() ? "-" : raw, blocked);
  f.entry = _pipeline_pending_entry_summary(row, s.status);
  return f;
}

// The fallback source when no signal row is recent enough. Absent when there is no runtime log, or
// when its latest envelope has neither a signal nor an execution report; the caller then shows no
// monitor line at all.
std::optional<DlFlatSignal> dl_from_latest_envelope(const DlSnapshot& s) {
  const auto log = _resolve_existing_file(_runtime_log_candidates("runtime.log"));
  if (!log) return std::nullopt;
  const Json envelope = _read_latest_jsonl_dict_from_path(*log);
  const Json signal = dl_map_of(envelope, "signal");
  const Json report = dl_map_of(envelope, "execution_report");
  if (signal.empty() && report.empty()) return std::nullopt;
  DlFlatSignal f;
  f.time = _format_log_time_label(base::json_at(envelope, "timestamp"), s.ts);
  f.action = dl_upper(dl_text_or(signal, "action", core::to_text(core::Action::hold)));
  f.side = dl_upper(dl_text_or(signal, "side", core::to_text(core::Side::none)));
  // The outcome in the execution report comes before the governor's verdict on the signal, and
  // UNKNOWN stands in when both are missing.
  f.state = dl_upper(_first_non_empty_str({base::json_at(report, "status"), base::json_at(signal, "governor_status")}));
  if (f.state.empty()) f.state = "UNKNOWN";
  f.strategy = _first_non_empty_str({base::json_at(signal, "strategy_id"), base::json_at(signal, "selected_strategy_id")});
  std::string raw = _first_non_empty_str({base::json_at(report, "reason"), base::json_at(signal, "materialized_reason"),
                                          base::json_at(signal, "reject_reason")});
  if (raw.empty()) raw = "-";
  const Json blocked = dl_list_of(dl_map_of(report, "hold_diagnostics"), "blocked_reasons");
  std::tie(f.reason_label, f.reason_code) = _pipeline_display_reason(raw, blocked);
  std::tie(f.active, f.selected) = _pipeline_strategy_summary(_build_runtime_arbitration_payload());
  if (f.strategy.empty()) f.strategy = f.selected;
  f.entry = _pipeline_entry_style_label(dl_trimmed(base::json_at(signal, "entry_style")),
                                        dl_trimmed(base::json_at(signal, "materialized_action")));
  // This text must stay equal to the last return of _pipeline_entry_style_label. If only one of
  // them is changed, the line prints an entry style that says nothing.
  // _pipeline_pending_entry_summary compares with the same text.
  if (f.entry == "未标注") f.entry.clear();
  return f;
}

// Chooses the newest signal row if it is recent enough, else the latest envelope. The active rows
// are added before the recent ones, which settles ties in the sort below.
std::optional<std::string> dl_flat_position_line(const DlSnapshot& s) {
  const Json rows_payload = _collect_execution_signal_rows(6);
  std::vector<Json> rows;
  for (const char* key : {"active", "recent"})
    for (const Json& row : dl_list_of(rows_payload, key))
      if (row.is_object()) rows.push_back(row);
  // Newest first. The sort is stable, so among rows of equal time an active row stays ahead of a
  // recent one; rows without a usable time count as 0 and go last.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return dl_number_or_zero(base::json_at(a, "latestTs")) > dl_number_or_zero(base::json_at(b, "latestTs"));
  });
  std::optional<DlFlatSignal> f;
  if (!rows.empty()) {
    const double ts = dl_number_or_zero(base::json_at(rows.front(), "latestTs"));
    // A row without a time is refused. With now at 10000, a row of 8200 is exactly 1800 seconds
    // old and still used, and one of 8199 is not.
    if (ts > 0.0 && base::now_epoch() - ts <= kDlLatestSignalMaxAgeSec) f = dl_from_signal_row(rows.front(), s);
  }
  if (!f) f = dl_from_latest_envelope(s);
  if (!f) return std::nullopt;
  return dl_flat_line(*f, s.active_signals);
}

// ---- the ring ----

std::mutex& dl_ring_lock() {
  // Allocated once and not destroyed, so a thread that still writes a line while the process exits
  // does not meet a dead mutex. The ring below is kept the same way.
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Hold dl_ring_lock() for as long as the returned reference is used; the deque has no protection
// of its own.
std::deque<std::string>& dl_ring() {
  static auto* r = new std::deque<std::string>();
  return *r;
}

}  // namespace

// ---- labels ----

std::string _pipeline_side_label(std::string_view side) {
  const std::string s = dl_upper(side);
  if (dl_is_long_word(s)) return "做多";
  if (dl_is_short_word(s)) return "做空";
  if (s == core::to_text(core::Side::none)) return "无方向";
  if (s == "UNKNOWN" || s.empty()) return "未知方向";
  // An unknown word is returned trimmed and in upper case, so "flat" is shown as FLAT.
  return s;
}

std::string _pipeline_action_label(std::string_view action, std::string_view side) {
  const std::string s = dl_upper(side);
  // Without a clear direction the side label is joined to the word for a holding, so a close with
  // side NONE still reads as a sentence: 策略尝试平掉无方向持仓.
  const std::string word = dl_is_long_word(s) ? "多单" : dl_is_short_word(s) ? "空单" : _pipeline_side_label(s) + "持仓";
  const std::string a = dl_upper(action);
  const auto known = core::action_from_text(a);
  if (known == core::Action::open) return "策略尝试开" + word;
  if (known == core::Action::close) return "策略尝试平掉" + word;
  if (known == core::Action::modify) return "策略尝试调整" + word;
  if (known == core::Action::reduce) return "策略尝试减仓" + word;
  // A hold has no order to describe, so the side is ignored.
  if (known == core::Action::hold) return "本轮未触发开仓动作";
  // An unknown action keeps its code in front of the word; the trim removes the leading blank left
  // when the action is empty.
  return base::trim(a + " " + word);
}

// The order of the tests decides when style and action disagree. Style LIMIT with action
// OPEN_MARKET is labelled as a limit order, because the limit test comes before the market test.
// With no known value the style code is shown, then the action code.
std::string _pipeline_entry_style_label(std::string_view entry_style, std::string_view materialized_action) {
  const std::string style = dl_upper(entry_style);
  const std::string action = dl_upper(materialized_action);
  if (style == "PULLBACK_LIMIT") return "回调限价挂单";
  if (action == "OPEN_LIMIT" || style == "LIMIT") return "限价挂单";
  if (action == "ARM_WAIT_CONFIRMATION" || style == "CONFIRMATION_ONLY") return "等待确认";
  if (action == "OPEN_MARKET" || style == "MARKET") return "市价直入";
  if (!style.empty()) return style;
  if (!action.empty()) return action;
  return "未标注";
}

std::string _pipeline_status_label(std::string_view status) {
  const std::string s = dl_upper(status);
  if (s.empty()) return "未知状态";
  // The switch has no default, so the compiler can warn when a new order status has no label. A
  // value it does not handle falls through to the tests below and ends as its plain code.
  if (const auto known = core::order_status_from_text(s)) {
    switch (*known) {
      case core::OrderStatus::acked: return "EA已确认";
      case core::OrderStatus::rejected: return "已拒绝";
      case core::OrderStatus::created: return "已生成";
      case core::OrderStatus::filled: return "已成交";
      case core::OrderStatus::sent: return "已发送";
      case core::OrderStatus::reconciled: return "已归档";
      case core::OrderStatus::timeout: return "等待超时";
      case core::OrderStatus::validated: return "已校验";
      case core::OrderStatus::init_failed: return s;
    }
  }
  // This state belongs to TradingState rather than OrderStatus, so the switch above has no case
  // for it.
  if (s == core::to_text(core::TradingState::failed)) return "执行失败";
  static const std::array<std::pair<std::string_view, std::string_view>, 5> kOthers{{
      {"BLOCKED", "已阻断"}, {"VETOED", "已否决"}, {"ERROR", "执行异常"}, {"PENDING", "待确认"}, {"SKIPPED", "已跳过"}}};
  for (const auto& [code, label] : kOthers)
    if (s == code) return std::string(label);
  return s;
}

namespace {

constexpr std::string_view kDlRouteSideBlock = "ROUTE_ALLOWED_SIDE_BLOCK";

// Reason codes in the order a reason naming several of them is read.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kDlReasonCodes{{
    {"AGGREGATED_HOLD_NO_ELIGIBLE_OPPORTUNITY", "当前无可执行机会"},
    {kDlRouteSideBlock, "当前方向路由不允许执行"},
    {"NO_ACTIONABLE_SETUP", "当前没有合格入场形态"},
    {"ACTIVE_POSITION_EXISTS", "当前已有活动持仓"},
    {"DIRECTION_BLOCKED", "宏观方向风控阻断"},
    {"MACRO_DIRECTION_CONFLICT", "宏观方向与信号冲突"},
    {"LOW_CONFIDENCE", "信号置信度不足"},
    {"LIMIT_ONLY", "当前环境只允许保守执行"},
    {"MARKET_DATA_DELAY_GATE", "行情数据延迟，已暂停执行"},
    {"NO_SIGNAL", "当前无有效信号"},
    {"POST_CLOSE_COOLDOWN", "平仓冷却中"},
    {"RISK_BLOCKED", "风险闸门阻断"},
    {"WAIT_CONFIRMATION", "等待确认后再执行"},
}};

}  // namespace

// Needs the code itself, apart from the route block, which may carry a suffix. Text that names a
// code inside a longer sentence is returned unchanged, so _pipeline_display_reason reduces it with
// _pipeline_reason_code first.
std::string _pipeline_reason_label(std::string_view reason) {
  const std::string r = dl_upper(reason);
  if (r.empty()) return "-";
  if (r.starts_with(kDlRouteSideBlock)) return "当前方向路由不允许执行";
  for (const auto& [code, label] : kDlReasonCodes)
    if (r == code) return std::string(label);
  return std::string(reason);
}

// The first table entry found anywhere in the text wins, not the first one in the text:
// "NO_SIGNAL; LOW_CONFIDENCE" gives LOW_CONFIDENCE. Reordering the table therefore changes which
// reason is shown. Text without a known code comes back in upper case.
std::string _pipeline_reason_code(std::string_view reason) {
  const std::string r = dl_upper(reason);
  if (r.empty()) return {};
  for (const auto& [code, label] : kDlReasonCodes)
    if (r.find(code) != std::string::npos) return std::string(code);
  return r;
}

std::string _pipeline_policy_sentence(std::string_view macro, std::string_view advice, std::string_view structure,
                                      std::string_view strategy_id) {
  return "策略 " + std::string(strategy_id) + " 当前看到的环境是：宏观偏" + _pipeline_side_label(macro) +
         "，局部结构偏" + _pipeline_side_label(structure) + "，执行建议为“" + dl_advice_label(advice) + "”。";
}

// The guard's own reason wins over the caller's. A refusal is worded by what is known: side and
// ticket, then the side alone, then the reason's label. A ticket without a side is not mentioned
// in the sentence.
std::string _pipeline_guard_sentence(const Json& open_guard, std::string_view reason) {
  std::string guard_reason = dl_trimmed(base::json_at(open_guard, "reason"));
  if (guard_reason.empty()) guard_reason = std::string(reason);
  const std::string side = dl_trimmed(base::json_at(open_guard, "active_side"));
  const std::string ticket = dl_trimmed(base::json_at(open_guard, "active_ticket"));
  if (base::json_truthy(base::json_at(open_guard, "allow_open")))
    return "执行闸门放行，本轮信号允许继续进入下单阶段。（" + (guard_reason.empty() ? std::string("ALLOW_OPEN") : guard_reason) +
           "）";
  if (!side.empty() && !ticket.empty())
    return "执行闸门拦截：检测到已有" + _pipeline_side_label(side) + "持仓 " + ticket +
           "，因此禁止继续反向开仓。（" + guard_reason + "）";
  if (!side.empty())
    return "执行闸门拦截：当前已有" + _pipeline_side_label(side) + "持仓在场，本轮信号不允许继续开仓。（" + guard_reason +
           "）";
  return "执行闸门拦截：" + _pipeline_reason_label(guard_reason) + "。（" + guard_reason + "）";
}

std::string _format_confidence_percent_label(const Json& value) {
  double v = dl_number_or_zero(value);
  // Accepts fractions and percentages: 0.85 and 85 both give 85.0%. Exactly 1 is read as a
  // fraction and gives 100.0%, while 1.5 is taken as 1.5%. The clamp then turns 150 into 100.0%
  // and negative values into 0.0%.
  if (v <= 1.0) v *= 100.0;
  v = std::clamp(v, 0.0, 100.0);
  return base::format_fixed(v, 1) + "%";
}

// Tries the parsed time, then the fallback time. The raw text is used only when neither is
// positive: "[12:30:05] x" then gives 12:30:05, and empty text gives a placeholder of the same
// shape.
std::string _format_log_time_label(const Json& value, double fallback_ts) {
  double ts = _parse_timestamp_value(value).value_or(0.0);
  if (ts <= 0.0 && fallback_ts > 0.0) ts = fallback_ts;
  if (ts > 0.0) return dl_local_time_of_day(ts);
  const std::string text = dl_trimmed(value);
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close != std::string::npos) return text.substr(1, close - 1);
  }
  return text.empty() ? "--:--:--" : text;
}

std::string _pipeline_log_level(const Json& envelope) {
  const std::string status = dl_upper_of(base::json_at(dl_map_of(envelope, "execution_report"), "status"));
  const bool failed = status == core::to_text(core::TradingState::failed) || status == "VETOED" ||
                      status == core::to_text(core::OrderStatus::timeout) || status == core::to_text(core::OrderStatus::rejected);
  // An incident raises the level to WARN even when the status itself reports no failure.
  return failed || !dl_list_of(envelope, "incidents").empty() ? "WARN" : "INFO";
}

// Returns the label first and the code second, the order in which callers unpack them. The first
// non-blank blocked reason replaces the raw reason, and the label is derived from the code, so the
// two describe the same reason.
std::pair<std::string, std::string> _pipeline_display_reason(std::string_view raw_reason, const Json& blocked_reasons) {
  std::string first;
  if (blocked_reasons.is_array())
    for (const Json& item : blocked_reasons) {
      first = dl_trimmed(item);
      if (!first.empty()) break;
    }
  if (first.empty()) first = base::trim(raw_reason);
  if (first.empty()) return {"-", "-"};
  const std::string code = _pipeline_reason_code(first);
  return {_pipeline_reason_label(code), code};
}

// Returns the active strategies as a joined list and then the selected one. Active ids are kept
// once each, in contributor order.
std::pair<std::string, std::string> _pipeline_strategy_summary(const Json& arbitration) {
  std::vector<std::string> active;
  const Json contributors = dl_list_of(arbitration, "contributors");
  for (const Json& c : contributors) {
    const std::string id = dl_trimmed(base::json_at(c, "strategyId"));
    if (!id.empty() && std::find(active.begin(), active.end(), id) == active.end()) active.push_back(id);
  }
  // Only the list is cut to four; the selected strategy is worked out separately and may be one
  // that was dropped here.
  if (active.size() > 4) active.resize(4);
  std::string selected = _first_non_empty_str({base::json_at(dl_map_of(arbitration, "summary"), "selectedStrategyId"),
                                               base::json_at(dl_map_of(arbitration, "selection"), "winnerStrategyId")});
  // With neither a selected id nor a winner named, the first contributor stands in.
  if (selected.empty() && !contributors.empty()) selected = dl_trimmed(base::json_at(contributors.front(), "strategyId"));
  return {base::join(active, ", "), base::trim(selected)};
}

std::string _pipeline_pending_entry_summary(const Json& latest_signal, const Json& status_payload) {
  const std::string label = _pipeline_entry_style_label(dl_trimmed(base::json_at(latest_signal, "entryStyle")),
                                                         dl_trimmed(base::json_at(latest_signal, "materializedAction")));
  if (label != "未标注") return label;
  // When the signal does not say how it enters, soft limits in the status are taken as a waiting
  // pullback limit order. Without them the result is empty, and the monitor line leaves the entry
  // out.
  return dl_list_of(status_payload, "soft_limits").empty() ? std::string() : std::string("回调限价挂单");
}

// The confidence in the trace comes before the signal's own. A stored 0 is accepted as an answer
// here, whereas _build_pipeline_open_context_line passes over zeros.
double cycle_signal_confidence(const Json& signal) {
  for (const Json* v : {&base::json_at(base::json_at(signal, "trace"), "confidence"), &base::json_at(signal, "confidence")})
    if (const auto n = base::json_to_number(*v, false); n && std::isfinite(*n)) return *n;
  return 0.0;
}

// ---- the decision log ----

std::vector<std::string> _format_pipeline_runtime_lines(const fs::path& log_path, long long lines) {
  // A request of zero or less becomes one line. This must happen before the cast to size_t below,
  // where a negative number would wrap to a huge one and read the maximum.
  const long long wanted = std::max<long long>(lines, 1);
  const std::size_t envelopes =
      std::clamp<std::size_t>(static_cast<std::size_t>(wanted), kDlEnvelopesMin, kDlEnvelopesMax);
  // The log's modification time stands in for any envelope without a usable timestamp of its own.
  const double fallback_ts = _file_mtime_ts(log_path);
  std::vector<std::string> out;
  for (const Json& envelope : _read_ndjson_tail(log_path, envelopes)) {
    if (!envelope.is_object()) continue;
    const Json signal = dl_map_of(envelope, "signal");
    const Json report = dl_map_of(envelope, "execution_report");
    const Json trace = dl_map_of(signal, "trace");
    const Json policy = dl_map_of(trace, "policy");
    const Json guard = dl_map_of(report, "open_guard");

    const std::string time = "[" + _format_log_time_label(base::json_at(envelope, "timestamp"), fallback_ts) + "] ";
    const std::string action = dl_upper(dl_text_or(signal, "action", core::to_text(core::Action::hold)));
    const std::string side = dl_upper(dl_text_or(signal, "side", core::to_text(core::Side::none)));
    // An envelope without a report status is shown as pending, so a signal that has no outcome yet
    // still gets a complete decision line.
    const std::string status = dl_upper(dl_text_or(report, "status", "PENDING"));
    std::string reason = _first_non_empty_str({base::json_at(report, "reason"), base::json_at(signal, "reject_reason")});
    if (reason.empty()) reason = "-";
    // The macro direction that is binding comes before the effective one, and that before the
    // plain one.
    std::string macro = dl_upper(_first_non_empty_str({base::json_at(policy, "binding_macro_direction"),
                                                    base::json_at(policy, "effective_macro_direction"),
                                                    base::json_at(policy, "macro_direction")}));
    if (macro.empty()) macro = "UNKNOWN";
    const std::string advice = dl_upper(dl_text_or(policy, "execution_advice", "UNKNOWN"));
    const std::string structure = dl_upper(dl_text_or(policy, "structural_side", "UNKNOWN"));
    // selected_strategy_id is consulted only when no strategy_id is found; a strategy_id that is
    // found but blank prints as "-".
    const std::string strategy = dl_text_or(
        signal, base::json_find(signal, "strategy_id") ? "strategy_id" : "selected_strategy_id", "-");
    const Json effects = dl_list_of(policy, "effects");
    const Json incidents = dl_list_of(envelope, "incidents");
    const Json actions = dl_list_of(envelope, "auto_actions");

    // Each envelope object yields this decision line and the policy line below. The effects,
    // guard, incident and action lines follow only when there is something to show, so one
    // envelope gives two to six lines.
    out.push_back(time + "[" + _pipeline_log_level(envelope) + "] [PipelineDecision] " +
                  _pipeline_action_label(action, side) + "，信号置信度 " +
                  base::format_fixed(cycle_signal_confidence(signal), 2) + "；结果：" + _pipeline_status_label(status) + "（" +
                  _pipeline_reason_label(reason) + " / " + status + " / " + reason + "）");
    out.push_back(time + "[INFO] [PipelinePolicy] " + _pipeline_policy_sentence(macro, advice, structure, strategy) +
                  " (macro=" + macro + " | advice=" + advice + " | structure=" + structure + " | strategy=" + strategy +
                  ")");
    if (!effects.empty()) out.push_back(time + "[INFO] [PipelineEffects] " + dl_join_first(effects, 4, ", "));
    if (!guard.empty()) {
      // The same fallback as in _pipeline_guard_sentence, so the sentence and the reason= field
      // name the same reason.
      std::string guard_reason = dl_trimmed(base::json_at(guard, "reason"));
      if (guard_reason.empty()) guard_reason = reason;
      std::vector<std::string> fields{
          base::json_truthy(base::json_at(guard, "allow_open")) ? "allow_open=true" : "allow_open=false",
          "reason=" + guard_reason};
      const std::string active_side = dl_trimmed(base::json_at(guard, "active_side"));
      const std::string ticket = dl_trimmed(base::json_at(guard, "active_ticket"));
      if (!active_side.empty()) fields.push_back("active_side=" + active_side);
      if (!ticket.empty()) fields.push_back("ticket=" + ticket);
      out.push_back(time + "[WARN] [PipelineGuard] " + _pipeline_guard_sentence(guard, reason) + " (" +
                    base::join(fields, " | ") + ")");
    }
    if (!incidents.empty()) out.push_back(time + "[WARN] [PipelineIncident] " + dl_join_first(incidents, 3, " | "));
    if (!actions.empty()) out.push_back(time + "[INFO] [PipelineAction] " + dl_join_first(actions, 3, " | "));
  }
  // Lines are dropped from the front, so the end of the log survives, and the cut may fall inside
  // an envelope. With 5 wanted and 12 envelopes of two lines, the last 5 of 24 remain and start
  // with a policy line. The size check keeps the iterator from moving before the beginning.
  if (out.size() > static_cast<std::size_t>(wanted)) out.erase(out.begin(), out.end() - wanted);
  return out;
}

std::optional<std::string> _build_pipeline_position_snapshot_line() {
  const DlSnapshot s = dl_take_snapshot();
  // The positionOpen flag alone chooses between the two lines; the positions list is not consulted
  // for it.
  if (base::json_truthy(base::json_at(s.status, "positionOpen"))) return dl_open_position_line(s);
  return dl_flat_position_line(s);
}

std::optional<std::string> _build_pipeline_open_context_line() {
  const Json status = _system_log_status_payload();
  // Without an open position there is no opening to explain. Otherwise the filled open signal that
  // best fits the position is searched in the execution state, and its details make up the line.
  if (!base::json_truthy(base::json_at(status, "positionOpen"))) return std::nullopt;
  const Json pos = dl_first_position(status);
  const std::string target_strategy = dl_position_strategy(pos);
  const std::string target_side = dl_position_side(status, pos);

  // A candidate signal: latest is the last entry of its history, lm that entry's metadata and m
  // the record's own metadata. Lookups below go through lm before m, so the newest details win.
  struct Match {
    std::string key, strategy, side;
    Json record, latest, lm, m;
    double ts = 0.0;
  };
  std::optional<Match> best;
  Json state;
  try {
    state = _runtime_execution_state_payload();
  } catch (const std::exception& e) {
    // An unreadable execution state has no filled open to show.
    base::log_warning_once(std::string("[logs] execution state unreadable: ") + e.what());
  }
  // If reading the state threw, state is still null, this map is empty and the search ends without
  // a match. As in dl_active_signal_count, items() needs this named copy.
  const Json signals = dl_map_of(state, "signals");
  for (const auto& [key, record] : signals.items()) {
    if (!record.is_object() || dl_upper_of(base::json_at(record, "state")) != core::to_text(core::OrderStatus::filled)) continue;
    const Json history = dl_list_of(record, "history");
    Match c;
    c.key = key;
    c.record = record;
    c.latest = !history.empty() && history.back().is_object() ? history.back() : Json::object();
    c.lm = dl_map_of(c.latest, "metadata");
    c.m = dl_map_of(record, "metadata");
    const std::string action = dl_upper(_first_non_empty_str(
        {base::json_at(c.lm, "action"), base::json_at(c.m, "action"), base::json_at(record, "action")}));
    if (action != core::to_text(core::Action::open)) continue;
    // The id keys are tried in order in the latest metadata, then in the record's metadata, and
    // last in the record itself. The first non-blank one names the strategy.
    std::vector<Json> ids;
    for (const Json* meta : {&c.lm, &c.m})
      for (const char* k : {"entry_owner_strategy_id", "attributed_strategy_id", "strategy_id", "selected_strategy_id"})
        ids.push_back(base::json_at(*meta, k));
    ids.push_back(base::json_at(record, "strategy_id"));
    for (const Json& id : ids) {
      c.strategy = dl_trimmed(id);
      if (!c.strategy.empty()) break;
    }
    c.side = dl_upper(_first_non_empty_str(
        {base::json_at(c.lm, "side"), base::json_at(c.m, "side"), base::json_at(record, "side")}));
    // A candidate is rejected only when both sides of a comparison are known and differ. A record
    // that lacks a strategy or side still counts, as does any record when the position itself does
    // not name them.
    if (!target_strategy.empty() && !c.strategy.empty() && target_strategy != c.strategy) continue;
    if (!target_side.empty() && !c.side.empty() && target_side != c.side) continue;
    for (const Json* v : {&base::json_at(c.latest, "ts"), &base::json_at(record, "updated_at"),
                          &base::json_at(record, "created_at")}) {
      if (auto t = _parse_timestamp_value(*v)) {
        c.ts = *t;
        break;
      }
    }
    // The newest candidate wins; at equal times the one met later replaces the earlier. A record
    // without a readable time keeps 0, so it is used only when no dated one fits.
    if (!best || c.ts >= best->ts) best = std::move(c);
  }
  if (!best) return std::nullopt;

  // If the latest metadata has a contributors field, it is used even when it is empty; the
  // record's metadata is consulted only when the field is not there.
  const Json contributors = base::json_find(best->lm, "contributors") ? dl_list_of(best->lm, "contributors")
                                                                      : dl_list_of(best->m, "contributors");
  Json confidence = 0;
  const Json first_contributor = !contributors.empty() && contributors.front().is_object() ? contributors.front() : Json::object();
  for (const Json* v : {&base::json_at(first_contributor, "confidence"), &base::json_at(best->lm, "requested_confidence"),
                        &base::json_at(best->lm, "confidence"), &base::json_at(best->m, "requested_confidence"),
                        &base::json_at(best->m, "confidence")}) {
    // Missing, non-numeric and zero values are all passed over, so a later source can still supply
    // the confidence. If none does, the line shows 0.0%.
    if (dl_number_or_zero(*v) != 0.0) {
      confidence = *v;
      break;
    }
  }
  // A record that matched without naming its side or strategy takes them from the open position.
  const std::string side = best->side.empty() ? target_side : best->side;
  const std::string strategy = best->strategy.empty() ? target_strategy : best->strategy;
  // Looks in the latest metadata, the record's metadata and the record itself, in that order. It
  // dereferences best, so it must stay below the check that a match exists.
  auto pick = [&](const char* key) {
    return _first_non_empty_str({base::json_at(best->lm, key), base::json_at(best->m, key), base::json_at(best->record, key)});
  };
  const std::string style = pick("entry_style");
  const std::string materialized = pick("materialized_action");
  std::string signal_id = dl_trimmed(base::json_at(best->record, "signal_id"));
  // The key in the signals map identifies the signal when the record carries no id of its own.
  if (signal_id.empty()) signal_id = best->key;

  std::string line = "[" + _format_log_time_label(base::json_at(best->latest, "ts"), best->ts) +
                     "] [INFO] 开仓信息: " + _pipeline_action_label(core::to_text(core::Action::open), side);
  if (!strategy.empty()) line += " | 策略=" + strategy;
  line += " | 开仓置信度=" + _format_confidence_percent_label(confidence);
  // Left out when both are empty, since the label would only say that the entry is not marked.
  if (!style.empty() || !materialized.empty()) line += " | 入场=" + _pipeline_entry_style_label(style, materialized);
  line += " | signal=" + signal_id + " | source=pipeline_open_context";
  return line;
}

void _remember_position_monitor_line(std::string_view line) {
  std::string text = base::trim(line);
  if (text.empty()) return;
  std::lock_guard lk(dl_ring_lock());
  auto& r = dl_ring();
  // Only the last line is compared, so repeated polls of an unchanged state add nothing, while a
  // line that returns after a different one is stored again.
  if (!r.empty() && r.back() == text) return;
  r.push_back(std::move(text));
  while (r.size() > kPositionMonitorHistoryMax) r.pop_front();
}

// A limit of zero or less means 20, and larger ones are capped at the ring's maximum. The lines
// are copied out under the lock, oldest first, so the caller can use them without holding it.
std::vector<std::string> _recent_position_monitor_lines(long long limit) {
  const std::size_t n =
      limit <= 0 ? 20 : static_cast<std::size_t>(std::min<long long>(limit, static_cast<long long>(kPositionMonitorHistoryMax)));
  std::lock_guard lk(dl_ring_lock());
  const auto& r = dl_ring();
  // Limited to what the ring holds; without this, stepping back from the end would pass the
  // beginning of a short ring.
  const std::size_t take = std::min(n, r.size());
  return std::vector<std::string>(r.end() - static_cast<std::ptrdiff_t>(take), r.end());
}

void reset_position_monitor_history() {
  std::lock_guard lk(dl_ring_lock());
  dl_ring().clear();
}

}  // namespace pelmora::dashboard
