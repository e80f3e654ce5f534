/*
 * Assembles the strategy marketplace view as one JSON object from effective params, the scheduler
 * snapshot, runtime status, rules, the market state store, the blackboard and a status payload.
 * The builder first gathers these sources into one struct, then derives the strategy projection,
 * and from it the strategy rows, enriched instances, risk budget, arbitration and scheduler
 * sections. Later sections read earlier results: the budgets need the enriched instances, and the
 * summary counts need the finished rows. The small helpers turn absent or mistyped JSON into empty
 * values, so a missing source thins the view out instead of breaking it. The install function
 * hands the builder to the provider hook.
 */
#include "dashboard/strategies/marketplace_payload.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "dashboard/status/arbitration.hpp"
#include "dashboard/status/attribution.hpp"
#include "dashboard/status/blackboard.hpp"
#include "dashboard/status/execution_chain.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/status/projections.hpp"
#include "dashboard/status/risk_feeds.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/scheduler_records.hpp"
#include "dashboard/status/strategy_status.hpp"
#include "dashboard/strategies/market_policy.hpp"
#include "dashboard/strategies/market_state_store.hpp"
#include "dashboard/strategies/marketplace_stages.hpp"
#include "dashboard/strategies/runtime_params.hpp"
#include "dashboard/strategies/strategy_survival.hpp"

