#include "pipeline/daemon/exit_monitor.hpp"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/bar_feed.hpp"
#include "bridge/pending_close.hpp"
#include "core/app_paths.hpp"
#include "core/daemon_log.hpp"
#include "core/runtime_open_guard.hpp"
#include "core/trading_types.hpp"
#include "indicators/bar.hpp"
#include "indicators/indicators.hpp"
#include "market/context_services.hpp"
#include "market/macro_calendar.hpp"
#include "platform/terminal.hpp"
#include "positions/close_completion.hpp"
#include "positions/closure_bookkeeping.hpp"
#include "positions/exit_action_writer.hpp"
#include "positions/exit_market_sensor.hpp"
#include "positions/field_readers.hpp"
#include "positions/ownership_guards.hpp"
#include "positions/position_owner.hpp"
#include "positions/reconciliation.hpp"
#include "positions/report_consumer.hpp"
#include "positions/terminal_deals.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::pipeline {

namespace fs = std::filesystem;

namespace {

int g_exit_pass_count = 0;
std::optional<double> g_exit_prev_macd_hist;
// The position fields of the last pass that left its position unbooked.
std::optional<Json> g_exit_tracked_position;

// The reason a pass could not book its close under: the pass that books it
// later keeps it.
using positions::kUnbookedCloseReasonKey;

constexpr const char* kExitTrackedKeys[] = {
    "position_ticket",      "position_side",       "position_entry",       "position_price",
    "position_sl",          "position_tp",         "position_vol",         "position_time",
    "position_signal_id",   "position_decision_id", "position_regime",     "position_attribution",
    "position_strategy_id", "position_position_id", "_mt5_absent_count",   kUnbookedCloseReasonKey};

constexpr const char* kExitTerminalKeys[] = {"position_open", "position_ticket", "position_side",
                                             "position_price", "position_sl",     "position_tp",
                                             "position_vol",   "position_entry",  "positions_all"};

bool exit_state_open(const Json& state) { return base::json_truthy(state.value("position_open", Json(false))); }

std::string exit_upper(const Json& state, std::string_view key) {
  return base::to_upper(base::trim(positions::field_text(state, key)));
}

// The middle of a quote; `fallback` when either side is missing.
double exit_mid_or(const bridge::HubPrice& quote, double fallback) {
  if (!quote.bid || !quote.ask) return fallback;
  return (*quote.bid + *quote.ask) / 2.0;
}

// Carries the rows the closure bookkeeping wrote into its copy back into the
// live state, whose save stores them.
void exit_take_booking_rows(Json& state, const Json& snapshot) {
  for (const char* key : {"recent_closures", "_strategy_close_times", "_strategy_close_sides", "pattern_memory",
                          "runtime_adaptation", "learning_adaptation_summary"}) {
    if (const Json* v = base::json_find(snapshot, key); v && (v->is_array() || v->is_object())) state[key] = *v;
  }
}

// The result a close report gave for `ticket` (the report consumer leaves it
// for the pass when the pipeline owns the position).
std::optional<positions::CloseFigure> exit_report_result(const Json& state, long long ticket) {
  const Json* r = base::json_find(state, "_close_report_result");
  if (!r || !r->is_object() || ticket <= 0 || positions::field_whole(*r, "ticket") != ticket) return std::nullopt;
  const auto pnl = positions::field_number(*r, "pnl");
  if (!pnl) return std::nullopt;
  return positions::CloseFigure{positions::field_number_or(*r, "exit_price", 0.0), *pnl,
                                positions::close_figure_source_of(positions::field_text(*r, "pnl_source"))};
}

// A close the report consumer left to the pass to book: the pipeline's own,
// or another's whose booking the trading ledger refused (a full disk).
bool exit_left_to_pass(const Json& state, long long ticket) { return exit_report_result(state, ticket).has_value(); }

// The advisor's own result for a close the pass detected without taking its
// report (a report taken by a process that ended before it booked it, or
// one the pass did not wait for): the close's report kept in from_ea or the
// archive.
std::optional<positions::CloseFigure> exit_archived_result(long long ticket) {
  const auto found = positions::reported_close_result(ticket, true);
  if (!found) return std::nullopt;
  const auto pnl = positions::field_number(*found, "pnl");
  if (!pnl) return std::nullopt;
  return positions::CloseFigure{positions::field_number_or(*found, "exit_price", 0.0), *pnl,
                                positions::close_figure_source_of(positions::field_text(*found, "pnl_source"))};
}

// The figure a detected close is booked with: the account's (its report's
// result, its report kept, the terminal's deal) when one is known, the
// engine's estimate at `exit_price` otherwise. An estimate never wins over
// the account's figure, and an exit price a report leaves out is the quote's.
positions::CloseFigure exit_close_figure(const ExitPassServices& services, const Json& live_state,
                                         const ExitPositionView& closed, double exit_price) {
  const long long ticket = closed.ticket;
  std::optional<positions::CloseFigure> found = exit_report_result(live_state, ticket);
  if (!found || !is_account_figure(found->source)) {
    if (auto archived = exit_archived_result(ticket); archived && (!found || is_account_figure(archived->source)))
      found = archived;
  }
  if ((!found || !is_account_figure(found->source)) && services.known_close_deal) {
    if (auto deal = services.known_close_deal(ticket)) found = deal;
  }
  if (!found) return _estimate_close_figure(closed, exit_price);
  if (!(found->exit_price > 0)) found->exit_price = exit_price;
  return *found;
}

// Books one detected close from a copy of the state as it was (`closed` is
// its position). Once per ticket: a ticket booked before adds nothing but
// what its booking lacks. `not_booked` when the trading ledger could not be
// written, `refused` for a position without a ticket or an entry price:
// nothing is booked then.
positions::ClosureBooking::Status exit_book_closure(const ExitPassServices& services, Json& live_state, Json snapshot,
                                                    const ExitPositionView& closed, double exit_price,
                                                    const std::string& reason) {
  const double now = base::now_epoch();
  const positions::CloseFigure figure = exit_close_figure(services, live_state, closed, exit_price);
  const double opened = closed.open_time;
  const double duration_min = opened > 0 ? std::max(0.0, std::floor((now - opened) / 60.0)) : 0.0;
  const positions::ClosureBooking booking =
      services.finalize_position_closure(snapshot, figure, duration_min, reason, now);
  if (!booking.booked()) return booking.status;
  // Spent: emptied rather than dropped, so the stored row is replaced too.
  live_state["_close_report_result"] = Json::object();
  exit_take_booking_rows(live_state, snapshot);
  positions::_apply_realized_closure_stats(live_state, booking.total_pnl_change, false);
  // A close booked from the estimate waits for the terminal's own deal.
  if (!is_account_figure(booking.figure.source)) positions::await_close_deal(live_state, closed.ticket);
  return booking.status;
}

// A close the pass could not book: the position's fields go back over the
// state, flat, one absent look short of the booking, so the next pass books
// it under the same reason. They are also kept as the vanished position, so
// a start that finds the terminal flat (and the state's own position fields
// cleared by the load) books this position, never one without a ticket.
void exit_defer_close(const ExitPassServices& services, Json& state, const Json& snapshot, const std::string& reason) {
  Json kept = Json::object();
  for (const char* key : kExitTrackedKeys)
    if (snapshot.contains(key)) state[key] = kept[key] = snapshot[key];
  state["position_open"] = false;
  state["_mt5_absent_count"] = kMt5AbsentPassesForClose - 1;
  state[kUnbookedCloseReasonKey] = kept[kUnbookedCloseReasonKey] = reason;
  kept.erase("_mt5_absent_count");
  state["_vanished_position"] = std::move(kept);
  try {
    services.save_state(state);
  } catch (const std::exception& e) {
    // The pass keeps the position for its next look all the same.
    base::log_warning_once(std::string("[exit_monitor] unbooked close not saved: ") + e.what());
  }
}

// Seal, reset and save after a detected close. The seal names the strategy
// of `position`, the closed position as the pass knew it (a report's booking
// may have cleared the state's own fields already).
void exit_finish_close(const ExitPassServices& services, Json& state, const ExitPositionView& position,
                       const std::string& side, long long ticket, const std::string& action) {
  if (base::trim(positions::field_text(state, "position_strategy_id")).empty() && !position.owner_strategy.empty())
    state["position_strategy_id"] = position.owner_strategy;
  _seal_close_guard(state, side, ticket, action);
  _reset_position_state(state);
  // Emptied rather than dropped, so the stored row is replaced too.
  state["_vanished_position"] = Json::object();
  if (state.contains(kUnbookedCloseReasonKey)) state[kUnbookedCloseReasonKey] = "";
  services.save_state(state);
}

// A close of a position without a ticket or an entry price: nothing is
// booked and no close guard is sealed; the position's fields are cleared
// and saved, so no later pass counts it again.
void exit_drop_unbookable(const ExitPassServices& services, Json& state) {
  _reset_position_state(state);
  state["_vanished_position"] = Json::object();
  if (state.contains(kUnbookedCloseReasonKey)) state[kUnbookedCloseReasonKey] = "";
  services.save_state(state);
}

// A detected close: booked (when `book`) and finished, or, when it cannot be
// booked, kept for the next pass. True when finished.
bool exit_settle_close(const ExitPassServices& services, Json& state, Json snapshot, const ExitPositionView& closed,
                       double exit_price, const std::string& reason, bool book, const ExitPositionView& finish_view,
                       const std::string& side, long long ticket, const std::string& action) {
  if (book) {
    const Json kept = snapshot;
    switch (exit_book_closure(services, state, std::move(snapshot), closed, exit_price, reason)) {
      case positions::ClosureBooking::Status::not_booked:
        exit_defer_close(services, state, kept, reason);
        return false;
      case positions::ClosureBooking::Status::refused:
        exit_drop_unbookable(services, state);
        return true;
      case positions::ClosureBooking::Status::booked:
      case positions::ClosureBooking::Status::already_booked:
        break;
    }
  }
  exit_finish_close(services, state, finish_view, side, ticket, action);
  return true;
}

// The close request of step 8 and 9 for the position.
positions::TradeRequest exit_close_request(const ExitPositionView& position, const std::string& origin) {
  positions::TradeRequest r;
  r.action = to_text(Action::close);
  r.side = position.side_text();
  r.entry = r.sl = r.tp = 0.0;
  r.vol = position.volume > 0 ? position.volume : 0.01;
  const std::string& sig = position.signal_id.empty() ? position.decision_id : position.signal_id;
  if (!sig.empty()) r.sig_id = sig;
  if (!position.decision_id.empty()) r.decision_id = position.decision_id;
  r.ticket = position.ticket;
  r.request_origin = origin;
  return r;
}

// The advisor's reports taken into `state` against `position` (the state the
// pass watched, whose position has `ticket`): when the state already shows
// the terminal flat (a load overlays the terminal's view) and the position
// is not booked yet, its fields go back over the state first, so a close
// report that lands after the terminal went flat books the position's
// result. True when a report closed it; otherwise `state` stays flat if it
// was.
bool exit_take_reports(const ExitPassServices& services, Json& state, const Json& position, long long ticket) {
  const bool overlaid = !exit_state_open(state) && ticket > 0 &&
                        positions::field_whole(state, "last_closed_ticket") != ticket;
  if (overlaid) {
    for (const auto& [key, value] : position.items())
      if (key.rfind("position_", 0) == 0) state[key] = value;
    state["position_open"] = true;
  }
  const bool was_open = exit_state_open(state);
  state = services.process_ea_reports(std::move(state));
  const bool closed = was_open && !exit_state_open(state);
  if (overlaid && !closed) state["position_open"] = false;
  return closed;
}

// Sends a close for `view`, the position of `before` (the state the request
// is sent from), waits, reloads and takes the reports. True when the
// position is gone; `state` then holds the reloaded state, `by_report` says
// whether a close report for it was taken and `ours` whether the close that
// went out for it is this road's (`origin`) own.
bool exit_close_and_confirm(const ExitPassServices& services, Json& state, const Json& before,
                            const ExitPositionView& view, const std::string& origin, double wait_s, bool& by_report,
                            bool& ours) {
  ours = services.write_trade_request(exit_close_request(view, origin)).has_value();
  // Not written: the live close of the position is this road's own earlier
  // request, or another road's (a panic, a strategy's close), or nobody's
  // (the request could not be written). A close seen now is the claimant's.
  if (!ours && services.close_claimed_by) {
    const std::optional<std::string> claimant = services.close_claimed_by(view.ticket);
    ours = claimant && *claimant == origin;
  }
  services.wait(wait_s);
  state = services.load_state();
  by_report = exit_take_reports(services, state, before, view.ticket);
  return !exit_state_open(state);
}

std::vector<double> exit_tail(const std::vector<double>& values, std::size_t n) {
  if (values.size() <= n) return values;
  return std::vector<double>(values.end() - static_cast<std::ptrdiff_t>(n), values.end());
}

}  // namespace

