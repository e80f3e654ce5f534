#include "pipeline/dispatch/order_dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "bridge/execution_state.hpp"
#include "bridge/intent.hpp"
#include "bridge/order_path.hpp"
#include "core/daemon_log.hpp"
#include "core/effective_params.hpp"
#include "core/learning_store.hpp"
#include "core/lot_size.hpp"
#include "core/runtime_open_guard.hpp"
#include "core/trading_types.hpp"
#include "market/market_analyzer.hpp"
#include "pipeline/daemon/outcome_emission.hpp"
#include "pipeline/dispatch/execution_side_effects.hpp"
#include "pipeline/dispatch/pending_entries.hpp"
#include "pipeline/dispatch/volume_plan.hpp"
#include "pipeline/stage_numbers.hpp"
#include "positions/position_attribution.hpp"
#include "positions/position_lifecycle.hpp"
#include "routing/signal_attribution.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::pipeline {

namespace {

void dispatch_warn(std::string_view step, std::string_view what) {
  core::daemon_log("[dispatch] " + std::string(step) + " failed: " + std::string(what), "WARN");
}

// A numeric parameter; 0 or empty text reads the caller default. A value
// that is not a number throws (the check's guard logs it and lets it pass).
double dispatch_param(const char* name, double fallback) {
  const Json value = core::get_effective_param(name, fallback);
  if (value.is_null()) return fallback;
  if (value.is_string() && base::trim(value.get<std::string>()).empty()) return fallback;
  auto n = core::param_to_number(value);
  if (!n || !std::isfinite(*n)) throw core::ParamValueError(std::string(name) + " is not a number");
  return *n == 0.0 ? fallback : *n;
}

std::string dispatch_lots_text(double lots) { return base::format_fixed(base::round_half_even(lots, 2), 2); }

std::string dispatch_symbol(const PipelineRunContext& ctx, const DispatchRequest& request) {
  if (!ctx.symbol.empty()) return ctx.symbol;
  return request.symbol.empty() ? std::string("XAUUSD") : request.symbol;
}

// The position lifecycle as it stood before the open request, so a
// rejection after it can put it back.
struct LifecycleRestorePoint {
  Json before;
  Json written;  // the record the open request wrote
};

void dispatch_restore_lifecycle(const std::optional<LifecycleRestorePoint>& point,
                                const std::filesystem::path& data_dir) {
  if (!point) return;
  try {
    positions::LifecycleLock lock(data_dir);
    const Json now = positions::_read_position_lifecycle_unlocked(data_dir);
    // Only the record this dispatch wrote is taken back; anything that moved
    // it since (a fill seen by the position book) stands.
    if (base::json_find(now, "current") && base::json_find(point->written, "current") &&
        now["current"] == point->written["current"])
      positions::_write_position_lifecycle_unlocked(point->before, data_dir);
  } catch (const std::exception& e) {
    dispatch_warn("position lifecycle restore", e.what());
  }
}

// Why a check refuses the signal. The report's reason (also the execution
// state's) is the code's word followed by `detail`; the signal's
// `reject_reason` the same unless `signal_detail` says more. A reason the
// risk manager or the position tier named itself has no code: `detail` is
// the whole reason, as they gave it.
struct Rejection {
  std::optional<RejectReason> code;
  std::string detail;
  std::optional<std::string> signal_detail;
  bool names_materialized_action = false;  // the report carries the signal's materialized action

  std::string report_reason() const { return (code ? std::string(to_text(*code)) : std::string()) + detail; }
  std::string signal_reason() const {
    return (code ? std::string(to_text(*code)) : std::string()) + signal_detail.value_or(detail);
  }
};

Rejection rejection(RejectReason code, std::string detail = "") {
  return Rejection{code, std::move(detail), {}, false};
}

// What one dispatch carries from check to check.
struct DispatchRun {
  PipelineRunContext& ctx;
  const DispatchServices& services;
  Json& signal;                // the signal document, kept in step with the request
  DispatchRequest request;     // what dispatch reads of the signal, read once
  std::filesystem::path state_path;
  std::string strategy;         // the dispatch strategy key
  std::optional<Side> side;     // the signal's side when it is an entry side
  Json guard;                   // the runtime open guard
  Json block;                   // its dispatch block
  std::optional<LifecycleRestorePoint> lifecycle_point;
  Json materialized_action = "";  // as the signal stood when its intent was made

