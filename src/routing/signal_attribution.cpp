#include "routing/signal_attribution.hpp"

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json_build.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "market/regime_vocabulary.hpp"
#include "positions/position_attribution.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::routing {

namespace {

const Json& attribution_empty_map() {
  static const Json empty = Json::object();
  return empty;
}

// Sets a member of a map made here whose keys are all distinct: appended,
// without a search of the members already there.
void attribution_put(Json& made, const char* key, Json value) {
  base::json_append_new_member(made, key, std::move(value));
}

const Json& attribution_map_field(const Json& obj, std::string_view key) {
  const Json* v = base::json_find(obj, key);
  return v && v->is_object() ? *v : attribution_empty_map();
}

// The first non-empty trimmed text of the candidates.
std::string attribution_first_text(std::initializer_list<std::string> candidates) {
  for (const auto& c : candidates)
    if (!c.empty()) return c;
  return {};
}

// A numeric field: absent or null gives the fallback; a text must read as a
// number (a record whose volume is not a number is a broken record, not a
// zero lot).
double attribution_number_value(const Json& value, std::string_view key, double fallback) {
  if (value.is_null()) return fallback;
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = base::trim(value.get<std::string>());
    if (text.empty()) return fallback;
    if (auto n = base::number_from_text(text)) return *n;
  }
  throw std::invalid_argument("attribution field " + std::string(key) + " is not a number");
}

// The first of the keys present with a non-null value, as a number.
double attribution_number_chain(const Json& obj, std::initializer_list<std::string_view> keys, double fallback) {
  for (std::string_view key : keys) {
    const Json* v = base::json_find_set(obj, key);
    if (v) return attribution_number_value(*v, key, fallback);
  }
  return fallback;
}

const Json& attribution_list_field(const Json& obj, std::string_view key) {
  static const Json empty = Json::array();
  const Json* v = base::json_find(obj, key);
  return v && v->is_array() ? *v : empty;
}

struct AttributionOwner {
  std::string instance;
  std::string strategy;
};

// Score keys of the same-side rule: |signed_score|, confidence, weight.
double attribution_row_number(const Json& row, std::string_view key) {
  const Json* v = base::json_find_set(row, key);
  return v ? attribution_number_value(*v, key, 0.0) : 0.0;
}

bool attribution_row_eligible(const Json& row) {
  const Json* v = base::json_find(row, "eligible_for_aggregation");
  return v == nullptr || base::json_truthy(*v);
}

// The selected instance and strategy: the signal's selection, the intent's,
// else the signal's own.
AttributionOwner attribution_selected(const Json& signal, const Json& intent) {
  AttributionOwner selected;
  selected.instance = attribution_first_text({base::trim(base::json_text_or(signal, "_selected_instance_id")),
                                              base::trim(base::json_text_or(intent, "selected_instance_id")),
                                              base::trim(base::json_text_or(signal, "_instance_id")),
                                              base::trim(base::json_text_or(signal, "instance_id"))});
  selected.strategy = attribution_first_text({base::trim(base::json_text_or(signal, "_selected_strategy")),
                                              base::trim(base::json_text_or(intent, "selected_strategy_id")),
                                              base::trim(base::json_text_or(signal, "_sig_strategy_id")),
                                              base::trim(base::json_text_or(signal, "strategy_id"))});
  return selected;
}

