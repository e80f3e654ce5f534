// The governance views over the coordinator stand-in and fakes, and the
// promotion and review actions.
#include "dashboard/status/governance_views.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/clock.hpp"
#include "dashboard/server/training_actions.hpp"
#include "dashboard/status/training_store.hpp"
#include "status_folders.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Replaces the installed training services with fakes that read the members below at call time, so
// a test steers them by assigning snapshot_ or gate_ without installing again. The fakes capture
// this, so TearDown has to remove them before the fixture is destroyed.
class GovernanceViews : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_ = test_status::fix_status_folders(tmp_ / "app", tmp_ / "repo");
    // The view caches outlive a single test; without the reset, a record built by an earlier one
    // could be served here.
    _reset_governance_view_caches();
    evolution::TrainingServices t;
    t.read_quality_snapshot = [this] { return snapshot_; };
    t.evaluate_readiness = [this](bool, const Json& cycle, const std::string&) {
      readiness_cycle_ = cycle;
      return gate_;
    };
    t.repair_cycle = [this](bool recover) {
      // One entry per run, holding the recover flag: the list shows how often and in which mode
      // the repair ran.
      repairs_.push_back(recover);
      return Json{{"health", "ok"}};
    };
    install_training_services(t);
  }
  void TearDown() override {
    install_governance_services(std::nullopt);
    install_training_services(std::nullopt);
    _reset_governance_view_caches();
    test_status::release_status_folders();
  }
  // Stand-ins with a coordinator payload of our own.
  GovernanceServices with_payload(Json payload) {
    // Only builds the services; the caller installs them. The payload is copied into the lambda
    // because the argument is gone by the time a view asks for it.
    GovernanceServices s = standin_governance_services();
    s.coordinator_payload = [payload](const std::string&) { return payload; };
    return s;
  }
  static void touch_old(const fs::path& p, std::chrono::minutes age) {
    // Write first, then set the time back: writing afterwards would make the file new again.
    testing::write_file(p, "{}");
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  }

  testing::TempDir tmp_;
  RuntimeFolders folders_;
  Json snapshot_ = Json::object();
  Json gate_{{"ready_for_training", false}, {"blocked_reasons", {"few_trades"}}};
  Json readiness_cycle_;
  std::vector<bool> repairs_;
};

TEST_F(GovernanceViews, CoordinatorViewHasItsOwnCacheAndNoBriefing) {
  // true forces a build; the call without it below has to return the same snapshot_id, which shows
  // that it came from the cache. The source paths serve the build and must not appear in the
  // answer.
  const Json first = get_evolution_coordinator(true);
  EXPECT_EQ(first["stage"], "NO_SUGGESTION");
  EXPECT_EQ(first["decision"], Json::object());
  EXPECT_FALSE(first.contains("dozuzaBrief"));
  EXPECT_FALSE(first.contains("_source_paths"));
  EXPECT_EQ(get_evolution_coordinator()["snapshot_id"], first["snapshot_id"]);
  // The approval chain is a cache of its own, still cold.
  const Json chain = get_training_approval_chain();
  // A cold cache answers at once with warming and the record appears later, so the test polls for
  // it.
  EXPECT_EQ(chain["warming"], true);
  ASSERT_TRUE(testing::wait_until([] { return !get_training_approval_chain().contains("warming"); }, 20.0));
  const Json built = get_training_approval_chain();
  EXPECT_NE(built["snapshot_id"], first["snapshot_id"]);
  EXPECT_EQ(built["dozuzaBrief"], Json::object());
}

TEST_F(GovernanceViews, ApprovalChainStampsEveryCoordinatorSource) {
  const Json paths = standin_governance_services().coordinator_payload("x")["_source_paths"];
  // A file is written at each path the payload names, so that there is something to stamp.
  for (auto it = paths.begin(); it != paths.end(); ++it) testing::write_file(it.value().get<std::string>(), "{}");
  const Json chain = get_training_approval_chain(true);
  for (auto it = paths.begin(); it != paths.end(); ++it) {
    SCOPED_TRACE(it.key());
    EXPECT_TRUE(chain["source_versions"].contains(it.key()));
  }
}

