/*
 * Books a position's open and close in the trading ledger and carries each close on into the
 * trader state's recent closures, the learning store, the closures journal and the paper and
 * shadow logs. Its common input is a Json snapshot with position_* keys; booking_ledger_row turns
 * one into a ledger row, and position_snapshot_of_close_row goes the other way.
 * book_position_closure writes the ledger first, and that row's outcome decides whether the other
 * stores get a new close, a repeat or a correction. From then on the ledger's figure is used, and
 * most steps run inside booking_step so that one failing store does not hold up the next. Tickets
 * booked by this process sit in a set behind a mutex.
 */
#include "positions/closure_bookkeeping.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/daemon_log.hpp"
#include "core/learning_events.hpp"
#include "core/learning_store.hpp"
#include "core/paper_trades.hpp"
#include "core/trading_memory.hpp"
#include "core/trading_types.hpp"
#include "market/regime_vocabulary.hpp"
#include "market/session_clock.hpp"
#include "positions/closure_stats.hpp"
#include "positions/field_readers.hpp"
#include "positions/position_attribution.hpp"
#include "positions/trade_feedback.hpp"
#include "positions/trade_request.hpp"
#include "positions/trader_adapters.hpp"
#include "risk/live_performance_factors.hpp"
#include "risk/runtime_trade_guard.hpp"
#include "strategy/unified_state.hpp"

namespace pelmora::positions {

namespace {

// Guards the set that closed_ticket_cache hands out as a bare reference: the accessor takes no
// lock itself, so a caller holds this mutex for as long as it uses the set.
std::mutex g_closed_ticket_mu;
std::set<long long>& closed_ticket_cache() {
  static std::set<long long> tickets;  // the process's booked tickets, never persisted
  return tickets;
}

double booking_round4(double x) { return base::round_half_even(x, 4); }

// A missing, blank or whitespace-only value gives the fallback as it was passed, without
// upper-casing, so callers pass fallbacks already in upper case.
std::string booking_upper(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json* v = field_ptr(obj, key);
  std::string text = is_blank(v) ? std::string() : base::to_upper(base::trim(value_text(*v)));
  return text.empty() ? std::string(fallback) : text;
}

// The result is a reference, either into `obj` or to one shared empty object, so calls can be
// nested without checks for missing keys. It holds only while `obj` lives and keeps its keys in
// place: do not pass a temporary, and do not add keys to `obj` while still using the result.
const Json& booking_map(const Json& obj, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = field_ptr(obj, key);
  return v && v->is_object() ? *v : empty;
}

// The optional is tested for presence, not for its value, so an epoch of 0 is formatted as a time
// and not replaced by now.
std::string booking_time_text(std::optional<double> epoch) {
  if (epoch) return base::fmt_utc_z(base::from_epoch(*epoch));
  return base::fmt_iso_utc(base::now());
}

// Runs one booking step; a failure is logged with its message and the next
// step goes on.
template <typename Fn>
void booking_step(const char* failure_message, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    core::daemon_log(std::string(failure_message) + e.what());
  } catch (...) {
    core::daemon_log(std::string(failure_message) + "unknown error");
  }
}

// Whether a label names something: not blank, not UNKNOWN.
bool booking_known(const std::string& label) {
  const std::string t = base::to_upper(base::trim(label));
  return !t.empty() && t != "UNKNOWN";
}

// The first label that names something, else the first one given.
std::string booking_first_known(std::initializer_list<std::string> labels) {
  for (const auto& label : labels)
    if (booking_known(label)) return label;
  // Nothing here names anything, so the first label comes back as it is: {"UNKNOWN", ""} gives
  // "UNKNOWN", while {"", "UNKNOWN"} gives an empty string. Callers that test for empty see only
  // the second case.
  return labels.size() > 0 ? *labels.begin() : std::string();
}

std::string booking_guard_strategy(long long ticket);

// The session a position's rows are booked under: the one its attribution
// names, else the session of its entry time, else UNKNOWN.
std::string booking_session(const Json& state, const Json& attribution) {
  const std::string named = field_text(booking_map(attribution, "session"), "session_name");
  if (booking_known(named)) return named;
  const double opened = field_number_or(state, "position_time", 0.0);
  // An absent entry time reads as 0, which would otherwise give the session of 1970; a non-finite
  // one cannot be turned into a clock time.
  if (opened > 0 && std::isfinite(opened)) return std::string(market::to_text(market::session_at(base::from_epoch(opened))));
  return "UNKNOWN";
}

// Fills what open and close rows have in common. The caller still has to set the exit, profit,
// duration and timestamp, and _log_open the action as well.
core::TradeRow booking_ledger_row(const Json& state) {
  const Json a = position_attribution_from_state(state);
  core::TradeRow row;
  row.ticket = field_whole(state, "position_ticket");
  row.side = field_text(state, "position_side");
  // An absent volume and an unreadable one differ: without the key the row gets 0.01, while a key
  // whose value is no number gives 0.0.
  row.volume = state.contains("position_vol") ? Json(field_number_or(state, "position_vol", 0.0)) : Json(0.01);
  row.entry = field_number_or(state, "position_entry", 0.0);
  row.session = booking_session(state, a);
  row.regime = booking_first_known({field_text(a, "regime"), field_text(state, "position_regime"),
                                    field_text(state, "position_selection_regime")});
  const Json* conf = field_ptr(state, "position_confidence");
  // A confidence that is blank and one that is not a number both become 0.7.
  row.confidence = is_blank(conf) ? 0.7 : read_number(*conf).value_or(0.7);
  row.strategy = booking_first_known({field_text(a, "strategy_id"), field_text(state, "position_strategy_id")});
  // The guard file is read only when the chosen label is empty. A first label of UNKNOWN is not
  // empty, so it stays and the guard is not asked. This must come before extra["strategy_id"] is
  // set below, so that both fields carry the same name.
  if (row.strategy.empty()) row.strategy = booking_guard_strategy(field_whole(state, "position_ticket"));
  row.sl_price = field_number_or(state, "position_sl", 0.0);
  row.tp_price = field_number_or(state, "position_tp", 0.0);
  row.extra["strategy_id"] = row.strategy;
  for (const char* key : {"decision_id", "signal_id", "trace_id"}) row.extra[key] = field_text(a, key);
  // The instance beside the strategy: the loss limits of an instance read it.
  row.extra["instance_id"] = field_text(a, "instance_id");
  row.extra["session_metrics"] = booking_map(a, "session");
  row.extra["interpreter"] = booking_map(a, "interpreter");
  return row;
}

// The strategy of a ticket in the pipeline's runtime open guard.
std::string booking_guard_strategy(long long ticket) {
  try {
    const auto guard = base::read_json(core::get_data_dir() / "runtime_open_guard.json");
    if (!guard || !guard->is_object()) return {};
    const Json& map = booking_map(*guard, "_position_strategy_map");
    // The guard's map is keyed by the ticket as decimal text, so ticket 12345 is looked up as
    // "12345".
    const Json* v = field_ptr(map, std::to_string(ticket));
    return is_blank(v) ? std::string() : base::trim(value_text(*v));
  } catch (...) {
    // An unreadable guard leaves the strategy unknown, as documented.
    return {};
  }
}

// Appends one JSON line for the close to logs/shadow_closes.ndjson under the app root. Nothing is
// caught here; the caller runs it inside booking_step.
void booking_shadow_close(const Json& state, double exit_price, double pnl, double duration_min,
                          const std::string& reason, std::optional<double> close_time) {
  const auto now = base::now();
  // Keeps the last twelve digits of the microsecond clock: 1700000123456789 becomes 123456789. The
  // value starts over every 1000000 seconds, about eleven and a half days, so it tells lines apart
  // only within such a stretch.
  const long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000'000'000LL;
  Json line = Json::object();
  line["event"] = "shadow_close";
  line["shadow_id"] = micros;
  line["ts"] = base::fmt_utc_z(now);
  // The time of the close itself where the caller knows it, unlike "ts" above, which is the time
  // the line is written; a recovered close can have the two far apart.
  line["close_ts"] = close_time.value_or(base::now_epoch());
  line["selected_id"] = field_text(state, "position_strategy_id");
  line["side"] = field_text(state, "position_side");
  line["entry_price"] = field_number_or(state, "position_entry", 0.0);
  line["exit_price"] = exit_price;
  line["selected_pnl"] = base::round_half_even(pnl, 2);
  // The cast drops the fraction: 12.9 minutes is written as 12.
  line["duration_min"] = static_cast<long long>(duration_min);
  line["exit_reason"] = reason;
  line["fingerprint"] = Json{{"regime", state.value("position_regime", Json(""))},
                             {"session", state.value("position_session", Json(""))}};
  const auto path = core::frozen_path::app_root() / "logs" / "shadow_closes.ndjson";
  // A failure to make the folder is not reported here; the append below is tried either way.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  base::append_text(path, base::dump_line(line) + "\n");
}

}  // namespace

