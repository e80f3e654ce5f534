/*
 * Turns the state of an opened or closed position into learning records. A closed trade first
 * becomes a flat feedback record; features extracted from it, the state before the close and the
 * agent contract go to the trade store, then to the judgment check, the note and the learning
 * cycles. If storing fails, the trade waits in a JSON queue on disk, which the next recorded close
 * works off before its own trade. Execution and closure reports take another path: both rebuild
 * the trade's attribution from the position state and hand one payload to the learning store. The
 * feedback and report steps mostly log their failures and go on, while `_ensure_learning_trade`
 * lets its errors reach the caller.
 */
#include "positions/trade_feedback.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/daemon_log.hpp"
#include "core/learning_events.hpp"
#include "core/learning_store.hpp"
#include "core/system_bus.hpp"
#include "core/trading_types.hpp"
#include "market/agent_decision_contract.hpp"
#include "market/regime_vocabulary.hpp"
#include "positions/field_readers.hpp"
#include "positions/position_attribution.hpp"
#include "risk/strategy_feedback.hpp"

namespace pelmora::positions {

namespace fs = std::filesystem;

namespace {

// Gives a reference, either into `obj` or to one shared empty object, so `obj` must outlive the
// result. A missing or non-object field gives the shared object. Callers that pass a temporary
// empty object with the key "" rely on this: the result then refers to the static and not to the
// dead temporary.
const Json& feedback_map(const Json& obj, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = field_ptr(obj, key);
  return v && v->is_object() ? *v : empty;
}

// Narrower than `is_blank`: zero, false and empty arrays count as content here. The builders below
// filter with it, so `applied` false or a multiplier of 0 stays in the result.
bool feedback_empty(const Json& v) {
  return v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_object() && v.empty());
}

// The first non-empty (not missing, null, empty text, zero) of the candidates.
Json feedback_first(std::initializer_list<const Json*> candidates) {
  // Whitespace-only text and empty objects are skipped too. The result is a copy, and null when no
  // candidate qualifies, which the callers either filter out or replace by a default.
  for (const Json* c : candidates)
    if (!is_blank(c) && !(c->is_object() && c->empty()) && !(c->is_string() && base::trim(c->get<std::string>()).empty()))
      return *c;
  return Json();
}

// The fallback applies to a blank field and also to text that is empty after trimming; " buy "
// gives "BUY". The fallback itself is returned as given, without upper-casing.
std::string feedback_upper_or(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json* v = field_ptr(obj, key);
  std::string t = is_blank(v) ? std::string() : base::to_upper(base::trim(value_text(*v)));
  return t.empty() ? std::string(fallback) : t;
}

// A document that cannot be read or is not an array counts as an empty queue. Entries that are not
// objects are left out, so the next write of the queue drops them for good.
Json feedback_read_queue() {
  const auto doc = base::read_json(feedback_queue_path());
  Json out = Json::array();
  if (doc && doc->is_array())
    for (const auto& item : *doc)
      if (item.is_object()) out.push_back(item);
  return out;
}

// An empty queue is stored as no file at all. The error code form of `remove` keeps a failed or
// needless removal from throwing.
void feedback_write_queue(const Json& queue) {
  if (queue.empty()) {
    std::error_code ec;
    fs::remove(feedback_queue_path(), ec);
    return;
  }
  base::write_json_atomic(feedback_queue_path(), queue);
}

// Guarantees an object, because the callers go on to read `entry_features` and `outcome` with
// `value`, which throws on other JSON types.
Json feedback_extract(const Json& feedback, const Json& snapshot, const Json& contract) {
  Json f = core::get_brain().extract_trade_features(feedback, snapshot, contract);
  return f.is_object() ? f : Json::object();
}

long long feedback_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::now().time_since_epoch()).count();
}

