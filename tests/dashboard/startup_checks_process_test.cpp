// The dashboard's start-up run of the check table: a damaged baseline rule
// file is reported with its fix text in the per-user folder's log.
#include <gtest/gtest.h>

#include "support/engine_process.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

using testing::EngineProcess;

TEST(DashboardStartupChecks, DamagedBaselineRulesAreReportedWithTheirFix) {
  EngineProcess e;
  std::filesystem::create_directories(e.root() / "bridge/Files/pelmora/bridge");
  testing::write_file(e.app() / "config/risk_governor_rules.json", "{}");
  testing::write_file(e.app() / "config/strategy_rules_v3.json", "{\"strategies\": [");
  e.start();
  ASSERT_TRUE(e.wait_ready());
  e.stop();
  const std::string report = testing::read_file(e.home() / "Pelmora/logs/health_check.log");
  EXPECT_EQ(report.rfind("Health Check ", 0), 0u);
  EXPECT_NE(report.find("\n[FAIL] config: 配置文件缺失或损坏。请重新从安装包复制 config/ 目录。\n"), std::string::npos)
      << report;
  EXPECT_EQ(report.find("[FAIL] mt5_bridge"), std::string::npos) << report;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