// Returns the same set of keys whatever the input, with defaults where the state has no trailing
// telemetry. The row builders copy every key into their rows, and complete_recent_closure calls
// this with an empty object just to learn the key names, so a key added here must also be added to
// the fallback in the catch block.
Json _build_profit_sense_snapshot(const Json& state, double exit_price) {
  Json out{{"trail_phase", "NONE"},        {"opportunity_state", "UNKNOWN"}, {"peak_profit_atr", 0.0},
           {"close_profit_atr", 0.0},      {"profit_capture_ratio", 0.0},    {"profit_giveback_atr", 0.0},
           {"expected_wave_atr", 0.0},     {"wave_completion", 0.0},         {"peak_completion", 0.0},
           {"momentum_decay_score", 0.0},  {"bars_since_peak", 0}};
  try {
    const Json& t = booking_map(state, "trailing_telemetry");
    const double peak = field_number_or(t, "peak_profit_atr", 0.0);
    const double capture = field_number_or(t, "capture_ratio", 0.0);
    const double entry = field_number_or(state, "position_entry", 0.0);
    double close = 0.0;
    if (entry > 0 && exit_price > 0 && peak > 0 && capture > 0) {
      // A side that does not read as buy is measured as a sell, from entry down to exit. A move
      // against the position counts as 0, not as a negative profit.
      const bool buy = side_from_text(base::trim(field_text(state, "position_side"))) == Side::buy;
      const double move = buy ? std::max(0.0, exit_price - entry) : std::max(0.0, entry - exit_price);
      // The price move is scaled by the ATR that the telemetry implies. For a buy from 2000 to
      // 2006 with peak 3 and capture 0.5, the ATR is 6 / 1.5 = 4 and the close is 6 / 4 = 1.5,
      // half the peak. With no favourable move the ATR is 0 and the close falls back to capture *
      // peak. The 1e-6 floors keep both divisions from a zero divisor.
      const double atr = move / std::max(capture * peak, 1e-6);
      close = atr > 0 ? move / std::max(atr, 1e-6) : capture * peak;
    } else {
      close = std::max(0.0, capture * peak);
    }
    // The share of the peak still held at the close, held between 0 and 1.2: a close of 1.5
    // against a peak of 1.0 is reported as 1.2. Without a positive peak there is nothing to
    // compare with, and the ratio is 0.
    const double ratio = peak > 0 ? std::clamp(close / std::max(peak, 1e-6), 0.0, 1.2) : 0.0;
    out["trail_phase"] = booking_upper(t, "phase", "NONE");
    out["opportunity_state"] = booking_upper(t, "opportunity_state", "UNKNOWN");
    out["peak_profit_atr"] = booking_round4(peak);
    out["close_profit_atr"] = booking_round4(close);
    out["profit_capture_ratio"] = booking_round4(ratio);
    out["profit_giveback_atr"] = booking_round4(std::max(0.0, peak - close));
    for (const char* key : {"expected_wave_atr", "wave_completion", "peak_completion", "momentum_decay_score"})
      out[key] = booking_round4(field_number_or(t, key, 0.0));
    out["bars_since_peak"] = static_cast<long long>(field_number_or(t, "bars_since_peak", 0.0));
  } catch (...) {
    // Documented: any failure gives the all-default snapshot.
    return Json{{"trail_phase", "NONE"},       {"opportunity_state", "UNKNOWN"}, {"peak_profit_atr", 0.0},
                {"close_profit_atr", 0.0},     {"profit_capture_ratio", 0.0},    {"profit_giveback_atr", 0.0},
                {"expected_wave_atr", 0.0},    {"wave_completion", 0.0},         {"peak_completion", 0.0},
                {"momentum_decay_score", 0.0}, {"bars_since_peak", 0}};
  }
  return out;
}

