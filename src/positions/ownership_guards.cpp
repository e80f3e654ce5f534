/*
 * Tells whether the pipeline owns a report or position, gives the wait left after a close, and
 * turns opens whose confirmation is pending into confirmed positions. Reconciling walks the
 * pending map and tries to confirm each entry from the terminal's view; what cannot be confirmed
 * is kept until its timeout and then closed as failed. A confirmation resolves the owner ids,
 * builds the position fields, writes them into the caller's state and then does the bookkeeping,
 * much of which is left out for pipeline-owned positions. The state is changed in place, so
 * callers must not hold pointers into it across these calls. The cooldown function is process-wide
 * and guarded by a mutex.
 */
#include "positions/ownership_guards.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/daemon_log.hpp"
#include "core/effective_params.hpp"
#include "core/trading_memory.hpp"
#include "core/trading_types.hpp"
#include "positions/closure_bookkeeping.hpp"
#include "positions/closure_stats.hpp"
#include "positions/field_readers.hpp"
#include "positions/position_attribution.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trade_feedback.hpp"
#include "positions/trade_request.hpp"
#include "positions/trader_adapters.hpp"
#include "positions/trader_log.hpp"
#include "risk/runtime_trade_guard.hpp"

namespace pelmora::positions {

namespace {

// Trimmed and lower-cased so that owner marks compare regardless of case; a missing or non-text
// field gives "", which matches no mark.
std::string ownership_lower(const Json& obj, std::string_view key) {
  const Json* v = field_ptr(obj, key);
  return v && v->is_string() ? base::to_lower(base::trim(v->get<std::string>())) : std::string();
}

// Gives a shared empty map when the key is missing or holds no map, so lookups can be chained
// through absent levels. The result otherwise refers into `obj` and lasts only as long as that
// value stays in place.
const Json& ownership_map(const Json& obj, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = field_ptr(obj, key);
  return v && v->is_object() ? *v : empty;
}

// The cooldown used until another one is installed, and again after an empty function is
// installed.
long long ownership_plain_cooldown(const Json& state, double base_sec, std::string_view strategy_id,
                                   std::string_view regime) {
  return risk::cooldown_remaining_sec(state, base_sec, std::nullopt, strategy_id, regime);
}

// Guards both the reading and the replacing of the function held below.
std::mutex g_ownership_cooldown_mu;
PostCloseCooldownFn& ownership_cooldown() {
  static PostCloseCooldownFn fn = ownership_plain_cooldown;
  return fn;
}

// Blank values, including 0 and false, become "", so a numeric id of 0 counts as no id while 42
// becomes "42".
std::string ownership_text(const Json* v) { return is_blank(v) ? std::string() : base::trim(value_text(*v)); }

std::string ownership_first(std::initializer_list<std::string> values) {
  for (const auto& v : values)
    if (!v.empty()) return v;
  return {};
}

// Runs one confirmation step after the position fields are set; its failure
// is logged and the confirmation still succeeds.
template <typename Fn>
void ownership_step(const char* failure_prefix, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    core::daemon_log(std::string(failure_prefix) + e.what());
  } catch (...) {
    core::daemon_log(std::string(failure_prefix) + "unknown error");
  }
}

}  // namespace

bool _pipeline_single_track_enabled() { return PIPELINE_SINGLE_TRACK_AUTOMATION; }

// Any one of the three marks is enough: the report's writer, its origin, or the writer named in
// its attribution.
bool _report_owned_by_pipeline(const Json& report) {
  if (!report.is_object()) return false;
  return ownership_lower(report, "writer_owner") == "pipeline" ||
         ownership_lower(report, "request_origin") == "pipeline_dispatch" ||
         ownership_lower(ownership_map(report, "attribution"), "writer_owner") == "pipeline";
}

// Checks the attribution's writer first, then the execution owner nested in its risk decision; a
// missing level reads as an empty map and so as not owned.
bool _position_owned_by_pipeline(const Json& state) {
  const Json& a = ownership_map(state, "position_attribution");
  if (ownership_lower(a, "writer_owner") == "pipeline") return true;
  const Json& owner = ownership_map(ownership_map(a, "risk_decision"), "execution_owner");
  return ownership_lower(owner, "owner_mode") == "pipeline_single_track";
}

