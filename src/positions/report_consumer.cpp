#include "positions/report_consumer.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/trading_state_machine.hpp"
#include "bridge/intent_journal.hpp"
#include "core/daemon_log.hpp"
#include "core/data_layer.hpp"
#include "core/order_records.hpp"
#include "core/trading_memory.hpp"
#include "core/trading_types.hpp"
#include "positions/closure_bookkeeping.hpp"
#include "positions/closure_stats.hpp"
#include "positions/field_readers.hpp"
#include "positions/ownership_guards.hpp"
#include "positions/pending_close.hpp"
#include "positions/position_attribution.hpp"
#include "positions/position_owner.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trade_feedback.hpp"
#include "positions/trade_request.hpp"
#include "positions/trader_adapters.hpp"
#include "positions/trader_log.hpp"
#include "positions/trader_state.hpp"
#include "risk/live_performance_factors.hpp"
#include "risk/sentinel_orders.hpp"

namespace pelmora::positions {

namespace {

namespace fs = std::filesystem;

// A report field as trimmed text ("" for anything that is not text or a
// number).
std::string report_text(const Json& report, std::string_view key) {
  const Json* v = field_ptr(report, key);
  if (!v || v->is_null() || v->is_object() || v->is_array()) return {};
  return base::trim(value_text(*v));
}
std::string report_upper(const Json& report, std::string_view key) { return base::to_upper(report_text(report, key)); }

// The report's position ticket: its `ticket` as a whole number (0 when
// missing, unreadable or negative).
long long report_position_ticket(const Json& report) { return std::max(0LL, field_whole(report, "ticket")); }

std::string report_num(double v) { return base::py_str(Json(v)); }

bool state_flag(const Json& state, std::string_view key) {
  const Json* v = field_ptr(state, key);
  return v && base::json_truthy(*v);
}

Json& map_key(Json& state, const char* key) {
  if (!state.contains(key) || !state[key].is_object()) state[key] = Json::object();
  return state[key];
}

// A booking step that may fail on its own: its failure is logged with the
// step's line and the report goes on.
void report_step(const std::string& failure_line, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    core::daemon_log(failure_line + e.what());
  }
}

void save_snapshot_of(const Json& positions) {
  report_step("save_position_snapshot failed: ",
              [&] { core::TradingMemory::from_environment().save_position_snapshot(positions); });
}

// ---- pending opens without a ticket ----

void confirm_ticket_zero_pending(Json& state) {
  if (!state.contains("ticket_zero_pending") || !state["ticket_zero_pending"].is_object()) return;
  if (state["ticket_zero_pending"].empty()) return;
  const std::string signal_id = field_text(state, "position_signal_id");
  {
    const Json& pending = state["ticket_zero_pending"];
    const std::string own = base::trim(field_text(state, "position_decision_id"));
    std::string target;
    if (!own.empty() && pending.contains(own)) target = own;
    else if (pending.size() == 1) target = pending.begin().key();
    if (!target.empty()) {
      OpenConfirmation c;
      c.decision_id = target;
      c.signal_id = signal_id;
      c.pending_reason = "TICKET_ZERO_PENDING_MT5_CONFIRMED";
      _confirm_open_from_mt5(state, c);
    }
  }
  if (!state["ticket_zero_pending"].is_object()) return;
  const Json entries = state["ticket_zero_pending"];
  const double now_s = base::now_epoch();
  for (const auto& [decision_id, since] : entries.items()) {
    const auto started = read_number(since);
    const double age = started ? now_s - *started : TICKET_ZERO_PENDING_TIMEOUT_SEC + 1.0;
    if (age < TICKET_ZERO_PENDING_TIMEOUT_SEC) continue;
    OpenConfirmation c;
    c.decision_id = decision_id;
    c.signal_id = signal_id;
    c.pending_reason = "TICKET_ZERO_TIMEOUT_MT5_CONFIRMED";
    const bool confirmed = _confirm_open_from_mt5(state, c).second;
    if (!confirmed)
      _close_decision_state(decision_id, to_text(TradingState::failed), std::string("TICKET_ZERO_TIMEOUT"),
                            Json{{"timeout_sec", static_cast<long long>(TICKET_ZERO_PENDING_TIMEOUT_SEC)}});
    map_key(state, "ticket_zero_pending").erase(decision_id);
  }
}

// ---- open fill ----

Json report_attribution_or(const Json& report, const Json& fallback) {
  const Json* given = field_ptr(report, "attribution");
  return given && given->is_object() && !given->empty() ? *given : fallback;
}

Json state_attribution(const Json& state) {
  const Json* a = field_ptr(state, "position_attribution");
  return a && a->is_object() ? *a : Json::object();
}

// A fill without a ticket waits for the terminal's own confirmation.
void park_ticket_zero_fill(Json& state, const Json& report, const std::string& decision_id,
                           const std::string& signal_id) {
  core::daemon_log("[WARN] FILLED with ticket=0 treated as PENDING (sig=" + signal_id +
                   "); waiting for real MT5 confirmation");
  if (!decision_id.empty()) {
    Json& pending = map_key(state, "ticket_zero_pending");
    const bool was_pending = pending.contains(decision_id);
    pending[decision_id] = base::now_epoch();
    if (!was_pending) _transition_decision_state(decision_id, to_text(TradingState::executing), std::string("TICKET_ZERO_PENDING"));
  }
  OpenConfirmation c;
  c.decision_id = decision_id;
  c.signal_id = signal_id;
  c.report = report;
  c.pending_reason = "TICKET_ZERO_REPORT_MT5_CONFIRMED";
  _confirm_open_from_mt5(state, c);
}

// The opened position's attribution, and whether the pipeline owns it.
std::pair<Json, bool> open_fill_attribution(const Json& state, const Json& report, long long report_ticket,
                                            const std::string& signal_id) {
  Json stored = state_attribution(state);
  const bool pipeline_owned = _report_owned_by_pipeline(report) ||
                              base::to_lower(field_text(report_attribution_or(report, stored), "writer_owner")) ==
                                  "pipeline";
  // A fill that names no owner (an order the pipeline gave up waiting for,
  // filled late) is found again through its intent record and SENT entry:
  // its close must count against its strategy.
  const Json* given = field_ptr(report, "attribution");
  if (!pipeline_owned && (!given || !given->is_object() || given->empty())) {
    const Json found = resolve_position_owner(
        Json{{"position_ticket", report_ticket}, {"position_signal_id", signal_id}, {"position_attribution", stored}});
    if (!field_text(found, "strategy_id").empty() || !field_text(found, "instance_id").empty()) {
      stored = found;
      report_step("guard strategy of a late fill failed: ",
                  [&] { record_position_strategy_in_guard(report_ticket, field_text(found, "strategy_id")); });
    }
  }
  return {normalize_position_attribution(report_attribution_or(report, stored), to_text(Action::open), stored),
          pipeline_owned};
}

// The position fields the fill report gives, then the attribution's.
Json position_from_fill(const Json& state, const Json& report, const Json& attribution, long long report_ticket,
                        const std::string& decision_id, const std::string& signal_id) {
  Json position = Json::object();
  position["position_open"] = true;
  {
    const std::string side = report_text(report, "side");
    position["position_side"] = side.empty() ? std::string(to_text(Side::buy)) : side;
  }
  const double fill_price = field_number_or(report, "fill_price", 0.0);
  position["position_entry"] = fill_price;
  position["position_price"] = fill_price;
  position["position_sl"] = field_number_or(report, "sl_price", 0.0);
  position["position_tp"] = field_number_or(report, "tp_price", 0.0);
  {
    const double vol = field_number_or(report, "volume", 0.0);
    position["position_vol"] = vol > 0 ? vol : 0.01;
  }
  position["position_ticket"] = report_ticket;
  position["position_signal_id"] = signal_id.empty() ? field_text(state, "position_signal_id") : signal_id;
  {
    std::string d = decision_id;
    if (d.empty()) d = signal_id;
    if (d.empty()) d = field_text(state, "position_decision_id");
    position["position_decision_id"] = d;
  }
  {
    const std::string regime = field_text(attribution, "regime");
    position["position_regime"] = regime.empty() ? std::string("UNKNOWN") : regime;
  }
  {
    const Json* conf = field_ptr(report, "confidence");
    if (is_blank(conf)) conf = field_ptr(state, "position_confidence");
    position["position_confidence"] = conf ? read_number(*conf).value_or(0.0) : 0.0;
  }
  position["position_time"] = base::now_epoch();
  // The attribution's fields go over the position's, except that an empty
  // attribution value never wipes the decision, signal, regime or confidence
  // just resolved for the fill (the close still needs them).
  const Json derived = position_state_fields_from_attribution(attribution, to_text(Action::open));
  if (derived.is_object())
    for (const auto& [key, value] : derived.items())
      if (!position.contains(key) || !is_blank(&value)) position[key] = value;
  for (const char* flag : {"l1_breakeven_done", "partial_done", "l2_partial_closed", "l3_partial_closed"})
    position[flag] = false;

  return position;
}

// The terminal's own view of the position, when it lists it, goes over the
// report's numbers.
void overlay_terminal_position(Json& position) {
  report_step("load mt5 position after fill failed: ", [&] {
    const Json view = get_mt5_position_state();
    if (view.contains("error")) return;
    if (state_flag(view, "position_open") && field_whole(view, "position_ticket") > 0) {
      position["position_ticket"] = field_whole(view, "position_ticket");
      for (const char* key : {"position_entry", "position_price", "position_sl", "position_tp", "position_vol"})
        position[key] = field_number_or(view, key, 0.0);
      const std::string side = field_text(view, "position_side");
      if (!side.empty()) position["position_side"] = side;
    }
    _update_account_state(view.contains("balance") ? std::optional<Json>(view["balance"]) : std::nullopt,
                          view.contains("equity") ? std::optional<Json>(view["equity"]) : std::nullopt);
  });
}

// The booked position, as the steps after the fill read it.
struct BookedOpen {
  long long ticket = 0;
  std::string side;
  double entry = 0, sl = 0, tp = 0, vol = 0;
};

// The sentinel order the risk rules may deploy beside the new position.
void deploy_open_sentinel(Json& state, const Json& attribution, const BookedOpen& b) {
  try {
    const std::string regime =
        field_text(attribution, "regime").empty() ? std::string("UNKNOWN") : field_text(attribution, "regime");
    double adx = field_number_or(attribution, "adx", 0.0);
    if (adx == 0.0) adx = 25.0;
    const Json main_position = {{"side", b.side}, {"entry", b.entry}, {"tp", b.tp}, {"sl", b.sl}, {"volume", b.vol}};
    if (risk::should_deploy(regime, adx, main_position)) {
      const auto atr = field_number(attribution, "atr");
      if (const auto sentinel = risk::deploy_sentinel(main_position, atr.value_or(15.0))) {
        state["_sentinel_pending"] = *sentinel;
        _log("[SENTINEL] deployed " + field_text(*sentinel, "side") + " STOP_LIMIT at " +
             report_num(field_number_or(*sentinel, "trigger_price")) +
             " vol=" + report_num(field_number_or(*sentinel, "volume")));
      }
    }
  } catch (const std::exception&) {
    // Silent by design: the sentinel is advisory and nothing acts on it.
  }
}

// What follows a booked OPEN: the lifecycle, the level repair, the
// sentinel, the ledgers and the decision's confirmation.
void after_open_booked(Json& state, const Json& report, const Json& attribution, const BookedOpen& b,
                       const std::string& decision_id, const std::string& signal_id, bool pipeline_owned) {
  const long long ticket = b.ticket;
  const std::string& side = b.side;
  const double entry = b.entry, sl = b.sl, tp = b.tp, vol = b.vol;
  if (!pipeline_owned) {
    report_step("sync_open_fill ea report failed: ", [&] {
      OpenFill fill;
      fill.ticket = ticket;
      fill.side = side;
      fill.volume = vol;
      fill.entry_price = entry;
      fill.sl = sl;
      fill.tp = tp;
      fill.symbol = "XAUUSD";
      fill.source = "bridge_ea_filled";
      sync_open_fill(attribution, fill);
    });
  }
  report_step("[POST_FILL_RR_REPAIR] failed: ", [&] {
    PostFillRepair repair;
    repair.ticket = ticket;
    repair.side = side;
    repair.fill_price = field_number_or(report, "fill_price", entry);
    repair.sl = sl;
    repair.tp = tp;
    repair.volume = vol;
    repair.decision_id = decision_id;
    repair.signal_id = signal_id;
    repair.attribution = attribution;
    if (_queue_post_fill_sl_tp_repair(repair)) state["position_post_fill_rr_repair_pending"] = true;
  });
  deploy_open_sentinel(state, attribution, b);
  if (!pipeline_owned) {
    _log_open(state);
    report_step("shadow update failed: ", [&] {
      _update_shadow_system(Json(true), state["total_trades"], state.value("total_pnl", Json(0.0)));
    });
  }
  if (!pipeline_owned && !decision_id.empty()) {
    _close_decision_state(decision_id, to_text(TradingState::confirmed), std::string("OPEN_FILLED"),
                          Json{{"ticket", ticket},
                               {"signal_id", signal_id},
                               {"side", side},
                               {"fill_price", entry},
                               {"volume", vol}});
    _append_decision_link(signal_id, decision_id, std::string(to_text(Action::open)), "", ticket, "ea_open_filled", "",
                          false, "");
  }
  save_snapshot_of(Json::array(
      {Json{{"ticket", ticket}, {"side", side}, {"volume", vol}, {"entry", entry}, {"sl", sl}, {"tp", tp}}}));
  if (!pipeline_owned && !decision_id.empty()) _record_learning_execution(decision_id, report, state);
}

void apply_open_fill(Json& state, const Json& report, const std::string& decision_id) {
  const long long report_ticket = report_position_ticket(report);
  const std::string signal_id = report_text(report, "signal_id");
  if (report_ticket <= 0) {
    park_ticket_zero_fill(state, report, decision_id, signal_id);
    return;
  }
  if (state.contains("ticket_zero_pending") && state["ticket_zero_pending"].is_object())
    state["ticket_zero_pending"].erase(decision_id);

  const auto [attribution, pipeline_owned] = open_fill_attribution(state, report, report_ticket, signal_id);
  Json position = position_from_fill(state, report, attribution, report_ticket, decision_id, signal_id);
  overlay_terminal_position(position);

  const long long ticket = field_whole(position, "position_ticket");
  const double entry = field_number_or(position, "position_entry", 0.0);
  if (ticket <= 0 || entry <= 0) {
    core::daemon_log("[OPEN_ATOMIC_ABORT] incomplete OPEN state, keep pending: ticket=" + std::to_string(ticket) +
                     " entry=" + report_num(entry) + " sig=" + signal_id);
    _transition_decision_state(decision_id, to_text(TradingState::executing), std::string("OPEN_STATE_INCOMPLETE_PENDING"));
    return;
  }
  for (const auto& [key, value] : position.items()) state[key] = value;
  state["total_trades"] = field_whole(state, "total_trades") + 1;
  const std::string side = field_text(state, "position_side");
  const double sl = field_number_or(state, "position_sl", 0.0);
  const double tp = field_number_or(state, "position_tp", 0.0);
  const double vol = field_number_or(state, "position_vol", 0.01);
  _log("[OK] POSITION OPENED: " + side + " @" + report_num(entry) + " SL=" + report_num(sl) + " TP=" + report_num(tp),
       "WARN");

  after_open_booked(state, report, attribution, BookedOpen{ticket, side, entry, sl, tp, vol}, decision_id, signal_id,
                    pipeline_owned);
}

// ---- stop or target confirmed ----

void apply_modified(Json& state, const Json& report, bool stop) {
  const std::string reason_text =
      field_ptr(report, "comment") ? report_text(report, "comment") : report_text(report, "reason");
  Json& telemetry = map_key(state, "_exit_modify_telemetry");
  const long long now_whole = base::now_epoch_s();
  if (stop) {
    const auto value = bridge::report_modified_price(report, "sl");
    if (!value) return;  // an unreadable value leaves everything as it was
    state["position_sl"] = *value;
    state["position_post_fill_rr_repair_pending"] = false;
    telemetry["last_sl_modify_ts"] = now_whole;
    telemetry["last_sl_value"] = *value;
    const std::string pending_reason = field_text(telemetry, "pending_sl_reason");
    for (const char* k : {"pending_sl_request_ts", "pending_sl_value", "pending_sl_signal_id", "pending_sl_reason"})
      telemetry.erase(k);
    bool breakeven = pending_reason.find("L1_BREAKEVEN") != std::string::npos ||
                     pending_reason.find("L1保本") != std::string::npos;
    if (pending_reason.empty() && !state_flag(state, "partial_done")) {
      const std::optional<Side> side = side_from_text(field_text(state, "position_side"));
      const double entry = field_number_or(state, "position_entry", 0.0);
      if ((side == Side::buy && *value >= entry) || (side == Side::sell && *value <= entry)) breakeven = true;
    }
    if (breakeven) state["l1_breakeven_done"] = true;
    const Json* deferred = field_ptr(telemetry, "pending_tp_after_sl_confirmed");
    std::optional<double> deferred_number;
    if (deferred && !deferred->is_null()) deferred_number = read_number(*deferred);
    const std::string deferred_reason = field_text(telemetry, "pending_tp_after_sl_reason");
    const long long deferred_ticket = field_whole(telemetry, "pending_tp_after_sl_ticket");
    for (const char* k : {"pending_tp_after_sl_confirmed", "pending_tp_after_sl_reason", "pending_tp_after_sl_ticket"})
      telemetry.erase(k);
    if (deferred_number && field_number_or(state, "position_tp", 0.0) > 0) {
      const double deferred_tp = *deferred_number;
      TradeRequest release;
      release.action = to_text(Action::modify_tp);
      release.side = field_text(state, "position_side");
      release.tp = deferred_tp;
      const double vol = field_number_or(state, "position_vol", 0.01);
      release.vol = vol > 0 ? vol : 0.01;
      release.ticket = deferred_ticket > 0 ? deferred_ticket : field_whole(state, "position_ticket");
      release.request_origin = "sl_confirmed_tp_release";
      if (const auto id = write_trade_request(release)) {
        Json& t = map_key(state, "_exit_modify_telemetry");
        t["pending_tp_request_ts"] = base::now_epoch();
        t["pending_tp_value"] = deferred_tp;
        t["pending_tp_signal_id"] = *id;
        t["pending_tp_reason"] = deferred_reason.empty() ? std::string("sl_confirmed_tp_release") : deferred_reason;
      }
    }
    return;
  }
  auto value = bridge::report_modified_price(report, "tp");
  if (!value) {
    // A removed target is reported with a 0 in its text.
    if (reason_text.find('0') == std::string::npos) return;
    value = 0.0;
  }
  state["position_tp"] = *value;
  state["position_post_fill_rr_repair_pending"] = false;
  telemetry["last_tp_modify_ts"] = now_whole;
  telemetry["last_tp_value"] = *value;
  for (const char* k : {"pending_tp_request_ts", "pending_tp_value", "pending_tp_signal_id", "pending_tp_reason"})
    telemetry.erase(k);
}

// ---- close fill ----

double quote_exit_price(const Json& state) {
  const bridge::HubPrice q = get_price();
  if (q.source == "error") return 0.0;
  const bool sell = side_from_text(field_text(state, "position_side")) == Side::sell;
  const auto v = sell ? q.ask : q.bid;
  return v.value_or(0.0);
}

void clear_closed_position(Json& state) {
  state["position_open"] = false;
  state["position_ticket"] = 0;
  state["position_time"] = 0;
  state["position_confidence"] = 0.0;
  // The id, strategy and owner texts of the closed position.
  for (auto& item : state.items())
    if (item.key().rfind("position_", 0) == 0 && item.value().is_string()) item.value() = "";
  state["position_side"] = nullptr;
  state["position_regime"] = "UNKNOWN";
  for (const char* key : {"position_session_info", "position_session_metrics", "position_interpreter",
                          "position_attribution"})
    state[key] = Json::object();
  state["position_contributors"] = Json::array();
  for (const char* flag : {"l1_breakeven_done", "partial_done", "l2_partial_closed", "l3_partial_closed"})
    state[flag] = false;
}

// True when the same close report was booked already (the last few keys
// are kept); else its key is kept now.
bool close_report_seen(Json& state, const std::string& key) {
  Json& dedupe = state["close_report_dedupe"];
  if (!dedupe.is_array()) dedupe = Json::array();
  for (const Json& k : dedupe)
    if (k.is_string() && k.get<std::string>() == key) {
      core::daemon_log("[WARN] Duplicate CLOSE report ignored: " + key);
      return true;
    }
  dedupe.push_back(key);
  while (dedupe.size() > kCloseReportDedupeKeep) dedupe.erase(dedupe.begin());
  return false;
}

// The exit price the report gives (fill, else close price), else the live
// quote; a profit the advisor did not give is said to be estimated.
double close_exit_price(const Json& state, const Json& report, double pnl, const CloseReportProfit& profit) {
  double exit_price = field_number_or(report, "fill_price", 0.0);
  if (exit_price < 1e-9 && field_ptr(report, "close_price")) exit_price = field_number_or(report, "close_price", 0.0);
  if (exit_price < 1e-9) exit_price = quote_exit_price(state);
  if (pnl == 0.0 && profit.source == "missing") {
    std::string why = report_text(report, "reason");
    if (why.empty()) why = report_text(report, "retcode");
    core::daemon_log("[WARN] EA 未提供真实利润，使用实时价格估算 PnL。Reason: " + why);
  }
  return exit_price;
}

// What one close report books.
struct CloseBooking {
  std::string action;  // as the report names it, upper-cased; CLOSE for a partial that took the whole volume
  std::string signal_id;
  long long ticket = 0;  // the report's
  double pnl = 0;
  std::string pnl_source;
  double exit_price = 0;
  double duration_min = 0;
};

void book_partial_close(Json& state, const CloseBooking& c, bool pipeline_owned) {
  const double pnl = c.pnl, exit_price = c.exit_price, duration_min = c.duration_min;
  _log("[OK] PARTIAL CLOSED: PnL=" + report_num(pnl), "WARN");
  state["partial_done"] = true;
  if (!pipeline_owned) _log_partial_close(state, exit_price, pnl, duration_min);
  _seal_close_guard(state, field_text(state, "position_side"), c.ticket, std::string(to_text(Action::close_partial)));
  _append_recent_closure(state, pnl, duration_min, exit_price, std::string(to_text(Action::close_partial)));
  _apply_realized_closure_stats(state, pnl, true);
  save_state(state);
}

// What booking a close the engine books itself did.
enum class FullClose {
  booked,      // the ledger holds the close (now or from before) and every store took it
  not_booked,  // the ledger could not be written: nothing is booked; it is booked again later
  refused,     // a position without a ticket or an entry price: nothing is booked, now or later
};

// A close the engine books itself: the trade and closure ledgers, the
// lifecycle, the decision, the guards and the closure statistics. The
// ledger's row first, as on the pipeline's road: it is the record that the
// close is booked, and when it cannot be written nothing else is. A ticket
// the ledger held already adds to the realised total only what the state's
// closure list lacked of it, and its other stores are left to the close
// completion.
FullClose book_full_close(Json& state, const Json& report, const Json& before, const CloseBooking& c,
                          long long booked_ticket, std::string decision_id) {
  const std::string& action = c.action;
  const std::string& signal_id = c.signal_id;
  const long long ticket = c.ticket;
  const double pnl = c.pnl, exit_price = c.exit_price, duration_min = c.duration_min;
  Json booked = before;
  const core::CloseRowBooking row =
      _book_close_row(booked, CloseFigure{exit_price, pnl, close_figure_source_of(c.pnl_source)}, duration_min);
  if (row.outcome == core::CloseRowBooking::Outcome::refused) return FullClose::refused;
  if (!row.booked()) {
    core::daemon_log("[BOOKING] close of ticket " + std::to_string(booked_ticket) +
                     " not booked: the trading ledger could not be written; it is booked again later");
    return FullClose::not_booked;
  }
  const bool first = row.outcome == core::CloseRowBooking::Outcome::appended;
  // The figure the ledger holds for the ticket (the report's, unless the
  // ledger kept the account's own from before).
  const double booked_pnl = row.row.is_object() ? base::json_num(row.row, "pnl") : pnl;
  const double booked_exit = row.row.is_object() ? base::json_num(row.row, "exit") : exit_price;
  double gained = 0.0;
  report_step("_append_recent_closure (filled close) failed: ",
              [&] { gained = _book_recent_closure(booked, booked_pnl, duration_min, booked_exit, action); });
  for (const char* key : {"recent_closures", "pattern_memory", "runtime_adaptation", "learning_adaptation_summary"})
    if (booked.contains(key)) state[key] = booked[key];
  const int losses = _sync_consecutive_losses_from_recent(state);
  _log("[OK] CLOSED: PnL=" + report_num(pnl) + "(" + c.pnl_source + ") losses=" + std::to_string(losses), "WARN");
  save_snapshot_of(Json::array());
  if (decision_id.empty()) {
    if (field_ptr(report, "ticket")) decision_id = "ema_legacy_" + std::to_string(field_whole(report, "ticket"));
    else if (field_whole(state, "position_ticket") != 0)
      decision_id = "ema_legacy_" + std::to_string(field_whole(state, "position_ticket"));
    else decision_id = "ema_legacy_unknown";
  }
  if (first) {
    const Json before_attr = state_attribution(before);
    const Json attribution =
        normalize_position_attribution(report_attribution_or(report, before_attr), to_text(Action::close), before_attr);
    report_step("sync_close_fill ea close failed: ", [&] {
      CloseFill fill;
      fill.ticket = booked_ticket;
      fill.exit_price = exit_price;
      fill.pnl = pnl;
      fill.side = field_text(before, "position_side");
      fill.reason = report_text(report, "reason").empty() ? action : report_text(report, "reason");
      fill.source = "bridge_ea_close";
      sync_close_fill(attribution, fill);
    });
    _append_decision_link(signal_id.empty() ? field_text(state, "position_signal_id") : signal_id, decision_id,
                          report_text(report, "action"), "", ticket, "ea_close_filled", "", false, "");
    _record_learning_closure(decision_id, booked, pnl, exit_price, duration_min, 0.0);
    report_step("refresh_live_performance_factors failed: ", [] { risk::refresh_live_performance_factors(true); });
    _close_decision_state(decision_id, to_text(TradingState::confirmed), std::string("POSITION_CLOSED"),
                          Json{{"ticket", booked_ticket},
                               {"realized_pnl", pnl},
                               {"fill_price", exit_price},
                               {"duration_min", duration_min}});
  }
  clear_closed_position(state);
  _seal_close_guard(state, field_text(before, "position_side"), field_whole(before, "position_ticket"), action);
  _apply_realized_closure_stats(state, gained, false);
  save_state(state);
  if (first) {
    _record_trade_feedback(booked, pnl, exit_price, duration_min, action, decision_id);
    report_step("paper trade failed: ", [&] { _book_paper_trade(booked, exit_price, pnl); });
  }
  return FullClose::booked;
}

void apply_close_fill(Json& state, const Json& report, const std::string& action, const std::string& resolved) {
  const CloseReportProfit profit = close_report_profit(report, state);
  const double pnl = profit.value.value_or(0.0);
  const bool pipeline_owned = _report_owned_by_pipeline(report) || _position_owned_by_pipeline(state);
  const long long ticket = report_position_ticket(report);
  const std::string signal_id = report_text(report, "signal_id");

  const std::string key = close_report_dedupe_key(report, pnl);
  if (close_report_seen(state, key)) return;

  const std::optional<Action> act = action_from_text(action);
  // A partial close that took the position's whole volume (a part no smaller
  // than what was open) is the position's close: booked once, as a close,
  // never as a part beside the close the exit pass then finds.
  const double closed_volume = field_number_or(report, "volume", 0.0);
  const double open_volume = field_number_or(state, "position_vol", 0.0);
  const bool partial =
      act == Action::close_partial && !(closed_volume > 0 && open_volume > 0 && closed_volume >= open_volume - 1e-9);
  if (act == Action::close_partial && !partial)
    core::daemon_log("[CLOSE] " + action + " " + signal_id + " took the whole volume (" + report_num(closed_volume) +
                     " lots): booked as the position's close");
  // A close report of another ticket is not this position's close: an older
  // position's report never closes the one open now.
  const long long open_ticket = field_whole(state, "position_ticket");
  if (!partial && state_flag(state, "position_open") && ticket > 0 && open_ticket > 0 &&
      ticket != open_ticket) {
    core::daemon_log("[WARN] CLOSE report of ticket " + std::to_string(ticket) + " does not close the open position " +
                     std::to_string(open_ticket) + ": sig=" + signal_id + ", pnl=" + report_num(pnl));
    return;
  }
  if (!state_flag(state, "position_open") && !partial) {
    core::daemon_log("[WARN] Stale CLOSE ignored: action=" + action + ", ticket=" + std::to_string(ticket) +
                     ", sig=" + signal_id + ", pnl=" + report_num(pnl));
    return;
  }
  const double exit_price = close_exit_price(state, report, pnl, profit);
  const double opened = field_number_or(state, "position_time", 0.0);
  const double duration_min = opened > 0 ? std::floor(std::max(0.0, base::now_epoch() - opened) / 60.0) : 0.0;
  const CloseBooking booking{partial || act != Action::close_partial ? action : std::string(to_text(Action::close)),
                             signal_id, ticket, pnl, profit.source, exit_price, duration_min};

  if (partial) {
    book_partial_close(state, booking, pipeline_owned);
    return;
  }

  std::string decision_id = field_text(state, "position_decision_id");
  if (decision_id.empty()) decision_id = resolved;
  const Json before = state;
  const long long booked_ticket = ticket > 0 ? ticket : field_whole(before, "position_ticket");
  const auto close_without_booking = [&] {
    clear_closed_position(state);
    _seal_close_guard(state, field_text(before, "position_side"), field_whole(before, "position_ticket"),
                      booking.action);
    save_state(state);
  };
  // The exit pass books the close later, once per ticket, with this
  // report's result: until it does, the closed position stays in the state
  // as one to book, so a daemon that ends first (a kill, a full disk) books it
  // at its next start, though this report seals the close guard with its
  // ticket.
  const auto leave_to_the_pass = [&] {
    state["_close_report_result"] =
        Json{{"ticket", booked_ticket},     {"signal_id", signal_id},  {"action", booking.action}, {"pnl", pnl},
             {"pnl_source", profit.source}, {"exit_price", exit_price}};
    Json unbooked = Json::object();
    for (const auto& [field, value] : before.items())
      if (field.rfind("position_", 0) == 0) unbooked[field] = value;
    unbooked[kUnbookedCloseReasonKey] = "EA_REPORT_CLOSE_DETECTED";
    state[kVanishedPositionKey] = std::move(unbooked);
    close_without_booking();
  };
  if (pipeline_owned) {
    // The exit pass books the pipeline's closes with the close reason it knows.
    _log("[OK] CLOSED: PnL=" + report_num(pnl) + "(" + profit.source + ") booked by the exit pass", "WARN");
    leave_to_the_pass();
    return;
  }
  if (!_claim_closure_booking(booked_ticket)) {
    core::daemon_log("[WARN] CLOSE of ticket " + std::to_string(booked_ticket) + " already booked: " + key);
    close_without_booking();
    return;
  }
  switch (book_full_close(state, report, before, booking, booked_ticket, decision_id)) {
    case FullClose::booked:
      return;
    case FullClose::refused:
      close_without_booking();
      return;
    case FullClose::not_booked:
      // Booked again later: this process may claim the ticket once more.
      _release_closure_booking(booked_ticket);
      leave_to_the_pass();
      return;
  }
}

// ---- rejection ----

void apply_rejection(Json& state, const Json& report, const std::string& action, const std::string& decision_id) {
  Json& telemetry = map_key(state, "_exit_modify_telemetry");
  const std::optional<Action> act = action_from_text(action);
  if (act == Action::modify_sl) {
    for (const char* k : {"pending_sl_request_ts", "pending_sl_value", "pending_sl_signal_id", "pending_sl_reason",
                          "pending_tp_after_sl_confirmed", "pending_tp_after_sl_reason", "pending_tp_after_sl_ticket"})
      telemetry.erase(k);
  } else if (act == Action::modify_tp) {
    for (const char* k : {"pending_tp_request_ts", "pending_tp_value", "pending_tp_signal_id", "pending_tp_reason"})
      telemetry.erase(k);
  }
  const std::string retcode = report_text(report, "retcode");
  const std::string comment = report_text(report, "comment");
  _log("EA REJECTED: " + retcode + " " + comment, "ERROR");
  if (!decision_id.empty())
    _close_decision_state(decision_id, to_text(TradingState::failed), retcode.empty() ? std::string("EA_REJECTED") : retcode,
                          Json{{"signal_id", report_text(report, "signal_id")},
                               {"action", action},
                               {"retcode", retcode},
                               {"comment", comment}});
  const bool open = state_flag(state, "position_open");
  const auto fallback = [&](Action fallback_action, long long ticket) {
    TradeRequest r;
    r.action = to_text(fallback_action);
    const std::string side = field_text(state, "position_side");
    r.side = side.empty() ? std::string(to_text(Side::buy)) : side;
    const double vol = field_number_or(state, "position_vol", 0.01);
    r.vol = vol > 0 ? vol : 0.01;
    r.ticket = ticket;
    r.request_origin = "legacy_reject_fallback";
    r.legacy_fallback = true;
    write_trade_request(r);
  };
  const std::string warn = "[WARN]\xEF\xB8\x8F ";
  if (act == Action::close_all && retcode.find("UNKNOWN_ACTION") != std::string::npos) {
    _log(warn + "CLOSE_ALL 不受支持，自动回退为 CLOSE", "WARN");
    fallback(Action::close, 0);
  } else if (act == Action::close_ticket && open) {
    _log(warn + "CLOSE_TICKET 被拒，自动回退为 CLOSE", "WARN");
    fallback(Action::close, 0);
  } else if (act == Action::close_partial) {
    state["partial_done"] = true;
    if (retcode.find("PARTIAL_CLOSE_NOT_SUPPORTED") != std::string::npos)
      _log(warn + "PARTIAL_CLOSE 不支持，执行全平 fallback", "WARN");
    else
      _log(warn + "PARTIAL_CLOSE 被拒 (" + retcode + ")，标记已完成并执行全平 fallback", "WARN");
    const long long ticket = field_whole(state, "position_ticket");
    if (open && ticket > 0) fallback(Action::close_ticket, ticket);
  }
}

// ---- one report file ----

void archive_unparsed_report(const fs::path& file) {
  std::error_code ec;
  const fs::path archive = archive_dir();
  fs::create_directories(archive, ec);
  const std::string name = "unparsed_" + std::to_string(base::now_epoch_s()) + "_" + file.filename().string();
  // Never over an earlier file, and across file systems by a copy that is
  // complete before the original goes: a failed move leaves the report in
  // from_ea, whole.
  const fs::path target = bridge::archive_free_name(archive, name, bridge::kReportSuffix.substr(1));
  if (!bridge::move_no_replace(file, target) && fs::exists(file, ec))
    core::daemon_log("[WARN] Failed to archive unparsed report " + file.filename().string());
}

// ---- reports the order path took already ----

// A folder far larger than a day's orders is not walked at every sweep.
constexpr std::size_t kTakenIntentFilesMax = 2000;

// A report the order path returned for a signal and recorded with its
// completed intent, or took in this process without being able to complete
// its record (then `unrecorded` names the record still pending).
struct TakenReport {
  std::string signal_id;
  ExecutionReport report;
  std::optional<bridge::UnrecordedTake> unrecorded;
};

// Where the order path keeps its intent records: below the storage root
// (the data folder's parent, as the archive) and, when another, below the
// application folder it takes by default.
std::vector<fs::path> taken_report_intent_folders() {
  std::vector<fs::path> out{bridge::intent_journal_path(core::data_dir().parent_path())};
  const fs::path by_app = bridge::intent_journal_path(core::app_dir());
  if (by_app.lexically_normal() != out.front().lexically_normal()) out.push_back(by_app);
  return out;
}

// The settling reports (FILLED, REJECTED, RECONCILED) of every completed
// intent record. A record that cannot be read is passed over (it may be
// being replaced); the order path writes the record only after it took the
// report, so a report it took is always named by one.
std::vector<TakenReport> reports_taken_by_order_path() {
  std::vector<TakenReport> out;
  for (const fs::path& folder : taken_report_intent_folders()) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    std::size_t seen = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (++seen > kTakenIntentFilesMax) break;
      if (it->path().extension() != ".json") continue;
      const auto record = base::read_json(it->path());
      if (!record || !record->is_object() || field_text(*record, "state") != "completed") continue;
      const Json* report = field_ptr(*record, "report");
      if (!report || !report->is_object()) continue;
      TakenReport taken{base::trim(field_text(*record, "signal_id")), ExecutionReport::from_json(*report)};
      if (taken.signal_id.empty()) taken.signal_id = base::trim(taken.report.signal_id_text());
      const auto status = taken.report.status_value();
      if (taken.signal_id.empty() || !status || !settles_intent(*status)) continue;
      out.push_back(std::move(taken));
    }
  }
  // Reports this process's order path took while the disk was full: their
  // records are still pending, the report is settled all the same.
  for (bridge::UnrecordedTake& note : bridge::unrecorded_takes()) {
    TakenReport taken{base::trim(note.signal_id), ExecutionReport::from_json(note.report), std::nullopt};
    if (taken.signal_id.empty()) taken.signal_id = base::trim(taken.report.signal_id_text());
    const auto status = taken.report.status_value();
    if (taken.signal_id.empty() || !status || !settles_intent(*status)) continue;
    taken.unrecorded = std::move(note);
    out.push_back(std::move(taken));
  }
  return out;
}