void _log_open(const Json& state, std::optional<double> open_time) {
  booking_step("_log_open failed: ", [&] {
    core::TradeRow row = booking_ledger_row(state);
    // An open row carries zeros for the exit, profit and duration. Its action of open, set below,
    // is what tells it from a break-even close.
    row.exit_price = 0;
    row.pnl = 0;
    row.duration_min = 0;
    row.action = to_text(Action::open);
    row.ts = booking_time_text(open_time);
    core::TradingMemory::from_environment().append_trade(row);
  });
}

namespace {

// The trading-ledger close row of the state's position: exit at the mid of
// bid and ask, the hits of a set stop or target that the exit reached, the
// profit-sense snapshot at the exit.
core::TradeRow booking_close_trade_row(const Json& state, double bid, double ask, double pnl, double duration_min,
                                       std::optional<double> close_time) {
  core::TradeRow row = booking_ledger_row(state);
  const double exit_price = (bid + ask) / 2.0;
  row.exit_price = exit_price;
  row.pnl = pnl;
  row.duration_min = duration_min;
  // Kept as an optional so that an unreadable side is neither buy nor sell; such a row reports no
  // stop hit and no target hit.
  const std::optional<Side> side = side_from_text(base::trim(row.side));
  const bool buy = side == Side::buy;
  const bool sell = side == Side::sell;
  const double sl = field_number_or(state, "position_sl", 0.0);
  const double tp = field_number_or(state, "position_tp", 0.0);
  // Counts only on a losing close. A buy with its stop at 1990, closed with the bid at 1989.5 and
  // a loss, is a stop hit; a stop that was trailed past the entry and closed in profit is not. As
  // the target hit needs a profit, the two flags exclude each other.
  row.sl_hit = pnl < 0 && sl > 0 && ((buy && bid <= sl) || (sell && ask >= sl));
  row.tp_hit = pnl > 0 && tp > 0 && ((buy && ask >= tp) || (sell && bid <= tp));
  const Json sense = _build_profit_sense_snapshot(state, exit_price);
  for (const auto& [key, value] : sense.items()) row.extra[key] = value;
  row.ts = booking_time_text(close_time);
  return row;
}

}  // namespace

// A failed write reaches only the daemon log, and the caller gets no sign of it. Where the outcome
// matters, _book_close_row returns it.
void _log_trade(const Json& state, double bid, double ask, double pnl, double duration_min,
                std::optional<double> close_time) {
  booking_step("_log_trade failed: ", [&] {
    core::TradingMemory::from_environment().append_trade(
        booking_close_trade_row(state, bid, ask, pnl, duration_min, close_time));
  });
}

void _log_partial_close(const Json& state, double exit_price, double pnl, double duration_min) {
  booking_step("_log_trade (partial) failed: ", [&] {
    // The exit is passed as both bid and ask, so the mid taken by the row builder is the exit
    // itself: (2006 + 2006) / 2 = 2006.
    core::TradeRow row = booking_close_trade_row(state, exit_price, exit_price, pnl, duration_min, std::nullopt);
    // This flag keeps the row from passing for the whole close of its ticket: booked_close_row in
    // the completion skips rows whose "partial" is truthy. Without it the rest of the position
    // would look booked already.
    row.extra["partial"] = true;
    core::TradingMemory::from_environment().append_trade(row);
  });
}

// Returns nothing when the position can be booked, else the reason as text for the log. When both
// ticket and entry are missing, the text names the ticket and shows both values.
std::optional<std::string> unbookable_position(const Json& snapshot) {
  const long long ticket = field_whole(snapshot, "position_ticket");
  const double entry = field_number_or(snapshot, "position_entry", 0.0);
  if (ticket > 0 && entry > 0) return std::nullopt;
  return "the position has no " + std::string(ticket > 0 ? "entry price" : "ticket") +
         " (ticket=" + std::to_string(ticket) + ", entry=" + base::shortest_repr(entry) + ")";
}

// A snapshot without ticket or entry price comes back as refused, while an exception from the
// ledger comes back as a default-made result. book_position_closure keeps the two apart: the first
// is reported as refused, the second is left to be booked again later.
core::CloseRowBooking _book_close_row(const Json& state, const CloseFigure& figure, double duration_min,
                                      std::optional<double> close_time) {
  if (auto why = unbookable_position(state)) {
    core::daemon_log("[BOOKING] close not booked: " + *why + "; no close is booked from it");
    return core::CloseRowBooking{core::CloseRowBooking::Outcome::refused, Json(), std::nullopt};
  }
  try {
    // The returned row need not hold the figure passed in, since the ticket may have a row
    // already; callers read the figure from the result.
    return core::TradingMemory::from_environment().book_close(
        booking_close_trade_row(state, figure.exit_price, figure.exit_price, figure.pnl, duration_min, close_time),
        figure.source);
  } catch (const std::exception& e) {
    core::daemon_log(std::string("_log_trade failed: ") + e.what());
    return {};
  }
}

