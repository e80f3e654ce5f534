// The onboarding wizard's steps and progress, and the first-run wizard's
// steps worked out from the machine and from what was saved.
#include <gtest/gtest.h>

#include "ops/onboarding.hpp"
#include "ops/ops_fixture.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

using testing_world::GateTest;

// Takes the application folder and environment from GateTest, so saved progress lands in the
// folder of the test.
class Onboarding : public GateTest {};

TEST_F(Onboarding, ProgressCountsCompletedStepsAndFinishesOnTheLast) {
  const auto& steps = onboarding_steps();
  Json p = start_onboarding();
  EXPECT_TRUE(p["started_at"].is_string());
  EXPECT_EQ(p["pct"], 0);
  // Stops one short of the end: five of six steps make 83.3 percent, reported as 83. Both flags
  // must stay false until the sixth.
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) p = complete_onboarding_step(steps[i].id);
  EXPECT_EQ(p["completed"], 5);
  EXPECT_EQ(p["total"], 6);
  EXPECT_EQ(p["pct"], 83);
  EXPECT_FALSE(p["ready_for_live"].get<bool>());
  EXPECT_FALSE(p["finished"].get<bool>());
  EXPECT_FALSE(is_onboarding_complete());

  p = complete_onboarding_step("go_live", Json{{"note", "ok"}});
  EXPECT_EQ(p["pct"], 100);
  EXPECT_TRUE(p["ready_for_live"].get<bool>());
  EXPECT_TRUE(p["finished"].get<bool>());
  // The completion time changes from run to run, so it is compared with itself. The other fields
  // are fixed, including the note passed in with the step.
  EXPECT_EQ(p["steps"][5], (Json{{"id", "go_live"},
                                 {"label", "Ready for Live Trading"},
                                 {"order", 6},
                                 {"completed", true},
                                 {"completed_at", p["steps"][5]["completed_at"]},
                                 {"data", {{"note", "ok"}}}}));
  // The record survives a new read; reset removes it.
  EXPECT_TRUE(is_onboarding_complete());
  reset_onboarding();
  EXPECT_EQ(get_onboarding_progress()["completed"], 0);
}

// The missing state file shows that the id is checked before anything is saved, so a wrong id
// cannot even create an empty record.
TEST_F(Onboarding, UnknownStepChangesNothing) {
  EXPECT_EQ(complete_onboarding_step("tutorial"), (Json{{"ok", false}, {"error", "Invalid step: tutorial"}}));
  EXPECT_FALSE(fs::exists(onboarding_state_path()));
}

TEST_F(Onboarding, RiskProfileAndKeyStepsKeepTheirData) {
  // Only two of the six values are given. The other four are filled in with defaults, and the
  // whole set is stored as the data of the step at index 3, which also completes it.
  Json p = save_risk_profile(Json{{"max_daily_loss_pct", 3}, {"trading_style", "active"}});
  EXPECT_EQ(p["steps"][3]["data"], (Json{{"max_position_size", 0.05},
                                         {"max_daily_loss_pct", 3.0},
                                         {"max_consecutive_losses", 3},
                                         {"risk_per_trade_pct", 1.0},
                                         {"experience_level", "beginner"},
                                         {"trading_style", "active"}}));
  p = save_api_key_config("deepseek");
  EXPECT_EQ(p["steps"][1]["data"]["provider"], "deepseek");
  // Each of the two saves completes its own step, and the second keeps what the first stored.
  EXPECT_EQ(p["completed"], 2);
}

// A state file that does not parse counts as no progress and does not block the next save, so the
// user can start again without deleting it.
TEST_F(Onboarding, DamagedStateReadsAsNew) {
  testing::write_file(onboarding_state_path(), "{not json");
  EXPECT_EQ(get_onboarding_progress()["completed"], 0);
  EXPECT_EQ(complete_onboarding_step("api_key")["completed"], 1);
}

class FirstRunWizard : public GateTest {};

TEST_F(FirstRunWizard, StepsComeFromTheMachineUntilSaved) {
  // One call creates both the terminal files folder and the bridge folder inside it, which is what
  // turns the first two steps done.
  fs::create_directories(common_files() / "pelmora/bridge/to_ea");
  Json w = get_wizard_status();
  std::vector<std::string> statuses;
  for (const auto& s : w["steps"]) statuses.push_back(s["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"done", "done", "pending", "pending"}));
  EXPECT_EQ(w["steps"][0]["detail"], "已检测到 MT5: " + common_files().string());
  EXPECT_EQ(w["steps"][1]["detail"], "桥接目录已就绪");
  EXPECT_EQ(w["steps"][2]["detail"], "未配置 API Key。请在 设置→大模型配置 中添加。");
  // The health step counts only the three steps before it, hence 2 of 3, while the progress below
  // counts all four: 2 of 4 is 50 percent.
  EXPECT_EQ(w["steps"][3]["detail"], "2/3 项就绪，继续完成剩余步骤");
  EXPECT_EQ(w["progress"], 50);
  EXPECT_FALSE(w["ready"].get<bool>());

  // A key in the agent gateway's file turns the key step done by itself.
  testing::write_file(fx.home() / ".openclaw/openclaw.json",
                      R"({"models": {"providers": {"deepseek": {"apiKey": "sk-1"}, "idle": {"apiKey": ""}}}})");
  // Nothing was marked by hand: the status is worked out again on this call. The provider with an
  // empty key is left out of the detail, and with three of three ready the health step follows.
  w = get_wizard_status();
  EXPECT_EQ(w["steps"][2]["status"], "done");
  EXPECT_EQ(w["steps"][2]["detail"], "已配置: deepseek");
  EXPECT_EQ(w["steps"][3], (Json{{"id", "health"}, {"name", "系统就绪"}, {"icon", "check"}, {"status", "done"},
                                 {"detail", "全部就绪 (3/3 通过)"}}));
}

// Completion depends on the saved marks. One mark on the last step is not enough, even though that
// step then shows as done.
TEST_F(FirstRunWizard, CompletedOnlyWhenAllFourAreMarkedDone) {
  Json w = mark_step_done("health", "checked");
  EXPECT_FALSE(w["completed"].get<bool>());
  EXPECT_EQ(w["steps"][3]["status"], "done");
  // A saved failure is shown with its reason until a later mark replaces it, as the loop below
  // does for mt5_detect.
  mark_step_failed("mt5_detect", "no terminal");
  w = get_wizard_status();
  EXPECT_EQ(w["steps"][0]["status"], "failed");
  EXPECT_EQ(w["steps"][0]["reason"], "no terminal");
  // Three of the four are marked after this loop, so completion must still wait for bridge_deploy.
  for (const char* id : {"api_key", "mt5_detect"}) w = mark_step_done(id);
  EXPECT_FALSE(w["completed"].get<bool>());
  w = mark_step_done("bridge_deploy");
  EXPECT_TRUE(w["completed"].get<bool>());
  EXPECT_TRUE(w["ready"].get<bool>());
  EXPECT_EQ(w["progress"], 100);
  // Failing a step later never takes completion back.
  EXPECT_TRUE(mark_step_failed("api_key", "key revoked")["completed"].get<bool>());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
