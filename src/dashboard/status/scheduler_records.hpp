#pragma once
// camelCase views of the runtime scheduler's snake_case records (the route's
// selection, the canonical market snapshot, the execution decision), the two
// text utilities every view reads ids and labels through, and the strategy
// display-name lookup. Pure functions: they read only their arguments, never
// fail on a malformed one, and return fresh records.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace pelmora::dashboard {

// The items of a list as trimmed texts, nulls and blanks dropped; [] for
// anything that is not a list.
Json _clean_str_list(const Json& values);
// The first value whose text, trimmed, is not empty (null, false, 0 and
// empty values count as empty); "" when none.
std::string _first_non_empty_str(std::initializer_list<Json> values);

Json _normalize_route_selection(const Json& raw_selection, std::string_view selected_strategy_id = "",
                                std::string_view selected_instance_id = "");
// (winner strategy id, winner instance id) of a passed selection.
std::pair<std::string, std::string> _resolve_scheduler_route_winner_fields(const Json& raw_scheduler);
// (selected strategy id, selected instance id), each from its first source.
std::pair<std::string, std::string> _resolve_scheduler_selected_fields(const Json& raw_scheduler);
Json _normalize_canonical_market_snapshot(const Json& raw_snapshot);
// `route_payload` null: no route.
Json _normalize_execution_decision(const Json& raw_decision, const Json& route_payload = nullptr,
                                   std::string_view selected_strategy_id = "",
                                   std::string_view selected_instance_id = "");
// The catalog's name for the id, else the id; `fallback` for an empty id.
std::string _strategy_name_from_catalog(const Json& catalog, std::string_view strategy_id,
                                        std::string_view fallback = "未知策略");

}  // namespace pelmora::dashboard