// Writes the marks of the latest close into the state: time, side, ticket, action and, per
// strategy, time and side. It changes the state in memory only and books nothing in the ledger.
void _seal_close_guard(Json& state, const std::string& side, long long ticket, const std::string& action,
                       std::optional<double> close_time) {
  const double t = close_time.value_or(base::now_epoch());
  state["last_close_time"] = t;
  state["last_closed_ts"] = t;
  std::string s = base::to_upper(base::trim(side));
  // The side given by the caller wins. The state's own is the fallback, and when both are blank
  // the side of the earlier close stays in place.
  if (s.empty()) s = base::to_upper(base::trim(field_text(state, "position_side")));
  if (!s.empty()) state["last_closed_side"] = s;
  // A close without a ticket leaves the number of the previous one standing, so last_closed_ticket
  // can belong to an older close than last_close_time.
  if (ticket != 0) state["last_closed_ticket"] = ticket;
  state["last_close_action"] = base::to_upper(action);
  // The state's own strategy comes before the attribution's here, the reverse of
  // booking_closure_strategy, so the two can name different strategies when the snapshot disagrees
  // with itself.
  std::string strategy = base::trim(field_text(state, "position_strategy_id"));
  if (strategy.empty()) strategy = base::trim(field_text(booking_map(state, "position_attribution"), "strategy_id"));
  // Both are needed, so that a strategy gets its time and its side together and a reader does not
  // meet one without the other.
  if (!strategy.empty() && !s.empty()) {
    if (!state["_strategy_close_times"].is_object()) state["_strategy_close_times"] = Json::object();
    if (!state["_strategy_close_sides"].is_object()) state["_strategy_close_sides"] = Json::object();
    state["_strategy_close_times"][strategy] = t;
    state["_strategy_close_sides"][strategy] = s;
    state["last_closed_strategy"] = strategy;
  }
}

// Drops the change in the realised total that _book_recent_closure returns. A caller that keeps
// total_pnl needs that value, because a ticket already listed changes the total by a difference
// and not by its whole profit.
void _append_recent_closure(Json& state, double pnl, double duration_min, double exit_price,
                            const std::string& close_action) {
  _book_recent_closure(state, pnl, duration_min, exit_price, close_action);
}

namespace {

// The strategy a closing state's position books its close against: its
// attribution's, else the state's, else the runtime open guard's for its ticket.
std::string booking_closure_strategy(const Json& state) {
  std::string strategy = base::trim(field_text(booking_map(state, "position_attribution"), "strategy_id"));
  if (strategy.empty()) strategy = base::trim(field_text(state, "position_strategy_id"));
  // The guard file is read from disk, so it is asked only when neither the attribution nor the
  // state names a strategy.
  if (strategy.empty()) strategy = booking_guard_strategy(field_whole(state, "position_ticket"));
  return strategy;
}

// The recent-closure row of the state's position, stamped now; its pattern
// goes into the state's pattern memory.
Json booking_closure_row(Json& state, double pnl, double duration_min, double exit_price,
                         const std::string& close_action, const std::string& strategy) {
  // Both references point into `state`. They are read only before the pattern step further down,
  // which works on the state itself and can add keys to it; use them after that step and they may
  // no longer be valid.
  const Json& interp = booking_map(state, "position_interpreter");
  const Json& metrics = booking_map(state, "position_session_metrics");
  const std::string side = base::to_upper(field_text(state, "position_side"));
  const std::string direction = base::to_upper(field_text(state, "position_agent_direction"));
  Json row = Json::object();
  row["ts"] = base::now_epoch_s();
  row["pnl"] = base::round_half_even(pnl, 6);
  row["entry_confidence"] = state.value("position_confidence", Json(0.0));
  // Whole minutes, fraction dropped and not below 0: 12.9 becomes 12, and a negative duration from
  // clocks that disagree becomes 0.
  row["duration_min"] = std::max(0LL, static_cast<long long>(duration_min));
  row["entry"] = state.value("position_entry", Json(0.0));
  row["exit"] = exit_price;
  row["side"] = side;
  {
    // The first owner named: a state whose entry owner was left empty
    // still books the close against its strategy, or the loss limits,
    // which skip rows without one, never see it.
    const Json* owner = first_non_blank(state, {"position_entry_owner_strategy_id", "position_strategy_id"});
    row["strategy_id"] = owner ? base::trim(value_text(*owner)) : strategy;
  }
  row["agent_direction"] = direction;
  const std::optional<Side> side_value = side_from_text(side);
  // True only for LONG with a buy or SHORT with a sell. A missing or different direction counts as
  // not aligned.
  row["agent_aligned"] =
      (direction == "LONG" && side_value == Side::buy) || (direction == "SHORT" && side_value == Side::sell);
  row["session_mode"] = metrics.value("session_mode", Json(""));
  {
    const Json* regime = field_else(state, {"position_selection_regime", "position_regime"});
    row["selection_regime"] = regime ? market::normalize_regime_label(*regime) : std::string("UNKNOWN");
  }
  row["regime_source"] = booking_upper(state, "position_regime_source", "UNKNOWN");
  row["regime_confidence"] = state.value("position_regime_confidence", Json(0.0));
  row["counter_trend_risk"] = booking_upper(interp, "counter_trend_risk", "LOW");
  row["close_action"] = close_action.empty() ? std::string(to_text(Action::close)) : close_action;
  row["market_structure"] = booking_upper(interp, "market_structure", "UNKNOWN");
  row["confirmation_state"] = booking_upper(interp, "confirmation_state", "NONE");
  row["pullback_quality"] = booking_upper(interp, "pullback_quality", "UNKNOWN");
  row["execution_advice"] = booking_upper(interp, "execution_advice", "UNKNOWN");
  // The interpreter decides as soon as it has the key: an entry_style that is present but blank
  // gives UNKNOWN, and the state's own style is not consulted.
  row["entry_style"] = interp.contains("entry_style") ? booking_upper(interp, "entry_style", "UNKNOWN")
                                                      : booking_upper(state, "position_entry_style", "UNKNOWN");
  {
    std::string instance = base::trim(field_text(state, "position_entry_owner_instance_id"));
    const Json& attribution = booking_map(state, "position_attribution");
    if (instance.empty()) instance = base::trim(field_text(attribution, "entry_owner_instance_id"));
    if (instance.empty()) instance = base::trim(field_text(attribution, "instance_id"));
    row["instance_id"] = instance;
  }
  const Json sense = _build_profit_sense_snapshot(state, exit_price);
  for (const auto& [key, value] : sense.items()) row[key] = value;

  // The pattern is an addition to the row, not a condition for it. If recording fails, the row is
  // still booked without the pattern keys not yet set.
  try {
    const Json pattern = core::record_closure_pattern(state, pnl, exit_price, close_action);
    row["fingerprint_id"] = pattern["fingerprint_id"];
    row["failure_mode"] = pattern.value("failure_mode", Json("NONE"));
    row["success_mode"] = pattern.value("success_mode", Json("NONE"));
    core::attach_runtime_adaptation(state, pattern);
  } catch (const std::exception& e) {
    core::daemon_log(std::string("pattern_memory record failed: ") + e.what());
  }
  // The key by which _book_recent_closure, complete_recent_closure and correct_booked_closure find
  // this row again; without it a repeated booking would add a second row and count the profit
  // twice.
  row["ticket"] = field_whole(state, "position_ticket");
  return row;
}

}  // namespace

