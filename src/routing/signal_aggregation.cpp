#include "routing/signal_aggregation.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/daemon_log.hpp"
#include "core/effective_params.hpp"
#include "core/runtime_open_guard.hpp"
#include "routing/decision_policy.hpp"
#include "routing/execution_decision.hpp"
#include "routing/opportunity_model.hpp"
#include "routing/performance_profile.hpp"
#include "routing/routing_log.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::routing {

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_arbitrator_failures{0};

const Json& agg_map(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = base::json_find(obj, key);
  return v && v->is_object() ? *v : kEmpty;
}

// A field's text: absent or null gives "".
std::string agg_text(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v && !v->is_null() ? base::json_text(*v) : std::string();
}

// The first of the fields whose text is not blank, trimmed.
std::string agg_first(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string v = base::trim(agg_text(obj, key));
    if (!v.empty()) return v;
  }
  return std::string();
}

double agg_num(const Json& obj, std::string_view key, double fallback = 0.0) {
  const Json* v = base::json_find(obj, key);
  return v ? _safe_float(*v, fallback) : fallback;
}

// A number where 0 or missing means the default.
double agg_num_or(const Json& obj, std::string_view key, double fallback) {
  const double v = agg_num(obj, key, 0.0);
  return v == 0.0 ? fallback : v;
}

std::string agg_upper(const Json& obj, std::string_view key, std::string_view fallback) {
  std::string v = agg_text(obj, key);
  return base::to_upper(v.empty() ? std::string(fallback) : v);
}

bool agg_is_side(std::string_view side) { return side == "BUY" || side == "SELL"; }

double agg_trace_confidence(const Json& signal) { return agg_num(agg_map(signal, "trace"), "confidence", 0.0); }

// The trace's confidence, else the top-level one.
double agg_any_confidence(const Json& signal) {
  const Json& trace = agg_map(signal, "trace");
  if (const Json* c = base::json_find(trace, "confidence"); c && !c->is_null()) return _safe_float(*c, 0.0);
  return agg_num(signal, "confidence", 0.0);
}

std::string agg_strategy_of(const Json& signal) { return agg_first(signal, {"_sig_strategy_id", "strategy_id"}); }

void agg_add_evidence(Json& signal, const std::string& tag, bool once = false) {
  if (!signal["trace"].is_object()) signal["trace"] = Json::object();
  Json& evidence = signal["trace"]["evidence"];
  if (!evidence.is_array()) evidence = Json::array();
  if (once && std::find(evidence.begin(), evidence.end(), Json(tag)) != evidence.end()) return;
  evidence.push_back(tag);
}

// HOLD with the reason; `tag` (when not empty) joins the evidence.
void agg_hold(Json& signal, const std::string& reason, const std::string& tag) {
  signal["action"] = "HOLD";
  signal["side"] = "NONE";
  signal["reject_reason"] = reason;
  if (!tag.empty()) agg_add_evidence(signal, tag);
}

double agg_round(double x, int digits) { return base::round_half_even(x, digits); }