  DispatchRun(PipelineRunContext& c, const DispatchServices& s)
      : ctx(c), services(s), signal(c.signal), request(DispatchRequest::read(c.signal)), state_path(*c.state_path) {}

  std::string side_text() const { return side ? std::string(to_text(*side)) : std::string(); }
  // A change of the guard that waits for the next save: the checks' marks
  // (the deduplication fingerprint, pruned marks, a cleared ticket map) go
  // out in one synced save with the pending-side marks, before the order's
  // intent and request exist, or with the rejection that ends the dispatch.
  void keep_guard_change() { guard_changed = true; }
  void save_guard() {
    guard["dispatch_state"] = block;
    guard = core::save_runtime_open_guard_state(ctx.project_root, guard);
    guard_changed = false;
  }
  void save_guard_if_changed() {
    if (guard_changed) save_guard();
  }

 private:
  bool guard_changed = false;
};

using Check = std::optional<Rejection>;

// The one place a rejection is applied: the signal becomes a HOLD with its
// reject reason, the execution state moves to REJECTED, the position
// lifecycle is put back, and a REJECTED report answers.
// What a refused signal asked for, kept with its refusal: the side and the
// strategy and instance of the request (read before the signal turns into a
// HOLD), so whoever reads the refusal knows whose order it was and which way
// it went. Three words: the state file is rewritten every cycle, and a
// refusal after the attribution finds it in the signal's VALIDATED event.
Json rejection_metadata(const DispatchRequest& q) {
  const auto first_of = [](std::initializer_list<const std::optional<std::string>*> ids) {
    for (const auto* id : ids)
      if (*id && !base::trim(**id).empty()) return base::trim(**id);
    return std::string();
  };
  const std::optional<std::string> strategy_id = q.strategy_id, strategy_key = q.strategy_key,
                                   instance_id = q.instance_id;
  Json meta = Json::object();
  if (q.entry_side()) meta["side"] = q.side_word();
  if (std::string s = first_of({&q.attributed_strategy_id, &q.selected_strategy_id, &strategy_id, &strategy_key});
      !s.empty())
    meta["strategy_id"] = s;
  if (std::string i = first_of({&q.attributed_instance_id, &q.selected_instance_id, &instance_id}); !i.empty())
    meta["instance_id"] = i;
  return meta;
}

DispatchOutcome apply_rejection(DispatchRun& run, const Rejection& r) {
  // The marks the checks made stay, whatever refused the signal.
  run.save_guard_if_changed();
  const std::string reason = r.report_reason();
  const Json metadata = rejection_metadata(run.request);
  run.request.set_hold(run.signal);
  run.signal["reject_reason"] = r.signal_reason();
  bridge::transition_state(run.state_path, run.ctx.signal_id, OrderStatus::rejected, reason, metadata);
  dispatch_restore_lifecycle(run.lifecycle_point, run.ctx.project_root / "data");
  std::vector<std::pair<std::string, Json>> extras;
  if (r.names_materialized_action) extras.emplace_back("materialized_action", run.materialized_action);
  DispatchOutcome outcome;
  outcome.status = ReportStatus::rejected;
  outcome.reason = reason;
  outcome.signal_id = run.ctx.signal_id;
  outcome.report = _build_execution_report(run.ctx.signal_id, ReportStatus::rejected, reason, extras);
  return outcome;
}

// ---- before the guard ----

void hand_over_pending_registry(PipelineRunContext& ctx) {
  if (!ctx.pending_registry_update) return;
  _save_pending_entry_registry(ctx.project_root, std::move(*ctx.pending_registry_update).to_json());
  ctx.pending_registry_update.reset();
}

// Whether an avoidance rule's conditions all hold for this signal.
bool avoidance_rule_matches(const Json& rule, const std::string& regime, const std::string& session,
                            const std::string& strategy) {
  const Json* cond_value = base::json_find(rule, "conditions");
  std::optional<Json> conditions;
  if (cond_value && cond_value->is_string())
    conditions = base::parse_json(cond_value->get<std::string>());
  else if (cond_value && cond_value->is_array())
    conditions = *cond_value;
  if (!conditions || !conditions->is_array()) return false;
  bool matched = true;
  for (const auto& c : *conditions) {
    const std::string feature = base::to_lower(base::trim(base::json_text_or(c, "feature")));
    const std::string value = base::json_upper_or(c, "value");
    if (feature == "regime" && value != regime) matched = false;
    if (feature == "session" && value != session) matched = false;
    if (feature == "strategy_id" && value != base::to_upper(strategy)) matched = false;
  }
  return matched;
}

// Learned avoidance rules: a blocking rule refuses the signal; any other
// matching rule halves its instance weight.
Check check_avoidance_rules(DispatchRun& run) {
  if (!run.request.opens()) return std::nullopt;
  std::optional<std::string> blocking_rule;
  try {
    const Json rules = core::get_active_avoidance_rules();
    const std::string regime = base::json_upper_or(run.ctx.agent_context, "regime", "UNKNOWN");
    const std::string session = base::json_upper_or(run.ctx.agent_context, "session_bucket");
    for (const auto& rule : rules) {
      if (!rule.is_object() || !avoidance_rule_matches(rule, regime, session, run.strategy)) continue;
      const std::string lesson = base::json_upper_or(rule, "lesson_type", "UNKNOWN");
      if (base::trim(base::json_text_or(rule, "action")) == "require_cooldown_or_min_size") {
        blocking_rule = lesson;
        break;
      }
      run.signal["_avoidance_rule"] = lesson;
      double weight = run.request.instance_weight;
      if (weight == 0.0) weight = 0.1;
      run.request.set_instance_weight(run.signal, weight / 2.0);
    }
  } catch (const std::exception& e) {
    dispatch_warn("avoidance rules", e.what());
  }
  if (!blocking_rule) return std::nullopt;
  return rejection(RejectReason::avoidance_rule, ":" + *blocking_rule);
}

void load_open_guard(DispatchRun& run) {
  run.guard = core::load_runtime_open_guard_state(run.ctx.project_root);
  run.block = core::runtime_dispatch_state(run.guard);
  run.side = run.request.entry_side();
}

// ---- the guard's checks ----

// Whether the signal waits in the pending-entry registry rather than going
// out as an order: a limit or confirmation entry, or a market entry of a
// limit style forced into a limit (a promoted entry has waited already).
bool waits_in_registry(const DispatchRequest& request) {
  const std::string& materialized = request.materialized_action;
  if (materialized == "OPEN_LIMIT" || materialized == "ARM_WAIT_CONFIRMATION") return true;
  return materialized == "OPEN_MARKET" && request.pending_entry_id.empty() &&
         (request.entry_style == "LIMIT" || request.entry_style == "PULLBACK_LIMIT");
}

// The same opening within the deduplication window is refused; the
// fingerprint is remembered and old ones dropped. An entry that waits in the
// registry sends nothing: each cycle registers it again in place of the one
// before (its limit follows the quote, so its fingerprint would change every
// time the quote moves and repeat when it moves back), and it leaves no
// fingerprint that would refuse the order it becomes once promoted.
Check check_duplicate(DispatchRun& run) {
  if (!run.request.opens() || waits_in_registry(run.request)) return std::nullopt;
  const std::string fp = dispatch_fingerprint(run.request);
  const double now = base::now_epoch();
  if (const Json* seen = base::json_find(run.block["dedup"], fp)) {
    const double age = now - dispatch_number(seen);
    if (age < kSignalDedupWindowSec) {
      run.services.mailbox_emit(run.ctx.project_root, "Signal_Dedup", "WARN",
                                "Dedup block: " + fp + " (" + std::to_string(static_cast<long long>(age)) + "s ago)",
                                fp, kSignalDedupWindowSec);
      return rejection(RejectReason::dedup_rejected, ":" + fp);
    }
  }
  run.block["dedup"][fp] = now;
  Json kept = Json::object();
  for (const auto& [key, value] : run.block["dedup"].items())
    if (now - dispatch_number(&value) <= kSignalDedupKeepSec) kept[key] = value;
  run.block["dedup"] = std::move(kept);
  run.keep_guard_change();
  return std::nullopt;
}

// An opening within the open interval of the strategy's (else any) last one.
Check check_open_throttle(DispatchRun& run) {
  if (!run.request.opens()) return std::nullopt;
  double last = dispatch_number(base::json_find(run.block["last_open_time_by_strategy"], run.strategy));
  if (last == 0.0) last = dispatch_number(base::json_find(run.block, "last_open_time"));
  if (last <= 0.0) return std::nullopt;
  const double interval = _get_min_open_interval_sec();
  const double elapsed = base::now_epoch() - last;
  if (elapsed >= interval) return std::nullopt;
  return rejection(RejectReason::open_throttle,
                   ":" + std::to_string(static_cast<long long>(interval - elapsed)) + "s_remaining");
}

// The strategy's positions against `max_positions_per_strategy`. A ticket
// map left over with no position listed is cleared first.
Check check_strategy_position_cap(DispatchRun& run) {
  if (!run.request.opens()) return std::nullopt;
  std::optional<std::pair<long long, long long>> over;  // (count, limit)
  try {
    const double limit = dispatch_param("max_positions_per_strategy", 1.0);
    const Json* positions = base::json_find(run.guard, "positions_all");
    const Json* map = base::json_find(run.guard, "_position_strategy_map");
    if ((!positions || !positions->is_array() || positions->empty()) && map && map->is_object() && !map->empty()) {
      run.guard["_position_strategy_map"] = Json::object();
      run.keep_guard_change();
      map = base::json_find(run.guard, "_position_strategy_map");
    }
    long long count = 0;
    if (map && map->is_object())
      for (const auto& [ticket, owner] : map->items())
        if (strategy::canonical_strategy_id(owner) == run.strategy) ++count;
    if (static_cast<double>(count) >= limit) over = std::make_pair(count, static_cast<long long>(limit));
  } catch (const std::exception& e) {
    dispatch_warn("per-strategy cap", e.what());
  }
  if (!over) return std::nullopt;
  Rejection r = rejection(RejectReason::strategy_position_limit, ":" + run.strategy);
  r.signal_detail = r.detail + ":" + std::to_string(over->first) + ">=" + std::to_string(over->second);
  return r;
}

// A market order on this side still in flight (marks older than their
// lifetime dropped first).
Check check_pending_dispatch(DispatchRun& run) {
  if (!run.request.opens() || !run.side) return std::nullopt;
  const double now = base::now_epoch();
  Json kept = Json::object();
  for (const auto& [key, value] : run.block["pending_sides"].items())
    if (now - dispatch_number(&value) <= kPendingSideMarkSec) kept[key] = value;
  run.block["pending_sides"] = std::move(kept);
  run.keep_guard_change();
  const std::string side = run.side_text();
  if (!run.block["pending_sides"].contains(run.strategy + ":" + side) && !run.block["pending_sides"].contains(side))
    return std::nullopt;
  return rejection(RejectReason::pending_dispatch_guard, ":" + run.strategy + ":" + side);
}

// Open positions on this side: the strategy's against
// `max_same_side_per_strategy`, all against `max_same_side_positions`.
Check check_same_side_caps(DispatchRun& run) {
  if (!run.request.opens() || !run.side) return std::nullopt;
  std::optional<Rejection> over;
  try {
    const double per_strategy = dispatch_param("max_same_side_per_strategy", 1.0);
    const double overall = dispatch_param("max_same_side_positions", 4.0);
    const std::string& same_side_strategy = run.request.same_side_strategy;
    long long mine = 0, all = 0;
    if (const Json* positions = base::json_find(run.guard, "positions_all"); positions && positions->is_array()) {
      for (const auto& p : *positions) {
        if (side_field(p, "side") != run.side) continue;
        ++all;
        if (base::trim(base::json_text_or(p, "strategy_id")) == same_side_strategy) ++mine;
      }
    }
    const std::string side = run.side_text();
    if (static_cast<double>(mine) >= per_strategy) {
      over = rejection(RejectReason::same_side_per_strategy_limit, ":" + same_side_strategy + ":" + side);
      over->signal_detail =
          over->detail + ":" + std::to_string(mine) + ">=" + std::to_string(static_cast<long long>(per_strategy));
    } else if (static_cast<double>(all) >= overall) {
      over = rejection(RejectReason::same_side_global_limit, ":" + side);
      over->signal_detail =
          over->detail + ":" + std::to_string(all) + ">=" + std::to_string(static_cast<long long>(overall));
    }
  } catch (const std::exception& e) {
    dispatch_warn("same-side caps", e.what());
  }
  return over;
}

// The lots of every open position plus this signal's against
// `max_position_size`.
Check check_total_exposure(DispatchRun& run) {
  if (!run.request.opens()) return std::nullopt;
  std::optional<Rejection> over;
  try {
    const double limit = dispatch_param("max_position_size", 0.03);
    double existing = 0.0;
    if (const Json* positions = base::json_find(run.guard, "positions_all"); positions && positions->is_array()) {
      for (const auto& p : *positions) {
        const Json* v = base::json_find_set(p, "volume");
        if (!v) v = base::json_find_set(p, "volume_lots");
        existing += dispatch_number(v);
      }
    }
    const double incoming = run.request.volume_lots;
    // Lots are hundredths: compare the sum free of binary noise.
    if (base::round_half_even(existing + incoming, 8) > base::round_half_even(limit, 8) + 1e-12) {
      const std::string e = dispatch_lots_text(existing), n = dispatch_lots_text(incoming),
                        m = dispatch_lots_text(limit);
      over = rejection(RejectReason::total_exposure_cap, ":" + e + "+" + n + ">" + m);
      over->signal_detail = ":existing=" + e + "+new=" + n + ">" + m;
    }
  } catch (const std::exception& e) {
    dispatch_warn("total exposure cap", e.what());
  }
  return over;
}

// ---- between the guard and the order ----

// Limit and confirmation entries wait in the pending-entry registry: the
// registration's report, applied; absent for an order that goes out now.
std::optional<DispatchOutcome> park_pending_entry(DispatchRun& run) {
  DispatchRequest& request = run.request;
  std::string materialized = request.materialized_action;
  const std::string& entry_style = request.entry_style;
  // A promoted pending entry keeps the entry style it waited under; it has
  // waited already and goes out at market (forcing it into a limit again
  // would park it in the registry for ever).
  if (materialized == "OPEN_MARKET" && waits_in_registry(request)) {
    materialized = "OPEN_LIMIT";
    request.set_materialized_action(run.signal, materialized);
    run.signal["materialized_reason"] = "LIMIT_FORCED_BY_GUARD";
  }
  if (materialized != "OPEN_LIMIT" && materialized != "ARM_WAIT_CONFIRMATION") return std::nullopt;
  run.save_guard_if_changed();
  // The state records the entry as it waits (the attribution was taken
  // before a forced limit), so a reader tells a registration from an order.
  Json waiting = run.ctx.signal_attribution.to_json();
  waiting["materialized_action"] = materialized;
  waiting["entry_style"] = entry_style;
  bridge::transition_state(run.state_path, run.ctx.signal_id, OrderStatus::validated, "", waiting);
  Json registration = _register_pending_entry(run.ctx, run.services);
  return apply_execution_side_effects(run.ctx, run.request, std::move(registration), run.services);
}

// The open request in the position lifecycle, with the point a later
// rejection puts it back to.
void record_open_request(DispatchRun& run) {
  if (!run.request.opens()) return;
  const auto data_dir = run.ctx.project_root / "data";
  Json before;
  bool have_before = false;
  try {
    positions::LifecycleLock lock(data_dir, true);
    before = positions::_read_position_lifecycle_unlocked(data_dir);
    have_before = true;
  } catch (const std::exception& e) {
    dispatch_warn("position lifecycle read", e.what());
  }
  if (auto written = _sync_request_side_effects(run.ctx); written && have_before)
    run.lifecycle_point = LifecycleRestorePoint{std::move(before), std::move(*written)};
}

// Pending-side marks: this side is in flight until the report (or until a
// step after the marks refuses the signal before the order leaves).
void mark_pending_sides(DispatchRun& run) {
  if (!run.request.opens() || !run.side) return;
  const double now = base::now_epoch();
  run.block["pending_sides"][run.strategy + ":" + run.side_text()] = now;
  run.block["pending_sides"][run.side_text()] = now;
  run.save_guard();
}

// The order intent, and the signal VALIDATED.
std::string start_intent(DispatchRun& run) {
  const std::string intent_id = bridge::generate_intent_id(run.signal);
  run.request.set_intent_id(run.signal, intent_id);
  bridge::transition_state(run.state_path, run.ctx.signal_id, OrderStatus::validated, "",
                           run.ctx.signal_attribution.to_json());
  run.materialized_action = run.request.materialized_action_value;
  return intent_id;
}

// ---- the risk checks ----

// What the risk manager is asked with.
Json risk_context(const DispatchRun& run) {
  const PipelineRunContext& ctx = run.ctx;
  const MarketQuote quote = _market_bid_ask(ctx.market.doc);
  Json rctx = Json::object();
  rctx["price_bid"] = quote.valid ? quote.bid : 0.0;
  rctx["price_ask"] = quote.valid ? quote.ask : 0.0;
  double spread = 0.0;
  if (quote.valid) {
    const double point = run.services.get_point(dispatch_symbol(ctx, run.request));
    if (point > 0.0) spread = base::round_half_even(std::fabs(quote.ask - quote.bid) / point, 1);
  } else {
    spread = dispatch_number(base::json_find(ctx.market.doc, "spread"));
  }
  rctx["spread"] = spread;
  rctx["state"] = run.services.load_trader_state();
  rctx["params"] = ctx.agent_context;
  auto map_of = [&](const char* key) {
    const Json* v = base::json_find(ctx.agent_context, key);
    return v && v->is_object() ? *v : Json::object();
  };
  rctx["session_info"] = map_of("_session_info");
  rctx["interpreter"] = map_of("interpreter");
  rctx["performance_factors"] = map_of("performance_factors");
  Json market_context = run.services.resolve_market_context(ctx.agent_context, ctx.engine_request, ctx.market.doc);
  std::string selection_regime = base::json_text_or(market_context, "regime", "UNKNOWN");
  rctx["market_context"] = std::move(market_context);
  rctx["selection_regime"] = std::move(selection_regime);
  rctx["selected_strategy"] = run.request.selected_strategy_id.value_or(run.request.strategy_id);
  return rctx;
}

// The risk manager's verdict: a blocking check refuses the signal (its drop
// reason, else RISK_MANAGER_BLOCK); otherwise its lots, stop and target are
// taken. A manager that fails refuses too: no order without its verdict.
Check check_risk_manager(DispatchRun& run) {
  std::optional<Rejection> block;
  try {
    const Json decision = run.services.evaluate_risk(run.signal, risk_context(run));
    const Json* payload = base::json_find(decision, "payload");
    if (!payload || !payload->is_object()) throw std::runtime_error("risk decision without a payload");
    bool blocked = false;
    if (const Json* checks = base::json_find(*payload, "risk_checks"); checks && checks->is_array())
      for (const auto& c : *checks)
        if (base::json_upper_or(c, "result") == "BLOCK") blocked = true;
    if (blocked) {
      std::string reason = base::trim(base::json_text_or(*payload, "drop_reason"));
      block = reason.empty() ? rejection(RejectReason::risk_manager_block) : Rejection{std::nullopt, reason, {}, false};
    } else {
      // The manager's lots cut the size the limits set, never raise it; a
      // size it cuts below the minimum lot refuses the signal.
      const double lots = dispatch_number(base::json_find(*payload, "lots"));
      const double held = run.request.volume_lots;
      const double wanted = held > 0.0 ? std::min(lots, held) : lots;
      if (lots > 0.0) {
        const core::LotSize size = core::round_lots_down(wanted);
        if (size.below_min)
          block = rejection(RejectReason::volume_below_min_lot,
                            core::volume_below_min_lot_detail("risk_manager", wanted, size.min_lot));
        else
          run.request.set_volume_lots(run.signal, size.lots);
      }
      const double sl = dispatch_number(base::json_find(*payload, "sl_price"));
      const double tp = dispatch_number(base::json_find(*payload, "tp_price"));
      if (sl != 0.0) run.request.set_sl_price(run.signal, sl);
      if (tp != 0.0) run.request.set_tp_price(run.signal, tp);
    }
  } catch (const std::exception& e) {
    dispatch_warn("risk manager", e.what());
    block = rejection(RejectReason::risk_manager_error);
  } catch (...) {
    dispatch_warn("risk manager", "unknown error");
    block = rejection(RejectReason::risk_manager_error);
  }
  if (block) block->names_materialized_action = true;
  return block;
}

// The regime the position tier is judged in: the first of the route's, the
// agent context's, the signal's selection regime and regime, the guard's;
// UNKNOWN when none.
std::string tier_regime(const DispatchRun& run, const Json& tier_guard) {
  for (const std::string& candidate :
       {run.ctx.scheduler.route.regime,
        base::trim(base::json_text_or(run.ctx.agent_context, "regime")),
        run.request.selection_regime, run.request.regime, base::trim(base::json_text_or(tier_guard, "regime"))})
    if (!candidate.empty()) return base::to_upper(candidate);
  return "UNKNOWN";
}

risk::PositionTierContext tier_context(const DispatchRun& run, const Json& tier_guard) {
  risk::PositionTierContext tc;
  tc.strategy_id = run.strategy;
  tc.current_tier = base::json_text_or(tier_guard, "position_tier", "NORMAL");
  tc.regime = tier_regime(run, tier_guard);
  tc.runtime_state = tier_guard;
  const Json* metrics = base::json_find(run.ctx.engine_request, "account_metrics");
  const Json& account = metrics && metrics->is_object() ? *metrics : Json::object();
  const Json* losses = base::json_find_set(account, "consecutive_losses");
  if (!losses) losses = base::json_find_set(tier_guard, "consecutive_losses");
  tc.consecutive_losses = static_cast<long long>(dispatch_number(losses));
  tc.daily_realized_loss_pct = dispatch_number(base::json_find(account, "daily_realized_loss_pct"));
  tc.floating_pnl_pct = dispatch_number(base::json_find(account, "floating_pnl_pct"));
  const Json* market_metrics = base::json_find(run.ctx.engine_request, "market_metrics");
  const Json* anomaly = market_metrics ? base::json_find(*market_metrics, "spread_anomaly") : nullptr;
  tc.spread_anomaly = anomaly && base::json_truthy(*anomaly);
  auto guard_flag = [&](const char* key) {
    const Json* v = base::json_find(tier_guard, key);
    return v && base::json_truthy(*v);
  };
  tc.circuit_open = guard_flag("kill_switch");
  tc.execution_degraded = guard_flag("execution_degraded");
  tc.macro_blocked = guard_flag("macro_blocked");
  return tc;
}

// The position tier: BLOCKED refuses the signal with the tier's reason code;
// any other tier caps its lots at the tier's target. The guard keeps the tier.
Check check_position_tier(DispatchRun& run) {
  std::optional<Rejection> block;
  try {
    Json tier_guard = core::load_runtime_open_guard_state(run.ctx.project_root);
    const risk::PositionTierDecision decision = run.services.evaluate_position_tier(tier_context(run, tier_guard));
    DispatchRequest& request = run.request;
    request.position_tier = decision.tier;
    request.tier_target_lots = base::round_half_even(decision.target_lots, 4);
    request.tier_reason_code = decision.reason_code;
    request.tier_reason_text = decision.reason_text;
    request.tier_recovery_needed = decision.recovery_needed;
    run.signal["position_tier"] = request.position_tier;
    run.signal["tier_target_lots"] = request.tier_target_lots;
    run.signal["tier_reason_code"] = request.tier_reason_code;
    run.signal["tier_reason_text"] = request.tier_reason_text;
    run.signal["tier_recovery_needed"] = request.tier_recovery_needed;
    const bool blocked = base::to_upper(decision.tier) == "BLOCKED";
    std::optional<Rejection> too_small;
    if (!blocked) {
      const double lots = request.volume_lots;
      if (lots > 0.0 && decision.target_lots > 0.0) {
        const double wanted = std::min(lots, decision.target_lots);
        const core::LotSize size = core::round_lots_down(wanted);
        if (size.below_min)
          too_small = rejection(RejectReason::volume_below_min_lot,
                                core::volume_below_min_lot_detail("position_tier", wanted, size.min_lot));
        else
          request.set_volume_lots(run.signal, size.lots);
      }
    }
    risk::apply_position_tier_state(tier_guard, decision);
    core::save_runtime_open_guard_state(run.ctx.project_root, tier_guard);
    // A tier that could not be kept lets the signal pass, as any failure here.
    if (blocked) block = Rejection{std::nullopt, decision.reason_code, {}, true};
    else if (too_small) block = std::move(too_small);
  } catch (const std::exception& e) {
    dispatch_warn("position tier", e.what());
  }
  return block;
}

// The extreme-market breaker over the latest bars. Its rejection also
// settles the execution state, so the retry gate does not let the same
// signal go again.
Check check_extreme_market(DispatchRun& run) {
  std::optional<Rejection> block;
  try {
    const Json bars = run.services.read_breaker_bars(kBreakerBarCount, dispatch_symbol(run.ctx, run.request));
    if (bars.is_array() && bars.size() >= kBreakerMinBars) {
      std::vector<double> closes;
      closes.reserve(bars.size());
      for (const auto& b : bars) closes.push_back(dispatch_number(base::json_find(b, "close")));
      const market::BreakerResult result = market::detect_extreme_market(bars, closes);
      if (result.circuit_break && result.level == market::BreakerLevel::extreme) {
        block = rejection(RejectReason::circuit_breaker, ":EXTREME:" + result.reason.value_or(""));
        block->names_materialized_action = true;
      }
    }
  } catch (const std::exception& e) {
    dispatch_warn("extreme-market breaker", e.what());
  }
  return block;
}

// ---- the order ----

// Hands the order to the daemon's order path (the dispatch services' order
// layer when the cycle runs without one); the report as the envelope, the
// state file and the ledger carry it. An OPEN's parameter snapshot stays
// with the signal.
Json send_order(DispatchRun& run, const std::string& intent_id) {
  PipelineRunContext& ctx = run.ctx;
  const std::string symbol = dispatch_symbol(ctx, run.request);
  if (ctx.order_path == nullptr)
    return run.services.dispatch_execution(run.signal, ctx.execution_mode, symbol, ctx.execution_report_path,
                                           intent_id);
  bridge::OrderOutcome outcome = ctx.order_path->send(run.signal, symbol, intent_id);
  if (outcome.param_snapshot) run.signal["effective_param_snapshot"] = std::move(*outcome.param_snapshot);
  return outcome.report.to_json();
}

}  // namespace

