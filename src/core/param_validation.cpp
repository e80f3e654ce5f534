/*
 * Judges edited settings without changing them: each value is converted and held against its
 * definition, then the batch as a whole is tested by the cross-parameter rules.
 * validate_params_batch runs both steps and merges their messages into one JSON object. Bad values
 * come back as a failed ParamCheck or a message, and a batch that is not an object yields no
 * messages. No state is kept between calls; the values in force come in through `current`, which
 * current_values_for_cross_rules can build. The risk summary and the runtime check are separate
 * passes that look up each key's definition themselves.
 */
#include "core/param_validation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>

#include "core/effective_params.hpp"
#include "base/text.hpp"

namespace pelmora::core {

namespace {

// The kind of a received value, named as the settings page's messages name it.
std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::boolean: return "bool";
    default: return "NoneType";
  }
}

// Goes through a JSON array so that lists are rendered by the same py_repr that prints the bounds.
std::string list_text(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return base::py_repr(a);
}

// A converted number with the text the messages show for it.
struct Converted {
  double value;
  // Kept beside the double because a double cannot hold every long integer: 9007199254740993 is
  // compared as 9007199254740992 but shown with its own digits.
  std::string text;
};

std::string float_text(double x) {
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return base::shortest_repr(x);
}

std::optional<Converted> to_float(const Json& v) {
  auto n = param_to_number(v);
  if (!n) return std::nullopt;
  return Converted{*n, float_text(*n)};
}

std::string whole_text(double t) {
  // Also catches negative zero: -0.4 truncates to -0.0, which %.0f would print as "-0".
  if (t == 0.0) return "0";
  // The largest double has 309 digits before the point, so the sign and the terminator fit as
  // well.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", t);
  return buf;
}

// Floats lose their fraction towards zero (2.9 gives 2, -2.9 gives -2), while text must be an
// optional sign and decimal digits, so the string "2.9" is refused. Null, lists and objects give
// nothing.
std::optional<Converted> to_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? Converted{1, "1"} : Converted{0, "0"};
  if (v.is_number_integer()) return Converted{v.get<double>(), std::to_string(v.get<long long>())};
  if (v.is_number_unsigned()) return Converted{v.get<double>(), std::to_string(v.get<unsigned long long>())};
  if (v.is_number_float()) {
    double t = std::trunc(v.get<double>());
    // NaN and the infinities pass through trunc unchanged and have no whole value.
    if (!std::isfinite(t)) return std::nullopt;
    return Converted{t, whole_text(t)};
  }
  if (!v.is_string()) return std::nullopt;
  std::string s = base::trim(v.get_ref<const std::string&>());
  bool negative = false;
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Stops empty text and a lone sign, which also guarantees at least one digit for the `size() -
  // 1` below.
  if (i >= s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  std::string digits = s.substr(i);
  // Drops leading zeros but keeps the last digit: "007" becomes "7"; in "000" the search finds
  // nothing, so min picks 2 and "0" is left.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  bool zero = digits == "0";
  double value = base::number_from_text(digits).value_or(0.0);  // digits only, checked above
  return Converted{negative ? -value : value, (negative && !zero ? "-" : "") + digits};
}

ParamCheck fail(std::string reason) { return ParamCheck{false, std::move(reason)}; }

// Both limits are inclusive, and a limit that is not a number leaves its side open. With a minimum
// of 1, the value 1 passes and 0 fails.
ParamCheck check_bounds(const ParamDef& def, const Converted& c) {
  if (def.min_val.is_number() && c.value < def.min_val.get<double>())
    return fail("最小值 " + base::py_repr(def.min_val) + "，收到: " + c.text);
  if (def.max_val.is_number() && c.value > def.max_val.get<double>())
    return fail("最大值 " + base::py_repr(def.max_val) + "，收到: " + c.text);
  return {};
}

