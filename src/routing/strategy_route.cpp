/*
 * Works out one strategy route for a decision cycle: which strategy family the market calls for,
 * which side entries may take, and which strategies are candidates in which order. The stages fill
 * one draft in a fixed order, and later stages read what earlier ones stored: market reading,
 * posture and family, macro side, realignment to the canonical market, configured candidates, then
 * compatibility, fit and ranking. The finished draft is spent by moving its larger parts into the
 * route record. Two process-wide states outlive a call, each behind its own mutex: the probe
 * counter with the direction reader, and a one-entry memo of the router's family record.
 */
#include "routing/strategy_route.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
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

// Process-wide state shared by concurrent routes; the mutex guards both the counter and the
// reader.
struct RouteMemory {
  std::mutex mutex;
  // Routes counted since the last M1 probe; it goes back to 0 on the route that probes.
  int m1_tick = 0;
  AgentDirectionReader direction_reader;  // empty: the position book's
};

// A function-local static is built on first use, and its initialisation is thread-safe in C++11
// and later.
RouteMemory& route_memory() {
  static RouteMemory memory;
  return memory;
}

// Gives back a reference to the argument itself when it is an object, so the argument must outlive
// the result. Anything else yields one shared empty object that lives as long as the process.
const Json& route_obj(const Json& v) {
  static const Json kEmpty = Json::object();
  return v.is_object() ? v : kEmpty;
}

// A missing key goes through a null temporary, which is no object, so the result is the shared
// empty map and no reference to the temporary escapes. Callers may therefore keep the address of
// what comes back.
const Json& route_map(const Json& obj, const char* key) {
  const Json* v = obj.is_object() ? base::json_find(obj, key) : nullptr;
  return v ? route_obj(*v) : route_obj(Json());
}

// A missing key and a stored zero both read as 0.0, so callers can take 0.0 as "no reading".
double route_number(const Json& obj, const char* key) {
  const Json* v = obj.is_object() ? base::json_find(obj, key) : nullptr;
  return v ? _safe_float(*v, 0.0) : 0.0;
}

// Exact text comparison: an id and its canonical form match only where they are written the same.
bool route_contains(const StrategyIds& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Order and duplicates are kept, so the result lines up index by index with the input.
StrategyIds route_canonical(const StrategyIds& ids) {
  StrategyIds out;
  for (const std::string& id : ids) out.push_back(strategy::canonical_strategy_id(id));
  return out;
}

// The M1 probe: every 30th route reads the last 30 M1 bars of the active symbol.
void route_m1_probe(Json& agent_context) {
  // The turn is decided under the lock but the bars are read after it is released, so a slow bar
  // read does not hold up other routes.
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
    // With fewer than 15 bars nothing is written, and a reading already in the context stays as it
    // was; an exception, in contrast, removes it below.
    if (bars.is_array() && bars.size() >= 15)
      agent_context["m1_loosening"] = market::detect_range_loosening(bars).to_json();
  } catch (const std::exception& e) {
    // The route goes on without a loosening reading.
    base::log_warning_once(std::string("M1 loosening probe failed: ") + e.what());
    agent_context.erase("m1_loosening");
  }
}

// The request wins as soon as it has the key, even if the text under it is blank; the market
// context is asked only when the key is absent.
std::string route_symbol(const Json& engine_request, const Json& market_context) {
  if (engine_request.is_object() && engine_request.contains("symbol"))
    return core::normalize_symbol(base::trim(base::json_text_or(engine_request, "symbol")));
  return core::normalize_symbol(base::trim(base::json_text_or(market_context, "symbol")));
}

// Here the market context comes first, then the request's two keys, and a blank text passes on to
// the next source. A context without a timeframe and a request with interval "m15" give "M15";
// with no source filled the M5 text is used.
std::string route_timeframe(const Json& engine_request, const Json& market_context) {
  const std::pair<const Json*, const char*> sources[] = {
      {&market_context, "timeframe"}, {&engine_request, "timeframe"}, {&engine_request, "interval"}};
  for (const auto& [obj, key] : sources) {
    const std::string v = base::trim(base::json_text_or(*obj, key));
    if (!v.empty()) return base::to_upper(v);
  }
  return std::string(to_text(Timeframe::m5));
}