long long _cooldown_remaining_sec(const Json& state, std::optional<double> cooldown_sec, std::string_view strategy_id,
                                  std::string_view regime) {
  double base_sec = 0.0;
  // A cooldown passed by the caller is used as it is, even 0. Only the looked-up parameter falls
  // back to the built-in base when it is 0 or unreadable.
  if (cooldown_sec) {
    base_sec = *cooldown_sec;
  } else {
    const Json v = core::get_effective_param("post_close_cooldown_sec", Json(kPostCloseCooldownBaseSec));
    base_sec = read_number(v).value_or(0.0);
    if (base_sec == 0.0) base_sec = kPostCloseCooldownBaseSec;
  }
  // The function is copied under the lock and called after its release, so a slow cooldown blocks
  // nobody and one that installs a replacement does not deadlock.
  PostCloseCooldownFn fn;
  {
    std::lock_guard lk(g_ownership_cooldown_mu);
    fn = ownership_cooldown();
  }
  return fn(state, base_sec, strategy_id, regime);
}

// Returns the function that was in place so a caller can put it back later. An empty one selects
// the plain cooldown, which keeps the stored function callable.
PostCloseCooldownFn set_post_close_cooldown(PostCloseCooldownFn fn) {
  std::lock_guard lk(g_ownership_cooldown_mu);
  PostCloseCooldownFn prev = ownership_cooldown();
  ownership_cooldown() = fn ? std::move(fn) : PostCloseCooldownFn(ownership_plain_cooldown);
  return prev;
}

// True only for SHORT against a buy or LONG against a sell. Any other direction text, or a side
// that cannot be read, counts as no conflict.
bool _is_direction_conflict(std::string_view agent_dir, std::string_view side) {
  const std::string d = base::to_upper(base::trim(agent_dir));
  const std::optional<Side> s = side_from_text(base::trim(side));
  return (d == "SHORT" && s == Side::buy) || (d == "LONG" && s == Side::sell);
}