bool has_choice(const ParamDef& def, const std::string& s) {
  return std::find(def.choices.begin(), def.choices.end(), s) != def.choices.end();
}

// The value of a rule input: the batch's, else the current one, else none.
const Json* rule_input(const std::string& key, const Json& updates, const Json& current) {
  // A key in the batch wins even when its value is null. The returned pointer refers into the
  // caller's JSON and must not outlive it.
  if (auto it = updates.find(key); it != updates.end()) return &*it;
  if (current.is_object())
    if (auto it = current.find(key); it != current.end()) return &*it;
  return nullptr;
}

bool rule_triggered(const CrossParamRule& rule, const Json& updates, const Json& current) {
  using Test = CrossParamRule::Test;
  // The first input is the flag, the others are filters: the flag must be truthy and at least one
  // filter must be exactly the text "ALLOW".
  if (rule.test == Test::FlagWithAllowFilter) {
    const Json* flag = rule_input(rule.inputs[0], updates, current);
    if (!flag || !base::json_truthy(*flag)) return false;
    for (std::size_t i = 1; i < rule.inputs.size(); ++i) {
      const Json* f = rule_input(rule.inputs[i], updates, current);
      if (f && f->is_string() && f->get_ref<const std::string&>() == "ALLOW") return true;
    }
    return false;
  }
  // The other tests compare the first two inputs, so such a rule needs at least two. The
  // comparison is strict: 5 against 5 triggers neither test.
  const Json* a = rule_input(rule.inputs[0], updates, current);
  const Json* b = rule_input(rule.inputs[1], updates, current);
  if (!a || !b) return false;
  auto na = param_to_number(*a);
  auto nb = param_to_number(*b);
  if (!na || !nb) return false;
  return rule.test == Test::LessThan ? *na < *nb : *na > *nb;
}

}  // namespace

ParamCheck validate_param_value(const ParamDef& def, const Json& value) {
  switch (def.type) {
    case ParamType::FLOAT: {
      auto c = to_float(value);
      if (!c) return fail("必须是数字，收到: " + base::py_str(value));
      return check_bounds(def, *c);
    }
    case ParamType::INT: {
      auto c = to_int(value);
      if (!c) return fail("必须是整数，收到: " + base::py_str(value));
      return check_bounds(def, *c);
    }
    case ParamType::BOOL:
      // No conversion here, unlike the INT case, which takes true as 1: the number 1 and the text
      // "true" are both refused.
      if (!value.is_boolean()) return fail("必须是布尔值，收到: " + kind_of(value));
      return {};
    case ParamType::STRING_CHOICE: {
      if (!value.is_string()) return fail("必须是字符串，收到: " + kind_of(value));
      const auto& s = value.get_ref<const std::string&>();
      if (!has_choice(def, s)) return fail("无效选项 '" + s + "'，可选: " + list_text(def.choices));
      return {};
    }
    case ParamType::STRING_MULTI_CHOICE: {
      if (!value.is_array()) return fail("必须是字符串列表，收到: " + kind_of(value));
      // The whole list is checked first because get<std::string>() in the next loop would throw on
      // another kind. An empty list passes both loops.
      for (const auto& item : value)
        if (!item.is_string()) return fail("列表中存在非字符串项");
      std::vector<std::string> invalid;
      for (const auto& item : value)
        if (!has_choice(def, item.get<std::string>())) invalid.push_back(item.get<std::string>());
      if (!invalid.empty()) return fail("无效选项 " + list_text(invalid) + "，可选: " + list_text(def.choices));
      return {};
    }
    case ParamType::FLOAT_RANGE: return {};
  }
  return {};
}

