// The latency monitor's tool on the built executable: its figures live only
// in the process that feeds the monitor, so a process of its own reports no
// cycles; the service level comes from --sla or LATENCY_SLA_MS.
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class LatencyTool : public ::testing::Test {
 protected:
  base::CompletedProcess tool(const std::vector<std::string>& args, const std::string& sla_setting = "") {
    fs::create_directories(tmp / "work");
    base::EnvMap e{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", (tmp / "app").string()},
                   {"PMR_SUBPROCESS", "1"}};
    if (!sla_setting.empty()) e["LATENCY_SLA_MS"] = sla_setting;
    std::vector<std::string> argv{PELMORA_ENGINE_PATH, "latency_monitor.tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    o.env = &e;
    o.cwd = tmp / "work";
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60.0;
    return base::run(argv, o);
  }
  testing::TempDir tmp;
};

TEST_F(LatencyTool, StatusOfAFreshProcessAndTheLevelItRuns) {
  const auto status = tool({"--status"});
  ASSERT_EQ(status.returncode, 0) << status.err;
  EXPECT_EQ(Json::parse(status.out), (Json{{"cycles", 0}, {"is_running", true}}));

  struct Case {
    std::vector<std::string> args;
    std::string setting;
    std::string line;
  } cases[] = {
      {{}, "", "LatencyMonitor running. SLA: 500ms, P99 threshold: 600ms\n"},
      {{"--sla", "300"}, "", "LatencyMonitor running. SLA: 300ms, P99 threshold: 360ms\n"},
      {{}, "250", "LatencyMonitor running. SLA: 250ms, P99 threshold: 300ms\n"},
      {{"--sla", "400"}, "250", "LatencyMonitor running. SLA: 400ms, P99 threshold: 480ms\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = tool(c.args, c.setting);
    EXPECT_EQ(r.returncode, 0) << r.err;
    EXPECT_EQ(r.out, c.line);
  }
  const auto daily = tool({"--daily"});
  EXPECT_EQ(daily.returncode, 0);
  EXPECT_FALSE(fs::exists(tmp / "app" / "logs" / "daily_reports"));  // nothing measured, nothing written
  EXPECT_EQ(tool({"--sla", "soon"}).returncode, 2);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
