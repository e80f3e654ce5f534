/*
 * Turns a scheduler snapshot into a routed one: which strategies' instances stay, what weight they
 * carry and which instance owns the entry. The route is built first; a blocked route, or a list of
 * at most one instance, ends the work early. Otherwise instances are grouped by strategy,
 * candidates are ordered or rescued, governed by performance, cleared of conflicts, weighted,
 * scored and selected. The route object travels through these steps and collects their results.
 * The groups point into the instance list, so that list must stay untouched until the weighted
 * copies exist. Between calls a mutex-guarded memo keeps the running instances of the last state.
 */
#include "routing/routed_snapshot.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/json_build.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "risk/intelligence_hub.hpp"
#include "risk/strategy_market_fit.hpp"
#include "routing/decision_policy.hpp"
#include "routing/performance_profile.hpp"
#include "routing/routing_log.hpp"
#include "routing/scheduler_snapshot.hpp"
#include "routing/strategy_route.hpp"
#include "strategy/strategy_contracts.hpp"
#include "strategy/unified_state.hpp"

namespace pelmora::routing {

namespace fs = std::filesystem;

namespace {

// Given to rows whose strategy is not in the route order, so that they sort behind the listed
// ones.
constexpr int kRoutedUnlistedPriority = 10000;

// Returns either the value itself or one static empty object, so callers can look up keys without
// a null check. The reference into `v` lasts only as long as `v` does.
const Json& routed_obj(const Json& v) {
  static const Json kEmpty = Json::object();
  return v.is_object() ? v : kEmpty;
}

const Json& routed_map(const Json& obj, const char* key) {
  const Json* v = obj.is_object() ? base::json_find(obj, key) : nullptr;
  // The temporary null is not an object, so this branch yields the static empty object and no
  // reference to the temporary gets out.
  return v ? routed_obj(*v) : routed_obj(Json());
}

// An absent key and a stored 0 both read as 0.0; callers that give 0 a meaning of its own cannot
// tell the two apart.
double routed_number(const Json& obj, const char* key) {
  const Json* v = obj.is_object() ? base::json_find(obj, key) : nullptr;
  return v ? _safe_float(*v, 0.0) : 0.0;
}

bool routed_contains(const StrategyIds& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

double routed_r4(double v) { return base::round_half_even(v, 4); }
double routed_r6(double v) { return base::round_half_even(v, 6); }

// Key by key into room made for all of them (and `extra` more): a nested
// initialiser list copies every value twice.
Json routed_empty_selection(const char* reason, std::size_t extra = 0) {
  Json out = Json::object();
  // Seven is the number of members appended below. A further member needs a higher number here, or
  // the append may have to move the earlier ones.
  out.get_ref<Json::object_t&>().reserve(7 + extra);
  base::json_append_new_member(out, "passed", Json(false));
  base::json_append_new_member(out, "reason", Json(reason));
  base::json_append_new_member(out, "winner_strategy_id", Json(""));
  base::json_append_new_member(out, "winner_instance_id", Json(""));
  base::json_append_new_member(out, "winner_score", Json(0.0));
  base::json_append_new_member(out, "runner_up_score", Json(0.0));
  base::json_append_new_member(out, "selection_margin", Json(0.0));
  return out;
}

// Instance records of the unified state, for a snapshot without instances: the active ones, else
// every record.
Json routed_instances_from_state(const Json& scheduler_snapshot) {
  Json out = Json::array();
  try {
    // The shared pointer has to outlive the loops, because `instances` and its iterators refer
    // into the state.
    const std::shared_ptr<const Json> state = _read_unified_state_shared(false);
    const Json& instances = base::json_map_at(*state, "instances");
    std::set<std::string> active;
    for (const std::string& id : route_id_list(scheduler_snapshot.value("active_instance_ids", Json::array())))
      if (!base::trim(id).empty()) active.insert(base::trim(id));
    // Used only when the snapshot names no active id: the state's own status decides, compared
    // without regard to case or surrounding blanks.
    if (active.empty())
      for (auto it = instances.begin(); it != instances.end(); ++it)
        if (base::to_lower(base::trim(base::json_text_or(it.value(), "status"))) == "running")
          active.insert(base::trim(it.key()));
    for (auto it = instances.begin(); it != instances.end(); ++it) {
      if (!it.value().is_object()) continue;
      std::string id = base::trim(base::json_text_or(it.value(), "instance_id"));
      // A record without an id of its own is known by its key in the map.
      if (id.empty()) id = base::trim(it.key());
      if (active.empty() || active.count(id)) out.push_back(it.value());
    }
  } catch (const std::exception& e) {
    // No instances: the snapshot routes what it has.
    base::log_warning_once(std::string("routing could not read the unified strategy state: ") + e.what());
    // `out` may already hold some records when the exception comes; a fresh array keeps a partial
    // list from being routed.
    return Json::array();
  }
  return out;
}

}  // namespace

// Sorts a strategy into excluded, downweighted, favoured or untouched. The row is looked up by the
// lower-cased id, so the bucket's keys must be lower case. Without a row the decision is "neutral"
// and the multiplier 1.0, which leaves the strategy untouched.
RouteGovernance _govern_route_strategy(const Json& strategy_bucket, const std::string& strategy_id) {
  const Json& row = routed_map(strategy_bucket, base::to_lower(strategy_id).c_str());
  std::string decision = base::to_lower(base::trim(base::json_text_or(row, "decision")));
  if (decision.empty()) decision = "neutral";
  double multiplier = routed_number(row, "live_multiplier");
  if (multiplier == 0.0) multiplier = 1.0;  // absent or 0
  // This comes after the test for 0, so a negative multiplier ends at 0 and is excluded below,
  // while a stored 0 has already become 1.0.
  multiplier = std::max(0.0, multiplier);
  const std::string reason = base::trim(base::json_text_or(row, "reason"));
  Json control = Json{{"decision", decision}, {"live_multiplier", routed_r4(multiplier)}, {"reason", reason}};
  // `control` stays null for a strategy left untouched; `routed_govern` takes that as nothing to
  // record.
  RouteGovernance g;
  // The order of the branches lets the multiplier overrule the decision: "favor" with 0.03 is
  // excluded, "favor" with 0.8 is downweighted, and "favor" with 1.2 stays favoured. A "neutral"
  // strategy at 1.2 falls through all of them, so its multiplier is not applied.
  if (decision == "block" || multiplier <= 0.05) {
    g.excluded = true;
    g.exclusion_reason = reason.empty() ? "performance_block" : reason;
    control["candidate_action"] = "pause";
    g.control = std::move(control);
  } else if (decision == "downweight" || multiplier < 1.0) {
    g.downweighted = true;
    control["candidate_action"] = "downweight";
    g.control = std::move(control);
  } else if (decision == "favor") {
    control["candidate_action"] = "favor";
    g.control = std::move(control);
  }
  return g;
}

// Gives two parallel lists in the order of `kept`. Execution weights are shares taken by place in
// `kept`; route weights are the raw rank weights by place in `positions`. With positions a, b, c,
// kept a, c and rank weights 0.5, 0.3, 0.2, execution is 0.625 and 0.375, while route is 0.5 and
// 0.2.
RouteWeights _resolve_route_weights(const StrategyIds& kept, const StrategyIds& positions, const Json& rank_weights,
                                    const Json& survival_controls) {
  RouteWeights out;
  out.execution = _resolve_rank_weights(rank_weights, static_cast<int>(kept.size()));
  bool any_route_weight = false;
  for (const std::string& id : kept) {
    const auto pos = static_cast<std::size_t>(std::find(positions.begin(), positions.end(), id) - positions.begin());
    double w = rank_weights.is_array() && pos < rank_weights.size() ? _safe_float(rank_weights[pos], 0.0) : 0.0;
    w = routed_r6(std::max(0.0, w));
    any_route_weight = any_route_weight || w > 0.0;
    out.route.push_back(w);
  }
  // When no kept strategy has a positive rank weight, the route list would be all zeros, so it
  // takes over the execution shares.
  if (!any_route_weight) out.route = out.execution;
  if (survival_controls.is_object() && !survival_controls.empty()) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const Json* control = base::json_find(survival_controls, kept[i]);
      if (!control) continue;
      // A control without a multiplier reads as 0 and wipes out both weights.
      // `_govern_route_strategy` writes the multiplier into the controls it makes, which keeps
      // that from happening here.
      const double m = routed_number(*control, "live_multiplier");
      if (m == 1.0) continue;
      out.execution[i] = routed_r6(out.execution[i] * m);
      out.route[i] = routed_r6(out.route[i] * m);
    }
    // Only the execution weights are brought back to a sum of about 1. Continuing the example with
    // a multiplier of 0.5 on c, execution goes from 0.625 and 0.1875 to 0.769231 and 0.230769,
    // while route stays at 0.5 and 0.1. A lone strategy gets back to 1.0, so its cut shows in the
    // route weight alone.
    double total = 0.0;
    for (double w : out.execution)
      if (w > 0.0) total += w;
    if (total > 0.0)
      for (double& w : out.execution) w = routed_r6(w / total);
  }
  return out;
}

