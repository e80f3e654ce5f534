// The scheduled scripts through the built executable: the summaries over the
// storage root, one autonomy cycle, and the weekend training against a
// loopback stand-in of the public history service.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "evolution/training_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Runs the cron tools through the built executable in a temporary application folder, with a
// loopback server in place of the history service. SetUp writes a basic configuration, and a test
// may call settings again before its first tool run to add keys. Each tool call is a separate
// process, so state passes between runs through files under the folder alone, and the tests check
// printed text, the log and the JSON records.
class CronScriptRun : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::FakeHttpServer history;
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", (tmp / "app").string()},
                   {"DATA_SERVER_URL", "http://127.0.0.1:9"},
                   {"PMR_SUBPROCESS", "1"}};

  void SetUp() override {
    fs::create_directories(tmp / "home");
    settings(Json::object());
  }
  // The parameter is a copy, so the two history keys are added without changing the caller's
  // object. A retry pause of 0 keeps the failing run below from waiting between attempts.
  void settings(Json extra) {
    extra["history_service_base_url"] = history.base_url();
    extra["training_history_retry_pause_s"] = 0;
    testing::write_file(tmp / "app/app_config.json", extra.dump());
  }
  base::CompletedProcess tool(const std::string& name) {
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 240;
    // The suffix is added here: cron_daily_summary runs as cron_daily_summary.tool.
    return base::run({PELMORA_ENGINE_PATH, name + ".tool"}, o);
  }
  fs::path logs() const { return tmp / "app/logs"; }
  Json weekend_record() const {
    // The trailing underscore matters: weekend_backtest.log lies in the same folder and must not
    // be parsed as the record. The first match is returned, which relies on there being a single
    // day record.
    for (const auto& e : fs::directory_iterator(logs()))
      if (e.path().filename().string().starts_with("weekend_backtest_")) return testing::read_json_file(e.path());
    // A null result makes the checks on completed fail, since null equals neither true nor false.
    return Json();
  }
};

TEST_F(CronScriptRun, SummariesReadTheGoalGatesAndTheDefaultTenant) {
  // Both targets are 0, yet the summary is expected to show limits of 10.00% and 85.00%, so a zero
  // target must not be used as the gate.
  settings(Json{{"goal_targets", {{"max_drawdown_pct", 0}, {"autonomy_rate_pct", 0}}}});
  auto daily = tool("cron_daily_summary");
  ASSERT_EQ(daily.returncode, 0) << daily.out << daily.err;
  // The last two strings start at the percent sign, leaving the measured value before it out of
  // the comparison.
  for (const char* w : {"[UP] Pelmora - 每日摘要", "• 当前模式: shadow", "% <= 10.00%", "% >= 85.00%"})
    EXPECT_NE(daily.out.find(w), std::string::npos) << w << "\n" << daily.out;

  // The run above had no such file and printed shadow; the same command must now print paper.
  testing::write_file(tmp / "app/tenants/default/ops/runtime_state.json", R"({"promotion_mode": "paper"})");
  daily = tool("cron_daily_summary");
  EXPECT_NE(daily.out.find("• 当前模式: paper"), std::string::npos) << daily.out;

  auto weekly = tool("cron_weekly_report");
  ASSERT_EQ(weekly.returncode, 0) << weekly.out << weekly.err;
  EXPECT_NE(weekly.out.find("• 月回撤: 0.00% / 阈值<= 10.00%"), std::string::npos) << weekly.out;
}

TEST_F(CronScriptRun, AutonomyCyclePrintsItsResultAsOneLine) {
  auto r = tool("cron_autonomy_cycle");
  ASSERT_EQ(r.returncode, 0) << r.out << r.err;
  // Trimming first keeps a final newline from producing an empty last element. Just the last line
  // is parsed, so earlier output does not matter.
  const auto lines = base::split(base::trim(r.out), '\n');
  ASSERT_FALSE(lines.empty());
  const Json payload = Json::parse(lines.back());
  EXPECT_EQ(payload["source"], "cron_autonomy_cycle");
  EXPECT_EQ(payload["tenant_id"], "default");
  EXPECT_TRUE(fs::exists(tmp / "app/logs/autonomy_loop_latest.json"));
}

TEST_F(CronScriptRun, WeekendTrainingRunsUntilADayCompletes) {
  // The history service fails, yet the script itself must exit with 0; the failure shows in the
  // record's completed and return_code.
  history.set_fallback({503, "{}"});
  auto failed = tool("cron_weekend_full_backtest");
  ASSERT_EQ(failed.returncode, 0) << failed.out << failed.err;
  EXPECT_NE(failed.out.find("Trades: 0\n"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("Report: " + (logs() / "weekend_backtest.log").string() + "\n"), std::string::npos)
      << failed.out;
  EXPECT_EQ(weekend_record()["completed"], false);
  EXPECT_NE(weekend_record()["return_code"], 0);

  // The stored record says completed is false, so a second run on the same day has to train again,
  // now with 1200 bars to work on.
  history.set_fallback({200, evolution::fixture::chart_answer(evolution::fixture::walk_bars(1200))});
  auto done = tool("cron_weekend_full_backtest");
  ASSERT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("执行: "), std::string::npos) << done.out;
  const fs::path stats = tmp / "app/data/offline/offline_stats.json";
  // After a completed run the report line names the statistics file, where the failed run named
  // the log.
  EXPECT_NE(done.out.find("Report: " + stats.string() + "\n"), std::string::npos) << done.out;
  EXPECT_EQ(weekend_record()["completed"], true) << weekend_record().dump(2);
  // Compared with the trainer's own file, so the test does not depend on how many trades the bars
  // produce.
  EXPECT_EQ(weekend_record()["total_trades"], testing::read_json_file(stats)["total_trades"]);
  // The trainer's output goes to the weekend log, both runs kept.
  const std::string log = testing::read_file(logs() / "weekend_backtest.log");
  // This message comes from the first run, so finding it after the second shows that the log was
  // not overwritten.
  EXPECT_NE(log.find("错误: 无法获取 GC=F 数据"), std::string::npos) << log;

  // Counted before the third run; an unchanged count afterwards proves the skip happens without
  // asking the history service.
  const std::size_t asked = history.requests().size();
  auto skipped = tool("cron_weekend_full_backtest");
  ASSERT_EQ(skipped.returncode, 0);
  EXPECT_NE(skipped.out.find("周末回测今日已完成，跳过"), std::string::npos) << skipped.out;
  EXPECT_EQ(history.requests().size(), asked);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
