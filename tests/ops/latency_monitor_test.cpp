/*
 * Drives a latency monitor through whole cycles and checks the reports it returns, the records it
 * leaves in the log files and the status it gives. A cycle runs begin, record, complete, and the
 * id handed out by begin has to come back at completion. Stage lengths are passed in as numbers
 * and the clock is moved by hand, so slow cycles, the pause between alerts and the turn of
 * midnight cost no waiting. Log files are read back by name from the folder of the test.
 */
#include "ops/latency_monitor.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/named_thread.hpp"
#include "base/ndjson.hpp"
#include "core/app_paths.hpp"
#include "support/test_support.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class Latency : public ::testing::Test {
 protected:
  // Without this, a level set in the caller's environment would replace the default of 500 ms that
  // the expected numbers rest on.
  Latency() { fx.env().unset("LATENCY_SLA_MS"); }
  std::vector<Json> log(const std::string& name) const { return base::read_ndjson(core::get_logs_dir() / name); }
  // A cycle of one stage lasting `ms`.
  PipelineReport cycle(LatencyMonitor& m, double ms, const std::string& stage = "signal_gen", CycleOutcome o = {}) {
    // The stage times are in seconds: 60 ms goes in as 0.0 to 0.06. The id must be the one begin
    // returned, since completing any other id drops the cycle and reports a total of 0.
    const std::string id = m.begin_pipeline_cycle();
    m.record_stage(stage, 0.0, ms / 1000.0);
    return m.complete_pipeline_cycle(id, o);
  }

  testing::AppDirFixture fx;
  // Lets a test set and advance the time, so that the rest between alerts and midnight come at
  // once.
  testing::ClockGuard clock;
};