TEST_F(GovernanceViews, BriefingKeysComeTogetherOrNotAtAll) {
  GovernanceServices s = standin_governance_services();
  s.governance_brief = [](const std::string& kind) { return Json{{"kind", kind}}; };
  s.runtime_rules = [] { return Json{{"rules", 1}}; };
  s.system_design_contract = [] { return Json{{"contract", 1}}; };
  std::string refreshed;
  s.schedule_brief_refresh = [&](const std::string& kind, const Json&) { refreshed = kind; };
  s.auto_governance_snapshot = [] { return Json::object(); };
  s.phase_readiness = [] { return Json::object(); };
  install_governance_services(s);
  Json chain = get_training_approval_chain(true);
  EXPECT_EQ(chain["dozuzaBrief"]["kind"], "approval_chain");
  EXPECT_EQ(chain["systemDesignContract"]["contract"], 1);
  EXPECT_EQ(refreshed, "approval_chain");

  // Only one of the three briefing sources fails, yet all three keys must come back as empty
  // objects, so a reader never gets a half-filled briefing.
  s.runtime_rules = []() -> Json { throw std::runtime_error("briefing child failed"); };
  install_governance_services(s);
  // Both views are forced to rebuild; the cached chain from above would still carry the good
  // briefing.
  for (const Json& view : std::vector<Json>{get_training_approval_chain(true), get_governance_lifecycle(true)}) {
    EXPECT_EQ(view["dozuzaBrief"], Json::object());
    EXPECT_EQ(view["dozuzaRuntimeRules"], Json::object());
    EXPECT_EQ(view["systemDesignContract"], Json::object());
  }
}

TEST_F(GovernanceViews, GovernanceViewPrefersTheSnapshotAndReadsTheLearner) {
  // Cut off in mid-object on purpose: an unreadable report has to give an empty governanceContext
  // and leave the rest of the view intact.
  testing::write_file(folders_.logs_dir / "evolution_report_latest.json", "{\"governance_context\": ");
  testing::write_file(folders_.data_dir / "offline" / "param_learner_report_latest.json", R"({"status": "READY"})");
  // The snapshot says ready while gate_ says not, so a true readyForTraining shows that the
  // snapshot wins.
  snapshot_ = Json{{"snapshot_id", "s"}, {"generated_at", base::fmt_utc_z(base::now())}, {"ready_for_training", true},
                   {"natural_closed_ratio_pct", 70.0}};
  Json v = get_training_governance(true);
  EXPECT_EQ(v["qualityGate"]["snapshot_id"], "s");
  EXPECT_EQ(v["governanceContext"], Json::object());
  EXPECT_EQ(v["metrics"]["paramLearnerReady"], true);
  EXPECT_EQ(v["metrics"]["readyForTraining"], true);
  EXPECT_EQ(v["metrics"]["naturalClosedRatioPct"], 70.0);

  // No snapshot: the report's quality context.
  snapshot_ = Json::object();
  // Both the snapshot and the gate are emptied, so 91.5 can only come from the report's
  // quality_context.
  gate_ = Json::object();
  testing::write_file(folders_.logs_dir / "evolution_report_latest.json",
                      R"({"quality_context": {"closure_coverage_pct": 91.5}, "governance_context": {"g": 1}})");
  testing::write_file(folders_.logs_dir / "evolution_llm_report_latest.txt", "建议维持");
  v = get_training_governance(true);
  EXPECT_EQ(v["metrics"]["closureCoveragePct"], 91.5);
  EXPECT_EQ(v["governanceContext"]["g"], 1);
  EXPECT_EQ(v["governanceAdvice"], "建议维持");
}

