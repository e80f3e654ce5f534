// The daemon's order path, built once from its command line.
#include <gtest/gtest.h>

#include "app/services.hpp"
#include "bridge/direct_order_path.hpp"
#include "bridge/ea_order_path.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;

// The two bridge paths are told apart by their type, the mock and file paths by the status that a
// sent signal gets back.
TEST(DaemonOrderPath, OnePathForTheExecutionMode) {
  pelmora::testing::AppDirFixture app;
  pipeline::PipelineOptions o;
  o.execution_mode = "ea_bridge";
  o.execution_report_path = (app.app_dir() / "data/inbox/execution_report.json").string();
  // The temporary path lives until the end of the full expression, long enough for the cast and
  // the null check.
  EXPECT_NE(dynamic_cast<bridge::EaBridgeOrderPath*>(app::build_order_path(o).get()), nullptr);
  o.execution_mode = "direct";
  EXPECT_NE(dynamic_cast<bridge::DirectOrderPath*>(app::build_order_path(o).get()), nullptr);
  o.execution_mode = "mock";
  auto mock = app::build_order_path(o);
  EXPECT_EQ(mock->send(Json{{"signal_id", "s"}, {"action", "OPEN"}}, "XAUUSD").report.status_value(),
            ReportStatus::acked);
  o.execution_mode = "file";
  auto file = app::build_order_path(o);
  // The report is written after the path is built, so the path has to read it when it sends. Its
  // `signal_id` is the one of the signal sent below.
  pelmora::testing::write_file(o.execution_report_path, R"({"signal_id": "s", "status": "REJECTED"})");
  EXPECT_EQ(file->send(Json{{"signal_id", "s"}}, "XAUUSD").report.status_value(), ReportStatus::rejected);
  o.execution_mode = "paper";
  // An unknown mode throws and does not fall back to another path.
  EXPECT_THROW(app::build_order_path(o), std::invalid_argument);
}

// A relative inbox report lies under the runtime root, where the daemon
// reads it, not in the working folder.
TEST(DaemonOrderPath, RelativeInboxReportUnderTheRuntimeRoot) {
  pelmora::testing::AppDirFixture app;
  pipeline::PipelineOptions o;
  o.execution_mode = "file";
  o.execution_report_path = "data/inbox/execution_report.json";
  // The report exists just under the application folder while the option stays relative, so FILLED
  // can come back only if the path is resolved against that root.
  pelmora::testing::write_file(app.app_dir() / o.execution_report_path, R"({"signal_id": "s", "status": "FILLED"})");
  auto file = app::build_order_path(o);
  EXPECT_EQ(file->send(Json{{"signal_id", "s"}}, "XAUUSD").report.status_value(), ReportStatus::filled);
}

}  // namespace PELMORA_UNITY_ID
