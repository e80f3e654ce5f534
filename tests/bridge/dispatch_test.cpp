/*
 * Checks how dispatch_execution picks its path from the mode text, then the helpers that shape
 * reports, total the day's stats and attach the parameter snapshot. The first two tests go through
 * the dispatcher; the rest call the helpers directly. A temporary app folder and the manual clock
 * make paths and timestamps exact, so whole lines can be compared as text.
 */
#include <gtest/gtest.h>

#include "bridge/dispatch.hpp"
#include "bridge/execution_report.hpp"
#include "bridge/intent.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::bridge;
using pelmora::testing::write_file;

// File mode takes a report from the inbox only if its signal_id matches the signal's; a missing
// file and another signal's report give the same TIMEOUT. The mode text may be in mixed case.
TEST(DispatchModes, FileMockAndInvalid) {
  pelmora::testing::AppDirFixture app;
  pelmora::testing::ClockGuard clk;
  fs::path inbox = app.app_dir() / "data/inbox/execution_report.json";
  // The id is a number here while the reports hold text, so the match has to work on "42".
  Json sig = {{"signal_id", 42}, {"action", "open"}};

  Json missing = dispatch_execution(sig, "file", "XAUUSD", inbox);
  EXPECT_EQ(base::dump_line(missing), "{\"signal_id\": \"42\", \"status\": \"TIMEOUT\", \"reason\": "
                                      "\"REPORT_FILE_NOT_READY\", \"ts\": \"2027-01-15T08:00:00.000000+00:00\"}");
  write_file(inbox, R"({"signal_id": "41", "status": "FILLED"})");
  EXPECT_EQ(dispatch_execution(sig, "File", "XAUUSD", inbox)["reason"], "REPORT_FILE_NOT_READY");
  write_file(inbox, R"({"signal_id": "42", "status": "FILLED", "x": 1})");
  // A matching report is handed back as it stands, unknown fields included, with no timestamp or
  // latency added.
  EXPECT_EQ(dispatch_execution(sig, "file", "XAUUSD", inbox), (Json{{"signal_id", "42"}, {"status", "FILLED"}, {"x", 1}}));
  EXPECT_EQ(dispatch_execution(sig, "file", "XAUUSD", std::nullopt)["reason"], "REPORT_FILE_NOT_READY");

  // Mock mode compares the action exactly: "OPEN" is acknowledged, but "open" falls to RECONCILED
  // like a null action.
  struct Case {
    Json action;
    std::string status;
  } mock_cases[] = {{"open", "RECONCILED"}, {"OPEN", "ACKED"}, {"CLOSE", "ACKED"},
                    {"MODIFY", "ACKED"},    {nullptr, "RECONCILED"}, {"HOLD", "RECONCILED"}};
  for (const auto& c : mock_cases) {
    Json s = {{"signal_id", "m"}, {"action", c.action}};
    Json r = dispatch_execution(s, "mock", "XAUUSD", std::nullopt);
    EXPECT_EQ(r["status"], c.status) << c.action;
    EXPECT_EQ(r["reason"], "MOCK_EXECUTION");
    EXPECT_FALSE(r.contains("latency_ms"));
  }
  // The runs above leave no completed intent, so repeating one of them would not be answered from
  // the store.
  EXPECT_EQ(intent_store().completed_count(), 0u);

  Json paper = dispatch_execution(sig, "paper", "XAUUSD", std::nullopt);
  EXPECT_EQ(paper["status"], "REJECTED");
  EXPECT_EQ(paper["reason"], "INVALID_EXECUTION_MODE");
  EXPECT_FALSE(paper.contains("latency_ms"));
}

TEST(DispatchModes, UpperCaseAdvisorModeSelectsTheAdvisorPath) {
  pelmora::testing::AppDirFixture app;
  pelmora::testing::ClockGuard clk;
  intent_store().clear();
  // HOLD ends before an order is needed, so the advisor path can be recognised by its intent_id
  // without an advisor answering.
  Json s = {{"signal_id", "s"}, {"action", "HOLD"}};
  Json r = dispatch_execution(s, "EA_BRIDGE", "XAUUSD", std::nullopt);
  EXPECT_EQ(r["reason"], "HOLD_NO_ORDER");
  EXPECT_TRUE(r.contains("intent_id"));
  intent_store().clear();
}