// Scores the meta-decision thresholds against one closed trade.
void feedback_score_thresholds(const Json& feedback) {
  // Without a clear direction there is no group of similar trades to compare with, so the trade is
  // not scored.
  const std::string direction = field_text(feedback, "agent_direction");
  if (direction != "LONG" && direction != "SHORT") return;
  const Json rate = core::get_brain().query_composite_win_rate(field_text(feedback, "regime"),
                                                                field_text(feedback, "session"), direction, 5);
  const long long n = field_whole(rate, "n");
  // Fewer than 5 comparable trades say too little about a threshold. The `value_or` and default
  // arguments below cover fields missing from the answer.
  if (n < 5) return;
  const double w = read_number(rate.value("win_rate", Json())).value_or(0.5);
  const double net = field_number_or(rate, "net_pnl", 0.0);
  const double pf = field_number_or(rate, "profit_factor", 0.0);
  // The answer holds a rate, but the bound needs a count of wins. Rounding recovers the whole
  // number: 7 trades at 0.57 give 3.99, so 4 wins.
  const double wins = base::round_half_even(static_cast<double>(n) * w, 0);
  const double v = core::get_threshold("veto_win_rate").value_or(0.35);
  const double b = core::get_threshold("boost_win_rate").value_or(0.7);
  const double z_veto = core::get_threshold("num_veto_se").value_or(1.5);
  const double z_boost = core::get_threshold("num_boost_se").value_or(1.5);
  const double conservative = core::_wilson_bound(wins, static_cast<double>(n), z_veto);
  const double optimistic = core::_wilson_bound(wins, static_cast<double>(n), z_boost, true);
  // Rebuilds which rule would have fired for this group. With the default veto threshold 0.35, a
  // bound of 0.30 with net -12 and profit factor 0.8 is a veto; the same bound with a positive net
  // is only a penalty, and so is 0.40, being below 0.45. Veto and boost exclude each other through
  // the profit factor (below 1.0 against at least 1.2), but penalty and boost can both hold.
  const bool veto = conservative < v && net < 0 && pf < 1.0;
  const bool penalty = !veto && conservative < v + 0.1;
  const bool boost = optimistic >= b && pf >= 1.2;
  const bool won = field_number_or(feedback, "pnl", 0.0) > 0;
  // The last argument says whether the rule judged this trade rightly. A veto or penalty that
  // fired is right when the trade did not win, and one that did not fire is right when it won;
  // boost is the reverse. A trade with pnl 0 counts as not won.
  core::record_outcome("veto_win_rate", veto, veto ? !won : won);
  core::record_outcome("penalty_win_rate", penalty, penalty ? !won : won);
  core::record_outcome("boost_win_rate", boost, boost ? won : !won);
}

}  // namespace

fs::path feedback_queue_path() { return core::get_logs_dir() / "trade_feedback_queue.json"; }

// Reduces the session information to a flat set of metrics. An input that is not an object gives
// an empty object, but an empty object still gives the defaults, such as `session_name` "UNKNOWN"
// and `risk_multiplier` 1.0. Callers that must tell "no metrics" from defaults have to check
// before calling.
Json _extract_session_metrics(const Json& info) {
  if (!info.is_object()) return Json::object();
  const Json& analysis = feedback_map(info, "analysis");
  const Json& current = feedback_map(analysis, "current_analysis");
  const Json& profile = feedback_map(info, "session_profile");
  // Here presence decides, not content: the first source that has the key wins even if its value
  // is empty text or zero. That differs from `feedback_first`, which would move on to the next
  // source.
  auto pick = [](std::initializer_list<std::pair<const Json*, std::string_view>> sources, Json fallback) {
    for (const auto& [obj, key] : sources)
      if (const Json* v = field_ptr(*obj, key)) return *v;
    return fallback;
  };
  Json m = Json::object();
  m["session_name"] = pick({{&info, "session_name"}, {&analysis, "current_session"}}, "UNKNOWN");
  m["session_label"] = pick({{&info, "session_label"}, {&analysis, "current_session_name"}}, "未知时段");
  m["session_mode"] = pick({{&info, "session_mode"}, {&profile, "mode"}}, "NORMAL");
  m["recommendation"] = pick({{&info, "recommendation"}}, "CAUTIOUS");
  m["reason"] = pick({{&info, "reason"}}, "");
  // These come from the current analysis alone and have no default. Those missing become null and
  // are removed by the loop at the end.
  for (const char* key : {"direction", "ema_bias", "score", "adx", "atr_pct", "rsi", "trend_strength"})
    m[key] = current.value(key, Json());
  m["entry_style"] = pick({{&info, "entry_style"}, {&profile, "entry_style"}}, "MARKET");
  m["risk_multiplier"] = pick({{&info, "risk_multiplier"}, {&profile, "risk_multiplier"}}, 1.0);
  Json out = Json::object();
  for (auto& [key, value] : m.items())
    if (!value.is_null()) out[key] = value;
  return out;
}

