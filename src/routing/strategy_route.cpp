#include "routing/strategy_route.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/symbol_resolver.hpp"
#include "core/trading_types.hpp"
#include "market/bar_source.hpp"
#include "market/canonical_market.hpp"
#include "market/decision_snapshot.hpp"
#include "market/market_posture.hpp"
#include "market/regime_classifier.hpp"
#include "positions/direction_readers.hpp"
#include "risk/strategy_market_fit.hpp"
#include "routing/decision_policy.hpp"
#include "routing/execution_decision.hpp"
#include "routing/macro_authority.hpp"
#include "routing/market_context_cache.hpp"
#include "routing/route_candidates.hpp"
#include "routing/scheduler_snapshot.hpp"
#include "routing/session_route.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::routing {

namespace {

struct RouteMemory {
  std::mutex mutex;
  int m1_tick = 0;
  AgentDirectionReader direction_reader;  // empty: the position book's
};

RouteMemory& route_memory() {
  static RouteMemory memory;
  return memory;
}

const Json& route_obj(const Json& v) {
  static const Json kEmpty = Json::object();
  return v.is_object() ? v : kEmpty;
}

const Json& route_map(const Json& obj, const char* key) {
  const Json* v = obj.is_object() ? base::json_find(obj, key) : nullptr;
  return v ? route_obj(*v) : route_obj(Json());
}

double route_number(const Json& obj, const char* key) {
  const Json* v = obj.is_object() ? base::json_find(obj, key) : nullptr;
  return v ? _safe_float(*v, 0.0) : 0.0;
}

bool route_contains(const StrategyIds& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

StrategyIds route_canonical(const StrategyIds& ids) {
  StrategyIds out;
  for (const std::string& id : ids) out.push_back(strategy::canonical_strategy_id(id));
  return out;
}

// Step 2: every 30th route reads the last 30 M1 bars of the active symbol.
void route_m1_probe(Json& agent_context) {
  bool probe = false;
  {
    RouteMemory& memory = route_memory();
    std::lock_guard<std::mutex> g(memory.mutex);
    if (++memory.m1_tick >= kM1LooseningInterval) {
      memory.m1_tick = 0;
      probe = true;
    }
  }
  if (!probe) return;
  try {
    const std::string symbol = _get_active_ea_symbol("XAUUSD");
    const Json bars = market::bar_source()->read_bars(30, to_text(Timeframe::m1), symbol);
    if (bars.is_array() && bars.size() >= 15)
      agent_context["m1_loosening"] = market::detect_range_loosening(bars).to_json();
  } catch (const std::exception& e) {
    // The route goes on without a loosening reading.
    base::log_warning_once(std::string("M1 loosening probe failed: ") + e.what());
    agent_context.erase("m1_loosening");
  }
}

std::string route_symbol(const Json& engine_request, const Json& market_context) {
  if (engine_request.is_object() && engine_request.contains("symbol"))
    return core::normalize_symbol(base::trim(base::json_text_or(engine_request, "symbol")));
  return core::normalize_symbol(base::trim(base::json_text_or(market_context, "symbol")));
}

std::string route_timeframe(const Json& engine_request, const Json& market_context) {
  const std::pair<const Json*, const char*> sources[] = {
      {&market_context, "timeframe"}, {&engine_request, "timeframe"}, {&engine_request, "interval"}};
  for (const auto& [obj, key] : sources) {
    const std::string v = base::trim(base::json_text_or(*obj, key));
    if (!v.empty()) return base::to_upper(v);
  }
  return std::string(to_text(Timeframe::m5));
}

Json route_canonical_snapshot(const Json& market_context, const Json& macro, const Json& interpreter,
                              const std::string& symbol, const std::string& timeframe) {
  Json snap = market::build_canonical_market_snapshot(market_context, macro, interpreter, symbol, timeframe);
  if (_canonical_snapshot_needs_rebuild(snap))
    snap = market::build_canonical_market_snapshot(market_context, macro, interpreter, symbol, timeframe);
  return snap;
}

std::string route_fixed2(double v) { return base::format_fixed(v, 2); }

}  // namespace

bool _canonical_snapshot_needs_rebuild(const Json& canonical_market_snapshot) {
  if (!canonical_market_snapshot.is_object() || canonical_market_snapshot.empty()) return true;
  return _canonical_snapshot_is_stale(canonical_market_snapshot);
}

std::pair<std::string, std::string> _route_canonical_realignment(const std::string& family,
                                                                 const std::string& entry_family,
                                                                 double normalized_confidence, double confidence_4d) {
  if (entry_family != "range" && entry_family != "trend") return {family, ""};
  const bool from_uncertain =
      family == "uncertain" && normalized_confidence >= std::max(0.65, confidence_4d + 0.1);
  const bool across = (family == "range" || family == "trend") && family != entry_family &&
                      normalized_confidence >= 0.75 && normalized_confidence + 0.1 >= confidence_4d;
  if (!from_uncertain && !across) return {family, ""};
  return {entry_family, "canonical_override:" + entry_family + ":" + route_fixed2(normalized_confidence) + ">" +
                            route_fixed2(confidence_4d)};
}

Json _build_route_canonical_snapshot(const Json& market_context, const Json& agent_context,
                                     const Json& engine_request) {
  return market::build_canonical_market_snapshot(market_context, route_map(agent_context, "macro"),
                                                 route_map(agent_context, "interpreter"),
                                                 route_symbol(engine_request, market_context),
                                                 route_timeframe(engine_request, market_context));
}

void set_route_agent_direction_reader(AgentDirectionReader reader) {
  RouteMemory& memory = route_memory();
  std::lock_guard<std::mutex> g(memory.mutex);
  memory.direction_reader = std::move(reader);
}

void reset_route_counter() {
  RouteMemory& memory = route_memory();
  std::lock_guard<std::mutex> g(memory.mutex);
  memory.m1_tick = 0;
}

Json _build_strategy_route(Json& agent_context, const Json& engine_request, const Json& previous_suppressed_intents) {
  if (!agent_context.is_object()) agent_context = Json::object();
  // 1. The inputs.
  const Json macro = route_map(agent_context, "macro");
  const Json interpreter = route_map(agent_context, "interpreter");
  const Json policy = route_map(agent_context, "decision_policy");
  const Json router = route_map(policy, "router");

  // 2-3. M1 probe; the previous cycle's suppressed intents.
  route_m1_probe(agent_context);
  if (previous_suppressed_intents.is_array() && !previous_suppressed_intents.empty())
    agent_context["suppressed_strategy_intents"] = previous_suppressed_intents;

  // 4-5. Market context, regime, subtype, 4-D confidence.
  const Json market_context = _resolve_market_context_cached(agent_context, engine_request, engine_request);
  std::string regime = base::json_upper_or(market_context, "regime");
  if (regime.empty()) regime = "TRANSITION";
  const std::string subtype = base::json_upper_or(market_context, "regime_subtype");
  double confidence_4d = route_number(market_context, "effective_regime_confidence");
  if (confidence_4d == 0.0) confidence_4d = route_number(market_context, "regime_confidence");

  // 6. Canonical snapshot.
  const std::string symbol = route_symbol(engine_request, market_context);
  const std::string timeframe = route_timeframe(engine_request, market_context);
  const Json canonical = route_canonical_snapshot(market_context, macro, interpreter, symbol, timeframe);
  const Json normalized = route_map(canonical, "normalized");

  // 7. Running strategies, as the scheduler snapshot names them.
  const StrategyIds running = _get_running_strategy_ids();
  const StrategyIds running_canonical = route_canonical(running);

  // 8. Route family and market posture.
  std::string garbage_reason;
  Json allowed_types = Json::array();
  double size_multiplier = 1.0;
  try {
    const market::TradingPosture posture = market::classify_market(interpreter, engine_request);
    if (posture.block_all) {
      garbage_reason = posture.reason;
    } else {
      for (market::StrategyStyle style : posture.allowed_types) allowed_types.push_back(market::to_text(style));
      size_multiplier = posture.size_multiplier == 0.0 ? 1.0 : posture.size_multiplier;
    }
  } catch (const std::exception& e) {
    // No posture: no block, no allowed types, full size.
    base::log_warning_once(std::string("market posture failed: ") + e.what());
  }
  std::string family = base::to_lower(base::trim(base::json_text_or(market_context, "route_family")));
  static const char* const kFamilies[] = {"range", "trend", "uncertain", "range_loosening", "blocked"};
  if (std::find_if(std::begin(kFamilies), std::end(kFamilies), [&](const char* f) { return family == f; }) ==
      std::end(kFamilies))
    family.clear();
  if (!garbage_reason.empty()) family = "blocked";
  if (family.empty()) family = "uncertain";

  // 9. Macro side.
  std::string effective_direction = base::json_upper_or(macro, "effective_direction");
  if (effective_direction.empty()) effective_direction = "NEUTRAL";
  const std::string authority = _resolve_macro_authority_context(macro, regime);
  std::string binding = macro.contains("binding_direction") ? base::trim(base::json_text_or(macro, "binding_direction"))
                                                            : base::trim(base::json_text_or(macro, "direction"));
  if (!macro.contains("binding_direction") && binding.empty()) binding = effective_direction;
  binding = base::to_upper(binding);
  if (binding.empty()) binding = "NEUTRAL";
  try {
    AgentDirectionReader reader;
    {
      RouteMemory& memory = route_memory();
      std::lock_guard<std::mutex> g(memory.mutex);
      reader = memory.direction_reader;
    }
    auto [direction, meta] = reader ? reader() : positions::get_agent_direction();
    direction = base::to_upper(base::trim(direction));
    const Json& metadata = route_obj(meta);
    double age = 0.0;
    if (const Json* a = base::json_find(metadata, "macro_age_sec"); a && !a->is_null())
      age = _safe_float(*a, 0.0);
    else if (const Json* b = base::json_find(metadata, "age_seconds"); b && !b->is_null())
      age = _safe_float(*b, 0.0);
    const bool fresh = age == 0.0 || age < MACRO_FRESH_TTL_SECONDS;
    const Json* degraded = base::json_find(metadata, "degraded");
    if (fresh && (direction == "LONG" || direction == "SHORT") && !(degraded && base::json_truthy(*degraded)))
      binding = direction;
  } catch (const std::exception& e) {
    // The binding direction stays as the macro context gave it.
    base::log_warning_once(std::string("agent direction unavailable for the route: ") + e.what());
  }
  const std::string allowed_side(market::resolve_allowed_side(Json(binding), authority));

  // 10. Canonical realignment.
  const std::string original_family = family;
  std::string adjustment;
  if (garbage_reason.empty())
    std::tie(family, adjustment) =
        _route_canonical_realignment(family, base::to_lower(base::trim(base::json_text_or(normalized, "entry_family"))),
                                     route_number(normalized, "confidence"), confidence_4d);

  // 11. Router family.
  Json router_family = Json::object();
  if (family != "blocked") {
    Json supports = Json::array();
    Json weights = Json::array();
    for (std::size_t i = 1; i < running.size(); ++i) supports.push_back(running[i]);
    for (std::size_t i = 0; i < running.size(); ++i)
      weights.push_back(base::round_half_even(1.0 / static_cast<double>(running.size()), 4));
    router_family = _normalize_router_family(route_map(router, family.c_str()), running.empty() ? "" : running[0],
                                             supports, weights);
  }
  Json rank_weights = router_family.value("rank_weights", Json::array());
  if (!rank_weights.is_array()) rank_weights = Json::array();

  // 12. Candidates.
  StrategyIds configured;
  if (family != "blocked") {
    const std::string primary = base::trim(base::json_text_or(router_family, "primary_strategy_id"));
    if (!primary.empty()) configured.push_back(strategy::canonical_strategy_id(primary));
    for (const std::string& s : route_id_list(router_family.value("support_strategy_ids", Json::array())))
      if (!base::trim(s).empty()) configured.push_back(strategy::canonical_strategy_id(s));
  }
  StrategyIds candidates = _merge_route_candidate_ids(configured, running);
  const StrategyIds configured_candidates = candidates;
  if (family == "uncertain") candidates = _expand_uncertain_route_candidates(router, candidates, running);

  // 13. Regime confidence floors.
  double regime_confidence = confidence_4d;
  if (regime_confidence <= 0.01) {
    if ((family == "range" || family == "trend" || family == "range_loosening") && !regime.empty() &&
        regime != "UNKNOWN" && regime != "TRANSITION")
      regime_confidence = 0.3;
    else if (family == "uncertain" && (regime == "RANGING" || regime == "TRANSITION"))
      regime_confidence = 0.35;
  }

  // 14. Session.
  const std::string session_mode = base::json_upper_or(market_context, "session_mode");
  std::string session_bucket = base::json_upper_or(market_context, "session_bucket");
  if (session_bucket.empty()) session_bucket = session_mode;

  StrategyIds compatible, fit_eligible, final_candidates;
  Json fit_map = Json::object();
  Json session_route;
  if (family == "blocked") {
    // 15. A blocked route: the session verdict over the running strategies.
    session_route = _build_session_scheduler_route(policy, market_context, running_canonical, {});
    rank_weights = Json::array();
  } else {
    // 16.1 Compatibility.
    for (const std::string& id : candidates)
      if (strategy::is_strategy_regime_compatible(id, regime, regime_confidence, session_bucket, family).ok)
        compatible.push_back(id);
    // 16.2 Running fallback.
    const bool any_running = std::any_of(candidates.begin(), candidates.end(),
                                         [&](const std::string& id) { return route_contains(running, id); });
    const bool any_compatible_running = std::any_of(compatible.begin(), compatible.end(),
                                                    [&](const std::string& id) { return route_contains(running, id); });
    if (!any_running || !any_compatible_running) {
      const RunningFallback fallback =
          _resolve_running_strategy_fallback(running, family, regime, regime_confidence, session_bucket);
      if (!fallback.candidates.empty()) {
        candidates = fallback.candidates;
        if (!fallback.compatible.empty()) {
          compatible = fallback.compatible;
        } else {
          StrategyIds kept;
          for (const std::string& id : compatible)
            if (route_contains(candidates, id)) kept.push_back(id);
          compatible = kept;
        }
        rank_weights = Json(_resolve_rank_weights(router_family.value("rank_weights", Json::array()),
                                                  static_cast<int>(candidates.size())));
      }
    }
    const StrategyIds regime_compatible = compatible;
    // 16.3 Market fit.
    for (const std::string& id : compatible) {
      const risk::MarketFit fit =
          risk::evaluate_strategy_market_fit(strategy::get_strategy_runtime_contract(id).to_json(), canonical);
      fit_map[id] = Json{{"eligible", fit.eligible},
                         {"fit_score", fit.fit_score},
                         {"reasons", Json(fit.reasons)},
                         {"market_family", fit.market_family},
                         {"entry_family", fit.entry_family}};
      if (fit.eligible) fit_eligible.push_back(id);
    }
    if (!fit_eligible.empty()) compatible = fit_eligible;
    // 16.4-16.6 Ranking, session verdict, final candidates.
    final_candidates = _rank_route_candidate_ids(compatible, family, fit_map, configured);
    session_route = _build_session_scheduler_route(policy, market_context, candidates, final_candidates);
    compatible = regime_compatible;
  }

  // 17. The record.
  const Json& session = route_obj(session_route);
  const Json* state_raw = base::json_find(macro, "state");
  std::string macro_state = state_raw && !state_raw->is_null() ? base::json_text(*state_raw) : std::string();
  if (macro_state.empty()) macro_state = "UNKNOWN";
  std::string macro_direction = base::json_upper_or(macro, "direction");
  if (macro_direction.empty()) macro_direction = "NEUTRAL";
  std::string session_gate_mode = base::trim(base::json_text_or(session, "mode"));
  if (session_gate_mode.empty()) session_gate_mode = "soft_weight";
  std::string reason = family + ":" + regime + ":" + (subtype.empty() ? std::string("NO_SUBTYPE") : subtype) + ":" +
                       allowed_side;
  if (!adjustment.empty()) reason += ":" + adjustment;
  const Json* session_bucket_raw = base::json_find(market_context, "session_bucket");

  Json route = Json::object();
  route["route_family"] = family;
  route["original_route_family"] = original_family;
  route["route_adjustment"] = adjustment;
  route["regime"] = regime;
  route["regime_confidence"] = regime_confidence;
  route["regime_subtype"] = subtype;
  route["garbage_reason"] = garbage_reason;
  route["garbage_allowed_types"] = allowed_types;
  route["garbage_size_multiplier"] = size_multiplier;
  route["primary_strategy_id"] = final_candidates.empty() ? std::string("unknown") : final_candidates.front();
  route["configured_candidate_strategy_ids"] = Json(configured_candidates);
  route["regime_compatible_candidate_strategy_ids"] = Json(compatible);
  route["fit_eligible_candidate_strategy_ids"] = Json(fit_eligible);
  route["candidate_strategy_ids"] = Json(final_candidates);
  route["compatible_candidate_strategy_ids"] = Json(final_candidates);
  route["selection_candidate_strategy_ids"] = Json(final_candidates);
  route["rank_weights"] = rank_weights;
  route["allowed_side"] = allowed_side;
  route["session_mode"] = session_mode;
  route["macro_authority"] = authority;
  route["macro_state"] = macro_state;
  route["macro_direction"] = macro_direction;
  route["effective_macro_direction"] = effective_direction;
  route["binding_macro_direction"] = binding;
  route["direction_guard"] = route_map(macro, "direction_guard");
  route["session_bucket"] =
      session_bucket_raw && !session_bucket_raw->is_null() ? *session_bucket_raw : Json(std::string());
  route["session_scheduler_enabled"] = session.value("enabled", Json(false));
  route["session_gate_mode"] = session_gate_mode;
  route["session_current_policy"] = route_map(session, "current_policy");
  route["session_qualified_strategy_ids"] = session.value("qualified_strategy_ids", Json::array());
  route["session_blocked_strategy_ids"] = session.value("blocked_strategy_ids", Json::array());
  route["session_candidate_strategy_ids"] = session.value("candidate_strategy_ids", Json::array());
  route["session_decision"] = route_map(session, "decision");
  route["session_user_allowed_sessions"] = session.value("user_allowed_sessions", Json::array());
  route["session_user_blocked_sessions"] = session.value("user_blocked_sessions", Json::array());
  route["reason"] = reason;
  route["market_context"] = market_context;
  route["canonical_market_snapshot"] = canonical;
  route["candidate_fit_map"] = fit_map;
  return route;
}

}  // namespace pelmora::routing