namespace {

// Who a confirmed position belongs to: the decision and signal it books under.
struct ConfirmedOwner {
  std::string decision_id;
  std::string signal_id;
};

ConfirmedOwner confirmed_owner(const Json& state, const Json& report, const OpenConfirmation& c, long long ticket) {
  // The caller's id goes before the report's, and the report's before the one stored in the state;
  // the first that is not empty wins.
  std::string decision_id = ownership_first({base::trim(c.decision_id), ownership_text(field_ptr(report, "decision_id")),
                                             ownership_text(field_ptr(state, "position_decision_id"))});
  const std::string signal_arg = ownership_first(
      {base::trim(c.signal_id), ownership_text(field_ptr(report, "signal_id")), ownership_text(field_ptr(state, "position_signal_id"))});
  // With no id at hand the decision is looked up by ticket first, and by signal only if that finds
  // nothing and a signal is known.
  if (decision_id.empty()) decision_id = _resolve_decision_id(std::nullopt, ticket);
  if (decision_id.empty() && !signal_arg.empty()) decision_id = _resolve_decision_id(signal_arg, 0);
  // The decision id stands in for a missing signal id. Both stay empty when no source and no
  // lookup gave one.
  const std::string signal_id = ownership_first({signal_arg, decision_id});
  return {decision_id, signal_id};
}

// The position fields the terminal's view gives, the report where the view
// has none, then the attribution's.
Json confirmed_position_fields(const Json& state, const Json& view, const Json& report, const Json& attribution,
                               const ConfirmedOwner& owner, long long ticket, double entry) {
  const std::string& signal_id = owner.signal_id;
  const std::string& decision_id = owner.decision_id;
  Json fields = Json::object();
  fields["position_open"] = true;
  {
    // The view's side is taken as it stands, the report's is upper-cased, and BUY is used when
    // neither has one.
    std::string side = ownership_text(field_ptr(view, "position_side"));
    if (side.empty()) side = base::to_upper(ownership_text(field_ptr(report, "side")));
    fields["position_side"] = side.empty() ? std::string(to_text(Side::buy)) : side;
  }
  fields["position_entry"] = entry;
  {
    // A missing or zero current price is replaced by the entry price.
    const double price = field_number_or(view, "position_price", 0.0);
    fields["position_price"] = price != 0.0 ? price : entry;
  }
  // Zero counts as not given, in the view as in the report. With a view stop of 0 and a report
  // `sl_price` of 2310.5 the field becomes 2310.5; with both at 0 the stop is 0, while the volume
  // would become 0.01.
  auto view_else_report = [&](std::string_view view_key, std::string_view report_key, double otherwise) {
    if (const auto v = field_number(view, view_key); v && *v != 0.0) return *v;
    if (const auto r = field_number(report, report_key); r && *r != 0.0) return *r;
    return otherwise;
  };
  fields["position_sl"] = view_else_report("position_sl", "sl_price", 0.0);
  fields["position_tp"] = view_else_report("position_tp", "tp_price", 0.0);
  fields["position_vol"] = view_else_report("position_vol", "volume", 0.01);
  fields["position_ticket"] = ticket;
  fields["position_signal_id"] = signal_id;
  fields["position_decision_id"] = ownership_first({decision_id, signal_id});
  {
    std::string regime = ownership_text(field_ptr(attribution, "regime"));
    if (regime.empty()) regime = ownership_text(field_ptr(state, "position_regime"));
    fields["position_regime"] = regime.empty() ? std::string("UNKNOWN") : regime;
  }
  {
    // A blank confidence in the report, 0 included, gives way to the stored one; if that is
    // missing or unreadable too, the result is 0.
    const Json* conf = field_ptr(report, "confidence");
    if (is_blank(conf)) conf = field_ptr(state, "position_confidence");
    fields["position_confidence"] = conf ? read_number(*conf).value_or(0.0) : 0.0;
  }
  // Stamped with the moment of confirmation; the opening time is not taken from the view.
  fields["position_time"] = base::now_epoch();
  const Json derived = position_state_fields_from_attribution(attribution, to_text(Action::open), Json());
  // The attribution's fields go over the position's, except that an empty
  // attribution value never wipes the decision, signal, regime or
  // confidence just resolved for the position.
  for (const auto& [key, value] : derived.items())
    if (!fields.contains(key) || !is_blank(&value)) fields[key] = value;
  return fields;
}

// The books a newly confirmed position opens: the trade counter, the
// opening's log and ledger line, the shadow system and the position snapshot.
void book_confirmed_open(Json& state, bool pipeline_owned, long long ticket, const std::string& side, double entry,
                         double sl, double tp, double vol) {
  // Raised before the shadow update below, which passes the new count on. A missing or unreadable
  // counter starts from 0, so the first trade gives 1.
  state["total_trades"] = field_whole(state, "total_trades") + 1;
  _log("[OK] POSITION OPENED: " + side + " @" + base::py_str(Json(entry)) + " SL=" + base::py_str(Json(sl)) +
           " TP=" + base::py_str(Json(tp)) + " [confirmed by MT5]",
       "WARN");
  // A pipeline-owned position gets only the counter, the log line and the snapshot here.
  if (!pipeline_owned) {
    _log_open(state);
    ownership_step("[PENDING_CONFIRM] shadow update failed: ", [&] {
      _update_shadow_system(Json(true), state["total_trades"], state.value("total_pnl", Json(0.0)));
    });
  }
  // The snapshot is saved as a list holding just this position.
  ownership_step("save_position_snapshot failed: ", [&] {
    Json p{{"ticket", ticket}, {"side", side}, {"volume", vol}, {"entry", entry}, {"sl", sl}, {"tp", tp}};
    core::TradingMemory::from_environment().save_position_snapshot(Json::array({p}));
  });
}

// The decision confirmed, its link and its learning record.
void confirm_decision(Json& state, const Json& report, const OpenConfirmation& c, const ConfirmedOwner& owner,
                      long long ticket, const std::string& side, double entry, double sl, double tp, double vol) {
  const std::string& signal_id = owner.signal_id;
  const std::string& decision_id = owner.decision_id;
  // The decision is closed with the confirmed state and the caller's pending reason, with the fill
  // taken from the terminal's view where it had one.
  _close_decision_state(
      decision_id, to_text(TradingState::confirmed), c.pending_reason,
      Json{{"ticket", ticket}, {"signal_id", signal_id}, {"side", side}, {"fill_price", entry}, {"volume", vol}});
  _append_decision_link(signal_id, decision_id, std::string(to_text(Action::open)), "", ticket, "mt5_pending_confirmed",
                        "", false, "");
  ownership_step("_record_learning_execution pending confirm failed: ", [&] {
    // Works on a copy of the report and fills in only the keys it lacks, so the report's own
    // values win; a key that is present but null stays null.
    Json r = report;
    const Json defaults{{"signal_id", signal_id},
                        {"decision_id", decision_id},
                        {"status", to_text(ReportStatus::filled)},
                        {"action", to_text(Action::open)},
                        {"ticket", ticket},
                        {"fill_price", entry},
                        {"sl_price", sl},
                        {"tp_price", tp},
                        {"volume", vol},
                        {"side", side},
                        {"attribution", state.value("position_attribution", Json::object())}};
    for (const auto& [key, value] : defaults.items())
      if (!r.contains(key)) r[key] = value;
    _record_learning_execution(decision_id, r, state);
  });
}

}  // namespace