namespace {

// The members' copies with their weights, each copy's `strategy_id` set to
// `strategy_id` first when one is given.
Json routed_weigh_members(const std::vector<const Json*>& members, double base_weight,
                          const std::string* strategy_id) {
  auto own_weight = [](const Json& inst) {
    // The presence of `weight` decides, not its value: a `weight` of 0 does not fall back to
    // `allocation`.
    const Json* w = inst.contains("weight") ? base::json_find(inst, "weight") : base::json_find(inst, "allocation");
    return std::max(0.0, w ? _safe_float(*w, 0.0) : 0.0);
  };
  Json out = Json::array();
  double divisor = 0.0;
  for (const Json* m : members) divisor += own_weight(*m);
  // No member has a positive weight, so each counts as 1 and they share equally. A base weight of
  // 0.6 gives two such members 0.3 each; own weights of 2 and 1 would give 0.4 and 0.2. With no
  // members the divisor is 0, but the loop that divides does not run.
  if (divisor <= 0.0) divisor = static_cast<double>(members.size());
  for (const Json* m : members) {
    const double own = own_weight(*m);
    // The members are read in place and may belong to the shared running list, so the new weight
    // goes into a copy.
    Json copy = *m;
    if (strategy_id) copy["strategy_id"] = *strategy_id;
    copy["weight"] = routed_r6(base_weight * (own > 0.0 ? own : 1.0) / divisor);
    out.push_back(std::move(copy));
  }
  return out;
}

// Strategies whose first instance shares its sorted conflict groups with an
// earlier strategy's (and does not allow stacking) are suppressed in favour
// of that one; `first_of(id)` is the strategy's first instance.
template <class FirstOf>
std::pair<StrategyIds, Json> routed_dedupe(const StrategyIds& strategy_ids, const FirstOf& first_of) {
  StrategyIds kept;
  Json suppressed = Json::object();
  std::map<std::vector<std::string>, std::string> owners;
  // The order of the ids decides who wins: the first strategy with a signature owns it, and later
  // ones are recorded against that owner. Callers therefore pass the best candidate first.
  for (const std::string& id : strategy_ids) {
    InstanceRouteMeta meta = _instance_route_meta(first_of(id));
    std::vector<std::string> signature = std::move(meta.conflict_groups);
    // Sorting makes the same groups in a different order compare equal. The whole list is the
    // signature, so a strategy in groups x and y does not conflict with one in x alone.
    std::sort(signature.begin(), signature.end());
    // A strategy that allows stacking, or has no groups, is kept and does not become an owner
    // either, so it suppresses nobody after it.
    if (!signature.empty() && !meta.allow_same_group_stack) {
      auto owner = owners.find(signature);
      if (owner != owners.end()) {
        suppressed[id] = owner->second;
        continue;
      }
      owners.emplace(std::move(signature), id);
    }
    kept.push_back(id);
  }
  return {kept, suppressed};
}

// Static because the lookups for a first instance return a reference, which must still be valid
// after they return.
const Json& routed_no_instance() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

}  // namespace