ExitPassServices default_exit_pass_services() {
  ExitPassServices s;
  // The position book's report consumer and reconciliation work on the
  // state handed over.
  s.process_ea_reports = [](Json state) {
    positions::process_ea_reports(state);
    return state;
  };
  s.reconcile_positions = [](Json state) {
    positions::reconcile_positions(state);
    return state;
  };
  s.load_state = [] { return positions::load_state(); };
  s.save_state = [](Json& state) { positions::save_state(state); };
  s.get_mt5_position_state = [] { return positions::get_mt5_position_state(); };
  s.get_price = [] { return positions::get_price(); };
  s.write_trade_request = [](const positions::TradeRequest& r) { return positions::write_trade_request(r); };
  s.get_macro_event_signal = [] { return market::get_macro_event_signal(); };
  s.analyze_all_sessions = []() -> std::shared_ptr<const Json> {
    try {
      return market::context_services().shared_session_analysis("");
    } catch (const std::exception& e) {
      // As the copying reading answers a failed one.
      return std::make_shared<const Json>(market::session_analysis_unavailable(e.what()));
    }
  };
  s.renew_vol_multiplier = [] { market::renew_vol_multiplier(); };
  s.evaluate_exit = [](double bid, double ask, const positions::ExitPosition& position, const Json& indicators,
                       double atr, const std::string& strategy_id, const std::string& regime,
                       const positions::MarketContext* ctx) {
    return positions::evaluate_exit(bid, ask, position, indicators, atr, strategy_id, regime, ctx);
  };
  s.execute_exit_actions = [](const Json& actions, Json& state, double bid, double ask) {
    return positions::execute_exit_actions(actions, state, bid, ask);
  };
  s.finalize_position_closure = [](Json& snapshot, const positions::CloseFigure& figure, double duration_min,
                                   const std::string& reason, double close_ts) {
    return positions::book_position_closure(snapshot, figure, duration_min, reason, close_ts);
  };
  s.known_close_deal = [](long long ticket) { return positions::known_close_deal(ticket); };
  s.request_close_deals = [] { positions::request_terminal_deals(); };
  s.close_claimed_by = [](long long ticket) -> std::optional<std::string> {
    const std::optional<bridge::PendingClose> held = bridge::pending_close(ticket);
    if (!held) return std::nullopt;
    return held->origin;
  };
  s.adopt_position_owner = [](Json& state) { return positions::adopt_position_owner(state); };
  s.read_bars = [](int count, const std::string& timeframe, const std::string& symbol) {
    return bridge::read_bars(count, timeframe, symbol);
  };
  s.wait = [](double seconds) { base::sleep_for(seconds); };
  return s;
}

