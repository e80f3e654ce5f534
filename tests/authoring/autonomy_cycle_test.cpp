/*
 * Runs run_autonomy_loop_cycle against fake services and checks which steps it calls, what it
 * reports and what it writes. Steps supplies the fakes, and most of them append a line to one list
 * that the tests search afterwards. The first test varies goal gates, coordinator action and
 * evidence to see which steps open. The second moves a controlled clock to check the sync
 * interval, then reads the log files and makes services throw. The time of the last sync outlives
 * a cycle, so it has to be forgotten between independent runs.
 */
#include "authoring/autonomy_cycle.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;
namespace fs = std::filesystem;
namespace pt = pelmora::testing;

// Fake collaborators that record which steps ran.
struct Steps {
  // Result for the max_drawdown gate and for all_passed alike. The tests fill this struct by
  // position, so the order of gates, next_action and evidence matters.
  bool gates = false;
  // When empty, the coordinator's decision has no autonomyAction at all, and the report is
  // expected to fall back to CONTINUE_COLLECT_EVIDENCE.
  std::string next_action;
  std::string evidence = "MIXED_PERFORMANCE";
  std::vector<std::string> ran;

  // Most of the lambdas capture this, so the Steps object must outlive the services it returns and
  // stay where it is.
  AutonomyServices services() {
    AutonomyServices s;
    s.goal_targets = [this](const fs::path&, const std::string&) {
      return Json{{"gates", {{"max_drawdown", {{"passed", gates}}}, {"all_passed", gates}}}};
    };
    // Returns the source as its reason, which lets a test see the caller's label in
    // governance_reason.
    s.governance_cycle = [](const fs::path&, const std::string&, const std::string& source) {
      return Json{{"action", "HOLD_STEADY"}, {"reason", source}};
    };
    s.evidence_report = [this](const fs::path&, const std::string&, int days) {
      return Json{{"days", days}, {"verdict", {{"status", evidence}}}};
    };
    s.runtime_rules = [] { return Json{{"evolver_auto_apply", true}}; };
    // Reading the status out of the input shows that the evidence verdict was handed over; it
    // becomes part of the recorded line.
    s.coordinator_payload = [this](const fs::path&, const std::string&, const std::string& source, const Json& in) {
      ran.push_back("coordinator " + source + " " + in["evolution_verdict"]["status"].get<std::string>());
      Json decision{{"status", "WAITING"}, {"promotionMode", "shadow"}};
      if (!next_action.empty()) decision["autonomyAction"] = next_action;
      return Json{{"decision", decision}, {"coordinator", {{"state", "COLLECTING"}}}};
    };
    // The phase returned here must not appear in the report, whose code_evolution block is
    // compared in full below.
    s.code_evolution = [this](const std::string&, const std::string& source, const Json&, const Json&) {
      ran.push_back("code_evolution " + source);
      return Json{{"phase", 1}};
    };
    s.learning_cycles = [this] { ran.push_back("learning"); };
    s.innovation = [this] { ran.push_back("innovation"); };
    s.upload_cycle = [this](const fs::path&, const std::string&) {
      ran.push_back("upload");
      return Json{{"uploaded", 3}, {"network_reachable", true}, {"errors", Json::array()}};
    };
    s.upload_alerts = [this] { ran.push_back("alerts"); };
    s.sync_params = [this] {
      ran.push_back("sync");
      return Json{{"status", "ok"}, {"applied", true}, {"source", "server_insights"}, {"event_count", 4}};
    };
    // Returns one alert, so the list is not empty when process_alerts is due.
    s.risk_alerts = [this] {
      ran.push_back("risk_alerts");
      return std::vector<Json>{Json{{"level", "ERROR"}}};
    };
    s.process_alerts = [this](const std::vector<Json>&) { ran.push_back("process_alerts"); };
    return s;
  }
};

class Autonomy : public ::testing::Test {
 protected:
  // Without this, a sync made by an earlier test could make the first cycle here skip its own.
  void SetUp() override { forget_autonomy_sync_time(); }
  void TearDown() override { forget_autonomy_sync_time(); }
  // Compares whole entries, so steps recorded with a source must be asked for with it, as in
  // "code_evolution autonomy_loop:unit".
  bool has(const Steps& s, const std::string& step) const {
    return std::find(s.ran.begin(), s.ran.end(), step) != s.ran.end();
  }
  pt::AppDirFixture fx;
  pt::ClockGuard clock;
};

