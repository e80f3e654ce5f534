#include "pipeline/outputs/runtime_scheduler_snapshot.hpp"

#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "base/file_memo.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/kept_files.hpp"
#include "core/tenant_manager.hpp"
#include "core/trading_types.hpp"
#include "market/regime_vocabulary.hpp"
#include "pipeline/daemon/outcome_emission.hpp"
#include "pipeline/daemon/signal_words.hpp"
#include "routing/decision_policy.hpp"
#include "routing/execution_decision.hpp"
#include "routing/routing_log.hpp"

namespace pelmora::pipeline {

namespace fs = std::filesystem;

namespace {

const Json& snapshot_map(const Json& obj, std::string_view key) {
  static const Json empty = Json::object();
  const Json* v = base::json_find(obj, key);
  return v && v->is_object() ? *v : empty;
}

Json snapshot_list(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v && v->is_array() ? *v : Json::array();
}

std::string snapshot_text(const Json& obj, std::string_view key) { return base::json_text_or(obj, key); }

std::string snapshot_trimmed(const Json& obj, std::string_view key) {
  return base::trim(base::json_text_or(obj, key));
}

std::string snapshot_text_or(const Json& obj, std::string_view key, std::string_view fallback) {
  std::string v = base::json_text_or(obj, key);
  return v.empty() ? std::string(fallback) : v;
}

std::string snapshot_first(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    std::string t = base::trim(v);
    if (!t.empty()) return t;
  }
  return {};
}

double snapshot_round4(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  if (!v) return 0.0;
  const double n = routing::_safe_float(*v, 0.0);
  return std::isfinite(n) ? base::round_half_even(n, 4) : 0.0;
}

routing::RuntimeDecisionInputs snapshot_inputs(const PipelineRunContext& ctx) {
  return routing::RuntimeDecisionInputs{ctx.signal, ctx.aggregated.doc, ctx.scheduler.doc, ctx.agent_context,
                                        ctx.engine_request};
}


// The selection trace of the routing log records each emitted snapshot;
// its writer joins here (stage "runtime_snapshot_emit").
void snapshot_trace_selection(const fs::path& project_root, const Json& route_snapshot, const Json& selection,
                              const Json& extra) {
  routing::_trace_selection_state(project_root, "runtime_snapshot_emit", route_snapshot, selection, extra);
}

}  // namespace

Json _compact_runtime_snapshot(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Json& v = it.value();
    if (it.key() == "state") continue;
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_array() && v.empty()) ||
        (v.is_object() && v.empty()))
      continue;
    out[it.key()] = v;
  }
  return out;
}

