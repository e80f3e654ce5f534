#include "bridge/execution_contract.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace pelmora::bridge {

const std::vector<std::string_view>& execution_contract_fields() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v(EXECUTION_CONTRACT_SCALAR_FIELDS.begin(), EXECUTION_CONTRACT_SCALAR_FIELDS.end());
    v.insert(v.end(), EXECUTION_CONTRACT_LIST_FIELDS.begin(), EXECUTION_CONTRACT_LIST_FIELDS.end());
    v.insert(v.end(), EXECUTION_CONTRACT_DICT_FIELDS.begin(), EXECUTION_CONTRACT_DICT_FIELDS.end());
    return v;
  }();
  return all;
}

bool is_contract_value_empty(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return base::trim(value.get_ref<const std::string&>()).empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

namespace {

const Json& payload_of(const Json& p) { return p; }
const Json& payload_of(const Json* p) { return *p; }

// The first non-empty value of each field among the payloads (maps, or
// pointers to them), in the payloads' order.
template <class Payloads>
Json first_contract_fields(const Payloads& payloads) {
  Json out = Json::object();
  for (const auto& entry : payloads) {
    const Json& p = payload_of(entry);
    if (!p.is_object()) continue;
    for (auto field : EXECUTION_CONTRACT_SCALAR_FIELDS) {
      if (out.contains(field)) continue;
      auto it = p.find(field);
      if (it == p.end()) continue;
      Json v = it->is_string() ? Json(base::trim(it->get_ref<const std::string&>())) : *it;
      if (!is_contract_value_empty(v)) out[std::string(field)] = v;
    }
    for (auto field : EXECUTION_CONTRACT_LIST_FIELDS) {
      if (out.contains(field)) continue;
      auto it = p.find(field);
      if (it != p.end() && it->is_array() && !it->empty()) out[std::string(field)] = *it;
    }
    for (auto field : EXECUTION_CONTRACT_DICT_FIELDS) {
      if (out.contains(field)) continue;
      auto it = p.find(field);
      if (it != p.end() && it->is_object() && !it->empty()) out[std::string(field)] = *it;
    }
  }
  return out;
}

// The fields `target` lacks or holds empty, in field order (scalars, the
// list, the map), as the bits of a mask.
template <std::size_t N>
std::uint32_t fields_wanted(const Json& target, const std::array<std::string_view, N>& fields, std::size_t first_bit) {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < N; ++i) {
    auto cur = target.find(fields[i]);
    if (cur == target.end() || is_contract_value_empty(*cur)) mask |= std::uint32_t{1} << (first_bit + i);
  }
  return mask;
}

// Fills the wanted fields of `target` with the first non-empty value among
// the payloads, copying only those values. They are all taken before the
// target changes (a payload may be a member of the target, which moves as
// the target grows), then set in the order first_contract_fields finds them,
// so a map gains its new members in the same order as from filling it with
// that function's result.
template <class Payloads>
Json& fill_contract_defaults(Json& target, const Payloads& payloads) {
  constexpr std::size_t kScalars = EXECUTION_CONTRACT_SCALAR_FIELDS.size();
  constexpr std::size_t kLists = EXECUTION_CONTRACT_LIST_FIELDS.size();
  constexpr std::size_t kAll = kScalars + kLists + EXECUTION_CONTRACT_DICT_FIELDS.size();
  static_assert(kAll <= 32);
  std::uint32_t wanted = fields_wanted(target, EXECUTION_CONTRACT_SCALAR_FIELDS, 0) |
                         fields_wanted(target, EXECUTION_CONTRACT_LIST_FIELDS, kScalars) |
                         fields_wanted(target, EXECUTION_CONTRACT_DICT_FIELDS, kScalars + kLists);
  std::array<std::string_view, kAll> found_fields;
  std::array<Json, kAll> found_values;
  std::size_t found = 0;
  auto take = [&](std::size_t bit, std::string_view field, Json value) {
    wanted &= ~(std::uint32_t{1} << bit);
    found_fields[found] = field;
    found_values[found] = std::move(value);
    ++found;
  };
  auto is_wanted = [&](std::size_t bit) { return ((wanted >> bit) & 1u) != 0; };
  for (const auto& entry : payloads) {
    if (wanted == 0) break;
    const Json& p = payload_of(entry);
    if (!p.is_object()) continue;
    for (std::size_t i = 0; i < kScalars; ++i) {
      if (!is_wanted(i)) continue;
      const std::string_view field = EXECUTION_CONTRACT_SCALAR_FIELDS[i];
      auto it = p.find(field);
      if (it == p.end()) continue;
      if (it->is_string()) {
        std::string text = base::trim(it->get_ref<const std::string&>());
        if (!text.empty()) take(i, field, Json(std::move(text)));
      } else if (!is_contract_value_empty(*it)) {
        take(i, field, *it);
      }
    }
    for (std::size_t i = 0; i < kLists; ++i) {
      if (!is_wanted(kScalars + i)) continue;
      auto it = p.find(EXECUTION_CONTRACT_LIST_FIELDS[i]);
      if (it != p.end() && it->is_array() && !it->empty()) take(kScalars + i, EXECUTION_CONTRACT_LIST_FIELDS[i], *it);
    }
    for (std::size_t i = 0; i < EXECUTION_CONTRACT_DICT_FIELDS.size(); ++i) {
      if (!is_wanted(kScalars + kLists + i)) continue;
      auto it = p.find(EXECUTION_CONTRACT_DICT_FIELDS[i]);
      if (it != p.end() && it->is_object() && !it->empty())
        take(kScalars + kLists + i, EXECUTION_CONTRACT_DICT_FIELDS[i], *it);
    }
  }
  for (std::size_t i = 0; i < found; ++i) target[std::string(found_fields[i])] = std::move(found_values[i]);
  return target;
}

}  // namespace

Json extract_execution_contract_fields(const std::vector<Json>& payloads) { return first_contract_fields(payloads); }

Json& apply_execution_contract_defaults(Json& target, const std::vector<Json>& payloads) {
  if (!target.is_object()) return target;
  return fill_contract_defaults(target, payloads);
}

Json& apply_execution_contract_defaults(Json& target, const Json& payload) {
  if (!target.is_object()) return target;
  const std::array<const Json*, 1> one = {&payload};
  return fill_contract_defaults(target, one);
}

}  // namespace pelmora::bridge