// Gives the same set of keys for whatever input, so that records stay comparable; a non-object is
// treated as empty. The text defaults stand in for missing keys only, and a key that is present
// with null stays null.
Json _extract_structure_metrics(const Json& interp) {
  const Json& i = interp.is_object() ? interp : feedback_map(Json::object(), "");
  Json m = Json::object();
  auto text = [&](const char* key, const char* fallback) { m[key] = i.value(key, Json(fallback)); };
  text("market_structure", "UNCERTAIN");
  text("dominant_direction", "MIXED");
  for (const char* key : {"shock_direction", "pullback_phase", "pullback_depth_bucket", "confirmation_state",
                          "liquidity_sweep", "failed_breakout"})
    text(key, "NONE");
  text("pullback_quality", "UNKNOWN");
  // Text that is not a number, or a null, becomes 0.0 here instead of being passed on.
  m["retrace_ratio"] = read_number(i.value("retrace_ratio", Json(0.0))).value_or(0.0);
  text("session_name", "UNKNOWN");
  text("session_execution_bias", "BALANCED");
  text("counter_trend_risk", "LOW");
  text("execution_advice", "ALLOW_FOLLOW");
  for (const char* key : {"open_drive", "gap_continuation", "impulse_exhaustion"})
    m[key] = base::json_truthy(i.value(key, Json(false)));
  for (const char* key : {"view", "source", "applied_multiplier"}) m[key] = i.value(key, Json());
  if (const Json* sig = field_ptr(i, "structure_signature"); !is_blank(sig)) {
    m["structure_signature"] = *sig;
  } else {
    // Builds the signature from the values already placed in `m`, so it must come after the
    // defaults are set. With an empty input it reads "UNCERTAIN|NONE|NONE|NONE|NONE|UNKNOWN".
    // Changing the order or number of keys changes the signatures and breaks comparison with those
    // already stored.
    std::string joined;
    for (const char* key : {"market_structure", "shock_direction", "pullback_phase", "pullback_depth_bucket",
                            "confirmation_state", "session_name"}) {
      if (!joined.empty()) joined += "|";
      joined += value_text(m[key]);
    }
    m["structure_signature"] = joined;
  }
  return m;
}

Json _build_interpreter_context(const Json& override_data, double applied_multiplier, const std::string& reason,
                                bool applied) {
  // With no override, no reason and a multiplier of exactly 1.0 there is nothing to report,
  // whatever `applied` says. The empty result lets `_build_trade_attribution` fall back to the
  // interpreter data of the stored attributions.
  if (!override_data.is_object() && reason.empty() && applied_multiplier == 1.0) return Json::object();
  const Json& o = override_data.is_object() ? override_data : feedback_map(Json::object(), "");
  Json c = Json::object();
  for (const char* key : {"view", "buy_multiplier", "sell_multiplier"}) c[key] = o.value(key, Json());
  c["applied_multiplier"] = applied_multiplier;
  // A reason given by the caller takes precedence over the one in the override.
  c["reason"] = reason.empty() ? o.value("reason", Json()) : Json(reason);
  c["valid_until"] = o.value("valid_until", Json());
  c["source"] = o.value("source", Json("market_interpreter"));
  c["applied"] = applied;
  for (const char* key : {"market_structure", "dominant_direction", "shock_direction", "pullback_phase",
                          "pullback_depth_bucket", "pullback_quality", "confirmation_state", "retrace_ratio",
                          "session_name", "session_execution_bias", "structure_signature", "liquidity_sweep",
                          "failed_breakout", "open_drive", "gap_continuation", "impulse_exhaustion",
                          "counter_trend_risk", "execution_advice"})
    c[key] = o.value(key, Json());
  // Keys without content are removed, so a reader can take a present key as known. `applied` and
  // `applied_multiplier` survive even when false or 0.
  Json out = Json::object();
  for (auto& [key, value] : c.items())
    if (!feedback_empty(value)) out[key] = value;
  return out;
}