bool agg_in(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void agg_trace(const AggregationServices& services, const fs::path& root, std::string_view stage, const Json& route,
               const Json& selection, const Json& extra) {
  if (root.empty() || !services.trace_selection_state) return;
  try {
    services.trace_selection_state(root, stage, route, selection, extra);
  } catch (const std::exception& e) {
    // The selection trace is a record for people; a failed line never stops the cycle.
    base::log_warning_once(std::string("selection trace failed: ") + e.what());
  }
}

Json agg_empty_result_signal() {
  return Json{{"signal_id", "empty_scheduler_" + std::to_string(base::now_epoch_s())},
              {"timestamp", base::fmt_iso_utc(base::now())},
              {"symbol", "XAUUSD"},
              {"action", "HOLD"},
              {"side", "NONE"},
              {"mode", "UNCERTAIN"},
              {"governor_status", "REJECTED"},
              {"reject_reason", "EMPTY_SCHEDULER_SNAPSHOT"},
              {"trace",
               {{"confidence", 0.0},
                {"evidence", Json::array({"empty_scheduler_snapshot"})},
                {"risk_flags", Json::array({"SCHEDULER_EMPTY"})}}}};
}

Json agg_string_list(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

// The binding direction of a macro record: binding_direction, else (absent)
// direction, else (absent) effective_direction; only LONG, SHORT, NEUTRAL.
std::string agg_binding_direction(const Json& macro) {
  std::string v;
  if (base::json_find(macro, "binding_direction"))
    v = agg_text(macro, "binding_direction");
  else if (base::json_find(macro, "direction"))
    v = agg_text(macro, "direction");
  else
    v = agg_text(macro, "effective_direction");
  v = base::to_upper(base::trim(v));
  if (v == "LONG" || v == "SHORT") return v;
  return "NEUTRAL";
}

// A stored value as it stands, or `fallback` when absent or null.
Json agg_value_or(const Json& obj, std::string_view key, Json fallback) {
  const Json* v = base::json_find(obj, key);
  return v && !v->is_null() ? *v : fallback;
}

}  // namespace

int signal_arbitrator_failure_count() { return g_arbitrator_failures.load(); }
void reset_signal_arbitrator_failures() { g_arbitrator_failures = 0; }

const AggregationServices& default_aggregation_services() {
  static const AggregationServices services = [] {
    AggregationServices s;
    s.load_performance_factors = [](Json& agent_context) { return _load_pretrade_performance_factors(agent_context); };
    s.apply_performance_profile = [](Json& signal, const Json& agent_context, const Json& route, const Json& factors) {
      _apply_signal_performance_profile(signal, agent_context, route, factors);
    };
    s.trace_selection_state = [](const fs::path& root, std::string_view stage, const Json& route,
                                 const Json& selection, const Json& extra) {
      _trace_selection_state(root, std::string(stage), route, selection, extra);
    };
    s.arbitrate = [](const Json& payload, const std::string& regime, const risk::ArbitrationOptions& options) {
      return risk::arbitrate(payload, regime, options).to_json();
    };
    s.refresh_health = [](const fs::path& root, const std::vector<Json>& instances) {
      return risk::get_intelligence_hub().refresh_all(root, instances);
    };
    return s;
  }();
  return services;
}

Json _call_signal_arbitrator(const Json& arbitration_payload, const std::string& regime,
                             const std::string& route_family, const Json& garbage_allowed_types,
                             double garbage_size_multiplier, const AggregationServices& services) {
  risk::ArbitrationOptions options;
  options.route_family = route_family;
  if (garbage_allowed_types.is_array()) {
    std::vector<std::string> types;
    for (const auto& t : garbage_allowed_types) types.push_back(base::json_text(t));
    options.garbage_allowed_types = std::move(types);
  }
  options.garbage_size_multiplier = garbage_size_multiplier;
  return services.arbitrate(arbitration_payload, regime, options);
}

std::pair<Json, Json> _aggregate_instance_signals(const Json& strategy_signals, Json& scheduler_snapshot,
                                                  Json& agent_context, const fs::path& project_root,
                                                  const AggregationServices& services) {
  const bool has_root = !project_root.empty();
  std::vector<Json> sigs;
  if (strategy_signals.is_array())
    for (const auto& s : strategy_signals)
      if (s.is_object()) sigs.push_back(s);
  if (sigs.empty()) {
    Json intent = {{"action", "HOLD"},
                   {"side", "NONE"},
                   {"net_score", 0.0},
                   {"confidence", 0.0},
                   {"contributors", Json::array()},
                   {"blocked_reasons", Json::array({"EMPTY_SCHEDULER_SNAPSHOT"})},
                   {"selected_instance_id", ""},
                   {"selected_strategy_id", ""}};
    return {Json::array({agg_empty_result_signal()}), std::move(intent)};
  }
  if (!scheduler_snapshot.is_object()) scheduler_snapshot = Json::object();
  if (!agent_context.is_object()) agent_context = Json::object();

  // ---- preparation ----
  if (!scheduler_snapshot["route"].is_object()) scheduler_snapshot["route"] = Json::object();
  Json& route = scheduler_snapshot["route"];
  const bool agent_shares_route = base::json_find(agent_context, "route") && agent_context["route"] == route;
  // The selection record is worked on as a copy and written back into the
  // route (when it came from there) before anyone reads the route; a
  // reference into the route would not survive the keys added to it.
  const bool selection_attached = route.contains("selection") && route["selection"].is_object();
  Json selection = selection_attached ? route["selection"] : Json::object();
  auto sync_selection = [&] {
    if (selection_attached) route["selection"] = selection;
  };
  const Json canonical_market_snapshot = agg_map(route, "canonical_market_snapshot");
  const std::string family = base::to_lower(base::trim(agg_text(route, "route_family")));
  const bool candidate_pool_mode = family == "range" || family == "uncertain" || family == "range_loosening";
  const Json session_policy = agg_map(route, "session_current_policy");
  const double session_risk_scale = agg_num_or(session_policy, "risk_scale", 1.0);
  std::vector<std::string> compatible;
  if (const Json* list = base::json_find(route, "compatible_candidate_strategy_ids"); list && list->is_array())
    for (const auto& id : *list) compatible.push_back(strategy::canonical_strategy_id(id));
  std::string scheduler_selected = base::trim(agg_text(scheduler_snapshot, "selected_instance_id"));
  std::map<std::string, std::string> strategy_of_instance;
  for (const auto& s : sigs) {
    const std::string iid = agg_first(s, {"_instance_id", "instance_id"});
    if (!iid.empty()) strategy_of_instance[iid] = strategy::canonical_strategy_id(agg_strategy_of(s));
  }
  const Json* ctx_policy = base::json_find(agent_context, "decision_policy");
  const Json decision_policy =
      _normalize_decision_policy(ctx_policy && ctx_policy->is_object() && !ctx_policy->empty()
                                     ? *ctx_policy
                                     : agg_value_or(scheduler_snapshot, "decision_policy", Json::object()));
  const Json& execution = agg_map(decision_policy, "execution");
  const Json interpreter = agg_map(agent_context, "interpreter");
  for (auto& s : sigs) {
    if (!s.contains("_raw_action")) s["_raw_action"] = agg_upper(s, "action", "HOLD");
    if (!s.contains("_raw_side")) s["_raw_side"] = agg_upper(s, "side", "NONE");
    if (!s.contains("_raw_materialized_opportunity"))
      s["_raw_materialized_opportunity"] = agg_map(s, "materialized_opportunity");
  }
  const ExecutionConstraint constraint = _resolve_execution_constraint(agent_context, route, decision_policy);
  const Json constraint_map = _execution_constraint_to_dict(constraint);

  // ---- entry policy and selection mode ----
  const std::string policy_entry_policy = base::trim(agg_text(execution, "entry_policy"));
  const std::string entry_policy =
      policy_entry_policy.empty() ? base::trim(agg_text(route, "entry_policy")) : policy_entry_policy;
  if (entry_policy == "regime_directed")
    selection["selection_mode"] = candidate_pool_mode ? "candidate_pool" : "route_order";
  else if (candidate_pool_mode && !selection.contains("selection_mode"))
    selection["selection_mode"] = "candidate_pool";
  const std::string route_selection_mode = base::trim(agg_text(selection, "selection_mode"));
  // Only a route that carries a selection can lack its winner: a route
  // without one (a lone routed instance) names its owner below.
  const bool missing_winner = selection_attached && route_selection_mode == "route_order" &&
                              base::trim(agg_text(selection, "winner_instance_id")).empty() &&
                              base::trim(agg_text(selection, "winner_strategy_id")).empty();
  sync_selection();
  agg_trace(services, project_root, "aggregate_entry_policy_applied", route, selection,
            Json{{"policy_entry_policy", policy_entry_policy},
                 {"effective_entry_policy", entry_policy},
                 {"candidate_pool_mode", candidate_pool_mode}});

  // ---- entry owner ----
  if (missing_winner) {
    for (const char* key :
         {"selected_instance_id", "selected_strategy_id", "entry_owner_instance_id", "entry_owner_strategy_id"})
      route[key] = "";
  } else if (!compatible.empty()) {
    if (!scheduler_selected.empty()) {
      auto it = strategy_of_instance.find(scheduler_selected);
      const std::string sel_strategy =
          it != strategy_of_instance.end() ? it->second : strategy::canonical_strategy_id(std::string());
      if (!agg_in(compatible, sel_strategy)) scheduler_selected.clear();
    }
    std::string candidate_instance = base::trim(agg_text(route, "entry_owner_instance_id"));
    std::string candidate_strategy = strategy::canonical_strategy_id(route.contains("entry_owner_strategy_id")
                                                                         ? agg_text(route, "entry_owner_strategy_id")
                                                                         : agg_text(route, "selected_strategy_id"));
    if (!agg_in(compatible, candidate_strategy)) {
      candidate_instance.clear();
      candidate_strategy.clear();
    }
    if (candidate_instance.empty()) {
      for (const auto& s : sigs) {
        const std::string st = strategy::canonical_strategy_id(agg_strategy_of(s));
        if (!agg_in(compatible, st)) continue;
        candidate_instance = agg_first(s, {"_instance_id", "instance_id"});
        candidate_strategy = st;
        break;
      }
    }
    if (!candidate_instance.empty()) route["entry_owner_instance_id"] = candidate_instance;
    if (!candidate_strategy.empty()) route["entry_owner_strategy_id"] = candidate_strategy;
  }
  std::string entry_owner;
  if (!missing_winner) {
    entry_owner = base::trim(agg_text(route, "entry_owner_instance_id"));
    if (entry_owner.empty()) entry_owner = scheduler_selected;
  }
  std::string entry_failover_reason;

  const bool regime_directed = entry_policy == "regime_directed";
  const bool health_weighted_vote = entry_policy == "health_weighted_vote";
  const bool single_entry = entry_policy == "selected_strategy_only" || regime_directed;

  // ---- single-entry duplicate block ----
  if (single_entry && has_root) {
    std::set<std::string> occupied;
    const Json guard = core::load_runtime_open_guard_state(project_root);
    if (const Json* positions = base::json_find(guard, "positions_all"); positions && positions->is_array())
      for (const auto& p : *positions)
        if (p.is_object()) occupied.insert(strategy::canonical_strategy_id(agg_text(p, "strategy_id")));
    for (auto& s : sigs) {
      const std::string st = strategy::canonical_strategy_id(agg_strategy_of(s));
      if (occupied.count(st) && agg_text(s, "_raw_action") == "OPEN")
        agg_hold(s, "SINGLE_ENTRY_DUPLICATE_STRATEGY_BLOCK:" + st, "single_entry_existing_position:" + st);
    }
  }

  const Json performance_factors =
      services.load_performance_factors ? services.load_performance_factors(agent_context) : Json::object();

  // ---- signal arbitration (fails closed) ----
  Json arbitration_meta = Json::object();
  if (regime_directed) {
    try {
      const std::string raw_regime = agg_text(route, "regime").empty() ? "UNKNOWN" : agg_text(route, "regime");
      const std::string subtype = base::to_upper(agg_text(route, "regime_subtype"));
      std::string bucket;
      if (route.contains("session_bucket"))
        bucket = agg_text(route, "session_bucket");
      else if (route.contains("session_mode"))
        bucket = agg_text(route, "session_mode");
      else
        bucket = agg_text(agg_map(canonical_market_snapshot, "normalized"), "session_bucket");
      bucket = base::to_upper(bucket);
      std::string regime_label = raw_regime;
      for (const auto& [word, label] : strategy::LLM_TO_REGIME())
        if (word == raw_regime) regime_label = label;

      Json payload = Json::array();
      const double regime_confidence = agg_num_or(route, "regime_confidence", 1.0);
      for (std::size_t i = 0; i < sigs.size(); ++i) {
        Json entry = sigs[i];
        entry["_original"] = Json{{"_aggregation_index", i}};
        std::string sid = agg_text(sigs[i], "strategy_id");
        if (sid.empty()) sid = agg_text(sigs[i], "_sig_strategy_id");
        entry["strategy_id"] = strategy::canonical_strategy_id(sid);
        entry["confidence"] = agg_trace_confidence(sigs[i]);
        entry["timeframe"] = agg_upper(sigs[i], "timeframe", "M5");
        entry["session_mode"] = bucket;
        entry["regime_confidence"] = regime_confidence;
        payload.push_back(std::move(entry));
      }
      const Json* garbage = base::json_find(route, "garbage_allowed_types");
      Json result = _call_signal_arbitrator(payload, regime_label, family, garbage ? *garbage : Json(nullptr),
                                            agg_num_or(route, "garbage_size_multiplier", 1.0), services);
      arbitration_meta = agg_value_or(result, "meta", Json::object());
      Json accepted = agg_value_or(result, "accepted", Json::array());
      Json rejected = agg_value_or(result, "rejected", Json::array());
      if (!accepted.is_array()) accepted = Json::array();
      if (!rejected.is_array()) rejected = Json::array();

      const auto& noise = strategy::SESSION_NOISE_BLOCK();
      if (std::find(noise.begin(), noise.end(), subtype) != noise.end()) {
        std::set<std::string> gated;
        int blocked = 0;
        Json kept = Json::array();
        for (auto& entry : accepted) {
          const std::string style = strategy::strategy_style(agg_text(entry, "strategy_id"));
          if (style == "hybrid" || style == "mean_reversion") {
            kept.push_back(entry);
            continue;
          }
          entry["_block_reason"] = "SESSION_NOISE_GATE:" + subtype + ":" + style + "_not_allowed";
          const std::string iid = agg_text(entry, "strategy_instance_id");
          if (!iid.empty()) gated.insert(iid);
          rejected.push_back(entry);
          ++blocked;
        }
        if (blocked > 0) {
          Json remaining = Json::array();
          for (auto& entry : kept)
            if (!gated.count(agg_text(entry, "strategy_instance_id"))) remaining.push_back(entry);
          accepted = std::move(remaining);
          if (!arbitration_meta.is_object()) arbitration_meta = Json::object();
          arbitration_meta["session_noise_gate"] = Json{{"subtype", subtype}, {"blocked", blocked}};
        }
      }

      auto original_index = [&](const Json& entry) -> std::optional<std::size_t> {
        const Json& original = agg_map(entry, "_original");
        const Json* idx = base::json_find(original, "_aggregation_index");
        if (!idx || !idx->is_number_unsigned()) return std::nullopt;
        const std::size_t i = idx->get<std::size_t>();
        return i < sigs.size() ? std::optional<std::size_t>(i) : std::nullopt;
      };
      std::set<std::string> rejected_ids;
      for (const auto& entry : rejected) {
        const Json* original = base::json_find(entry, "_original");
        if (!original || !original->is_object()) continue;
        rejected_ids.insert(agg_text(entry, "strategy_instance_id"));
        if (auto i = original_index(entry)) {
          std::string reason = agg_text(entry, "_block_reason");
          if (reason.empty()) reason = "SIGNAL_ARBITRATOR_BLOCK";
          agg_hold(sigs[*i], reason, "signal_arbitrator:" + reason);
        }
      }
      std::set<std::string> accepted_ids;
      for (const auto& entry : accepted) {
        if (const std::string iid = agg_text(entry, "strategy_instance_id"); !iid.empty()) accepted_ids.insert(iid);
        auto i = original_index(entry);
        if (!i) continue;
        const double volume = agg_num(entry, "volume_plan", 0.0);
        if (volume > 0) {
          sigs[*i]["volume_plan"] = volume;
          sigs[*i]["volume_lots"] = volume;
        }
        if (const Json* scaled = base::json_find(entry, "_volume_scaled"); scaled && base::json_truthy(*scaled)) {
          sigs[*i]["_volume_scaled"] = true;
          sigs[*i]["_volume_original"] = agg_num(entry, "_volume_original", 0.0);
        }
      }
      if (!accepted_ids.empty()) {
        for (auto& s : sigs) {
          std::string arb_id = agg_first(s, {"_instance_id", "instance_id"});
          if (arb_id.empty()) {
            std::string sid = agg_text(s, "strategy_id");
            if (sid.empty()) sid = agg_text(s, "_sig_strategy_id");
            arb_id = strategy::canonical_strategy_id(sid);
          }
          if (rejected_ids.count(arb_id) || accepted_ids.count(arb_id)) continue;
          std::string reason = agg_text(s, "reject_reason");
          if (reason.empty()) reason = agg_text(s, "_block_reason");
          if (reason.empty()) reason = agg_text(s, "hold_reason");
          if (reason.empty()) reason = agg_text(arbitration_meta, "reason");
          if (reason.empty()) reason = "SIGNAL_ARBITRATOR_NOT_ACCEPTED";
          agg_hold(s, reason, "signal_arbitrator:" + reason);
        }
      }
      g_arbitrator_failures = 0;
    } catch (const std::exception& e) {
      core::daemon_log(std::string("[REGIME_GATE] signal_arbitrator failed: ") + e.what() +
                           " \xE2\x80\x94 forcing HOLD on " + std::to_string(sigs.size()) + " signals",
                       "ERROR");
      const int count = ++g_arbitrator_failures;
      if (count >= 3)
        core::daemon_log("[REGIME_GATE] FAILED " + std::to_string(count) +
                             " consecutive times \xE2\x80\x94 system health degraded, check signal_arbitrator module",
                         "CRITICAL");
      for (auto& s : sigs) agg_hold(s, "SIGNAL_ARBITRATOR_FAILURE_CLOSED", "");
    }
  }

  // ---- owner failover ----
  if (single_entry && !entry_owner.empty()) {
    bool alive = false;
    for (const auto& s : sigs)
      if (agg_text(s, "_instance_id") == entry_owner && agg_upper(s, "action", "HOLD") == "OPEN") alive = true;
    if (!alive) {
      const Json* fallback = nullptr;
      double best_score = -1.0;
      double best_conf = -1.0;
      for (const auto& s : sigs) {
        if (agg_text(s, "_instance_id") == entry_owner || agg_upper(s, "action", "HOLD") != "OPEN") continue;
        const double score = std::fabs(_signal_signed_score(s, agg_num(s, "instance_weight", 0.0)));
        const double conf = agg_trace_confidence(s);
        if (!fallback || score > best_score || (score == best_score && conf > best_conf)) {
          fallback = &s;
          best_score = score;
          best_conf = conf;
        }
      }
      if (fallback) {
        const std::string iid = agg_text(*fallback, "_instance_id");
        if (!iid.empty()) {
          entry_owner = iid;
          entry_failover_reason = "ENTRY_OWNER_CRASH_FAILOVER";
        }
      }
    }
  }

  // ---- instance health and vote weights ----
  risk::HealthMap health;
  std::map<std::string, double> voting_weights;
  if (has_root) {
    std::vector<Json> instances;
    if (const Json* list = base::json_find(scheduler_snapshot, "instances"); list && list->is_array())
      for (const auto& inst : *list)
        if (inst.is_object()) instances.push_back(inst);
    if (services.refresh_health) health = services.refresh_health(project_root, instances);
    if (health_weighted_vote) voting_weights = risk::compute_voting_weights(health, agg_text(route, "regime"));
  }

  // ================= phase 2: opportunity scoring and net score =================
  double min_confidence = agg_num(execution, "min_confidence", 0.0);
  if (min_confidence == 0.0)
    min_confidence = core::get_effective_min_confidence_threshold(default_execution_min_confidence());
  double effective_min =
      std::max(min_confidence - agg_num(agg_map(agent_context, "adaptive_profile"), "confidence_delta", 0.0), 0.05);
  if (const double regime_min = agg_num(agg_map(agent_context, "regime_params"), "min_confidence", 0.0); regime_min > 0)
    effective_min = std::max(effective_min, regime_min);
  if (const double override_min = agg_num(session_policy, "min_confidence_override", 0.0); override_min > 0)
    effective_min = std::clamp(override_min, 0.05, 0.99);
  const double weight_floor = std::min(0.18, std::max(0.05, 0.8 * core::get_effective_min_confidence_threshold(0.7)));
  const double soft_bias = agg_num(session_policy, "soft_score_bias", 0.0);
  const double countertrend_scale = agg_num_or(agg_map(decision_policy, "macro"), "countertrend_scale", 0.35);

  Json contributors = Json::array();
  std::vector<std::string> blocked_reasons;
  double raw_net = 0.0;
  int eligible_count = 0;
  double eligible_weight = 0.0;
  int executable_count = 0;
  double executable_weight = 0.0;
  std::optional<std::size_t> best;
  double best_score = 0.0;
  std::optional<std::size_t> best_exec;
  double best_exec_score = 0.0;

  for (std::size_t i = 0; i < sigs.size(); ++i) {
    Json& s = sigs[i];
    const std::string iid = base::trim(agg_text(s, "_instance_id"));
    const std::string sid = agg_strategy_of(s);
    std::string action = agg_upper(s, "action", "HOLD");
    if (action == "OPEN") {
      if (services.apply_performance_profile)
        services.apply_performance_profile(s, agent_context, route, performance_factors);
      action = agg_upper(s, "action", "HOLD");
    }
    if (single_entry && action == "OPEN") {
      if (entry_owner.empty())
        agg_hold(s, "ENTRY_SELECTION_MISSING", "");
      else if (iid != entry_owner)
        agg_hold(s, "ENTRY_SELECTION_MISMATCH", "");
    }
    double weight = agg_num(s, "instance_weight", 0.0);
    if (health_weighted_vote && !voting_weights.empty()) {
      auto it = voting_weights.find(iid);
      const double vote = it != voting_weights.end() ? it->second : weight;
      if (vote <= 0 && action == "OPEN") {
        agg_hold(s, "HEALTH_VOTE_ZERO_WEIGHT", "");
      } else {
        weight = vote;
        s["instance_weight"] = agg_round(vote, 4);
      }
    }
    if (action == "OPEN" && base::json_find(s, "_counter_direction_penalty") &&
        base::json_truthy(s["_counter_direction_penalty"]))
      s["entry_size_scale"] = agg_round(std::min(agg_num_or(s, "entry_size_scale", 1.0), countertrend_scale), 4);

    const StrategyOpportunity opp = _build_strategy_opportunity(s, interpreter);
    const MaterializedOpportunity mat = _materialize_opportunity(opp, constraint, effective_min);
    s["opportunity"] = _strategy_opportunity_to_dict(opp);
    s["execution_constraint"] = constraint_map;
    s["materialized_opportunity"] = _materialized_opportunity_to_dict(mat);

    double signed_score = mat.eligible_for_aggregation ? _opportunity_signed_score(opp, weight) : 0.0;
    if (soft_bias != 0.0) signed_score = std::clamp(signed_score + soft_bias, -1.0, 1.0);

    const Json& profile = agg_map(s, "performance_profile");
    const Json* block = base::json_find(profile, "block");
    contributors.push_back(
        Json{{"instance_id", iid},
             {"strategy_id", sid},
             {"action", agg_text(s, "action").empty() ? "HOLD" : agg_text(s, "action")},
             {"side", agg_text(s, "side").empty() ? "NONE" : agg_text(s, "side")},
             {"weight", agg_round(weight, 4)},
             {"confidence", agg_round(agg_trace_confidence(s), 4)},
             {"signed_score", agg_round(signed_score, 6)},
             {"reason", agg_text(s, "reject_reason")},
             {"directional_view", opp.directional_view},
             {"setup_quality", opp.setup_quality},
             {"entry_style_preference", opp.entry_style_preference},
             {"urgency", opp.urgency},
             {"materialized_action", mat.materialized_action},
             {"materialized_reason", mat.reason},
             {"eligible_for_aggregation", mat.eligible_for_aggregation},
             {"performance_live_multiplier", agg_round(agg_num_or(profile, "live_multiplier", 1.0), 4)},
             {"performance_confidence_bias", agg_round(agg_num(profile, "confidence_bias", 0.0), 4)},
             {"performance_block", block != nullptr && base::json_truthy(*block)}});
    raw_net += signed_score;

    const std::string reject = agg_text(s, "reject_reason");
    if (!reject.empty())
      blocked_reasons.push_back(iid.empty() ? reject : iid + ":" + reject);
    else if (mat.materialized_action == "BLOCKED")
      blocked_reasons.push_back(iid.empty() ? mat.reason : iid + ":" + mat.reason);

    if (!best || std::fabs(signed_score) >= std::fabs(best_score)) {
      best = i;
      best_score = signed_score;
    }
    if (mat.eligible_for_aggregation) {
      ++eligible_count;
      eligible_weight += std::max(0.0, weight);
    }
    if (mat.final_action == "OPEN" && agg_is_side(mat.final_side)) {
      ++executable_count;
      executable_weight += std::max(0.0, weight);
      if (!best_exec || std::fabs(signed_score) >= std::fabs(best_exec_score)) {
        best_exec = i;
        best_exec_score = signed_score;
      }
    }
  }

  // Correlation adjustment.
  Json correlation = {{"consensus", "SINGLE_SIGNAL"},
                      {"confidence_adjustment", 1.0},
                      {"volume_adjustment", 1.0},
                      {"cooldown_adjustment_sec", 0},
                      {"net_bias", "NONE"}};
  const Json& tracking = agg_map(agg_map(agg_map(decision_policy, "risk"), "cross_strategy"), "correlation_tracking");
  const Json* tracking_on = base::json_find(tracking, "enabled");
  if ((!tracking_on || _coerce_bool(*tracking_on, true)) && has_root && !health.empty()) {
    const risk::ConsensusResult consensus = risk::evaluate_cross_strategy_correlation(sigs, health);
    correlation = consensus.to_json();
    if (consensus.consensus == "DIVERGENT") {
      correlation["confidence_adjustment"] =
          std::max(0.5, 1.0 - agg_num_or(tracking, "divergence_confidence_penalty", 0.4));
      correlation["volume_adjustment"] = std::max(0.4, 1.0 - agg_num_or(tracking, "divergence_volume_penalty", 0.6));
      correlation["cooldown_adjustment_sec"] =
          static_cast<long long>(agg_num_or(tracking, "divergence_cooldown_sec", 120.0));
    } else if (consensus.consensus == "ALIGNED_BUY" || consensus.consensus == "ALIGNED_SELL") {
      correlation["confidence_adjustment"] = 1.0;
      correlation["volume_adjustment"] =
          std::min(1.15, 1.0 + agg_num_or(tracking, "alignment_volume_bonus", 0.05) *
                                   static_cast<double>(consensus.aligned_instances.size()));
      correlation["cooldown_adjustment_sec"] = -30;
    }
  }

  double net = eligible_weight > 0 ? raw_net / eligible_weight : raw_net;
  net *= agg_num_or(correlation, "confidence_adjustment", 1.0);
  net = std::clamp(net, -0.99, 0.99);
  double aggregated_confidence = agg_round(std::fabs(net), 4);
  const std::string net_side = net > 0 ? "BUY" : (net < 0 ? "SELL" : "NONE");

  // Selected signal.
  if (single_entry && !entry_owner.empty()) {
    for (std::size_t i = 0; i < sigs.size(); ++i)
      if (agg_text(sigs[i], "_instance_id") == entry_owner) {
        best = i;
        break;
      }
    for (std::size_t i = 0; i < sigs.size(); ++i)
      if (agg_text(sigs[i], "_instance_id") == entry_owner && agg_upper(sigs[i], "action", "HOLD") == "OPEN") {
        best_exec = i;
        break;
      }
  }
  std::size_t selected = best.value_or(0);
  if (best_exec) {
    selected = *best_exec;
  } else if (!scheduler_selected.empty()) {
    for (std::size_t i = 0; i < sigs.size(); ++i)
      if (agg_text(sigs[i], "_instance_id") == scheduler_selected) {
        selected = i;
        break;
      }
  }
  Json signal = sigs[selected];
  const Json selected_opportunity = agg_map(signal, "opportunity");

  // Composite candidate (range and uncertain markets).
  const bool fallback_family = family == "range" || family == "uncertain";
  auto entry_decision = [&](const Json& s) {
    const Json& raw_mat = agg_map(s, "_raw_materialized_opportunity");
    std::string action = agg_text(raw_mat, "final_action");
    if (action.empty()) action = agg_text(raw_mat, "materialized_action");
    if (action.empty()) action = agg_text(s, "action");
    std::string side = agg_text(raw_mat, "final_side");
    if (side.empty()) side = agg_text(s, "side");
    return std::make_pair(base::to_upper(action), base::to_upper(side));
  };
  std::optional<std::size_t> composite;
  if (fallback_family) {
    double best_conf = -1.0;
    for (std::size_t i = 0; i < sigs.size(); ++i) {
      const Json& s = sigs[i];
      if (strategy::canonical_strategy_id(agg_strategy_of(s)) != "composite") continue;
      const auto [fa, fs_] = entry_decision(s);
      const bool final_open = fa == "OPEN" && agg_is_side(fs_);
      const bool entry_open = agg_text(s, "_raw_action") == "OPEN" && agg_is_side(agg_text(s, "_raw_side"));
      const double conf = agg_any_confidence(s);
      if (!(final_open || entry_open) || conf < effective_min) continue;
      if (conf >= best_conf) {
        composite = i;
        best_conf = conf;
      }
    }
  }

  // Hold decision.
  std::string hold_reason;
  if (single_entry && entry_owner.empty())
    hold_reason = "AGGREGATED_HOLD_NO_SELECTED_ENTRY";
  else if (eligible_count == 0)
    hold_reason = "AGGREGATED_HOLD_NO_ELIGIBLE_OPPORTUNITY";
  else if (eligible_weight < weight_floor)
    hold_reason = "AGGREGATED_HOLD_LOW_ELIGIBLE_WEIGHT";
  else if (aggregated_confidence < min_confidence || net_side == "NONE")
    hold_reason = "AGGREGATED_HOLD_LOW_NET_SCORE";
  if (!hold_reason.empty()) agg_hold(signal, hold_reason, "");

  // Aggregated opportunity.
  StrategyOpportunity agg_opp;
  agg_opp.strategy_id = agg_first(signal, {"_sig_strategy_id", "strategy_id"});
  agg_opp.instance_id = agg_first(signal, {"_instance_id", "instance_id"});
  agg_opp.directional_view = net_side;
  agg_opp.setup_quality = _opportunity_setup_quality("OPEN", net_side, aggregated_confidence);
  agg_opp.entry_style_preference = agg_text(selected_opportunity, "entry_style_preference");
  if (agg_opp.entry_style_preference.empty()) agg_opp.entry_style_preference = "MARKET";
  agg_opp.urgency = agg_text(selected_opportunity, "urgency");
  if (agg_opp.urgency.empty()) agg_opp.urgency = "LOW";
  agg_opp.long_opportunity_score = net_side == "BUY" ? aggregated_confidence : 0.0;
  agg_opp.short_opportunity_score = net_side == "SELL" ? aggregated_confidence : 0.0;
  agg_opp.confidence = aggregated_confidence;
  agg_opp.actionable = eligible_count > 0 && agg_is_side(net_side);
  agg_opp.source_action = eligible_count > 0 ? "OPEN" : "HOLD";
  agg_opp.source_side = net_side;
  agg_opp.notes = {"eligible_count=" + std::to_string(eligible_count),
                   "executable_count=" + std::to_string(executable_count)};
  const MaterializedOpportunity agg_mat = _materialize_opportunity(agg_opp, constraint, effective_min);
  if (hold_reason == "AGGREGATED_HOLD_LOW_NET_SCORE" && agg_mat.final_action == "OPEN" &&
      agg_is_side(agg_mat.final_side)) {
    hold_reason.clear();
    signal.erase("reject_reason");
  }
  if (hold_reason.empty()) {
    signal["action"] = agg_mat.final_action;
    signal["side"] = agg_mat.final_side;
    signal["entry_style"] = agg_mat.entry_style;
    signal["entry_size_scale"] = agg_round(agg_mat.size_scale, 4);
    signal["materialized_action"] = agg_mat.materialized_action;
    signal["materialized_reason"] = agg_mat.reason;
    if (agg_mat.final_action == "HOLD" && !agg_mat.reason.empty()) signal["reject_reason"] = agg_mat.reason;
  } else {
    signal["materialized_action"] = "BLOCKED";
    signal["materialized_reason"] = hold_reason;
  }
  signal["_session_risk_scale"] = session_risk_scale;

  // Composite fallback.
  if (hold_reason == "AGGREGATED_HOLD_NO_SELECTED_ENTRY" || hold_reason == "AGGREGATED_HOLD_NO_ELIGIBLE_OPPORTUNITY") {
    std::optional<std::size_t> candidate = composite;
    if (!candidate && fallback_family) {
      double best_conf = 0.0;
      for (std::size_t i = 0; i < sigs.size(); ++i) {
        const Json& s = sigs[i];
        const Json& raw_mat = agg_map(s, "_raw_materialized_opportunity");
        std::string fa = agg_text(raw_mat, "final_action");
        std::string fside = agg_text(raw_mat, "final_side");
        if (fa.empty()) fa = agg_text(s, "action");
        if (fside.empty()) fside = agg_text(s, "side");
        if (base::to_upper(fa) != "OPEN" || !agg_is_side(base::to_upper(fside))) continue;
        const double conf = agg_any_confidence(s);
        if (conf > best_conf) {
          candidate = i;
          best_conf = conf;
        }
      }
    }
    if (candidate) {
      const Json& raw_mat = agg_map(sigs[*candidate], "_raw_materialized_opportunity");
      Json copy = sigs[*candidate];
      std::string fa = agg_text(raw_mat, "final_action");
      std::string fside = agg_text(raw_mat, "final_side");
      if (fa.empty()) fa = agg_text(copy, "action").empty() ? "OPEN" : agg_text(copy, "action");
      if (fside.empty()) fside = agg_text(copy, "side").empty() ? "NONE" : agg_text(copy, "side");
      fa = base::to_upper(fa);
      fside = base::to_upper(fside);
      if (fa != "OPEN" || !agg_is_side(fside)) {
        fa = agg_upper(copy, "_raw_action", "HOLD");
        fside = agg_upper(copy, "_raw_side", "NONE");
      }
      copy.erase("reject_reason");
      copy["action"] = fa;
      copy["side"] = fside;
      std::string style = agg_text(raw_mat, "entry_style");
      if (style.empty()) style = agg_text(copy, "entry_style");
      copy["entry_style"] = style.empty() ? std::string("MARKET") : style;
      double size = agg_num(raw_mat, "size_scale", 0.0);
      if (!base::json_find_set(raw_mat, "size_scale")) size = agg_num(copy, "entry_size_scale", 1.0);
      if (!base::json_find_set(raw_mat, "size_scale") && !base::json_find_set(copy, "entry_size_scale")) size = 1.0;
      copy["entry_size_scale"] = agg_round(size, 4);
      std::string mat_action = agg_text(raw_mat, "materialized_action");
      if (mat_action.empty()) mat_action = fa;
      if (mat_action == "NO_SETUP" && fa == "OPEN") mat_action = "OPEN";
      copy["materialized_action"] = mat_action;
      std::string mat_reason = agg_text(raw_mat, "reason");
      if (mat_reason.empty() || mat_reason == "NO_ACTIONABLE_SETUP") mat_reason = "COMPOSITE_FALLBACK_OPEN";
      copy["materialized_reason"] = mat_reason;
      copy["fallback_reason"] = "COMPOSITE_FALLBACK_OPEN";
      copy["_session_risk_scale"] = session_risk_scale;
      selection["reason"] = "COMPOSITE_FALLBACK_OPEN";
      hold_reason.clear();
      aggregated_confidence = std::max(aggregated_confidence, agg_any_confidence(copy));
      const std::string cand_iid = agg_first(copy, {"_instance_id", "instance_id"});
      if (!cand_iid.empty()) {
        entry_owner = cand_iid;
        route["entry_owner_instance_id"] = cand_iid;
        selection["winner_instance_id"] = cand_iid;
      }
      const std::string cand_sid = agg_first(copy, {"_sig_strategy_id", "strategy_id"});
      if (!cand_sid.empty()) {
        route["entry_owner_strategy_id"] = cand_sid;
        selection["winner_strategy_id"] = cand_sid;
      }
      signal = std::move(copy);
    }
  }

  // ================= phase 3: identity and the record =================
  if (!hold_reason.empty() && base::trim(agg_text(selection, "reason")).empty()) {
    selection["reason"] = hold_reason;
  } else if (base::trim(agg_text(selection, "reason")).empty() && agg_upper(signal, "action", "HOLD") == "HOLD") {
    std::string why = agg_text(signal, "materialized_reason");
    if (why.empty()) why = agg_text(signal, "reject_reason");
    if (!why.empty()) selection["reason"] = why;
  }

  std::string base_id = agg_first(signal, {"_base_signal_id", "signal_id"});
  if (base_id.empty()) base_id = "sig_" + std::to_string(base::now_epoch_s());
  if (sigs.size() > 1) {
    std::vector<std::string> ids;
    for (const auto& s : sigs) ids.push_back(agg_text(s, "_instance_id"));
    std::sort(ids.begin(), ids.end());
    signal["signal_id"] = base_id + "__agg_" + base::sha1_hex(base::join(ids, "|")).substr(0, 8);
  }

  std::string selected_instance = agg_text(signal, "_instance_id");
  std::string selected_strategy = agg_strategy_of(signal);
  std::map<std::string, std::string> contributor_strategy;
  for (const auto& c : contributors) {
    const std::string iid = base::trim(agg_text(c, "instance_id"));
    if (!iid.empty()) contributor_strategy[iid] = strategy::canonical_strategy_id(agg_text(c, "strategy_id"));
  }
  if (single_entry) {
    selected_instance = missing_winner ? std::string() : (!entry_owner.empty() ? entry_owner : selected_instance);
    if (!selected_instance.empty()) signal["_selected_instance_id"] = selected_instance;
    if (missing_winner) {
      selected_strategy.clear();
    } else {
      std::string s = base::trim(agg_text(route, "entry_owner_strategy_id"));
      if (s.empty()) s = base::trim(agg_text(selection, "winner_strategy_id"));
      if (!s.empty()) selected_strategy = s;
    }
    if (!selected_strategy.empty()) signal["_selected_strategy"] = selected_strategy;
  }
  if (auto it = contributor_strategy.find(selected_instance);
      it != contributor_strategy.end() && it->second != strategy::canonical_strategy_id(selected_strategy)) {
    selected_strategy = it->second;
    signal["_selected_strategy"] = selected_strategy;
    agg_add_evidence(signal, "selected_strategy_instance_realigned", true);
  }
  std::string owner_strategy = base::trim(agg_text(route, "entry_owner_strategy_id"));
  if (owner_strategy.empty()) owner_strategy = base::trim(agg_text(selection, "winner_strategy_id"));
  if (owner_strategy.empty()) owner_strategy = selected_strategy;
  std::string owner_instance = !entry_owner.empty() ? entry_owner : selected_instance;
  if (!selected_instance.empty()) {
    owner_instance = selected_instance;
    route["entry_owner_instance_id"] = selected_instance;
  }
  if (!selected_strategy.empty()) {
    owner_strategy = selected_strategy;
    route["entry_owner_strategy_id"] = selected_strategy;
  }
  if (agg_text(selection, "selection_mode") == "candidate_pool") {
    if (!selection.contains("candidate_pool_winner_instance_id"))
      selection["candidate_pool_winner_instance_id"] = agg_text(selection, "winner_instance_id");
    if (!selection.contains("candidate_pool_winner_strategy_id"))
      selection["candidate_pool_winner_strategy_id"] = agg_text(selection, "winner_strategy_id");
  } else {
    selection.erase("candidate_pool_winner_instance_id");
    selection.erase("candidate_pool_winner_strategy_id");
  }
  if (route_selection_mode != "route_order") {
    if (!selected_instance.empty()) selection["winner_instance_id"] = selected_instance;
    if (!selected_strategy.empty()) selection["winner_strategy_id"] = selected_strategy;
  }
  if (auto it = contributor_strategy.find(owner_instance);
      it != contributor_strategy.end() && it->second != strategy::canonical_strategy_id(owner_strategy)) {
    owner_strategy = it->second;
    route["entry_owner_strategy_id"] = owner_strategy;
    route["entry_owner_instance_id"] = owner_instance;
    agg_add_evidence(signal, "entry_owner_strategy_instance_realigned", true);
  }
  std::string selected_reason = agg_text(signal, "reject_reason");
  if (selected_reason.empty()) selected_reason = hold_reason;

  sync_selection();
  Json execution_decision =
      _build_execution_decision(agg_value_or(signal, "action", "HOLD"), agg_value_or(signal, "side", "NONE"),
                                selected_strategy, selected_instance, owner_strategy, owner_instance, selected_reason,
                                aggregated_confidence, route, canonical_market_snapshot, selection);
  if (agg_text(selection, "selection_mode") == "route_order")
    execution_decision["decision_source"] = "route_order_selection";

  if (!hold_reason.empty() && !agg_in(blocked_reasons, hold_reason)) blocked_reasons.push_back(hold_reason);
  Json weights_map = Json::object();
  if (health_weighted_vote)
    for (const auto& [iid, w] : voting_weights) weights_map[iid] = agg_round(w, 4);
  Json strategy_quality = Json::object();
  for (const auto& s : sigs) {
    const std::string sid = agg_strategy_of(s);
    if (!sid.empty()) strategy_quality[sid] = agg_map(s, "performance_profile");
  }
  Json per_instance_health = Json::object();
  for (const auto& [iid, h] : health)
    per_instance_health[iid] = Json{{"score", agg_round(h.score, 1)},
                                    {"grade", h.grade},
                                    {"suggested_action", h.suggested_action},
                                    {"suggested_scale", agg_round(h.suggested_scale, 4)},
                                    {"loss_streak", h.loss_streak},
                                    {"best_regime", h.best_regime},
                                    {"current_regime_fitness", agg_round(h.current_regime_fitness, 4)},
                                    {"primary_loss_pattern", h.primary_loss_pattern}};
  const double conf_adj = agg_num_or(correlation, "confidence_adjustment", 1.0);
  const double vol_adj = agg_num_or(correlation, "volume_adjustment", 1.0);
  Json correlation_record = {
      {"consensus", agg_text(correlation, "consensus").empty() ? "UNKNOWN" : agg_text(correlation, "consensus")},
      {"net_bias", agg_text(correlation, "net_bias").empty() ? "NONE" : agg_text(correlation, "net_bias")},
      {"confidence_adjustment", agg_round(conf_adj, 4)},
      {"volume_adjustment", agg_round(vol_adj, 4)},
      {"cooldown_adjustment_sec", static_cast<long long>(agg_num(correlation, "cooldown_adjustment_sec", 0.0))},
      {"aligned_instances", agg_value_or(correlation, "aligned_instances", Json::array())},
      {"divergent_instances", agg_value_or(correlation, "divergent_instances", Json::array())}};
  const Json& macro = agg_map(agent_context, "macro");
  const Json agent_summary = {{"macro_direction", agg_value_or(macro, "direction", "NEUTRAL")},
                              {"effective_macro_direction", agg_value_or(macro, "effective_direction", "NEUTRAL")},
                              {"binding_macro_direction", agg_binding_direction(macro)},
                              {"execution_advice", agg_value_or(interpreter, "execution_advice", "ALLOW_FOLLOW")},
                              {"structural_side", agg_value_or(interpreter, "structural_side", "")},
                              {"macro_state", agg_value_or(macro, "state", "UNKNOWN")},
                              {"macro_bias_weight", agg_num_or(macro, "bias_weight", 1.0)},
                              {"route", agent_shares_route ? route : agg_map(agent_context, "route")}};
  const Json agg_opp_map = _strategy_opportunity_to_dict(agg_opp);
  const Json agg_mat_map = _materialized_opportunity_to_dict(agg_mat);
  std::string selection_mode = agg_text(selection, "selection_mode");
  if (selection_mode.empty()) selection_mode = "single_best";
  std::string scheduler_mode = agg_text(scheduler_snapshot, "mode");
  std::string scheduler_reason = agg_text(scheduler_snapshot, "reason");

  Json intent = Json::object();
  intent["action"] = agg_value_or(signal, "action", "HOLD");
  intent["side"] = agg_value_or(signal, "side", "NONE");
  intent["materialized_action"] = agg_text(signal, "materialized_action");
  intent["materialized_reason"] = agg_text(signal, "materialized_reason");
  intent["multi_dispatch"] = false;
  intent["dispatch_count"] = 1;
  intent["net_score"] = agg_round(net, 6);
  intent["raw_net_score"] = agg_round(raw_net, 6);
  intent["confidence"] = agg_round(aggregated_confidence, 4);
  intent["contributors"] = contributors;
  intent["blocked_reasons"] = agg_string_list(blocked_reasons);
  intent["selection_mode"] = selection_mode;
  intent["selected_instance_id"] = selected_instance;
  intent["selected_strategy_id"] = selected_strategy;
  intent["selected_reason"] = selected_reason;
  intent["entry_policy"] = entry_policy;
  intent["entry_owner_instance_id"] = owner_instance;
  intent["entry_owner_strategy_id"] = agg_text(execution_decision, "entry_owner_strategy_id");
  intent["entry_failover_reason"] = entry_failover_reason;
  intent["eligible_count"] = eligible_count;
  intent["eligible_weight_total"] = agg_round(eligible_weight, 6);
  intent["eligible_weight_floor"] = agg_round(weight_floor, 6);
  intent["executable_count"] = executable_count;
  intent["executable_weight_total"] = agg_round(executable_weight, 6);
  intent["voting_weights"] = weights_map;
  intent["execution_constraint"] = constraint_map;
  intent["selected_opportunity"] = selected_opportunity;
  intent["aggregated_opportunity"] = agg_opp_map;
  intent["aggregated_materialized_opportunity"] = agg_mat_map;
  intent["correlation"] = correlation_record;
  intent["signal_arbitrator"] = arbitration_meta.is_object() ? arbitration_meta : Json::object();
  intent["strategy_quality"] = strategy_quality;
  intent["per_instance_health"] = per_instance_health;
  intent["scheduler_mode"] = scheduler_mode.empty() ? std::string("single_active") : scheduler_mode;
  intent["scheduler_reason"] = scheduler_reason.empty() ? std::string("runtime_scheduler") : scheduler_reason;
  intent["decision_policy"] = decision_policy;
  intent["route"] = route;
  intent["selection"] = selection;
  intent["canonical_market_snapshot"] = canonical_market_snapshot;
  intent["execution_decision"] = execution_decision;
  intent["agent_context"] = agent_summary;

  if (!signal["trace"].is_object()) signal["trace"] = Json::object();
  signal["trace"]["aggregation"] = Json{{"net_score", intent["net_score"]},
                                        {"raw_net_score", intent["raw_net_score"]},
                                        {"eligible_count", eligible_count},
                                        {"eligible_weight_total", intent["eligible_weight_total"]},
                                        {"eligible_weight_floor", intent["eligible_weight_floor"]},
                                        {"materialized_action", intent["materialized_action"]},
                                        {"contributors", contributors},
                                        {"multi_dispatch", false}};
  signal["trace"]["confidence"] = intent["confidence"];
  signal["execution_constraint"] = constraint_map;
  signal["opportunity"] = agg_opp_map;
  signal["materialized_opportunity"] = agg_mat_map;
  signal["_selected_instance_id"] = selected_instance;
  signal["_selected_strategy"] = selected_strategy;

  agg_trace(services, project_root, "aggregate_single_dispatch_return", route, selection,
            Json{{"decision_source", agg_text(execution_decision, "decision_source")},
                 {"selected_strategy_id", selected_strategy},
                 {"selected_instance_id", selected_instance}});
  if (agent_shares_route) agent_context["route"] = route;
  return {Json::array({std::move(signal)}), std::move(intent)};
}

}  // namespace pelmora::routing
