// Chat tuning commands against a rules file, and the webhook normaliser.
#include "control/chat_tuning.hpp"

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "support/test_support.hpp"

namespace pelmora::control {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The first part of target_path selects the file and the rest is the path of keys inside it. For
// example, risk_governor_rules.limits.per_trade.max_risk_pct is written to
// config/risk_governor_rules.json under limits, per_trade, max_risk_pct. A rule limits its value
// by a numeric range or by a list of words.
const char* kRules = R"({
  "channels": ["feishu", "qq"],
  "roles": {"ops": ["TUNE_HIGH", "TUNE_LOW"], "stopper": ["STOP"], "low": ["TUNE_LOW"]},
  "commands": [
    {"intent": "SET_MAX_RISK_PER_TRADE", "target_path": "risk_governor_rules.limits.per_trade.max_risk_pct",
     "allowed_range": [0.1, 2.0]},
    {"intent": "SET_DAILY_LOSS_LIMIT", "target_path": "risk_governor_rules.daily_loss_pct",
     "requires_approval": true, "allowed_range": [1, 5]},
    {"intent": "SET_MIN_CONFIDENCE", "target_path": "release_gates.min_confidence", "allowed_range": [0.5, 0.9]},
    {"intent": "SWITCH_DECISION_MODE", "target_path": "runtime.decision_mode", "allowed_values": ["hybrid", "ai_filter"]}
  ]
})";

class ChatTuning : public ::testing::Test {
 protected:
  // The risk file starts with limits but without per_trade, and no runtime state file is written,
  // so the commands have to create the missing map and the missing file themselves.
  void SetUp() override {
    testing::write_file(root() / "ops/chat_command_rules.json", kRules);
    testing::write_file(root() / "config/risk_governor_rules.json", R"({"limits": {"daily": 3}})");
    testing::write_file(root() / "ops/release_gates.json", R"({"version": "1.0.0"})");
  }
  fs::path root() const { return dirs.app_dir(); }
  fs::path audit() const { return root() / "logs/chat_tuning_audit.ndjson"; }
  testing::AppDirFixture dirs;
};

TEST_F(ChatTuning, SentencesRolesRangesAndRefusals) {
  // The cases run in order on the same files, so each accepted one changes what the next one
  // finds. The percent sign is part of the risk sentence: 1.5 without it is not recognised. The
  // range includes both ends, so 0.1 and 2 pass and 2.01 is refused. An unknown mode such as turbo
  // is not recognised, while ai_primary is understood but not in the allowed list.
  struct Case {
    const char* text;
    const char* role;
    const char* channel;
    bool approved;
    const char* reason;  // empty: applied
    Json new_value;
  } cases[] = {
      {"把单笔风险调到1.5%", "ops", "feishu", false, "", 1.5},
      {"单笔风险调到1.5", "ops", "feishu", false, "UNRECOGNIZED_COMMAND", nullptr},
      {"单笔风险\n1.5%", "ops", "feishu", false, "UNRECOGNIZED_COMMAND", nullptr},
      {"单笔风险0.1%", "ops", "feishu", false, "", 0.1},
      {"单笔风险2%", "ops", "feishu", false, "", 2.0},
      {"单笔风险2.01%", "ops", "feishu", false, "VALUE_OUT_OF_RANGE", nullptr},
      {"单笔风险1% 紧急停止", "stopper", "qq", false, "", 1.0},
      {"最小置信度0.65", "low", "feishu", false, "", 0.65},
      {"最小置信度0.65", "stopper", "feishu", false, "PERMISSION_DENIED", nullptr},
      {"切换到 hybrid", "low", "feishu", false, "", "hybrid"},
      {"切换到 turbo", "low", "feishu", false, "UNRECOGNIZED_COMMAND", nullptr},
      {"切换到 ai_primary", "low", "feishu", false, "VALUE_NOT_ALLOWED", nullptr},
      {"日亏损3%", "ops", "feishu", false, "APPROVAL_REQUIRED", nullptr},
      {"日亏损3%", "ops", "feishu", true, "", 3.0},
      {"紧急停止", "ops", "feishu", false, "RULE_NOT_FOUND", nullptr},
      {"单笔风险1%", "ops", "wechat", false, "CHANNEL_NOT_ALLOWED", nullptr},
      {"单笔风险1%", "nobody", "feishu", false, "PERMISSION_DENIED", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + std::string(" as ") + c.role);
    // The audit log does not exist until the first command is applied, so a missing file is read
    // as empty text.
    const std::string audit_before = fs::exists(audit()) ? testing::read_file(audit()) : "";
    const std::string risk_before = testing::read_file(root() / "config/risk_governor_rules.json");
    const Json r = apply_chat_command(root(), c.role, c.channel, c.text, c.approved);
    if (std::string(c.reason).empty()) {
      ASSERT_EQ(r["ok"], true) << r.dump();
      EXPECT_EQ(r["audit"]["new_value"], c.new_value);
      // No tenant is passed in this test, so the audit entry names the default one and the files
      // directly under the root are changed.
      EXPECT_EQ(r["audit"]["tenant_id"], "default");
    } else {
      // The whole reply is compared, so a refusal carries the reason and nothing else.
      EXPECT_EQ(r, (Json{{"ok", false}, {"reason", c.reason}}));
      // A refused command must leave no trace: the audit log and the risk file have to be the same
      // text as before the call.
      EXPECT_EQ(fs::exists(audit()) ? testing::read_file(audit()) : "", audit_before);
      EXPECT_EQ(testing::read_file(root() / "config/risk_governor_rules.json"), risk_before);
    }
  }
  const Json risk = *base::read_json(root() / "config/risk_governor_rules.json");
  // Writing one key must keep its neighbours, so the daily limit from SetUp is still there.
  EXPECT_EQ(risk["limits"]["daily"], 3);
  // The risk value was set to 1.5, 0.1, 2 and then 1 by the accepted cases, and the last one wins.
  EXPECT_EQ(risk["limits"]["per_trade"]["max_risk_pct"], 1.0);
  EXPECT_EQ(risk["daily_loss_pct"], 3.0);
  EXPECT_EQ((*base::read_json(root() / "ops/runtime_state.json"))["decision_mode"], "hybrid");
}