// Merges what is known about a trade's origin, as a rule in this order: the signal, the
// `position_*` fields of the state, the attribution inside the signal (`sa`), the attribution
// inside the state (`ta`). Inputs that are not objects count as empty, so a caller with no signal,
// such as the execution and closure recorders, gets its answer from the state alone.
Json _build_trade_attribution(const Json& signal_in, const Json& state_in, const std::string& agent_direction,
                              const Json& override_data, double agent_multiplier, const std::string& interpreter_reason,
                              bool interpreter_applied) {
  const Json& sig = signal_in.is_object() ? signal_in : feedback_map(Json::object(), "");
  const Json& state = state_in.is_object() ? state_in : feedback_map(Json::object(), "");
  const Json& sa = feedback_map(sig, "attribution");
  const Json& ta = feedback_map(state, "position_attribution");

  const Json* sig_session = field_ptr(sig, "session");
  const Json session_info = sig_session && sig_session->is_object() ? *sig_session : feedback_map(state, "position_session_info");
  const Json* sig_metrics = field_ptr(sig, "session_metrics");
  Json metrics = sig_metrics && sig_metrics->is_object() ? *sig_metrics : feedback_map(state, "position_session_metrics");
  // The stored attributions are asked before the metrics are computed, since the computation fills
  // in defaults and would hide them. Their `session` may be plain text, which is why the next step
  // checks the type again and computes the metrics if it is not an object.
  if (metrics.empty()) metrics = feedback_first({field_ptr(sa, "session"), field_ptr(ta, "session")});
  if (!metrics.is_object() || metrics.empty()) metrics = _extract_session_metrics(session_info);
  const Json* sig_interp = field_ptr(sig, "interpreter");
  Json interp = sig_interp && sig_interp->is_object() ? *sig_interp : feedback_map(state, "position_interpreter");
  if (interp.empty())
    interp = _build_interpreter_context(override_data, agent_multiplier, interpreter_reason, interpreter_applied);

  // `with_plain` adds the bare `regime` of signal and state. For `selection_regime` these are left
  // out: if a bare `regime` is all there is, `regime` takes it while `selection_regime` ends as
  // "UNKNOWN".
  auto regime_of = [&](bool with_plain) {
    std::vector<const Json*> c{field_ptr(sig, "selection_regime")};
    if (with_plain) c.push_back(field_ptr(sig, "regime"));
    c.push_back(field_ptr(state, "position_selection_regime"));
    c.push_back(field_ptr(state, "position_regime"));
    if (with_plain) c.push_back(field_ptr(state, "regime"));
    for (const Json* src : {field_ptr(sa, "selection_regime"), field_ptr(sa, "regime"), field_ptr(ta, "selection_regime"),
                            field_ptr(ta, "regime")})
      c.push_back(src);
    for (const Json* v : c)
      if (!is_blank(v) && !base::trim(value_text(*v)).empty()) return market::normalize_regime_label(*v);
    return std::string("UNKNOWN");
  };
  // A value in the signal counts unless it is null, so a confidence of 0 from the signal is kept.
  // In the later sources a zero counts as blank and is passed over.
  auto dagger = [&](std::string_view key, std::string_view state_key) {
    if (const Json* v = field_ptr(sig, key); v && !v->is_null()) return *v;
    return feedback_first({field_ptr(state, state_key), field_ptr(sa, key), field_ptr(ta, key)});
  };
  // An empty direction becomes null so that `feedback_first` moves on to the signal's and the
  // state's own direction.
  const Json given_direction = agent_direction.empty() ? Json() : Json(agent_direction);

  Json m = Json::object();
  // A signal's `signal_id` stands in for a missing decision id, and does so before the state's
  // `position_decision_id` is looked at.
  m["decision_id"] = feedback_first({field_ptr(sig, "_learning_decision_id"), field_ptr(sig, "signal_id"),
                                     field_ptr(state, "position_decision_id"), field_ptr(sa, "decision_id"),
                                     field_ptr(ta, "decision_id")});
  m["signal_id"] = feedback_first({field_ptr(sig, "signal_id"), field_ptr(state, "position_signal_id"),
                                   field_ptr(sa, "signal_id"), field_ptr(ta, "signal_id")});
  m["trace_id"] = feedback_first({field_ptr(sig, "_sig_trace_id"), field_ptr(state, "position_trace_id"),
                                  field_ptr(sa, "trace_id"), field_ptr(ta, "trace_id")});
  m["strategy_id"] = feedback_first(
      {field_ptr(sig, "attributed_strategy_id"), field_ptr(sig, "entry_owner_strategy_id"), field_ptr(sig, "_sig_strategy_id"),
       field_ptr(state, "position_entry_owner_strategy_id"), field_ptr(state, "position_strategy_id"),
       field_ptr(sa, "strategy_id"), field_ptr(ta, "strategy_id")});
  m["regime"] = regime_of(true);
  m["selection_regime"] = regime_of(false);
  {
    Json src = feedback_first({field_ptr(sig, "regime_source"), field_ptr(state, "position_regime_source"),
                               field_ptr(sa, "regime_source"), field_ptr(ta, "regime_source")});
    m["regime_source"] = src.is_null() ? Json("UNKNOWN") : src;
  }
  m["regime_confidence"] = dagger("regime_confidence", "position_regime_confidence");
  m["confidence"] = dagger("confidence", "position_confidence");
  m["session"] = feedback_first({&metrics, field_ptr(sa, "session"), field_ptr(ta, "session")});
  m["interpreter"] = feedback_first({&interp, field_ptr(sa, "interpreter"), field_ptr(ta, "interpreter")});
  m["agent_direction"] = feedback_first({&given_direction, field_ptr(sig, "agent_direction"),
                                         field_ptr(state, "position_agent_direction"), field_ptr(sa, "agent_direction"),
                                         field_ptr(ta, "agent_direction")});
  // Unknown values are removed before normalizing, so they are not handed on as if they were
  // known. The attribution stored in the state goes along as a separate argument.
  Json kept = Json::object();
  for (auto& [key, value] : m.items())
    if (!feedback_empty(value)) kept[key] = value;
  return normalize_position_attribution(kept, field_text(sig, "action"), ta);
}

