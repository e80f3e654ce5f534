/*
 * Lines up competing scheduler records as layers and picks one as the effective answer. For
 * strategies, pj_layer_of reduces the runtime and fallback records to one ProjectionLayer shape,
 * _normalize_strategy_projection chooses a layer as a whole and fills its gaps from the configured
 * strategy and fixed defaults, and pj_shared_members writes the layers out under common member
 * names. The session scheduler works alike on its own records: one normaliser builds the runtime,
 * fallback and effective views, with the configured section filling in. Inputs that are not
 * objects become empty ones first, and no state survives a call.
 */
#include "dashboard/status/projections.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "dashboard/status/journals.hpp"
#include "dashboard/status/scheduler_records.hpp"

namespace pelmora::dashboard {

namespace {


// Swaps anything but an object for an empty one, so later lookups can assume an object. The result
// is a copy, independent of the input.
Json pj_obj(const Json& v) { return v.is_object() ? v : Json::object(); }
std::string pj_text_at(const Json& o, std::string_view key) { return _first_non_empty_str({base::json_at(o, key)}); }
bool pj_has(const Json& o, std::string_view key) { return base::json_find(o, key) != nullptr; }
bool pj_nonempty_map(const Json& v) { return v.is_object() && !v.empty(); }

// The values of one layer (runtime or fallback), before names and defaults.
struct ProjectionLayer {
  Json active_strategy_ids = Json::array();
  Json active_instance_ids = Json::array();
  // Empty text means unknown in all these strings; the choice of layer and the filling of defaults
  // both test for it.
  std::string selected_strategy, selected_instance;
  std::string winner_strategy, winner_instance;
  std::string mode, arbiter, reason;
  Json route = Json::object();
  Json direction_guard = Json::object();
  Json candidates = Json::array();
  Json router_weights = Json::object();
  Json strategy_weights = Json::object();
  Json instance_weights = Json::object();
  std::string route_family, allowed_side;
  Json selection, canonical, execution;
  Json policy_sources = Json::object();
  // The raw records are kept because pj_has_route_records tests them for emptiness to learn
  // whether the source supplied them; the normalised forms are built even from empty input.
  Json raw_selection = Json::object();
  Json raw_execution = Json::object();
};

// Picks the weights by the type of the record's own entry. A filled map wins; an absent or empty
// one defers to the route's router_weights; a value of another type, such as a list, tries the
// route's weights first. With route weights {x:1} and router_weights {x:2}, an own {} gives {x:2}
// and an own [] gives {x:1}.
Json pj_router_weights_of(const Json& record, const Json& route) {
  const Json* own = base::json_find(record, "router_weights");
  if (own && pj_nonempty_map(*own)) return *own;
  if (!own || own->is_object()) return base::json_map_at(route, "router_weights");
  const Json weights = base::json_map_at(route, "weights");
  return !weights.empty() ? weights : base::json_map_at(route, "router_weights");
}

// Builds one layer from record x. The runtime layer passes the active view, which fills members
// that x leaves empty; the fallback layer passes a null active and fallback = true, and looks for
// some lists under other keys instead. The selected ids must be settled before the selection and
// execution records are normalised, since both calls take them as arguments.
ProjectionLayer pj_layer_of(const Json& x, const Json* active, bool fallback) {
  ProjectionLayer l;
  l.route = base::json_map_at(x, "route");
  const Json a = active ? pj_obj(*active) : Json::object();
  l.active_strategy_ids = _clean_str_list(base::json_at(x, "active_strategy_ids"));
  if (l.active_strategy_ids.empty() && active) l.active_strategy_ids = _clean_str_list(base::json_at(a, "strategy_ids"));
  l.active_instance_ids = _clean_str_list(base::json_at(x, "active_instance_ids"));
  // The second place to look differs by layer: the fallback record has its own active_instances
  // list, while the runtime layer borrows instance_ids from the active view.
  if (l.active_instance_ids.empty())
    l.active_instance_ids =
        fallback ? _clean_str_list(base::json_at(x, "active_instances")) : _clean_str_list(base::json_at(a, "instance_ids"));
  std::tie(l.selected_strategy, l.selected_instance) = _resolve_scheduler_selected_fields(x);
  if (active) {
    // Strategy and instance are filled independently, so a strategy named by x can be paired with
    // an instance from the active view.
    if (l.selected_strategy.empty()) l.selected_strategy = pj_text_at(a, "selected_strategy_id");
    if (l.selected_instance.empty()) l.selected_instance = pj_text_at(a, "selected_instance_id");
  }
  // The winner comes from x alone. It can stay empty while the selected ids were filled from the
  // active view.
  std::tie(l.winner_strategy, l.winner_instance) = _resolve_scheduler_route_winner_fields(x);
  if (active) {
    l.mode = _first_non_empty_str({base::json_at(x, "mode"), base::json_at(a, "mode")});
    l.arbiter = _first_non_empty_str({base::json_at(x, "arbiter"), base::json_at(a, "arbiter")});
    l.reason = _first_non_empty_str({base::json_at(x, "reason"), base::json_at(a, "reason")});
  } else {
    l.mode = pj_text_at(x, "mode");
    l.arbiter = pj_text_at(x, "arbiter");
    l.reason = pj_text_at(x, "reason");
  }
  // The route's guard is used only when x has the key with a non-object value. An absent key, or
  // an empty object, does not fall through to the route.
  const Json* guard = base::json_find(x, "direction_guard");
  l.direction_guard =
      guard && !guard->is_object() ? base::json_map_at(l.route, "direction_guard") : base::json_map_at(x, "direction_guard");
  l.candidates = _clean_str_list(base::json_at(x, "candidate_strategy_ids"));
  // Only the fallback layer searches the route for candidates; a runtime layer without its own
  // list keeps an empty one.
  if (l.candidates.empty() && fallback) l.candidates = _clean_str_list(base::json_at(l.route, "candidate_strategy_ids"));
  l.router_weights = pj_router_weights_of(x, l.route);
  l.strategy_weights = base::json_map_at(x, "strategy_weights");
  l.instance_weights = base::json_map_at(x, "instance_weights");
  l.route_family = _first_non_empty_str({base::json_at(x, "route_family"), base::json_at(l.route, "route_family")});
  l.allowed_side = _first_non_empty_str({base::json_at(x, "allowed_side"), base::json_at(l.route, "allowed_side")});
  // Presence of the key decides, not its content: a selection in x that is empty or of the wrong
  // type becomes an empty object and hides the route's. The canonical market snapshot below
  // follows the same rule.
  l.raw_selection = pj_has(x, "selection") ? pj_obj(base::json_at(x, "selection")) : base::json_map_at(l.route, "selection");
  l.selection = _normalize_route_selection(l.raw_selection, l.selected_strategy, l.selected_instance);
  l.canonical = _normalize_canonical_market_snapshot(pj_has(x, "canonical_market_snapshot")
                                                         ? pj_obj(base::json_at(x, "canonical_market_snapshot"))
                                                         : base::json_map_at(l.route, "canonical_market_snapshot"));
  l.raw_execution = base::json_map_at(x, "execution_decision");
  l.execution = _normalize_execution_decision(l.raw_execution, l.route, l.selected_strategy, l.selected_instance);
  l.policy_sources = base::json_map_at(x, "policy_sources");
  return l;
}

// Tells whether the layer names anything active or selected. Winner ids are left out, so a winner
// alone does not count.
bool pj_has_ids(const ProjectionLayer& l) {
  return !l.active_strategy_ids.empty() || !l.active_instance_ids.empty() || !l.selected_strategy.empty() ||
         !l.selected_instance.empty();
}

// Tells whether the layer holds routing evidence beyond bare ids. The market snapshot is judged by
// its snapshotId because only its normalised form is kept.
bool pj_has_route_records(const ProjectionLayer& l) {
  return !l.route.empty() || !l.raw_selection.empty() || !base::json_text_or(l.canonical, "snapshotId").empty() ||
         !l.raw_execution.empty();
}

// The names stay parallel to ids, position by position, so an id without a name still takes a
// slot. Elements must be strings, as the string conversion fails on others; callers pass lists
// from _clean_str_list or the configured id.
Json pj_names_of(const Json& catalog, const Json& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(_strategy_name_from_catalog(catalog, id.get<std::string>(), ""));
  return out;
}

// The members every layer shares, in their order; `names` inserts the
// active names, `name_default` is the name of an empty id.
Json pj_shared_members(const ProjectionLayer& l, const Json& catalog, std::string_view name_default, bool names) {
  Json o = Json::object();
  o["mode"] = l.mode;
  o["arbiter"] = l.arbiter;
  o["reason"] = l.reason;
  o["activeStrategyIds"] = l.active_strategy_ids;
  if (names) o["activeStrategyNames"] = pj_names_of(catalog, l.active_strategy_ids);
  o["activeInstanceIds"] = l.active_instance_ids;
  const std::string selected_name = _strategy_name_from_catalog(catalog, l.selected_strategy, name_default);
  o["selectedStrategyId"] = l.selected_strategy;
  o["selectedStrategyName"] = selected_name;
  o["selectedInstanceId"] = l.selected_instance;
  // The actualCalled members repeat the selected ids; they are not looked up in the execution
  // decision.
  o["actualCalledStrategyId"] = l.selected_strategy;
  o["actualCalledStrategyName"] = selected_name;
  o["actualCalledInstanceId"] = l.selected_instance;
  o["routeWinnerStrategyId"] = l.winner_strategy;
  o["routeWinnerStrategyName"] = _strategy_name_from_catalog(catalog, l.winner_strategy, name_default);
  o["routeWinnerInstanceId"] = l.winner_instance;
  o["route"] = l.route;
  o["routeFamily"] = l.route_family;
  o["allowedSide"] = l.allowed_side;
  o["candidateStrategyIds"] = l.candidates;
  o["routerWeights"] = l.router_weights;
  o["directionGuard"] = l.direction_guard;
  o["strategyWeights"] = l.strategy_weights;
  o["instanceWeights"] = l.instance_weights;
  o["selection"] = l.selection;
  o["canonicalMarket"] = l.canonical;
  o["executionDecision"] = l.execution;
  o["policySources"] = l.policy_sources;
  return o;
}

// Keeps an absent answer apart from a refusal: a missing key gives null, a present one is reduced
// to true or false.
Json pj_bool_or_null(const Json& decision, std::string_view key) {
  const Json* v = base::json_find(decision, key);
  return v ? Json(base::json_truthy(*v)) : Json(nullptr);
}

// Reads the snake-case list and turns to the camel-case key when the cleaned result is empty, so
// an empty snake-case list does not hide a filled camel-case one.
Json pj_list_either(const Json& s, std::string_view snake, std::string_view camel) {
  Json l = _clean_str_list(base::json_at(s, snake));
  return l.empty() ? _clean_str_list(base::json_at(s, camel)) : l;
}

}  // namespace

Json _normalize_strategy_projection(const StrategyProjectionInputs& in) {
  const Json catalog = pj_obj(in.catalog);
  const Json r = pj_obj(in.runtime_scheduler);
  const Json f = pj_obj(in.scheduler_fallback);
  const Json a = pj_obj(in.runtime_active);
  const Json e = pj_obj(in.effective_payload);
  // One identifying mark is enough to treat r as a true scheduler snapshot: an id, a generation
  // time or a filled source_versions map. Without any, r is handled as a blackboard section, whose
  // bare ids carry less weight in the choice below.
  const bool real_snapshot =
      !r.empty() && (!pj_text_at(r, "snapshot_id").empty() || !pj_text_at(r, "generated_at").empty() ||
                     pj_nonempty_map(base::json_at(r, "source_versions")));

  // Configured layer.
  std::string configured_id, configured_source = "default";
  // Listed in order of precedence; the loop takes the first non-empty id along with its label. If
  // strategy_type is empty and the active view says s1, the result is s1 from
  // strategy_runtime_status. If all four are empty, the id stays empty and the source stays
  // default.
  const std::pair<std::string, const char*> sources[] = {
      {pj_text_at(e, "strategy_type"), "effective_params"},
      {pj_text_at(a, "strategy_id"), "strategy_runtime_status"},
      {pj_text_at(r, "selected_strategy_id"), "blackboard_scheduler"},
      {pj_text_at(f, "selected_strategy_id"), "effective_runtime_scheduler"},
  };
  for (const auto& [id, source] : sources)
    if (!id.empty()) {
      configured_id = id;
      configured_source = source;
      break;
    }
  const std::string configured_name = _strategy_name_from_catalog(catalog, configured_id);
  // A timestamp of 0 is treated like a missing one and gives empty text.
  const std::string effective_updated =
      in.effective_updated_at && *in.effective_updated_at != 0.0 ? _utc_iso_from_ts(*in.effective_updated_at) : "";

  // Only the runtime layer is given the active view, so the fallback layer shows strictly what f
  // contains.
  const ProjectionLayer runtime = pj_layer_of(r, &a, false);
  const ProjectionLayer fallback = pj_layer_of(f, nullptr, true);

  // Labels the origin of the runtime layer. An empty r fails the first two tests, which leaves the
  // active view as the only possible source; if that is empty too, the label stays none.
  std::string runtime_source = "none";
  if (real_snapshot)
    runtime_source = "runtime_scheduler_snapshot";
  else if (!r.empty() &&
           (pj_has_ids(runtime) || !runtime.mode.empty() || !runtime.arbiter.empty() || !runtime.reason.empty() ||
            !runtime.route.empty() || !runtime.direction_guard.empty() || !runtime.candidates.empty() ||
            !runtime.router_weights.empty() || !runtime.strategy_weights.empty() || !runtime.instance_weights.empty()))
    runtime_source = "blackboard_scheduler";
  else if (!a.empty())
    runtime_source = "strategy_runtime_status";
  const std::string fallback_source = f.empty() ? "none" : "effective_runtime_scheduler";

  // Chooses the layer behind the effective answer. Runtime wins with route records, or with ids if
  // r is a true snapshot; otherwise the fallback wins with either kind of evidence. A blackboard
  // section holding nothing but a selected strategy therefore yields to a fallback that has ids,
  // and to configured when the fallback is empty.
  std::string bundle = "configured";
  if (pj_has_route_records(runtime) || (real_snapshot && pj_has_ids(runtime)))
    bundle = "runtime";
  else if (pj_has_ids(fallback) || pj_has_route_records(fallback))
    bundle = "fallback";

  ProjectionLayer eff;
  // No scheduler record qualified, so the layer is built from the configured id and fixed
  // defaults. The normalisers still run on empty objects, because the unset Json members would
  // otherwise go out as null.
  if (bundle == "configured") {
    if (!configured_id.empty()) eff.active_strategy_ids.push_back(configured_id);
    eff.mode = "multi_active";
    eff.arbiter = "allocation-weighted";
    eff.reason = "allocation-weighted";
    eff.selection = _normalize_route_selection(Json::object());
    eff.canonical = _normalize_canonical_market_snapshot(Json::object());
    eff.execution = _normalize_execution_decision(Json::object());
  } else {
    // The layer is copied whole, never merged with the other one, so route, selection and
    // execution in the answer describe the same source. Only empty members are filled afterwards.
    eff = bundle == "runtime" ? runtime : fallback;
    if (eff.active_strategy_ids.empty() && !configured_id.empty()) eff.active_strategy_ids.push_back(configured_id);
    if (eff.mode.empty()) eff.mode = "multi_active";
    if (eff.arbiter.empty()) eff.arbiter = "allocation-weighted";
    // Must follow the arbiter default: the reason repeats the arbiter, and in the opposite order
    // it could stay empty.
    if (eff.reason.empty()) eff.reason = eff.arbiter;
  }

  Json field_sources = Json::object();
  // Provenance is given per bundle, not traced per value: with a runtime or fallback bundle each
  // listed field carries the bundle's name. The configured bundle is split up, because its mode,
  // arbiter and reason are constants and its remaining records are empty.
  for (const char* key :
       {"activeStrategyIds", "activeInstanceIds", "selectedStrategyId", "selectedInstanceId", "mode", "arbiter",
        "reason", "route", "selection", "canonicalMarket", "executionDecision", "policySources"}) {
    std::string v = bundle;
    if (bundle == "configured") {
      const std::string k = key;
      v = k == "activeStrategyIds" || k == "selectedStrategyId" ? "configured"
          : k == "mode" || k == "arbiter" || k == "reason"      ? "default"
                                                                : "none";
    }
    field_sources[key] = v;
  }
  // One match is enough: active ids [s1, s2] against a loaded set [s2] give true. An unknown set,
  // passed as null, leaves this false, so false does not prove that the strategy is absent.
  bool loaded = false;
  if (in.loaded_set.is_array())
    for (const auto& id : eff.active_strategy_ids)
      loaded |= std::find(in.loaded_set.begin(), in.loaded_set.end(), id) != in.loaded_set.end();

  // These describe r whichever layer wins, so the effective block can carry a runtime snapshotId
  // while its sourceLayer says fallback.
  const std::string snapshot_id = base::json_text_or(r, "snapshot_id");
  const std::string generated_at = base::json_text_or(r, "generated_at");
  const Json source_versions = base::json_map_at(r, "source_versions");

  Json configured = Json::object();
  configured["strategyId"] = configured_id;
  configured["strategyName"] = configured_name;
  configured["configRevision"] = in.config_revision;
  configured["effectiveUpdatedAt"] = effective_updated;
  configured["source"] = configured_source;
  configured["runtimeLoaded"] = loaded;

  // The runtime and fallback views show the layers before defaults, with an empty default name and
  // no name list, so gaps in a source stay visible. Only the effective view gets the filled layer.
  Json runtime_out = pj_shared_members(runtime, catalog, "", false);
  runtime_out["source"] = runtime_source;
  runtime_out["snapshotId"] = snapshot_id;
  runtime_out["generatedAt"] = generated_at;
  runtime_out["sourceVersions"] = source_versions;

  Json fallback_out = pj_shared_members(fallback, catalog, "", false);
  fallback_out["updatedAt"] = base::json_text(base::json_at(f, "updated_at"));
  fallback_out["source"] = fallback_source;

  Json effective = pj_shared_members(eff, catalog, "未知策略", true);
  effective["runtimeLoaded"] = loaded;
  effective["sourceLayer"] = bundle;
  effective["fieldSources"] = field_sources;
  effective["snapshotId"] = snapshot_id;
  effective["generatedAt"] = generated_at;
  effective["sourceVersions"] = source_versions;

  // A flat digest of the other blocks. strategyId and strategyName are the configured strategy,
  // while the effectiveStrategy members repeat the effective selected one, so the two can differ.
  // It copies out of effective, which therefore has to be complete by now.
  Json current = Json::object();
  current["strategyId"] = configured_id;
  current["strategyName"] = configured_name;
  current["activeStrategyIds"] = effective["activeStrategyIds"];
  current["activeInstanceIds"] = effective["activeInstanceIds"];
  current["mode"] = effective["mode"];
  current["arbiter"] = effective["arbiter"];
  current["selectedStrategyId"] = effective["selectedStrategyId"];
  current["selectedInstanceId"] = effective["selectedInstanceId"];
  current["actualCalledStrategyId"] = effective["actualCalledStrategyId"];
  current["actualCalledStrategyName"] = effective["actualCalledStrategyName"];
  current["actualCalledInstanceId"] = effective["actualCalledInstanceId"];
  current["routeWinnerStrategyId"] = effective["routeWinnerStrategyId"];
  current["routeWinnerStrategyName"] = effective["routeWinnerStrategyName"];
  current["routeWinnerInstanceId"] = effective["routeWinnerInstanceId"];
  current["effectiveStrategyId"] = effective["selectedStrategyId"];
  current["effectiveStrategyName"] = effective["selectedStrategyName"];
  current["configRevision"] = in.config_revision;
  current["runtimeLoaded"] = loaded;
  current["effectiveUpdatedAt"] = effective_updated;
  current["sourceLayer"] = bundle;
  current["configuredSource"] = configured_source;
  current["runtimeSource"] = runtime_source;
  current["fallbackSource"] = fallback_source;
  current["routeFamily"] = effective["routeFamily"];
  current["allowedSide"] = effective["allowedSide"];
  current["reason"] = effective["reason"];
  current["selection"] = effective["selection"];
  // Read from the chosen layer's route, which is empty for the configured bundle.
  current["marketContext"] = base::json_map_at(eff.route, "market_context");
  current["regimeAudit"] = Json::object();
  current["executionDecision"] = effective["executionDecision"];

  return Json{{"configured", configured},
              {"runtime", runtime_out},
              {"fallback", fallback_out},
              {"effective", effective},
              {"current", current}};
}

// Merges one session record with the configured section into a fixed set of members. State comes
// from the record, policies from the configuration, and source is only a label that the caller
// supplies. An empty record is valid and gives the configured values plus defaults.
Json _normalize_session_scheduler_state(const Json& raw_scheduler, const Json& configured_scheduler,
                                        std::string_view source) {
  const Json s = pj_obj(raw_scheduler);
  const Json c = pj_obj(configured_scheduler);
  Json out = Json::object();
  // The record's enabled wins whenever the key exists, so an explicit false overrides a configured
  // true.
  out["enabled"] =
      pj_has(s, "enabled") ? base::json_truthy(base::json_at(s, "enabled")) : base::json_truthy(base::json_at(c, "enabled"));
  out["mode"] = _first_non_empty_str({base::json_at(s, "mode"), base::json_at(c, "mode"), Json("soft_weight")});
  out["currentSession"] = _first_non_empty_str({base::json_at(s, "current_session"), base::json_at(s, "currentSession")});
  out["currentSessionProfile"] =
      _first_non_empty_str({base::json_at(s, "current_session_profile"), base::json_at(s, "currentSessionProfile")});
  // The camel-case key is consulted only when current_policy exists but is not an object; an
  // absent current_policy does not lead to it.
  const Json* policy = base::json_find(s, "current_policy");
  out["currentPolicy"] =
      policy && !policy->is_object() ? base::json_map_at(s, "currentPolicy") : base::json_map_at(s, "current_policy");
  out["qualifiedStrategyIds"] = pj_list_either(s, "qualified_strategy_ids", "qualifiedStrategyIds");
  out["blockedStrategyIds"] = pj_list_either(s, "blocked_strategy_ids", "blockedStrategyIds");
  out["candidateStrategyIds"] = pj_list_either(s, "candidate_strategy_ids", "candidateStrategyIds");
  Json allowed = pj_list_either(s, "user_allowed_sessions", "userAllowedSessions");
  // Only a non-empty list from the record overrides the configuration: an empty user list with
  // configured [asia] still gives [asia]. The blocked sessions work the same way.
  out["allowedSessions"] = allowed.empty() ? _clean_str_list(base::json_at(c, "allowed_sessions")) : allowed;
  Json blocked = pj_list_either(s, "user_blocked_sessions", "userBlockedSessions");
  out["blockedSessions"] = blocked.empty() ? _clean_str_list(base::json_at(c, "blocked_sessions")) : blocked;
  // These two come from the configuration only; entries of the same name in the record are
  // ignored.
  out["defaultWhenDisabled"] = base::json_map_at(c, "default_when_disabled");
  out["policies"] = base::json_map_at(c, "policies");
  const Json decision = base::json_map_at(s, "decision");
  out["decision"] = Json{{"allowEntry", pj_bool_or_null(decision, "allow_entry")},
                         {"allowExit", pj_bool_or_null(decision, "allow_exit")},
                         {"allowAddPosition", pj_bool_or_null(decision, "allow_add_position")},
                         {"reduceOnly", pj_bool_or_null(decision, "reduce_only")},
                         {"reasonCode", base::json_text(base::json_at(decision, "reason_code"))},
                         {"reasonText", base::json_text(base::json_at(decision, "reason_text"))}};
  out["source"] = std::string(source);
  // A non-empty record is not enough; it must also hold a session, a decision, a policy or a
  // strategy list. enabled, mode and the session lists are left out of the test because they can
  // be filled from the configuration or a default.
  const bool runtime_state = !s.empty() && (!out["currentSession"].get<std::string>().empty() || !decision.empty() ||
                                            !out["currentPolicy"].empty() || !out["qualifiedStrategyIds"].empty() ||
                                            !out["blockedStrategyIds"].empty() || !out["candidateStrategyIds"].empty());
  out["hasRuntimeState"] = runtime_state;
  return out;
}

Json _build_session_scheduler_projection(const Json& decision_policy, const Json& runtime_scheduler,
                                         const Json& scheduler_fallback) {
  const Json c = base::json_map_at(pj_obj(decision_policy), "session_scheduler");
  const Json rs = base::json_map_at(pj_obj(runtime_scheduler), "session_scheduler");
  const Json fs = base::json_map_at(pj_obj(scheduler_fallback), "session_scheduler");
  Json configured = Json::object();
  configured["enabled"] = base::json_truthy(base::json_at(c, "enabled"));
  configured["mode"] = _first_non_empty_str({base::json_at(c, "mode"), Json("soft_weight")});
  configured["allowedSessions"] = _clean_str_list(base::json_at(c, "allowed_sessions"));
  configured["blockedSessions"] = _clean_str_list(base::json_at(c, "blocked_sessions"));
  configured["defaultWhenDisabled"] = base::json_map_at(c, "default_when_disabled");
  configured["policies"] = base::json_map_at(c, "policies");
  // The first non-empty record wins, runtime before fallback. This order must match the argument
  // choice on the next statement, or the label would name a different source from the data.
  const std::string effective_source = !rs.empty()   ? "runtime_scheduler_snapshot"
                                       : !fs.empty() ? "effective_runtime_scheduler"
                                                     : "configured";
  // When both records are empty this passes the empty fs, so the result consists of configured
  // values and defaults, in line with the configured label.
  const Json effective = _normalize_session_scheduler_state(!rs.empty() ? rs : fs, c, effective_source);
  Json summary = Json::object();
  summary["enabled"] = effective["enabled"];
  summary["mode"] = _first_non_empty_str({effective["mode"], Json("soft_weight")});
  summary["currentSession"] = effective["currentSession"];
  summary["currentSessionProfile"] = effective["currentSessionProfile"];
  // effective is const, so a lookup cannot create a missing member; each key read here has to be
  // one that the normaliser sets. allowEntry and reduceOnly may be null, meaning that no decision
  // was reported.
  summary["allowEntry"] = effective["decision"]["allowEntry"];
  summary["reduceOnly"] = effective["decision"]["reduceOnly"];
  summary["reasonCode"] = effective["decision"]["reasonCode"];
  summary["reasonText"] = effective["decision"]["reasonText"];
  summary["qualifiedStrategyCount"] = static_cast<long long>(effective["qualifiedStrategyIds"].size());
  summary["blockedStrategyCount"] = static_cast<long long>(effective["blockedStrategyIds"].size());
  summary["candidateStrategyCount"] = static_cast<long long>(effective["candidateStrategyIds"].size());
  summary["sourceLayer"] = effective_source;
  // The runtime and fallback views are normalised even from empty records, so they can show
  // configured values such as enabled and mode. Their source none and hasRuntimeState false tell
  // such a view from one backed by a record.
  return Json{
      {"configured", configured},
      {"runtime", _normalize_session_scheduler_state(rs, c, rs.empty() ? "none" : "runtime_scheduler_snapshot")},
      {"fallback", _normalize_session_scheduler_state(fs, c, fs.empty() ? "none" : "effective_runtime_scheduler")},
      {"effective", effective},
      {"summary", summary}};
}

}  // namespace pelmora::dashboard