TEST_F(ChatTuning, AThreeLevelPathCreatesTheMissingMapInATenantsWorkspace) {
  // Nothing exists under tenants/t9 at this point, while the rules file is only in the shared ops
  // directory, so the rules are read from there and the result is written to the tenant's own
  // workspace.
  const Json r = apply_chat_command(root(), "ops", "feishu", "单笔风险1.2%", false, "t9");
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The tenant had no value before, and this is recorded as null; the other tenants' or the root's
  // value is not used in its place.
  EXPECT_TRUE(r["audit"]["old_value"].is_null());
  EXPECT_EQ(r["audit"]["intent"], "SET_MAX_RISK_PER_TRADE");
  EXPECT_EQ(r["audit"]["target_file"], (root() / "tenants/t9/config/risk_governor_rules.json").string());
  const Json risk = *base::read_json(root() / "tenants/t9/config/risk_governor_rules.json");
  EXPECT_EQ(risk["limits"]["per_trade"]["max_risk_pct"], 1.2);
  EXPECT_TRUE(fs::exists(root() / "tenants/t9/logs/chat_tuning_audit.ndjson"));
  const Json again = apply_chat_command(root(), "ops", "feishu", "单笔风险1.3%", false, "t9");
  // The second command finds what the first one wrote, which shows that the value was really
  // stored in the tenant's file.
  EXPECT_EQ(again["audit"]["old_value"], 1.2);
}

TEST_F(ChatTuning, AMissingRulesFileIsAnError) {
  fs::remove(root() / "ops/chat_command_rules.json");
  testing::EnvGuard env;
  // Neither place has rules: the copy in the app directory was removed above and the root passed
  // here does not exist. This is a broken setup and not a refused command, so it throws instead of
  // returning a reason.
  EXPECT_THROW(apply_chat_command(root() / "nowhere", "ops", "feishu", "单笔风险1%", false), std::runtime_error);
}

TEST_F(ChatTuning, WebhookNormalisation) {
  // Each field has a list of places that are tried in order. A header: entry reads a request
  // header, and a dotted one walks into nested objects. The default values fill in a role or
  // channel that the body does not give.
  testing::write_file(root() / "config/webhook_profiles.json", R"({
    "feishu": {"field_paths": {"tenant_id": ["header:X-Tenant", "tenant_id"], "text": ["event.text", "text"],
                               "approved": ["approved"]},
               "default_role": "ops"},
    "qq": {"field_paths": {"text": ["content"], "approved": ["ok"]}, "default_channel": "qq-main"}
  })");
  struct Case {
    const char* channel;
    Json body;
    // Sent as X-Tenant in every case. An empty value counts as absent, so the first case falls
    // back to tenant_id in the body, while " hdr " is trimmed and wins over it.
    std::string tenant_header;
    bool ok;
    // In the first case the text is itself a JSON string, which is unpacked and trimmed. In the
    // second a blank event.text gives way to text. Approval is read loosely: "YES" and 2 are true,
    // "false" and a missing value are false. Without defaults the role is viewer and the channel
    // is the profile's own name.
    Json want;
  } cases[] = {
      {"feishu", Json{{"event", {{"text", R"({"text": " 单笔风险1% "})"}}}, {"tenant_id", "t1"}, {"approved", "YES"}},
       "", true,
       Json{{"role", "ops"}, {"channel", "feishu"}, {"tenant_id", "t1"}, {"text", "单笔风险1%"}, {"approved", true}}},
      {"feishu", Json{{"event", {{"text", "  "}}}, {"text", "x"}, {"tenant_id", "t1"}}, " hdr ", true,
       Json{{"role", "ops"}, {"channel", "feishu"}, {"tenant_id", "hdr"}, {"text", "x"}, {"approved", false}}},
      {"qq", Json{{"content", "y"}, {"ok", "false"}}, "", true,
       Json{{"role", "viewer"}, {"channel", "qq-main"}, {"tenant_id", ""}, {"text", "y"}, {"approved", false}}},
      {"qq", Json{{"content", "y"}, {"ok", 2}}, "", true,
       Json{{"role", "viewer"}, {"channel", "qq-main"}, {"tenant_id", ""}, {"text", "y"}, {"approved", true}}},
      {"qq", Json{{"content", ""}}, "", false, Json{{"reason", "WEBHOOK_TEXT_MISSING"}}},
      {"slack", Json{{"text", "x"}}, "", false, Json{{"reason", "WEBHOOK_PROFILE_NOT_FOUND"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // The second value is the normalised command on success and an object with just the reason on
    // failure, so one comparison serves both.
    auto [ok, out] = normalize_webhook(root(), c.channel, c.body, {{"X-Tenant", c.tenant_header}});
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control
