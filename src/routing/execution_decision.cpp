/*
 * Turns the scattered records of one decision cycle into a single execution decision, and settles
 * on the way who was selected, who owns the entry and which market view applies. Control runs
 * through _synthesize_runtime_execution_decision: it resolves ids, owner, reason, confidence and
 * snapshot, hands them to _build_execution_decision and lays the result over the decision already
 * in the aggregated intent. Text lookups are chains in which the first non-blank value wins. The
 * context holds references, so the records behind it must outlive the call. The policy sources
 * record stands apart: it takes no context and reads parameters and paths from core.
 */
#include "routing/execution_decision.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <initializer_list>

#include "base/clock.hpp"
#include "base/json_build.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "core/symbol_resolver.hpp"
#include "core/trading_types.hpp"
#include "market/canonical_market.hpp"
#include "routing/decision_policy.hpp"

namespace pelmora::routing {

namespace {

// Static, so that callers can be handed a reference to it for an absent field without it dangling.
const Json& decision_null() {
  static const Json null_value;
  return null_value;
}

// The result points into `obj` or at the shared null, so it must not be kept longer than `obj`
// lives. Absent and null fields look the same to the caller.
const Json& decision_field(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v ? *v : decision_null();
}


// Trimmed text of a value; null gives "".
std::string decision_text(const Json& v) { return v.is_null() ? std::string() : base::trim(base::json_text(v)); }

// The first non-empty trimmed text of the given (map, key) pairs.
std::string decision_first(std::initializer_list<std::pair<const Json*, std::string_view>> chain) {
  // Because the text is trimmed before the test, a field holding only spaces is passed over like a
  // missing one.
  for (const auto& [obj, key] : chain) {
    std::string text = decision_text(decision_field(*obj, key));
    if (!text.empty()) return text;
  }
  return "";
}

// The signal outranks the aggregated intent, and the intent outranks the scheduler snapshot.
// Within the signal the underscored key comes first.
std::string decision_fallback_instance(const RuntimeDecisionInputs& ctx) {
  return decision_first({{&ctx.signal, "_selected_instance_id"},
                         {&ctx.signal, "selected_instance_id"},
                         {&ctx.aggregated_intent, "selected_instance_id"},
                         {&ctx.scheduler_snapshot, "selected_instance_id"}});
}

// Same precedence as for the instance, but the signal's underscored key has no "_id" ending,
// unlike the other three.
std::string decision_fallback_strategy(const RuntimeDecisionInputs& ctx) {
  return decision_first({{&ctx.signal, "_selected_strategy"},
                         {&ctx.signal, "selected_strategy_id"},
                         {&ctx.aggregated_intent, "selected_strategy_id"},
                         {&ctx.scheduler_snapshot, "selected_strategy_id"}});
}

// Zero and false count as present; null and the empty string do not. This lets a confidence of 0
// stop the search in the synthesis instead of falling through to the next source.
bool decision_present(const Json* v) { return v && !v->is_null() && !(v->is_string() && v->get<std::string>().empty()); }

}  // namespace

// Everything hinges on `execute`: when opens_entry accepts the action and side, the decision is
// EXECUTE and the entry owner is also named as executor. Otherwise the decision is HOLD and both
// executed ids are blank, while action, side, selected ids and owner ids are still recorded as
// given.
Json _build_execution_decision(const Json& action, const Json& side, std::string_view selected_strategy_id,
                               std::string_view selected_instance_id, std::string_view entry_owner_strategy_id,
                               std::string_view entry_owner_instance_id, std::string_view reason,
                               const Json& confidence, const Json& route, const Json& canonical_market_snapshot,
                               const Json& selection) {
  // Any map passed in wins, even an empty one; the route's own snapshot is used when the argument
  // is not a map, as with its null default.
  const Json& snapshot = canonical_market_snapshot.is_object() ? canonical_market_snapshot
                                                               : base::json_map_at(route, "canonical_market_snapshot");
  const Json& normalized = base::json_map_at(snapshot, "normalized");

  // Blank action and side are replaced by their neutral words before parsing, so the record never
  // shows an empty action or side. Other text is kept in upper case even if it is no known word.
  std::string action_text = base::to_upper(decision_text(action));
  if (action_text.empty()) action_text = to_text(Action::hold);
  std::string side_text = base::to_upper(decision_text(side));
  if (side_text.empty()) side_text = to_text(Side::none);
  const std::optional<Side> side_word = side_from_text(side_text);
  const bool execute = core::opens_entry(action_from_text(action_text), side_word);
  double conf = _safe_float(confidence, 0.0);
  // An infinity would pass the max() below and end up in the record, so it is turned into 0 here.
  if (!std::isfinite(conf)) conf = 0.0;

  // Built key by key into room made for all fifteen (a nested initialiser
  // list copies every value twice).
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(15);
  // The append does not search for an existing key, so each name may be put just once and the
  // order of the calls is the order of the record.
  auto put = [&out](const char* key, Json value) { base::json_append_new_member(out, key, std::move(value)); };
  put("decision", execute ? std::string_view("EXECUTE") : to_text(Action::hold));
  put("action", std::move(action_text));
  put("side", std::move(side_text));
  put("selected_strategy_id", selected_strategy_id);
  put("selected_instance_id", selected_instance_id);
  put("entry_owner_strategy_id", entry_owner_strategy_id);
  put("entry_owner_instance_id", entry_owner_instance_id);
  put("executed_strategy_id", execute ? entry_owner_strategy_id : std::string_view());
  put("executed_instance_id", execute ? entry_owner_instance_id : std::string_view());
  put("reason", reason);
  // Negative values are raised to 0 and there is no upper limit: -0.2 gives 0, 0.12346 gives
  // 0.1235 and 1.7 stays 1.7.
  put("confidence", base::round_half_even(std::max(0.0, conf), 4));
  put("route_family", decision_text(decision_field(route, "route_family")));
  put("market_family", decision_text(decision_field(normalized, "market_family")));
  put("entry_family", decision_text(decision_field(normalized, "entry_family")));
  put("fit_reason", decision_text(decision_field(selection, "reason")));
  return out;
}

// Strategy and instance are resolved separately, so the two may come from different sources if one
// is blank in the winner. The returned pair is instance first, although the fallback parameters
// are strategy first; swapping them compiles without complaint, as both are strings.
std::pair<std::string, std::string> _resolve_route_selected_identity(const RouteSelection& route,
                                                                     std::string_view fallback_strategy_id,
                                                                     std::string_view fallback_instance_id) {
  // This must come before the chains below: otherwise a route that picked no winner would be
  // credited to the route's selected ids or to the fallbacks. One winner id is enough to go on.
  if (route.selection_mode == "route_order" && route.winner_strategy_id.empty() && route.winner_instance_id.empty())
    return {"", ""};
  std::string strategy = route.winner_strategy_id;
  if (strategy.empty()) strategy = route.selected_strategy_id;
  if (strategy.empty()) strategy = base::trim(fallback_strategy_id);
  std::string instance = route.winner_instance_id;
  if (instance.empty()) instance = route.selected_instance_id;
  if (instance.empty()) instance = base::trim(fallback_instance_id);
  return {instance, strategy};
}

std::pair<std::string, std::string> _resolve_route_selected_identity(const Json& route,
                                                                     std::string_view fallback_strategy_id,
                                                                     std::string_view fallback_instance_id) {
  return _resolve_route_selected_identity(RouteSelection::of(route), fallback_strategy_id, fallback_instance_id);
}

std::pair<std::string, std::string> _resolve_runtime_selected_identity(const RuntimeDecisionInputs& ctx,
                                                                       const RouteSelection& route) {
  return _resolve_route_selected_identity(route, decision_fallback_strategy(ctx), decision_fallback_instance(ctx));
}

// A null or otherwise non-map argument means "use the intent's route", so callers can pass an
// optional override straight through.
std::pair<std::string, std::string> _resolve_runtime_selected_identity(const RuntimeDecisionInputs& ctx,
                                                                       const Json& route_snapshot) {
  const Json& route = route_snapshot.is_object() ? route_snapshot : base::json_map_at(ctx.aggregated_intent, "route");
  return _resolve_runtime_selected_identity(ctx, RouteSelection::of(route));
}

// Gathers the recorded owner from the existing decision, then the intent, then the scheduler's
// route, and afterwards corrects it against the selected ids. The route here is the scheduler
// snapshot's, not the aggregated intent's that the synthesis uses.
std::pair<std::string, std::string> _resolve_runtime_execution_owner(const RuntimeDecisionInputs& ctx) {
  const std::string selected_instance = decision_fallback_instance(ctx);
  const std::string selected_strategy = decision_fallback_strategy(ctx);
  const Json& existing = base::json_map_at(ctx.aggregated_intent, "execution_decision");
  const Json& route = base::json_map_at(ctx.scheduler_snapshot, "route");
  std::string owner_instance = decision_first({{&existing, "entry_owner_instance_id"},
                                               {&ctx.aggregated_intent, "entry_owner_instance_id"},
                                               {&route, "entry_owner_instance_id"}});
  if (owner_instance.empty()) owner_instance = selected_instance;
  std::string owner_strategy = decision_first({{&existing, "entry_owner_strategy_id"},
                                               {&ctx.aggregated_intent, "entry_owner_strategy_id"},
                                               {&route, "entry_owner_strategy_id"}});
  if (owner_strategy.empty()) owner_strategy = selected_strategy;
  // The signal's action alone decides this; the intent's action is not consulted. When a position
  // is being opened, the owner has to be the one selected now.
  const bool open = action_from_text(decision_text(decision_field(ctx.signal, "action"))) == Action::open;
  // An owner id beginning with "inst_" gives way to the selected instance whatever the action is;
  // another id gives way just on an open. With "B" selected, owner "A" becomes "B" on OPEN but
  // stays "A" on HOLD, and "inst_7" becomes "B" in both cases. With nothing selected the owner is
  // left alone.
  if (!selected_instance.empty() && (owner_instance.empty() || owner_instance.rfind("inst_", 0) == 0 ||
                                     (owner_instance != selected_instance && open))) {
    owner_instance = selected_instance;
  }
  // There is no prefix rule for strategies: a recorded owner strategy that differs from the
  // selected one is replaced just on an open.
  if (!selected_strategy.empty() && (owner_strategy.empty() || (owner_strategy != selected_strategy && open))) {
    owner_strategy = selected_strategy;
  }
  return {owner_instance, owner_strategy};
}

bool _canonical_snapshot_is_stale(const Json& snapshot) {
  // An empty snapshot is not called stale, so callers have to test for emptiness themselves before
  // they use one.
  if (!snapshot.is_object() || snapshot.empty()) return false;
  const Json& generated = decision_field(snapshot, "generated_at");
  if (!generated.is_string()) return true;
  std::string text = base::trim(generated.get<std::string>());
  if (text.empty()) return true;
  // Only a time with a UTC offset counts ("Z" is +00:00).
  const bool has_offset = text.back() == 'Z' || text.back() == 'z' ||
                          (text.size() > 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
                           text[text.size() - 3] == ':');
  // "10:00:00+02:00" passes, with its sign six and its colon three characters from the end;
  // "10:00:00+0200" does not and counts as stale. The colon test also turns away a bare date,
  // which has a "-" six from its end.
  if (!has_offset) return true;
  auto t = base::parse_iso(text);
  if (!t) return true;
  // The comparison is strict, so a snapshot of exactly 1800 seconds is still fresh. A time in the
  // future gives a negative age and is fresh too.
  return base::now_epoch() - base::to_epoch(*t) > kCanonicalSnapshotMaxAgeSec;
}

// Tries the scheduler route's snapshot, then the aggregated intent's, and returns a copy of the
// first that is neither empty nor stale. Failing both, it builds a new one from the route's market
// context and the agent context.
Json _resolve_runtime_canonical_market_snapshot(const RuntimeDecisionInputs& ctx) {
  const Json& route = base::json_map_at(ctx.scheduler_snapshot, "route");
  const Json& from_route = base::json_map_at(route, "canonical_market_snapshot");
  if (!from_route.empty() && !_canonical_snapshot_is_stale(from_route)) return from_route;
  const Json& from_intent = base::json_map_at(ctx.aggregated_intent, "canonical_market_snapshot");
  if (!from_intent.empty() && !_canonical_snapshot_is_stale(from_intent)) return from_intent;

  const Json& market_context = base::json_map_at(route, "market_context");
  std::string symbol;
  // The presence of the key decides, not its value: a blank symbol in the engine request still
  // goes through normalize_symbol and the market context is not asked. The market context's symbol
  // is used as written, without normalising.
  if (base::json_find(ctx.engine_request, "symbol")) {
    symbol = core::normalize_symbol(decision_text(decision_field(ctx.engine_request, "symbol")), "XAUUSD");
  } else {
    symbol = decision_text(decision_field(market_context, "symbol"));
    if (symbol.empty()) symbol = "XAUUSD";
  }
  std::string timeframe = decision_first({{&market_context, "timeframe"},
                                          {&ctx.engine_request, "timeframe"},
                                          {&ctx.engine_request, "interval"}});
  // Upper case is applied to a timeframe that was found; the default is taken as to_text gives it.
  timeframe = timeframe.empty() ? std::string(to_text(Timeframe::m5)) : base::to_upper(timeframe);
  Json built = market::build_canonical_market_snapshot(market_context, base::json_map_at(ctx.agent_context, "macro"),
                                                       base::json_map_at(ctx.agent_context, "interpreter"), symbol,
                                                       timeframe);
  // Callers treat the result as a map, so a result of another kind is replaced by an empty one.
  if (!built.is_object()) built = Json::object();
  return built;
}

// Records for each tracked limit the value in force and where it came from, along with the
// directories and config paths. A failed parameter lookup is written into the record rather than
// thrown.
Json _build_runtime_policy_sources() {
  // max_open_positions has no fixed default: it falls back to the effective max_positions, and to
  // 4 if that lookup throws or gives null. If max_positions is 6, then 6 is the default passed on
  // below.
  Json max_open_default = 4;
  try {
    Json v = core::get_effective_param("max_positions", 4);
    if (!v.is_null()) max_open_default = v;
  } catch (const std::exception&) {
    // The built-in 4 stands; the lookup of max_open_positions below reports
    // its own failure as "lookup_error".
  }
  const std::pair<const char*, Json> tracked[] = {{"max_positions_per_strategy", 1},
                                                  {"max_same_side_per_strategy", 1},
                                                  {"min_open_interval_sec", 120.0},
                                                  {"max_open_positions", max_open_default}};
  // Built member by member into reserved room, in the record's order (the
  // names are distinct): nested initialiser lists copy every value again.
  const auto param_record = [](Json value, std::string source) {
    Json entry = Json::object();
    entry.get_ref<Json::object_t&>().reserve(2);
    base::json_append_new_member(entry, "value", std::move(value));
    base::json_append_new_member(entry, "source", std::move(source));
    return entry;
  };
  Json params = Json::object();
  params.get_ref<Json::object_t&>().reserve(std::size(tracked));
  for (const auto& [name, def] : tracked) {
    Json entry;
    // The try block sits inside the loop so that one failing name does not cost the others their
    // entries.
    try {
      core::EffectiveParam p = core::get_effective_param_with_source(name, def);
      entry = param_record(std::move(p.value), std::move(p.source));
    } catch (const std::exception&) {
      // Recorded as the default with the source "lookup_error", which is how
      // the record reports a failed lookup.
      entry = param_record(def, "lookup_error");
    }
    base::json_append_new_member(params, name, std::move(entry));
  }
  Json sources = Json::object();
  sources.get_ref<Json::object_t&>().reserve(5);
  base::json_append_new_member(sources, "storage_root", core::get_app_dir().string());
  base::json_append_new_member(sources, "config_dir", core::get_config_dir().string());
  base::json_append_new_member(sources, "override_config_path", core::override_config_path().string());
  base::json_append_new_member(sources, "effective_config_path", core::effective_config_path().string());
  base::json_append_new_member(sources, "params", std::move(params));
  return sources;
}

// Safe defaults are not invented here: each part is taken from the first record that has it. The
// merge at the end is what lets the function run again over its own earlier result.
Json _synthesize_runtime_execution_decision(const RuntimeDecisionInputs& ctx, std::string_view source,
                                            std::string_view fallback_reason, const Json& route_snapshot_override) {
  const Json& existing = base::json_map_at(ctx.aggregated_intent, "execution_decision");
  // Bound by reference, so an override has to stay alive until the function returns.
  const Json& route =
      route_snapshot_override.is_object() ? route_snapshot_override : base::json_map_at(ctx.aggregated_intent, "route");
  const Json& selection = base::json_map_at(ctx.aggregated_intent, "selection");
  const Json& trace = base::json_map_at(ctx.signal, "trace");
  const auto [selected_instance, selected_strategy] = _resolve_runtime_selected_identity(ctx, route);
  const auto [owner_instance, owner_strategy] = _resolve_runtime_execution_owner(ctx);

  // A reason already recorded outranks the signal's reject reason. The caller's fallback comes
  // next, and the intent's selected reason and the scheduler's reason are reached when that is
  // blank as well.
  std::string reason = decision_first({{&existing, "reason"}, {&ctx.signal, "reject_reason"}});
  if (reason.empty()) reason = base::trim(fallback_reason);
  if (reason.empty()) {
    reason = decision_first({{&ctx.aggregated_intent, "selected_reason"}, {&ctx.scheduler_snapshot, "reason"}});
  }

  Json confidence = 0.0;
  // The first present value wins, not the largest: an existing confidence of 0 is kept even if the
  // intent says 0.7. The signal's trace is the last resort.
  if (const Json* v = base::json_find(existing, "confidence"); decision_present(v)) {
    confidence = *v;
  } else if (const Json* w = base::json_find(ctx.aggregated_intent, "confidence"); decision_present(w)) {
    confidence = *w;
  } else {
    confidence = decision_field(trace, "confidence");
  }
  double conf = _safe_float(confidence, 0.0);
  if (!std::isfinite(conf)) conf = 0.0;

  const Json* snapshot = &base::json_map_at(route, "canonical_market_snapshot");
  // Declared outside the block because `snapshot` may point at it until the record is built.
  Json resolved_snapshot;
  if (snapshot->empty()) {
    resolved_snapshot = _resolve_runtime_canonical_market_snapshot(ctx);
    snapshot = &resolved_snapshot;
  }

  // The key is looked up first because operator[] on a const map must not be used with a missing
  // key. A key that is present but null still hides the intent's action, and is then recorded as
  // HOLD.
  const Json& action = base::json_find(ctx.signal, "action") ? ctx.signal["action"]
                                                              : decision_field(ctx.aggregated_intent, "action");
  const Json& side =
      base::json_find(ctx.signal, "side") ? ctx.signal["side"] : decision_field(ctx.aggregated_intent, "side");
  const Json built = _build_execution_decision(action, side, selected_strategy, selected_instance, owner_strategy,
                                               owner_instance, reason, conf, route, *snapshot, selection);
  Json result = existing;
  // Fresh fields overwrite those of the same name, so an outdated action or owner cannot survive,
  // while keys the builder does not write remain.
  for (const auto& [key, value] : built.items()) result[key] = value;
  const std::string existing_source = decision_text(decision_field(existing, "decision_source"));
  result["decision_source"] = existing_source.empty() ? std::string(source) : existing_source;
  return result;
}

}  // namespace pelmora::routing