double _get_min_open_interval_sec() {
  try {
    const double threshold = core::get_threshold("min_open_interval_sec").value_or(kMinOpenIntervalSec);
    const Json value = core::get_effective_param("min_open_interval_sec", threshold);
    if (value.is_null() || (value.is_string() && base::trim(value.get<std::string>()).empty()))
      return kMinOpenIntervalSec;
    auto n = core::param_to_number(value);
    if (!n || !std::isfinite(*n) || *n == 0.0) return kMinOpenIntervalSec;
    return *n;
  } catch (const std::exception& e) {
    dispatch_warn("open interval lookup", e.what());
    return kMinOpenIntervalSec;
  }
}

std::optional<Json> _sync_request_side_effects(PipelineRunContext& ctx) {
  if (action_field(ctx.signal, "action") != Action::open) return std::nullopt;
  try {
    return positions::sync_open_request(ctx.signal_attribution.to_json(), ctx.project_root / "data",
                                        "pipeline_dispatch");
  } catch (const std::exception& e) {
    dispatch_warn("position lifecycle open request", e.what());
    return std::nullopt;
  }
}

DispatchOutcome _dispatch_signal(PipelineRunContext& ctx, const DispatchServices& services) {
  if (!ctx.state_path) throw std::runtime_error("pipeline state_path is not initialized");
  if (!ctx.signal.is_object()) ctx.signal = Json::object();
  DispatchRun run(ctx, services);

  hand_over_pending_registry(ctx);
  apply_live_volume_plan(run.request, run.signal, ctx.project_root, ctx.aggregated.doc);
  run.strategy = run.request.strategy_key;
  if (run.request.volume_refusal)
    return apply_rejection(run, rejection(RejectReason::volume_below_min_lot, *run.request.volume_refusal));
  if (Check r = check_avoidance_rules(run)) return apply_rejection(run, *r);

  load_open_guard(run);
  for (Check (*check)(DispatchRun&) : {check_duplicate, check_open_throttle, check_strategy_position_cap,
                                       check_pending_dispatch, check_same_side_caps, check_total_exposure})
    if (Check r = check(run)) return apply_rejection(run, *r);

  ctx.signal_attribution =
      routing::attach_signal_attribution(run.signal, ctx.aggregated.doc, services.hold_diagnostics_summary);
  run.request.take_attribution(ctx.signal_attribution);
  if (std::optional<DispatchOutcome> parked = park_pending_entry(run)) return std::move(*parked);
  record_open_request(run);
  mark_pending_sides(run);
  // Every mark of the checks is on disk before the order's intent exists.
  run.save_guard_if_changed();
  const std::string intent_id = start_intent(run);

  for (Check (*check)(DispatchRun&) : {check_risk_manager, check_position_tier, check_extreme_market})
    if (Check r = check(run)) {
      // Refused before the order left: nothing is in flight on this side, so
      // its marks go (as a rejected report releases them) instead of
      // refusing every entry on the side as pending until they expire.
      _clear_pending_dispatch_side(ctx.project_root, run.request);
      return apply_rejection(run, *r);
    }
  // The risk manager and the tier may have cut the size since the
  // attribution was taken: the order's records carry the size sent.
  if (ctx.signal_attribution.has("volume_lots")) ctx.signal_attribution.set("volume_lots", run.request.volume_lots);

  Json report = send_order(run, intent_id);
  bridge::transition_state(run.state_path, ctx.signal_id, OrderStatus::sent, "", ctx.signal_attribution.to_json());
  return apply_execution_side_effects(ctx, run.request, std::move(report), services);
}

}  // namespace pelmora::pipeline