// The head of the regime audit over the route's market context, the
// signal's own regime fields first (the record keeps only the head: the rest
// of the audit is not made).
market::RegimeAuditHead attribution_regime_audit(const Json& signal, const Json& route, const Json& market_context) {
  // The head reads these keys of the market context (the five below it
  // takes from the signal first): a map of them alone gives the same head
  // as the whole context, without copying the rest of it.
  Json audit_in = Json::object();
  audit_in.get_ref<Json::object_t&>().reserve(9);
  for (const char* key : {"session_mode", "session_bucket", "atr_ratio", "regime_subtype"})
    if (const Json* v = base::json_find(market_context, key)) attribution_put(audit_in, key, *v);
  const std::string selection_regime =
      attribution_first_text({base::trim(base::json_text_or(signal, "selection_regime")),
                              base::trim(base::json_text_or(market_context, "selection_regime")),
                              base::trim(base::json_text_or(signal, "regime"))});
  const std::string regime = attribution_first_text(
      {base::trim(base::json_text_or(signal, "regime")), base::trim(base::json_text_or(market_context, "regime"))});
  const std::string regime_source =
      attribution_first_text({base::trim(base::json_text_or(signal, "regime_source")),
                              base::trim(base::json_text_or(market_context, "regime_source"))});
  const Json* conf = base::json_find_set(signal, "regime_confidence");
  if (!conf) conf = base::json_find_set(market_context, "regime_confidence");
  const double regime_confidence = conf ? attribution_number_value(*conf, "regime_confidence", 0.0) : 0.0;
  const std::string route_family = attribution_first_text(
      {base::trim(base::json_text_or(signal, "route_family")), base::trim(base::json_text_or(route, "route_family")),
       base::trim(base::json_text_or(market_context, "route_family"))});
  attribution_put(audit_in, "selection_regime", selection_regime);
  attribution_put(audit_in, "regime", regime);
  attribution_put(audit_in, "regime_source", regime_source);
  attribution_put(audit_in, "regime_confidence", regime_confidence);
  attribution_put(audit_in, "route_family", route_family);
  return market::regime_audit_head(audit_in);
}

// The entry owner: the route's, the intent's, else the selected one.
AttributionOwner attribution_entry_owner(const Json& signal, const Json& intent, const Json& route,
                                         const AttributionOwner& selected) {
  AttributionOwner owner;
  owner.instance = attribution_first_text({base::trim(base::json_text_or(route, "entry_owner_instance_id")),
                                           base::trim(base::json_text_or(intent, "entry_owner_instance_id")),
                                           selected.instance, base::trim(base::json_text_or(signal, "_instance_id")),
                                           base::trim(base::json_text_or(signal, "instance_id"))});
  owner.strategy =
      attribution_first_text({base::trim(base::json_text_or(route, "entry_owner_strategy_id")),
                              base::trim(base::json_text_or(intent, "entry_owner_strategy_id")), selected.strategy,
                              base::trim(base::json_text_or(signal, "_sig_strategy_id")),
                              base::trim(base::json_text_or(signal, "strategy_id"))});
  return owner;
}

// A contributor row names the strategy of its instance: an instance paired
// with another strategy takes its row's.
void attribution_align_to_contributors(const Json& contributors, AttributionOwner& ids) {
  if (ids.instance.empty()) return;
  for (const auto& row : contributors) {
    if (!row.is_object()) continue;
    if (base::trim(base::json_text_or(row, "instance_id")) != ids.instance) continue;
    const std::string strategy = base::trim(base::json_text_or(row, "strategy_id"));
    if (strategy.empty()) continue;
    const std::string row_strategy = strategy::canonical_strategy_id(strategy);
    if (row_strategy != strategy::canonical_strategy_id(ids.strategy)) ids.strategy = row_strategy;
    return;
  }
}

// An OPEN on a side is owned by the strongest eligible OPEN row on that
// side (|signed_score|, then confidence, then weight).
void attribution_same_side_owner(const Json& contributors, Side side, AttributionOwner& owner) {
  const Json* best = nullptr;
  double best_score = 0.0, best_conf = 0.0, best_weight = 0.0;
  for (const auto& row : contributors) {
    if (!row.is_object()) continue;
    if (action_field(row, "action") != Action::open) continue;
    if (side_field(row, "side") != side) continue;
    if (!attribution_row_eligible(row)) continue;
    const double score = std::fabs(attribution_row_number(row, "signed_score"));
    const double conf = attribution_row_number(row, "confidence");
    const double weight = attribution_row_number(row, "weight");
    const bool better = best == nullptr || score > best_score ||
                        (score == best_score && (conf > best_conf || (conf == best_conf && weight > best_weight)));
    if (better) {
      best = &row;
      best_score = score;
      best_conf = conf;
      best_weight = weight;
    }
  }
  if (best == nullptr) return;
  owner.instance =
      attribution_first_text({base::trim(base::json_text_or(*best, "instance_id")),
                              base::trim(base::json_text_or(*best, "selected_instance_id")), owner.instance});
  owner.strategy =
      attribution_first_text({base::trim(base::json_text_or(*best, "strategy_id")),
                              base::trim(base::json_text_or(*best, "selected_strategy_id")), owner.strategy});
}