// The order path's take of this very report: same signal, same status,
// same ticket and action when both name one; null when it took none.
const TakenReport* taken_by_order_path(const Json& report, const std::vector<TakenReport>& taken) {
  if (taken.empty()) return nullptr;
  const std::string signal_id = report_text(report, "signal_id");
  if (signal_id.empty()) return nullptr;
  const ExecutionReport read = ExecutionReport::from_json(report);
  const auto status = read.status_value();
  if (!status) return nullptr;
  const long long ticket = read.effective_ticket();
  const std::string action = report_upper(report, "action");
  for (const TakenReport& t : taken) {
    if (t.signal_id != signal_id || t.report.status_value() != status) continue;
    const long long taken_ticket = t.report.effective_ticket();
    if (ticket > 0 && taken_ticket > 0 && ticket != taken_ticket) continue;
    const std::string taken_action = report_upper(t.report.extra, "action");
    if (!action.empty() && !taken_action.empty() && action != taken_action) continue;
    return &t;
  }
  return nullptr;
}

// True when the archive keeps a copy of this very report under its name (as
// written, or stamped because the name was taken): a report a sweep archived
// and did not get out of from_ea (a process that ended between the two, a
// full disk). Only the names of the report's own stem are read.
bool archive_keeps_report(const std::string& name, const Json& report) {
  const fs::path archive = archive_dir();
  const std::string_view suffix = bridge::kReportSuffix;
  if (!name.ends_with(suffix)) return false;
  const std::string stem_dot = name.substr(0, name.size() - suffix.size()) + ".";
  std::error_code ec;
  std::size_t seen = 0;
  for (fs::directory_iterator it(archive, ec), end; !ec && it != end; it.increment(ec)) {
    if (++seen > static_cast<std::size_t>(ARCHIVE_FILE_RETENTION) * 2) break;
    const std::string held = it->path().filename().string();
    if (held != name && !(held.starts_with(stem_dot) && held.ends_with(suffix))) continue;
    std::error_code size_ec;
    if (fs::file_size(it->path(), size_ec) > kReportMaxBytes || size_ec) continue;
    const auto copy = bridge::read_advisor_report(it->path(), 1);
    if (copy && *copy == report) return true;
  }
  return false;
}