// Reports a fill to the learning store. Errors derived from `std::exception` end in the daemon
// log, so a failed report does not disturb the caller's handling of the order.
void _record_learning_execution(const std::string& decision_id, const Json& report_in, const Json& state) {
  try {
    const Json& report = report_in.is_object() ? report_in : feedback_map(Json::object(), "");
    const Json a = _build_trade_attribution(Json::object(), state);
    // A blank in the report, zero included, is replaced from the state: a report with `fill_price`
    // 0 and a state with `position_entry` 2400.5 gives 2400.5.
    auto first = [&](std::string_view rk, std::string_view sk) {
      return feedback_first({field_ptr(report, rk), field_ptr(state, sk)});
    };
    Json p = Json::object();
    for (const char* key : {"signal_id", "status", "action"}) p[key] = report.value(key, Json());
    // Unlike the fields below, the side goes by presence: a report that has the key wins even with
    // null or empty text.
    p["side"] = report.contains("side") ? report["side"] : state.value("position_side", Json());
    p["ticket"] = first("ticket", "position_ticket");
    p["fill_price"] = first("fill_price", "position_entry");
    p["volume"] = first("volume", "position_vol");
    p["sl_price"] = first("sl_price", "position_sl");
    p["tp_price"] = first("tp_price", "position_tp");
    for (const char* key : {"regime", "strategy_id", "session", "interpreter"}) p[key] = a.value(key, Json());
    p["structure"] = _extract_structure_metrics(a.value("interpreter", Json::object()));
    p["attribution"] = a;
    core::record_execution(decision_id, "bridge.gold_trader", p);
  } catch (const std::exception& e) {
    core::daemon_log(std::string("_record_learning_execution failed: ") + e.what());
  }
}

// Reports a close to the learning store. `snapshot` must be the state from before the close, still
// holding the `position_*` fields, since side, entry and attribution are read from it. True means
// the store call returned without an exception; on false the error is in the daemon log.
bool _record_learning_closure(const std::string& decision_id, const Json& snapshot, double pnl, double fill_price,
                              double duration_min, double spread) {
  try {
    const Json a = _build_trade_attribution(Json::object(), snapshot);
    auto [fid, fp] = core::build_closure_fingerprint(snapshot);
    auto [failure, success] = core::classify_failure_success(snapshot, pnl, fill_price, to_text(Action::close));
    Json p = Json::object();
    p["ticket"] = snapshot.value("position_ticket", Json(0));
    p["side"] = snapshot.value("position_side", Json());
    p["entry"] = snapshot.value("position_entry", Json(0.0));
    p["exit_price"] = fill_price;
    p["realized_pnl"] = pnl;
    p["duration_min"] = duration_min;
    p["spread"] = spread;
    p["daily_loss_pct"] = snapshot.value("daily_loss_pct", Json());
    p["consecutive_losses"] = snapshot.value("consecutive_losses", Json());
    p["done_reason"] = "trade_closed";
    // Describes the account side after the close as flat, built from constants, because the
    // snapshot still shows the position as open.
    p["next_state"] = Json{{"position_open", false}, {"position_ticket", 0},   {"position_side", nullptr},
                           {"position_entry", 0.0},  {"position_vol", 0.0},    {"position_time", 0},
                           {"last_close_time", base::now_epoch()}};
    p["risk_rejected"] = false;
    for (const char* key : {"regime", "strategy_id", "session", "interpreter"}) p[key] = a.value(key, Json());
    p["structure"] = _extract_structure_metrics(a.value("interpreter", Json::object()));
    p["attribution"] = a;
    p["fingerprint_id"] = fid;
    p["fingerprint"] = fp;
    p["failure_mode"] = failure;
    p["success_mode"] = success;
    core::record_closure(decision_id, "bridge.gold_trader", p);
    return true;
  } catch (const std::exception& e) {
    core::daemon_log(std::string("_record_learning_closure failed: ") + e.what());
  }
  return false;
}