// Closed gates hold back code evolution, innovation and the exchange steps, but never learning.
// With open gates, upload, sync and alert processing run in all four cases, while evolution and
// innovation stay off in the frozen and ready cases.
TEST_F(Autonomy, GatesDecisionAndEvidenceOpenTheOutwardSteps) {
  struct Case {
    const char* name;
    bool gates;
    const char* next_action;
    const char* evidence;
    bool evolves, innovates, exchanges;
  } cases[] = {
      {"gates closed", false, "", "MIXED_PERFORMANCE", false, false, false},
      {"collecting", true, "", "MIXED_PERFORMANCE", true, true, true},
      {"baseline guard", true, "FORCE_BASELINE_GUARD", "SIGNIFICANT_UNDERPERFORM", true, true, true},
      {"frozen", true, "FREEZE_AND_MONITOR", "SIGNIFICANT_OUTPERFORM", false, false, true},
      {"ready", true, "PROMOTION_READY", "INSUFFICIENT_EVIDENCE", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock does not move between cases, so a sync in one case would otherwise make the next
    // report "skipped".
    forget_autonomy_sync_time();
    Steps steps{c.gates, c.next_action, c.evidence};
    // The empty tenant must come back as "default", and the source "unit" gains the prefix
    // "autonomy_loop:".
    const Json p = run_autonomy_loop_cycle(steps.services(), fx.app_dir(), "", "unit");
    EXPECT_EQ(has(steps, "code_evolution autonomy_loop:unit"), c.evolves);
    EXPECT_EQ(has(steps, "innovation"), c.innovates);
    EXPECT_EQ(has(steps, "upload"), c.exchanges);
    EXPECT_EQ(has(steps, "sync"), c.exchanges);
    EXPECT_EQ(has(steps, "process_alerts"), c.exchanges);
    EXPECT_TRUE(has(steps, "learning"));
    EXPECT_EQ(p["tenant_id"], "default");
    // Tests the first character, so an empty string selects the fallback action.
    EXPECT_EQ(p["next_action"], *c.next_action ? c.next_action : "CONTINUE_COLLECT_EVIDENCE");
    EXPECT_EQ(p["notice"], "not_significant_keep_collecting");
    EXPECT_EQ(p["governance_reason"], "autonomy_loop:unit");
    // The fake uploads 3; with closed gates it is not called and the report keeps 0.
    EXPECT_EQ(p["data_pipeline"]["uploaded"], c.exchanges ? 3 : 0);
    EXPECT_EQ(p["strategy_sync"]["status"], c.exchanges ? "ok" : "skipped");
    EXPECT_EQ(p["strategy_sync"]["source"], c.exchanges ? "server_insights" : "none");
    // These defaults are expected even in the cases where the code evolution step ran.
    EXPECT_EQ(p["code_evolution"], (Json{{"triggered", false},
                                         {"trigger_reason", ""},
                                         {"patches_created", 0},
                                         {"patches_passed", 0},
                                         {"patches_failed", 0},
                                         {"active_patch", nullptr}}));
    EXPECT_EQ(p["evolution_coordinator"]["state"], "COLLECTING");
    // The fake supplies evolver_auto_apply alone; the cycle adds auto_governance_enabled itself.
    EXPECT_EQ(p["runtime_rules"], (Json{{"auto_governance_enabled", true}, {"evolver_auto_apply", true}}));
    EXPECT_EQ(p["goal_reports_ready"], false);
  }
}

// Cycles run at 0, 100 and 300 on the test clock. The first and third sync and the second does
// not, so the interval is longer than 100 and no longer than 300. Uploads ignore it and happen all
// three times.
TEST_F(Autonomy, SyncsOncePerIntervalAndWritesItsRecords) {
  Steps steps{true};
  AutonomyServices s = steps.services();
  run_autonomy_loop_cycle(s, fx.app_dir(), "default", "unit");
  clock.clock().advance(100);
  Json second = run_autonomy_loop_cycle(s, fx.app_dir(), "default", "unit");
  EXPECT_EQ(std::count(steps.ran.begin(), steps.ran.end(), "sync"), 1);
  EXPECT_EQ(second["strategy_sync"]["status"], "skipped");
  clock.clock().advance(200);
  run_autonomy_loop_cycle(s, fx.app_dir(), "default", "unit");
  EXPECT_EQ(std::count(steps.ran.begin(), steps.ran.end(), "sync"), 2);
  EXPECT_EQ(std::count(steps.ran.begin(), steps.ran.end(), "upload"), 3);

  const fs::path logs = fx.app_dir() / "logs";
  // The latest file holds a single record, while the history gains a line per cycle.
  EXPECT_EQ(pt::read_json_file(logs / "autonomy_loop_latest.json")["ts"].get<std::string>().back(), 'Z');
  EXPECT_EQ(base::read_ndjson(logs / "autonomy_loop_history.ndjson").size(), 3u);
  const auto events = base::read_ndjson(logs / "chat_tuning_audit.ndjson");
  // Must stop the test on a wrong count, since the next lines index the first event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["category"], "autonomy_loop_notice");
  EXPECT_EQ(events[0]["payload"]["tenant_id"], "default");
  // The event file is searched for by name below the application folder, so the test does not
  // depend on its exact place.
  bool bus = false;
  for (const auto& e : fs::recursive_directory_iterator(fx.app_dir()))
    if (e.path().filename() == "system_events.ndjson")
      for (const auto& line : base::read_ndjson(e.path()))
        bus = bus || line["event_type"] == "autonomy_cycle_completed";
  EXPECT_TRUE(bus);

  // A coordinator that fails ends the cycle before anything is written.
  s.coordinator_payload = [](const fs::path&, const std::string&, const std::string&, const Json&) -> Json {
    throw std::runtime_error("coordinator down");
  };
  // The coordinator's own exception type must reach the caller, and the history must stay at three
  // lines.
  EXPECT_THROW(run_autonomy_loop_cycle(s, fx.app_dir(), "default", "unit"), std::runtime_error);
  EXPECT_EQ(base::read_ndjson(logs / "autonomy_loop_history.ndjson").size(), 3u);
  // Failures of the absorbed steps leave their defaults.
  s = steps.services();
  // The return type is spelled out because a lambda that only throws would deduce void and not fit
  // a service returning Json.
  s.upload_cycle = [](const fs::path&, const std::string&) -> Json { throw std::runtime_error("down"); };
  s.sync_params = []() -> Json { throw std::runtime_error("down"); };
  s.innovation = [] { throw std::runtime_error("down"); };
  // Makes the sync due again. Otherwise "skipped" could come from the interval, and the throwing
  // sync_params would go untested.
  forget_autonomy_sync_time();
  const Json p = run_autonomy_loop_cycle(s, fx.app_dir(), "default", "unit");
  EXPECT_EQ(p["data_pipeline"]["uploaded"], 0);
  EXPECT_EQ(p["strategy_sync"]["status"], "skipped");
}

}  // namespace PELMORA_UNITY_ID