// A report the order path took (and its caller booked) but could not move
// into the archive: moved there now under its own name, never booked again.
// One that still cannot be moved stays in from_ea and is passed over at
// every sweep while its intent record lasts.
void set_aside_taken_report(const fs::path& file, const std::string& name, const Json& report,
                            const TakenReport& taken) {
  // A record the order path could not complete is completed first: the
  // report's settlement is then on disk for a restart too.
  if (taken.unrecorded) {
    bridge::IntentJournal journal(taken.unrecorded->folder);
    if (journal.complete(taken.unrecorded->intent_id, taken.unrecorded->report)) {
      bridge::forget_unrecorded_take(taken.unrecorded->intent_id);
      core::daemon_log("[INFO] Intent record of " + name + " completed after the order path took the report");
    }
  }
  bool moved = false;
  try {
    moved = bridge::archive_move_report(file, archive_dir());
  } catch (const std::exception& e) {
    // An unsafe name cannot be archived; it is left where it is.
    base::log_warning_once(std::string("[positions] taken report not archived: ") + e.what());
  }
  if (moved) {
    core::daemon_log("[INFO] Report " + name + " was taken by the order path already: archived, not booked again");
    return;
  }
  std::error_code ec;
  if (archive_keeps_report(name, report) && fs::remove(file, ec)) {
    core::daemon_log("[INFO] Report " + name + " was taken by the order path and is archived already; removed from from_ea");
    return;
  }
  if (fs::exists(file, ec))
    base::log_warning_once("[positions] report taken by the order path could not be archived; left in from_ea: " +
                           name);
}