TEST(ExecReport, ReportShapeAndProjectRoot) {
  pelmora::testing::AppDirFixture app;
  pelmora::testing::ClockGuard clk;
  // A start time 15 ms back gives latency_ms 15. Extra fields follow ts in their own order, and
  // the null order_id is dropped.
  Json r = make_execution_report("FILLED", "s", "ORDER_FILLED", base::now_epoch_ms() - 15,
                                 Json{{"ticket", 5}, {"order_id", nullptr}, {"intent_id", "i"}});
  EXPECT_EQ(base::dump_line(r), "{\"signal_id\": \"s\", \"status\": \"FILLED\", \"reason\": \"ORDER_FILLED\", "
                                "\"latency_ms\": 15, \"ts\": \"2027-01-15T08:00:00.000000+00:00\", \"ticket\": 5, "
                                "\"intent_id\": \"i\"}");
  pelmora::testing::TempDir other;
  EXPECT_EQ(project_root_from_signal(Json{{"_project_root", other.path().string()}}), other.path());
  // A project root that does not exist is ignored in favour of the app folder, just as when the
  // signal names none.
  EXPECT_EQ(project_root_from_signal(Json{{"_project_root", "/no/such/folder"}}), app.app_dir());
  EXPECT_EQ(project_root_from_signal(Json::object()), app.app_dir());
}

TEST(ExecReport, DayStatsTotals) {
  pelmora::testing::AppDirFixture app;
  pelmora::testing::ClockGuard clk;
  // A day without a log gives an empty object, not a set of zero totals.
  EXPECT_EQ(load_day_stats(app.app_dir()), Json::object());
  log_exec_stat(app.app_dir(), Json{{"status", "FILLED"}, {"latencies_ms", {10}}, {"retries", 1}});
  log_exec_stat(app.app_dir(), Json{{"status", "TIMEOUT"}, {"retries", 0}, {"total", 2}, {"FILLED", 3}});
  // Adds a damaged line and one without a status. The latter raises total to 3 but no status
  // count, and its values still enter the sums: latencies 10 and 99, retries 1 + 0 + 7 = 8.
  write_file(exec_stats_path(app.app_dir()), base::read_text(exec_stats_path(app.app_dir())).value() + "{bad\n" +
                                                 base::dump_line(Json{{"latencies_ms", {99}}, {"retries", 7}}) + "\n");
  Json t = load_day_stats(app.app_dir());
  // One count per line under its status, as the execution metrics count
  // (count-like fields a line carries are not summed); the damaged line is
  // skipped, the one after it counted.
  EXPECT_EQ(t["total"], 3);
  EXPECT_EQ(t["FILLED"], 1);
  EXPECT_EQ(t["TIMEOUT"], 1);
  EXPECT_EQ(t["REJECTED"], 0);
  EXPECT_EQ(t["latencies_ms"], Json({10, 99}));
  EXPECT_EQ(t["retries"], 8);
  EXPECT_EQ(exec_stats_path(app.app_dir()), app.app_dir() / "logs/mt5_exec_stats.20270115.ndjson");
}

TEST(ExecReport, ParameterSnapshotForOpenOrders) {
  pelmora::testing::AppDirFixture app;
  pelmora::testing::ClockGuard clk;
  // Both volume fields are set and differ, which shows that volume_lots (0.2) is taken before lots
  // (0.5).
  Json sig = {{"volume_lots", 0.2}, {"lots", 0.5}, {"rule_cap_lots", 0.3}, {"rule_cap_reasons", {"tier"}}};
  Json snap = ensure_effective_param_snapshot(sig);
  EXPECT_EQ(sig["effective_param_snapshot"], snap);
  EXPECT_EQ(snap["generated_at"], "2027-01-15T08:00:00.000000+00:00");
  EXPECT_TRUE(snap["sources"].is_object());
  EXPECT_EQ(snap["config_revision"], "manual");
  EXPECT_EQ(snap["requested_volume_lots"], 0.2);
  EXPECT_EQ(snap["configured_base_lots"], 0);
  EXPECT_EQ(snap["rule_cap_lots"], 0.3);
  EXPECT_EQ(snap["final_volume_lots"], 0.2);
  EXPECT_EQ(snap["rule_cap_reasons"], Json({"tier"}));
  // Moves the time on so that a rebuilt snapshot would carry another generated_at and fail the
  // comparison.
  clk.clock().advance(10);
  EXPECT_EQ(ensure_effective_param_snapshot(sig), snap);  // kept, not rebuilt
}
}  // namespace PELMORA_UNITY_ID