int exit_monitor_pass_count() { return g_exit_pass_count; }

void reset_exit_monitor_state() {
  g_exit_pass_count = 0;
  g_exit_prev_macd_hist.reset();
  g_exit_tracked_position.reset();
}

ExitPositionView read_exit_position_view(const Json& state) {
  ExitPositionView v;
  if (!state.is_object()) {
    v.optimizer_error = "trader state is not a map";
    return v;
  }
  v.open = exit_state_open(state);
  v.ticket = positions::field_whole(state, "position_ticket");
  v.side_word = exit_upper(state, "position_side");
  v.side = v.side_word.empty() ? std::optional<Side>(Side::buy) : side_from_text(v.side_word);
  v.entry = positions::field_number_or(state, "position_entry", 0.0);
  v.price = positions::field_number_or(state, "position_price", 0.0);
  v.sl = positions::field_number_or(state, "position_sl", 0.0);
  v.tp = positions::field_number_or(state, "position_tp", 0.0);
  v.volume = positions::field_number_or(state, "position_vol", 0.0);
  v.open_time = positions::field_number_or(state, "position_time", 0.0);
  v.position_id = positions::field_whole(state, "position_position_id");
  v.signal_id = base::trim(positions::field_text(state, "position_signal_id"));
  v.decision_id = base::trim(positions::field_text(state, "position_decision_id"));
  v.strategy_id = positions::field_text(state, "position_strategy_id");
  v.owner_strategy = base::trim(v.strategy_id);
  if (const Json* attr = base::json_find(state, "position_attribution");
      v.owner_strategy.empty() && attr && attr->is_object())
    v.owner_strategy = base::trim(positions::field_text(*attr, "strategy_id"));
  v.owned_by_pipeline = positions::_position_owned_by_pipeline(state);
  try {
    v.optimizer = positions::read_exit_position(state);
  } catch (const std::exception& e) {
    v.optimizer_error = e.what();
  }
  return v;
}

SltpCheck _check_sltp_conditions(double bid, double ask, const ExitPositionView& position) {
  SltpCheck out;
  if (!position.open) return out;
  const double spread = base::round_half_even((ask - bid) * 100.0, 1);
  if (spread > kSltpMaxSpreadPoints) return out;
  const double sl = position.sl;
  if (!(sl > 0)) return out;
  const double tp = position.tp;
  const std::string side = position.side_text();
  auto hit = [&](const char* what, double price, double level) {
    out.triggered = true;
    out.action = to_text(Action::close);
    out.reason = std::string(what) + " " + side + " price=" + base::shortest_repr(price) +
                 " level=" + base::shortest_repr(level);
  };
  if (position.side == Side::buy) {
    if (bid <= sl) hit("SL_HIT", bid, sl);
    else if (tp > 0 && ask >= tp) hit("TP_HIT", ask, tp);
  } else {
    if (ask >= sl) hit("SL_HIT", ask, sl);
    else if (tp > 0 && bid <= tp) hit("TP_HIT", bid, tp);
  }
  return out;
}