std::optional<Json> read_report_file(const fs::path& file) {
  const std::string name = file.filename().string();
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;  // gone since it was listed
  std::string error = "not a JSON object";
  if (size > kReportMaxBytes) {
    error = "larger than " + std::to_string(kReportMaxBytes) + " bytes";
  } else {
    constexpr double kPauses[] = {0.05, 0.1};
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const auto parsed = bridge::read_advisor_report(file, 1);
      if (parsed && parsed->is_object()) return parsed;
      if (!fs::exists(file, ec)) return std::nullopt;
      if (attempt < 3) {
        core::daemon_log("[WARN] Report parse retry " + std::to_string(attempt) + "/3 for " + name + ": " + error);
        base::sleep_for(kPauses[attempt - 1]);
      }
    }
  }
  const std::string raw = base::read_text_capped(file, kReportMaxBytes).value_or("");
  core::daemon_log("[ERROR] Failed to parse report " + name + " after 3 retries: " + error +
                   ". Raw: " + base::utf8_truncate(raw, 100));
  archive_unparsed_report(file);
  return std::nullopt;
}

void consume_report(Json& state, const Json& report) {
  const std::string signal_id = report_text(report, "signal_id");
  const long long ticket = report_position_ticket(report);
  std::string decision_id = report_text(report, "decision_id");
  if (decision_id.empty())
    decision_id = _resolve_decision_id(signal_id.empty() ? std::nullopt : std::optional<std::string>(signal_id), ticket);
  if (decision_id.empty()) decision_id = field_text(state, "position_decision_id");
  decision_id = base::trim(decision_id);
  if (!decision_id.empty() && state.contains("bridge_timeout_pending") && state["bridge_timeout_pending"].is_object())
    state["bridge_timeout_pending"].erase(decision_id);

  const std::string status = report_upper(report, "status");
  const std::string action = report_upper(report, "action");
  _log("EA report: " + status + " " + action + " " + signal_id + " retcode=" + report_text(report, "retcode"), "INFO");

  const std::optional<ReportStatus> status_value = report_status_from_text(status);
  const std::optional<Action> action_value = action_from_text(action);
  const bool closes = action_value == Action::close || action_value == Action::close_all ||
                      action_value == Action::close_partial || action_value == Action::close_ticket;
  // A close's report ends its claim: another road may close the position
  // again if this one was refused.
  if (closes && (status_value == ReportStatus::filled || status_value == ReportStatus::rejected)) {
    release_close(ticket > 0 ? ticket : field_whole(state, "position_ticket"));
  }
  if (status_value == ReportStatus::filled && action_value == Action::open) {
    apply_open_fill(state, report, decision_id);
  } else if (status_value == ReportStatus::sl_modified || status_value == ReportStatus::tp_modified) {
    apply_modified(state, report, status_value == ReportStatus::sl_modified);
  } else if (status_value == ReportStatus::filled && closes) {
    apply_close_fill(state, report, action, decision_id);
  } else if (status_value == ReportStatus::rejected) {
    apply_rejection(state, report, action, decision_id);
  }
}

}  // namespace