Json _weight_strategy_instances(const Json& members, double base_weight) {
  if (!members.is_array()) return Json::array();
  std::vector<const Json*> all;
  all.reserve(members.size());
  for (const Json& m : members) all.push_back(&m);
  // The null id leaves each copy's `strategy_id` as it was; the routing path passes the canonical
  // id instead.
  return routed_weigh_members(all, base_weight, nullptr);
}

// The texts are compared as given, so callers pass them trimmed and in the expected case. "trend"
// in RANGING gives just "range", "trend" in TRANSITION gives all three families, and other regimes
// leave "trend" alone. The list is never empty, which `routed_rescue_candidates` relies on when it
// takes the first family.
std::vector<std::string> _route_rescue_families(const std::string& route_family, const std::string& regime) {
  std::string fallback_family = route_family;
  if (route_family == "trend" && (regime == "RANGING" || regime == "TRANSITION")) fallback_family = "range";
  if (fallback_family == "uncertain" || fallback_family.empty() || regime == "TRANSITION")
    return {"uncertain", "range", "trend"};
  return {fallback_family};
}

bool _route_prefers_candidate_pool(std::string_view route_family) {
  const std::string f = base::to_lower(base::trim(route_family));
  return f == "range" || f == "uncertain" || f == "range_loosening";
}

InstanceRouteMeta _instance_route_meta(const Json& instance) {
  const Json& tmpl = routed_map(instance, "template_snapshot");
  const Json& contract = routed_map(tmpl, "coordination_contract");
  InstanceRouteMeta meta;
  // The key's presence in the template decides. A template that holds the key with a null or a
  // non-list value yields no groups, and the contract is not consulted.
  const Json* groups = tmpl.contains("conflict_groups") ? base::json_find(tmpl, "conflict_groups")
                                                         : base::json_find(contract, "conflict_groups");
  if (groups && groups->is_array())
    for (const Json& g : *groups) {
      if (g.is_null()) continue;
      // Trimmed and lower-cased so that differently written group names still give equal
      // signatures.
      std::string s = base::to_lower(base::trim(base::json_text(g)));
      if (!s.empty()) meta.conflict_groups.push_back(std::move(s));
    }
  const Json* stack = tmpl.contains("allow_same_group_stack") ? base::json_find(tmpl, "allow_same_group_stack")
                                                               : base::json_find(contract, "allow_same_group_stack");
  meta.allow_same_group_stack = stack && base::json_truthy(*stack);
  return meta;
}

// Runs the shared deduplication over a JSON map of strategy id to instance list. Ids are looked up
// as they are passed, so they must be spelled like the map's keys. A strategy without instances
// has no conflict groups and is therefore kept.
std::pair<StrategyIds, Json> _dedupe_route_candidates_by_conflict_signature(const StrategyIds& strategy_ids,
                                                                            const Json& available_by_strategy) {
  return routed_dedupe(strategy_ids, [&](const std::string& id) -> const Json& {
    const Json* group = available_by_strategy.is_object() ? base::json_find(available_by_strategy, id) : nullptr;
    return group && group->is_array() && !group->empty() ? (*group)[0] : routed_no_instance();
  });
}

