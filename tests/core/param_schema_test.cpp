/*
 * Holds the parameter table and the checks on new values to fixed expected results. The first half
 * reads the exported schema as front-end rows, as a flat key-to-default object, as definitions by
 * key and as groups, and requires these views to agree. The second half starts from the same
 * definitions: one value is checked against its definition, then a batch goes through the
 * per-parameter checks and the rules that compare parameters with each other. Those rules take an
 * input from the batch first and from the current values otherwise. Messages are compared as exact
 * text, so a changed wording, limit or number format fails here.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/param_schema.hpp"
#include "core/param_validation.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using namespace pelmora::core;
using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::read_file;
using pelmora::testing::read_json_file;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;
namespace fs = std::filesystem;

// Walks the exported rows and the flat defaults side by side, so a parameter missing, doubled or
// out of order in either view shows up. Both sizes are asserted before the loop, which keeps the
// second iterator from running past its end.
TEST(ParamSchema, ExportHasEveryKeyWithItsDeclaredType) {
  Json schema = export_schema_for_frontend();
  ASSERT_EQ(schema.size(), 82u);
  const Json& flat = get_schema_defaults_flat();
  ASSERT_EQ(flat.size(), 82u);

  // The order matters as well as the names: the keys of each row are collected as they come and
  // compared with this list, so a Json type that sorted its keys would fail.
  const std::vector<std::string> fields = {"key", "label", "description", "type", "default", "group", "subgroup",
                                           "order", "min_val", "max_val", "step", "choices", "unit",
                                           "visible_when", "risk_level", "requires_paper_mode", "advanced",
                                           "runtime_safe", "favorite"};
  // Rows seen so far in each group. A new group starts at 0 and is incremented before the
  // comparison, so its first row must carry order 1, its second order 2, with no gaps even if
  // groups are interleaved.
  std::map<std::string, int> per_group;
  std::set<std::string> keys;
  auto flat_it = flat.begin();
  for (const auto& p : schema) {
    std::vector<std::string> names;
    for (auto it = p.begin(); it != p.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, fields);
    const std::string key = p["key"];
    // insert reports false for a key already present, which catches a duplicate.
    EXPECT_TRUE(keys.insert(key).second) << key;
    EXPECT_EQ(flat_it.key(), key);
    EXPECT_EQ(flat_it.value(), p["default"]);
    ++flat_it;
    EXPECT_EQ(p["order"], ++per_group[p["group"]]) << key;
    EXPECT_FALSE(p["description"].get<std::string>().empty()) << key;

    const std::string type = p["type"];
    const Json& d = p["default"];
    if (type == "float" || type == "int") {
      EXPECT_TRUE(d.is_number()) << key;
      // Whole-number parameters need whole-number limits too: a bound such as 15.0 would pass the
      // range checks below but fails here.
      if (type == "int") {
        EXPECT_TRUE(d.is_number_integer() && p["min_val"].is_number_integer() && p["max_val"].is_number_integer())
            << key;
      }
      EXPECT_GE(d.get<double>(), p["min_val"].get<double>()) << key;
      EXPECT_LE(d.get<double>(), p["max_val"].get<double>()) << key;
      EXPECT_TRUE(p["step"].is_number()) << key;
      EXPECT_TRUE(p["choices"].empty()) << key;
    } else {
      // Types without a range export null for the three range fields, not 0, which would read as a
      // real bound.
      EXPECT_TRUE(p["min_val"].is_null() && p["max_val"].is_null() && p["step"].is_null()) << key;
      if (type == "bool") EXPECT_TRUE(d.is_boolean()) << key;
      if (type == "string_choice") EXPECT_TRUE(d.is_string()) << key;
      if (type == "string_multi_choice") EXPECT_TRUE(d.is_array()) << key;
      if (type == "string_choice" || type == "string_multi_choice") {
        // Ends the test on an empty choice list, since the check of the default below has nothing
        // to match against then.
        ASSERT_FALSE(p["choices"].empty()) << key;
        // Every default is one of the choices, so the schema validates itself.
        EXPECT_TRUE(validate_param_value(*get_param_def(key), d).ok) << key;
      }
    }
    EXPECT_EQ(p["subgroup"], "");
    // Allows a unit on one key but does not demand it there; ExportedForms checks that it is
    // present. The visible_when line below works the same way.
    EXPECT_TRUE(p["unit"] == "" || key == "exit_strategy.partial_close.trend.partial_close_pct") << key;
    EXPECT_TRUE(p["visible_when"].is_null() || key == "exit_strategy.partial_close.trend.enabled") << key;
  }
  // The thirteen counts add up to the 82 rows asserted above, so a new parameter has to change its
  // group's count here and both totals. The comparison is of maps, so the order of the groups in
  // the export plays no part.
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"entry_trend", 6},   {"entry_range", 4}, {"entry_filter", 7},
                                                   {"exit_general", 8},  {"exit_partial", 4}, {"exit_advanced", 4},
                                                   {"risk", 12},         {"position", 4},    {"trend_vote", 6},
                                                   {"regime", 5},        {"macro", 6},       {"router", 1},
                                                   {"session_scheduler", 15}}));
}

TEST(ParamSchema, ExportedForms) {
  Json schema = export_schema_for_frontend();
  // Returns a copy of the row, or null for an unknown key. Indexing that null gives null again, so
  // a mistyped key fails the comparison that follows instead of stopping the run.
  auto find = [&](const std::string& key) {
    for (const auto& p : schema)
      if (p["key"] == key) return p;
    return Json();
  };
  // Comparing the dumped text also pins the order of the fields and the number format: the float
  // parameter's default is written 70, not 70.0.
  EXPECT_EQ(find("risk_governor.spread_kill").dump(),
            R"({"key":"risk_governor.spread_kill","label":"点差熔断","description":"点差超过此值（点）时禁止开仓。",)"
            R"("type":"float","default":70,"group":"risk","subgroup":"","order":7,"min_val":30,"max_val":150,)"
            R"("step":5,"choices":[],"unit":"","visible_when":null,"risk_level":"high","requires_paper_mode":false,)"
            R"("advanced":false,"runtime_safe":"warm","favorite":true})");
  Json mc = find("risk_governor.min_confidence");
  EXPECT_EQ(mc["min_val"].dump(), "0.5");
  EXPECT_EQ(mc["favorite"], true);
  // Compared as text because 0.0 and 0 are equal as Json numbers; only the dump shows that the
  // decimal point survives. The 2.0 below is checked that way for the same reason.
  EXPECT_EQ(find("trend_mode.long.confidence_boost")["min_val"].dump(), "0.0");
  EXPECT_EQ(find("exit_strategy.trailing_stop.trend.trail_base_atr")["default"].dump(), "2.0");
  Json pct = find("exit_strategy.partial_close.trend.partial_close_pct");
  EXPECT_EQ(pct["unit"], "%");
  // The value stays the fraction 0.4 beside the unit "%"; the export does not turn it into 40.
  EXPECT_EQ(pct["default"], 0.4);
  EXPECT_EQ(find("exit_strategy.partial_close.trend.enabled")["visible_when"],
            "exit_strategy.partial_close.trend.enabled == True");
  Json cond = find("trend_mode.long.conditions");
  EXPECT_EQ(cond["default"], Json::array({"ema9 > ema21", "rsi14 < 70", "price >= ema9"}));
  EXPECT_EQ(cond["choices"].size(), 5u);
  EXPECT_EQ(cond["requires_paper_mode"], true);
  EXPECT_EQ(find("exit_strategy.time_exit.range.max_hold_secs")["advanced"], true);
  EXPECT_EQ(find("decision_policy.session_scheduler.policies.ASIA.allowed_strategy_ids")["choices"],
            Json::array({"ema_macd", "pullback_fade", "adx_breakout", "wyckoff", "rsi_extreme", "boll_band",
                         "key_level", "grid_osc", "composite"}));

  // The dotted path is one plain key here, not a way down through nested objects.
  const Json& flat = get_schema_defaults_flat();
  EXPECT_EQ(flat["risk_governor.max_positions"], 4);
  EXPECT_EQ(flat["post_close_cooldown_sec"], 180);
  EXPECT_EQ(flat["decision_policy.session_scheduler.blocked_sessions"], Json::array());
  EXPECT_EQ(flat["decision_policy.session_scheduler.enabled"], false);
}

TEST(ParamSchema, LookupsAndGroups) {
  const ParamDef* d = get_param_def("entry_rules.regime_detection.TRENDING.adx_threshold");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, ParamType::INT);
  EXPECT_EQ(d->default_value, 18);
  EXPECT_EQ(d->min_val, 12);
  EXPECT_EQ(d->max_val, 40);
  // Keys are matched with their case: TRENDING is found above, trending is not, and a miss gives a
  // null pointer.
  EXPECT_EQ(get_param_def("entry_rules.regime_detection.trending.adx_threshold"), nullptr);
  EXPECT_EQ(schema_default("nope"), nullptr);

  // An unknown group still yields usable data: the asked-for key serves as the label, with a stock
  // icon and order 99.
  GroupMeta unknown = get_group_meta("zzz");
  EXPECT_EQ(unknown.label, "zzz");
  EXPECT_EQ(unknown.icon, "settings");
  EXPECT_EQ(unknown.description, "");
  EXPECT_EQ(unknown.order, 99);
  EXPECT_EQ(get_group_meta("risk").label, "风控参数");

  Json groups = get_all_groups_sorted();
  ASSERT_EQ(groups.size(), 13u);
  EXPECT_EQ(groups.front(), Json::parse(R"({"key": "entry_trend", "label": "入场规则 — 趋势", "icon": "trending_up",
      "description": "趋势市场中的做多/做空入场条件", "order": 1})"));
  EXPECT_EQ(groups.back()["key"], "session_scheduler");

  auto by_group = get_params_by_group();
  ASSERT_EQ(by_group.size(), 13u);
  for (const auto& [group, list] : by_group)
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Position and order must agree within a group: index 0 holds order 1, index 1 holds order
      // 2, so callers can show the list without sorting it.
      EXPECT_EQ(list[i]->group, group);
      EXPECT_EQ(list[i]->order, static_cast<int>(i + 1));
    }
  EXPECT_EQ(param_type_text(ParamType::FLOAT_RANGE), "float_range");
}

TEST(ParamSchema, ExportDefaultsIntoBaselineRules) {
  TempDir tmp;
  ClockGuard clk;
  fs::path v3 = tmp / "strategy_rules_v3.json";
  // The old block sits between two foreign keys, so the checks below can tell that it is replaced
  // where it stands, that "old" does not survive by merging, and that its neighbours stay.
  write_file(v3, R"({"feature_flags": {"plugin_signals": true}, "_schema_defaults": {"old": 1}, "z": 2})");
  Json d = export_schema_defaults_to_v3(v3);
  EXPECT_EQ(d.size(), 82u);
  Json written = read_json_file(v3);
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"feature_flags", "_schema_defaults", "z"}));
  EXPECT_EQ(written["_schema_defaults"], get_schema_defaults_flat());

  // A file that cannot be parsed does not stop the export: it is replaced by an object holding
  // just the defaults, and whatever else it held is gone.
  write_file(v3, "{damaged");
  export_schema_defaults_to_v3(v3);
  EXPECT_EQ(read_json_file(v3), Json({{"_schema_defaults", get_schema_defaults_flat()}}));

  // A plain file stands where the parent folder should be, so the write cannot succeed and the
  // failure must reach the caller as an exception.
  write_file(tmp / "plain-file", "");
  EXPECT_THROW(export_schema_defaults_to_v3(tmp / "plain-file" / "strategy_rules_v3.json"), std::runtime_error);
}

// ---- validation ----

struct ValueCase {
  const char* key;
  // Kept as Json so that a case can tell the text "0.7" from the number 0.7, or true from 1.
  Json value;
  const char* reason;  // "ok" when valid
};

// Numeric types convert before they compare, the others do not. For a float, "0.7" is accepted,
// true counts as 1.0 and "nan" is refused as no number. Booleans take neither 1 nor "true".
// Choices match with their case, so "allow" fails where "ALLOW" is listed. A list may be empty,
// and its message names each entry that is no choice, not just the first.
TEST(ParamValidation, MessagesPerType) {
  // For whole numbers a fraction is cut off before the range check: with limits 15 to 60, 25.9
  // passes as 25, while 14.99 becomes 14 and is reported as 14. Text must itself be a whole
  // number: " 61 " and "0030" are read, "25.0" is refused. 1e20 lies beyond 64-bit integers, yet
  // must be reported with its full digits as above the maximum. Float messages print the value
  // with a decimal point, so 25 shows as 25.0 beside the limit 30.
  const std::vector<ValueCase> cases = {
      {"risk_governor.min_confidence", "0.7", "ok"},
      {"risk_governor.min_confidence", 0.95, "最大值 0.9，收到: 0.95"},
      {"risk_governor.min_confidence", true, "最大值 0.9，收到: 1.0"},
      {"risk_governor.min_confidence", "abc", "必须是数字，收到: abc"},
      {"risk_governor.min_confidence", nullptr, "必须是数字，收到: None"},
      {"risk_governor.min_confidence", Json::array({1}), "必须是数字，收到: [1]"},
      {"risk_governor.min_confidence", "nan", "必须是数字，收到: nan"},
      {"risk_governor.min_confidence", 0.4, "最小值 0.5，收到: 0.4"},
      {"risk_governor.spread_kill", 25, "最小值 30，收到: 25.0"},
      {"risk_governor.spread_kill", 150, "ok"},
      {"trend_mode.long.confidence_boost", -0.01, "最小值 0.0，收到: -0.01"},
      {"trend_mode.long.min_adx", 25.9, "ok"},
      {"trend_mode.long.min_adx", "25.0", "必须是整数，收到: 25.0"},
      {"trend_mode.long.min_adx", 14, "最小值 15，收到: 14"},
      {"trend_mode.long.min_adx", 14.99, "最小值 15，收到: 14"},
      {"trend_mode.long.min_adx", " 61 ", "最大值 60，收到: 61"},
      {"trend_mode.long.min_adx", "0030", "ok"},
      {"trend_mode.long.min_adx", false, "最小值 15，收到: 0"},
      {"trend_mode.long.min_adx", 1e20, "最大值 60，收到: 100000000000000000000"},
      {"trend_mode.long.min_adx", Json::object(), "必须是整数，收到: {}"},
      {"exit_strategy.break_even.enabled", 1, "必须是布尔值，收到: int"},
      {"exit_strategy.break_even.enabled", 1.0, "必须是布尔值，收到: float"},
      {"exit_strategy.break_even.enabled", "true", "必须是布尔值，收到: str"},
      {"exit_strategy.break_even.enabled", nullptr, "必须是布尔值，收到: NoneType"},
      {"exit_strategy.break_even.enabled", false, "ok"},
      {"entry_direction_filter.trend_mode_long_filter", "allow", "无效选项 'allow'，可选: ['ALLOW', 'BLOCK']"},
      {"entry_direction_filter.trend_mode_long_filter", Json::array(), "必须是字符串，收到: list"},
      {"entry_direction_filter.trend_mode_long_filter", "BLOCK", "ok"},
      {"decision_policy.session_scheduler.allowed_sessions", Json::array({"ASIA", 3}), "列表中存在非字符串项"},
      {"decision_policy.session_scheduler.allowed_sessions", Json::array({"ASIA", "NORMAL", "X"}),
       "无效选项 ['NORMAL', 'X']，可选: ['ASIA', 'LONDON', 'NEW_YORK', 'OVERLAP']"},
      {"decision_policy.session_scheduler.allowed_sessions", Json::array(), "ok"},
      {"decision_policy.session_scheduler.allowed_sessions", Json::object(), "必须是字符串列表，收到: dict"},
  };
  for (const auto& c : cases) {
    const ParamDef* def = get_param_def(c.key);
    // Stops before the dereference below if a case names a key that is not in the table.
    ASSERT_NE(def, nullptr) << c.key;
    ParamCheck r = validate_param_value(*def, c.value);
    EXPECT_EQ(r.reason, c.reason) << c.key << " " << c.value.dump();
    EXPECT_EQ(r.ok, std::string(c.reason) == "ok");
  }
  // Changes a copy, so the shared definition keeps its type for other tests. A FLOAT_RANGE value
  // is accepted unchecked, even plain text.
  ParamDef range = *get_param_def("risk_governor.min_confidence");
  range.type = ParamType::FLOAT_RANGE;
  EXPECT_TRUE(validate_param_value(range, "anything").ok);
}

struct RuleCase {
  const char* what;
  // Json text, parsed when the case runs.
  const char* batch;
  const char* current;  // nullptr: caller gives none
  // Rule ids in the order the result lists them; the comparison is by position, so a case must
  // name them in that order.
  std::vector<std::string> triggered;
};

TEST(ParamValidation, CrossRulesUseTheBatchThenCurrentValues) {
  const std::vector<RuleCase> cases = {
      {"base lots alone is editable", R"({"position_sizing.base_lots": 0.05})", nullptr, {}},
      {"min confidence alone is editable", R"({"risk_governor.min_confidence": 0.8})", nullptr, {}},
      {"both lots equal", R"({"position_sizing.base_lots": 0.05, "position_sizing.max_lots": 0.05})", nullptr, {}},
      {"max below base in the batch", R"({"position_sizing.base_lots": 0.1, "position_sizing.max_lots": 0.05})",
       nullptr, {"CPR03"}},
      {"max below base with the current max", R"({"position_sizing.base_lots": 0.1})",
       R"({"position_sizing.max_lots": 0.05})", {"CPR03"}},
      {"base fits the current max", R"({"position_sizing.base_lots": 0.05})", R"({"position_sizing.max_lots": 0.1})",
       {}},
      {"current values alone never trigger", R"({"trend_vote_model.enabled": true})",
       R"({"position_sizing.base_lots": 1, "position_sizing.max_lots": 0.01})", {}},
      {"trend floor above the current ranging floor", R"({"risk_governor.min_confidence": 0.8})",
       R"({"risk_governor.min_confidence_ranging": 0.75})", {"CPR04"}},
      {"range mode disabled, one filter ALLOW", R"({"entry_direction_filter.disable_range_mode": true,
       "entry_direction_filter.range_mode_short_filter": "ALLOW"})", nullptr, {"CPR01"}},
      {"range mode disabled, filters in force ALLOW", R"({"entry_direction_filter.disable_range_mode": true})",
       R"({"entry_direction_filter.range_mode_long_filter": "ALLOW"})", {"CPR01"}},
      {"range mode disabled, filters in force BLOCK", R"({"entry_direction_filter.disable_range_mode": true})",
       R"({"entry_direction_filter.range_mode_long_filter": "BLOCK",
       "entry_direction_filter.range_mode_short_filter": "BLOCK"})", {}},
      {"filter ALLOW while trend mode disabled in force",
       R"({"entry_direction_filter.trend_mode_long_filter": "ALLOW"})",
       R"({"entry_direction_filter.disable_trend_mode": true})", {"CPR02"}},
      {"unreadable input skips the rule",
       R"({"position_sizing.base_lots": "x", "position_sizing.max_lots": 0.01})", nullptr, {}},
      {"null input skips the rule", R"({"position_sizing.base_lots": 0.1, "position_sizing.max_lots": null})",
       R"({"position_sizing.max_lots": 0.01})", {}},
      {"every rule", R"({"entry_direction_filter.disable_range_mode": true,
       "entry_direction_filter.range_mode_long_filter": "ALLOW", "entry_direction_filter.disable_trend_mode": true,
       "entry_direction_filter.trend_mode_short_filter": "ALLOW", "position_sizing.max_lots": 0.01,
       "position_sizing.base_lots": 0.02, "risk_governor.min_confidence": 0.9,
       "risk_governor.min_confidence_ranging": 0.6, "risk_governor.min_confidence_loss4": 0.7,
       "risk_governor.min_confidence_loss3": 0.8, "exit_strategy.trailing_stop.trend.min_profit_atr": 2,
       "exit_strategy.trailing_stop.trend.trail_base_atr": 1, "exit_strategy.trailing_stop.trend.min_trail_atr": 3,
       "exit_strategy.trailing_stop.trend.max_trail_atr": "2.5", "risk_governor.sl_atr_multiplier_normal": 2,
       "risk_governor.sl_atr_multiplier_wide_spread": 1.5})",
       nullptr, {"CPR01", "CPR02", "CPR03", "CPR04", "CPR05", "CPR06", "CPR07", "CPR08"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json current = c.current ? Json::parse(c.current) : Json();
    Json r = validate_cross_param_rules(Json::parse(c.batch), current);
    std::vector<std::string> ids;
    for (auto it = r.begin(); it != r.end(); ++it) ids.push_back(it.key());
    EXPECT_EQ(ids, c.triggered);
  }
  // Takes the last case, which triggers each of the eight rules, so that case has to stay at the
  // end of the table.
  Json all = validate_cross_param_rules(Json::parse(cases.back().batch));
  // Each id maps to a list holding one text: the severity in brackets, the problem, then the
  // advice.
  EXPECT_EQ(all["CPR03"], Json::array({"[error] 最大仓位小于基础仓位. max_lots 必须 >= base_lots"}));
  EXPECT_EQ(all["CPR01"], Json::array({"[warning] 震荡模式已禁用，但震荡过滤器仍为 ALLOW. 将 range_mode_long_filter 和 "
                                       "range_mode_short_filter 设为 BLOCK"}));
  EXPECT_EQ(all["CPR04"], Json::array({"[warning] 最低置信度(趋势) > 最低置信度(震荡)，震荡通常需要更高门槛. "
                                       "震荡市场假信号更多，建议 min_confidence_ranging >= min_confidence"}));
}

TEST(ParamValidation, BatchPutsParametersFirstThenRules) {
  Json batch = Json::parse(R"({"unknown.key": 1, "position_sizing.max_lots": 0.01, "trend_mode.long.min_adx": 99,
      "position_sizing.base_lots": 0.02})");
  Json errors = validate_params_batch(batch);
  std::vector<std::string> keys;
  for (auto it = errors.begin(); it != errors.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"trend_mode.long.min_adx", "CPR03"}));
  EXPECT_EQ(errors["trend_mode.long.min_adx"], Json::array({"最大值 60，收到: 99"}));
  EXPECT_EQ(validate_params_batch(Json::parse(R"({"unknown.key": 1})")), Json::object());
  EXPECT_EQ(validate_params_batch(Json::parse(R"({"position_sizing.base_lots": 0.05})")), Json::object());
}

TEST(ParamValidation, CurrentValuesComeFromTheLookup) {
  AppDirFixture app;
  ClockGuard clk;
  // Sets only the maximum, so the base lots have to come from the schema default, 0.05.
  write_file(app.app_dir() / "config/strategy_rules_v3.json", R"({"position_sizing": {"max_lots": 0.03}})");
  Json current = current_values_for_cross_rules();
  EXPECT_EQ(current["position_sizing.max_lots"], 0.03);
  EXPECT_EQ(current["position_sizing.base_lots"], 0.05);  // schema default
  EXPECT_EQ(current["entry_direction_filter.disable_range_mode"], false);
  // One entry for each parameter that the rules can ask for, whether a file sets it or not.
  EXPECT_EQ(current.size(), 18u);
  // The batch value replaces the current base of 0.05: 0.04 is still above the maximum of 0.03 and
  // triggers CPR03, while 0.03 below equals it and passes.
  Json r = validate_params_batch(Json::parse(R"({"position_sizing.base_lots": 0.04})"), current);
  EXPECT_EQ(r.begin().key(), "CPR03");
  EXPECT_TRUE(validate_params_batch(Json::parse(R"({"position_sizing.base_lots": 0.03})"), current).empty());
}

TEST(ParamValidation, SummaryCountsKnownKeys) {
  // An unknown key counts towards the total but towards no risk level or group.
  EXPECT_EQ(compute_params_summary(Json::parse(R"({"x": 1})")),
            Json::parse(R"({"total_params": 1, "low_risk": 0, "medium_risk": 0, "high_risk": 0, "critical_risk": 0,
                "groups_touched": [], "requires_paper_mode": false})"));
  // Four known keys, one for each risk level, plus bogus, give a total of 5 whose risk counts add
  // up to 4. Two of the known keys share a group, which is listed once. A single parameter that
  // needs paper mode, here the conditions list, sets the flag for the whole batch.
  Json s = compute_params_summary(Json::parse(R"({"risk_governor.max_positions": 3, "trend_mode.long.conditions": [],
      "exit_strategy.break_even.enabled": true, "post_close_cooldown_sec": 60, "bogus": 0})"));
  EXPECT_EQ(s, Json::parse(R"({"total_params": 5, "low_risk": 1, "medium_risk": 1, "high_risk": 1,
      "critical_risk": 1, "groups_touched": ["entry_trend", "exit_general", "risk"], "requires_paper_mode": true})"));
}

// The same batch under three flag settings. With both flags off nothing is reported. Either flag
// blocks the cold parameter; the first one also adds a warning for the warm one. The break-even
// switch and the unknown key give no entry in any of them.
TEST(ParamValidation, RuntimeSafety) {
  Json batch = Json::parse(R"({"risk_governor.max_positions": 3, "risk_governor.min_confidence": 0.8,
      "exit_strategy.break_even.enabled": false, "bogus": 1})");
  EXPECT_EQ(runtime_safety_check(batch, false, false), Json::object());
  // The raw string needs its own delimiter x because the message ends in a parenthesis followed by
  // a quote, which would close a plain raw string early.
  EXPECT_EQ(runtime_safety_check(batch, false, true),
            Json::parse(R"x({"block": ["最大持仓数 (risk_governor.max_positions) 需要平仓后才能修改 (runtime_safe=cold)"]})x"));
  EXPECT_EQ(runtime_safety_check(batch, true, false),
            Json::parse(R"x({"block": ["最大持仓数 (risk_governor.max_positions) 需要平仓后才能修改 (runtime_safe=cold)"],
                "warn": ["最低置信度 (趋势) (risk_governor.min_confidence) 将在下次开仓时生效 (runtime_safe=warm)"]})x"));
}
}  // namespace PELMORA_UNITY_ID