void _seal_close_guard(Json& state, const std::string& closed_side, long long closed_ticket,
                       const std::string& close_action, std::optional<double> close_ts) {
  if (!state.is_object()) return;
  const double t = close_ts.value_or(base::now_epoch());
  const std::string side = base::to_upper(base::trim(closed_side));
  std::string action = base::to_upper(base::trim(close_action));
  if (action.empty()) action = to_text(Action::close);
  state["last_close_time"] = t;
  state["last_closed_ts"] = t;
  if (!side.empty()) state["last_closed_side"] = side;
  if (closed_ticket != 0) state["last_closed_ticket"] = closed_ticket;
  state["last_close_action"] = action;

  std::string strategy = base::trim(positions::field_text(state, "position_strategy_id"));
  if (strategy.empty()) {
    if (const Json* attr = base::json_find(state, "position_attribution"); attr && attr->is_object())
      strategy = base::trim(positions::field_text(*attr, "strategy_id"));
  }
  if (!strategy.empty() && !side.empty()) {
    for (const char* key : {"_strategy_close_times", "_strategy_close_sides"})
      if (!state.contains(key) || state[key].is_null()) state[key] = Json::object();
    if (state["_strategy_close_times"].is_object()) state["_strategy_close_times"][strategy] = t;
    if (state["_strategy_close_sides"].is_object()) state["_strategy_close_sides"][strategy] = side;
    state["last_closed_strategy"] = strategy;
  }

  try {
    const fs::path path = core::get_data_dir() / "runtime_open_guard.json";
    Json guard = Json::object();
    std::error_code ec;
    if (fs::exists(path, ec)) {
      auto read = base::read_json(path);
      if (!read) throw std::runtime_error("unreadable " + path.string());
      guard = std::move(*read);
    }
    if (!guard.is_object()) return;  // a file that is not a map is not ours to rewrite
    guard["last_close_time"] = t;
    guard["last_closed_ts"] = t;
    if (!side.empty()) guard["last_closed_side"] = side;
    // The guard names the close the pass booked, as the trader state does,
    // so its own detection of the flat terminal does not book it again.
    if (closed_ticket != 0) guard["last_closed_ticket"] = closed_ticket;
    guard["last_close_action"] = action;
    if (!strategy.empty()) {
      if (!guard.contains("_strategy_close_times") || !guard["_strategy_close_times"].is_object())
        guard["_strategy_close_times"] = Json::object();
      guard["_strategy_close_times"][strategy] = t;
      guard["last_closed_strategy"] = strategy;
    }
    fs::create_directories(path.parent_path(), ec);
    if (!base::atomic_write_json(path, guard)) throw std::runtime_error("cannot write " + path.string());
  } catch (const std::exception& e) {
    // The trader state carries the guard already; the file catches up at
    // the next close or refresh.
    base::log_warning_once(std::string("[exit_monitor] close guard not written to the runtime open guard: ") +
                           e.what());
  }
}

void _reset_position_state(Json& state) {
  if (!state.is_object()) return;
  state["position_open"] = false;
  for (const char* key : {"position_ticket", "position_price", "position_sl", "position_tp", "position_vol",
                          "position_entry", "position_time"})
    state[key] = 0;
  state["position_side"] = nullptr;
  state["position_signal_id"] = "";
  state["position_decision_id"] = "";
  state["position_regime"] = "UNKNOWN";
  state["position_attribution"] = Json::object();
  for (const char* flag : {"l1_breakeven_done", "l2_partial_closed", "l3_partial_closed", "partial_done",
                           "trend_run_mode"})
    state[flag] = false;
  state["trailing_telemetry"] = Json::object();
  state["_mt5_absent_count"] = 0;
}

Json _sync_mt5_to_state(Json state, const ExitPassServices& services) {
  // The view is this pass's own answer: its members move into the state.
  Json view = services.get_mt5_position_state();
  if (const Json* error = base::json_find(view, "error"); error && !error->is_null()) {
    if (exit_state_open(state)) {
      const long long count = positions::field_whole(state, "_mt5_sync_err_count") + 1;
      state["_mt5_sync_err_count"] = count;
      if (count >= kMt5SyncErrorMax) {
        std::string text = base::trim(base::json_text(*error));
        state["position_open"] = false;
        state["_mt5_sync_err_count"] = 0;
        state["_mt5_sync_forced_close"] = true;
        state["_mt5_sync_forced_close_reason"] = text.empty() ? std::string("unknown") : text;
      }
    }
    return state;
  }
  state["_mt5_sync_err_count"] = 0;
  state.erase("_mt5_sync_forced_close");
  state.erase("_mt5_sync_forced_close_reason");
  for (const char* key : {"balance", "equity"}) {
    if (const Json* v = base::json_find(view, key); v && !v->is_null()) {
      if (auto n = base::json_to_number(*v, false)) state[key] = *n;
    }
  }
  const bool view_open = base::json_truthy(view.value("position_open", Json(false)));
  if (view_open && positions::field_whole(view, "position_ticket") > 0) {
    for (const char* key : kExitTerminalKeys)
      if (auto it = view.find(key); it != view.end()) state[key] = std::move(*it);
  } else {
    state["position_open"] = false;
    if (auto it = view.find("positions_all"); it != view.end()) state["positions_all"] = std::move(*it);
  }
  return state;
}

void _persist_trail_telemetry(const Json& telemetry) {
  try {
    const fs::path logs = core::get_logs_dir();
    std::error_code ec;
    fs::create_directories(logs, ec);
    const fs::path tmp = logs / "trailing_telemetry_latest.tmp";
    if (!base::write_text(tmp, base::dump_line(telemetry))) return;
    fs::rename(tmp, logs / "trailing_telemetry_latest.json", ec);
  } catch (...) {
    // Silent by design: the telemetry file is a view for the dashboard.
  }
}