namespace {

// The route snapshot; `taken_intent_route`, when given, is the aggregated
// intent's route moved out of it by the caller (it is the source then).
Json runtime_route_snapshot(const PipelineRunContext& ctx, Json* taken_intent_route) {
  const auto inputs = snapshot_inputs(ctx);
  Json route = Json::object();
  if (taken_intent_route != nullptr) {
    // Taken whole; room for the keys added below (growing moves the fields).
    route = std::move(*taken_intent_route);
    Json::object_t& fields = route.get_ref<Json::object_t&>();
    fields.reserve(fields.size() + 6);
  } else {
    const Json& intent_route = snapshot_map(ctx.aggregated.doc, "route");
    // The route copied into room for the keys added below.
    const Json& source = !intent_route.empty() ? intent_route : snapshot_map(ctx.scheduler.doc, "route");
    Json::object_t& fields = route.get_ref<Json::object_t&>();
    fields.reserve(source.size() + 6);
    for (const auto& field : source.get_ref<const Json::object_t&>()) fields.Container::push_back(field);
  }

  const auto [owner_instance, owner_strategy] = routing::_resolve_runtime_execution_owner(inputs);
  // While the scheduler's route holds a fresh canonical snapshot, that one is
  // the resolver's answer: a route that holds it already (written alike)
  // keeps its own instead of a copy of it.
  const Json& scheduler_canonical =
      base::json_map_at(base::json_map_at(ctx.scheduler.doc, "route"), "canonical_market_snapshot");
  const Json* held_canonical = base::json_find(route, "canonical_market_snapshot");
  const bool holds_resolved = held_canonical != nullptr && !scheduler_canonical.empty() &&
                              !routing::_canonical_snapshot_is_stale(scheduler_canonical) &&
                              base::json_written_alike(*held_canonical, scheduler_canonical);
  if (!holds_resolved) {
    Json canonical = routing::_resolve_runtime_canonical_market_snapshot(inputs);
    if (canonical.is_object() && !canonical.empty()) route["canonical_market_snapshot"] = std::move(canonical);
  }
  const auto [instance, strategy] = routing::_resolve_runtime_selected_identity(inputs, route);
  route["selected_instance_id"] = instance;
  route["selected_strategy_id"] = strategy;
  if (!owner_instance.empty()) route["entry_owner_instance_id"] = owner_instance;
  if (!owner_strategy.empty()) route["entry_owner_strategy_id"] = owner_strategy;

  const Json& intent_selection = snapshot_map(ctx.aggregated.doc, "selection");
  Json selection = !intent_selection.empty() ? intent_selection : snapshot_map(route, "selection");
  if (!selection.empty()) {
    if (snapshot_text(selection, "selection_mode") == "candidate_pool") {
      if (!selection.contains("candidate_pool_winner_instance_id"))
        selection["candidate_pool_winner_instance_id"] = selection.value("winner_instance_id", Json(nullptr));
      if (!selection.contains("candidate_pool_winner_strategy_id"))
        selection["candidate_pool_winner_strategy_id"] = selection.value("winner_strategy_id", Json(nullptr));
    } else {
      selection.erase("candidate_pool_winner_instance_id");
      selection.erase("candidate_pool_winner_strategy_id");
    }
    route["selection"] = std::move(selection);
  }
  return route;
}

// The aggregated intent's route, moved out of the intent (its key goes),
// when the intent has a route that is a map with keys; else null.
Json take_intent_route(PipelineRunContext& ctx) {
  if (!ctx.aggregated.doc.is_object()) return Json();
  Json::object_t& intent = ctx.aggregated.doc.get_ref<Json::object_t&>();
  auto it = intent.find("route");
  if (it == intent.end() || !it->second.is_object() || it->second.empty()) return Json();
  Json route = std::move(it->second);
  intent.erase(it);
  return route;
}

}  // namespace

Json _build_runtime_route_snapshot(const PipelineRunContext& ctx) { return runtime_route_snapshot(ctx, nullptr); }

Json _derive_runtime_risk_decision(const PipelineRunContext& ctx, const PipelineOutcome& outcome) {
  const core::ExecutionReport& report = outcome.execution_report;
  const std::string reject = snapshot_trimmed(ctx.signal, "reject_reason");
  const std::string reason = !reject.empty() ? reject : base::trim(report.reason_text());
  const auto status = report_status_from_text(base::trim(report.status_text()));
  const bool block = status == ReportStatus::timeout || status == ReportStatus::rejected ||
                     (signal_holds(ctx.signal) && !reject.empty());

  const auto [owner_instance, owner_strategy] = routing::_resolve_runtime_execution_owner(snapshot_inputs(ctx));
  Json out = Json::object();
  out["decision"] = block ? "block" : "allow";
  out["execution_owner"] = Json{{"owner_mode", "pipeline_single_track"},
                                {"entry_owner_instance_id", owner_instance},
                                {"entry_owner_strategy_id", owner_strategy}};
  if (block && !reason.empty()) out["risk_code"] = reason;

  Json guard = _compact_runtime_snapshot(snapshot_map(ctx.signal, "open_guard"));
  if (guard.empty()) guard = _compact_runtime_snapshot(snapshot_map(ctx.signal, "structural_conflict_guard"));
  if (guard.empty()) {
    const std::string binding = snapshot_trimmed(ctx.signal, "binding_direction");
    if (!binding.empty()) guard = Json{{"binding_direction", ctx.signal["binding_direction"]}};
  }
  if (!guard.empty()) out["guard_snapshot"] = std::move(guard);
  return out;
}