// A snapshot that comes out empty or stale is built once more from the same inputs. The second
// result is returned without another check, which bounds the work at two builds.
Json route_canonical_snapshot(const Json& market_context, const Json& macro, const Json& interpreter,
                              const std::string& symbol, const std::string& timeframe) {
  Json snap = market::build_canonical_market_snapshot(market_context, macro, interpreter, symbol, timeframe);
  if (_canonical_snapshot_needs_rebuild(snap))
    snap = market::build_canonical_market_snapshot(market_context, macro, interpreter, symbol, timeframe);
  return snap;
}

std::string route_fixed2(double v) { return base::format_fixed(v, 2); }

// A static, so that a conditional choosing between a stored list and this one can bind a reference
// without copying either.
const Json& route_empty_list() {
  static const Json kEmpty = Json::array();
  return kEmpty;
}

// Shared default for each new draft, which saves an allocation per route; a blocked route keeps it
// to the end.
const std::shared_ptr<const Json>& route_empty_family() {
  static const std::shared_ptr<const Json> empty = std::make_shared<const Json>(Json::object());
  return empty;
}

// The router's family record of the last route, by its inputs (the stored
// family, written alike, and the running strategies in their order): the
// record is made of these alone, and a cycle's route asks for the same one
// as the last cycle's while the policy and the running strategies stand.
// One entry.
struct RouterFamilyMemo {
  // Guards the three fields below, which belong together: the record is valid only for exactly
  // these inputs.
  std::mutex mutex;
  Json stored;
  StrategyIds running;
  // Null until the first record is made, which makes the first lookup a miss.
  std::shared_ptr<const Json> family;
};

RouterFamilyMemo& router_family_memo() {
  static RouterFamilyMemo memo;
  return memo;
}

}  // namespace

// The record is built outside the lock, so two threads that miss together may each build one; each
// returns its own and the later store stays in the memo. Callers share ownership of a const
// record, so one handed out earlier stays valid after the memo moves on to another.
std::shared_ptr<const Json> _router_family_for_route(const Json& stored_family, const StrategyIds& running) {
  RouterFamilyMemo& memo = router_family_memo();
  {
    std::lock_guard<std::mutex> g(memo.mutex);
    // The id lists are compared before the stored family, so a changed set of running strategies
    // skips the JSON comparison. The order of the ids counts, since the first one is the default
    // primary.
    if (memo.family && memo.running == running && base::json_written_alike(memo.stored, stored_family))
      return memo.family;
  }
  // The running strategies as the family's default primary, supports and
  // equal rank weights.
  Json supports = Json::array();
  Json weights = Json::array();
  for (std::size_t i = 1; i < running.size(); ++i) supports.push_back(running[i]);
  // Each running strategy gets an equal share rounded to four decimals: two give 0.5 each, three
  // give 0.3333 each, which sums to 0.9999. With none running the loop body does not run, so there
  // is no division by zero.
  for (std::size_t i = 0; i < running.size(); ++i)
    weights.push_back(base::round_half_even(1.0 / static_cast<double>(running.size()), 4));
  auto family = std::make_shared<const Json>(
      _normalize_router_family(stored_family, running.empty() ? "" : running[0], supports, weights));
  std::lock_guard<std::mutex> g(memo.mutex);
  // Inputs and record are replaced under one lock, so a lookup cannot pair the new record with the
  // old inputs.
  memo.stored = stored_family;
  memo.running = running;
  memo.family = family;
  return family;
}