positions::CloseFigure _estimate_close_figure(const ExitPositionView& closed, double exit_price) {
  // A position without a side counts as a buy (the view reads it so).
  const std::optional<Side> side = closed.side;
  const double entry = closed.entry;
  double volume = closed.volume;
  if (!(volume > 0)) volume = 0.01;

  try {
    auto terminal = platform::load_terminal();
    if (terminal->initialize()) {
      const auto now = base::now();
      auto deals = terminal->history_deals_get(now - std::chrono::hours(48), now);
      std::optional<double> found;
      if (deals && !deals->empty()) {
        const long long position_id = closed.position_id;
        const long long ticket = closed.ticket;
        for (const auto& d : *deals) {
          const bool match = position_id > 0 ? d.position_id == position_id : (ticket > 0 && d.ticket == ticket);
          if (match && d.profit != 0.0) {
            found = d.profit;
            break;
          }
        }
      }
      terminal->shutdown();
      if (found)
        return positions::CloseFigure{exit_price, base::round_half_even(*found, 2), CloseFigureSource::terminal_deal};
    }
  } catch (const std::exception&) {
    // Silent by design: without the terminal's deal history the estimate
    // below is the realised profit.
  }

  if (volume > 0.1) volume = 0.01;
  const double direction = side == Side::buy ? 1.0 : side == Side::sell ? -1.0 : 0.0;
  return positions::CloseFigure{exit_price, base::round_half_even((exit_price - entry) * direction * volume * 100.0, 2),
                                CloseFigureSource::engine_estimate};
}

double _compute_close_pnl(const ExitPositionView& closed, double exit_price) {
  return _estimate_close_figure(closed, exit_price).pnl;
}

namespace {

// A number's value as a double (a real number as it is); false for any
// other value.
bool exit_bar_number(const Json& v, double& into) {
  if (const double* d = v.get_ptr<const Json::number_float_t*>()) {
    into = *d;
    return true;
  }
  if (!v.is_number()) return false;
  into = v.get<double>();
  return true;
}

// The bars of `raw` as typed bars when both bar readers read them alike:
// every bar a map whose high, low and close are numbers and whose open and
// tick volume are numbers, null or absent (the time is read alike whatever
// it holds). Such bars read the same leniently (the indicators) and
// strictly (the market sensor), so one reading serves both. None for any
// other list: each reader then reads the maps its own way.
std::optional<indicators::Bars> exit_plain_bars(const Json& raw) {
  if (!raw.is_array()) return std::nullopt;
  indicators::Bars out;
  out.reserve(raw.size());
  for (const Json& b : raw) {
    if (!b.is_object()) return std::nullopt;
    const Json::object_t::Container& map = b.get_ref<const Json::object_t&>();
    indicators::Bar bar;
    if (const Json* t = indicators::bar_field_at(map, 0, "time"); t && t->is_number()) bar.time = t->get<double>();
    const auto optional = [](const Json* v, std::optional<double>& into) {
      if (!v || v->is_null()) return true;
      double d = 0.0;
      if (!exit_bar_number(*v, d)) return false;
      into = d;
      return true;
    };
    const Json* high = indicators::bar_field_at(map, 2, "high");
    const Json* low = indicators::bar_field_at(map, 3, "low");
    const Json* close = indicators::bar_field_at(map, 4, "close");
    if (!high || !low || !close || !exit_bar_number(*high, bar.high) || !exit_bar_number(*low, bar.low) ||
        !exit_bar_number(*close, bar.close) || !optional(indicators::bar_field_at(map, 1, "open"), bar.open) ||
        !optional(indicators::bar_field_at(map, 5, "tick_volume"), bar.tick_volume))
      return std::nullopt;
    out.push_back(bar);
  }
  return out;
}

// The indicator map and, when its bars are plain (see above), those bars as
// they were read for it.
struct ExitIndicators {
  Json map;
  std::optional<indicators::Bars> bars;
};

ExitIndicators exit_build_indicators(const ExitPassServices& services) {
  ExitIndicators out;
  Json& ind = out.map;
  ind = Json::object();
  ind["atr"] = 3.0;
  ind["adx"] = 25.0;
  ind["adx_label"] = "UNCERTAIN";
  ind["rsi"] = 50.0;
  ind["macd"] = 0.0;
  ind["macd_signal"] = 0.0;
  ind["macd_hist"] = 0.0;
  ind["macd_hist_prev"] = 0.0;
  ind["macd_norm"] = 0.0;
  ind["macd_divergence"] = "NONE";
  ind["ema9"] = 0.0;
  ind["ema21"] = 0.0;
  ind["bars"] = Json::array();
  ind["_data_valid"] = false;
  try {
    Json raw = services.read_bars(kExitIndicatorBars, std::string(to_text(Timeframe::m5)), "");
    if (!raw.is_array()) return out;
    std::optional<indicators::Bars> plain = exit_plain_bars(raw);
    const bool is_plain = plain.has_value();
    indicators::Bars bars = is_plain ? std::move(*plain) : indicators::bars_from_json_lenient(raw);
    plain.reset();
    if (static_cast<int>(bars.size()) < kExitIndicatorMinBars) return out;
    const std::vector<double> closes = exit_tail(indicators::closes_of(bars), kExitIndicatorWindow);

    ind["ema9"] = indicators::last_or_zero(indicators::ema(closes, 9));
    ind["ema21"] = indicators::last_or_zero(indicators::ema(closes, 21));
    const auto adx = indicators::adx(bars, 14);
    ind["adx"] = adx.value;
    ind["adx_label"] = adx.label;
    ind["rsi"] = indicators::last_or_zero(indicators::rsi(closes, 14));
    const auto macd = indicators::macd(closes, 12, 26, 9);
    const double hist = indicators::last_or_zero(macd.histogram);
    ind["macd"] = indicators::last_or_zero(macd.macd_line);
    ind["macd_signal"] = indicators::last_or_zero(macd.signal_line);
    ind["macd_hist"] = hist;
    const double atr = indicators::last_or_zero(indicators::atr(bars, 14));
    ind["atr"] = atr;
    ind["macd_norm"] = base::round_half_even(indicators::macd_norm(hist, atr), 5);
    const auto divergence = indicators::detect_macd_divergence(closes, macd.macd_line);
    ind["macd_divergence"] = divergence.divergence.empty() ? std::string("NONE") : divergence.divergence;
    ind["macd_hist_prev"] = g_exit_prev_macd_hist.value_or(hist);
    g_exit_prev_macd_hist = hist;
    ind["bars"] = std::move(raw);
    ind["_data_valid"] = true;
    if (is_plain) out.bars = std::move(bars);
  } catch (const std::exception& e) {
    // The map as far as it was filled: the optimizer reads its defaults.
    base::log_warning_once(std::string("[exit_monitor] exit indicators incomplete: ") + e.what());
  }
  return out;
}

}  // namespace

