// The consumer's analytics: the period read across month folders, the risk
// figures, trade-style buckets, regime change and window anomalies.
#include "control/consume/analytics_engine.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "support/test_support.hpp"

namespace pelmora::control::consume {
namespace PELMORA_UNITY_ID {

// Feeds small hand-built event lists and month files to the consumer's analytics and checks
// figures that can be worked out by hand. Batch analysis reads NDJSON from month folders, while
// the pattern, regime and period functions take events directly. The real-time tests push events
// one at a time into an engine or window that keeps them between calls, so each case needs a new
// one. Times must be valid ISO text, because the parse result is dereferenced unchecked.
base::SysTime at(const char* text) { return *base::parse_iso(text); }

Json event_at(base::SysTime t, double pnl, Json extra = Json::object()) {
  Json e{{"ts", base::fmt_utc_z(t)}, {"side", "BUY"}, {"pnl", pnl}};
  // Extra fields are written last, so they can replace the default ts, side or pnl.
  for (const auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

TEST(ConsumerAnalytics, APeriodAcrossAMonthEndReadsEachMonthFolderOnce) {
  testing::AppDirFixture app;
  testing::ClockGuard clock(at("2026-04-01T09:00:00Z"));
  const auto line = [](const char* ts) { return event_at(at(ts), 1.0).dump() + "\n"; };
  // The period includes both ends: 09:59:59 falls just before it and 10:00:00 counts, as 09:00:00
  // counts in April and 09:00:01 does not. The array line `[1]` is valid JSON but no event and is
  // skipped.
  testing::write_file(cleaned_dir() / "2026-03" / "aaaa.ndjson",
                      line("2026-03-31T09:59:59Z") + line("2026-03-31T10:00:00Z") + line("2026-03-31T23:59:59Z"));
  testing::write_file(cleaned_dir() / "2026-03" / "bbbb.ndjson", line("2026-03-31T12:00:00Z") + "[1]\n");
  testing::write_file(cleaned_dir() / "2026-04" / "aaaa.ndjson", line("2026-04-01T09:00:00Z") + line("2026-04-01T09:00:01Z"));
  AnalyticsEngine engine;
  const Json r = engine.run_batch_analysis(at("2026-03-31T10:00:00Z"), at("2026-04-01T09:00:00Z"));
  // Three of the four come from March, so reading that folder twice would give 7.
  EXPECT_EQ(r["total_events"], 4);
  EXPECT_EQ(r["hourly_distribution"], Json({{"9", 1}, {"10", 1}, {"12", 1}, {"23", 1}}));
}

TEST(ConsumerAnalytics, SharpeRatioAndDrawdownFollowThePnlSeries) {
  testing::ClockGuard clock;
  // The ratios match mean / population deviation * sqrt(252): for {-4, 2} that is -1 / 3 * 15.875
  // = -5.292. A zero deviation divides by 1, so {5, 5} gives 79.373, and a single event gives 0.
  // Drawdown is the largest fall of the running sum from its peak, which starts at 0: {5, -10, 3}
  // runs 5, -5, -2 and falls by 10, and {-4, 2} falls by 4.
  struct Case {
    std::vector<double> pnl;
    double sharpe;
    double drawdown;
  } cases[] = {
      {{5}, 0.0, 0.0},
      {{5, 5}, 79.373, 0.0},
      {{5, -10, 3}, -1.591, 10.0},
      {{-4, 2}, -5.292, 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pnl.size());
    std::vector<Json> events;
    for (std::size_t i = 0; i < c.pnl.size(); ++i)
      events.push_back(event_at(base::now() - std::chrono::minutes(60 - static_cast<int>(i)), c.pnl[i]));
    const Json r = analyze_period(events);
    EXPECT_EQ(r["sharpe_ratio"].get<double>(), c.sharpe);
    EXPECT_EQ(r["max_drawdown"].get<double>(), c.drawdown);
  }
}

TEST(ConsumerAnalytics, HoldingTimesFallIntoTheFirstBucketThatHolds) {
  std::vector<Json> events;
  // Upper limits belong to their bucket: 5 is still scalping and 480 still day trading. The event
  // added without a duration counts as scalping, giving 3 of 6, or 50%.
  for (double d : {3.0, 5.0, 6.0, 480.0, 481.0}) events.push_back(Json{{"duration_min", d}});
  events.push_back(Json::object());
  const Json buckets = detect_pattern(events);
  EXPECT_EQ(buckets["scalping"]["count"], 3);
  EXPECT_EQ(buckets["day_trading"]["count"], 2);
  EXPECT_EQ(buckets["swing"]["count"], 1);
  EXPECT_EQ(buckets["scalping"]["pct"], 50.0);
  EXPECT_EQ(detect_pattern({}), Json::object());
}

TEST(ConsumerAnalytics, ARiseOfTrendEventsIsAStrengtheningWarning) {
  const std::vector<Json> older(10, Json{{"regime", "RANGING"}});
  const std::vector<Json> recent(5, Json{{"regime", "trend"}});
  const Json insight = detect_regime_change(recent, older);
  ASSERT_TRUE(insight.is_object());
  EXPECT_EQ(insight["severity"], "WARN");
  const std::string title = insight["title"];
  // Compares the last bytes of the title; size() counts UTF-8 bytes, not characters.
  EXPECT_EQ(title.substr(title.size() - std::string("增强").size()), "增强");
  EXPECT_EQ(insight["description"], "趋势态占比从 0% 变为 100%");
  // Four recent events are too few for a verdict, even with every one of them a trend.
  EXPECT_TRUE(detect_regime_change(std::vector<Json>(4, Json{{"regime", "trend"}}), older).is_null());
}

TEST(ConsumerAnalytics, TenLosingEventsInTheWindowRaiseTheLowWinRateInsight) {
  testing::ClockGuard clock;
  for (int losing : {9, 10}) {
    SCOPED_TRACE(losing);
    AnalyticsEngine engine;
    std::vector<Json> insights;
    // Each pass overwrites the list, so only the insights returned for the last event are checked:
    // none at the ninth loss, one at the tenth.
    for (int i = 0; i < losing; ++i) insights = engine.process_event(event_at(base::now(), -1.0)).second;
    EXPECT_EQ(insights.size(), losing == 10 ? 1u : 0u);
    if (!insights.empty()) EXPECT_EQ(insights[0]["description"], "30分钟内胜率 0.0%, 建议检查策略参数");
  }
}

TEST(ConsumerAnalytics, TheWindowKeepsThirtyMinutesAndAnEventWithoutTimeArrivesNow) {
  testing::ClockGuard clock;
  RealTimeAnalyzer window;
  window.add_event(event_at(base::now() - std::chrono::minutes(40), 3.0));
  const Json stats = window.add_event(Json{{"pnl", -2.0}});
  EXPECT_EQ(stats["event_count"], 1);
  // The maximum does not go below 0 although the only event left lost 2.0; a 3.0 here would mean
  // that the 40-minute-old event had stayed.
  EXPECT_EQ(stats["max_pnl"], 0.0);
  EXPECT_EQ(stats["min_pnl"], -2.0);
  EXPECT_THROW(window.add_event(Json{{"pnl", "x"}}), std::runtime_error);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control::consume
