#include "bridge/execution_contract.hpp"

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

Json extract_execution_contract_fields(const std::vector<Json>& payloads) {
  Json out = Json::object();
  for (const auto& p : payloads) {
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

Json& apply_execution_contract_defaults(Json& target, const std::vector<Json>& payloads) {
  if (!target.is_object()) return target;
  Json found = extract_execution_contract_fields(payloads);
  for (auto it = found.begin(); it != found.end(); ++it) {
    auto cur = target.find(it.key());
    if (cur == target.end() || is_contract_value_empty(*cur)) target[it.key()] = it.value();
  }
  return target;
}

}  // namespace pelmora::bridge