Json _build_runtime_market_state_snapshot(const Json& route_snapshot, const Json& canonical_market_snapshot,
                                          const Json& execution_decision, const std::string& selected_strategy_id,
                                          const std::string& selected_instance_id) {
  const Json& mc = snapshot_map(route_snapshot, "market_context");
  const Json& normalized = snapshot_map(canonical_market_snapshot, "normalized");
  Json out = Json::object();
  out["updated_at"] = base::fmt_iso_utc(base::now());
  out["regime"] = snapshot_text(mc, "regime");
  out["selection_regime"] = mc.contains("selection_regime") ? snapshot_text(mc, "selection_regime")
                                                            : snapshot_text(mc, "regime");
  out["regime_source"] = snapshot_text(mc, "regime_source");
  out["regime_confidence"] = snapshot_round4(mc, "regime_confidence");
  out["effective_regime_confidence"] = snapshot_round4(mc, "effective_regime_confidence");
  out["regime_4d"] = snapshot_text(mc, "regime_4d");
  out["interpreter_regime"] = snapshot_text(mc, "interpreter_regime");
  out["regime_subtype"] = snapshot_text(mc, "regime_subtype");
  out["route_family"] = route_snapshot.is_object() && route_snapshot.contains("route_family")
                            ? snapshot_text(route_snapshot, "route_family")
                            : snapshot_text(mc, "route_family");
  out["session_mode"] = snapshot_text(mc, "session_mode");
  out["session_bucket"] = snapshot_text(mc, "session_bucket");
  out["market_family"] = snapshot_text(normalized, "market_family");
  out["entry_family"] = snapshot_text(normalized, "entry_family");
  out["direction_bias"] = snapshot_text(normalized, "direction_bias");
  out["canonical_snapshot_id"] = snapshot_text(canonical_market_snapshot, "snapshot_id");
  out["selected_strategy_id"] = selected_strategy_id;
  out["selected_instance_id"] = selected_instance_id;
  out["execution_reason"] = snapshot_text(execution_decision, "reason");
  return out;
}

