/*
 * Runs the strategy generator of one instance and folds its signal into a copy of the base plan,
 * giving a plan for that instance. Route and base plan are first reduced to hints, which are
 * merged with the instance's parameter overrides and passed to the generator. Its answer then sets
 * action, side, confidence, prices and evidence. _apply_price_target_overrides is a separate step
 * for a finished plan, as it needs the side, entry price and indicators written there. Failures of
 * the generator come back as an error entry, not as an exception.
 */
#include "routing/instance_plan.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "routing/decision_policy.hpp"
#include "strategy/generator_factory.hpp"
#include "strategy/signal.hpp"

namespace pelmora::routing {

namespace {

// A missing or wrongly typed field gives a shared empty map, so lookups can be chained without
// checks. The reference is good as long as `obj` is.
const Json& instance_plan_map(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = base::json_find(obj, key);
  return v && v->is_object() ? *v : kEmpty;
}

// The first field of `keys` whose text is not blank.
std::string instance_plan_first_text(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string v = base::json_text_or(obj, key);
    if (!base::trim(v).empty()) return v;
  }
  return std::string();
}

std::string instance_plan_epoch_text() { return std::to_string(base::now_epoch_s()); }

// A number from a plan or override value; absent for one that does not convert.
std::optional<double> instance_plan_number(const Json* v) {
  // Null, values that do not convert and non-finite numbers all read as absent, so the caller
  // chooses the default with value_or.
  if (!v || v->is_null()) return std::nullopt;
  std::optional<double> n = base::json_to_number(*v, false);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

// The plan's regime and selection regime: the base plan's (the plan's own
// before this), else the route's, else TRANSITION (the selection regime:
// else the regime).
void instance_plan_regimes(Json& plan, const Json& route) {
  std::string regime = base::json_text_or(plan, "regime");
  if (regime.empty()) regime = base::json_text_or(route, "regime");
  if (regime.empty()) regime = "TRANSITION";
  // The two regimes fall back differently: a missing selection regime takes the route's regime
  // before the plan's. With plan regime "RANGE", route regime "TREND" and no selection regime, the
  // plan gets "RANGE" and "TREND".
  std::string selection_regime = base::json_text_or(plan, "selection_regime");
  plan["regime"] = regime;
  if (selection_regime.empty()) selection_regime = base::json_text_or(route, "regime");
  if (selection_regime.empty()) selection_regime = regime;
  plan["selection_regime"] = selection_regime;
}

// The plan's evidence (the base plan's list, else a new one) with the
// generator's tag (once) and the generator's reason.
// `reason` is the payload's reason as written, `trimmed` the same trimmed.
void instance_plan_evidence(Json& plan, const std::string& reason, const std::string& trimmed,
                            const std::string& strategy_id) {
  // operator[] creates a null member when the plan has no evidence; the next line turns that, or a
  // value of another type, into a list.
  Json& evidence = plan["evidence"];
  if (!evidence.is_array()) evidence = Json::array();
  const std::string generator_tag = "strategy_generator:" + strategy_id;
  if (std::find(evidence.begin(), evidence.end(), Json(generator_tag)) == evidence.end())
    evidence.push_back(generator_tag);
  // The reason is not checked for duplicates, unlike the tag, so a base plan that already holds it
  // gets it twice.
  if (!trimmed.empty()) evidence.push_back(reason);
}

}  // namespace

// The result depends on the route and base plan alone, not on an instance, so one set can serve
// several instances of the same cycle.
InstanceGeneratorHints InstanceGeneratorHints::of(const Json& scheduler_snapshot, const Json& base_plan) {
  InstanceGeneratorHints hints;
  const Json& route = instance_plan_map(scheduler_snapshot, "route");
  const std::string family = base::to_lower(base::trim(base::json_text_or(route, "route_family")));
  // Without a route family neither route hint is given, even if the route names a regime.
  if (!family.empty()) {
    hints.entries.emplace_back(std::string(strategy::kParamSystemRouteFamily), family);
    hints.entries.emplace_back(std::string(strategy::kParamSystemRegime),
                               instance_plan_first_text(route, {"regime", "selection_regime"}));
  }
  std::string direction = base::json_text_or(base_plan, "direction");
  if (base::trim(direction).empty()) direction = base::json_text_or(base_plan, "side");
  direction = base::to_upper(base::trim(direction));
  const Json* base_conf = base::json_find(base_plan, "confidence");
  const double direction_confidence = base_conf ? _safe_float(*base_conf, 0.0) : 0.0;
  // The plan's direction as a side: BUY or LONG, SELL or SHORT.
  std::optional<Side> direction_side = side_from_text(direction);
  if (direction == "LONG") direction_side = Side::buy;
  if (direction == "SHORT") direction_side = Side::sell;
  // The limit is strict: a confidence of 0.31 passes the direction on, while 0.3 does not. A
  // direction that is no entry side gives no hint either.
  if (direction_side && is_entry_side(*direction_side) && direction_confidence > 0.3) {
    hints.entries.emplace_back(std::string(strategy::kParamLlmDirection), to_text(*direction_side));
    // The confidence goes on in its original form, not as the number converted for the test above.
    hints.entries.emplace_back(std::string(strategy::kParamLlmConfidence), base_conf ? *base_conf : Json(0.0));
  }
  return hints;
}

Json _instance_generator_params(const Json& instance, const InstanceGeneratorHints& hints) {
  const Json& overrides = instance_plan_map(instance, "param_overrides");
  Json params = Json::object();
  auto& members = params.get_ref<Json::object_t&>();
  // Room for the overrides and every hint: the map never grows (and moves)
  // while the hints are set.
  members.reserve(overrides.size() + hints.entries.size());
  Json::object_t::Container& all = members;  // the overrides' keys are distinct already
  const auto& from = overrides.get_ref<const Json::object_t&>();
  all.insert(all.end(), from.begin(), from.end());
  // Hints are set last and through the key lookup, so a hint replaces an override of the same name
  // instead of adding a second entry.
  for (const auto& [key, value] : hints.entries) params[key] = value;
  return params;
}

Json _instance_generator_params(const Json& instance, const Json& scheduler_snapshot, const Json& base_plan) {
  return _instance_generator_params(instance, InstanceGeneratorHints::of(scheduler_snapshot, base_plan));
}

// Returns the plan with its meta, or no plan and a meta that holds "error". A blank strategy id is
// the exception: no plan and an empty meta. Callers should therefore test the plan, not the error.
// `base_plan` is taken by value because it is reworked into the result.
std::pair<std::optional<Json>, Json> _build_strategy_specific_ai_plan(const InstancePlanBars& bars,
                                                                      const Json& instance,
                                                                      const Json& scheduler_snapshot,
                                                                      Json base_plan,
                                                                      const InstanceGeneratorHints* hints) {
  const std::string strategy_id = base::trim(base::json_text_or(instance, "strategy_id"));
  if (strategy_id.empty()) return {std::nullopt, Json::object()};
  if (bars.empty()) return {std::nullopt, Json{{"error", kPlanBarsUnavailable}}};

  const Json& route = instance_plan_map(scheduler_snapshot, "route");
  // When no hints are passed they are derived from the base plan, so this has to happen before
  // that plan is moved from further down.
  Json params = hints ? _instance_generator_params(instance, *hints)
                      : _instance_generator_params(instance, scheduler_snapshot, base_plan);
  const Json generator_params = params.empty() ? Json(nullptr) : std::move(params);

  Json generated;
  // Covers both creating the generator and running it, so an exception from either becomes an
  // error text naming the strategy.
  try {
    auto generator = strategy::create_generator(strategy_id, generator_params);
    generated = generator->analyze(bars.bars, generator_params).to_json();
  } catch (const std::exception& e) {
    return {std::nullopt, Json{{"error", "generator_analyze_failed:" + strategy_id + ":" + e.what()}}};
  }
  if (!generated.is_object()) return {std::nullopt, Json{{"error", kPlanSignalInvalid}}};
  // Refers into `generated`, which must therefore stay in place until the last read of the
  // payload.
  const Json& payload = instance_plan_map(generated, "payload");

  // The plan is the base plan changed in place: each base field read below
  // (signal id, regimes, evidence) is read before the plan's is written.
  Json plan = base_plan.is_object() ? std::move(base_plan) : Json::object();
  plan["strategy_id"] = strategy_id;
  // A generator answers BUY or SELL as its action, or OPEN with a side.
  const std::string payload_action = base::json_text_or(payload, "action");
  const std::optional<Side> action_side = side_from_text(payload_action);
  const std::optional<Side> payload_side = side_from_text(base::json_text_or(payload, "side"));
  Action action = Action::hold;
  Side side = Side::none;
  // "BUY" alone gives OPEN with side BUY, and "OPEN" with side "SELL" gives OPEN with side SELL.
  // What fits neither form stays HOLD with no side, so the base plan's action is never carried
  // over.
  if (action_side && is_entry_side(*action_side)) {
    action = Action::open;
    side = *action_side;
  } else if (core::opens_entry(action_from_text(payload_action), payload_side)) {
    action = Action::open;
    side = *payload_side;
  }
  plan["action"] = to_text(action);
  plan["side"] = to_text(side);
  const Json* conf = base::json_find(payload, "confidence");
  // Written in each case, so the base plan's confidence cannot pass for the generator's; a missing
  // one becomes 0.
  plan["confidence"] = conf && !conf->is_null() ? *conf : Json(0.0);

  // The generator's trace id is preferred, then the base plan's signal id. The last resort joins
  // strategy id and epoch seconds, so two plans of one strategy within the same second would share
  // it.
  std::string signal_id = base::json_text_or(generated, "trace_id");
  if (signal_id.empty()) signal_id = base::json_text_or(plan, "signal_id");
  if (signal_id.empty()) signal_id = "strategy_" + strategy_id + "_" + instance_plan_epoch_text();
  plan["signal_id"] = signal_id;

  instance_plan_regimes(plan, route);
  const std::string payload_reason = base::json_text_or(payload, "reason");
  const std::string reason = base::trim(payload_reason);
  instance_plan_evidence(plan, payload_reason, reason, strategy_id);

  // The generator's indicators are not read again after this: they move.
  if (auto p = generated.find("payload"); p != generated.end() && p->is_object())
    if (auto ind = p->find("indicators"); ind != p->end() && ind->is_object() && !ind->empty())
      plan["indicators"] = std::move(*ind);

  if (action == Action::open) {
    static const std::pair<const char*, const char*> kPrices[] = {
        {"entry", "entry_price"}, {"sl", "sl_price"}, {"tp", "tp_price"}};
    // Just the prices the generator gives are written; for the others the base plan's values
    // remain.
    for (const auto& [from, to] : kPrices) {
      const Json* v = base::json_find(payload, from);
      if (v && !v->is_null()) plan[to] = _safe_float(*v, 0.0);
    }
  } else {
    // A plan that does not open must not carry entry, stop or target prices left over from the
    // base plan.
    for (const char* key : {"entry_price", "sl_price", "tp_price"}) plan.erase(key);
  }

  // The flag has to be a real boolean true; a missing field or the text "true" counts as not
  // allowed.
  const Json* counter = base::json_find(generated, "_counter_direction_allowed");
  Json meta = {{"trace_id", base::json_text_or(generated, "trace_id")},
               {"reason", reason},
               {"counter_direction_allowed", counter && counter->is_boolean() && counter->get<bool>()}};
  return {std::move(plan), std::move(meta)};
}

// Moves the stop and target of an entry plan in place and returns the names of the overrides that
// took effect. An empty list means the prices are unchanged.
std::vector<std::string> _apply_price_target_overrides(Json& plan, const Json& param_overrides) {
  std::vector<std::string> applied;
  if (!plan.is_object() || !param_overrides.is_object()) return applied;
  const Json* atr_mult_v = base::json_find(param_overrides, "atr_sl_mult");
  const Json* rr_v = base::json_find(param_overrides, "tp_rr");
  if (!atr_mult_v && !rr_v) return applied;
  const std::optional<Side> side = side_from_text(base::json_text_or(plan, "side"));
  if (!side || !is_entry_side(*side)) return applied;
  const double entry = instance_plan_number(base::json_find(plan, "entry_price")).value_or(0.0);
  const double atr =
      instance_plan_number(base::json_find(instance_plan_map(plan, "indicators"), "atr14")).value_or(0.0);
  // Both numbers are required even if just tp_rr is set. Without a positive entry price and atr14
  // the plan's prices stand.
  if (!(entry > 0) || !(atr > 0)) return applied;
  const double sign = side == Side::buy ? 1.0 : -1.0;

  const double atr_mult = instance_plan_number(atr_mult_v).value_or(0.0);
  if (atr_mult > 0) {
    // For entry 2000, ATR 10 and multiplier 1.5 the distance is 15: a BUY gets its stop at 1985, a
    // SELL at 2015. The floor of 0.01 keeps the stop off the entry price when the product is tiny.
    const double distance = std::max(atr * atr_mult, 0.01);
    plan["sl_price"] = base::round_half_even(entry - sign * distance, 6);
    applied.emplace_back("atr_sl_mult");
  }
  const double rr = instance_plan_number(rr_v).value_or(0.0);
  // Read after the stop may have been moved, so the target follows the new risk. In the BUY
  // example above, risk 15 and tp_rr 2 put the target at 2030. These two steps must keep their
  // order.
  const double sl = instance_plan_number(base::json_find(plan, "sl_price")).value_or(0.0);
  // Without a stop the risk is 0 and the target stays as it is; otherwise the whole entry price
  // would count as risk.
  const double risk = base::json_find(plan, "sl_price") ? std::fabs(entry - sl) : 0.0;
  if (rr > 0 && risk > 0) {
    const double distance = std::max(risk * rr, 0.01);
    plan["tp_price"] = base::round_half_even(entry + sign * distance, 6);
    applied.emplace_back("tp_rr");
  }
  return applied;
}

}  // namespace pelmora::routing