// Returns a copy of the state and whether a position was confirmed. Each exit with false comes
// before the first write, so the caller's state is then unchanged and the attempt can be repeated.
std::pair<Json, bool> _confirm_open_from_mt5(Json& state, const OpenConfirmation& c) {
  Json view;
  try {
    view = get_mt5_position_state();
  } catch (const std::exception& e) {
    core::daemon_log(std::string("[PENDING_CONFIRM] mt5 state read failed: ") + e.what());
    return {state, false};
  }
  // An error or a view without an open position means not confirmed for now; it is not treated as
  // a failed open.
  if (!view.is_object() || view.contains("error") || !base::json_truthy(view.value("position_open", Json(false))))
    return {state, false};
  const long long ticket = field_whole(view, "position_ticket");
  const double entry = field_number_or(view, "position_entry", 0.0);
  // Without a positive ticket and entry price the position could be neither identified nor valued,
  // so nothing is booked.
  if (ticket <= 0 || entry <= 0) return {state, false};

  const Json report = c.report && c.report->is_object() ? *c.report : Json::object();
  // Refers into the state, so it must not be used once the fields are written back below; the
  // normalized attribution is a value of its own and stays usable.
  const Json& stored_attribution = ownership_map(state, "position_attribution");
  const Json* given = field_ptr(report, "attribution");
  // The report's attribution is preferred when it is a map; the stored one is used in its place
  // otherwise and is handed over as the second source in both cases.
  const Json attribution = normalize_position_attribution(given && given->is_object() ? *given : stored_attribution,
                                                          to_text(Action::open), stored_attribution);
  const bool pipeline_owned =
      _report_owned_by_pipeline(report) || ownership_lower(attribution, "writer_owner") == "pipeline";

  const ConfirmedOwner owner = confirmed_owner(state, report, c, ticket);
  const std::string& decision_id = owner.decision_id;
  // Must be read before the fields are copied into the state, since afterwards the state would
  // hold the same ticket and no position would look new.
  const bool was_open = base::json_truthy(state.value("position_open", Json(false)));
  const bool new_open = !was_open || field_whole(state, "position_ticket") != ticket;

  const Json fields = confirmed_position_fields(state, view, report, attribution, owner, ticket, entry);
  // Balance and equity are passed on only where the view has them. A failure here is logged and
  // does not stop the confirmation.
  ownership_step("[PENDING_CONFIRM] account update failed: ", [&] {
    _update_account_state(view.contains("balance") ? std::optional<Json>(view["balance"]) : std::nullopt,
                          view.contains("equity") ? std::optional<Json>(view["equity"]) : std::nullopt);
  });
  for (const auto& [key, value] : fields.items()) state[key] = value;
  state["l1_breakeven_done"] = false;
  state["partial_done"] = false;
  // The decision is no longer waiting for its ticket; erasing an id that is not in the map does
  // nothing.
  if (state.contains("ticket_zero_pending") && state["ticket_zero_pending"].is_object())
    state["ticket_zero_pending"].erase(decision_id);

  // These reads rely on `confirmed_position_fields` having set all four keys, because indexing a
  // constant map with a missing key is undefined.
  const std::string side = fields["position_side"].get<std::string>();
  const double sl = fields["position_sl"].get<double>();
  const double tp = fields["position_tp"].get<double>();
  const double vol = fields["position_vol"].get<double>();
  // Confirming a ticket that the state already holds as open does not count or log it again:
  // stored 501 and viewed 501 skip this, stored 501 and viewed 502 do not.
  if (new_open) book_confirmed_open(state, pipeline_owned, ticket, side, entry, sl, tp, vol);
  // Without a decision id there is no decision to close or link, so this step is skipped while the
  // fill below is still synchronized.
  if (!pipeline_owned && !decision_id.empty())
    confirm_decision(state, report, c, owner, ticket, side, entry, sl, tp, vol);
  if (!pipeline_owned) {
    // The position is already in the state by now, so a failed synchronization is only logged and
    // the result stays confirmed.
    try {
      OpenFill fill;
      fill.ticket = ticket;
      fill.side = side;
      fill.volume = vol;
      fill.entry_price = entry;
      fill.sl = sl;
      fill.tp = tp;
      fill.symbol = "XAUUSD";
      fill.source = "bridge_pending_confirm";
      sync_open_fill(attribution, fill);
    } catch (const std::exception& e) {
      core::daemon_log(std::string("sync_open_fill pending confirm failed: ") + e.what());
    }
  }
  return {state, true};
}

