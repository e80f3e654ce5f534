#pragma once
// The tunable parameter schema: one definition per dotted parameter key that
// a user may change from the strategy settings page, its group, type,
// default, bounds and how safely it can be changed while the engine runs.
//
// Pure constant data, built once. The effective-parameter lookup takes its
// schema defaults from `get_schema_defaults_flat`; the settings page gets the
// export; the validation module checks edits against the definitions.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::core {

enum class ParamType { FLOAT, INT, BOOL, STRING_CHOICE, STRING_MULTI_CHOICE, FLOAT_RANGE };

// "float", "int", "bool", "string_choice", "string_multi_choice", "float_range".
std::string_view param_type_text(ParamType t);

struct ParamDef {
  std::string key;          // dotted key, e.g. "risk_governor.min_confidence"
  std::string label;        // short Chinese label
  std::string description;  // one Chinese sentence
  ParamType type = ParamType::FLOAT;
  Json default_value;       // number, truth value, text or list of texts (stored form kept: 70 vs 0.05)
  std::string group;
  std::string subgroup;
  int order = 0;            // position within the group, from 1
  Json min_val;             // null when absent; the declared form (15, 0.5, 0.0)
  Json max_val;
  Json step;
  std::vector<std::string> choices;
  std::string unit;
  std::optional<std::string> visible_when;
  std::string risk_level = "low";     // low, medium, high, critical
  bool requires_paper_mode = false;
  bool advanced = false;
  std::string runtime_safe = "hot";   // hot, warm, cold
  bool favorite = false;
};

struct GroupMeta {
  std::string key;
  std::string label;
  std::string icon;
  std::string description;
  int order = 99;
};

// One cross-parameter consistency rule. The test is either "the flag input is
// set and one of the filter inputs equals ALLOW" or a numeric comparison
// `inputs[0] < inputs[1]` / `inputs[0] > inputs[1]`.
struct CrossParamRule {
  enum class Test { FlagWithAllowFilter, LessThan, GreaterThan };
  std::string id;
  std::string description;
  std::string condition;  // the test as readable text
  std::string severity = "error";
  std::string fix_hint;
  Test test = Test::LessThan;
  std::vector<std::string> inputs;
};

// The 82 parameters in table order.
const std::vector<ParamDef>& all_param_defs();
// The 13 groups in display order.
const std::vector<GroupMeta>& all_group_defs();
// CPR01 .. CPR08 in rule order.
const std::vector<CrossParamRule>& cross_param_rules();

// Exact, case-sensitive key match; nullptr when unknown.
const ParamDef* get_param_def(std::string_view key);

// Group key -> that group's parameters sorted by (order, key). Groups appear
// in display order.
std::vector<std::pair<std::string, std::vector<const ParamDef*>>> get_params_by_group();

// The group's record; an unknown key gives label = key, icon "settings",
// empty description and order 99.
GroupMeta get_group_meta(std::string_view group_key);
// {"key", "label", "icon", "description", "order"} per group, by order.
Json get_all_groups_sorted();

// Dotted key -> default, in table order (82 entries).
const Json& get_schema_defaults_flat();
// The schema default of one key; nullptr when the key is not in the schema.
const Json* schema_default(std::string_view key);

// One map per parameter with the keys key, label, description, type,
// default, group, subgroup, order, min_val, max_val, step, choices, unit,
// visible_when, risk_level, requires_paper_mode, advanced, runtime_safe,
// favorite (absent bound, step or condition as null).
Json export_param_def(const ParamDef& def);
Json export_schema_for_frontend();

// Writes the defaults under `_schema_defaults` of a baseline rules file
// (default: the installation's `config/strategy_rules_v3.json`), keeping every
// other key; a missing or damaged file counts as an empty map. Throws
// std::runtime_error when the file cannot be written. Returns the defaults.
Json export_schema_defaults_to_v3(const std::optional<std::filesystem::path>& v3_path = std::nullopt);

}  // namespace pelmora::core