// Flattens the state before the close into the record that the event log, the feature extraction
// and the retry queue share. `s` must be an object, as `value` throws otherwise. Pnl is rounded to
// 2 decimals, and minutes become seconds: 2.5 gives `holding_sec` 150.
Json _build_feedback_record(const Json& s, double close_pnl, double exit_price, double duration_min,
                            const std::string& done_reason, const std::string& decision_id) {
  const Json& interp = feedback_map(s, "position_interpreter");
  std::string decision = base::trim(decision_id);
  if (decision.empty()) decision = base::trim(field_text(s, "position_decision_id"));
  Json f = Json::object();
  // The trace id is the key by which the retry queue recognizes a trade. Without a decision id the
  // clock in nanoseconds keeps unrelated trades from sharing one key and replacing each other in
  // the queue; `decision_id` itself stays empty.
  f["trace_id"] = decision.empty() ? "unknown_" + std::to_string(feedback_now_ns()) : decision;
  f["decision_id"] = decision;
  f["signal_id"] = value_text(s.value("position_signal_id", Json("")));
  f["ticket"] = field_whole(s, "position_ticket");
  f["side"] = feedback_upper_or(s, "position_side", "UNKNOWN");
  f["pnl"] = base::round_half_even(close_pnl, 2);
  f["confidence"] = s.value("position_confidence", Json(0.0));
  f["exit_price"] = exit_price;
  f["holding_sec"] = duration_min * 60.0;
  f["agent_direction"] = feedback_upper_or(s, "position_agent_direction", "UNKNOWN");
  {
    std::string regime = base::trim(field_text(s, "position_regime"));
    f["regime"] = regime.empty() ? std::string("UNKNOWN") : regime;
  }
  f["entry_price"] = s.value("position_entry", Json(0.0));
  f["close_reason"] = done_reason.empty() ? std::string("UNKNOWN") : done_reason;
  f["strategy_id"] = feedback_first({field_ptr(s, "position_strategy_id"), field_ptr(s, "position_entry_owner_strategy_id")});
  // Later readers expect text, so an unknown strategy is empty text and not null.
  if (f["strategy_id"].is_null()) f["strategy_id"] = "";
  f["session"] = value_text(s.value("position_session", Json("")));
  f["volume_lots"] = s.value("position_vol", Json(0.0));
  f["adx"] = interp.value("adx", Json());
  f["atr"] = interp.contains("atr") ? interp["atr"] : interp.value("atr_value", Json());
  f["spread"] = interp.value("spread", Json());
  return f;
}

// Stores the trade, then runs the follow-up steps. A refused insert throws, which is the callers'
// cue to queue the trade or keep it queued. After the insert each step swallows its own errors: an
// exception leaving here would put an already stored trade into the queue and insert it again on
// the next flush.
void _persist_feedback_features(const Json& features, const Json& feedback) {
  const Json entry = features.value("entry_features", Json::object());
  const Json outcome = features.value("outcome", Json::object());
  if (!core::record_trade(entry, outcome))
    throw std::runtime_error("trade_events insert returned no row (decision_id=" + field_text(feedback, "decision_id") +
                             ", signal_id=" + field_text(feedback, "signal_id") + ")");
  try {
    const double entry_price = field_number_or(feedback, "entry_price", 0.0);
    const double exit_price = field_number_or(feedback, "exit_price", 0.0);
    // Price change from entry to exit in percent, not turned by side: 2000 to 2010 gives 0.5 for a
    // buy and a sell alike. A missing or non-positive price gives 0 and avoids dividing by zero.
    const double drift = entry_price > 0 && exit_price > 0
                             ? base::round_half_even((exit_price - entry_price) / entry_price * 100.0, 4)
                             : 0.0;
    core::get_brain().auto_validate_latest_judgment(Json{{"side", feedback.value("side", Json(""))},
                                                         {"pnl", feedback.value("pnl", Json(0.0))},
                                                         {"agent_direction", feedback.value("agent_direction", Json(""))},
                                                         {"price_drift_pct", drift}});
  } catch (...) {
    // Documented: judgment validation is best effort.
  }
  try {
    core::get_brain().write_trade_note(entry, outcome);
  } catch (...) {
    // Documented: the knowledge note is best effort.
  }
  try {
    // The learning rings run on the store's own worker: the close returns
    // without waiting for them.
    core::get_brain().request_learning_cycles();
  } catch (...) {
    // Documented: the learning cycles' errors are ignored.
  }
}