CloseReportProfit close_report_profit(const Json& report, const Json& state) {
  static constexpr std::string_view kProfitFields[] = {"pnl", "close_profit", "profit"};
  for (const auto key : kProfitFields) {
    const auto v = field_number(report, key);
    if (v && std::fabs(*v) > 1e-9) return {*v, std::string(key)};
  }
  // The advisor's own estimate in its result texts: the shared report reader
  // sees only those once the profit fields are set aside.
  Json texts = Json::object();
  for (const char* key : {"retcode", "reason"})
    if (const Json* v = field_ptr(report, key); v && v->is_string()) texts[key] = *v;
  if (const double est = bridge::report_realized_profit(texts); est != 0.0) return {est, "est_profit"};
  for (const auto key : kProfitFields)
    if (field_number(report, key)) return {0.0, std::string(key)};
  const std::optional<Side> side = side_from_text(field_text(state, "position_side"));
  const double entry = field_number_or(state, "position_entry", 0.0);
  double vol = field_number_or(state, "position_vol", 0.0);
  if (!(vol > 0)) vol = 0.01;
  if (entry > 0 && side && is_entry_side(*side)) {
    if (const auto quote = core::recent_live_bid_ask()) {
      if (side == Side::buy && quote->first > 0)
        return {base::round_half_even((quote->first - entry) * vol * 100.0, 2), "estimated_by_price"};
      if (side == Side::sell && quote->second > 0)
        return {base::round_half_even((entry - quote->second) * vol * 100.0, 2), "estimated_by_price"};
    }
  }
  return {std::nullopt, "missing"};
}