// Closes the decision as failed; the timeout is recorded in whole seconds with any fraction
// dropped. Removing the entry from the pending map is left to the caller.
void _expire_bridge_timeout_pending(Json& state, const std::string& decision_id, double timeout_sec) {
  (void)state;
  _close_decision_state(decision_id, to_text(TradingState::failed), std::string("EA_BRIDGE_TIMEOUT_FINAL"),
                        Json{{"timeout_sec", static_cast<long long>(timeout_sec)}});
}

Json& _reconcile_bridge_timeout_pending(Json& state) {
  const Json* pending = field_ptr(state, "bridge_timeout_pending");
  // A missing, malformed or empty value is reset to an empty map, so the state holds a map under
  // this key on return.
  if (!pending || !pending->is_object() || pending->empty()) {
    state["bridge_timeout_pending"] = Json::object();
    return state;
  }
  // Iterates over a copy because each confirmation may add keys to the state, which could
  // invalidate `pending`.
  const Json entries = *pending;
  Json kept = Json::object();
  for (const auto& [decision_id, entry] : entries.items()) {
    OpenConfirmation c;
    c.decision_id = decision_id;
    c.signal_id = entry.is_object() ? field_text(entry, "signal_id") : std::string();
    c.pending_reason = "EA_BRIDGE_TIMEOUT_MT5_CONFIRMED";
    // Confirmation is tried before the age is looked at, so an entry past its timeout can still be
    // confirmed. A confirmed entry is not copied to `kept` and so leaves the pending map.
    if (_confirm_open_from_mt5(state, c).second) continue;
    const auto created = entry.is_object() ? field_number(entry, "created_ts") : std::nullopt;
    // An entry without a readable creation time gets an age one second over the limit and expires
    // in this pass. A creation time in the future counts as age 0, so the entry is kept.
    const double age = created ? std::max(0.0, base::now_epoch() - *created) : BRIDGE_TIMEOUT_PENDING_TIMEOUT_SEC + 1;
    if (age >= BRIDGE_TIMEOUT_PENDING_TIMEOUT_SEC) {
      _expire_bridge_timeout_pending(state, decision_id, BRIDGE_TIMEOUT_PENDING_TIMEOUT_SEC);
      continue;
    }
    kept[decision_id] = entry;
  }
  // The map is replaced once, after the loop, with only the entries that are neither confirmed nor
  // expired.
  state["bridge_timeout_pending"] = std::move(kept);
  return state;
}

}  // namespace pelmora::positions
