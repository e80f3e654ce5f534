#include "bridge/execution_contract.hpp"

#include <array>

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

Json& fill_contract_defaults(Json& target, Json found) {
  for (auto it = found.begin(); it != found.end(); ++it) {
    auto cur = target.find(it.key());
    if (cur == target.end() || is_contract_value_empty(*cur)) target[it.key()] = std::move(it.value());
  }
  return target;
}

}  // namespace

Json extract_execution_contract_fields(const std::vector<Json>& payloads) { return first_contract_fields(payloads); }

Json& apply_execution_contract_defaults(Json& target, const std::vector<Json>& payloads) {
  if (!target.is_object()) return target;
  return fill_contract_defaults(target, first_contract_fields(payloads));
}

Json& apply_execution_contract_defaults(Json& target, const Json& payload) {
  if (!target.is_object()) return target;
  const std::array<const Json*, 1> one = {&payload};
  return fill_contract_defaults(target, first_contract_fields(one));
}

}  // namespace pelmora::bridge