CloseFigureSource close_figure_source_of(std::string_view profit_source) {
  return profit_source == "pnl" || profit_source == "close_profit" || profit_source == "profit"
             ? CloseFigureSource::advisor_report
             : CloseFigureSource::engine_estimate;
}

std::optional<Json> reported_close_result(long long ticket, bool archive_too) {
  if (ticket <= 0) return std::nullopt;
  try {
    std::vector<fs::path> folders{_bridge_from_ea_dir()};
    if (archive_too) folders.push_back(archive_dir());
    std::optional<Json> found;
    fs::file_time_type newest{};
    for (const fs::path& folder : folders) {
      std::error_code ec;
      std::size_t seen = 0;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // The archive keeps a bounded number of files; a larger folder is
        // not walked past that.
        if (++seen > static_cast<std::size_t>(ARCHIVE_FILE_RETENTION) * 2) break;
        const std::string name = it->path().filename().string();
        if (!name.ends_with(bridge::kReportSuffix)) continue;
        std::error_code size_ec;
        if (fs::file_size(it->path(), size_ec) > kReportMaxBytes || size_ec) continue;
        const auto report = bridge::read_advisor_report(it->path(), 1);
        if (!report || !report->is_object()) continue;
        const auto act = action_from_text(report_upper(*report, "action"));
        if (act != Action::close && act != Action::close_ticket && act != Action::close_all) continue;
        if (report_status_from_text(report_upper(*report, "status")) != ReportStatus::filled) continue;
        if (report_position_ticket(*report) != ticket) continue;
        const auto when = fs::last_write_time(it->path(), size_ec);
        if (found && (size_ec || when <= newest)) continue;
        newest = when;
        const CloseReportProfit profit = close_report_profit(*report, Json::object());
        double exit_price = field_number_or(*report, "fill_price", 0.0);
        if (exit_price < 1e-9) exit_price = field_number_or(*report, "close_price", 0.0);
        found = Json{{"ticket", ticket},
                     {"signal_id", report_text(*report, "signal_id")},
                     {"pnl", profit.value ? Json(*profit.value) : Json(nullptr)},
                     {"pnl_source", profit.source},
                     {"exit_price", exit_price}};
      }
    }
    return found;
  } catch (const std::exception& e) {
    // No result found counts as none: the close is booked from the price.
    base::log_warning_once(std::string("[positions] close report lookup failed: ") + e.what());
    return std::nullopt;
  }
}