namespace {

// The effective (instance, strategy): an executed open names what was
// executed, then the aggregation's and the decision's selection, then the
// route's; otherwise the decision's selection, the route's, the aggregation's.
std::pair<std::string, std::string> snapshot_effective_selection(const Json& decision,
                                                                 const std::pair<std::string, std::string>& aggregated,
                                                                 const std::pair<std::string, std::string>& routed) {
  const bool executed_open = base::to_upper(snapshot_trimmed(decision, "decision")) == "EXECUTE" &&
                             action_field(decision, "action") == Action::open;
  if (executed_open)
    return {snapshot_first({snapshot_text(decision, "executed_instance_id"), aggregated.first,
                            snapshot_text(decision, "selected_instance_id"), routed.first}),
            snapshot_first({snapshot_text(decision, "executed_strategy_id"), aggregated.second,
                            snapshot_text(decision, "selected_strategy_id"), routed.second})};
  return {snapshot_first({snapshot_text(decision, "selected_instance_id"), routed.first, aggregated.first}),
          snapshot_first({snapshot_text(decision, "selected_strategy_id"), routed.second, aggregated.second})};
}

// The aggregation's selected (instance, strategy); none when the route's
// order chose no winner.
std::pair<std::string, std::string> snapshot_aggregated_identity(const Json& intent, const Json& selection) {
  const bool no_route_winner = snapshot_text(selection, "selection_mode") == "route_order" &&
                               snapshot_trimmed(selection, "winner_instance_id").empty() &&
                               snapshot_trimmed(selection, "winner_strategy_id").empty();
  if (no_route_winner) return {"", ""};
  return {snapshot_trimmed(intent, "selected_instance_id"), snapshot_trimmed(intent, "selected_strategy_id")};
}

// The session scheduler as the route describes it.
Json snapshot_session_scheduler(const Json& route) {
  Json session = Json::object();
  const Json* enabled = base::json_find(route, "session_scheduler_enabled");
  session["enabled"] = enabled ? routing::_coerce_bool(*enabled, false) : false;
  session["mode"] = snapshot_text_or(route, "session_gate_mode", "soft_weight");
  session["current_session"] = snapshot_text(route, "session_bucket");
  session["current_session_profile"] = snapshot_text(route, "session_mode");
  session["current_policy"] = snapshot_map(route, "session_current_policy");
  session["qualified_strategy_ids"] = snapshot_list(route, "session_qualified_strategy_ids");
  session["blocked_strategy_ids"] = snapshot_list(route, "session_blocked_strategy_ids");
  session["candidate_strategy_ids"] = snapshot_list(route, "session_candidate_strategy_ids");
  session["decision"] = snapshot_map(route, "session_decision");
  return session;
}

// The signal aggregation's action, side and materialisation (the selected
// identities and blocked reasons follow).
Json snapshot_signal_aggregation(const Json& intent, const Json& signal, const Json& decision, const Json& selection) {
  auto intent_or_signal = [&](std::string_view key, std::string_view fallback) {
    if (const Json* v = base::json_find_set(intent, key)) return base::json_text(*v);
    if (const Json* v = base::json_find_set(signal, key)) return base::json_text(*v);
    return std::string(fallback);
  };
  Json aggregation = Json::object();
  aggregation["action"] = intent_or_signal("action", to_text(Action::hold));
  aggregation["side"] = intent_or_signal("side", to_text(Side::none));
  aggregation["materialized_action"] =
      snapshot_first({snapshot_text(intent, "materialized_action"), snapshot_text(signal, "materialized_action"),
                      snapshot_text(decision, "action")});
  aggregation["materialized_reason"] =
      snapshot_first({snapshot_text(intent, "materialized_reason"), snapshot_text(signal, "materialized_reason"),
                      snapshot_text(decision, "fit_reason"), snapshot_text(selection, "reason")});
  return aggregation;
}

// The tenant's market state, selection diagnostics and snapshot path; a
// failure is logged and the cycle goes on.
void snapshot_update_tenant_state(PipelineRunContext& ctx, Json market_state, Json diagnostics,
                                  const fs::path& snapshot_path) {
  TenantSchedulerKeys keys{std::move(market_state), std::move(diagnostics), snapshot_path.string()};
  if (ctx.defer_tenant_keys) {
    // Written by the emission with the pending auto-actions.
    ctx.deferred_tenant_keys = std::move(keys);
    return;
  }
  try {
    const core::RuntimeStateUpdate update =
        core::update_runtime_state(ctx.project_root, ctx.tenant_id, [&](Json& state, bool) {
          TenantRuntimeState record = TenantRuntimeState::from_json(std::move(state));
          record.record_scheduler_keys(keys);
          state = std::move(record).to_json();
          return true;
        },
        base::Durability::view);
    if (!update.saved)
      base::log_warning("[runtime_snapshot] tenant runtime state not written, readers see the previous one");
  } catch (const std::exception& e) {
    // File-system trouble with the tenant state never fails the cycle; the
    // previous state stays and the next cycle writes the keys again.
    base::log_warning(std::string("[runtime_snapshot] tenant runtime state update failed: ") + e.what());
  }
}

// The record's canonical market snapshot is, as a rule, the route's own:
// the record keeps a null in its place until it is written or its content
// is made, and two such records are told apart by their routes (the copy
// is neither made nor read every cycle).
constexpr std::string_view kRecordCanonicalKey = "canonical_market_snapshot";

// Whether `rule` lets the route's content stand for the record's canonical
// snapshot: neither the route's key nor the snapshot's names a stamp, a mark
// or a counted figure, so both places write the snapshot alike.
bool route_canonical_speaks_for_record(const base::ChangeRule& rule) {
  for (const auto* names : {&rule.stamps, &rule.marks, &rule.counted})
    for (const std::string_view name : *names)
      if (name == "route" || name == kRecordCanonicalKey) return false;
  return true;
}

// The route's canonical snapshot copied into the record's place for it.
void fill_record_canonical(Json& record) {
  const Json& route = snapshot_map(record, "route");
  record[std::string(kRecordCanonicalKey)] = snapshot_map(route, kRecordCanonicalKey);
}

// Whether two records have the same content; with `canonical_from_routes`
// both records' canonical snapshots are their routes' (whatever their
// places hold), and the routes alone speak for them. False only means not
// known to be the same.
bool same_record_content(const Json& a, const Json& b, const base::ChangeRule& rule, bool canonical_from_routes) {
  if (!canonical_from_routes) return base::same_content(a, b, rule);
  if (!route_canonical_speaks_for_record(rule)) return false;
  return base::same_content_apart_from(a, b, rule, kRecordCanonicalKey);
}

// The last record the gate looked at, with the content it made of it: one
// record (the daemon's one snapshot file), replaced by each cycle's.
class SnapshotLastRecord {
 public:
  // The kept record's content when `record`, for the same file, has the same
  // (`canonical_from_route`: the record's canonical snapshot is its route's).
  std::shared_ptr<const std::string> content_if_same(const fs::path& path, const Json& record,
                                                     bool canonical_from_route, const base::ChangeRule& rule) {
    std::lock_guard lk(mu_);
    if (!content_ || path_ != path) return nullptr;
    if (canonical_from_route != canonical_from_route_) {
      // One of the two holds a null in its canonical snapshot's place: not
      // told here (the gate reads the record whole).
      return nullptr;
    }
    if (!same_record_content(record_, record, rule, canonical_from_route)) return nullptr;
    return content_;
  }
  void keep(const fs::path& path, Json record, bool canonical_from_route, std::shared_ptr<const std::string> content) {
    Json gone;  // the record given up goes once the lock is let go
    std::lock_guard lk(mu_);
    path_ = path;
    gone = std::exchange(record_, std::move(record));
    canonical_from_route_ = canonical_from_route;
    content_ = std::move(content);
  }

