// One autonomy cycle through the built executable: its records always, the
// data server's upload and parameter sync only when the goal gates pass.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "control/fake_data_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Runs the tool twice in one temporary application folder against one fake data server. The first
// cycle has no ledger and must send no request; the second finds five winning closes and must
// upload them. Folder and server live as long as the test, so files and request counts add up
// across both cycles.
class AutonomyLoopTool : public ::testing::Test {
 protected:
  // Waits for the process to end, so the local `env` outlives the pointer held in `o`. Both
  // streams are piped because the test parses stdout and shows stderr when a cycle fails.
  base::CompletedProcess cycle() {
    base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                     {"HOME", dirs.home().string()},
                     {"PELMORA_APP_DIR", dirs.app_dir().string()},
                     {"PMR_SUBPROCESS", "1"},
                     {"DATA_SERVER_URL", server.base_url()},
                     {"DATA_ASYNC_UPLOAD", "false"}};
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120;
    return base::run({PELMORA_ENGINE_PATH, "autonomy_loop.tool"}, o);
  }
  fs::path logs() const { return dirs.app_dir() / "logs"; }
  // The payload the tool prints last (other steps print progress lines first).
  static Json printed_payload(const std::string& out) {
    // Finds the last line that is just an unindented brace; nested objects are indented and don't
    // match. For "step\n{\n" the match is at 4 and parsing starts at 5, past the newline. With no
    // match, the output may open with the brace itself, so all of it is parsed.
    const auto at = out.rfind("\n{\n");
    return Json::parse(at == std::string::npos ? out : out.substr(at + 1));
  }

  testing::AppDirFixture dirs;
  testing::FakeDataServer server;
};

TEST_F(AutonomyLoopTool, OutwardStepsOnlyWithTheGatesPassed) {
  // No closed trades: the gates fail, nothing leaves the engine.
  auto run = cycle();
  ASSERT_EQ(run.returncode, 0) << run.err;
  Json printed = printed_payload(run.out);
  EXPECT_EQ(printed["source"], "manual");
  EXPECT_EQ(printed["strategy_sync"]["status"], "skipped");
  EXPECT_EQ(printed["goal_gates"]["all_passed"], false);
  EXPECT_EQ(server.http().requests().size(), 0u);
  EXPECT_EQ(testing::read_json_file(logs() / "autonomy_loop_latest.json"), printed);

  // Winning closes by the engine's strategies: both gates pass.
  std::string ledger;
  // One NDJSON line per close, with tickets 8000 to 8004 stamped one to five hours before now, so
  // the rows stay recent whenever the test runs.
  for (int i = 0; i < 5; ++i)
    ledger +=
        Json{
            {"ticket", 8000 + i},     {"order_id", 9100 + i},
            {"side", "BUY"},          {"entry", 2400.0},
            {"exit", 2405.0},         {"pnl", 5.0},
            {"volume", 0.01},         {"regime", "trend_up"},
            {"strategy", "ema_macd"}, {"action", "CLOSE"},
            {"status", "FILLED"},     {"ts", base::fmt_iso_utc(base::from_epoch(base::now_epoch() - 3600.0 * (i + 1)))}}
            .dump() +
        "\n";
  testing::write_file(logs() / "trading_ledger.ndjson", ledger);
  server.set_standing("/api/data/insights/params", {200, R"({"params": {}})"});
  run = cycle();
  ASSERT_EQ(run.returncode, 0) << run.err;
  printed = printed_payload(run.out);
  EXPECT_EQ(printed["goal_gates"]["all_passed"], true) << printed.dump(2);
  // The first cycle sent nothing, so these totals belong to the second alone.
  EXPECT_EQ(server.count("/api/data/insights/params"), 1u);
  EXPECT_EQ(server.count("/api/data/risk_alerts"), 1u);
  EXPECT_GE(server.count("/api/data/health"), 1u);
  EXPECT_EQ(server.trades().size(), 5u);
  EXPECT_EQ(printed["data_pipeline"]["uploaded"], 5);

  // One record per cycle, so index 1 below is the second cycle's event, matched against the
  // payload reassigned after that run.
  EXPECT_EQ(base::read_ndjson(logs() / "autonomy_loop_history.ndjson").size(), 2u);
  const auto events = base::read_ndjson(logs() / "chat_tuning_audit.ndjson");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["category"], "autonomy_loop_notice");
  EXPECT_EQ(events[1]["payload"]["payload"], printed);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