std::string close_report_dedupe_key(const Json& report, double pnl) {
  return report_upper(report, "action") + "|" + std::to_string(field_whole(report, "ticket")) + "|" +
         report_text(report, "signal_id") + "|" + report_num(base::round_half_even(pnl, 2) + 0.0);
}

int remove_archived_reports(long long booked_close_ticket) {
  int removed = 0;
  try {
    for (const fs::path& file : bridge::list_report_files(_bridge_from_ea_dir())) {
      const std::string name = file.filename().string();
      std::error_code ec;
      if (fs::file_size(file, ec) > kReportMaxBytes || ec) continue;
      const auto report = bridge::read_advisor_report(file, 1);
      if (!report || !report->is_object()) continue;
      if (archive_keeps_report(name, *report)) {
        if (!fs::remove(file, ec)) continue;
        ++removed;
        core::daemon_log("[INFO] Report " + name + " is archived already; removed from from_ea");
        continue;
      }
      // A filled close of the position the state booked last (a whole close,
      // or a part of it: the position is gone): another road booked it while
      // this report could not be archived (a full disk), and no pass will
      // sweep it now. Kept in the archive first, then taken out.
      const auto act = action_from_text(report_upper(*report, "action"));
      if (booked_close_ticket <= 0 || report_position_ticket(*report) != booked_close_ticket ||
          !(closes_position(act) || act == Action::close_partial) ||
          ExecutionReport::from_json(*report).status_value() != ReportStatus::filled)
        continue;
      if (!bridge::archive_copy_report(archive_dir(), name, *report) || !fs::remove(file, ec)) continue;
      ++removed;
      core::daemon_log("[INFO] Report " + name + " closes ticket " + std::to_string(booked_close_ticket) +
                       ", booked already: archived and removed from from_ea");
    }
  } catch (const std::exception& e) {
    // Looked at again at the next poll.
    base::log_warning_once(std::string("[positions] archived reports not removed from from_ea: ") + e.what());
  }
  return removed;
}