// Picks the winner by route order first and by score only within one strategy's place. With the
// order a, b and final scores 0.4 for a and 0.9 for b, a wins; the runner-up score is 0.9 and the
// margin is held at 0 instead of -0.5.
Json _select_route_order_strategy(const StrategyIds& ordered_strategies, const Json& selection_rows) {
  std::map<std::string, int> priority;
  for (std::size_t i = 0; i < ordered_strategies.size(); ++i)
    priority[strategy::canonical_strategy_id(ordered_strategies[i])] = static_cast<int>(i);
  struct Ranked {
    int priority;
    double final_score, health, signal;
    std::string instance_id;
    // Points into `selection_rows`, so the ranking does not copy the rows until the result is
    // built.
    const Json* row;
  };
  std::vector<Ranked> eligible;
  if (selection_rows.is_array())
    for (const Json& row : selection_rows) {
      if (!row.is_object()) continue;
      const Json* e = base::json_find(row, "eligible");
      // Only a JSON true counts; a 1 or the text "true" leaves the row out.
      if (!e || !e->is_boolean() || !e->get<bool>()) continue;
      auto p = priority.find(strategy::canonical_strategy_id(base::trim(base::json_text_or(row, "strategy_id"))));
      eligible.push_back(Ranked{p == priority.end() ? kRoutedUnlistedPriority : p->second,
                                routed_number(row, "final_score"), routed_number(row, "health_score"),
                                routed_number(row, "signal_score"), base::trim(base::json_text_or(row, "instance_id")),
                                &row});
    }
  // Rows that tie on all these keys keep the order they came in, which makes the choice repeatable
  // for the same input.
  std::stable_sort(eligible.begin(), eligible.end(), [](const Ranked& a, const Ranked& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.final_score != b.final_score) return a.final_score > b.final_score;
    if (a.health != b.health) return a.health > b.health;
    if (a.signal != b.signal) return a.signal > b.signal;
    return a.instance_id < b.instance_id;
  });
  if (eligible.empty()) {
    Json out = routed_empty_selection("NO_ROUTE_ORDER_CANDIDATE", 2);
    out["ranked_candidates"] = Json::array();
    out["selection_mode"] = "route_order";
    return out;
  }
  const Ranked& winner = eligible.front();
  const double winner_score = routed_r4(winner.final_score);
  // The runner-up is the second row of the ranking, not the second-best score, and may be another
  // instance of the winning strategy.
  const double runner_up = eligible.size() > 1 ? routed_r4(eligible[1].final_score) : 0.0;
  Json ranked = Json::array();
  for (const Ranked& r : eligible) ranked.push_back(*r.row);
  return Json{{"passed", true},
              {"reason", "ROUTE_ORDER_SELECTED"},
              {"winner_strategy_id", base::trim(base::json_text_or(*winner.row, "strategy_id"))},
              {"winner_instance_id", winner.instance_id},
              {"winner_score", winner_score},
              {"runner_up_score", runner_up},
              {"selection_margin", routed_r4(std::max(0.0, winner_score - runner_up))},
              {"ranked_candidates", std::move(ranked)},
              {"selection_mode", "route_order"}};
}