// Tries each queued trade once and returns how many were stored. Failed items stay in their old
// order with a raised `retry_count`, which is a record only; no number of failures removes an item
// here. The file is rewritten after the loop, and disappears when nothing remains.
int _flush_feedback_queue() {
  Json queue = feedback_read_queue();
  if (queue.empty()) return 0;
  int flushed = 0;
  Json remaining = Json::array();
  for (auto& item : queue) {
    try {
      const Json* features = field_ptr(item, "features");
      // Features saved with the item are used again if their `entry_features` has content.
      // Otherwise, as when the first extraction itself failed, they are extracted anew from the
      // feedback, state and contract kept in the item.
      Json f = features && features->is_object() && feedback_map(*features, "entry_features").size() > 0
                   ? *features
                   : feedback_extract(feedback_map(item, "feedback_data"), feedback_map(item, "state_before_close"),
                                      feedback_map(item, "agent_contract"));
      if (!f.contains("entry_features") || !f["entry_features"].is_object() || f["entry_features"].empty())
        f = feedback_extract(feedback_map(item, "feedback_data"), feedback_map(item, "state_before_close"),
                             feedback_map(item, "agent_contract"));
      // Kept in the item before storing, so that if storing fails the next flush need not extract
      // them again.
      item["features"] = f;
      _persist_feedback_features(f, feedback_map(item, "feedback_data"));
      ++flushed;
    } catch (const std::exception& e) {
      item["retry_count"] = field_whole(item, "retry_count") + 1;
      item["last_error"] = e.what();
      remaining.push_back(item);
    }
  }
  feedback_write_queue(remaining);
  return flushed;
}

// Queues a trade with all that a later flush needs to repeat the work. An item with the same trace
// id is replaced, not doubled, and its count goes on: 2 becomes 3, while a new trade starts at 1.
// The replacement moves to the end and so counts as the newest.
void _enqueue_feedback_retry(const Json& feedback, const Json& snapshot, const Json& agent_contract,
                             const Json& features, const std::string& error) {
  const std::string trace = field_text(feedback, "trace_id");
  Json queue = feedback_read_queue();
  long long count = 1;
  Json kept = Json::array();
  for (const auto& item : queue) {
    if (field_text(item, "trace_id") == trace) {
      count = field_whole(item, "retry_count") + 1;
      continue;
    }
    kept.push_back(item);
  }
  Json item = Json::object();
  item["trace_id"] = trace;
  item["queued_at"] = base::now_epoch_s();
  item["retry_count"] = count;
  item["last_error"] = error;
  item["feedback_data"] = feedback;
  item["state_before_close"] = snapshot.is_object() ? snapshot : Json::object();
  item["agent_contract"] = agent_contract.is_object() ? agent_contract : Json::object();
  item["features"] = features.is_object() ? features : Json::object();
  kept.push_back(std::move(item));
  // The oldest items stand at the front, so the overflow is cut there: two items over the limit
  // drop the first two. The new item at the end is retained.
  if (kept.size() > kFeedbackQueueKeep) {
    const std::size_t drop = kept.size() - kFeedbackQueueKeep;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
    core::daemon_log("[FEEDBACK] retry queue full: dropped the oldest " + std::to_string(drop) + " item(s)");
  }
  base::write_json_atomic(feedback_queue_path(), kept);
}

