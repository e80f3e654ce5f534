/*
 * Converts a signal's attribution between a JSON map and a typed record without losing key order
 * or unmodelled values. A table ties each modelled key to a member; `order_` holds one slot per
 * key, either the table position or a marker for a key kept in `extra`, and `present_` has a bit
 * for each modelled field in use. Reading fills all three, while writing replays `order_` and
 * steps through `extra` at each marker. This works only while the markers match the keys of
 * `extra` in number and order, which `set` preserves when a value moves between the two stores.
 */
#include "routing/attribution_record.hpp"

#include <climits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/json_build.hpp"

namespace pelmora::routing {

// The field table; a named namespace, as the area's files are compiled
// together.
namespace attribution_fields {

using S = SignalAttribution;
using TextField = std::string S::*;
using NumberField = double S::*;
using WholeField = long long S::*;
using MapField = Json S::*;

// The kind of member pointer decides which JSON form the field accepts, so a table entry needs no
// separate type tag.
struct FieldSpec {
  std::string_view key;
  std::variant<TextField, NumberField, WholeField, MapField> member;
};

// The modelled fields in the order the attribution writes them.
const FieldSpec kFields[] = {
    {"action", &S::action},
    {"side", &S::side},
    {"symbol", &S::symbol},
    {"entry_style", &S::entry_style},
    {"materialized_action", &S::materialized_action},
    {"volume_lots", &S::volume_lots},
    {"requested_volume_lots", &S::requested_volume_lots},
    {"configured_base_lots", &S::configured_base_lots},
    {"rule_cap_lots", &S::rule_cap_lots},
    {"tier_target_lots", &S::tier_target_lots},
    {"rule_cap_reasons", &S::rule_cap_reasons},
    {"tier_recovery_needed", &S::tier_recovery_needed},
    {"position_tier", &S::position_tier},
    {"tier_reason_code", &S::tier_reason_code},
    {"tier_reason_text", &S::tier_reason_text},
    {"decision_id", &S::decision_id},
    {"trace_id", &S::trace_id},
    {"strategy_id", &S::strategy_id},
    {"instance_id", &S::instance_id},
    {"attributed_strategy_id", &S::attributed_strategy_id},
    {"attributed_instance_id", &S::attributed_instance_id},
    {"selected_strategy_id", &S::selected_strategy_id},
    {"selected_instance_id", &S::selected_instance_id},
    {"entry_owner_strategy_id", &S::entry_owner_strategy_id},
    {"entry_owner_instance_id", &S::entry_owner_instance_id},
    {"regime", &S::regime},
    {"selection_regime", &S::selection_regime},
    {"regime_source", &S::regime_source},
    {"route_family", &S::route_family},
    {"regime_confidence", &S::regime_confidence},
    {"agent_direction", &S::agent_direction},
    {"binding_direction", &S::binding_direction},
    {"macro_authority", &S::macro_authority},
    {"allowed_side", &S::allowed_side},
    {"contributors", &S::contributors},
    {"hold_diagnostics", &S::hold_diagnostics},
    {"signal_id", &S::signal_id},
    {"current_manager_instance_id", &S::current_manager_instance_id},
    {"current_manager_strategy_id", &S::current_manager_strategy_id},
    {"expected_exit_owner_instance_id", &S::expected_exit_owner_instance_id},
    {"expected_exit_owner_strategy_id", &S::expected_exit_owner_strategy_id},
    {"exit_owner_instance_id", &S::exit_owner_instance_id},
    {"exit_owner_strategy_id", &S::exit_owner_strategy_id},
    {"session", &S::session},
    {"interpreter", &S::interpreter},
    {"confidence", &S::confidence},
    {"regime_4d", &S::regime_4d},
    {"interpreter_regime", &S::interpreter_regime},
    {"regime_subtype", &S::regime_subtype},
    {"regime_family", &S::regime_family},
    {"session_mode", &S::session_mode},
    {"session_bucket", &S::session_bucket},
    {"atr_ratio", &S::atr_ratio},
    {"regime_flags", &S::regime_flags},
    {"transition_count", &S::transition_count},
    {"risk_decision", &S::risk_decision},
    {"falling_knife", &S::falling_knife},
};
// Follows the table, so a new entry needs no change here until the limit below is reached.
constexpr std::size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);
// Shifting a 64-bit value by 64 or more is undefined, so a larger table would need a wider
// presence mask.
static_assert(kFieldCount <= 64, "one presence bit per modelled field");
// Cannot clash with a table position, as those stay below 64.
constexpr std::uint8_t kExtraSlot = 0xFF;

// A field's number is its position in the table: `action` is 0, `side` is 1. The index is built on
// the first call and deliberately never freed, so it stays usable during program exit. Its keys
// view the table's own literals.
std::optional<std::uint8_t> field_number(std::string_view key) {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, std::uint8_t>();
    for (std::size_t i = 0; i < kFieldCount; ++i) m->emplace(kFields[i].key, static_cast<std::uint8_t>(i));
    return m;
  }();
  auto it = index->find(key);
  if (it == index->end()) return std::nullopt;
  return it->second;
}

