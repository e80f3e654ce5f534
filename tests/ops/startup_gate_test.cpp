#include "ops/startup_gate.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

using testing::AppDirFixture;

Json check(const std::string& id, const std::string& status, const std::string& reason = "") {
  Json c = {{"check", id}, {"status", status}};
  if (!reason.empty()) c["reason"] = reason;
  return c;
}

TEST(StartupGate, UnresolvedApplicationFolderGivesOnlyTheFailure) {
  Json r = evaluate_runtime_startup_gate("/", std::nullopt, 42);
  EXPECT_EQ(r.dump(), R"({"ok":false,"checks":[],"failures":["APP_DIR not resolved"]})");
}

TEST(StartupGate, WritableFolderGivesFullTradingWithEveryKeyInOrder) {
  AppDirFixture fx;
  Json r = run_runtime_startup_gate(fx.app_dir(), fx.app_dir(), 42);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "total_checks", "passed", "failed", "skipped", "runtime_mode",
                                            "permissions", "issues", "self_heal_actions", "bridge_health", "checks",
                                            "failures"}));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["runtime_mode"], "FULL_TRADING");
  EXPECT_EQ(r["passed"], 1);
  EXPECT_EQ(r["checks"][0]["check"], "app_dir/writable");
  EXPECT_EQ(r["failures"], Json::array());
  // The probe file does not stay behind.
  for (const auto& e : fs::directory_iterator(fx.app_dir()))
    EXPECT_NE(e.path().filename().string().rfind(".pelmora_gate_probe", 0), 0u) << e.path();
}

TEST(StartupGate, FolderThatCannotBeWrittenBlocksWithRepairMode) {
  AppDirFixture fx;
  testing::write_file(fx.app_dir() / "plain_file", "x");
  Json r = run_runtime_startup_gate({}, fx.app_dir() / "plain_file" / "app", 42);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["runtime_mode"], "BOOTSTRAP_REPAIR");
  ASSERT_EQ(r["failures"].size(), 1u);
  EXPECT_EQ(r["failures"][0].get<std::string>().rfind("app_dir/writable: application folder not writable", 0), 0u);
  EXPECT_EQ(r["permissions"]["can_open_new_position"], false);
  EXPECT_EQ(r["permissions"]["can_emit_alerts"], true);
}

TEST(StartupGate, ApplicationFolderFromTheRuntimeVariable) {
  AppDirFixture fx;
  fs::path runtime = fx.home() / "runtime";
  fx.env().set("CASKELT_APP_DIR", "  " + runtime.string() + "  ");
  Json r = run_runtime_startup_gate();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["bridge_health"]["execution_report_path"], (runtime / "data/inbox/execution_report.json").string());
}

TEST(StartupGate, SummaryModes) {
  AppDirFixture fx;
  struct Case {
    const char* name;
    Json checks;
    bool open_position_with_fresh_report;
    const char* mode;
    Json failures;
  };
  const std::vector<Case> cases = {
      {"nothing failed", Json::array({check("a", "PASS"), check("b", "SKIP", "n/a")}), false, "FULL_TRADING",
       Json::array()},
      {"non-bridge failure wins", Json::array({check("bridge/to_ea", "FAIL", "missing"), check("runtime_config/x", "FAIL")}),
       true, "BOOTSTRAP_REPAIR", Json::array({"bridge/to_ea: missing", "runtime_config/x: unknown"})},
      {"bridge only, no position", Json::array({check("mt5_bridge/ea_autodeploy", "FAIL", "copy failed")}), false,
       "SAFE_OBSERVE", Json::array({"mt5_bridge/ea_autodeploy: copy failed"})},
      {"bridge only, managed position", Json::array({check("bridge/from_ea", "FAIL", "gone")}), true, "MANAGE_ONLY",
       Json::array({"bridge/from_ea: gone"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path app = fx.app_dir() / c.name;
    if (c.open_position_with_fresh_report) {
      testing::write_file(app / "data/inbox/execution_report.json", "{}");
      testing::write_file(app / "data/position_lifecycle.json", R"({"positions": [{"ticket": 1}]})");
    }
    Json r = summarize_checks(c.checks, app);
    EXPECT_EQ(r["runtime_mode"], c.mode);
    EXPECT_EQ(r["failures"], c.failures);
    EXPECT_EQ(r["ok"], c.failures.empty());
    EXPECT_EQ(r["failed"], c.failures.size());
    EXPECT_EQ(r["total_checks"], c.checks.size());
  }
}

TEST(StartupGate, PositionsOnlyCountAsListsOfMaps) {
  AppDirFixture fx;
  fs::path app = fx.app_dir();
  testing::write_file(app / "data/runtime_open_guard.json", R"({"position_open": "yes", "positions": {"a": {}}})");
  testing::write_file(app / "data/position_lifecycle.json", R"({"positions_all": [1, "x"]})");
  EXPECT_EQ(collect_bridge_health(app)["position_open"], false);
  testing::write_file(app / "data/runtime_open_guard.json", R"({"position_open": true})");
  EXPECT_EQ(collect_bridge_health(app)["position_open"], true);
}

TEST(StartupGate, StaleExecutionReportIsNoManagementSignal) {
  AppDirFixture fx;
  testing::ClockGuard clock;
  fs::path report = fx.app_dir() / "data/inbox/execution_report.json";
  testing::write_file(report, "{}");
  fs::last_write_time(report, std::chrono::file_clock::from_sys(clock.clock().now() - std::chrono::seconds(301)));
  Json h = collect_bridge_health(fx.app_dir());
  EXPECT_EQ(h["execution_report_ok"], false);
  EXPECT_NEAR(h["execution_report_age_sec"].get<double>(), 301.0, 0.01);
  EXPECT_EQ(h["heartbeat_age_sec"], nullptr);
  EXPECT_EQ(h["management_signal_ok"], false);
}

TEST(StartupGate, SelfHealActionsInFirstOrderWithoutRepeats) {
  AppDirFixture fx;
  Json deploy = check("mt5_bridge/ea_autodeploy", "PASS");
  deploy["metadata"] = {{"bridge_dirs_created", {"a"}}, {"copied", {"x.mq5"}}};
  Json checks = Json::array({check("bridge/to_ea", "FAIL", "m"), deploy, check("bridge/from_ea", "FAIL", "m")});
  EXPECT_EQ(summarize_checks(checks, fx.app_dir())["self_heal_actions"],
            Json::array({"bridge_layout_repair_needed", "bridge_dirs_seeded", "ea_sources_synced"}));
}

TEST(StartupGate, HeartbeatFromTheTerminalFilesFolder) {
  AppDirFixture fx;
  fs::path files = fx.home() / "Common/Files";
  fs::path status = files / "pelmora/bridge/terminal_status.json";
  testing::write_file(status, "{}");
  testing::write_file(fx.app_dir() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
  Json h = collect_bridge_health(fx.app_dir());
  EXPECT_EQ(h["terminal_status_path"], status.string());
  EXPECT_EQ(h["heartbeat_ok"], true);
  EXPECT_EQ(h["management_signal_ok"], true);
  EXPECT_EQ(h["full_trading_ready"], true);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
