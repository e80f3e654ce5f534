#pragma once
// The execution contract: the ownership and attribution fields that travel
// with an order, its position and the reports about it, and the one merge
// rule that fills missing fields from other records (first non-empty wins).

#include <array>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::bridge {

inline constexpr std::array<std::string_view, 16> EXECUTION_CONTRACT_SCALAR_FIELDS{
    "writer_owner",
    "execution_owner_mode",
    "strategy_id",
    "instance_id",
    "attributed_strategy_id",
    "attributed_instance_id",
    "selected_strategy_id",
    "selected_instance_id",
    "entry_owner_instance_id",
    "entry_owner_strategy_id",
    "current_manager_instance_id",
    "current_manager_strategy_id",
    "expected_exit_owner_instance_id",
    "expected_exit_owner_strategy_id",
    "exit_owner_instance_id",
    "exit_owner_strategy_id",
};
inline constexpr std::array<std::string_view, 1> EXECUTION_CONTRACT_LIST_FIELDS{"contributors"};
inline constexpr std::array<std::string_view, 1> EXECUTION_CONTRACT_DICT_FIELDS{"risk_decision"};
// All eighteen, in order.
const std::vector<std::string_view>& execution_contract_fields();

// Empty: absent/null, blank text, a list or map without members. Numbers
// (0 included) and booleans are never empty.
bool is_contract_value_empty(const Json& value);

// For each contract field the first non-empty value among the payloads
// (scalar texts trimmed; `contributors` only as a list, `risk_decision` only
// as a map). Payloads that are not maps are skipped.
Json extract_execution_contract_fields(const std::vector<Json>& payloads);

// Fills the target's missing or empty contract fields from the payloads;
// non-empty target values stay. A target that is not a map is left untouched.
Json& apply_execution_contract_defaults(Json& target, const std::vector<Json>& payloads);
// The same with one payload, read in place.
Json& apply_execution_contract_defaults(Json& target, const Json& payload);

}  // namespace pelmora::bridge