Json _build_exit_indicators(const ExitPositionView& /*position*/, double /*bid*/, double /*ask*/,
                            const fs::path& /*project_root*/, const ExitPassServices& services) {
  return exit_build_indicators(services).map;
}

namespace {

// What one pass knows of the position it started from: its view and the
// state it was read from (the snapshot a report's close is booked from).
struct ExitPassStart {
  ExitPositionView position;
  Json before_reports;
};

// The quote of steps 8-10.
struct ExitQuote {
  bridge::HubPrice quote;
  double bid = 0.0;
  double ask = 0.0;
  double mid = 0.0;
};

bool exit_position_gone(const ExitPassServices& services, Json& state, const ExitPassStart& start);

// A close seen after this pass asked for one (the stop watch, the macro
// escape), labelled by the road that claimed the position's close: this
// road's own label when its request is the live close; when another road's
// close (a panic, a strategy's close) went out first, the close is that
// one's, booked as its report's close, or, while its report has not come,
// left to the passes that watch a position gone from the terminal.
void exit_settle_requested_close(const ExitPassServices& services, Json& state, Json before_request,
                                 const ExitPositionView& view, const ExitPassStart& start, double mid, bool by_report,
                                 bool ours, const std::string& own_label) {
  if (!ours && !by_report) {
    exit_position_gone(services, state, start);
    return;
  }
  const std::string label = ours ? own_label : std::string("EA_REPORT_CLOSE_DETECTED");
  exit_settle_close(services, state, std::move(before_request), view, mid, label,
                    start.position.owned_by_pipeline || !by_report || exit_left_to_pass(state, start.position.ticket),
                    view, start.position.side_word, start.position.ticket, label);
}

// 9. Macro escape: a blocking macro event closes the position of `view`.
// True when the close was confirmed (the pass ends); otherwise `view` is the
// position of the state the pass goes on with.
bool exit_macro_escape(const ExitPassServices& services, Json& state, ExitPositionView& view,
                       const ExitPassStart& start, double mid) {
  bool reloaded = false;
  try {
    const Json event = services.get_macro_event_signal();
    if (exit_upper(event, "tier") != "BLOCK") return false;
    Json attempt = state;
    bool by_report = false;
    bool ours = false;
    const bool closed = exit_close_and_confirm(services, attempt, state, view, "pipeline_macro_escape",
                                               kCloseRequestWaitSeconds, by_report, ours);
    Json before_request = std::exchange(state, std::move(attempt));
    reloaded = true;
    if (closed) {
      exit_settle_requested_close(services, state, std::move(before_request), view, start, mid, by_report, ours,
                                  "MACRO_ESCAPE_CLOSE_DETECTED");
      return true;
    }
  } catch (const std::exception& e) {
    // The escape is a second line of defence; the optimizer and the stops
    // still watch the position.
    base::log_warning_once(std::string("[exit_monitor] macro escape step failed: ") + e.what());
  }
  if (reloaded) view = read_exit_position_view(state);
  return false;
}

// The market context the exit optimizer senses from the indicator bars;
// absent without valid bars or when sensing fails.
std::optional<positions::MarketContext> exit_market_context(const ExitPassServices& services,
                                                            const ExitIndicators& indicators, const ExitQuote& q,
                                                            const std::string& regime) {
  const Json& exit_ind = indicators.map;
  if (!base::json_truthy(exit_ind.value("_data_valid", Json(false))) || !exit_ind["bars"].is_array() ||
      exit_ind["bars"].empty())
    return std::nullopt;
  try {
    // The sensor takes no volatility ratio; the lookup the pass made for one
    // renewed a stale volatility cache, and this keeps doing so.
    try {
      if (services.renew_vol_multiplier) services.renew_vol_multiplier();
    } catch (const std::exception&) {
      // A failing renewal leaves the cache as it was; the sensor needs none.
    }
    const double spread = q.quote.ask ? q.ask - q.bid : 0.0;
    const std::string label = regime.empty() ? "UNKNOWN" : regime;
    // The bars as the indicators read them, when the sensor reads them alike.
    if (indicators.bars) return positions::get_exit_market_sensor().sense_bars(*indicators.bars, q.bid, q.ask, spread, label);
    return positions::get_exit_market_sensor().sense(exit_ind["bars"], q.bid, q.ask, spread, label);
  } catch (const std::exception& e) {
    // No market context: the optimizer works from the indicators alone.
    base::log_warning_once(std::string("[exit_monitor] exit market sensing failed: ") + e.what());
    return std::nullopt;
  }
}

// The session regime the optimizer works in; empty when unknown.
std::string exit_session_regime(const ExitPassServices& services) {
  try {
    const std::shared_ptr<const Json> reading = services.analyze_all_sessions();
    if (!reading) return "";
    const Json& sessions = *reading;
    if (sessions.is_object() && !sessions.contains("error"))
      return base::trim(positions::field_text(sessions, "regime"));
  } catch (const std::exception& e) {
    // No regime: the optimizer takes its default family.
    base::log_warning_once(std::string("[exit_monitor] session analysis failed: ") + e.what());
  }
  return "";
}

// The optimizer's marks and trailing telemetry kept in the state; `saved`
// becomes the state as its save left it.
void exit_keep_decision_detail(const ExitPassServices& services, Json& state, const Json& detail, const ExitQuote& q,
                               std::optional<Json>& saved) {
  if (base::json_truthy(detail.value("mark_l1_done", Json(false)))) state["l1_breakeven_done"] = true;
  if (base::json_truthy(detail.value("mark_l2_closed", Json(false)))) state["l2_partial_closed"] = true;
  if (base::json_truthy(detail.value("mark_l3_closed", Json(false)))) state["l3_partial_closed"] = true;
  try {
    services.save_state(state);
    saved = state;
  } catch (const std::exception& e) {
    // The flags are saved again at the end of the pass.
    base::log_warning_once(std::string("[exit_monitor] exit flags not saved: ") + e.what());
  }
  if (const Json* trail = base::json_find(detail, "trail_debug"); trail && trail->is_object()) {
    Json telemetry = *trail;
    telemetry["bid"] = q.bid;
    telemetry["ask"] = q.ask;
    telemetry["updated_at"] = base::fmt_utc_z(base::now());
    state["trailing_telemetry"] = telemetry;
    _persist_trail_telemetry(telemetry);
  }
}

// 10. The exit optimizer on the position of `view` (the state's). True when
// its actions closed the position (the pass ends). `saved` is the state as
// the optimizer's own save left it, when it saved it.
bool exit_optimizer_step(const ExitPassServices& services, Json& state, const ExitPositionView& view,
                         const ExitPassStart& start, const ExitQuote& q, std::optional<Json>& saved) {
  try {
    const ExitIndicators indicators = exit_build_indicators(services);
    const Json& exit_ind = indicators.map;
    double atr = positions::field_number_or(exit_ind, "atr", 0.0);
    if (!(atr > 0)) atr = 3.0;
    const std::string regime = exit_session_regime(services);
    const std::optional<positions::MarketContext> market_ctx = exit_market_context(services, indicators, q, regime);
    if (!view.optimizer) throw std::invalid_argument(view.optimizer_error);
    const positions::ExitDecision decision = services.evaluate_exit(
        q.bid, q.ask, *view.optimizer, exit_ind, atr, view.strategy_id, regime, market_ctx ? &*market_ctx : nullptr);
    if (!decision.detail || !decision.detail->is_object()) return false;
    const Json& detail = *decision.detail;
    exit_keep_decision_detail(services, state, detail, q, saved);
    const Json* actions = base::json_find(detail, "actions");
    if (!decision.should_exit || !actions || actions->is_null()) return false;
    Json before_actions = state;
    const int written = services.execute_exit_actions(*actions, state, q.bid, q.ask).first;
    // The optimizer's close is the live one when it holds the position's
    // claim (or, no claim known, when any of its requests went out).
    std::optional<std::string> claimant;
    if (services.close_claimed_by) claimant = services.close_claimed_by(view.ticket);
    const bool ours = claimant ? *claimant == "exit_optimizer" : written > 0;
    services.wait(kOptimizerActionWaitSeconds);
    state = services.load_state();
    const bool by_report = exit_take_reports(services, state, before_actions, view.ticket);
    if (exit_state_open(state)) return false;
    exit_settle_requested_close(services, state, std::move(before_actions), view, start, q.mid, by_report, ours,
                                "EXIT_OPTIMIZER_CLOSE_DETECTED");
    return true;
  } catch (const std::exception& e) {
    core::daemon_log(std::string("Exit optimizer cycle error: ") + e.what());
  }
  return false;
}

// 5-6. The position the terminal no longer lists: a forced close after
// repeated read failures, or one gone for enough passes. True when the pass
// ends here.
bool exit_position_gone(const ExitPassServices& services, Json& state, const ExitPassStart& start) {
  if (exit_state_open(state)) return false;
  if (base::json_truthy(state.value("_mt5_sync_forced_close", Json(false)))) {
    state["_mt5_absent_count"] = 0;
    std::string why = base::trim(positions::field_text(state, "_mt5_sync_forced_close_reason"));
    if (why.empty()) why = "unknown";
    const Json snapshot = state;
    exit_settle_close(services, state, snapshot, read_exit_position_view(snapshot),
                      exit_mid_or(services.get_price(), 0.0), "MT5_SYNC_FORCED_CLOSE:" + why, true, start.position,
                      start.position.side_word, start.position.ticket, "MT5_SYNC_FORCED_CLOSE");
    g_exit_pass_count = 0;
    return true;
  }
  const long long absent = positions::field_whole(state, "_mt5_absent_count") + 1;
  state["_mt5_absent_count"] = absent;
  if (absent < kMt5AbsentPassesForClose) {
    // The terminal's deal of the close is asked for at once, so the booking
    // can take the account's figure.
    if (absent == 1 && services.request_close_deals) services.request_close_deals();
    services.save_state(state);
    return true;
  }
  state["_mt5_absent_count"] = 0;
  // A close an earlier pass could not book keeps the reason it was found under.
  std::string reason = base::trim(positions::field_text(state, kUnbookedCloseReasonKey));
  if (reason.empty()) reason = "EXTERNAL_CLOSE_DETECTED";
  const Json snapshot = state;
  exit_settle_close(services, state, snapshot, read_exit_position_view(snapshot), exit_mid_or(services.get_price(), 0.0),
                    reason, true, start.position, start.position.side_word, start.position.ticket, reason);
  return true;
}

// One pass; the state as the pass left it.
Json exit_run_pass(Json state, const ExitPassServices& services) {
  // 1. What the pass started from; the owner of a position the state does
  // not attribute is found while the position is still known.
  ++g_exit_pass_count;
  if (services.adopt_position_owner) services.adopt_position_owner(state);
  ExitPassStart start{read_exit_position_view(state), state};

  // 2-3. The advisor's reports; a close they show.
  if (exit_take_reports(services, state, start.before_reports, start.position.ticket)) {
    const bridge::HubPrice quote = services.get_price();
    const double fallback = start.position.entry > 0 ? start.position.entry : start.position.price;
    exit_settle_close(services, state, std::move(start.before_reports), start.position, exit_mid_or(quote, fallback),
                      "EA_REPORT_CLOSE_DETECTED",
                      start.position.owned_by_pipeline || exit_left_to_pass(state, start.position.ticket),
                      start.position,
                      start.position.side_word, start.position.ticket, "EA_REPORT_CLOSE_DETECTED");
    g_exit_pass_count = 0;
    return state;
  }

  // 4-6. The terminal's view; a position no longer listed.
  state = _sync_mt5_to_state(std::move(state), services);
  if (exit_state_open(state)) state["_mt5_absent_count"] = 0;
  if (exit_position_gone(services, state, start)) return state;

  // The position as the terminal shows it now.
  ExitPositionView view = read_exit_position_view(state);

  // 7. The quote.
  ExitQuote q;
  q.quote = services.get_price();
  if (!q.quote.bid) return state;
  q.bid = *q.quote.bid;
  q.ask = q.quote.ask.value_or(q.bid);
  q.mid = exit_mid_or(q.quote, 0.0);

  // 8. Stop-loss and take-profit. A close no report booked is booked here
  // whoever owns the position; a report books the others' closes itself.
  if (_check_sltp_conditions(q.bid, q.ask, view).triggered) {
    Json before_request = state;
    bool by_report = false;
    bool ours = false;
    if (exit_close_and_confirm(services, state, before_request, view, "pipeline_sltp", kCloseRequestWaitSeconds,
                               by_report, ours)) {
      exit_settle_requested_close(services, state, std::move(before_request), view, start, q.mid, by_report, ours,
                                  "SLTP_CLOSE_DETECTED");
      g_exit_pass_count = 0;
      return state;
    }
    view = read_exit_position_view(state);  // the reloaded state's
  }

  // 9-10. Macro escape, then the exit optimizer.
  std::optional<Json> saved;
  if (exit_macro_escape(services, state, view, start, q.mid) ||
      exit_optimizer_step(services, state, view, start, q, saved)) {
    g_exit_pass_count = 0;
    return state;
  }

  // 11-12. Reconcile now and then; save, unless the optimizer's save of this
  // pass stored this very state already (nothing would change).
  if (g_exit_pass_count % kExitReconcileEveryPasses == 0) state = services.reconcile_positions(std::move(state));
  if (!saved || *saved != state) services.save_state(state);
  return state;
}

}  // namespace