// The order's fields: symbol, entry style, volumes, tier.
void attribution_order_fields(Json& meta, const Json& signal) {
  const std::string symbol = base::trim(base::json_text_or(signal, "symbol"));
  attribution_put(meta, "symbol", symbol.empty() ? std::string("XAUUSD") : symbol);
  attribution_put(meta, "entry_style", base::json_upper_or(signal, "entry_style", "MARKET"));
  attribution_put(meta, "materialized_action", base::trim(base::json_text_or(signal, "materialized_action")));
  const double volume = attribution_number_chain(signal, {"volume_lots", "volume", "lots"}, 0.0);
  attribution_put(meta, "volume_lots", volume);
  attribution_put(meta, "requested_volume_lots", attribution_number_chain(signal, {"requested_volume_lots"}, volume));
  for (const char* key : {"configured_base_lots", "rule_cap_lots", "tier_target_lots"})
    attribution_put(meta, key, attribution_number_chain(signal, {key}, 0.0));
  attribution_put(meta, "rule_cap_reasons", attribution_list_field(signal, "rule_cap_reasons"));
  attribution_put(meta, "tier_recovery_needed", attribution_list_field(signal, "tier_recovery_needed"));
  const std::string tier = base::trim(base::json_text_or(signal, "position_tier"));
  attribution_put(meta, "position_tier", tier.empty() ? std::string("NORMAL") : tier);
  attribution_put(meta, "tier_reason_code", base::trim(base::json_text_or(signal, "tier_reason_code")));
  attribution_put(meta, "tier_reason_text", base::trim(base::json_text_or(signal, "tier_reason_text")));
}

// The ids: decision, trace, strategy, instance, and who selected, owns and
// is attributed the signal.
void attribution_id_fields(Json& meta, const Json& signal, const AttributionOwner& selected,
                           const AttributionOwner& owner) {
  const std::string signal_id = base::trim(base::json_text_or(signal, "signal_id"));
  attribution_put(meta, "decision_id",
                  attribution_first_text({base::trim(base::json_text_or(signal, "decision_id")), signal_id}));
  attribution_put(meta, "trace_id",
                  attribution_first_text({base::trim(base::json_text_or(signal, "trace_id")), signal_id}));
  attribution_put(meta, "strategy_id", base::trim(base::json_text_or(signal, "strategy_id")));
  attribution_put(
      meta, "instance_id",
      signal.contains("instance_id") ? base::trim(base::json_text_or(signal, "instance_id")) : selected.instance);
  attribution_put(meta, "attributed_strategy_id", owner.strategy);
  attribution_put(meta, "attributed_instance_id", owner.instance);
  attribution_put(meta, "selected_strategy_id", selected.strategy);
  attribution_put(meta, "selected_instance_id", selected.instance);
  attribution_put(meta, "entry_owner_strategy_id", owner.strategy);
  attribution_put(meta, "entry_owner_instance_id", owner.instance);
}

// The macro fields: agent and binding direction, authority, allowed side.
void attribution_macro_fields(Json& meta, const Json& signal) {
  const std::string binding = base::json_upper_or(signal, "binding_direction");
  attribution_put(meta, "agent_direction", binding.empty() ? base::json_upper_or(signal, "agent_direction") : binding);
  attribution_put(meta, "binding_direction", binding);
  attribution_put(meta, "macro_authority", base::json_upper_or(signal, "macro_authority"));
  std::string allowed = base::trim(base::json_text_or(signal, "allowed_side"));
  if (allowed.empty())
    allowed = base::trim(base::json_text_or(attribution_map_field(signal, "execution_constraint"), "allowed_side"));
  attribution_put(meta, "allowed_side", base::to_upper(allowed));
}

}  // namespace