// Builds one scored row per routed instance and hands them to `_select_route_order_strategy`.
// Scores settle the order among instances of one strategy, while `kept_strategies` settles it
// between strategies.
Json _score_and_select_route_order(const Json& routed_instances, const StrategyIds& kept_strategies,
                                   const Json& route, const fs::path& project_root) {
  const std::string family = base::trim(base::json_text_or(route, "route_family"));
  const std::string regime = base::trim(base::json_text_or(route, "regime"));
  const double regime_confidence = routed_number(route, "regime_confidence");
  const std::string bucket = base::trim(base::json_text_or(route, "session_bucket"));
  const Json& canonical = routed_map(route, "canonical_market_snapshot");

  // Health of the routed instances, from the closures under the runtime
  // root.
  risk::HealthMap health;
  // Without a runtime root the health map stays empty, and the rows use the neutral values below.
  if (!project_root.empty()) {
    try {
      std::vector<Json> instances;
      if (routed_instances.is_array())
        for (const Json& i : routed_instances) instances.push_back(i);
      health = risk::get_intelligence_hub().refresh_all(project_root, instances);
    } catch (const std::exception& e) {
      // Every instance is scored without health.
      base::log_warning_once(std::string("instance health unavailable for routing: ") + e.what());
      health.clear();
    }
  }

  // The rows.
  Json rows = Json::array();
  if (routed_instances.is_array())
    for (const Json& instance : routed_instances) {
      const std::string instance_id = base::trim(base::json_text_or(instance, "instance_id"));
      const std::string sid = strategy::canonical_strategy_id(base::trim(base::json_text_or(instance, "strategy_id")));
      const risk::MarketFit fit =
          risk::evaluate_strategy_market_fit(strategy::get_strategy_runtime_contract(sid).to_json(), canonical);
      const strategy::CompatibilityResult compat =
          strategy::is_strategy_regime_compatible(sid, regime, regime_confidence, bucket, family);
      auto h = health.find(instance_id);
      const bool has_health = h != health.end();
      // The health score is divided by 100 to put it on the scale of the 0.5 default. A score of 0
      // is treated like missing health and also gives 0.5.
      const double health_score = has_health && h->second.score != 0.0 ? h->second.score / 100.0 : 0.5;
      // Missing or zero regime fitness falls back to the market fit, so both halves of the signal
      // score are then the same number.
      const double regime_fit =
          has_health && h->second.current_regime_fitness != 0.0 ? h->second.current_regime_fitness : fit.fit_score;
      std::string suggested = has_health ? base::trim(h->second.suggested_action) : std::string();
      if (suggested.empty()) suggested = "normal";
      // A row is eligible only if the market fit, the regime check and the health advice all
      // agree. For a fit of 0.8 without health data the final score is 0.45 * 0.8 + 0.3 * 0.5 +
      // 0.25 * 0.8 = 0.71, and the signal score is 0.8. Ineligible rows are kept with their
      // reasons, but the selection passes over them.
      rows.push_back(Json{
          {"instance_id", instance_id},
          {"strategy_id", sid},
          {"eligible", fit.eligible && compat.ok && suggested != "shadow_only"},
          {"route_family", family},
          {"route_fit_score", routed_r4(strategy::strategy_route_family_alignment(sid, family))},
          {"route_priority", strategy::strategy_type_priority_for_route(sid, family)},
          {"fit_score", routed_r4(fit.fit_score)},
          {"health_score", routed_r4(health_score)},
          {"signal_score", routed_r4((fit.fit_score + regime_fit) / 2.0)},
          {"final_score", routed_r4(0.45 * fit.fit_score + 0.3 * health_score + 0.25 * regime_fit)},
          {"reasons", Json(fit.reasons)},
          {"runtime_compatible", compat.ok},
          {"runtime_reason", compat.ok ? std::string() : compat.reason},
          {"suggested_action", suggested},
      });
    }

  // The winner, and its trace under the runtime root.
  Json selection = _select_route_order_strategy(kept_strategies, rows);
  // The trace is written for a failed selection too, and the row count includes the ineligible
  // rows.
  _trace_selection_state(project_root, "route_scheduler_snapshot", route, selection,
                         Json{{"ordered_strategies", Json(kept_strategies)},
                              {"selection_rows_count", static_cast<long long>(rows.size())}});
  return selection;
}

