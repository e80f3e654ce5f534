// The training autopilot's steps on a manual clock, over a coordinator
// whose decision each case sets, and its switch.
#include "dashboard/server/training_autopilot.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.hpp"
#include "base/named_thread.hpp"
#include "dashboard/server/dashboard_app.hpp"
#include "dashboard/server/training_routes.hpp"
#include "dashboard/status/governance_views.hpp"
#include "status_folders.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Fixture that runs the autopilot one step at a time without a real trainer. A step reads the
// cached approval chain, the training status file, the pid file and the parameter file, then
// writes its result back to the status file. decide() and status() set the first two, and
// written() reads the result. The installed services and jobs replace everything that would start
// training or judge readiness.
class TrainingAutopilot : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_ = test_status::fix_status_folders(tmp_ / "app", tmp_ / "repo");
    // No background thread may run here, since it would take steps of its own between those of a
    // test.
    configure_training_autopilot(false);
    _reset_governance_view_caches();
    evolution::TrainingServices t;
    // Training is refused by default, so a step that asks for it ends in the blocked status
    // instead of a run.
    t.evaluate_readiness = [](bool, const Json&, const std::string&) {
      return Json{{"ready_for_training", false}, {"blocked_reasons", {"few_trades"}}};
    };
    t.read_quality_snapshot = [] { return Json::object(); };
    t.repair_cycle = [](bool) { return Json::object(); };
    // Keeps the writer that is installed at this moment, so it must be read before the call below
    // replaces the services. The blocked message that a case expects is then written by that
    // writer.
    t.write_blocked_status = evolution::training_services().write_blocked_status;
    install_training_services(t);
    TrainingJobs j = default_training_jobs();
    // Both probes answer from trainer_alive_, so a test decides whether the pid in the file
    // belongs to a living trainer without any process being involved.
    j.is_training_process = [this](pid_t) { return trainer_alive_; };
    j.process_exists = [this](pid_t) { return trainer_alive_; };
    // Returns the pid without starting anything; the same number is written into the pid file by
    // the tests.
    j.spawn_training = [](const std::vector<std::string>&) { return pid_t{4000001}; };
    // A command that fails at once, which gives the suggestion case its execution error.
    j.evolution_command = [](const std::string&) { return std::vector<std::string>{"/bin/sh", "-c", "exit 1"}; };
    install_training_jobs(j);
  }
  void TearDown() override {
    // The job hooks hold a pointer to this fixture, so they are taken out before it is destroyed.
    install_training_jobs(std::nullopt);
    install_training_services(std::nullopt);
    install_governance_services(std::nullopt);
    _reset_governance_view_caches();
    test_status::release_status_folders();
  }
  // The approval chain the next step reads (cached now, fresh for 30 s).
  void decide(const Json& view) {
    GovernanceServices s = standin_governance_services();
    s.coordinator_payload = [view](const std::string&) { return view; };
    install_governance_services(s);
    // Forces the chain to be rebuilt now. Without it a step could act on the decision of the case
    // before, because the manual clock does not advance between cases.
    get_training_approval_chain(true);
  }
  // A negative age leaves out the time of the last action, as in a status where the autopilot has
  // not acted yet. Otherwise the mark lies that many seconds before the manual clock.
  void status(Json overlay, double mark_age_sec) {
    if (mark_age_sec >= 0) {
      overlay["autoPilotLastActionAt"] = base::fmt_local_iso_micros(base::from_epoch(base::now_epoch() - mark_age_sec));
    }
    _write_training_status_payload(overlay);
  }
  Json written() const { return testing::read_json_file(training_status_file()); }

  testing::ClockGuard clock_;
  testing::TempDir tmp_;
  RuntimeFolders folders_;
  bool trainer_alive_ = false;
};