 private:
  std::mutex mu_;
  fs::path path_;
  Json record_;
  bool canonical_from_route_ = false;
  std::shared_ptr<const std::string> content_;
};

SnapshotLastRecord& snapshot_last_record() {
  static SnapshotLastRecord last;
  return last;
}

}  // namespace

void _sync_runtime_scheduler_snapshot(PipelineRunContext& ctx, const PipelineOutcome& outcome) {
  // 1. Only a loaded run context has a cycle to describe.
  if (!ctx.state_path) return;
  if (!ctx.aggregated.doc.is_object()) ctx.aggregated.doc = Json::object();
  const auto inputs = snapshot_inputs(ctx);

  // 2-3. Route snapshot, entry owner, canonical market view. When the
  // context ends with the emission, the record takes the intent's route
  // instead of a copy of it (nothing reads the intent's route past here:
  // the decisions below are given the record's route).
  Json taken_route = ctx.intent_route_to_snapshot ? take_intent_route(ctx) : Json();
  Json route = runtime_route_snapshot(ctx, taken_route.is_object() ? &taken_route : nullptr);
  const auto [owner_instance, owner_strategy] = routing::_resolve_runtime_execution_owner(inputs);
  // The route's own canonical snapshot (a map with keys) is the record's
  // too: the record takes it from the route when it is written.
  const bool canonical_from_route = !snapshot_map(route, "canonical_market_snapshot").empty();
  Json canonical;
  if (!canonical_from_route) {
    canonical = routing::_resolve_runtime_canonical_market_snapshot(inputs);
    if (!canonical.is_object()) canonical = Json::object();
  }

  // 4-6. Risk decision, execution decision, policy sources.
  Json risk_decision = _derive_runtime_risk_decision(ctx, outcome);
  ctx.aggregated.doc["risk_decision"] = risk_decision;
  Json decision = routing::_synthesize_runtime_execution_decision(
      inputs, "runtime_snapshot", base::trim(outcome.execution_report.reason_text()), route);
  ctx.aggregated.doc["execution_decision"] = decision;
  Json policy_sources = routing::_build_runtime_policy_sources();

  // 7-9. Route-selected and aggregated identities.
  const auto [route_instance, route_strategy] = routing::_resolve_runtime_selected_identity(inputs, route);
  route["selected_instance_id"] = route_instance;
  route["selected_strategy_id"] = route_strategy;
  const Json& selection = snapshot_map(route, "selection");
  const auto [agg_instance, agg_strategy] = snapshot_aggregated_identity(ctx.aggregated.doc, selection);

  // 10-11. Effective selection.
  const auto [eff_instance, eff_strategy] =
      snapshot_effective_selection(decision, {agg_instance, agg_strategy}, {route_instance, route_strategy});

  // 12. The record, keys in file order.
  const Json& signal = ctx.signal.is_object() ? ctx.signal : snapshot_map(Json(), "");
  const Json& intent = ctx.aggregated.doc;
  const Json& scheduler = ctx.scheduler.doc;
  Json session = snapshot_session_scheduler(route);
  Json aggregation = snapshot_signal_aggregation(intent, signal, decision, selection);
  aggregation["selected_instance_id"] = agg_instance.empty() ? eff_instance : agg_instance;
  aggregation["selected_strategy_id"] = agg_strategy.empty() ? eff_strategy : agg_strategy;
  aggregation["blocked_reasons"] = snapshot_list(intent, "blocked_reasons");

  // 13. Selection trace, and the tenant's keys, while the route is still
  // here (it moves into the record below).
  snapshot_trace_selection(ctx.project_root, route, selection,
                           Json{{"decision_source", decision.value("decision_source", Json(""))},
                                {"fit_reason", decision.value("fit_reason", Json(""))}});
  Json market_state = _build_runtime_market_state_snapshot(
      route, canonical_from_route ? snapshot_map(route, "canonical_market_snapshot") : canonical, decision,
      eff_strategy, eff_instance);
  Json diagnostics = Json{{"selected_strategy_id", eff_strategy},
                          {"selected_instance_id", eff_instance},
                          {"entry_owner_strategy_id", owner_strategy},
                          {"entry_owner_instance_id", owner_instance},
                          {"route_family", snapshot_text(route, "route_family")},
                          {"route_reason", snapshot_text(selection, "reason")},
                          {"execution_reason", snapshot_text(decision, "reason")}};

  const bool has_signal_id = signal.contains("signal_id");
  const bool has_trace_id = signal.contains("trace_id");
  // Room for every key at once: a map that grows copies (not moves) the
  // values it holds, and the large ones go in early.
  Json record = Json::object();
  record.get_ref<Json::object_t&>().reserve(24);
  record["snapshot_id"] = has_signal_id ? snapshot_text(signal, "signal_id") : snapshot_text(signal, "trace_id");
  record["generated_at"] = base::fmt_iso_utc(base::now());
  record["trace_id"] = has_trace_id ? snapshot_text(signal, "trace_id") : snapshot_text(signal, "signal_id");
  record["signal_id"] = snapshot_text(signal, "signal_id");
  record["mode"] = snapshot_text_or(scheduler, "mode", "single_active");
  record["arbiter"] = snapshot_text_or(scheduler, "arbiter", "allocation-weighted");
  record["reason"] = snapshot_text_or(scheduler, "reason", "runtime_scheduler");
  record["selected_instance_id"] = eff_instance;
  record["selected_strategy_id"] = eff_strategy;
  record["route_selected_instance_id"] = route_instance;
  record["route_selected_strategy_id"] = route_strategy;
  record["entry_owner_instance_id"] = owner_instance;
  record["entry_owner_strategy_id"] = owner_strategy;
  record["route"] = nullptr;  // its place; the route itself moves in last
  record["selection"] = selection;
  record["canonical_market_snapshot"] = std::move(canonical);  // null while it is the route's
  record["regime_audit"] = market::build_regime_audit_payload(snapshot_map(route, "market_context"));
  record["session_scheduler"] = std::move(session);
  record["execution_owner"] = snapshot_map(risk_decision, "execution_owner");
  // The decisions and the sources are not used past here: moved in.
  record["execution_decision"] = std::move(decision);
  record["signal_aggregation"] = std::move(aggregation);
  record["policy_sources"] = std::move(policy_sources);
  record["risk_decision"] = std::move(risk_decision);
  record["source_versions"] = Json{{"effective_params", snapshot_text_or(scheduler, "config_revision", "manual")}};
  record["route"] = std::move(route);  // `selection` above pointed into it: not used past here

  // 14. The file.
  const fs::path snapshot_path = ctx.project_root / "logs" / "runtime_scheduler_snapshot.json";
  // Rewritten when the cycle's picture changed, else once a minute. A
  // record that says what the last one said (stamps and figures aside)
  // hands the gate that one's content: it is not read again.
  base::ChangeGate& gate = core::view_gate();
  const base::ChangeRule& rule = core::cycle_change_rule();
  // The record is made whole (its canonical snapshot copied from the route)
  // only where it is read whole: by the gate when it is not known to be the
  // same as the last one, and for the file.
  std::shared_ptr<const std::string> content =
      snapshot_last_record().content_if_same(snapshot_path, record, canonical_from_route, rule);
  bool whole = !canonical_from_route;
  const auto make_whole = [&] {
    if (!whole) fill_record_canonical(record);
    whole = true;
  };
  base::ChangeGate::Due due = base::ChangeGate::Due::no;
  if (content) {
    due = gate.check_content(snapshot_path, content, rule);
  } else {
    make_whole();
    due = gate.check(snapshot_path, record, rule, /*for_file=*/true, content);
  }
  if (due != base::ChangeGate::Due::no) {
    make_whole();
    if (_write_json(snapshot_path, record)) gate.written(snapshot_path);
  }
  snapshot_last_record().keep(snapshot_path, std::move(record), canonical_from_route, std::move(content));

  // 15. The tenant's three keys, through the locked writer.
  snapshot_update_tenant_state(ctx, std::move(market_state), std::move(diagnostics), snapshot_path);
}

}  // namespace pelmora::pipeline