namespace {

// A routed snapshot that routes nothing: no selection, no weights (and no
// instances when `clear_instances`).
Json routed_nothing(Json out, Json route, const char* reason, bool clear_instances) {
  out["route"] = std::move(route);
  // When false, the instances that the caller has already put back in `out` stay there.
  if (clear_instances) out["instances"] = Json::array();
  out["selected_instance_id"] = "";
  out["selected_strategy_id"] = "";
  out["strategy_weights"] = Json::object();
  out["instance_weights"] = Json::object();
  out["selection"] = routed_empty_selection(reason);
  return out;
}

// A legacy selected id ("inst_...") maps to the running instance of the
// selected strategy; the running instances (returned, read in place) then
// replace the snapshot's. Null: nothing remapped.
std::shared_ptr<const Json> routed_remap_legacy_selection(Json& out, Json& route) {
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  if (base::trim(base::json_text_or(out, "selected_instance_id")).rfind("inst_", 0) != 0) return nullptr;
  try {
    const std::shared_ptr<const RunningInstances> running = _running_instances_of(_read_unified_state_shared(false));
    if (!running->list.is_array() || running->list.empty()) return nullptr;
    auto hit = running->owner_by_strategy.find(
        strategy::canonical_strategy_id(base::trim(base::json_text_or(out, "selected_strategy_id"))));
    // If the selected strategy has no running instance, the old id stays, yet the running list is
    // still returned and replaces the snapshot's.
    if (hit != running->owner_by_strategy.end()) {
      route["entry_owner_instance_id"] = hit->second;
      out["selected_instance_id"] = hit->second;
    }
    // The returned pointer addresses only the list but shares ownership of the whole record, so
    // the list stays valid even after the memo moves on to another state.
    return std::shared_ptr<const Json>(running, &running->list);
  } catch (const std::exception& e) {
    // The instances stay as they were.
    base::log_warning_once(std::string("routing could not remap a legacy instance id: ") + e.what());
    return nullptr;
  }
}

// The instances grouped by canonical strategy id, in first-seen order, read
// in place (the instances outlive the groups); a routed copy of a member
// takes the canonical id as its `strategy_id`.
struct RoutedGroups {
  StrategyIds order;
  std::map<std::string, std::vector<const Json*>> members;
  bool has(const std::string& sid) const { return members.count(sid) > 0; }
};
RoutedGroups routed_group_instances(const Json& instances) {
  RoutedGroups g;
  for (const Json& instance : instances) {
    if (!instance.is_object()) continue;
    std::string sid = strategy::canonical_strategy_id(base::trim(base::json_text_or(instance, "strategy_id")));
    // The map copies the id as its key, so `sid` can be moved into the order afterwards.
    auto [at, fresh] = g.members.try_emplace(sid);
    if (fresh) g.order.push_back(std::move(sid));
    at->second.push_back(&instance);
  }
  return g;
}

// The route's configured candidates: its selection list, else its
// compatible list, else its candidate list.
StrategyIds routed_configured_candidates(const Json& route) {
  // The first key that exists is used, even if its list is empty or not a list; the later keys are
  // then not tried. Repeats are left in and dropped by the caller.
  const Json* configured_src = route.contains("selection_candidate_strategy_ids")
                                   ? &route["selection_candidate_strategy_ids"]
                                   : (route.contains("compatible_candidate_strategy_ids")
                                          ? &route["compatible_candidate_strategy_ids"]
                                          : (route.contains("candidate_strategy_ids") ? &route["candidate_strategy_ids"]
                                                                                      : nullptr));
  StrategyIds configured;
  if (configured_src && configured_src->is_array())
    for (const std::string& id : route_id_list(*configured_src)) configured.push_back(strategy::canonical_strategy_id(id));
  return configured;
}

// Without a configured candidate that has instances: the regime-compatible
// strategies of the first rescue family that has any, else all of them
// ranked (the route marked as rescued).
StrategyIds routed_rescue_candidates(Json& route, const RoutedGroups& g, const StrategyIds& configured,
                                     StrategyIds& compatible_list) {
  const std::string family = base::trim(base::json_text_or(route, "route_family"));
  const std::string regime = base::trim(base::json_text_or(route, "regime"));
  const double regime_confidence = routed_number(route, "regime_confidence");
  const std::string bucket = base::trim(base::json_text_or(route, "session_bucket"));
  const Json& fit_map = routed_map(route, "candidate_fit_map");  // read before the route changes
  // The caller's list is replaced by every compatible strategy that has instances, not just those
  // of the family chosen below; it ends up as the route's `compatible_strategy_ids`.
  compatible_list.clear();
  for (const std::string& id : g.order)
    if (strategy::is_strategy_regime_compatible(id, regime, regime_confidence, bucket, family).ok)
      compatible_list.push_back(id);
  const std::vector<std::string> families = _route_rescue_families(family, regime);
  for (const std::string& f : families) {
    StrategyIds matching;
    for (const std::string& id : compatible_list)
      if (_strategy_id_matches_route_family(id, f)) matching.push_back(id);
    StrategyIds ranked = _rank_route_candidate_ids(matching, f, fit_map, configured);
    // A match within a rescue family returns without a mark on the route. The mark is set only for
    // the wider choice below, which ignores the family filter.
    if (!ranked.empty()) return ranked;
  }
  if (compatible_list.empty()) return {};
  StrategyIds ranked = _rank_route_candidate_ids(compatible_list, families.front(), fit_map, configured);
  if (!ranked.empty()) route["fallback"] = "dynamic_candidate_rescue";
  return ranked;
}

// Performance governance over the ordered candidates: excluded ones leave,
// the survivors become the route's candidates.
struct RoutedGovernance {
  StrategyIds survivors;
  Json controls = Json::object();
};
RoutedGovernance routed_govern(Json& route, const Json& strategy_bucket, const StrategyIds& ordered) {
  RoutedGovernance out;
  StrategyIds downweighted;
  Json excluded = Json::object();
  // Survivors keep their order from `ordered`. That matters later, because rank weights are read
  // by a strategy's position among them.
  for (const std::string& id : ordered) {
    RouteGovernance g = _govern_route_strategy(strategy_bucket, id);
    // Controls are recorded for excluded strategies as well, so the route shows why they left.
    if (!g.control.is_null()) out.controls[id] = g.control;
    if (g.excluded) {
      excluded[id] = g.exclusion_reason;
      continue;
    }
    if (g.downweighted) downweighted.push_back(id);
    out.survivors.push_back(id);
  }
  // All three lists are overwritten with the survivors, so a later reader of the route finds no
  // excluded strategy under any of these keys.
  for (const char* key :
       {"candidate_strategy_ids", "compatible_candidate_strategy_ids", "selection_candidate_strategy_ids"})
    route[key] = Json(out.survivors);
  if (!excluded.empty()) route["governance_excluded_strategy_ids"] = excluded;
  if (!downweighted.empty()) route["downweighted_strategy_ids"] = Json(downweighted);
  if (!out.controls.empty()) route["survival_controls"] = out.controls;
  return out;
}

// The kept strategies' instances with their weights.
struct RoutedInstances {
  Json routed = Json::array();
  Json instance_weights = Json::object();
  Json strategy_weights = Json::object();
  Json strategy_instance_map = Json::object();
  Json active_ids = Json::array();
};
// `kept` and the execution weights run in parallel and must have the same length. Each strategy's
// weight is split among its instances, and the ids, weights and copies are gathered in that same
// order.
RoutedInstances routed_weigh_instances(const StrategyIds& kept, const RoutedGroups& g, const RouteWeights& rw) {
  RoutedInstances r;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string& sid = kept[i];
    Json ids = Json::array();
    auto members = g.members.find(sid);
    // A named empty list lets both branches below yield a reference, so the member list is not
    // copied.
    static const std::vector<const Json*> kNone;
    for (Json& copy : routed_weigh_members(members != g.members.end() ? members->second : kNone, rw.execution[i], &sid)) {
      const std::string instance_id = base::trim(base::json_text_or(copy, "instance_id"));
      // The weight is copied out here because the instance itself is moved into the routed list at
      // the end of the loop.
      r.instance_weights[instance_id] = copy["weight"];
      ids.push_back(instance_id);
      r.active_ids.push_back(instance_id);
      r.routed.push_back(std::move(copy));
    }
    r.strategy_instance_map[sid] = std::move(ids);
    r.strategy_weights[sid] = routed_r6(rw.execution[i]);
  }
  return r;
}