SignalAttribution signal_attribution_metadata(const Json& signal, const Json& aggregated_intent,
                                              const HoldDiagnosticsFn& hold_diagnostics) {
  if (!signal.is_object()) throw std::invalid_argument("signal attribution needs a signal map");
  if (!aggregated_intent.is_object() && !aggregated_intent.is_null())
    throw std::invalid_argument("signal attribution needs an aggregated intent map");
  const Json& intent = aggregated_intent.is_object() ? aggregated_intent : attribution_empty_map();
  const Json& route = attribution_map_field(intent, "route");
  const std::string action = base::json_upper_or(signal, "action", to_text(Action::hold));
  const std::string side = base::json_upper_or(signal, "side", to_text(Side::none));
  const std::optional<Action> action_word = action_from_text(action);
  const std::optional<Side> side_word = side_from_text(side);

  AttributionOwner selected = attribution_selected(signal, intent);
  const market::RegimeAuditHead audit =
      attribution_regime_audit(signal, route, attribution_map_field(route, "market_context"));
  AttributionOwner owner = attribution_entry_owner(signal, intent, route, selected);
  const Json& contributors = attribution_list_field(intent, "contributors");
  attribution_align_to_contributors(contributors, selected);
  attribution_align_to_contributors(contributors, owner);
  if (core::opens_entry(action_word, side_word) && !contributors.empty())
    attribution_same_side_owner(contributors, *side_word, owner);

  // Room for the record's keys, made once (a growing map copies its members).
  Json meta = Json::object();
  meta.get_ref<Json::object_t&>().reserve(40);
  attribution_put(meta, "action", action);
  attribution_put(meta, "side", side);
  attribution_order_fields(meta, signal);
  attribution_id_fields(meta, signal, selected, owner);
  const std::string audit_regime = base::trim(audit.selection_regime);
  attribution_put(meta, "regime", audit_regime);
  attribution_put(meta, "selection_regime", audit_regime);
  attribution_put(meta, "regime_source", base::trim(audit.regime_source));
  attribution_put(meta, "route_family", base::trim(audit.route_family));
  attribution_put(meta, "regime_confidence", audit.regime_confidence);
  attribution_macro_fields(meta, signal);
  // The contributors' place; the record takes their rows as the normaliser
  // writes them, made once from the intent's list (a copy of the list here
  // would be read only to be copied again and replaced).
  attribution_put(meta, "contributors", Json::array());
  if (action_word == Action::hold)
    attribution_put(meta, "hold_diagnostics", hold_diagnostics ? hold_diagnostics(intent) : Json::object());

  // The position attribution normaliser over the metadata: its fields
  // replace the same-named ones in their place, the others come last.
  Json normalised = positions::normalize_position_attribution(meta, action);
  normalised["contributors"] = positions::position_attribution_contributors(contributors);
  SignalAttribution record = SignalAttribution::from_json(std::move(meta));
  for (auto it = normalised.begin(); it != normalised.end(); ++it) record.set(it.key(), std::move(it.value()));
  return record;
}

SignalAttribution attach_signal_attribution(Json& signal, const Json& aggregated_intent,
                                            const HoldDiagnosticsFn& hold_diagnostics) {
  SignalAttribution record = signal_attribution_metadata(signal, aggregated_intent, hold_diagnostics);
  for (const char* key : {"instance_id", "attributed_instance_id", "attributed_strategy_id", "selected_instance_id",
                          "selected_strategy_id", "decision_id", "trace_id", "contributors", "selection_regime",
                          "regime_source", "regime_confidence", "route_family"}) {
    if (std::optional<Json> value = record.value_of(key)) signal[key] = std::move(*value);
  }
  // A map already there stays as it is (not copied over itself).
  for (const char* key : {"session", "interpreter"}) {
    const Json* v = base::json_find(signal, key);
    if (!v || !v->is_object()) signal[key] = Json::object();
  }
  const double adx = attribution_number_chain(signal, {"adx_value", "adx"}, 0.0);
  const double atr = attribution_number_chain(signal, {"atr_value", "atr"}, 0.0);
  double vol_ratio = attribution_number_chain(signal, {"vol_ratio", "volume_ratio"}, 1.0);
  if (vol_ratio == 0.0) vol_ratio = 1.0;
  const double spread = attribution_number_chain(signal, {"spread", "spread_points"}, 0.0);
  signal["adx_value"] = adx;
  signal["atr_value"] = atr;
  signal["vol_ratio"] = vol_ratio;
  signal["spread"] = spread;
  return record;
}

}  // namespace pelmora::routing