Json& process_ea_reports(Json& state) {
  if (!state.is_object()) state = Json::object();
  try {
    _reconcile_bridge_timeout_pending(state);
    confirm_ticket_zero_pending(state);
    const fs::path from_ea = _bridge_from_ea_dir();
    const std::vector<fs::path> files = bridge::list_report_files(from_ea);
    // The intent records are read once per sweep, and only when there is a
    // report to look at.
    const std::vector<TakenReport> taken = files.empty() ? std::vector<TakenReport>{} : reports_taken_by_order_path();
    for (const fs::path& file : files) {
      const std::string name = file.filename().string();
      const auto report = read_report_file(file);
      if (!report) continue;
      if (const TakenReport* took = taken_by_order_path(*report, taken)) {
        set_aside_taken_report(file, name, *report, *took);
        continue;
      }
      // The report leaves from_ea only once its copy is in the archive: a
      // report that cannot be kept (a full disk) stays where it is and is
      // booked at the first sweep with space, never lost between the two. A
      // copy the archive keeps already is not written again; the report's
      // booking below books nothing twice (its close is booked once per
      // ticket).
      try {
        if (archive_keeps_report(name, *report)) {
          core::daemon_log("[INFO] Report " + name + " is archived already; removed from from_ea");
        } else if (!bridge::archive_copy_report(archive_dir(), name, *report)) {
          throw std::runtime_error("archive copy not written");
        }
      } catch (const std::exception& e) {
        core::daemon_log("[WARN] Failed to archive report " + name + ": " + e.what() + "; left in from_ea");
        continue;
      }
      std::error_code ec;
      if (!fs::remove(file, ec) && ec)
        base::log_warning_once("[positions] archived report not removed from from_ea: " + name + ": " + ec.message());
      try {
        consume_report(state, *report);
      } catch (const std::exception& e) {
        // One report that cannot be applied must not hold back the others:
        // its archive copy stays for a look by hand.
        core::daemon_log("process_ea_reports error: " + name + ": " + e.what());
      }
    }
  } catch (const std::exception& e) {
    core::daemon_log(std::string("process_ea_reports error: ") + e.what());
  }
  return state;
}

}  // namespace pelmora::positions