TEST_F(GovernanceViews, LifecycleFromItsFiles) {
  GovernanceServices s = standin_governance_services();
  s.auto_governance_snapshot = [] { return Json{{"status", "OK"}}; };
  s.phase_readiness = [] { return Json{{"status", "READY"}}; };
  install_governance_services(s);
  // Audit files 20 minutes old: the repair cycle runs first, without recovery.
  touch_old(folders_.data_dir / "learning" / "audit" / "transition_health.latest.json", std::chrono::minutes(20));
  touch_old(folders_.data_dir / "learning" / "audit" / "repair_cycle.latest.json", std::chrono::minutes(20));
  Json signals = Json::object();
  // Signals 0, 3 and 6 are FILLED; 9 is SENT because of the i < 9 test. i must stay below 10, as
  // the seconds are written as a 0 and one digit.
  for (int i = 0; i < 10; ++i) {
    const std::string id = "sig" + std::to_string(i);
    const std::string state = i % 3 == 0 && i < 9 ? "FILLED" : "SENT";
    signals[id] = Json{{"signal_id", id},
                       {"state", state},
                       {"history", {{{"state", state}, {"ts", "2026-01-01T00:00:0" + std::to_string(i) + "Z"}}}}};
  }
  testing::write_file(folders_.data_dir / "execution_state.json", Json{{"signals", signals}}.dump());
  // The second line is no JSON and must not stop the view. The first has only a decision id and a
  // ticket, and is expected neither in the list nor in the count of normal closures.
  testing::write_file(folders_.data_dir / "learning" / "events" / "closures.jsonl",
                      "{\"decision_id\": \"d1\", \"payload\": {\"ticket\": 5}}\nnot json\n");
  // Only the missing_closure row counts as a pending repair, so 1 of 2; with no severity given it
  // reads unknown.
  testing::write_file(folders_.data_dir / "learning" / "audit" / "anomaly_ledger.latest.jsonl",
                      "{\"anomaly_type\": \"missing_closure\", \"decision_id\": \"d2\", \"ticket\": 7}\n"
                      "{\"anomaly_type\": \"other\"}\n");
  const Json v = get_governance_lifecycle(true);
  EXPECT_EQ(repairs_, std::vector<bool>{false});
  // The ten signals are cut to the newest eight, 9 down to 2. Seven of the ten are SENT, and the
  // newest eight hold six of them: 9, 8, 7, 5, 4 and 2.
  ASSERT_EQ(v["recentSignals"].size(), 8u);
  EXPECT_EQ(v["recentSignals"][0]["signalId"], "sig9");
  ASSERT_EQ(v["activeSignals"].size(), 6u);
  for (const Json& row : v["activeSignals"]) EXPECT_EQ(row["state"], "SENT");
  EXPECT_EQ(v["activeSignals"][0]["signalId"], "sig9");
  EXPECT_EQ(v["closureLifecycle"]["recentClosures"], Json::array());
  EXPECT_EQ(v["closureLifecycle"]["normalClosedCount"], 0);
  EXPECT_EQ(v["closureLifecycle"]["pendingRepairCount"], 1);
  EXPECT_EQ(v["closureLifecycle"]["pendingRepairDecisions"][0]["severity"], "unknown");
  EXPECT_EQ(v["autoGovernance"]["status"], "OK");

  // Fresh audit files: no repair cycle.
  repairs_.clear();
  // Only this file is made recent, which is enough to skip the repair. repairs_ was cleared
  // because it still held the earlier run.
  touch_old(folders_.data_dir / "learning" / "audit" / "repair_cycle.latest.json", std::chrono::minutes(1));
  get_governance_lifecycle(true);
  EXPECT_TRUE(repairs_.empty());
}

TEST_F(GovernanceViews, UnavailableServicesChangeOnlyTheirTwoBlocks) {
  // A repair cycle file one minute old keeps the repair from running, and its content {} is what
  // repairCycle shows.
  touch_old(folders_.data_dir / "learning" / "audit" / "repair_cycle.latest.json", std::chrono::minutes(1));
  testing::write_file(folders_.logs_dir / "shadow_learner_summary_latest.json", R"({"status": "OK"})");
  const Json v = get_governance_lifecycle(true);
  const Json skeleton = get_governance_lifecycle(false);  // served from the cache: the same record
  EXPECT_EQ(v["autoGovernance"]["status"], "UNAVAILABLE");
  EXPECT_EQ(v["autoGovernance"]["lastReason"], "DEPENDENCY_UNAVAILABLE: TRAINING_SERVICES_UNAVAILABLE");
  EXPECT_EQ(v["phaseReadiness"]["phases"]["training"]["ready"], false);
  EXPECT_EQ(v["shadowLearner"]["status"], "EMPTY");
  EXPECT_EQ(v["repairCycle"], Json::object());
  EXPECT_FALSE(v.contains("dozuzaBrief"));
  EXPECT_EQ(skeleton, v);
}

