// The built executable's training routes: the presets, a start refused by
// the quality gate of an empty installation, the stop without a run, and
// the analysis and evolution jobs, which this build does not carry, asked
// with a model that is a flag.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::http_call;

TEST(TrainingRoutesProcess, PresetsBlockedStartStopAndJobsWithAFlagForModel) {
  EngineProcess e;
  e.env()["GUI_TRAINING_JOB_TIMEOUT_SEC"] = "60";
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  const std::string json = "Content-Type: application/json\r\n";
  auto call = [&](const char* method, const char* path, const std::string& body = "") {
    const auto a = body.empty() ? http_call(e.port(), method, path) : http_call(e.port(), method, path, json, body);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return Json::parse(a.body);
  };

  const Json datasets = call("GET", "/api/training/datasets");
  EXPECT_EQ(datasets["success"], true);
  ASSERT_EQ(datasets["datasets"].size(), 3u);
  EXPECT_EQ(datasets["datasets"][2]["id"], "gc_f_15m_30d");
  EXPECT_EQ(datasets["defaultDataset"], "GC=F · 10d · 5m · Yahoo Finance");

  const Json first = call("GET", "/api/training_status");
  EXPECT_EQ(first["warming"], true);
  EXPECT_EQ(first["success"], true);

  const Json start = call("POST", "/api/training/start", R"({"dataset": "gc_f_15m_30d"})");
  EXPECT_EQ(start["success"], false);
  EXPECT_EQ(start["message"], "Training blocked by quality gate") << start;
  const fs::path data = e.app() / "data" / "offline";
  EXPECT_FALSE(fs::exists(data / "training_pid.txt"));
  const Json status = testing::read_json_file(data / "training_status.json");
  EXPECT_EQ(status["blocked"], true);
  EXPECT_EQ(status["isTraining"], false);

  EXPECT_EQ(call("POST", "/api/training/stop"), (Json{{"success", true}, {"message", "Training not running"}}));

  for (const char* path : {"/api/training/analyze", "/api/training/evolve"}) {
    SCOPED_TRACE(path);
    const Json job = call("POST", path, R"({"model": "--daemon-pipeline"})");
    EXPECT_EQ(job["success"], false);
    EXPECT_EQ(job["model"], "deepseek/deepseek-v4-pro");
    // The job ran with the default model and failed for want of training data.
    EXPECT_FALSE(job["error"].get<std::string>().empty()) << job;
  }
  // No pipeline daemon was started by a job.
  EXPECT_FALSE(fs::exists(e.app() / "logs" / "gold_trader.pid"));
  // A body that is not a map is refused before the route runs.
  EXPECT_EQ(http_call(e.port(), "POST", "/api/training/start", json, "[1]").status, 422);
  const auto not_text = http_call(e.port(), "POST", "/api/training/analyze", json, R"({"model": ["--daemon"]})");
  EXPECT_EQ(not_text.status, 422);
  EXPECT_EQ(Json::parse(not_text.body)["detail"][0]["loc"], Json::array({"body", "model"}));
  EXPECT_EQ(e.stop(30.0), 0);
}

TEST(TrainingRoutesProcess, GovernanceViewsAndActionsOnAFreshInstall) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  auto post = [&](const char* path) {
    const auto a = http_call(e.port(), "POST", path);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return Json::parse(a.body);
  };
  auto get = [&](const std::string& path) {
    const auto a = http_call(e.port(), "GET", path);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return Json::parse(a.body);
  };
  // The first answer warms; the forced one is built at once.
  EXPECT_EQ(get("/api/training/approval_chain")["warming"], true);
  const Json chain = get("/api/training/approval_chain?force_refresh=true");
  EXPECT_EQ(chain["stage"], "NO_SUGGESTION");
  // The executable's coordinator: nothing learned yet, its files written.
  EXPECT_EQ(chain["decision"]["currentState"], "COLLECT_EVIDENCE");
  EXPECT_FALSE(chain.contains("_source_paths"));
  EXPECT_TRUE(fs::exists(e.app() / "tenants" / "default" / "ops" / "evolution_coordinator_state.json"));
  EXPECT_EQ(chain["dozuzaBrief"], Json::object());  // no brief written yet
  const Json coordinator = get("/api/evolution/coordinator?force_refresh=true");
  EXPECT_FALSE(coordinator.contains("dozuzaBrief"));
  EXPECT_EQ(get("/api/evolution/coordinator")["snapshot_id"], coordinator["snapshot_id"]);
  const Json lifecycle = get("/api/governance/lifecycle?force_refresh=true");
  // The executable's governance snapshot (nothing written yet) and phase
  // readiness; the runtime rules the approval chain asked for are derived in
  // the background, and a later build of the chain shows them.
  EXPECT_EQ(lifecycle["autoGovernance"]["status"], "NOOP");
  EXPECT_EQ(lifecycle["autoGovernance"]["available"], false);
  EXPECT_EQ(lifecycle["phaseReadiness"]["ready"], true);
  EXPECT_TRUE(chain.value("dozuzaRuntimeRules", Json::object()).is_object());
  EXPECT_TRUE(testing::wait_until(
      [&] {
        const Json later = get("/api/training/approval_chain?force_refresh=true");
        return later.value("dozuzaRuntimeRules", Json::object()).value("source", "") == "derived";
      },
      60.0, 500));
  EXPECT_EQ(get("/api/training/governance?force_refresh=true")["success"], true);

  EXPECT_EQ(post("/api/action/approve_evolution")["message"], "当前没有待审批的演化建议");
  EXPECT_EQ(post("/api/action/reject_evolution")["message"], "当前没有待审批的演化建议");
  EXPECT_EQ(post("/api/training/promote")["message"], "当前未满足推进条件");
  EXPECT_EQ(post("/api/training/manual_review/rollback")["message"], "当前没有可回滚的稳定参数快照");
  EXPECT_EQ(post("/api/training/promotion_check")["message"],
            "当前仍有阻断项或晋级门槛未满足，继续收集证据并修复阻断项");
  // Repair runs the real audit and gate: still refused, but recorded.
  const Json repair = post("/api/training/repair_blockers");
  EXPECT_EQ(repair["success"], true) << repair;
  EXPECT_EQ(repair["actions"], Json::array({"repair_cycle"}));
  EXPECT_EQ(testing::read_json_file(e.app() / "data" / "offline" / "training_status.json")["blocked"], true);
  EXPECT_EQ(e.stop(30.0), 0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
