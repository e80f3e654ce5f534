// The scheduled scripts' messages and the weekend training run with a
// scripted trainer.
#include "maintenance/scheduled_scripts.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/file_io.hpp"
#include "support/test_support.hpp"

namespace pelmora::maintenance {
namespace PELMORA_UNITY_ID {

// Checks the cron messages by fragments of their text, and the weekend training run by the record
// and report it leaves. The message tests pass hand-made targets through a payload builder and
// then a formatter, so a fragment proves both steps at once. The WeekendRun fixture replaces the
// trainer with a function that notes its command and may write statistics; the result file left by
// one run decides whether the next one trains again.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CronMessages, DailySummaryLines) {
  // Every entry of want is one fragment the finished message must hold. In the threshold case a
  // limit of 0 counts as not set, so 10.00% and 85.00% appear, and a current value of 3.456 is
  // shown as 3.46.
  struct Case {
    const char* name;
    Json day;
    Json gates;
    std::vector<std::string> want;
  } cases[] = {
      {"a flat day is up", Json{{"realized_pnl", 0}}, Json::object(), {"[UP] Pelmora - 每日摘要", "$+0.00"}},
      {"a loss of 3", Json{{"realized_pnl", -3}}, Json::object(), {"[DOWN] Pelmora", "• 日已实现盈亏: $-3.00"}},
      {"a gain of 12.5", Json{{"realized_pnl", 12.5}}, Json::object(), {"[UP] Pelmora", "$+12.50"}},
      {"thresholds 0 take their defaults",
       Json::object(),
       Json{{"all_passed", false},
            {"max_drawdown_pct", {{"current", 3.456}, {"threshold", 0}}},
            {"autonomy_rate_pct", {{"current", 90}, {"threshold", 0}}}},
       {"• 状态: WATCH", "• 回撤门禁: 3.46% <= 10.00%", "• 自治门禁: 90.00% >= 85.00%"}},
      {"closed_trades when the count is absent",
       Json{{"closed_trades", 4}},
       Json{{"all_passed", true}},
       {"• 平仓笔数: 4", "• 状态: PASS"}},
      {"rates and flags",
       Json{{"win_rate_pct", 66.666}, {"profit_factor", 1.5}, {"manual_intervention_flag", true}},
       Json::object(),
       {"• 胜率: 66.7%", "• 盈亏比(PF): 1.50", "• 人工干预标记(当日): 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json targets{{"window_day", c.day}, {"gates", c.gates}};
    const std::string m = format_daily_message(build_daily_payload(targets, "shadow"));
    for (const auto& w : c.want) EXPECT_TRUE(has(m, w)) << w << "\n" << m;
    EXPECT_TRUE(has(m, "• 当前模式: shadow\n"));
    EXPECT_TRUE(has(m, "\n\n[CLOCK] 报告时间: ")) << m;
  }
  // Windows that are not maps count as empty.
  const std::string bare = format_daily_message(build_daily_payload(Json{{"window_day", 5}, {"gates", "x"}}, "full"));
  EXPECT_TRUE(has(bare, "• 平仓笔数: 0")) << bare;
  EXPECT_TRUE(has(bare, "• 当前模式: full")) << bare;
}

TEST(CronMessages, WeeklyReportShowsTheMonthWindowItself) {
  // The drawdown differs on purpose, 4.5 in the month window and 9 in the gates: the report must
  // show 4.50, taking no more than the limit from the gates. That limit is 0 and so becomes 10.00,
  // and the autonomy limit, which is absent, becomes 85.00.
  const Json targets{
      {"window_week", {{"realized_pnl", -15}, {"closed_trades", 4}, {"consecutive_loss_max", 2}}},
      {"window_month", {{"max_drawdown_pct", 4.5}, {"autonomy_rate_pct", 80}, {"manual_trade_days_count", 1}}},
      {"gates", {{"max_drawdown_pct", {{"current", 9}, {"threshold", 0}}}}}};
  const std::string m = format_weekly_message(build_weekly_payload(targets));
  for (const char* w : {"[STATS] Pelmora - 每周摘要\n\n[UP] 本周汇总", "• 周已实现盈亏: $-15.00", "• 周平仓笔数: 4",
                        "• 周最大连亏: 2", "• 月回撤: 4.50% / 阈值<= 10.00%", "• 月自治率: 80.00% / 阈值>= 85.00%",
                        "• 月人工干预交易日: 1", "• 月自主交易日: 0"})
    EXPECT_TRUE(has(m, w)) << w << "\n" << m;
}

TEST(CronMessages, PromotionModeFromTheDefaultTenant) {
  testing::TempDir root;
  // With no state file at all the mode is already "shadow"; the loop below adds that an empty mode
  // and a JSON text cut short end the same way.
  EXPECT_EQ(load_promotion_mode(root.path()), "shadow");
  const fs::path file = root / "tenants/default/ops/runtime_state.json";
  for (auto [text, want] :
       std::vector<std::pair<std::string, std::string>>{{R"({"promotion_mode": "canary_10pct"})", "canary_10pct"},
                                                        {R"({"promotion_mode": ""})", "shadow"},
                                                        {R"({"promotion_mode": )", "shadow"}}) {
    testing::write_file(file, text);
    EXPECT_EQ(load_promotion_mode(root.path()), want) << text;
  }
}

// Holds one WeekendBacktest wired to a scratch root. A test sets trainer_code and stats_written
// before run() to choose how the training ends, then reads the outcome from record(), the captured
// output and the number of commands.
class WeekendRun : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::ostringstream out;
  std::vector<std::vector<std::string>> commands;
  int trainer_code = 0;
  // Empty means the trainer leaves no statistics file behind, which is a different outcome from a
  // failing return code.
  std::optional<Json> stats_written;
  WeekendBacktest w;

  void SetUp() override {
    w.app_root = tmp / "root";
    w.logs_dir = tmp / "root/logs";
    w.day = "20261219";
    w.trainer_command = {"engine", "--train"};
    w.out = &out;
    // The checks of folder and log sit inside the replacement, so they are repeated on every start
    // of the trainer. The lambda reads the fixture's members when called, so a test can change
    // them between two runs.
    w.run_trainer = [this](const std::vector<std::string>& cmd, const fs::path& cwd, const fs::path& log) {
      commands.push_back(cmd);
      EXPECT_EQ(cwd, tmp / "root");
      EXPECT_EQ(log, tmp / "root/logs/weekend_backtest.log");
      if (stats_written) testing::write_file(tmp / "root/data/offline/offline_stats.json", stats_written->dump());
      return trainer_code;
    };
  }
  Json record() { return testing::read_json_file(w.result_file()); }
};

TEST_F(WeekendRun, AFailedRunLeavesItOpenForTheNextStart) {
  trainer_code = 1;
  // run() answers 0 although the trainer failed; the failure shows in the record, whose
  // "completed" flag stays false.
  ASSERT_EQ(w.run(), 0);
  EXPECT_EQ(record()["completed"], false);
  EXPECT_EQ(record()["return_code"], 1);
  const std::string report = out.str();
  for (const char* line :
       {"Trades: 0\n", "Win Rate: 0.00%\n", "PnL: $+0.00\n", "Score: 0.00\n", "EMA: ?/?\n", "SL/TP: ? / ? ATR\n"})
    EXPECT_TRUE(has(report, line)) << line << report;
  EXPECT_TRUE(has(report, "Report: " + (tmp / "root/logs/weekend_backtest.log").string() + "\n")) << report;
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0],
            (std::vector<std::string>{"engine", "--train", "--output-dir", (tmp / "root/data/offline").string()}));

