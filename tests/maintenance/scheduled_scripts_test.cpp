// The scheduled scripts' messages from goal-target payloads.

#include "maintenance/scheduled_scripts.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace pelmora::maintenance {
namespace PELMORA_UNITY_ID {

TEST(ScheduledScripts, DailyMessageDefaultsAndMarks) {
  struct Case {
    const char* payload;
    const char* line;
  } cases[] = {
      {R"({"window_day": {"realized_pnl": 0}})", "[UP] Pelmora - 每日摘要\n"},
      {R"({"window_day": {"realized_pnl": -3}})", "[DOWN] Pelmora - 每日摘要\n"},
      {R"({"window_day": {"realized_pnl": 12.5}})", "• 日已实现盈亏: $+12.50\n"},
      {R"({"window_day": {"realized_pnl": -3}})", "• 日已实现盈亏: $-3.00\n"},
      {R"({"window_day": {"closed_trades": 4}})", "• 平仓笔数: 4\n"},
      {R"({"window_day": {"closed_trade_count": 2, "closed_trades": 4}})", "• 平仓笔数: 2\n"},
      {R"({"gates": {"max_drawdown_pct": {"current": 1.5, "threshold": 0}}})", "• 回撤门禁: 1.50% <= 10.00%\n"},
      {R"({"gates": {"autonomy_rate_pct": {"current": 90, "threshold": 0}}})", "• 自治门禁: 90.00% >= 85.00%\n"},
      {R"({"gates": {"all_passed": true}})", "• 状态: PASS\n"},
      {R"({"gates": []})", "• 状态: WATCH\n"},
      {R"({"promotion_mode": "canary", "generated_at": "2026-03-10 08:00"})",
       "• 当前模式: canary\n• 人工干预标记(当日): 0\n\n[CLOCK] 报告时间: 2026-03-10 08:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_NE(format_daily_message(Json::parse(c.payload)).find(c.line), std::string::npos)
        << format_daily_message(Json::parse(c.payload));
  }
}

TEST(ScheduledScripts, WeeklyMessageShowsTheMonthWindowAgainstTheThresholds) {
  const std::string text = format_weekly_message(Json::parse(
      R"({"window_week": {"realized_pnl": 40, "closed_trades": 4, "consecutive_loss_max": 3},
          "window_month": {"max_drawdown_pct": 2.5, "autonomy_rate_pct": 91, "manual_trade_days_count": 1},
          "gates": {"max_drawdown_pct": {"current": 9, "threshold": 8}}})"));
  for (const char* line :
       {"• 周已实现盈亏: $+40.00\n", "• 周平仓笔数: 4\n", "• 周最大连亏: 3\n", "• 月回撤: 2.50% / 阈值<= 8.00%\n",
        "• 月自治率: 91.00% / 阈值>= 85.00%\n", "• 月人工干预交易日: 1\n• 月自主交易日: 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

TEST(ScheduledScripts, WeekendReportWithoutParameters) {
  const std::string text = format_weekend_report(Json::parse(R"({"total_trades": 12, "win_rate": 55.5,
      "total_pnl": 30, "score": 1.234, "best_params": {}, "report_file": "/x/stats.json"})"));
  EXPECT_NE(text.find("\n\nTrades: 12\nWin Rate: 55.50%\nPnL: $+30.00\nScore: 1.23\nEMA: ?/?\nSL/TP: ? / ? ATR\n"
                      "Report: /x/stats.json\n"),
            std::string::npos)
      << text;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::maintenance