namespace {

// One route as it is worked out, field by field.
struct RouteDraft {
  // the agent context's maps, read in place (the route changes none of them)
  const Json* macro = nullptr;
  const Json* interpreter = nullptr;
  const Json* policy = nullptr;
  const Json* router = nullptr;
  // the market
  Json market_context;
  std::string regime;
  std::string subtype;
  // 0.0 stands for no confidence given.
  double confidence_4d = 0.0;
  Json canonical;
  // Valid only while the canonical snapshot stays in place; it must be set after that snapshot is
  // assigned and not be read once the snapshot has moved into the record.
  const Json* normalized = nullptr;  // in `canonical`
  StrategyIds running;
  // Used for the session verdict of a blocked route; the other stages work with the ids as they
  // were read.
  StrategyIds running_canonical;
  // posture and family
  std::string garbage_reason;
  Json allowed_types = Json::array();
  double size_multiplier = 1.0;
  std::string family;
  // The family before realignment, kept so that the record shows both.
  std::string original_family;
  // Empty unless realignment changed the family.
  std::string adjustment;
  // the macro side
  std::string effective_direction;
  std::string authority;
  std::string binding;
  std::string allowed_side;
  // candidates
  std::shared_ptr<const Json> router_family = route_empty_family();  // shared, never changed
  Json rank_weights;
  // The primary first, then the supports, in canonical form; ranking receives this list beside the
  // candidates.
  StrategyIds configured;
  StrategyIds candidates;
  // The merged candidates as they stood before the uncertain family's expansion and before the
  // running fallback.
  StrategyIds configured_candidates;
  double regime_confidence = 0.0;
  std::string session_mode;
  std::string session_bucket;
  // Narrowed for a while during selection so that ranking sees the strategies that fit, then set
  // back to the regime-compatible list for the record.
  StrategyIds compatible;
  StrategyIds fit_eligible;
  StrategyIds final_candidates;
  Json fit_map = Json::object();
  Json session_route;
};

// The market context, its regime, subtype and 4-D confidence, and the
// canonical snapshot over it.
void route_read_market(RouteDraft& d, Json& agent_context, const Json& engine_request) {
  d.market_context = _resolve_market_context_cached(agent_context, engine_request, engine_request);
  d.regime = base::json_upper_or(d.market_context, "regime", "TRANSITION");
  d.subtype = base::json_upper_or(d.market_context, "regime_subtype");
  d.confidence_4d = route_number(d.market_context, "effective_regime_confidence");
  // A missing or zero effective confidence gives way to the plain regime confidence.
  if (d.confidence_4d == 0.0) d.confidence_4d = route_number(d.market_context, "regime_confidence");
  const std::string symbol = route_symbol(engine_request, d.market_context);
  const std::string timeframe = route_timeframe(engine_request, d.market_context);
  d.canonical = route_canonical_snapshot(d.market_context, *d.macro, *d.interpreter, symbol, timeframe);
  // Taken after the assignment above, as it points into the snapshot just stored.
  d.normalized = &route_map(d.canonical, "normalized");
}

// The market posture (a blocked market names its reason; otherwise the
// allowed strategy styles and the size multiplier) and the route family.
void route_posture_and_family(RouteDraft& d, const Json& engine_request) {
  try {
    const market::TradingPosture posture = market::classify_market(*d.interpreter, engine_request);
    if (posture.block_all) {
      // A non-empty reason is what turns the family into "blocked" further down and what keeps
      // realignment from running.
      d.garbage_reason = posture.reason;
    } else {
      for (market::StrategyStyle style : posture.allowed_types) d.allowed_types.push_back(market::to_text(style));
      // A multiplier of 0.0 is read as not set and becomes full size, while 0.5 stays 0.5.
      // Stopping entries is expressed by the block, not by a zero size.
      d.size_multiplier = posture.size_multiplier == 0.0 ? 1.0 : posture.size_multiplier;
    }
  } catch (const std::exception& e) {
    // No posture: no block, no allowed types, full size.
    base::log_warning_once(std::string("market posture failed: ") + e.what());
  }
  d.family = base::to_lower(base::trim(base::json_text_or(d.market_context, "route_family")));
  static const char* const kFamilies[] = {"range", "trend", "uncertain", "range_loosening", "blocked"};
  // An unrecognised family name is cleared and ends as "uncertain". The posture's block is applied
  // after this check, so it overrides whatever family the market context named.
  if (std::find_if(std::begin(kFamilies), std::end(kFamilies), [&](const char* f) { return d.family == f; }) ==
      std::end(kFamilies))
    d.family.clear();
  if (!d.garbage_reason.empty()) d.family = "blocked";
  if (d.family.empty()) d.family = "uncertain";
}

// A fresh, undegraded LONG or SHORT of the agent direction binds over the
// macro context's.
void route_agent_binding(std::string& binding) {
  try {
    AgentDirectionReader reader;
    {
      // The reader is copied under the lock and called after it is released, so it may take its
      // time, or even replace itself, without a deadlock on this mutex.
      RouteMemory& memory = route_memory();
      std::lock_guard<std::mutex> g(memory.mutex);
      reader = memory.direction_reader;
    }
    auto [direction, meta] = reader ? reader() : positions::get_agent_direction();
    direction = base::to_upper(base::trim(direction));
    const Json& metadata = route_obj(meta);
    double age = 0.0;
    // The macro age is preferred; the general age counts only when the first is missing or null.
    // With neither, the age stays 0.0, which passes as fresh.
    if (const Json* a = base::json_find(metadata, "macro_age_sec"); a && !a->is_null())
      age = _safe_float(*a, 0.0);
    else if (const Json* b = base::json_find(metadata, "age_seconds"); b && !b->is_null())
      age = _safe_float(*b, 0.0);
    const bool fresh = age == 0.0 || age < MACRO_FRESH_TTL_SECONDS;
    const Json* degraded = base::json_find(metadata, "degraded");
    // Any other direction text, an age at or over the limit, or a truthy degraded flag leaves the
    // caller's binding untouched.
    if (fresh && (direction == "LONG" || direction == "SHORT") && !(degraded && base::json_truthy(*degraded)))
      binding = direction;
  } catch (const std::exception& e) {
    // The binding direction stays as the macro context gave it.
    base::log_warning_once(std::string("agent direction unavailable for the route: ") + e.what());
  }
}

// The macro side: effective and binding direction, authority, and the side
// entries may take.
void route_macro_side(RouteDraft& d) {
  const Json& macro = *d.macro;
  d.effective_direction = base::json_upper_or(macro, "effective_direction", "NEUTRAL");
  // Authority depends on the regime, so the market must have been read before this stage.
  d.authority = _resolve_macro_authority_context(macro, d.regime);
  // The presence of the binding key decides, not its content. If it is there but blank, the result
  // is NEUTRAL; if it is absent, the plain direction is tried and then the effective direction.
  std::string binding = macro.contains("binding_direction") ? base::trim(base::json_text_or(macro, "binding_direction"))
                                                            : base::trim(base::json_text_or(macro, "direction"));
  if (!macro.contains("binding_direction") && binding.empty()) binding = d.effective_direction;
  binding = base::to_upper(binding);
  if (binding.empty()) binding = "NEUTRAL";
  route_agent_binding(binding);
  d.binding = binding;
  // Resolved last, so that the side follows a direction the agent may just have overridden.
  d.allowed_side = std::string(market::resolve_allowed_side(Json(d.binding), d.authority));
}

// The router's family record (the running strategies as its default
// primary and supports) and the configured and merged candidates.
void route_configured_candidates(RouteDraft& d) {
  // A blocked family has no router record to look up and keeps the empty one, so it gets no
  // configured ids and empty weights. The running strategies must be known by now, because they
  // supply the record's defaults.
  if (d.family != "blocked")
    d.router_family = _router_family_for_route(route_map(*d.router, d.family.c_str()), d.running);
  const Json& router_family = *d.router_family;
  const Json* stored_weights = base::json_find(router_family, "rank_weights");
  d.rank_weights = stored_weights && stored_weights->is_array() ? *stored_weights : Json::array();
  if (d.family != "blocked") {
    const std::string primary = base::trim(base::json_text_or(router_family, "primary_strategy_id"));
    if (!primary.empty()) d.configured.push_back(strategy::canonical_strategy_id(primary));
    const Json* supports = base::json_find(router_family, "support_strategy_ids");
    for (const std::string& s : route_id_list(supports ? *supports : route_empty_list()))
      if (!base::trim(s).empty()) d.configured.push_back(strategy::canonical_strategy_id(s));
  }
  d.candidates = _merge_route_candidate_ids(d.configured, d.running);
  // Copied before the expansion below, so the record can tell configured candidates from those
  // added for an uncertain market.
  d.configured_candidates = d.candidates;
  if (d.family == "uncertain") d.candidates = _expand_uncertain_route_candidates(*d.router, d.candidates, d.running);
}

// Without a 4-D confidence, a directional family with a known regime
// counts 0.3 and an uncertain one in a ranging or transition regime 0.35.
double route_regime_confidence(const RouteDraft& d) {
  // A confidence up to 0.01 counts as none. A trend family in a named regime with 0.0 therefore
  // works with 0.3, while 0.05 is kept as it is. The family here is the realigned one.
  double regime_confidence = d.confidence_4d;
  if (regime_confidence <= 0.01) {
    if ((d.family == "range" || d.family == "trend" || d.family == "range_loosening") && !d.regime.empty() &&
        d.regime != "UNKNOWN" && d.regime != "TRANSITION")
      regime_confidence = 0.3;
    else if (d.family == "uncertain" && (d.regime == "RANGING" || d.regime == "TRANSITION"))
      regime_confidence = 0.35;
  }
  return regime_confidence;
}

// Without a running candidate, or without a compatible running one, the
// running strategies' fallback takes over the candidates.
void route_running_fallback(RouteDraft& d) {
  const bool any_running = std::any_of(d.candidates.begin(), d.candidates.end(),
                                       [&](const std::string& id) { return route_contains(d.running, id); });
  const bool any_compatible_running = std::any_of(d.compatible.begin(), d.compatible.end(),
                                                  [&](const std::string& id) { return route_contains(d.running, id); });
  if (any_running && any_compatible_running) return;
  const RunningFallback fallback =
      _resolve_running_strategy_fallback(d.running, d.family, d.regime, d.regime_confidence, d.session_bucket);
  // A fallback without candidates changes nothing, the rank weights included.
  if (fallback.candidates.empty()) return;
  d.candidates = fallback.candidates;
  if (!fallback.compatible.empty()) {
    d.compatible = fallback.compatible;
  } else {
    // When the fallback names no compatible strategies of its own, the earlier compatible ones
    // survive only if they are also among the new candidates; the list may end up empty.
    StrategyIds kept;
    for (const std::string& id : d.compatible)
      if (route_contains(d.candidates, id)) kept.push_back(id);
    d.compatible = kept;
  }
  // The candidate list has been replaced and may have another length, so the weights are resolved
  // again for the new count.
  const Json* stored_weights = base::json_find(*d.router_family, "rank_weights");
  d.rank_weights = Json(_resolve_rank_weights(stored_weights ? *stored_weights : route_empty_list(),
                                              static_cast<int>(d.candidates.size())));
}

// Each compatible strategy's fit to the canonical market.
void route_market_fit(RouteDraft& d) {
  for (const std::string& id : d.compatible) {
    const risk::MarketFit fit =
        risk::evaluate_strategy_market_fit(strategy::get_strategy_runtime_contract(id).to_json(), d.canonical);
    // Ineligible strategies get an entry too, so the record holds the score and reasons behind a
    // refusal.
    d.fit_map[id] = Json{{"eligible", fit.eligible},
                         {"fit_score", fit.fit_score},
                         {"reasons", Json(fit.reasons)},
                         {"market_family", fit.market_family},
                         {"entry_family", fit.entry_family}};
    if (fit.eligible) d.fit_eligible.push_back(id);
  }
}

// The candidates of an open route: regime compatibility, the running
// fallback, market fit, ranking and the session verdict. A blocked route
// only asks the session verdict over the running strategies.
void route_select_candidates(RouteDraft& d) {
  if (d.family == "blocked") {
    // Compatibility, fit and ranking are skipped, so the final candidates stay empty and the
    // record's primary strategy becomes "unknown".
    d.session_route = _build_session_scheduler_route(*d.policy, d.market_context, d.running_canonical, {});
    d.rank_weights = Json::array();
    return;
  }
  for (const std::string& id : d.candidates)
    if (strategy::is_strategy_regime_compatible(id, d.regime, d.regime_confidence, d.session_bucket, d.family).ok)
      d.compatible.push_back(id);
  route_running_fallback(d);
  // Saved after the fallback, which may have replaced the list, and put back at the end.
  const StrategyIds regime_compatible = d.compatible;
  route_market_fit(d);
  // Fit narrows the choice but cannot empty it: with three compatible strategies of which one
  // fits, only that one is ranked; if none fits, all three are ranked.
  if (!d.fit_eligible.empty()) d.compatible = d.fit_eligible;
  d.final_candidates = _rank_route_candidate_ids(d.compatible, d.family, d.fit_map, d.configured);
  // The session verdict gets both the full candidates and the ranked ones, so it has to follow the
  // ranking.
  d.session_route = _build_session_scheduler_route(*d.policy, d.market_context, d.candidates, d.final_candidates);
  d.compatible = regime_compatible;
}

// The route's own fields, up to the session's; the draft's allowed types
// and rank weights move into it.
void route_record_head(Json& route, RouteDraft& d) {
  route["route_family"] = d.family;
  route["original_route_family"] = d.original_family;
  route["route_adjustment"] = d.adjustment;
  route["regime"] = d.regime;
  route["regime_confidence"] = d.regime_confidence;
  route["regime_subtype"] = d.subtype;
  route["garbage_reason"] = d.garbage_reason;
  route["garbage_allowed_types"] = std::move(d.allowed_types);
  route["garbage_size_multiplier"] = d.size_multiplier;
  // The best-ranked candidate is the primary; an empty ranking gives "unknown".
  route["primary_strategy_id"] = d.final_candidates.empty() ? std::string("unknown") : d.final_candidates.front();
  route["configured_candidate_strategy_ids"] = Json(d.configured_candidates);
  route["regime_compatible_candidate_strategy_ids"] = Json(d.compatible);
  route["fit_eligible_candidate_strategy_ids"] = Json(d.fit_eligible);
  // The same ranked list goes under three keys, so a change to one should be weighed against
  // readers of the other two.
  route["candidate_strategy_ids"] = Json(d.final_candidates);
  route["compatible_candidate_strategy_ids"] = Json(d.final_candidates);
  route["selection_candidate_strategy_ids"] = Json(d.final_candidates);
  route["rank_weights"] = std::move(d.rank_weights);
  route["allowed_side"] = d.allowed_side;
  route["session_mode"] = d.session_mode;
  route["macro_authority"] = d.authority;
  const Json* state_raw = base::json_find(*d.macro, "state");
  // A missing, null or empty state becomes "UNKNOWN"; other text is kept in its own case, unlike
  // the directions below.
  std::string macro_state = state_raw && !state_raw->is_null() ? base::json_text(*state_raw) : std::string();
  route["macro_state"] = macro_state.empty() ? std::string("UNKNOWN") : macro_state;
  route["macro_direction"] = base::json_upper_or(*d.macro, "direction", "NEUTRAL");
  route["effective_macro_direction"] = d.effective_direction;
  route["binding_macro_direction"] = d.binding;
  route["direction_guard"] = route_map(*d.macro, "direction_guard");
}

// The route record, its keys in the record's order; the draft's market
// maps move into it.
Json route_record(RouteDraft&& d) {
  // With an empty object in place of a malformed verdict, the lookups below fall through to their
  // defaults.
  if (!d.session_route.is_object()) d.session_route = Json::object();
  Json& session = d.session_route;
  // The session route's values move into the record (the draft is spent):
  // the value under `key`, else `fallback`.
  auto take = [&session](const char* key, Json fallback) {
    // Moving leaves the key in place with its value gone, so a key may be taken just once.
    auto it = session.find(key);
    return it != session.end() ? std::move(*it) : std::move(fallback);
  };
  auto take_map = [&session](const char* key) {
    // Stricter than the helper above: a value that is not an object is replaced by an empty one,
    // whereas the other passes on whatever type it finds.
    auto it = session.find(key);
    return it != session.end() && it->is_object() ? std::move(*it) : Json::object();
  };
  std::string session_gate_mode = base::trim(base::json_text_or(session, "mode"));
  if (session_gate_mode.empty()) session_gate_mode = "soft_weight";
  // Joins the route in one line, for example "trend:RANGING:NO_SUBTYPE:" followed by the allowed
  // side, and then the adjustment if the family was realigned.
  std::string reason = d.family + ":" + d.regime + ":" + (d.subtype.empty() ? std::string("NO_SUBTYPE") : d.subtype) +
                       ":" + d.allowed_side;
  if (!d.adjustment.empty()) reason += ":" + d.adjustment;
  // Points into the market context, so it has to be used before that context moves into the record
  // near the end.
  const Json* session_bucket_raw = base::json_find(d.market_context, "session_bucket");

  Json route = Json::object();
  route_record_head(route, d);
  // The bucket is copied as the market context wrote it, not in the upper-case form, with the
  // session mode as substitute, that selection worked with.
  route["session_bucket"] =
      session_bucket_raw && !session_bucket_raw->is_null() ? *session_bucket_raw : Json(std::string());
  route["session_scheduler_enabled"] = take("enabled", Json(false));
  route["session_gate_mode"] = std::move(session_gate_mode);
  route["session_current_policy"] = take_map("current_policy");
  route["session_qualified_strategy_ids"] = take("qualified_strategy_ids", Json::array());
  route["session_blocked_strategy_ids"] = take("blocked_strategy_ids", Json::array());
  route["session_candidate_strategy_ids"] = take("candidate_strategy_ids", Json::array());
  route["session_decision"] = take_map("decision");
  route["session_user_allowed_sessions"] = take("user_allowed_sessions", Json::array());
  route["session_user_blocked_sessions"] = take("user_blocked_sessions", Json::array());
  route["reason"] = std::move(reason);
  route["market_context"] = std::move(d.market_context);
  route["canonical_market_snapshot"] = std::move(d.canonical);
  route["candidate_fit_map"] = std::move(d.fit_map);
  return route;
}

}  // namespace