// A delay event is due only above the stage's budget: feature_compute at 60 ms exceeds its 50 by
// 10, while exactly 50 gives none. A stage the monitor does not know is held to 500, so warmup at
// 700 is 200 over.
TEST_F(Latency, StagesBudgetsAndTotals) {
  LatencyMonitor m;
  struct Case {
    std::string stage;
    double ms;
    std::optional<Json> delay;  // {budget_ms, excess_ms}
  } cases[] = {
      {"feature_compute", 60, Json{{"budget_ms", 50.0}, {"excess_ms", 10.0}}},
      {"feature_compute", 50, std::nullopt},
      {"signal_gen", 60, std::nullopt},
      {"signal_gen", 520, Json{{"budget_ms", 500.0}, {"excess_ms", 20.0}}},
      {"warmup", 700, Json{{"budget_ms", 500.0}, {"excess_ms", 200.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage + " " + std::to_string(c.ms));
    // The cases share one monitor and one log file, so each is judged by how many events it adds,
    // not by the total.
    const std::size_t before = log("delay_events.ndjson").size();
    const PipelineReport r = cycle(m, c.ms, c.stage);
    const auto events = log("delay_events.ndjson");
    // Has to be an ASSERT: events.back() below would be undefined on an empty vector.
    ASSERT_EQ(events.size(), before + (c.delay ? 1 : 0));
    if (c.delay) {
      EXPECT_EQ(events.back()["budget_ms"], (*c.delay)["budget_ms"]);
      EXPECT_NEAR(events.back()["excess_ms"].get<double>(), (*c.delay)["excess_ms"].get<double>(), 0.011);
      EXPECT_EQ(events.back()["cycle_id"], r.cycle_id);
    }
    EXPECT_NEAR(r.total_ms, c.ms, 0.01);
    // The whole cycle is held to the default 500 ms, apart from the stage's own budget:
    // feature_compute at 60 is late as a stage, yet its cycle passes.
    EXPECT_EQ(r.sla_passed, c.ms <= 500);
  }
  // An unknown stage counts in the total and the metrics file but has no samples.
  const Json status = m.get_status();
  EXPECT_FALSE(status["stage_metrics"].contains("warmup"));
  EXPECT_EQ(status["stage_metrics"]["feature_compute"]["samples"], 2);
  EXPECT_EQ(log("pipeline_latency_metrics.ndjson").size(), 5u);
  EXPECT_EQ(log("pipeline_latency_metrics.ndjson").back()["stage"], "warmup");
  const Json last = cycle(m, 700, "warmup").to_json();
  EXPECT_EQ(last["signal_gen_ms"], 0.0);
  EXPECT_EQ(last["regime"], "UNKNOWN");
}

// The 200 ms recorded under the first id must not leak into the report for pc_other, and cannot be
// recovered later with the right id.
TEST_F(Latency, CompletingAnotherIdDropsTheCycleInProgress) {
  LatencyMonitor m;
  const std::string id = m.begin_pipeline_cycle();
  m.record_stage("execution", 10.0, 10.2);
  const PipelineReport r = m.complete_pipeline_cycle("pc_other");
  EXPECT_EQ(r.total_ms, 0.0);
  EXPECT_TRUE(r.sla_passed);
  EXPECT_EQ(m.complete_pipeline_cycle(id).total_ms, 0.0);  // the cycle is gone
  // A stage outside any cycle is still measured, with an empty cycle id.
  m.record_stage("execution", 10.0, 10.01);
  EXPECT_EQ(log("pipeline_latency_metrics.ndjson").back()["cycle_id"], "");
  // Equality of the whole object shows that neither mismatched completion counted as a cycle, and
  // that the status has no latency or stage fields before the first real one.
  EXPECT_EQ(m.get_status(), (Json{{"cycles", 0}, {"is_running", false}}));
}

TEST_F(Latency, TheP99AlertNeedsTenCyclesAndRestsAMinute) {
  LatencyMonitor m;
  for (int i = 0; i < 8; ++i) cycle(m, 100);
  cycle(m, 900);
  EXPECT_FALSE(m.check_p99());  // nine cycles: never
  cycle(m, 950);
  ASSERT_TRUE(m.check_p99());  // ten: the 99th percentile is the largest total
  auto alerts = log("daily_latency_report.ndjson");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["type"], "SLA_VIOLATION");
  EXPECT_EQ(alerts[0]["p99_latency_ms"], 950.0);
  EXPECT_EQ(alerts[0]["threshold_ms"], 600.0);
  EXPECT_EQ(alerts[0]["alert_count_today"], 1);
  // The refused check at 30 s must not restart the rest: the next one comes 61 s after the first
  // alert but only 31 s after the refusal, and it has to succeed.
  clock.clock().advance(30);
  EXPECT_FALSE(m.check_p99());
  clock.clock().advance(31);
  EXPECT_TRUE(m.check_p99());
  EXPECT_EQ(m.get_status()["alerts_today"], 2);
  EXPECT_EQ(m.get_status()["latency"]["max_ms"], 950.0);

  // Ten cycles are enough samples, so only the higher level of 2000 can keep this monitor silent
  // at 950 ms.
  LatencyMonitor quiet(2000);
  for (int i = 0; i < 10; ++i) cycle(quiet, 950);
  EXPECT_FALSE(quiet.check_p99());
}

TEST_F(Latency, DailyReportOfLatencyAndAccuracy) {
  LatencyMonitor m;
  EXPECT_FALSE(m.produce_daily_report().has_value());  // no cycles: nothing written
  CycleOutcome signal;
  signal.signal_generated = true;
  signal.regime = "TRENDING";
  cycle(m, 100, "signal_gen", signal);
  cycle(m, 700, "signal_gen", signal);
  cycle(m, 200);
  // A VETO is not a signal for the accuracy figures. If it counted, the four GO outcomes below
  // would give 3 filled of 5, or 60 percent, instead of 2 of 4.
  m.record_signal_outcome("c1", "VETO", "FILLED");
  const Json no_go = *m.produce_daily_report();
  EXPECT_EQ(no_go["accuracy"], (Json{{"total_signals", 0}, {"filled", 0}, {"accuracy_pct", 0.0},
                                     {"false_positives", 0}, {"fp_rate_pct", 0.0}}));
  EXPECT_EQ(no_go["regime_breakdown"], (Json{{"TRENDING", {{"total", 2}, {"sla_passed", 1}}}}));
  EXPECT_EQ(no_go["total_cycles"], 3);
  // 100 and 200 ms pass and 700 does not: 2 of 3, rounded to two decimals.
  EXPECT_EQ(no_go["sla_passed_rate_pct"], 66.67);
  EXPECT_EQ(no_go["latency"]["p50_ms"], 200.0);

  for (const char* outcome : {"FILLED", "FILLED", "REJECTED", "SKIPPED"}) m.record_signal_outcome("c", "GO", outcome);
  const Json report = *m.produce_daily_report();
  EXPECT_EQ(report["accuracy"]["accuracy_pct"], 50.0);
  EXPECT_EQ(report["accuracy"]["fp_rate_pct"], 50.0);
  const fs::path file = core::get_logs_dir() / "daily_reports" / ("report_" + report["date"].get<std::string>() + ".json");
  EXPECT_EQ(testing::read_json_file(file), report);
}

TEST_F(Latency, TheDailyReportComesAtTheTurnToMidnightUtc) {
  // 23:59:59 UTC.
  clock.clock().set(base::SysTime(std::chrono::seconds(1'800'000'000 - 1'800'000'000 % 86400 + 86399)));
  LatencyMonitor m;
  // A monitor without cycles writes no report, so midnight would pass unseen without this one.
  cycle(m, 100);
  m.background_step();
  const fs::path reports = core::get_logs_dir() / "daily_reports";
  EXPECT_FALSE(fs::exists(reports));
  clock.clock().advance(1);
  m.background_step();
  EXPECT_TRUE(fs::exists(reports));
  const auto count = std::distance(fs::directory_iterator(reports), fs::directory_iterator());
  clock.clock().advance(1);
  m.background_step();  // still hour 0: no second report
  EXPECT_EQ(std::distance(fs::directory_iterator(reports), fs::directory_iterator()), count);
}

TEST_F(Latency, OneMonitorPerProcessKeepsItsFirstLevel) {
  fx.env().set("LATENCY_SLA_MS", "250");
  EXPECT_EQ(latency_sla_setting(), 250.0);
  fx.env().set("LATENCY_SLA_MS", "fast");
  EXPECT_EQ(latency_sla_setting(), 500.0);
  // The default has to be back before get_monitor is first called, because the level of that first
  // call stays: the later 200 is ignored.
  fx.env().unset("LATENCY_SLA_MS");
  LatencyMonitor& first = get_monitor();
  EXPECT_EQ(&get_monitor(200), &first);
  EXPECT_EQ(get_monitor(200).sla_ms(), 500.0);
  EXPECT_EQ(first.p99_threshold_ms(), 600.0);
  EXPECT_TRUE(first.is_running());
  EXPECT_TRUE(base::ThreadRegistry::instance().find_alive("LatencyMonitor"));
  // The shared monitor outlives the test, so its thread is ended before the fixture goes.
  first.stop();
  EXPECT_FALSE(first.is_running());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