namespace pelmora::dashboard {

namespace {

// Returns a reference, so a caller that keeps the result must also keep the object it came from
// alive; the map and list helpers below return copies instead.
const Json& mkp_at(const Json& obj, std::string_view key) { return base::json_at(obj, key); }
Json mkp_map(const Json& obj, std::string_view key) { return base::json_map_at(obj, key); }
// Anything but an array becomes an empty array, so callers can loop over the result or take its
// size without a type check.
Json mkp_list(const Json& obj, std::string_view key) {
  const Json& v = base::json_at(obj, key);
  return v.is_array() ? v : Json::array();
}
std::string mkp_text(const Json& obj, std::string_view key) {
  return base::trim(base::json_text(base::json_at(obj, key)));
}
// The first non-blank text among the values.
std::string mkp_first(std::initializer_list<std::string> values) {
  // Blankness is tested on a trimmed copy, but the value is returned as it was given, with its own
  // spaces.
  for (const std::string& v : values)
    if (!base::trim(v).empty()) return v;
  return {};
}
// Text that does not convert, a missing value, NaN and infinity all yield the fallback, which
// keeps non-finite numbers out of the sums and the JSON below.
double mkp_number(const Json& v, double fallback = 0.0) {
  const auto n = base::json_to_number(v, false);
  return n && std::isfinite(*n) ? *n : fallback;
}
double mkp_round2(double x) { return base::round_half_even(x, 2); }
bool mkp_truthy(const Json& obj, std::string_view key) { return base::json_truthy(base::json_at(obj, key)); }

// Either the value or, when it is empty (absent, null, blank text, empty
// container), the fallback.
Json mkp_or(const Json& v, const Json& fallback) {
  // Zero and false are not empty here: a stored count of 0 is kept, while null, "  ", {} and []
  // give way to the fallback.
  const bool empty = v.is_null() || (v.is_string() && base::trim(v.get<std::string>()).empty()) ||
                     ((v.is_object() || v.is_array()) && v.empty());
  return empty ? fallback : v;
}

// Everything one build reads, gathered once so that all sections work from the same values. An
// unset path means no file was found; the JSON members start as empty objects so lookups work even
// when a source has nothing.
struct MpInputs {
  std::optional<fs::path> runtime_status_path, effective_path, snapshot_path, mirror_path;
  Json effective = Json::object();
  Json snapshot = Json::object();
  fs::path rules_path;
  Json rules = Json::object();
  Json state = Json::object();
  Json status = Json::object();
  Json runtime_status = Json::object();
  Json blackboard = Json::object();
};

// Collects the inputs in one pass. Paths are kept beside the contents because file modification
// times later stand in for missing timestamps.
MpInputs mkp_read_inputs(const Json& status_payload) {
  MpInputs in;
  in.runtime_status_path = _resolve_freshest_existing_file(_runtime_log_candidates("strategy_runtime_status.json"));
  std::tie(in.effective_path, in.effective) =
      _read_json_from_candidates(_runtime_log_candidates("effective_params.json"));
  std::tie(in.snapshot_path, in.snapshot) =
      _read_json_from_candidates(_runtime_log_candidates("runtime_scheduler_snapshot.json"));
  std::tie(in.rules_path, in.rules) = _load_strategy_rules_for_update();
  in.state = _load_strategy_market_state();
  in.mirror_path =
      _resolve_freshest_existing_file(_runtime_scope_candidates(ArtifactScope::config, "strategy_market_state.json"));
  // The caller's status is preferred. Only an empty or non-object payload makes the builder fetch
  // the live one, and if that is not an object either, the status stays {}.
  if (status_payload.is_object() && !status_payload.empty()) {
    in.status = status_payload;
  } else {
    const StatusValue live = get_status();
    if (live && live->is_object()) in.status = *live;
  }
  in.runtime_status = _runtime_strategy_status_payload();
  if (!in.runtime_status.is_object()) in.runtime_status = Json::object();
  in.blackboard = _compact_blackboard_for_status(_get_blackboard_data());
  return in;
}

// An unset path or a time that is not positive gives empty text, which mkp_first passes over when
// it looks for the next candidate.
std::string mkp_mtime_utc(const std::optional<fs::path>& p) {
  if (!p) return {};
  const double ts = _file_mtime_ts(*p);
  return ts > 0 ? _utc_iso_from_ts(ts) : std::string();
}

// Builds one marketplace row from the stored row, the runtime manifest and the runtime health of a
// strategy. For most texts the stored row wins over the manifest, and the catalogue name or a
// fixed word comes last, so name and description are filled whenever the catalogue has a name.
Json mkp_strategy_row(const std::string& sid, const std::string& catalog_name, const Json& row, const Json& manifest,
                      const Json& health, const Json& instances, bool active, const Json& loaded_list,
                      const std::string& config_revision, const Json& survival) {
  const bool has_instances = !instances.empty();
  // One sign is enough to count as loaded: being active, having an instance, the health record
  // saying so, or the id standing in the runtime's loaded list.
  bool loaded = active || has_instances || mkp_truthy(health, "loaded");
  for (const Json& id : loaded_list)
    if (id.is_string() && id.get<std::string>() == sid) loaded = true;
  std::string description = mkp_first({mkp_text(row, "source_document"), mkp_text(row, "description")});
  if (description.empty()) {
    const std::string m = mkp_text(manifest, "description");
    // The rfind call with position 0 is a starts-with test. A manifest description with this stock
    // prefix is dropped, so the catalogue name is shown instead.
    description = m.rfind("Workspace strategy asset backed by ", 0) == 0 ? std::string() : m;
  }
  if (description.empty()) description = catalog_name;
  std::string version = mkp_first(
      {mkp_text(row, "current_version"), mkp_text(manifest, "version"), mkp_text(health, "strategy_version")});
  // Reached only when the row, the manifest and the health record all lack a version; the result
  // is then a label and not a number, so readers must not parse it as one.
  if (version.empty()) version = sid == "ema_macd" ? "legacy" : "builtin";
  const Json tmpl = mkp_map(row, "template");
  const Json& failures = mkp_at(health, "consecutive_failures");
  // healthy needs a JSON true, so a missing health record reads as false. isDeployed also holds
  // for an active strategy without instances. versionsCount is the length of the row's version
  // list, and componentsCount is the number of keys in its template, not the length of components.
  return Json{{"id", sid},
              {"name", mkp_first({mkp_text(row, "display_name"), mkp_text(manifest, "name"), catalog_name})},
              {"version", version},
              {"_lifecycle_stage", _resolve_marketplace_display_stage(sid, row, instances, active)},
              {"kind", mkp_first({mkp_text(manifest, "kind"), "signal"})},
              {"description", description},
              {"components", mkp_list(row, "components")},
              {"isComposite", mkp_truthy(row, "isComposite")},
              {"is_custom", mkp_truthy(row, "is_custom")},
              {"default_mode", base::json_text(mkp_at(row, "default_mode"))},
              {"enabled", _resolve_marketplace_enabled(row, instances, active)},
              {"active", active},
              {"loaded", loaded},
              {"healthy", mkp_at(health, "healthy") == true},
              {"isDeployed", has_instances || active},
              {"configRevision", mkp_first({mkp_text(health, "config_revision"), config_revision})},
              {"review_status", base::json_text(mkp_at(row, "review_status"))},
              {"promotion_state", mkp_map(row, "promotion_state")},
              {"survival_state", survival.is_object() ? survival : Json::object()},
              {"lastLatencyMs", mkp_at(health, "last_latency_ms")},
              {"lastRunAtMs", mkp_at(health, "last_run_at_ms")},
              {"lastError", base::json_text(mkp_at(health, "last_error"))},
              {"consecutiveFailures", static_cast<long long>(mkp_number(failures))},
              {"versionsCount", static_cast<long long>(mkp_list(row, "versions").size())},
              {"template", tmpl},
              {"componentsCount", static_cast<long long>(tmpl.size())},
              {"instances", instances}};
}

}  // namespace

// A healthy strategy without failures scores a fixed 92. Otherwise each consecutive failure takes
// 8 points off 95, with the deduction capped at 40: one failure gives 87, three give 71, and five
// or more give 55. Negative counts are treated as zero.
double marketplace_instance_health_score(const Json& health) {
  const double failures = std::max(0.0, mkp_number(mkp_at(health, "consecutive_failures")));
  if (mkp_at(health, "healthy") == true && failures == 0) return 92.0;
  return std::max(45.0, 95.0 - std::min(40.0, 8.0 * failures));
}

// The sections are built in dependency order and joined in the final return. Rows and enriched
// instances are moved out of their working vectors on the way, so a new section that reads them
// has to come before the move.
Json _build_strategy_marketplace_payload(const Json& status_payload) {
  const MpInputs in = mkp_read_inputs(status_payload);
  const Json catalog = _strategy_catalog_from_state(in.state);
  const Json scheduler_payload = mkp_map(in.effective, "runtime_scheduler");
  // The presence of the key decides, not its value: a policy in the effective params' scheduler
  // wins over the one in the store, and either is normalised before use.
  const Json decision_policy =
      _normalize_decision_policy(scheduler_payload.contains("decision_policy") ? scheduler_payload["decision_policy"]
                                                                               : mkp_at(in.state, "decision_policy"));
  const Json runtime_active = mkp_map(in.runtime_status, "active");
  // The revision the runtime reports as active comes first, then the two names under which
  // effective params may carry it. It also serves rows whose health record has no revision of its
  // own.
  const std::string config_revision =
      mkp_first({mkp_text(runtime_active, "config_revision"), mkp_text(in.effective, "config_revision"),
                 mkp_text(in.effective, "revision")});
  // The recorded switch time is preferred; the file's modification time replaces it only when that
  // does not parse. With neither a time nor a file, the value stays unset.
  std::optional<double> effective_updated = _parse_timestamp_value(mkp_at(in.effective, "strategy_switched_at"));
  if (!effective_updated && in.effective_path) effective_updated = _file_mtime_ts(*in.effective_path);
  const Json& loaded_value = mkp_at(in.runtime_status, "loaded");

  // The projection receives both the runtime's snapshot and the scheduler stored in effective
  // params, the latter as the fallback.
  StrategyProjectionInputs pin;
  pin.catalog = catalog;
  pin.effective_payload = in.effective;
  pin.runtime_active = runtime_active;
  pin.runtime_scheduler = in.snapshot;
  pin.scheduler_fallback = scheduler_payload;
  pin.config_revision = config_revision;
  pin.effective_updated_at = effective_updated;
  // Null tells the projection that the runtime gave no loaded list, which is different from an
  // empty list saying that nothing is loaded.
  pin.loaded_set = loaded_value.is_array() ? loaded_value : Json(nullptr);
  const Json projection = _normalize_strategy_projection(pin);
  const Json effective = mkp_map(projection, "effective");
  const Json current = mkp_map(projection, "current");
  const Json fallback = mkp_map(projection, "fallback");
  const Json session = _build_session_scheduler_projection(decision_policy, in.snapshot, scheduler_payload);
  const Json active_ids = _clean_str_list(mkp_at(effective, "activeStrategyIds"));
  // The set serves the membership test for each row, while the cleaned list keeps its order for
  // the output. Entries are read as strings without a check, so the list must hold nothing else.
  const std::set<std::string> active_set = [&] {
    std::set<std::string> s;
    for (const Json& id : active_ids) s.insert(id.get<std::string>());
    return s;
  }();
  // This one flag supplies the state of the global and strategy budgets, the fallback risk state
  // of instances, and a governor blocker, so these sections agree with each other.
  const bool account_blocked = mkp_truthy(in.status, "account_total_loss_stop_active");
  const std::string account_state = account_blocked ? "blocked" : "normal";

  // Manifests and health of the runtime, by strategy id.
  std::map<std::string, Json> manifests;
  // emplace does not overwrite, so when two manifests carry the same strategy id the first one is
  // kept.
  for (const Json& m : mkp_list(in.runtime_status, "manifests"))
    if (m.is_object()) manifests.emplace(mkp_text(m, "strategy_id"), m);
  const Json health_map = mkp_map(in.runtime_status, "health");
  const Json rows_map = mkp_map(in.state, "strategies");
  const Json instances_all = mkp_list(in.state, "runtime_instances");
  const Json survival = _build_strategy_survival_snapshot_map(in.state);

  // ---- marketplace rows ----
  struct RowSort {
    // The sort keys are kept beside the row so that comparisons need not look into its JSON.
    bool active, loaded;
    std::string name;
    Json json;
  };
  std::vector<RowSort> sorted;
  // The catalogue decides which rows exist. An instance whose strategy id is not in it appears in
  // no row, though it still reaches the runtime instance list and the budgets.
  for (auto it = catalog.begin(); it != catalog.end(); ++it) {
    const std::string sid = it.key();
    Json instances = Json::array();
    // Rows carry the instances as stored; the health, risk and order fields added further down go
    // only to the separate enriched list.
    for (const Json& inst : instances_all)
      if (inst.is_object() && mkp_text(inst, "strategy_id") == sid) instances.push_back(inst);
    const Json row = mkp_map(rows_map, sid);
    const auto mf = manifests.find(sid);
    Json r = mkp_strategy_row(sid, base::json_text(it.value()), row,
                              mf == manifests.end() ? Json::object() : mf->second, mkp_map(health_map, sid), instances,
                              active_set.count(sid) > 0, loaded_value.is_array() ? loaded_value : Json::array(),
                              config_revision, mkp_at(survival, sid));
    // Braced initialisers run from left to right, so the three keys are read before the row is
    // moved. Putting the JSON member first would read them from a moved-from object.
    sorted.push_back({r["active"] == true, r["loaded"] == true, r["name"].get<std::string>(), std::move(r)});
  }
  // Active rows come first, then loaded ones, then by name; full ties keep catalogue order. Names
  // compare by character code, so "Zeta" sorts before "alpha".
  std::stable_sort(sorted.begin(), sorted.end(), [](const RowSort& a, const RowSort& b) {
    if (a.active != b.active) return a.active;
    if (a.loaded != b.loaded) return a.loaded;
    return a.name < b.name;
  });
  Json rows = Json::array();
  for (RowSort& r : sorted) rows.push_back(std::move(r.json));
  const Json by_stage = _group_marketplace_strategies_by_stage(rows);

  // ---- enriched instances ----
  const Json protocol_bb = mkp_map(in.blackboard, "Risk_Protocol");
  const Json arbitration_bb = mkp_map(in.blackboard, "Execution_Arbitration");
  const Json bb_risk_state = mkp_map(protocol_bb, "instance_risk_state");
  const Json bb_health_score = mkp_map(protocol_bb, "instance_health_score");
  const Json instance_weights = mkp_map(effective, "instanceWeights");
  const Json strategy_weights = mkp_map(effective, "strategyWeights");
  const Json exec_stats = _build_instance_execution_stats();
  const Json position_runtime = _build_instance_position_runtime(instances_all, mkp_list(in.status, "positions"));
  const Json by_instance = mkp_map(position_runtime, "byInstance");
  std::vector<Json> enriched;
  // Works on a copy of each stored instance and adds what the scheduler, blackboard, positions and
  // executions say about it. Health records are kept per strategy, so instances of one strategy
  // share the same record.
  for (const Json& inst : instances_all) {
    if (!inst.is_object()) continue;
    Json e = inst;
    const std::string iid = mkp_text(inst, "instance_id");
    const Json health = mkp_map(health_map, mkp_text(inst, "strategy_id"));
    // A blank status counts as running, and the sort below relies on this field being set on every
    // entry.
    e["schedulerState"] = mkp_first({mkp_text(inst, "status"), "running"});
    e["instanceWeight"] = mkp_number(mkp_at(instance_weights, iid), 0.0);
    // These pointers lead into the two local blackboard maps, where null means no entry for this
    // instance. The maps must therefore stay alive and unchanged through the loop.
    const Json* bb_state = base::json_find_set(bb_risk_state, iid);
    const Json* bb_score = base::json_find_set(bb_health_score, iid);
    // A missing failure count reads as zero, so an instance whose strategy has no health record is
    // shown as ok rather than warn.
    const bool ok = mkp_at(health, "healthy") == true || mkp_number(mkp_at(health, "consecutive_failures")) == 0;
    e["health"] = Json{{"status", bb_state ? *bb_state : Json(ok ? "ok" : "warn")},
                       {"score", bb_score ? *bb_score : Json(marketplace_instance_health_score(health))}};
    // The blackboard state, when there is one, fills both the health and the risk status. Without
    // it the two may differ: a healthy strategy on a blocked account gets health ok and risk
    // blocked.
    e["risk"] = Json{{"status", bb_state ? *bb_state : Json(account_state)},
                     {"decision", base::json_text(mkp_at(protocol_bb, "decision"))},
                     {"riskCode", base::json_text(mkp_at(protocol_bb, "risk_code"))}};
    e["positionState"] = mkp_at(by_instance, iid);
    const Json stats = mkp_map(exec_stats, iid);
    // today and reject belong to this instance, while fallbackTodayTrades is the figure of the
    // whole status payload and is the same on every instance.
    e["orders"] = Json{{"today", mkp_or(mkp_at(stats, "today"), 0)},
                       {"reject", mkp_or(mkp_at(stats, "reject"), 0)},
                       {"latestFilledAt", base::json_text(mkp_at(stats, "latestFilledAt"))},
                       {"latestAction", base::json_text(mkp_at(stats, "latestAction"))},
                       {"latestStatus", base::json_text(mkp_at(stats, "latestStatus"))},
                       {"fallbackTodayTrades", mkp_at(in.status, "todayTrades")}};
    enriched.push_back(std::move(e));
  }
  // Running instances come first, then by strategy name; the stable sort keeps store order among
  // instances of the same name.
  std::stable_sort(enriched.begin(), enriched.end(), [](const Json& a, const Json& b) {
    const bool ra = a["schedulerState"] == "running", rb = b["schedulerState"] == "running";
    if (ra != rb) return ra;
    return base::json_text(mkp_at(a, "strategy_name")) < base::json_text(mkp_at(b, "strategy_name"));
  });

  // ---- risk maps and budget ----
  Json health_scores = Json::object(), risk_states = Json::object();
  // Instances without an id cannot be keyed and are left out of both maps. If an id occurs twice,
  // the later instance in sort order overwrites the earlier one.
  for (const Json& e : enriched) {
    const std::string iid = mkp_text(e, "instance_id");
    if (iid.empty()) continue;
    health_scores[iid] = mkp_round2(mkp_number(e["health"]["score"]));
    risk_states[iid] = e["risk"]["status"];
  }
  // The union of strategies that have instances, a weight or an active mark, so a weighted
  // strategy without instances still gets a budget line with a count of 0. The set also removes
  // duplicates and fixes the output order.
  std::set<std::string> budget_ids;
  for (const Json& e : enriched) budget_ids.insert(mkp_text(e, "strategy_id"));
  for (auto it = strategy_weights.begin(); it != strategy_weights.end(); ++it) budget_ids.insert(it.key());
  for (const Json& id : active_ids) budget_ids.insert(id.get<std::string>());
  budget_ids.erase("");
  Json strategy_budget = Json::array();
  for (const std::string& sid : budget_ids) {
    long long count = 0;
    double allocation = 0.0;
    for (const Json& e : enriched)
      if (mkp_text(e, "strategy_id") == sid) {
        ++count;
        // Allocations are fractions and become percentages here. Each is clamped at zero before
        // adding, so a negative one cannot reduce the share of its siblings.
        allocation += std::max(0.0, mkp_number(mkp_at(e, "allocation")) * 100.0);
      }
    const double alloc_pct = mkp_round2(allocation);
    const double weight_pct = mkp_round2(std::max(0.0, mkp_number(mkp_at(strategy_weights, sid)) * 100.0));
    // The risk budget is the larger of the two shares. Two instances at 0.20 and 0.15 give an
    // allocation of 35; with a strategy weight of 0.30, that is 30, the budget is 35.
    strategy_budget.push_back(Json{{"strategy_id", sid},
                                   {"instance_count", count},
                                   {"allocation_pct", alloc_pct},
                                   {"weight_pct", weight_pct},
                                   {"risk_budget_pct", std::max(alloc_pct, weight_pct)},
                                   {"state", account_state}});
  }
  Json instance_budget = Json::array();
  for (const Json& e : enriched) {
    const std::string iid = mkp_text(e, "instance_id");
    // An instance without an id is still listed, but finds nothing in the maps above: its score is
    // 0 and its risk state is that of the account.
    instance_budget.push_back(
        Json{{"instance_id", iid},
             {"strategy_id", mkp_text(e, "strategy_id")},
             {"allocation_pct", mkp_round2(std::max(0.0, mkp_number(mkp_at(e, "allocation")) * 100.0))},
             {"health_score", mkp_number(mkp_at(health_scores, iid), 0.0)},
             {"risk_state", mkp_or(mkp_at(risk_states, iid), account_state)}});
  }
  // A limit in the status payload takes precedence; the risk_governor section of the rules is read
  // only when the status has none.
  const Json* status_limit = base::json_find_set(in.status, "account_total_loss_stop_pct");
  const double limit = status_limit
                           ? mkp_number(*status_limit)
                           : mkp_number(mkp_at(mkp_map(in.rules, "risk_governor"), "account_total_loss_stop_pct"));
  const double current_pct = mkp_number(mkp_at(in.status, "account_total_loss_current_pct"));
  // The remainder stops at zero: a limit of 10 with 3.5 used leaves 6.5, and with 12 used it
  // leaves 0, not -2.
  const Json budget_usage{{"global",
                           {{"limit_pct", mkp_round2(limit)},
                            {"current_pct", mkp_round2(current_pct)},
                            {"remaining_pct", mkp_round2(std::max(0.0, limit - current_pct))},
                            {"state", account_state}}},
                          {"strategy", strategy_budget},
                          {"instance", instance_budget}};

  // Blockers come from the blackboard, the account stop and the last rejection reason, and are
  // normalised only after all three are gathered, so that each source passes through the same
  // step.
  Json blockers = mkp_list(protocol_bb, "governor_blockers");
  if (account_blocked) blockers.push_back("account_total_loss_stop_active");
  const std::string final_reject = mkp_text(mkp_map(in.status, "final_reject"), "reason");
  if (!final_reject.empty()) blockers.push_back(final_reject);
  blockers = _normalize_blocker_reasons(blockers);

  Json risk_protocol{{"version", "v1"},
                     {"generated_at", market_now_iso()},
                     {"active_strategy_ids", active_ids},
                     {"active_instance_ids", _clean_str_list(mkp_at(effective, "activeInstanceIds"))},
                     {"instance_weights", instance_weights},
                     {"strategy_weights", strategy_weights},
                     {"risk_budget_usage", budget_usage},
                     {"governor_blockers", blockers},
                     {"instance_health_score", health_scores},
                     {"instance_risk_state", risk_states}};
  // These sections are passed through from the blackboard rather than worked out here; a missing
  // one becomes {} so that its key is present in the output.
  for (const char* key :
       {"per_instance_health_details", "cross_strategy_correlation", "voting_weights", "execution_owner"})
    risk_protocol[key] = mkp_map(protocol_bb, key);
  for (const char* key : {"decision", "risk_code", "risk_layer", "risk_source", "blocking_rule_id"})
    risk_protocol[key] = base::json_text(mkp_at(protocol_bb, key));
  // The word derived marks a section for which the blackboard names no source layer.
  risk_protocol["source_layer"] = mkp_first({mkp_text(protocol_bb, "source_layer"), "derived"});

  Json arbitration = _build_runtime_arbitration_payload();
  // Assigning by key needs an object, so any other kind of result is replaced before the fields
  // below are added.
  if (!arbitration.is_object()) arbitration = Json::object();
  arbitration["entryOwnerInstanceId"] = base::json_text(mkp_at(arbitration_bb, "entry_owner_instance_id"));
  arbitration["entryOwnerStrategyId"] = base::json_text(mkp_at(arbitration_bb, "entry_owner_strategy_id"));
  arbitration["selectedInstanceId"] = base::json_text(mkp_at(arbitration_bb, "selected_instance_id"));
  arbitration["selectedStrategyId"] = base::json_text(mkp_at(arbitration_bb, "selected_strategy_id"));
  arbitration["sourceLayer"] = mkp_first({mkp_text(arbitration_bb, "source_layer"), "derived"});
  // Taken from the effective projection and written last, so they replace values of the same name
  // in the arbitration payload.
  for (const char* key : {"selection", "canonicalMarket", "executionDecision"})
    arbitration[key] = mkp_at(effective, key);

  const Json configured = mkp_map(projection, "configured");
  // Ids, weights and selection come from the effective projection, while activeInstances and
  // strategyInstanceMap are the stored scheduler's own. For updatedAt, recorded times are tried
  // first; the modification times of the runtime status, snapshot and mirror files follow in that
  // order.
  Json scheduler{{"mode", mkp_first({mkp_text(effective, "mode"), "multi_active"})},
                 {"arbiter", mkp_first({mkp_text(effective, "arbiter"), "allocation-weighted"})},
                 {"activeInstances", mkp_list(scheduler_payload, "active_instances")},
                 {"activeInstanceIds", _clean_str_list(mkp_at(effective, "activeInstanceIds"))},
                 {"activeStrategyIds", active_ids},
                 {"instanceWeights", instance_weights},
                 {"weights", strategy_weights},
                 {"strategyInstanceMap", mkp_at(scheduler_payload, "strategy_instance_map")},
                 {"selectedStrategyId", mkp_at(effective, "selectedStrategyId")},
                 {"selectedStrategyName", mkp_at(effective, "selectedStrategyName")},
                 {"selectedInstanceId", mkp_at(effective, "selectedInstanceId")},
                 {"selection", mkp_at(effective, "selection")},
                 {"canonicalMarket", mkp_at(effective, "canonicalMarket")},
                 {"executionDecision", mkp_at(effective, "executionDecision")},
                 {"updatedAt", mkp_first({mkp_text(effective, "generatedAt"), mkp_text(in.snapshot, "generated_at"),
                                          mkp_text(fallback, "updatedAt"), mkp_mtime_utc(in.runtime_status_path),
                                          mkp_mtime_utc(in.snapshot_path), mkp_mtime_utc(in.mirror_path)})},
                 {"reason", mkp_first({mkp_text(effective, "reason"), "allocation-weighted"})},
                 {"sourceLayer", mkp_first({mkp_text(effective, "sourceLayer"), "configured"})},
                 {"source", mkp_first({mkp_text(current, "runtimeSource"), "none"})},
                 {"fieldSources", mkp_at(effective, "fieldSources")},
                 {"snapshotId", mkp_at(effective, "snapshotId")},
                 {"generatedAt", mkp_at(effective, "generatedAt")},
                 {"sourceVersions", mkp_at(effective, "sourceVersions")},
                 {"configuredStrategyId", mkp_at(configured, "strategyId")},
                 {"configuredStrategyName", mkp_at(configured, "strategyName")},
                 {"entryOwnerInstanceId", base::json_text(mkp_at(arbitration_bb, "entry_owner_instance_id"))},
                 {"entryOwnerStrategyId", base::json_text(mkp_at(arbitration_bb, "entry_owner_strategy_id"))},
                 {"executionOwner", mkp_map(protocol_bb, "execution_owner")},
                 {"sessionScheduler", session},
                 {"runtime", mkp_map(projection, "runtime")},
                 {"fallback", fallback}};

  long long pause = 0, downweight = 0, promote = 0;
  // A row adds to at most one of pause and downweight, but promotion is counted independently, so
  // the three totals may overlap and need not add up to the number of rows.
  for (const Json& r : rows) {
    const Json& s = r["survival_state"];
    const std::string action = base::json_text(mkp_at(s, "candidatePoolAction"));
    if (action == "pause") ++pause;
    if (action == "downweight") ++downweight;
    if (mkp_at(s, "worthPromoting") == true) ++promote;
  }
  Json current_out = current;
  // Counts the catalogue rows shown, which may differ in number from the runtime's own registered
  // list under switching.
  current_out["registeredCount"] = static_cast<long long>(rows.size());
  const fs::path logs = runtime_folders().logs_dir;
  Json runtime_instances = Json::array();
  // Empties the enriched entries, so this must follow the last section that reads them.
  for (Json& e : enriched) runtime_instances.push_back(std::move(e));

  // The two log paths in manifestSource are built from the logs folder and may differ from the
  // candidate files that were read, whereas the rules path is the one that was loaded. The stage
  // grouping is emitted under both byStage and by_stage with the same content.
  return Json{
      {"current", current_out},
      {"survivalSummary", {{"pauseCount", pause}, {"downweightCount", downweight}, {"promoteCandidateCount", promote}}},
      {"manifestSource",
       {{"runtimeStatusFile", (logs / "strategy_runtime_status.json").string()},
        {"effectiveParamsFile", (logs / "effective_params.json").string()},
        {"strategyRulesFile", in.rules_path.string()}}},
      {"switching",
       {{"canSwitch", true}, {"persistByDefault", true}, {"registered", mkp_list(in.runtime_status, "registered")}}},
      {"strategyRules",
       {{"riskGovernor", mkp_map(in.rules, "risk_governor")},
        {"positionSizing", mkp_map(in.rules, "position_sizing")}}},
      {"strategyProjection",
       {{"configured", configured},
        {"runtime", mkp_map(projection, "runtime")},
        {"fallback", fallback},
        {"effective", effective},
        {"sessionScheduler", session}}},
      {"selectionDiagnostics", mkp_map(in.runtime_status, "selection_diagnostics")},
      {"runtimeScheduler", scheduler},
      {"riskProtocol", risk_protocol},
      {"positionRuntime", position_runtime},
      {"arbitration", arbitration},
      {"decisionPolicy", decision_policy},
      {"runtimeInstances", runtime_instances},
      {"byStage", by_stage},
      {"by_stage", by_stage},
      {"strategies", rows}};
}

// Registers a callback that captures nothing and builds a new payload on each call. The success
// mark is added only after the build returns, so an exception leaves the callback without a
// payload being reported as successful.
void install_marketplace_payload_provider() {
  set_marketplace_payload_provider([](const Json& status) {
    Json payload = _build_strategy_marketplace_payload(status);
    payload["success"] = true;
    return payload;
  });
}

}  // namespace pelmora::dashboard