TEST_F(GovernanceViews, ActionsWithoutAnythingToActOn) {
  const Json check = run_training_promotion_check();
  EXPECT_EQ(check, (Json{{"success", true}, {"stage", "NO_SUGGESTION"}, {"decision", Json::object()},
                         {"message", "审批链校验完成"}}));
  // Waits until the approval chain is built, so the actions below meet a finished record and not a
  // warming one.
  ASSERT_TRUE(testing::wait_until([] { return !get_training_approval_chain().contains("warming"); }, 20.0));
  struct Case {
    Json (*action)();
    Json want;
  } cases[] = {
      {approve_evolution_action, Json{{"success", false}, {"message", "当前没有待审批的演化建议"}}},
      {reject_evolution_action, Json{{"success", false}, {"message", "当前没有待审批的演化建议"}}},
      {complete_training_manual_review, Json{{"success", false}, {"message", "当前没有待复核的生效参数"}}},
      {rollback_training_manual_review, Json{{"success", false}, {"message", "当前没有可回滚的稳定参数快照"}}},
      {promote_training_candidate,
       Json{{"success", false}, {"message", "当前未满足推进条件"}, {"decision", Json::object()}}},
      {run_auto_governance_tick, Json{{"success", false}, {"error", "TRAINING_SERVICES_UNAVAILABLE"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.dump());
    EXPECT_EQ(c.action(), c.want);
  }
}

TEST_F(GovernanceViews, PromotionWalksToFullThenStops) {
  // The fake moves from canary_10pct to full on the first call and refuses on the next, so the two
  // promotions depend on their order.
  std::string mode = "canary_10pct";
  GovernanceServices s = standin_governance_services();
  s.promote = [&](const std::string& source) {
    EXPECT_EQ(source, "training_promote");
    if (mode == "full") {
      return Json{{"success", false}, {"message", "已经处于最终推进阶段"}, {"snapshot", {{"decision", {{"canPromote", true}}}}}};
    }
    mode = "full";
    // Two names cross over here: created_snapshot becomes snapshot in the answer, while decision
    // is lifted out of the inner snapshot. The message takes its last word from promotion_mode.
    return Json{{"success", true},
                {"promotion", {{"promotion_mode", mode}}},
                {"created_snapshot", {{"id", "cfg1"}}},
                {"snapshot", {{"decision", {{"currentState", "FULL"}}}}}};
  };
  install_governance_services(s);
  const Json promoted = promote_training_candidate();
  EXPECT_EQ(promoted["message"], "已推进到 full");
  EXPECT_EQ(promoted["snapshot"]["id"], "cfg1");
  EXPECT_EQ(promoted["decision"]["currentState"], "FULL");
  const Json again = promote_training_candidate();
  EXPECT_EQ(again["success"], false);
  EXPECT_EQ(again["message"], "已经处于最终推进阶段");
}

TEST_F(GovernanceViews, RepairRecordsTheGateAndRebuildsMissingShadowParameters) {
  install_governance_services(with_payload(Json{
      {"stage", "PENDING_APPROVAL"},
      {"suggestion", {{"params", {{"ema_fast", 8}, {"ema_slow", 21}}}}},
      {"decision", {{"nextStep", "approve"}}}}));
  // Built before the repair, so the chain already holds the suggestion whose params end up in the
  // shadow file.
  get_training_approval_chain(true);
  gate_ = Json{{"ready_for_training", false}, {"blocked_reasons", {"closure_gap"}}, {"usable_trade_count", 4},
               {"recovery", {{"natural_closed_transitions", 3}}}};
  // One call runs several steps: the repair cycle with recovery on, its result into the readiness
  // check, then the gate into the status file in camel case, where blocked is the reverse of
  // ready_for_training. With no shadow file in the new folder it also writes one from the
  // suggestion's params.
  const Json answer = repair_training_blockers();
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["actions"], Json::array({"repair_cycle", "rebuild_shadow_params"}));
  EXPECT_EQ(answer["decision"]["nextStep"], "approve");
  EXPECT_EQ(repairs_, std::vector<bool>{true});
  EXPECT_EQ(readiness_cycle_, (Json{{"health", "ok"}}));
  const Json shadow = testing::read_json_file(folders_.app_dir / "config" / "params_shadow.json");
  EXPECT_EQ(shadow["mode"], "shadow");
  EXPECT_EQ(shadow["params"], (Json{{"ema_fast", 8}, {"ema_slow", 21}}));
  const Json status = testing::read_json_file(training_status_file());
  EXPECT_EQ(status["blocked"], true);
  EXPECT_EQ(status["blockedReasons"], Json::array({"closure_gap"}));
  EXPECT_EQ(status["usableTradeCount"], 4);
  EXPECT_EQ(status["naturalClosedTransitions"], 3);

  // With shadow parameters in place only the repair cycle runs.
  EXPECT_EQ(repair_training_blockers()["actions"], Json::array({"repair_cycle"}));

  // These services are installed but have no functions set, and the repair must answer with a
  // failure message instead of throwing.
  install_training_services(evolution::TrainingServices{});
  EXPECT_EQ(repair_training_blockers(),
            (Json{{"success", false}, {"message", "修复训练阻断项失败: TRAINING_SERVICES_UNAVAILABLE"}}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
