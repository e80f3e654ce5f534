// The upload monitor over the metrics journal, and the batch quality verdict.
#include "control/upload/upload_monitor.hpp"

#include <gtest/gtest.h>

#include "base/ndjson.hpp"
#include "control/upload/upload_files.hpp"
#include "support/test_support.hpp"

namespace pelmora::control::upload {
namespace PELMORA_UNITY_ID {

// Checks how lines of the metrics journal become an alert level and alert texts, and how
// validate_batch judges a set of rows. Journal tests append metrics dated back from a guarded
// clock, then call get_pipeline_status and check_and_alert over the same journal; raised alerts go
// to a second journal. Batch tests start from rows that pass and spoil chosen ones.
class Monitor : public ::testing::Test {
 protected:
  void metric(const std::string& key, double seconds_ago, const std::string& category = "uploader") {
    // Converted to whole microseconds, so fractions of a second survive: 0.5 becomes 500,000.
    const auto t = base::now() - std::chrono::microseconds(static_cast<long long>(seconds_ago * 1e6));
    base::append_ndjson(metrics_journal_path(),
                        Json{{"ts", base::fmt_iso_utc(t)}, {"category", category}, {"key", key}, {"value", 1}});
  }
  // All lines are dated 60 seconds back, well inside the ten-minute window.
  void batches(int uploads, int failures) {
    for (int i = 0; i < uploads; ++i) metric("batch_uploaded", 60);
    for (int i = 0; i < failures; ++i) metric("batch_failed", 60);
  }
  testing::AppDirFixture dirs;
  testing::ClockGuard clock;
};

// Both rate and count matter. 1 failure in 5 and 2 in 10 are both 20%, but only the second raises
// an alert. 3 in 100 is a WARN without an alert, and 5 failures make an ERROR even at 5%.
TEST_F(Monitor, TheAlertLevelFollowsFailuresInTheWindow) {
  struct Case {
    int uploads, failures;
    const char* level;
    std::vector<std::string> alert_heads;
  } cases[] = {
      {4, 1, "WARN", {}},
      {97, 3, "WARN", {}},
      {95, 5, "ERROR", {"[ALERT ERROR] Data pipeline: 5 upload failures in last 10min."}},
      {8, 2, "WARN", {"[ALERT WARN] Data pipeline error rate: 20.0% (2/10 batches failed) in last 10min"}},
      {0, 0, "OK", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " in " + std::to_string(c.uploads + c.failures));
    fs::remove(metrics_journal_path());
    batches(c.uploads, c.failures);
    const Json status = get_pipeline_status();
    EXPECT_EQ(status["alert_level"], c.level);
    EXPECT_EQ(status["metrics"]["total"], c.uploads + c.failures);
    const auto alerts = check_and_alert();
    ASSERT_EQ(alerts.size(), c.alert_heads.size());
    for (std::size_t i = 0; i < alerts.size(); ++i) EXPECT_EQ(alerts[i].rfind(c.alert_heads[i], 0), 0u) << alerts[i];
  }
  // Only the metrics journal is removed between cases, so this counts the alerts of all of them:
  // one each from the third and fourth.
  EXPECT_EQ(base::read_ndjson(alerts_journal_path()).size(), 2u);
}

TEST_F(Monitor, ChunkedSubmissionsAloneCountAsNothingAndOldLinesFallOut) {
  for (int i = 0; i < 4; ++i) metric("batch_async_submitted", 30);
  // 660 seconds ago is outside the 600-second window.
  metric("batch_failed", 11 * 60);
  // Adds a line cut off in the middle and a failure without a timestamp; neither may count or stop
  // the reading.
  testing::write_file(metrics_journal_path(),
                      testing::read_file(metrics_journal_path()) + "{\"ts\": \"half\n{\"key\": \"batch_failed\"}\n");
  Json status = get_pipeline_status();
  EXPECT_EQ(status["alert_level"], "OK");
  EXPECT_EQ(status["metrics"]["uploads"], 0);
  EXPECT_EQ(status["metrics"]["failures"], 0);
  // With no upload in the journal the lag is 0.0, not an unknown value.
  EXPECT_EQ(status["freshness_lag_sec"], 0.0);
  metric("batch_uploaded", 90);
  status = get_pipeline_status();
  EXPECT_NEAR(status["freshness_lag_sec"].get<double>(), 90.0, 0.01);
  // Personal data raises an ERROR alert by itself, with no failure in the window.
  metric("pii_detected", 5, "pipeline");
  const auto alerts = check_and_alert();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].rfind("[ALERT ERROR] Data pipeline: PII data detected in 1 batch(es).", 0), 0u);
}

Json good_row(int i) {
  return Json{{"ts", base::fmt_iso_utc(base::now())},
              {"pnl", 10.0 + i},
              {"exit", 2350.0},
              {"side", "BUY"},
              {"entry", 2345.0},
              {"symbol", "XAUUSD"},
              {"volume", 0.02}};
}

// The share itself still passes. For volume, 1 of 10 (10%) passes and 2 of 10 fail; for pnl, 1 of
// 20 (5%) passes and 1 of 19 (about 5.3%) fails.
TEST_F(Monitor, OutliersFailTheBatchOnlyAboveTheirShare) {
  struct Case {
    int rows;
    int volume_outliers;
    int pnl_outliers;
    bool passed;
  } cases[] = {{10, 1, 0, true}, {10, 2, 0, false}, {20, 0, 1, true}, {19, 0, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows");
    std::vector<Json> rows;
    for (int i = 0; i < c.rows; ++i) rows.push_back(good_row(i));
    for (int i = 0; i < c.volume_outliers; ++i) rows[i]["volume"] = 12.0;
    for (int i = 0; i < c.pnl_outliers; ++i) rows[i]["pnl"] = -60000.0;
    const Json v = validate_batch(rows);
    EXPECT_EQ(v["passed"], c.passed) << v["blocked_reasons"];
    // An outlier is listed as a pair of row index and value.
    if (c.volume_outliers) EXPECT_EQ(v["checks"]["volume_sanity"]["outliers"][0], Json::array({0, 12.0}));
  }
}

TEST_F(Monitor, SchemaStalenessAndEmptyBatches) {
  EXPECT_EQ(validate_batch({})["blocked_reasons"], Json::array({"empty_batch"}));
  std::vector<Json> rows;
  for (int i = 0; i < 25; ++i) rows.push_back(good_row(i));
  rows[20].erase("symbol");
  // One row an hour old gives a lag of 3600 seconds, though the other 24 carry the current time.
  rows[24]["ts"] = base::fmt_iso_utc(base::now() - std::chrono::hours(1));
  Json v = validate_batch(rows, 30);
  // Staleness and too few events are listed as reasons but do not fail the batch, so a caller has
  // to read passed and not just look for an empty list.
  EXPECT_EQ(v["passed"], true);
  EXPECT_EQ(v["blocked_reasons"], Json::array({"stale_data: lag=3600s > 300s", "insufficient_events: 25 < 30"}));
  // A text in a numeric field and a prohibited field do fail it, and their reasons come first.
  rows[3]["pnl"] = "lots";
  rows[3]["Email"] = "a@b.cc";
  v = validate_batch(rows);
  EXPECT_EQ(v["passed"], false);
  EXPECT_EQ(v["blocked_reasons"][0], "schema_validation_failed: invalid_numeric:pnl='lots'");
  EXPECT_EQ(v["blocked_reasons"][1], "pii_detected: Event 3: prohibited field 'Email' detected");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control::upload