double _book_recent_closure(Json& state, double pnl, double duration_min, double exit_price,
                            const std::string& close_action) {
  double change = 0.0;
  booking_step("_append_recent_closure failed: ", [&] {
    // A whole close of a ticket that has its row already: that row takes
    // the figure.
    const long long ticket = field_whole(state, "position_ticket");
    const std::string partial_word(to_text(Action::close_partial));
    // Partial closes skip the search below and are always appended, so a ticket may have several
    // partial rows beside its one whole close.
    const bool whole = base::to_upper(close_action) != partial_word;
    if (ticket > 0 && whole && state["recent_closures"].is_array()) {
      for (Json& held : state["recent_closures"]) {
        if (!held.is_object() || field_whole(held, "ticket") != ticket) continue;
        if (base::to_upper(field_text(held, "close_action")) == partial_word) continue;
        const double rounded = base::round_half_even(pnl, 6);
        const double was = field_number_or(held, "pnl", 0.0);
        // Equal within half a unit of the sixth decimal for the profit and 0.0005 for the exit, so
        // rounding noise is not taken for a new figure. The return leaves only the lambda, with
        // the change still 0.
        if (std::fabs(rounded - was) < 5e-7 && std::fabs(field_number_or(held, "exit", 0.0) - exit_price) < 5e-4)
          return;
        // Only the figure is replaced. The row keeps its time, strategy and pattern from the first
        // booking.
        held["pnl"] = rounded;
        held["exit"] = exit_price;
        change = rounded - was;
        return;
      }
    }
    const std::string strategy = booking_closure_strategy(state);
    Json row = booking_closure_row(state, pnl, duration_min, exit_price, close_action, strategy);
    // Copied out now because the row is moved into the list below, and the side is still needed
    // for the strategy's entry after that.
    const std::string side = field_text(row, "side");
    if (!state["recent_closures"].is_array()) state["recent_closures"] = Json::array();
    // Taken only after booking_closure_row has run, since that call can add keys to the state and
    // so invalidate an earlier reference into it.
    Json& rows = state["recent_closures"];
    change = field_number_or(row, "pnl", 0.0);
    rows.push_back(std::move(row));
    // New rows go to the end, so the oldest ones at the front are dropped. The change is already
    // taken from the row and is not reduced by what rolls off.
    if (rows.size() > kRecentClosureKeep)
      rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(kRecentClosureKeep));
    if (!strategy.empty()) {
      if (!state["_strategy_close_times"].is_object()) state["_strategy_close_times"] = Json::object();
      if (!state["_strategy_close_sides"].is_object()) state["_strategy_close_sides"] = Json::object();
      // The time of booking, not of the close. _seal_close_guard writes the same entry with the
      // close's time, so whichever of the two runs last decides the value.
      state["_strategy_close_times"][strategy] = base::now_epoch_s();
      state["_strategy_close_sides"][strategy] = side;
    }
  });
  return change;
}

// Rebuilds from a ledger row the snapshot that the booking functions take, so a close can be
// completed after the live position is gone. The row has no trailing telemetry or agent direction,
// so values derived from those take their defaults. A row that is no object gives an empty
// snapshot.
Json position_snapshot_of_close_row(const Json& row) {
  Json s = Json::object();
  if (!row.is_object()) return s;
  const auto text = [&](const char* key) { return base::trim(base::json_text_or(row, key)); };
  const auto number = [&](const char* key) { return base::json_num(row, key); };
  std::string strategy = text("strategy_id");
  // AUTO in the strategy column is treated as no name, and the strategy then stays empty for later
  // fallbacks to fill.
  if (strategy.empty() && text("strategy") != "AUTO") strategy = text("strategy");
  s["position_ticket"] = std::max(0LL, base::json_int(row, "ticket"));
  s["position_side"] = base::to_upper(text("side"));
  s["position_entry"] = number("entry");
  s["position_vol"] = number("volume");
  s["position_sl"] = number("sl_price");
  s["position_tp"] = number("tp_price");
  s["position_strategy_id"] = strategy;
  s["position_entry_owner_strategy_id"] = strategy;
  s["position_entry_owner_instance_id"] = text("instance_id");
  s["position_decision_id"] = text("decision_id");
  s["position_signal_id"] = text("signal_id");
  s["position_trace_id"] = text("trace_id");
  s["position_regime"] = text("regime").empty() ? std::string("UNKNOWN") : text("regime");
  s["position_confidence"] = number("confidence");
  s["position_session"] = text("session");
  s["position_session_metrics"] = booking_map(row, "session_metrics");
  s["position_interpreter"] = booking_map(row, "interpreter");
  // The same values again in the attribution's shape, because booking_closure_strategy and
  // booking_session look there before they turn to the position's own keys.
  s["position_attribution"] = Json{{"strategy_id", strategy},
                                   {"instance_id", text("instance_id")},
                                   {"decision_id", text("decision_id")},
                                   {"signal_id", text("signal_id")},
                                   {"trace_id", text("trace_id")},
                                   {"regime", s["position_regime"]},
                                   {"session", s["position_session_metrics"]},
                                   {"interpreter", s["position_interpreter"]}};
  return s;
}