Json validate_cross_param_rules(const Json& updates, const Json& current) {
  Json out = Json::object();
  if (!updates.is_object()) return out;
  for (const auto& rule : cross_param_rules()) {
    // Keeps a conflict already present among the current values from being reported for an
    // unrelated edit. For a greater-than rule, a batch with the first input at 10 over a current
    // second input of 5 triggers it; a batch with neither leaves it untested.
    bool touched = std::any_of(rule.inputs.begin(), rule.inputs.end(),
                               [&](const std::string& k) { return updates.contains(k); });
    if (!touched || !rule_triggered(rule, updates, current)) continue;
    out[rule.id] = Json::array({"[" + rule.severity + "] " + rule.description + ". " + rule.fix_hint});
  }
  return out;
}

Json validate_params_batch(const Json& updates, const Json& current) {
  Json out = Json::object();
  if (!updates.is_object()) return out;
  for (auto it = updates.begin(); it != updates.end(); ++it) {
    const ParamDef* def = get_param_def(it.key());
    if (!def) continue;
    ParamCheck c = validate_param_value(*def, it.value());
    if (!c.ok) out[it.key()] = Json::array({c.reason});
  }
  // Sees the whole batch, failed values included, so one edit can bring both a key message and a
  // rule message. A rule id equal to a parameter key would replace that key's entry.
  Json rules = validate_cross_param_rules(updates, current);
  for (auto it = rules.begin(); it != rules.end(); ++it) out[it.key()] = it.value();
  return out;
}

Json current_values_for_cross_rules() {
  Json out = Json::object();
  for (const auto& rule : cross_param_rules())
    for (const auto& key : rule.inputs) {
      if (out.contains(key)) continue;
      Json v = get_effective_param(key);
      // A null is left out, so rule_input later finds nothing and the rule counts the input as
      // unknown.
      if (!v.is_null()) out[key] = std::move(v);
    }
  return out;
}

Json compute_params_summary(const Json& params) {
  long long low = 0, medium = 0, high = 0, critical = 0;
  std::set<std::string> groups;
  bool paper = false;
  // Counts unknown keys too, while the risk counts cover known ones only: three keys with one
  // unknown give a total of 3 and risk counts adding up to at most 2.
  std::size_t total = params.is_object() ? params.size() : 0;
  if (params.is_object()) {
    for (auto it = params.begin(); it != params.end(); ++it) {
      const ParamDef* def = get_param_def(it.key());
      if (!def) continue;
      if (def->risk_level == "low") ++low;
      else if (def->risk_level == "medium") ++medium;
      else if (def->risk_level == "high") ++high;
      else if (def->risk_level == "critical") ++critical;
      groups.insert(def->group);
      paper = paper || def->requires_paper_mode;
    }
  }
  Json touched = Json::array();
  for (const auto& g : groups) touched.push_back(g);
  return Json{{"total_params", total},   {"low_risk", low},       {"medium_risk", medium},
              {"high_risk", high},       {"critical_risk", critical}, {"groups_touched", std::move(touched)},
              {"requires_paper_mode", paper}};
}

Json runtime_safety_check(const Json& updates, bool engine_busy, bool has_positions) {
  Json block = Json::array();
  Json warn = Json::array();
  if (updates.is_object()) {
    for (auto it = updates.begin(); it != updates.end(); ++it) {
      const ParamDef* def = get_param_def(it.key());
      if (!def) continue;
      const std::string who = def->label + " (" + def->key + ")";
      // A cold parameter is blocked by a busy engine or by open positions; a warm one only draws a
      // warning, and only while the engine is busy. With positions open and the engine idle, cold
      // is blocked and warm passes silently.
      if (def->runtime_safe == "cold" && (engine_busy || has_positions))
        block.push_back(who + " 需要平仓后才能修改 (runtime_safe=cold)");
      else if (def->runtime_safe == "warm" && engine_busy)
        warn.push_back(who + " 将在下次开仓时生效 (runtime_safe=warm)");
    }
  }
  Json out = Json::object();
  if (!block.empty()) out["block"] = std::move(block);
  if (!warn.empty()) out["warn"] = std::move(warn);
  return out;
}

}  // namespace pelmora::core