// Something that is not an object or has no fields is settled first, so the staleness check sees
// only filled snapshots.
bool _canonical_snapshot_needs_rebuild(const Json& canonical_market_snapshot) {
  if (!canonical_market_snapshot.is_object() || canonical_market_snapshot.empty()) return true;
  return _canonical_snapshot_is_stale(canonical_market_snapshot);
}

// Lets a confident canonical reading replace the family, and returns the new family with a text
// saying why. Only "range" and "trend" can be the target; a blocked or loosening family is left
// alone.
std::pair<std::string, std::string> _route_canonical_realignment(const std::string& family,
                                                                 const std::string& entry_family,
                                                                 double normalized_confidence, double confidence_4d) {
  if (entry_family != "range" && entry_family != "trend") return {family, ""};
  // An uncertain family needs at least 0.65 and a lead of 0.1 over the 4-D confidence. At a 4-D
  // value of 0.50 the bar is 0.65; at 0.70 it rises to 0.80.
  const bool from_uncertain = family == "uncertain" && normalized_confidence >= std::max(0.65, confidence_4d + 0.1);
  // Switching between range and trend needs at least 0.75, but may trail the 4-D confidence by up
  // to 0.1. A reading of 0.80 switches against 0.85, giving "canonical_override:trend:0.80>0.85"
  // for a trend, but not against 0.95.
  const bool across = (family == "range" || family == "trend") && family != entry_family &&
                      normalized_confidence >= 0.75 && normalized_confidence + 0.1 >= confidence_4d;
  if (!from_uncertain && !across) return {family, ""};
  return {entry_family, "canonical_override:" + entry_family + ":" + route_fixed2(normalized_confidence) + ">" +
                            route_fixed2(confidence_4d)};
}

