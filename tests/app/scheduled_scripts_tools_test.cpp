// The scheduled scripts through the built executable: the daily summary of a
// fresh folder, the autonomy cycle's absence, and the weekend backtest's
// once-a-day record with a trainer whose history service fails.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Runs the scheduled scripts as child processes against a fresh application folder and a history
// server that answers with errors. SetUp writes the server's address into the configuration, and
// tool starts the executable with the given arguments and returns its exit code and output. The
// weekend test follows one day record under the home folder: failed runs leave it open to another
// try, and a completed one makes the script skip.
class ScheduledScriptRun : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path app = tmp / "app";
  // The weekend log and record are looked for below the HOME passed to the child, not below the
  // application folder.
  fs::path user_logs = tmp / "home" / "Pelmora" / "logs";
  testing::FakeHttpServer history;
  // TZ makes the child's local date the UTC date, matching the UTC day the weekend test puts in
  // the record's name.
  base::EnvMap env{{"PATH", "/usr/bin:/bin"},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", app.string()},
                   {"TZ", "UTC"},
                   {"PMR_SUBPROCESS", "1"}};

  void SetUp() override {
    fs::create_directories(tmp / "home");
    history.set_fallback({500, "{}"});
    testing::write_file(app / "app_config.json", Json{{"history_service_base_url", history.base_url()},
                                                      {"training_history_retry_pause_s", 0},
                                                      {"public_quote_base_url", "http://127.0.0.1:9"}}
                                                     .dump());
  }
  // The first argument is the full tool name with its suffix; the executable's path is placed
  // before it.
  base::CompletedProcess tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PELMORA_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120;
    return base::run(argv, o);
  }
};

TEST_F(ScheduledScriptRun, DailySummaryOfAFreshFolderAndTheMissingAutonomyCycle) {
  auto daily = tool({"cron_daily_summary.tool"});
  ASSERT_EQ(daily.returncode, 0) << daily.err;
  // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test.
  EXPECT_EQ(daily.out.rfind("[UP] Pelmora - 每日摘要\n", 0), 0u) << daily.out;
  EXPECT_NE(daily.out.find("• 当前模式: shadow\n"), std::string::npos);

  auto weekly = tool({"cron_weekly_report.tool"});
  ASSERT_EQ(weekly.returncode, 0) << weekly.err;
  EXPECT_EQ(weekly.out.rfind("[STATS] Pelmora - 每周摘要\n", 0), 0u) << weekly.out;

  auto cycle = tool({"cron_autonomy_cycle.tool"});
  // Either outcome is accepted. In both, the whole standard output has to parse as one JSON
  // document, so a stray line around it fails the test.
  if (cycle.returncode != 0) {
    const Json failure = Json::parse(cycle.out);
    EXPECT_EQ(failure["ok"], false);
    EXPECT_FALSE(failure["error"].get<std::string>().empty());
  } else {
    EXPECT_TRUE(Json::parse(cycle.out).is_object());  // the installed cycle's record
  }
}

TEST_F(ScheduledScriptRun, WeekendBacktestRunsAgainAfterAFailureAndSkipsOnceCompleted) {
  // The name is worked out once, so both runs and the skip check have to fall on the same UTC day.
  const fs::path result = user_logs / ("weekend_backtest_" + base::fmt_utc(base::now(), "%Y%m%d") + ".json");
  // The second pass expects the same as the first: a record with completed false must not stop the
  // trainer from being started again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto r = tool({"cron_weekend_full_backtest.tool"});
    ASSERT_EQ(r.returncode, 0) << r.err;
    EXPECT_NE(r.out.find("--train --days 30 --interval 5m --mode train"), std::string::npos) << r.out;
    // With no training result the numbers print as zeros and the parameters as question marks, and
    // the report line points to the log.
    EXPECT_NE(r.out.find("Trades: 0\nWin Rate: 0.00%\nPnL: $+0.00\nScore: 0.00\nEMA: ?/?\nSL/TP: ? / ? ATR\nReport: " +
                         (user_logs / "weekend_backtest.log").string() + "\n"),
              std::string::npos)
        << r.out;
    const Json record = testing::read_json_file(result);
    EXPECT_EQ(record["completed"], false);
    EXPECT_NE(record["return_code"], 0);
  }
  EXPECT_TRUE(fs::exists(user_logs / "weekend_backtest.log"));

  // Replaces the failed record with one holding a single key, so completed alone has to be enough
  // for the skip.
  testing::write_file(result, R"({"completed": true})");
  auto skipped = tool({"cron_weekend_full_backtest.tool"});
  EXPECT_EQ(skipped.returncode, 0);
  EXPECT_NE(skipped.out.find("周末回测今日已完成，跳过"), std::string::npos);
  // The skipping run must not print this marker, which the tool prints when it does go on to
  // train.
  EXPECT_EQ(skipped.out.find("执行: "), std::string::npos);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