TEST_F(TrainingAutopilot, EachStepActsOnTheFirstRuleThatHolds) {
  // One case is a status, a decision and the files around them, with the stage, flag, message and
  // error a single step must leave. Several cases would satisfy more than one rule, so they pin
  // the order: a repair goes before waiting although it is listed second, and the review gate is
  // shown even with the autopilot disabled.
  struct Case {
    const char* name;
    Json status;
    Json decision;
    std::string stage;  // of the view
    bool best_params;
    bool trainer;
    std::string want_stage;  // empty: nothing written
    // The flag does not follow from the stage alone. waiting_gates keeps the autopilot on while
    // two named gates are pending, yet turns it off when nothing is left to do. After a failed
    // suggestion or approval it stays on.
    bool want_enabled;
    std::string want_message;  // contained
    std::string want_error;
  } cases[] = {
      {"disabled at the review gate", Json{{"autoPilotEnabled", false}},
       Json{{"reviewPending", true}, {"dynamicTrigger", {{"recommendedNextAction", "wait_for_manual_review"}}}},
       "REVIEW_PENDING", false, false, "await_manual_review", false, "人工复核闸门", ""},
      {"training under way, stage already shown", Json{{"autoPilotEnabled", true}, {"isTraining", true},
                                                       {"autoPilotStage", "training_running"}},
       Json::object(), "NO_SUGGESTION", false, true, "", false, "", ""},
      {"last mark 5 s ago", Json{{"autoPilotEnabled", true}, {"autoPilotStage", "repairing"}},
       Json{{"recommendedActions", {"repair:closures"}}}, "NO_SUGGESTION", false, false, "", false, "", ""},
      {"training asked for but refused", Json{{"autoPilotEnabled", true}},
       Json{{"dynamicTrigger", {{"recommendedNextAction", "run_offline_training"}}}}, "NO_SUGGESTION", false, false,
       "waiting_dynamic_trigger", false, "Training blocked by quality gate", "Training blocked by quality gate"},
      {"repair before waiting", Json{{"autoPilotEnabled", true}},
       Json{{"recommendedActions", {"wait_or_improve:trades", "repair:closures"}}}, "NO_SUGGESTION", false, false,
       "repairing", true, "检测到阻断项", ""},
      {"only waiting gates", Json{{"autoPilotEnabled", true}},
       Json{{"recommendedActions", {"wait_or_improve:trades", "wait_or_improve:pf"}}}, "NO_SUGGESTION", false, false,
       "waiting_gates", true, "（2项）", ""},
      {"more evidence", Json{{"autoPilotEnabled", true}},
       Json{{"dynamicTrigger", {{"recommendedNextAction", "collect_more_evidence"}}}}, "NO_SUGGESTION", false, false,
       "waiting_dynamic_evidence", false, "证据仍不足", ""},
      {"frozen", Json{{"autoPilotEnabled", true}},
       Json{{"dynamicTrigger", {{"recommendedNextAction", "freeze_and_monitor"}}}}, "NO_SUGGESTION", false, false,
       "frozen_by_dynamic_trigger", false, "冻结态", ""},
      {"suggestion from a finished run fails", Json{{"autoPilotEnabled", true}},
       Json{{"dynamicTrigger", {{"recommendedNextAction", "generate_suggestion"}}}}, "NO_SUGGESTION", true, false,
       "error", true, "自动生成进化建议失败", "策略进化执行失败"},
      {"approval with nothing to approve", Json{{"autoPilotEnabled", true}},
       Json{{"recommendedActions", {"approve_to_shadow"}}}, "PENDING_APPROVAL", false, false, "error", true,
       "自动推进观察态失败", "当前没有待审批的演化建议"},
      {"promotion gate without a target", Json{{"autoPilotEnabled", true}}, Json{{"canPromote", true}},
       "READY_TO_PROMOTE", false, false, "await_manual_promote", false, "可人工决定是否推进到 下一阶段", ""},
      {"nothing left to do", Json{{"autoPilotEnabled", true}}, Json{{"nextStep", "等待新样本"}}, "NO_SUGGESTION", false,
       false, "waiting_gates", false, "等待新样本", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the parameter file, so one that needs it has to say so.
    fs::remove(folders_.data_dir / "offline" / "best_params.json");
    if (c.best_params) testing::write_file(folders_.data_dir / "offline" / "best_params.json", "{}");
    trainer_alive_ = c.trainer;
    // The loop does not remove the pid file afterwards; later cases count on trainer_alive_ being
    // false.
    if (c.trainer) testing::write_file(training_pid_file(), "4000001");
    decide(Json{{"stage", c.stage}, {"decision", c.decision}});
    // Other cases use 60 s so that the pause between actions is over. The one with 5 s must write
    // nothing, though its decision asks for a repair. It is picked by its name, so renaming that
    // case means changing this line too.
    status(c.status, std::string(c.name) == "last mark 5 s ago" ? 5.0 : 60.0);
    // Taken after the status is written. Comparing the raw text also catches a step that rewrites
    // the same stage with a new time.
    const std::string before = testing::read_file(training_status_file());
    _run_training_autopilot_step();
    if (c.want_stage.empty()) {
      EXPECT_EQ(testing::read_file(training_status_file()), before);
      continue;
    }
    const Json s = written();
    EXPECT_EQ(s["autoPilotStage"], c.want_stage);
    EXPECT_EQ(s["autoPilotEnabled"], c.want_enabled);
    EXPECT_NE(s["autoPilotMessage"].get<std::string>().find(c.want_message), std::string::npos) << s["autoPilotMessage"];
    // The message is searched for a part, but the error must match in full, so an empty
    // expectation means that no error is left.
    EXPECT_EQ(s["autoPilotLastError"], c.want_error);
  }
}

TEST_F(TrainingAutopilot, ReactivatesThenWaitsWhenTheDecisionIsEmpty) {
  testing::write_file(folders_.data_dir / "offline" / "best_params.json", "{}");
  decide(Json{{"stage", "NO_SUGGESTION"}, {"decision", Json::object()}});
  // Disabled and without a last action, so no pause holds the step back; with the parameter file
  // present it switches the autopilot on again.
  status(Json{{"autoPilotEnabled", false}}, -1);
  _run_training_autopilot_step();
  EXPECT_EQ(written()["autoPilotStage"], "reactivated");
  EXPECT_EQ(written()["autoPilotEnabled"], true);
  // The same step acts no further; the next one, 8 s later, ends waiting.
  clock_.clock().advance(8.0);
  // 8 s are enough for the next action, while 5 s were not in the table above. The approval chain
  // is still the cached one, being younger than 30 s.
  _run_training_autopilot_step();
  EXPECT_EQ(written()["autoPilotStage"], "waiting_gates");
  EXPECT_EQ(written()["autoPilotEnabled"], false);
  // The decision names no next step, so the built-in text appears. The table's last case gives one
  // and sees its own text instead.
  EXPECT_EQ(written()["autoPilotMessage"], "自动流程已完成当前可执行动作，等待新的门槛变化");
}

TEST_F(TrainingAutopilot, ARunWhoseTrainerDiedIsSettledOnce) {
  decide(Json{{"stage", "NO_SUGGESTION"}, {"decision", Json::object()}});
  testing::write_file(training_pid_file(), "4000001");
  // The status claims a run and the pid file names it, but the trainer is not alive. The mark is
  // 60 s old, so the pause cannot be what stops the step.
  status(Json{{"autoPilotEnabled", true}, {"isTraining", true}, {"autoPilotStage", "training_running"}}, 60.0);
  _run_training_autopilot_step();
  EXPECT_EQ(written()["isTraining"], false);
  EXPECT_EQ(written()["autoPilotLastError"], kTrainerDiedError);
  // The stage is left as it was: an enabled autopilot with an empty decision would otherwise have
  // moved on to waiting_gates, so this step does nothing beyond settling the run.
  EXPECT_EQ(written()["autoPilotStage"], "training_running");
}

TEST_F(TrainingAutopilot, TheSwitchDecidesWhetherAThreadStarts) {
  testing::EnvGuard env;
  // Blanks around the value and its letter case do not matter, as " Yes " shows. An unset
  // variable, checked after the loop, means off.
  const std::pair<const char*, bool> switches[] = {{" Yes ", true}, {"on", true}, {"0", false}, {"no", false}};
  for (const auto& [value, on] : switches) {
    SCOPED_TRACE(value);
    env.set("GUI_BACKGROUND_AUTOPILOT", value);
    EXPECT_EQ(background_autopilot_enabled(), on);
  }
  env.unset("GUI_BACKGROUND_AUTOPILOT");
  EXPECT_FALSE(background_autopilot_enabled());

  // SetUp configured the autopilot off, so the kick must leave no thread behind.
  _kick_training_autopilot();
  EXPECT_EQ(base::ThreadRegistry::instance().find_alive(kTrainingAutopilotThread), nullptr);
  // The start route still marks the autopilot on.
  install_training_services(std::nullopt);
  // Starts from the default services and changes only the readiness answer, so the route passes
  // its gate. The job hooks from SetUp remain, and no trainer is started.
  evolution::TrainingServices t = evolution::training_services();
  t.evaluate_readiness = [](bool, const Json&, const std::string&) { return Json{{"ready_for_training", true}}; };
  install_training_services(t);
  ASSERT_EQ(start_training(Json())["success"], true);
  // The flag in the status file is separate from the thread switch: it is set here while the
  // switch is still off.
  EXPECT_EQ(written()["autoPilotEnabled"], true);
  EXPECT_EQ(written()["autoPilotStage"], "training_running");

  decide(Json{{"stage", "NO_SUGGESTION"}, {"decision", Json::object()}});
  configure_training_autopilot(true);
  _kick_training_autopilot();
  // The handle is kept because the test needs it to stop the thread and wait for it.
  auto thread = base::ThreadRegistry::instance().find_alive(kTrainingAutopilotThread);
  ASSERT_NE(thread, nullptr);
  thread->stop_event().set();
  // The thread has to end before TearDown takes away the services and hooks its steps use.
  EXPECT_TRUE(thread->wait_finished(30.0));
  configure_training_autopilot(false);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