void _run_exit_monitoring_cycle(Json state, const ExitPassServices& services) {
  const Json after = exit_run_pass(std::move(state), services);
  // A position the pass has not booked stays tracked for the next poll.
  const bool unbooked = exit_state_open(after) || positions::field_whole(after, "_mt5_absent_count") > 0;
  if (!unbooked) {
    g_exit_tracked_position.reset();
    return;
  }
  Json tracked = Json::object();
  for (const char* key : kExitTrackedKeys)
    if (after.contains(key)) tracked[key] = after[key];
  g_exit_tracked_position = std::move(tracked);
}

// A stored position the terminal no longer lists that no pass of this
// process watched (it closed while the daemon was down, or the daemon ended
// between its close and the booking): tracked from the load's snapshot so
// the next pass books it at once, from its report when one waits in from_ea,
// else as an external close with the advisor's archived result for it when
// there is one.
namespace {
// A position whose close a pass found and could not book (its unbooked
// reason names why): the close guard that names its ticket was sealed by the
// report that closed it, not by a booking.
bool exit_close_unbooked(const Json& position) {
  return !base::trim(positions::field_text(position, kUnbookedCloseReasonKey)).empty();
}

void exit_track_vanished_position(const Json& loaded) {
  if (g_exit_tracked_position) return;
  const Json* gone = base::json_find(loaded, "_vanished_position");
  if (!gone || !gone->is_object()) return;
  const long long ticket = positions::field_whole(*gone, "position_ticket");
  if (ticket <= 0) return;
  if (!exit_close_unbooked(*gone) && positions::field_whole(loaded, "last_closed_ticket") == ticket) return;
  Json tracked = Json::object();
  for (const char* key : kExitTrackedKeys)
    if (gone->contains(key)) tracked[key] = (*gone)[key];
  // The terminal answered without it: the next absent look is the last.
  tracked["_mt5_absent_count"] = kMt5AbsentPassesForClose - 1;
  // The trading ledger is the record of what is booked: a close it holds
  // (the daemon ended after the row, before the trader state took it) is
  // finished by the pass and adds nothing to the books a second time.
  if (positions::ledger_holds_close(ticket))
    core::daemon_log("[EXIT] position " + std::to_string(ticket) +
                     " is gone from the terminal; its close is booked already in the trading ledger");
  else
    core::daemon_log("[EXIT] position " + std::to_string(ticket) +
                     " is gone from the terminal and not booked; booking it now");
  g_exit_tracked_position = std::move(tracked);
}
}  // namespace

std::optional<Json> exit_pass_state(Json loaded) {
  if (!loaded.is_object()) return std::nullopt;
  if (exit_state_open(loaded)) return std::optional<Json>(std::move(loaded));
  exit_track_vanished_position(loaded);
  const bool counting = positions::field_whole(loaded, "_mt5_absent_count") > 0;
  if (!g_exit_tracked_position) return counting ? std::optional<Json>(std::move(loaded)) : std::nullopt;
  const long long ticket = positions::field_whole(*g_exit_tracked_position, "position_ticket");
  if (ticket > 0 && positions::field_whole(loaded, "last_closed_ticket") == ticket &&
      !exit_close_unbooked(*g_exit_tracked_position)) {
    g_exit_tracked_position.reset();  // booked elsewhere (the report consumer)
    return counting ? std::optional<Json>(std::move(loaded)) : std::nullopt;
  }
  Json state = std::move(loaded);
  for (const auto& [key, value] : g_exit_tracked_position->items()) state[key] = value;
  state["position_open"] = false;
  return state;
}

}  // namespace pelmora::pipeline