// Returns nothing when the list was left as it was, else the change for the realised total. That
// change can be 0 although the list changed, for example when only the exit differed, so callers
// test whether there is a value and not whether it is zero.
std::optional<double> complete_recent_closure(Json& state, const Json& row) {
  const long long ticket = base::json_int(row, "ticket");
  if (!state.is_object() || !row.is_object() || ticket <= 0) return std::nullopt;
  const double pnl = base::round_half_even(base::json_num(row, "pnl"), 6);
  const double exit_price = base::json_num(row, "exit");
  if (!state["recent_closures"].is_array()) state["recent_closures"] = Json::array();
  Json& rows = state["recent_closures"];
  const std::string partial_word(to_text(Action::close_partial));
  for (Json& held : rows) {
    if (!held.is_object() || field_whole(held, "ticket") != ticket) continue;
    if (base::to_upper(field_text(held, "close_action")) == partial_word) continue;
    const double was = field_number_or(held, "pnl", 0.0);
    if (std::fabs(pnl - was) < 5e-7 && std::fabs(field_number_or(held, "exit", 0.0) - exit_price) < 5e-4)
      return std::nullopt;
    // The difference is returned below and not the new profit, because the total already counts
    // the old figure: from -10.0 to -10.4 gives -0.4.
    held["pnl"] = pnl;
    held["exit"] = exit_price;
    return pnl - was;
  }
  // The close's time: the ledger row's, else now.
  const std::optional<base::SysTime> at = base::parse_iso(base::json_text_or(row, "ts"));
  // Cut to whole seconds, the unit of the list's other timestamps. A missing or unparsable time
  // counts as now, which puts the close behind the rows already there.
  const long long close_ts = at ? static_cast<long long>(base::to_epoch(*at)) : base::now_epoch_s();
  if (rows.size() >= kRecentClosureKeep) {
    // A full list of later closes has no place for it: it rolled off.
    bool later_only = true;
    // One row that is as old as this close or older is enough to make room. In a full list
    // starting at 1000, a close at 1005 is taken and one at 990 is not. Without this test the
    // older close would be inserted at the front, trimmed at once and its profit returned, and the
    // completion would add it to the total again at each look.
    for (const Json& held : rows)
      if (field_number_or(held, "ts", 0.0) <= static_cast<double>(close_ts)) later_only = false;
    if (later_only) return std::nullopt;
  }
  Json snapshot = position_snapshot_of_close_row(row);
  // booking_closure_row records the pattern into the object it is given, here the snapshot.
  // Lending it the state's memory first lets the new pattern build on the old ones; the loop after
  // the call copies the result back. Without the loan the copy back could replace the state's
  // memory with one that knows only this close.
  for (const char* key : {"pattern_memory", "runtime_adaptation", "learning_adaptation_summary"})
    if (const Json* v = base::json_find(state, key)) snapshot[key] = *v;
  Json added = booking_closure_row(snapshot, pnl, base::json_num(row, "duration_min"), exit_price,
                                   std::string(to_text(Action::close)), booking_closure_strategy(snapshot));
  for (const char* key : {"pattern_memory", "runtime_adaptation", "learning_adaptation_summary"})
    if (const Json* v = base::json_find(snapshot, key)) state[key] = *v;
  // Replaces the stamp of now that booking_closure_row set; the search for the insert position
  // below depends on the time of the close.
  added["ts"] = close_ts;
  // The exit's profit sense as the booking saw it.
  const Json sense_keys = _build_profit_sense_snapshot(Json::object(), exit_price);
  for (const auto& [key, value] : sense_keys.items())
    if (const Json* booked = base::json_find(row, key)) added[key] = *booked;
  Json& rows_now = state["recent_closures"];  // the state's keys may have moved
  // Finds the first row that is strictly later, which keeps the list oldest first and puts equal
  // times in order of arrival: with rows at 100, 200 and 300, a close at 200 goes just before 300.
  const auto later = std::find_if(rows_now.begin(), rows_now.end(), [&](const Json& held) {
    return field_number_or(held, "ts", 0.0) > static_cast<double>(close_ts);
  });
  rows_now.insert(later, std::move(added));
  if (rows_now.size() > kRecentClosureKeep)
    rows_now.erase(rows_now.begin(), rows_now.end() - static_cast<std::ptrdiff_t>(kRecentClosureKeep));
  return pnl;
}

// Call it after the closure row is in the list, because the loss streak and win rate are taken
// from the state's recent closures. For a ticket that may have been booked before, `pnl` must be
// the change _book_recent_closure returned, or the total counts that close twice.
void _apply_realized_closure_stats(Json& state, double pnl, bool position_open) {
  _sync_consecutive_losses_from_recent(state);
  state["total_pnl"] = field_number_or(state, "total_pnl", 0.0) + pnl;
  state["win_rate"] = _recent_closure_win_rate(state);
  _update_shadow_system(Json(position_open), state.value("total_trades", Json(0)), state["total_pnl"],
                        state["win_rate"]);
}

std::pair<long long, std::string> _same_side_reentry_veto(const Json& state, const std::string& side,
                                                          const std::string& strategy_id) {
  const Json vol = _get_vol_multiplier();
  const Json* ratio = field_ptr(vol, "vol_ratio");
  // A blank or unreadable volatility ratio counts as 1.0, so a missing reading neither stops the
  // check nor scales it.
  const double vol_ratio = is_blank(ratio) ? 1.0 : read_number(*ratio).value_or(1.0);
  const risk::ReentryVeto veto = risk::same_side_reentry_veto(state, side, std::nullopt, vol_ratio, strategy_id);
  return {veto.seconds, veto.reason};
}