  // No statistics after a clean exit: still open.
  trainer_code = 0;
  ASSERT_EQ(w.run(), 0);
  // A second command proves that the record of the failed run did not hold this start back.
  EXPECT_EQ(commands.size(), 2u);
  EXPECT_EQ(record()["detail"], "offline_stats.json 未生成");
  EXPECT_EQ(record()["completed"], false);

  // A completed run: the next start skips at once.
  stats_written = Json{{"total_trades", 12},
                       {"win_rate", 58.333},
                       {"total_pnl", -4.5},
                       {"score", 1.234},
                       {"best_params", {{"ema_short", 9}, {"ema_long", 21}, {"sl_atr", 1.5}, {"tp_atr", 3.0}}}};
  // The earlier reports are dropped from the stream, so the lines looked for next can only come
  // from this run.
  out.str("");
  ASSERT_EQ(w.run(), 0);
  EXPECT_EQ(record()["completed"], true);
  EXPECT_EQ(record()["return_pct"], 0);
  for (const char* line : {"Trades: 12\n", "Win Rate: 58.33%\n", "PnL: $-4.50\n", "Score: 1.23\n", "EMA: 9/21\n",
                           "SL/TP: 1.5 / 3.0 ATR\n"})
    EXPECT_TRUE(has(out.str(), line)) << line << out.str();
  EXPECT_TRUE(has(out.str(), "Report: " + (tmp / "root/data/offline/offline_stats.json").string())) << out.str();
  out.str("");
  ASSERT_EQ(w.run(), 0);
  // Still three commands after the fourth run(): the completed record ended it before the trainer
  // was reached.
  EXPECT_EQ(commands.size(), 3u);
  EXPECT_TRUE(has(out.str(), "周末回测今日已完成，跳过")) << out.str();
  EXPECT_FALSE(has(out.str(), "[Weekend Backtest]"));
}

TEST_F(WeekendRun, DamagedRecordsAndStatistics) {
  // A damaged record counts as not yet run.
  testing::write_file(w.result_file(), "{\"completed\": tr");
  // Statistics without "best_params" still complete the run: the record gets an empty object and
  // the report prints question marks for the parameters.
  stats_written = Json{{"total_trades", 3}};
  ASSERT_EQ(w.run(), 0);
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_EQ(record()["best_params"], Json::object());
  EXPECT_TRUE(has(out.str(), "EMA: ?/?")) << out.str();

  // Damaged statistics end the run with an error after the progress record.
  testing::write_file(w.result_file(), "{}");
  // The fake trainer must write nothing this time, or it would replace the damaged statistics
  // planted on the next line.
  stats_written.reset();
  testing::write_file(tmp / "root/data/offline/offline_stats.json", "{oops");
  EXPECT_THROW(w.run(), std::runtime_error);
  EXPECT_EQ(record()["step"], "running");
  EXPECT_EQ(record()["detail"], "执行 30 天 5m 离线训练");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::maintenance