// The route-order selection over the routed instances, written into the
// route and the routed snapshot.
Json routed_select(Json out, Json route, const StrategyIds& kept, const RouteWeights& rw, RoutedInstances r,
                   const fs::path& project_root) {
  Json selection = _score_and_select_route_order(r.routed, kept, route, project_root);
  const bool passed = base::json_truthy(selection.value("passed", Json(false)));
  // Both ids are empty when nothing was eligible. The instances and weights are still published,
  // just without an owner for the entry.
  const std::string selected_instance =
      passed ? base::trim(base::json_text_or(selection, "winner_instance_id")) : std::string();
  const std::string selected_strategy =
      passed ? base::trim(base::json_text_or(selection, "winner_strategy_id")) : std::string();
  Json weights = Json::object();
  for (std::size_t i = 0; i < kept.size(); ++i) weights[kept[i]] = rw.route[i];
  // The route carries the route weights, while the snapshot's `strategy_weights` further down
  // carry the execution weights; the two can differ.
  route["weights"] = std::move(weights);
  route["routed_strategy_ids"] = Json(kept);
  route["selection"] = std::move(selection);
  // Replaces any owner that the remapping of a legacy id wrote earlier.
  route["entry_owner_instance_id"] = selected_instance;
  route["entry_owner_strategy_id"] = selected_strategy;

  // The reason and the instance count are read before the route and the list are moved into the
  // output.
  const std::string route_reason = base::trim(base::json_text_or(route, "reason"));
  const bool single = r.routed.size() == 1;
  out["route"] = std::move(route);
  out["instances"] = std::move(r.routed);
  out["selected_instance_id"] = selected_instance;
  out["selected_strategy_id"] = selected_strategy;
  out["strategy_weights"] = std::move(r.strategy_weights);
  out["instance_weights"] = std::move(r.instance_weights);
  // The mode follows the number of instances, so one strategy with two instances counts as
  // "multi_active".
  out["mode"] = single ? "single_active" : "multi_active";
  out["arbiter"] = "route-order-selector";
  out["reason"] = "strategy_router:" + (route_reason.empty() ? std::string("ROUTE_APPLIED") : route_reason);
  out["active_instance_ids"] = std::move(r.active_ids);
  out["active_strategy_ids"] = Json(kept);
  out["strategy_instance_map"] = std::move(r.strategy_instance_map);
  return out;
}

}  // namespace

