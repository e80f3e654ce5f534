// The consumer's reports: the monitoring page, the daily report and the
// CSV export.
#include "control/consume/report_generator.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "control/consume/analytics_engine.hpp"
#include "support/test_support.hpp"

namespace pelmora::control::consume {
namespace PELMORA_UNITY_ID {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ConsumerReports, AnEmptyWindowShowsZeroAndNoWarnings) {
  testing::ClockGuard clock;
  DashboardData d;
  // The figures come from an analyzer that has been given no events, so the page is rendered from
  // the fields get_stats() really returns for an empty window, not from a hand-made object.
  d.window_stats = RealTimeAnalyzer().get_stats();
  const std::string page = render_dashboard(d);
  EXPECT_TRUE(has(page, "class=\"value positive\">$0.00<"));
  EXPECT_TRUE(has(page, ">0.0%<"));
  EXPECT_TRUE(has(page, "暂无预警"));
  EXPECT_TRUE(has(page, "盈亏比</span><span class=\"v\">0.00<"));
}

TEST(ConsumerReports, LatencyClassesHaveInclusiveMiddleBounds) {
  struct Case {
    double latency;
    // The cut points sit at 500 and 1000 ms, and both belong to the middle class: 499 is still
    // positive, 500 and 1000 are neutral, 1001 is negative.
    const char* cls;
  } cases[] = {{499, "positive"}, {500, "neutral"}, {1000, "neutral"}, {1001, "negative"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latency);
    DashboardData d;
    // Just the latency is set, so this also requires render_dashboard to cope with window figures
    // that are absent.
    d.window_stats = Json{{"avg_latency_ms", c.latency}};
    EXPECT_TRUE(has(render_dashboard(d), std::string("class=\"value ") + c.cls + "\">" +
                                             base::format_fixed(c.latency, 0) + "ms<"));
  }
}

TEST(ConsumerReports, TextsFromOutsideAreEscapedOnThePage) {
  DashboardData d;
  d.window_stats = Json::object();
  // The severity is given in capitals because the page must turn it into the lower-case CSS class
  // checked below.
  d.insights = Json::array({Json{{"severity", "ALERT"}, {"title", "<b>t</b>"}, {"description", "a<script>x"}}});
  const std::string page = render_dashboard(d);
  EXPECT_TRUE(has(page, "&lt;b&gt;t&lt;/b&gt;"));
  EXPECT_TRUE(has(page, "a&lt;script&gt;x"));
  EXPECT_FALSE(has(page, "<script>"));
  EXPECT_TRUE(has(page, "class=\"insight alert\""));
  testing::AppDirFixture app;
  // The name passed as third argument is handled differently from page text: one holding "<" is
  // refused with an exception, not escaped.
  EXPECT_THROW(generate_all(empty_batch_report(), Json::object(), "a<b"), std::invalid_argument);
}

TEST(ConsumerReports, DailyReportThresholds) {
  testing::ClockGuard clock;
  Json r = empty_batch_report();
  r["total_events"] = 4;
  // Both values are chosen as boundaries: a win rate of exactly 0.5 already meets its target, and
  // a drawdown of exactly 500 already counts as a risk.
  r["win_rate"] = 0.5;
  r["max_drawdown"] = 500.0;
  // The hour key "9" must come out padded as 09:00, and its 80 events must draw 50 blocks, not 80.
  r["hourly_distribution"] = Json{{"9", 80}};
  const std::string md = render_daily_report(r);
  EXPECT_TRUE(has(md, "| 胜率 | 50.0% | [OK] 达标 |"));
  EXPECT_TRUE(has(md, "| 最大回撤 | $500.00 | [WARN]\xEF\xB8\x8F 风险 |"));
  std::string bar;
  for (int i = 0; i < 50; ++i) bar += "\xE2\x96\x88";
  EXPECT_TRUE(has(md, "| 09:00 |   80 | " + bar + " |\n"));
}

TEST(ConsumerReports, TheCsvWritesOnlyItsSixteenColumns) {
  testing::AppDirFixture app;
  const fs::path path = app.app_dir() / "t.csv";
  // "secret" is no column and must vanish, while the comma inside the regime value forces that
  // field to be quoted.
  export_trades_csv({Json{{"ts", "2026-03-05T10:00:00Z"}, {"side", "BUY"}, {"pnl", 1.5}, {"secret", "x"},
                          {"regime", "a,b"}}},
                    path);
  const std::string text = testing::read_file(path);
  // Rows end in CRLF, so splitting at the line feed leaves a carriage return on each row, which
  // the expected texts include.
  const auto rows = base::split(text, '\n');
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], base::join(csv_columns(), ",") + "\r");
  // Sixteen columns need fifteen separators, not counting the comma inside the quotes. Here ts is
  // column 1, side 4, pnl 9 and regime 10; a trade without a column's value leaves it empty.
  EXPECT_EQ(rows[1], "2026-03-05T10:00:00Z,,,BUY,,,,,1.5,\"a,b\",,,,,,\r");
  EXPECT_FALSE(has(text, "secret"));

  // An uploaded trade names four columns its own way.
  export_trades_csv({Json{{"tenant_id_hash", "0123456789"}, {"seq_id", 7}, {"entry", 2345.5}, {"exit", 2350.0}}}, path);
  // The same path is exported again and row 1 is now the new trade, so an export replaces the file
  // instead of adding to it. The hash lands in column 2, seq_id in 3, entry in 7 and exit in 8.
  EXPECT_EQ(base::split(testing::read_file(path), '\n')[1], ",0123456789,7,,,,2345.5,2350.0,,,,,,,,\r");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control::consume
