#pragma once
// The attribution record of one signal: which instance and strategy it
// belongs to, who selected it, who owns the entry and will manage and exit
// the position, the order's sizes and tier, and the regime and route it was
// taken under (signal_attribution.hpp computes it). The cycle carries it
// typed; the execution states, the order's lifecycle entry and the
// execution report write it as a map, made where they write it.
//
// Keys are written in the order they were first set (the record the
// attribution computes lists them in the order of the fields below, with
// `hold_diagnostics` only on a HOLD and `falling_knife` once the entry guards
// looked). A key the record does not model, and a modelled key whose value
// is not in its field's form (an id written as a number, ...), ride along in
// `extra` in their place: a record read from a map writes that map back
// byte for byte. A field reads as its default while the record lacks it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/trading_types.hpp"

namespace pelmora::routing {

struct SignalAttribution {
  // The order. `action` and `side` are upper case and keep any word the
  // signal carried (action_value / side_value read the vocabulary).
  std::string action;
  std::string side;
  std::string symbol;
  std::string entry_style;
  std::string materialized_action;
  double volume_lots = 0.0;
  double requested_volume_lots = 0.0;
  double configured_base_lots = 0.0;
  double rule_cap_lots = 0.0;
  double tier_target_lots = 0.0;
  Json rule_cap_reasons;      // the volume plan's list, passed on as the signal carried it
  Json tier_recovery_needed;  // the tier's list, the same way
  std::string position_tier;
  std::string tier_reason_code;
  std::string tier_reason_text;

  // Ids.
  std::string decision_id;
  std::string trace_id;
  std::string strategy_id;
  std::string instance_id;
  std::string attributed_strategy_id;
  std::string attributed_instance_id;
  std::string selected_strategy_id;
  std::string selected_instance_id;
  std::string entry_owner_strategy_id;
  std::string entry_owner_instance_id;

  // Regime, route and macro fields.
  std::string regime;
  std::string selection_regime;
  std::string regime_source;
  std::string route_family;
  double regime_confidence = 0.0;
  std::string agent_direction;
  std::string binding_direction;
  std::string macro_authority;
  std::string allowed_side;
  Json contributors;      // the aggregated intent's contributor rows
  Json hold_diagnostics;  // a HOLD's diagnostics of the aggregated intent

  // The position's owners over its life.
  std::string signal_id;
  std::string current_manager_instance_id;
  std::string current_manager_strategy_id;
  std::string expected_exit_owner_instance_id;
  std::string expected_exit_owner_strategy_id;
  std::string exit_owner_instance_id;
  std::string exit_owner_strategy_id;
  Json session;      // a map
  Json interpreter;  // a map
  double confidence = 0.0;

  // The regime audit.
  std::string regime_4d;
  std::string interpreter_regime;
  std::string regime_subtype;
  std::string regime_family;
  std::string session_mode;
  std::string session_bucket;
  double atr_ratio = 0.0;
  Json regime_flags;
  long long transition_count = 0;
  Json risk_decision;  // a map

  // The falling-knife reading the entry guards took of the entry.
  Json falling_knife;

  // Keys not modelled, and values not in their field's form, in their order.
  Json extra = Json::object();

  // The record of a map (anything else reads as an empty record); the map's
  // values are moved out of it.
  static SignalAttribution from_json(Json map);
  Json to_json() const;
  // Writes every key of the record onto the map `target` in the record's
  // order, except `skip`: a key `target` has takes the record's value in its
  // place, the others come last.
  void write_into(Json& target, std::string_view skip = {}) const;

  bool has(std::string_view key) const;
  bool empty() const { return order_.empty(); }
  // The value of a key as the map form writes it; absent when the record
  // lacks the key.
  std::optional<Json> value_of(std::string_view key) const;
  // Sets a key: in its place when the record has it, else last. A modelled
  // key takes the value into its field when the value has the field's form.
  void set(std::string_view key, Json value);

  std::optional<Action> action_value() const { return action_from_text(action); }
  std::optional<Side> side_value() const { return side_from_text(side); }

 private:
  // The written order: the modelled fields by their number, a key of
  // `extra` as kExtraSlot (the n-th such slot is the n-th key of `extra`).
  std::vector<std::uint8_t> order_;
  std::uint64_t present_ = 0;  // one bit per modelled field
};

}  // namespace pelmora::routing