Json _route_scheduler_snapshot(Json scheduler_snapshot, Json& agent_context, const Json& engine_request,
                               const fs::path& project_root, const Json& previous_suppressed_intents) {
  Json out = scheduler_snapshot.is_object() ? std::move(scheduler_snapshot) : Json::object();
  // The route's canonical snapshot was built, and checked, a moment ago.
  Json route = _build_strategy_route(agent_context, engine_request, previous_suppressed_intents);
  if (base::trim(base::json_text_or(route, "route_family")) == "blocked") {
    for (const char* key : {"candidate_strategy_ids", "compatible_strategy_ids", "compatible_candidate_strategy_ids"})
      route[key] = Json::array();
    return routed_nothing(std::move(out), std::move(route), "ROUTE_BLOCKED", true);
  }

  // The snapshot's instances are taken out of it (every way out below puts
  // the instances back, or those it held when it routes nothing).
  Json instances = Json::array();
  auto held = out.find("instances");
  const bool taken = held != out.end() && held->is_array();
  if (taken) instances = std::move(*held);
  std::optional<Json> displaced;
  // `displaced` keeps the snapshot's own empty list. If no candidate is left, that list is given
  // back instead of the records read from the state.
  if (instances.empty()) displaced = std::exchange(instances, routed_instances_from_state(out));
  // The running instances of a remapped selection stand in for the
  // snapshot's, read in place: copied only where they become the output.
  const std::shared_ptr<const Json> running = routed_remap_legacy_selection(out, route);
  if (running) {
    Json replaced = std::exchange(instances, Json::array());
    // If the state's records were already standing in, the original is in `displaced` and must not
    // be overwritten; `replaced` is then simply dropped.
    if (!displaced) displaced = std::move(replaced);
  }
  const Json& listed = running ? *running : instances;
  if (listed.size() <= 1) {  // nothing to route between
    out["route"] = std::move(route);
    // The running list is shared through the memo, so it is copied; the local list can be moved.
    // The selected ids stay as the snapshot or the remapping left them, as no selection is made.
    out["instances"] = running ? Json(*running) : std::move(instances);
    return out;
  }

  const Json& factors = _held_pretrade_performance_factors(agent_context);
  const RoutedGroups groups = routed_group_instances(listed);
  route["entry_policy"] = "regime_directed";
  const StrategyIds configured = routed_configured_candidates(route);
  StrategyIds ordered;
  for (const std::string& id : configured)
    if (groups.has(id) && !routed_contains(ordered, id)) ordered.push_back(id);
  StrategyIds compatible_list = ordered;
  // Counted before the rescue, so a rescued route has a count of 0 and does not get the
  // partial-coverage mark below.
  const std::size_t configured_with_instances = ordered.size();
  if (ordered.empty()) ordered = routed_rescue_candidates(route, groups, configured, compatible_list);

  const RoutedGovernance governance = routed_govern(route, routed_map(factors, "strategy"), ordered);
  if (governance.survivors.empty()) {
    for (const char* key : {"candidate_strategy_ids", "compatible_candidate_strategy_ids",
                            "selection_candidate_strategy_ids", "compatible_strategy_ids"})
      route[key] = Json::array();
    route["fallback"] = "no_candidate_available";
    if (taken) out["instances"] = displaced ? std::move(*displaced) : std::move(instances);
    return routed_nothing(std::move(out), std::move(route), "NO_CANDIDATE_AVAILABLE", false);
  }
  // For three configured candidates with instances and two survivors, 3 > 2 sets the mark. A
  // fallback already noted in the route is left as it is.
  if (configured_with_instances > governance.survivors.size() && !route.contains("fallback"))
    route["fallback"] = "partial_candidate_coverage";

  // Conflicts are resolved after governance, so that an excluded strategy cannot own a signature
  // and suppress one that is still allowed to trade.
  auto [kept, suppressed] = routed_dedupe(governance.survivors, [&](const std::string& id) -> const Json& {
    auto at = groups.members.find(id);
    return at != groups.members.end() && !at->second.empty() ? *at->second.front() : routed_no_instance();
  });
  if (!suppressed.empty()) route["suppressed_conflicts"] = suppressed;
  route["compatible_strategy_ids"] = Json(compatible_list);
  // The survivors, not `kept`, serve as positions: a strategy behind a suppressed one keeps the
  // rank weight of its original place.
  const RouteWeights rw = _resolve_route_weights(kept, governance.survivors, route.value("rank_weights", Json::array()),
                                                 governance.controls);
  RoutedInstances routed = routed_weigh_instances(kept, groups, rw);
  return routed_select(std::move(out), std::move(route), kept, rw, std::move(routed), project_root);
}

namespace {

// Holds one state and the running instances derived from it; a different state replaces both.
struct RunningInstancesMemo {
  std::mutex mutex;
  std::shared_ptr<const Json> state;  // held: its address names no other value while kept
  std::shared_ptr<const RunningInstances> running;
};

RunningInstancesMemo& running_instances_memo() {
  static RunningInstancesMemo memo;
  return memo;
}

}  // namespace

std::shared_ptr<const RunningInstances> _running_instances_of(const std::shared_ptr<const Json>& state) {
  RunningInstancesMemo& memo = running_instances_memo();
  {
    std::lock_guard<std::mutex> g(memo.mutex);
    // States are compared by pointer, not by content, so a state must not be changed in place: the
    // old list would still be served. A null state never matches and is worked out again on every
    // call.
    if (state && memo.state == state && memo.running) return memo.running;
  }
  // The list is built outside the lock so that other callers are not held up. Two threads may
  // build it for the same state at once; the later one replaces the earlier, and both results
  // remain usable by their holders.
  auto running = std::make_shared<RunningInstances>();
  if (state) {
    running->list = strategy::get_running_instances(*state);
    // If a strategy has several running instances, the last one in the list becomes its owner.
    for (const Json& row : running->list)
      running->owner_by_strategy[strategy::canonical_strategy_id(base::trim(base::json_text_or(row, "strategy_id")))] =
          base::trim(base::json_text_or(row, "instance_id"));
  }
  // From here on the result is read-only, which lets callers read it without taking the lock.
  std::shared_ptr<const RunningInstances> kept = std::move(running);
  std::lock_guard<std::mutex> g(memo.mutex);
  memo.state = state;
  memo.running = kept;
  return kept;
}

}  // namespace pelmora::routing