// The one must be 64 bits wide before the shift; a plain int could not reach the higher fields.
std::uint64_t bit(std::uint8_t field) { return std::uint64_t{1} << field; }

// Takes `value` into the field when it has the field's form (a text, a
// fractional number, a whole number; any value for a map or list field).
bool take_value(S& record, std::uint8_t field, Json& value) {
  // On refusal `value` is left untouched, and callers depend on that: they go on to move the same
  // value into `extra`.
  return std::visit(
      [&](auto member) -> bool {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, TextField>) {
          if (!value.is_string()) return false;
          record.*member = std::move(value.get_ref<std::string&>());
        } else if constexpr (std::is_same_v<M, NumberField>) {
          // A whole number is refused here, so `volume_lots` given as 1 goes to `extra` and is
          // written back as 1, not 1.0.
          if (!value.is_number_float()) return false;
          record.*member = value.get<double>();
        } else if constexpr (std::is_same_v<M, WholeField>) {
          if (!value.is_number_integer()) return false;
          // An unsigned value above the signed maximum would change when converted, so it is
          // refused and kept as it came.
          if (value.is_number_unsigned() &&
              value.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
            return false;
          record.*member = value.get<long long>();
        } else {
          record.*member = std::move(value);
        }
        return true;
      },
      kFields[field].member);
}

// Clears a member whose value has moved to `extra`, so that direct readers do not find the old
// one.
void reset_value(S& record, std::uint8_t field) {
  std::visit([&](auto member) { record.*member = {}; }, kFields[field].member);
}

// Builds a new JSON value from the member; changing the result does not touch the record.
Json field_value(const S& record, std::uint8_t field) {
  return std::visit([&](auto member) { return Json(record.*member); }, kFields[field].member);
}

}  // namespace attribution_fields

// Anything but a map gives an empty record. A map with `action` "open", an unknown key and `side`
// "buy" gives the slots 0, marker, 1, with the unknown key in `extra`. A modelled key whose value
// has the wrong form is treated like an unknown one.
SignalAttribution SignalAttribution::from_json(Json map) {
  SignalAttribution r;
  if (!map.is_object()) return r;
  r.order_.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::optional<std::uint8_t> field = attribution_fields::field_number(it.key());
    if (field && attribution_fields::take_value(r, *field, it.value())) {
      r.order_.push_back(*field);
      r.present_ |= attribution_fields::bit(*field);
    } else {
      // Appended without a search for duplicates, which holds because the keys of one map are
      // unique.
      base::json_append_new_member(r.extra, it.key(), std::move(it.value()));
      r.order_.push_back(attribution_fields::kExtraSlot);
    }
  }
  return r;
}

Json SignalAttribution::to_json() const {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(order_.size());
  auto next_extra = extra.begin();
  // The marker does not say which extra key it stands for; the cursor does, by moving one key per
  // marker.
  for (std::uint8_t slot : order_) {
    if (slot == attribution_fields::kExtraSlot) {
      base::json_append_new_member(out, next_extra.key(), next_extra.value());
      ++next_extra;
    } else {
      base::json_append_new_member(out, std::string(attribution_fields::kFields[slot].key),
                                   attribution_fields::field_value(*this, slot));
    }
  }
  return out;
}

// Merges into the target: keys of the same name are overwritten, others stay. A target that is not
// a map is replaced by an empty one first.
void SignalAttribution::write_into(Json& target, std::string_view skip) const {
  if (!target.is_object()) target = Json::object();
  auto next_extra = extra.begin();
  for (std::uint8_t slot : order_) {
    if (slot == attribution_fields::kExtraSlot) {
      if (next_extra.key() != skip) target[next_extra.key()] = next_extra.value();
      // Advances for the skipped key too; otherwise every later marker would write the wrong extra
      // key.
      ++next_extra;
    } else if (attribution_fields::kFields[slot].key != skip) {
      target[std::string(attribution_fields::kFields[slot].key)] = attribution_fields::field_value(*this, slot);
    }
  }
}