// A single build from the context's macro and interpreter maps, with the same symbol and timeframe
// rules as the route but without its staleness check.
Json _build_route_canonical_snapshot(const Json& market_context, const Json& agent_context,
                                     const Json& engine_request) {
  return market::build_canonical_market_snapshot(
      market_context, route_map(agent_context, "macro"), route_map(agent_context, "interpreter"),
      route_symbol(engine_request, market_context), route_timeframe(engine_request, market_context));
}

// Takes effect from the next route that copies the reader; one already holding the former reader
// finishes with it. An empty reader brings back the position book's direction.
void set_route_agent_direction_reader(AgentDirectionReader reader) {
  RouteMemory& memory = route_memory();
  std::lock_guard<std::mutex> g(memory.mutex);
  memory.direction_reader = std::move(reader);
}

// Clears the counter alone, so the next probe is a full interval away; a replaced direction reader
// stays in place.
void reset_route_counter() {
  RouteMemory& memory = route_memory();
  std::lock_guard<std::mutex> g(memory.mutex);
  memory.m1_tick = 0;
}

// Changes the caller's agent context: a non-object is replaced by an empty object, and the
// loosening reading and suppressed intents may be written to it. These writes come first because
// the draft then keeps pointers into the context, which later insertions or erasures could
// invalidate.
Json _build_strategy_route(Json& agent_context, const Json& engine_request, const Json& previous_suppressed_intents) {
  if (!agent_context.is_object()) agent_context = Json::object();
  route_m1_probe(agent_context);
  // An empty list or a non-list writes nothing, so intents already in the context remain.
  if (previous_suppressed_intents.is_array() && !previous_suppressed_intents.empty())
    agent_context["suppressed_strategy_intents"] = previous_suppressed_intents;

  // Read in place from here on: nothing below adds to the agent context.
  RouteDraft d;
  d.macro = &route_map(agent_context, "macro");
  d.interpreter = &route_map(agent_context, "interpreter");
  d.policy = &route_map(agent_context, "decision_policy");
  d.router = &route_map(*d.policy, "router");

  route_read_market(d, agent_context, engine_request);
  d.running = _get_running_strategy_ids();
  d.running_canonical = route_canonical(d.running);
  route_posture_and_family(d, engine_request);
  route_macro_side(d);
  // Recorded after the posture has had its say and before realignment can change the family.
  d.original_family = d.family;
  if (d.garbage_reason.empty())
    std::tie(d.family, d.adjustment) = _route_canonical_realignment(
        d.family, base::to_lower(base::trim(base::json_text_or(*d.normalized, "entry_family"))),
        route_number(*d.normalized, "confidence"), d.confidence_4d);

  route_configured_candidates(d);
  // Has to follow realignment, since the substitute confidence depends on the final family.
  d.regime_confidence = route_regime_confidence(d);
  d.session_mode = base::json_upper_or(d.market_context, "session_mode");
  // Falls back to the session mode, which is why the mode is set first.
  d.session_bucket = base::json_upper_or(d.market_context, "session_bucket", d.session_mode);
  route_select_candidates(d);
  return route_record(std::move(d));
}

}  // namespace pelmora::routing