namespace {

// The decision a closing snapshot belongs to: its own, else the decision
// link of its signal or ticket, else "ema_legacy_<ticket>".
std::string booking_decision_id(const Json& snapshot, const std::string& signal_id, long long ticket) {
  std::string decision_id = base::trim(field_text(snapshot, "position_decision_id"));
  if (decision_id.empty())
    booking_step("resolve decision link failed: ", [&] {
      decision_id = _resolve_decision_id(signal_id.empty() ? std::nullopt : std::optional(signal_id), ticket);
    });
  // Reached when the snapshot has no decision and the lookup found none or failed. Ticket 77 gives
  // "ema_legacy_77", the same form the completion builds, so both roads name the close alike; a
  // snapshot without the ticket key ends in "unknown".
  if (decision_id.empty())
    decision_id = "ema_legacy_" + (snapshot.contains("position_ticket") ? std::to_string(ticket) : std::string("unknown"));
  return decision_id;
}

CloseFigure figure_of_row(const Json& row, CloseFigureSource fallback) {
  CloseFigure f;
  f.exit_price = base::json_num(row, "exit");
  f.pnl = base::json_num(row, "pnl");
  // The fallback stands in for a row that names no source or one that is not recognised.
  f.source = close_figure_source_from_text(base::json_text_or(row, "pnl_source")).value_or(fallback);
  return f;
}

// The figure `before` gave way to `after` in the stores other than the
// trading ledger and the trader state.
void spread_close_correction(const std::string& decision_id, long long ticket, const CloseFigure& before,
                             const CloseFigure& after) {
  // Each store has its own step, so one that cannot take the correction does not keep the others
  // at the old figure.
  booking_step("learning store correction failed: ", [&] {
    core::correct_trade_outcome(ticket, after.exit_price, after.pnl);
  });
  booking_step("closure journal correction failed: ", [&] {
    // The journal gets the earlier figure and its source beside the new one, so the event shows
    // what was replaced.
    core::record_closure_correction(decision_id, ticket, after.exit_price, after.pnl, to_text(after.source),
                                    Json{{"exit_price", before.exit_price},
                                         {"realized_pnl", before.pnl},
                                         {"source", to_text(before.source)}});
  });
  booking_step("paper trade correction failed: ", [&] { _correct_paper_trade(ticket, after.exit_price, after.pnl); });
  booking_step("refresh_live_performance_factors failed: ", [] { risk::refresh_live_performance_factors(true); });
  core::daemon_log("[BOOKING] close of ticket " + std::to_string(ticket) + " corrected to the account's figure (" +
                   std::string(to_text(after.source)) + "): exit " + base::shortest_repr(before.exit_price) + " -> " +
                   base::shortest_repr(after.exit_price) + ", pnl " + base::shortest_repr(before.pnl) + " -> " +
                   base::shortest_repr(after.pnl));
}

}  // namespace

// Changes the snapshot's recent closures and related keys but neither updates total_pnl nor saves.
// The caller adds total_pnl_change, which is right for first bookings and repeats alike, and reads
// the status to learn which of them happened.
ClosureBooking book_position_closure(Json& snapshot, const CloseFigure& figure, double duration_min,
                                     const std::string& done_reason, std::optional<double> close_time,
                                     const std::string& signal_id_override, bool recovered) {
  ClosureBooking out;
  const long long ticket = field_whole(snapshot, "position_ticket");
  const std::string signal_id = [&] {
    std::string s = base::trim(signal_id_override);
    return s.empty() ? base::trim(field_text(snapshot, "position_signal_id")) : s;
  }();

  // The ledger's row first: it is the record that the close is booked.
  const core::CloseRowBooking row = _book_close_row(snapshot, figure, duration_min, close_time);
  if (row.outcome == core::CloseRowBooking::Outcome::refused) {
    out.status = ClosureBooking::Status::refused;
    return out;
  }
  // Nothing has been claimed or changed at this point, so the same close can be offered again
  // without leaving traces in the other stores.
  if (!row.booked()) {
    core::daemon_log("[BOOKING] close of ticket " + std::to_string(ticket) +
                     " not booked: the trading ledger could not be written; it is booked again later");
    return out;
  }
  // From here the ledger row's figure counts, not the argument's. If the caller gave -10.00 and
  // the row holds -10.42, every store below gets -10.42.
  out.figure = figure_of_row(row.row, figure.source);
  const double exit_price = out.figure.exit_price;
  const double close_pnl = out.figure.pnl;

  // Covers a repeat and a correction. Only the closure list and the learning row are filled in;
  // links, feedback, paper and shadow entries belong to the first booking and would be written a
  // second time here.
  if (row.outcome != core::CloseRowBooking::Outcome::appended) {
    // Booked before (by this process, another road, or a process that
    // ended before its trader state was saved).
    _claim_closure_booking(ticket);
    out.status = ClosureBooking::Status::already_booked;
    // The id stored at the first booking is preferred, so that the learning row hangs on the same
    // decision as the ledger's.
    out.decision_id = base::trim(base::json_text_or(row.row, "decision_id"));
    if (out.decision_id.empty()) out.decision_id = booking_decision_id(snapshot, signal_id, ticket);
    // Gives 0 when the state has the close already and the full profit when it was lost before the
    // state was saved.
    out.total_pnl_change = _book_recent_closure(snapshot, close_pnl, duration_min, exit_price, done_reason);
    booking_step("learning store row failed: ", [&] {
      _ensure_learning_trade(snapshot, close_pnl, exit_price, duration_min, done_reason, out.decision_id);
    });
    // Only a row whose figure was replaced is spread; a plain repeat has no earlier figure to give
    // way.
    if (row.outcome == core::CloseRowBooking::Outcome::corrected && row.before)
      spread_close_correction(out.decision_id, ticket, figure_of_row(*row.before, CloseFigureSource::engine_estimate),
                              out.figure);
    return out;
  }

  _claim_closure_booking(ticket);
  out.status = ClosureBooking::Status::booked;
  const std::string decision_id = booking_decision_id(snapshot, signal_id, ticket);
  out.decision_id = decision_id;
  out.total_pnl_change = _book_recent_closure(snapshot, close_pnl, duration_min, exit_price, done_reason);
  booking_step("append decision link failed: ", [&] {
    // A close without a signal is linked under its own decision id, so the link's key is not
    // empty.
    _append_decision_link(signal_id.empty() ? decision_id : signal_id, decision_id, std::string(to_text(Action::close)),
                          "", ticket, base::to_lower(done_reason), "", false, "");
  });
  // The result is not looked at here. A close missing from the journal is found by
  // complete_booked_closes while it is in its window, and its event is then written from the
  // ledger's row.
  _record_learning_closure(decision_id, snapshot, close_pnl, exit_price, duration_min);
  booking_step("refresh_live_performance_factors failed: ", [] { risk::refresh_live_performance_factors(true); });
  booking_step("close decision state failed: ", [&] {
    Json meta{{"ticket", ticket},       {"signal_id", signal_id},     {"side", field_text(snapshot, "position_side")},
              {"exit_price", exit_price}, {"realized_pnl", close_pnl}, {"recovered", recovered}};
    _close_decision_state(decision_id, std::string(to_text(OrderStatus::filled)), done_reason, meta);
  });
  _record_trade_feedback(snapshot, close_pnl, exit_price, duration_min, done_reason, decision_id);
  booking_step("paper trade failed: ", [&] { _book_paper_trade(snapshot, exit_price, close_pnl); });
  booking_step("shadow close failed: ", [&] {
    booking_shadow_close(snapshot, exit_price, close_pnl, duration_min, done_reason, close_time);
  });
  return out;
}

