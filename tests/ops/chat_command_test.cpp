// Chat tuning commands: the sentence patterns, and a command's rule applied
// to the tenant's files with its audit line.
#include "ops/chat_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/tenant_manager.hpp"
#include "support/test_support.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

TEST(ChatCommandParse, TheFirstFittingPatternAndItsValue) {
  struct Case {
    const char* text;
    const char* intent;  // nullptr: no command
    Json value;
  };
  const Case cases[] = {
      {"把单笔风险调到1.5%", "SET_MAX_RISK_PER_TRADE", 1.5},
      {"单笔风险 2", nullptr, nullptr},
      {"单笔风险 1.5% 日亏损 3%", "SET_MAX_RISK_PER_TRADE", 1.5},
      {"单笔风险调到2% 紧急停止", "SET_MAX_RISK_PER_TRADE", 2.0},
      {"日亏损上限改成3%吧", "SET_DAILY_LOSS_LIMIT", 3.0},
      {"日亏损\n3%", nullptr, nullptr},
      {"最小置信度0.65", "SET_MIN_CONFIDENCE", 0.65},
      {"最小置信度", nullptr, nullptr},
      {"切换到 hybrid", "SWITCH_DECISION_MODE", "hybrid"},
      {"切换到 turbo", nullptr, nullptr},
      {"切换 ai_primary 或 legacy_only", "SWITCH_DECISION_MODE", "ai_primary"},
      {"快紧急停机!", "EMERGENCY_STOP", true},
      {"紧急停止", "EMERGENCY_STOP", true},
      {"今天行情如何", nullptr, nullptr},
      // The English wording, any case; the number still shares the line.
      {"set risk per trade to 0.5%", "SET_MAX_RISK_PER_TRADE", 0.5},
      {"Per-trade risk 1.25 %", "SET_MAX_RISK_PER_TRADE", 1.25},
      {"risk per trade\n0.5%", nullptr, nullptr},
      {"set the daily loss limit to 3%", "SET_DAILY_LOSS_LIMIT", 3.0},
      {"minimum confidence 0.7", "SET_MIN_CONFIDENCE", 0.7},
      {"MIN CONFIDENCE 0.6", "SET_MIN_CONFIDENCE", 0.6},
      {"switch to hybrid", "SWITCH_DECISION_MODE", "hybrid"},
      {"switch to HYBRID", nullptr, nullptr},  // the modes are names, as written
      {"Emergency stop now", "EMERGENCY_STOP", true},
      {"emergency stopped", nullptr, nullptr},
      {"riskier per trade 2%", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto cmd = parse_command(c.text);
    if (!c.intent) {
      EXPECT_FALSE(cmd) << c.text;
      continue;
    }
    ASSERT_TRUE(cmd) << c.text;
    EXPECT_EQ(cmd->intent, c.intent) << c.text;
    EXPECT_EQ(cmd->value, c.value) << c.text;
  }
  EXPECT_EQ(chat_value_text(Json(3.0)), "3.0");
  EXPECT_EQ(chat_value_text(Json("hybrid")), "hybrid");
}

class ChatRules : public ::testing::Test {
 protected:
  ChatRules() {
    testing::write_file(
        root / "config/risk_governor_rules.json",
        R"({"global_limits": {"max_risk_per_trade_pct": 0.8, "max_position_size": 0.5}, "keep": "是"})");
    testing::write_file(root / "ops/release_gates.json", R"({"runtime_mode": "ai_filter"})");
  }
  ChatTargetFiles files() const { return chat_target_files(core::tenant_paths(root.path(), "")); }
  Json rules_with(const Json& command) const {
    return Json{{"channels", {"qq"}}, {"roles", Json::object()}, {"commands", Json::array({command})}};
  }
  std::string audit_text() const {
    const fs::path p = files().audit;
    return fs::exists(p) ? testing::read_file(p) : std::string();
  }
  testing::TempDir root;
  ChatCaller caller{"admin", "qq", "", false};
};

TEST_F(ChatRules, RefusalsChangeNothing) {
  struct Case {
    Json rule;
    ChatCommand command;
    const char* reason;
  };
  const Json risk_rule = {{"intent", "SET_DAILY_LOSS_LIMIT"},
                          {"target_path", "risk_governor_rules.max_daily_loss_pct"},
                          {"allowed_range", {1.0, 5.0}}};
  Json approval = risk_rule;
  approval["requires_approval"] = true;
  const Json modes = {{"intent", "SWITCH_DECISION_MODE"},
                      {"target_path", "release_gates.runtime_mode"},
                      {"allowed_values", {"ai_filter", "hybrid"}}};
  const Case cases[] = {
      {risk_rule, {"SET_MIN_CONFIDENCE", 0.7}, "RULE_NOT_FOUND"},
      {approval, {"SET_DAILY_LOSS_LIMIT", 3.0}, "APPROVAL_REQUIRED"},
      {risk_rule, {"SET_DAILY_LOSS_LIMIT", 5.5}, "VALUE_OUT_OF_RANGE"},
      {risk_rule, {"SET_DAILY_LOSS_LIMIT", 0.5}, "VALUE_OUT_OF_RANGE"},
      {modes, {"SWITCH_DECISION_MODE", "ai_primary"}, "VALUE_NOT_ALLOWED"},
  };
  const std::string risk_before = testing::read_file(files().risk);
  const std::string gates_before = testing::read_file(files().release);
  for (const Case& c : cases) {
    const Json r = apply_command_rule(rules_with(c.rule), c.command, caller, files());
    EXPECT_EQ(r, (Json{{"ok", false}, {"reason", c.reason}})) << c.rule.dump() << " " << c.command.value;
  }
  EXPECT_EQ(testing::read_file(files().risk), risk_before);
  EXPECT_EQ(testing::read_file(files().release), gates_before);
  EXPECT_FALSE(fs::exists(files().runtime));
  EXPECT_EQ(audit_text(), "");
}

TEST_F(ChatRules, RangeEndsPassAndTheTargetIsPatchedWithAnAuditLine) {
  const Json rule = {{"intent", "SET_MAX_RISK_PER_TRADE"},
                     {"target_path", "risk_governor_rules.global_limits.max_risk_per_trade_pct"},
                     {"requires_approval", true},
                     {"allowed_range", {0.5, 2.0}}};
  caller.approved = true;
  for (double v : {0.5, 2.0}) {
    const Json r = apply_command_rule(rules_with(rule), {"SET_MAX_RISK_PER_TRADE", v}, caller, files());
    ASSERT_EQ(r["ok"], true) << r.dump();
  }
  const Json risk = Json::parse(testing::read_file(files().risk));
  EXPECT_EQ(risk["global_limits"]["max_risk_per_trade_pct"], 2.0);
  EXPECT_EQ(risk["global_limits"]["max_position_size"], 0.5);
  EXPECT_EQ(risk["keep"], "是");
  EXPECT_NE(testing::read_file(files().risk).find("是"), std::string::npos);  // non-ASCII kept

  auto lines = base::split(audit_text(), '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_EQ(lines.size(), 2u);
  const Json second = Json::parse(lines[1]);
  EXPECT_EQ(second["tenant_id"], "default");
  EXPECT_EQ(second["role"], "admin");
  EXPECT_EQ(second["channel"], "qq");
  EXPECT_EQ(second["intent"], "SET_MAX_RISK_PER_TRADE");
  EXPECT_EQ(second["old_value"], 0.5);
  EXPECT_EQ(second["new_value"], 2.0);
  EXPECT_EQ(second["approved"], true);
  EXPECT_EQ(second["target_file"], files().risk.string());
  EXPECT_NE(second["timestamp"].get<std::string>().find("+00:00"), std::string::npos);
}

TEST_F(ChatRules, DeepPathsAndTheRuntimeStateStartEmpty) {
  // Three levels below the prefix: the missing maps are made, old value null.
  Json deep = {{"intent", "SET_DAILY_LOSS_LIMIT"}, {"target_path", "risk_governor_rules.a.b.c"}};
  Json r = apply_command_rule(rules_with(deep), {"SET_DAILY_LOSS_LIMIT", 3.0}, caller, files());
  ASSERT_EQ(r["ok"], true);
  EXPECT_TRUE(r["audit"]["old_value"].is_null());
  EXPECT_EQ(Json::parse(testing::read_file(files().risk))["a"], (Json{{"b", {{"c", 3.0}}}}));

  // A runtime target, with or without its prefix, on a missing file in a
  // missing folder.
  ChatTargetFiles fresh = files();
  fresh.runtime = root / "fresh/ops/runtime_state.json";
  for (const char* target : {"runtime.controls.runtime_mode", "controls.runtime_mode"}) {
    Json mode = {{"intent", "SWITCH_DECISION_MODE"}, {"target_path", target}};
    r = apply_command_rule(rules_with(mode), {"SWITCH_DECISION_MODE", "hybrid"}, caller, fresh);
    ASSERT_EQ(r["ok"], true) << target;
    EXPECT_EQ(Json::parse(testing::read_file(fresh.runtime))["controls"]["runtime_mode"], "hybrid");
  }
}

TEST_F(ChatRules, BrokenRulesAndFilesRaise) {
  const ChatCommand mode{"SWITCH_DECISION_MODE", "hybrid"};
  Json ranged = {{"intent", "SWITCH_DECISION_MODE"}, {"target_path", "runtime_mode"}, {"allowed_range", {0, 1}}};
  EXPECT_THROW(apply_command_rule(rules_with(ranged), mode, caller, files()), std::runtime_error);
  EXPECT_THROW(apply_command_rule(rules_with(Json{{"intent", "SWITCH_DECISION_MODE"}}), mode, caller, files()),
               std::runtime_error);
  fs::remove(files().release);
  Json gates = {{"intent", "SWITCH_DECISION_MODE"}, {"target_path", "release_gates.runtime_mode"}};
  EXPECT_THROW(apply_command_rule(rules_with(gates), mode, caller, files()), std::runtime_error);
  EXPECT_FALSE(fs::exists(files().release));  // a missing target is not created
  testing::write_file(files().runtime, "{not json");
  Json runtime = {{"intent", "SWITCH_DECISION_MODE"}, {"target_path", "runtime_mode"}};
  EXPECT_THROW(apply_command_rule(rules_with(runtime), mode, caller, files()), std::runtime_error);
  EXPECT_EQ(testing::read_file(files().runtime), "{not json");
  EXPECT_EQ(audit_text(), "");

  // The rules file itself.
  EXPECT_THROW(load_chat_command_rules(chat_command_rules_path(root.path())), std::runtime_error);
  testing::write_file(chat_command_rules_path(root.path()), "[1]");
  EXPECT_THROW(load_chat_command_rules(chat_command_rules_path(root.path())), std::runtime_error);
}

TEST(ChatRulesShipped, TheInstallationsRulesCoverEveryIntent) {
  const Json rules =
      load_chat_command_rules(chat_command_rules_path(core::detect_run_environment().source_dir / "resources"));
  for (const char* intent : {"SET_MAX_RISK_PER_TRADE", "SET_DAILY_LOSS_LIMIT", "SET_MIN_CONFIDENCE",
                             "SWITCH_DECISION_MODE", "EMERGENCY_STOP"}) {
    bool found = false;
    for (const Json& r : rules["commands"]) found = found || (r["intent"] == intent && r["target_path"].is_string());
    EXPECT_TRUE(found) << intent;
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
