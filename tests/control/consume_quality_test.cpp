// The consumer's quality grading of cleaned events.
#include "control/consume/quality_monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.hpp"
#include "support/test_support.hpp"

namespace pelmora::control::consume {
namespace PELMORA_UNITY_ID {

// A complete, well-formed cleaned event `age_s` seconds old.
Json good(double age_s, double volume = 0.01) {
  // With the clock held still, equal arguments give identical events, which count as duplicates.
  // Tests that want distinct events vary the volume along with the age.
  return Json{{"tenant_id", "t"},
              {"ts", base::fmt_utc_z(base::now() - std::chrono::microseconds(static_cast<long long>(age_s * 1e6)))},
              {"side", "BUY"},
              {"symbol", "XAUUSD"},
              {"volume", volume},
              {"pnl", 1.5},
              {"regime", "RANGING"},
              {"confidence", 0.7},
              {"execution_latency_ms", 120}};
}

const Json& check_of(const Json& report, const char* list, const char* field) {
  const Json& l = report[list];
  // The field must be in the list, since the search result is dereferenced unchecked. The
  // reference points into `report`, which has to outlive it.
  return *std::find_if(l.begin(), l.end(), [&](const Json& c) { return c["field"] == field; });
}

bool has_text(const Json& list, const std::string& text) {
  return std::any_of(list.begin(), list.end(), [&](const Json& s) { return s.get<std::string>().find(text) != std::string::npos; });
}

TEST(ConsumerQuality, FormatsAreCheckedByTheirRules) {
  testing::ClockGuard clock;
  Json lower_side = good(10, 0.02);
  lower_side["side"] = "buy";
  Json text_volume = good(20, 0.03);
  // A number written as text passes the volume rule, while the lower-case side fails its own. That
  // leaves one valid side of two, the 50.0% in the alert.
  text_volume["volume"] = "0.5";
  const Json r = quality_report_of({lower_side, text_volume}, "default", 24);
  EXPECT_EQ(check_of(r, "consistency_checks", "side")["valid_count"], 1);
  EXPECT_EQ(check_of(r, "consistency_checks", "side")["invalid_examples"], Json({"side=buy"}));
  EXPECT_EQ(check_of(r, "consistency_checks", "volume")["valid_count"], 2);
  EXPECT_TRUE(has_text(r["alerts"], "字段 'side' 格式正确率 50.0% < 98.0%"));
}

TEST(ConsumerQuality, ANewestEventOlderThanFiveMinutesIsStale) {
  testing::ClockGuard clock;
  // Only the newest event decides: 301 seconds is one past the limit of 300, and the alert names
  // 301 rather than 400.
  const Json r = quality_report_of({good(301), good(400, 0.02)}, "default", 24);
  const Json& f = r["freshness_check"];
  EXPECT_TRUE(f["is_stale"].get<bool>());
  // One second past the limit lands just under 90, so the percentage slips slightly there and does
  // not drop to zero.
  EXPECT_LT(f["freshness_pct"].get<double>(), 90.0);
  EXPECT_GT(f["freshness_pct"].get<double>(), 89.9);
  EXPECT_TRUE(has_text(r["alerts"], "数据陈旧: 最新事件 301秒前, 超过 300.0秒阈值"));
  EXPECT_TRUE(has_text(r["recommendations"], "检查数据上传链路，降低延迟"));
  EXPECT_FALSE(quality_report_of({good(299)}, "default", 24)["freshness_check"]["is_stale"].get<bool>());
}

TEST(ConsumerQuality, TwoEqualEventsInFiveAreAWarning) {
  testing::ClockGuard clock;
  const Json r = quality_report_of({good(10), good(10), good(20, 0.02), good(30, 0.03), good(40, 0.04)}, "default", 24);
  EXPECT_EQ(r["duplicate_count"], 1);
  // Only the extra copy counts, not both members of the pair: 1 of 5 is 20%.
  EXPECT_EQ(r["duplicate_pct"], 20.0);
  // Comparing the whole list also shows that no other check raised an alert, so the WARN comes
  // from the duplicates alone.
  EXPECT_EQ(r["alerts"], Json({"重复率 20.0% 超过 10.0% 阈值"}));
  EXPECT_EQ(r["status"], "WARN");
}

TEST(ConsumerQuality, ManyEventsAreAVolumeAnomalyWithoutAnAlert) {
  testing::ClockGuard clock;
  std::vector<Json> events;
  // One event every 360 seconds puts 240 into the 24 hours, the oldest 86,040 seconds old and
  // still inside. The rising volume keeps them distinct, and the first has age 0, so the data is
  // not stale.
  for (int i = 0; i < 240; ++i) events.push_back(good(i * 360.0, 0.01 * (i + 1)));
  const Json r = quality_report_of(events, "default", 24);
  EXPECT_TRUE(r["volume_check"]["is_anomaly"].get<bool>());
  // 240 events are 24 times an expected 10: (240 - 10) / 10 = 2300%.
  EXPECT_EQ(r["volume_check"]["deviation_pct"], 2300.0);
  EXPECT_EQ(r["alerts"], Json::array());
  EXPECT_EQ(r["status"], "OK");
}

TEST(ConsumerQuality, NoEventsGradeAsOkWithNothingChecked) {
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  const Json r = generate_quality_report("default", 24);
  // The status is OK although the score is 0.0, so the score alone does not tell an empty period
  // from a bad one; the null checks below do.
  EXPECT_EQ(r["status"], "OK");
  EXPECT_EQ(r["overall_score"], 0.0);
  EXPECT_TRUE(r["freshness_check"].is_null());
  EXPECT_TRUE(r["volume_check"].is_null());
  EXPECT_EQ(r["field_checks"], Json::array());
}

TEST(ConsumerQuality, ReadsOnlyRecentEventsOfTheMonthFolders) {
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  testing::write_file(cleaned_dir() / month_name(base::now()) / "x.ndjson",
                      good(60).dump() + "\n" + good(3 * 3600.0, 0.02).dump() + "\nnot json\n");
  // This event is recent enough for both windows, but its folder is not named as a month, so it
  // must not be counted.
  testing::write_file(cleaned_dir() / "notamonth" / "x.ndjson", good(60, 0.05).dump() + "\n");
  // Two hours cover the event of 60 seconds but not the one of three hours; the 24-hour call below
  // covers both. The line that is not JSON is skipped each time.
  EXPECT_EQ(generate_quality_report("default", 2)["total_events"], 1);
  EXPECT_EQ(generate_quality_report("default", 24)["total_events"], 2);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control::consume