// Stores the trade row alone: no retry queue, judgment check, note or learning cycle. Except for a
// contract that cannot be loaded, errors go to the caller, who has to handle them.
void _ensure_learning_trade(const Json& snapshot, double close_pnl, double exit_price, double duration_min,
                            const std::string& done_reason, const std::string& decision_id) {
  const Json feedback = _build_feedback_record(snapshot, close_pnl, exit_price, duration_min, done_reason, decision_id);
  Json contract = Json::object();
  try {
    contract = market::load_agent_decision_contract();
  } catch (...) {
    // Documented: without the contract the features are extracted from the rest.
    contract = Json::object();
  }
  const Json features = feedback_extract(feedback, snapshot, contract);
  if (!core::record_trade(features.value("entry_features", Json::object()), features.value("outcome", Json::object())))
    throw std::runtime_error("trade_events insert returned no row (ticket=" +
                             std::to_string(field_whole(feedback, "ticket")) + ")");
}

// Runs the feedback steps for one close, each with its own error handling so that a failed step
// does not cost the later ones. Errors derived from `std::exception` do not leave the function but
// go to the daemon log.
void _record_trade_feedback(const Json& snapshot, double close_pnl, double exit_price, double duration_min,
                            const std::string& done_reason, const std::string& decision_id) {
  try {
    // Older trades go first. Since this trade is queued only further down, a failure now is not
    // retried until a later call.
    if (const int n = _flush_feedback_queue(); n > 0)
      core::daemon_log("[FEEDBACK] flushed pending feedback items=" + std::to_string(n));
    const Json feedback = _build_feedback_record(snapshot, close_pnl, exit_price, duration_min, done_reason, decision_id);
    try {
      core::append_trade_event(core::frozen_path::app_root(), "default", feedback);
    } catch (const std::exception& e) {
      core::daemon_log(std::string("[FEEDBACK] append_trade_event failed: ") + e.what());
    }
    // Declared outside the try so that the handler can queue whatever was reached. If the
    // extraction throws, `features` is still empty and the flush extracts again.
    Json contract = Json::object();
    Json features = Json::object();
    try {
      try {
        contract = market::load_agent_decision_contract();
      } catch (...) {
        // Documented: without the contract the features are extracted from the rest.
        contract = Json::object();
      }
      features = feedback_extract(feedback, snapshot, contract);
      _persist_feedback_features(features, feedback);
    } catch (const std::exception& e) {
      core::daemon_log(std::string("[FEEDBACK] record_trade_feedback failed: ") + e.what());
      try {
        _enqueue_feedback_retry(feedback, snapshot, contract, features, e.what());
      } catch (const std::exception& qe) {
        core::daemon_log(std::string("[FEEDBACK] queue_trade_feedback failed: ") + qe.what());
      }
    }
    const std::string trace = field_text(feedback, "trace_id");
    core::daemon_log("[FEEDBACK] Trade recorded: " + trace + " pnl=" + base::py_str(feedback["pnl"]));
    try {
      risk::FeedbackRecord r;
      r.strategy_id = field_text(feedback, "strategy_id");
      r.regime = field_text(feedback, "regime");
      if (r.regime.empty()) r.regime = "UNKNOWN";
      r.session = field_text(feedback, "session");
      r.adx = read_number(feedback.value("adx", Json())).value_or(0.0);
      // The feedback record carries neither of these two values, so both are fixed at 1.0.
      r.vol_ratio = 1.0;
      r.atr_expansion = 1.0;
      const Json* conf = field_ptr(feedback, "confidence");
      // A blank confidence, including the 0.0 that the record gets when the state has none,
      // becomes the middle weight 0.5.
      r.raw_weight = is_blank(conf) ? 0.5 : read_number(*conf).value_or(0.5);
      r.corrected_weight = r.raw_weight;
      r.pnl = field_number_or(feedback, "pnl", 0.0);
      r.is_win = r.pnl > 0;
      r.side = field_text(feedback, "side");
      risk::log_feedback(core::frozen_path::app_root(), r);
    } catch (...) {
      // Documented: the strategy feedback line is best effort.
    }
    try {
      // Comes after the storing step, so the win rate is asked for once this trade has been stored
      // or queued.
      feedback_score_thresholds(feedback);
    } catch (...) {
      // Documented: threshold scoring is best effort.
    }
  } catch (const std::exception& e) {
    core::daemon_log(std::string("[FEEDBACK] record_trade_feedback failed: ") + e.what());
  }
}

}  // namespace pelmora::positions