bool correct_booked_closure(Json& state, long long ticket, const CloseFigure& figure) {
  // Only a figure from the account may replace a booked one; an estimate is turned away before the
  // ledger is touched.
  if (ticket <= 0 || !is_account_figure(figure.source)) return false;
  core::CloseRowBooking row;
  try {
    row = core::TradingMemory::from_environment().correct_close(ticket, figure.exit_price, figure.pnl, figure.source);
  } catch (const std::exception& e) {
    core::daemon_log(std::string("close correction failed: ") + e.what());
    return false;
  }
  // Whatever is not a correction ends here with the state and the other stores untouched, so the
  // total moves only together with a change in the ledger.
  if (row.outcome != core::CloseRowBooking::Outcome::corrected || !row.before) return false;
  const CloseFigure before = figure_of_row(*row.before, CloseFigureSource::engine_estimate);
  const CloseFigure after = figure_of_row(row.row, figure.source);
  // The state's closure row of the ticket and the realised total.
  if (state.is_object() && state["recent_closures"].is_array()) {
    for (Json& held : state["recent_closures"]) {
      if (!held.is_object() || field_whole(held, "ticket") != ticket) continue;
      if (base::to_upper(field_text(held, "close_action")) == to_text(Action::close_partial)) continue;
      const double rounded = base::round_half_even(after.pnl, 6);
      // Measured against the figure the state holds, not against the ledger's earlier one, since
      // that is what the total was built from. A held 12.5 corrected to 12.3 lowers the total by
      // 0.2.
      const double change = rounded - field_number_or(held, "pnl", 0.0);
      held["pnl"] = rounded;
      held["exit"] = after.exit_price;
      _sync_consecutive_losses_from_recent(state);
      state["total_pnl"] = field_number_or(state, "total_pnl", 0.0) + change;
      state["win_rate"] = _recent_closure_win_rate(state);
      break;
    }
  }
  std::string decision_id = base::trim(base::json_text_or(row.row, "decision_id"));
  if (decision_id.empty()) decision_id = "ema_legacy_" + std::to_string(ticket);
  spread_close_correction(decision_id, ticket, before, after);
  return true;
}

// Gives a decision id only for a first booking. Refused, not written and already booked all come
// back as nothing; a caller that must tell them apart, or needs the change in the total, uses
// book_position_closure.
std::optional<std::string> _finalize_position_closure(Json& snapshot, double exit_price, double close_pnl,
                                                      double duration_min, const std::string& done_reason,
                                                      std::optional<double> close_time,
                                                      const std::string& signal_id_override, bool recovered) {
  const ClosureBooking b =
      book_position_closure(snapshot, CloseFigure{exit_price, close_pnl, CloseFigureSource::engine_estimate},
                            duration_min, done_reason, close_time, signal_id_override, recovered);
  if (b.status != ClosureBooking::Status::booked) return std::nullopt;
  return b.decision_id;
}

// Books only for a strategy whose lifecycle stage in the unified state is paper. A close without a
// ticket or a strategy, or of a strategy at another stage, is passed over without a log line.
void _book_paper_trade(const Json& snapshot, double exit_price, double pnl) {
  const long long ticket = field_whole(snapshot, "position_ticket");
  if (ticket <= 0) return;
  std::string strategy = base::trim(field_text(snapshot, "position_strategy_id"));
  if (strategy.empty()) strategy = base::trim(field_text(booking_map(snapshot, "position_attribution"), "strategy_id"));
  if (strategy.empty()) return;
  const Json unified = strategy::load_unified_state();
  // A reference into `unified`, which therefore has to stay a named local; an unknown strategy
  // gives the empty object, whose stage is not paper.
  const Json& row = booking_map(booking_map(unified, "strategies"), strategy);
  if (base::to_lower(base::trim(field_text(row, "lifecycle_stage"))) != "paper") return;
  const Json* conf = field_ptr(snapshot, "position_confidence");
  const Json trade = core::paper_trade_record(strategy, std::string(to_text(Action::close)),
                                              base::to_upper(base::trim(field_text(snapshot, "position_side"))),
                                              field_number_or(snapshot, "position_entry", 0.0), exit_price, pnl, 0, 0,
                                              is_blank(conf) ? 0.0 : read_number(*conf).value_or(0.0));
  // A failed write comes back as false and not as an exception, so booking_step would not notice
  // it; it is logged here.
  if (!core::book_paper_trade(trade, ticket))
    core::daemon_log("paper trade failed: the paper trading ledger could not be written (ticket " +
                     std::to_string(ticket) + ")");
}

void _correct_paper_trade(long long ticket, double exit_price, double pnl) {
  core::correct_paper_trade(ticket, exit_price, pnl);
}

// True the first time a ticket is claimed in this process, false after that. Without a positive
// ticket there is nothing to tell closes apart by, so such calls always get true and leave no
// mark.
bool _claim_closure_booking(long long ticket) {
  if (ticket <= 0) return true;
  std::lock_guard lk(g_closed_ticket_mu);
  return closed_ticket_cache().insert(ticket).second;
}

// Takes the claim back so that the ticket can be claimed again; a ticket that was not claimed is
// left without effect.
void _release_closure_booking(long long ticket) {
  std::lock_guard lk(g_closed_ticket_mu);
  closed_ticket_cache().erase(ticket);
}

void reset_closed_ticket_cache_for_tests() {
  std::lock_guard lk(g_closed_ticket_mu);
  closed_ticket_cache().clear();
}

}  // namespace pelmora::positions