// A modelled key can sit in either store, depending on the form of its value, so a clear presence
// bit does not settle the question.
bool SignalAttribution::has(std::string_view key) const {
  if (const std::optional<std::uint8_t> field = attribution_fields::field_number(key);
      field && (present_ & attribution_fields::bit(*field)))
    return true;
  return extra.contains(key);
}

std::optional<Json> SignalAttribution::value_of(std::string_view key) const {
  if (const std::optional<std::uint8_t> field = attribution_fields::field_number(key);
      field && (present_ & attribution_fields::bit(*field)))
    return attribution_fields::field_value(*this, *field);
  if (auto it = extra.find(key); it != extra.end()) return *it;
  return std::nullopt;
}

// Replaces a value in its place or appends a new key at the end. The key may be held as a field,
// held in `extra`, or absent, and a replacement may cross between the stores; slot, presence bit
// and `extra` must then change together.
void SignalAttribution::set(std::string_view key, Json value) {
  const std::optional<std::uint8_t> field = attribution_fields::field_number(key);
  // The slot of `key` among the slots of `extra`, counted: the n-th extra
  // slot is the n-th key of `extra`.
  auto extra_slot_of = [&](std::string_view name) -> std::vector<std::uint8_t>::iterator {
    std::size_t rank = 0;
    for (auto it = extra.begin(); it != extra.end(); ++it, ++rank)
      if (it.key() == name) break;
    // The rank drops only at markers, since the second test runs only when the first holds.
    for (auto slot = order_.begin(); slot != order_.end(); ++slot)
      if (*slot == attribution_fields::kExtraSlot && rank-- == 0) return slot;
    return order_.end();
  };
  if (field && (present_ & attribution_fields::bit(*field))) {
    // Same form as before: the slot and the presence bit already fit.
    if (attribution_fields::take_value(*this, *field, value)) return;
    // The value leaves its field's form: it goes to `extra` in the field's place.
    std::size_t rank = 0;
    // The search has no end test: a set presence bit guarantees that the field has a slot. On the
    // way it counts the markers before it, which is the key's future position in `extra`.
    auto slot = order_.begin();
    for (; *slot != *field; ++slot)
      if (*slot == attribution_fields::kExtraSlot) ++rank;
    *slot = attribution_fields::kExtraSlot;
    present_ &= ~attribution_fields::bit(*field);
    attribution_fields::reset_value(*this, *field);
    // Appending would put the key last, so `extra` is rebuilt around it. With the slots 0, marker,
    // 5, marker and field 5 leaving its form, the rank is 1 and the key lands between the two
    // existing extras.
    Json rebuilt = Json::object();
    std::size_t i = 0;
    for (auto it = extra.begin(); it != extra.end(); ++it, ++i) {
      if (i == rank) base::json_append_new_member(rebuilt, std::string(key), std::move(value));
      base::json_append_new_member(rebuilt, it.key(), std::move(it.value()));
    }
    // No marker follows the field, so the loop never met the rank and the key belongs at the end.
    if (rank == extra.size()) base::json_append_new_member(rebuilt, std::string(key), std::move(value));
    extra = std::move(rebuilt);
    return;
  }
  if (auto it = extra.find(key); it != extra.end()) {
    if (field && attribution_fields::take_value(*this, *field, value)) {
      // A value in the field's form again: the field takes the key's place.
      *extra_slot_of(key) = *field;
      present_ |= attribution_fields::bit(*field);
      // Erased only after its slot was found, because that search counts the key's position in
      // `extra`.
      extra.erase(std::string(key));
    } else {
      *it = std::move(value);
    }
    return;
  }
  // A key not held so far: its slot goes last, whichever store takes the value.
  if (field && attribution_fields::take_value(*this, *field, value)) {
    order_.push_back(*field);
    present_ |= attribution_fields::bit(*field);
    return;
  }
  // Reached for an unmodelled key or a refused value, which is still intact; key and marker are
  // both appended, so their order stays matched.
  base::json_append_new_member(extra, std::string(key), std::move(value));
  order_.push_back(attribution_fields::kExtraSlot);
}

}  // namespace pelmora::routing
