// The trading-safety grading, its journal and its patrol.
#include "dashboard/status/trading_safety.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "base/named_thread.hpp"
#include "base/ndjson.hpp"
#include "core/process_list.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "support/test_support.hpp"
#include "status_folders.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

// Fixture for the grading, its journal and the patrol. The grading takes its inputs as an argument
// and looks at file ages on disk, while the journal remembers the last grading it recorded in
// process-wide state. That memory is therefore cleared on both sides of each test.
class TradingSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir());
    reset_trading_safety_signature();
    status_file = app.home() / "terminal_status.json";
  }
  void TearDown() override {
    reset_trading_safety_signature();
    test_status::release_status_folders();
  }
  // Makes a file that looks `age` seconds old. The time is set after the write, because writing
  // would move it back to now.
  void aged(const fs::path& p, double age) {
    write_file(p, "{}");
    base::set_file_mtime(p, base::from_epoch(base::now_epoch() - age));
  }
  // Keeps the order of the issues, so the comparisons below check their order as well as their
  // presence.
  std::vector<std::string> codes(const Json& block) {
    std::vector<std::string> out;
    for (const auto& i : block["issues"]) out.push_back(i["code"]);
    return out;
  }
  // Reads the journal from disk at each call, so a size taken after a step includes what that step
  // wrote.
  std::vector<Json> messages() const { return base::read_ndjson(folders.logs_dir / "system_messages.ndjson"); }
  testing::AppDirFixture app;
  RuntimeFolders folders;
  fs::path status_file;
};

TEST_F(TradingSafetyTest, GradingFollowsTheRuntimesHealth) {
  const fs::path report = folders.data_dir / "inbox/execution_report.json";
  aged(status_file, 200);  // too old for a heartbeat
  struct Case {
    const char* name;
    // In order: daemon running, terminal online, bridge ready, position open, status file. So
    // {true, true, false, true} is an open position whose bridge is not ready.
    TradingSafetyInputs in;
    // Age in seconds of the execution report. With terminal and bridge down, a report of 250 s
    // still gives MANAGE_ONLY, while at 301 s the position counts as unprotected and the mode
    // falls to SAFE_OBSERVE. Without a position the report does not matter.
    double report_age;  // < 0: no report
    const char* mode;
    std::vector<std::string> issues;
  } cases[] = {
      {"daemon down", {false, true, true, false, status_file}, -1, "BOOTSTRAP_REPAIR", {"DAEMON_OFFLINE"}},
      {"terminal online alone protects a position",
       {true, true, false, true, status_file},
       -1,
       "MANAGE_ONLY",
       {"BRIDGE_NOT_READY"}},
      {"nothing protects the position",
       {true, false, false, true, status_file},
       -1,
       "SAFE_OBSERVE",
       {"MT5_OFFLINE", "BRIDGE_NOT_READY", "POSITION_PROTECTION_UNCERTAIN"}},
      {"a report 250 s old protects it",
       {true, false, false, true, status_file},
       250,
       "MANAGE_ONLY",
       {"MT5_OFFLINE", "BRIDGE_NOT_READY"}},
      {"a report 301 s old does not",
       {true, false, false, true, status_file},
       301,
       "SAFE_OBSERVE",
       {"MT5_OFFLINE", "BRIDGE_NOT_READY", "POSITION_PROTECTION_UNCERTAIN"}},
      {"flat and offline",
       {true, false, false, false, status_file},
       -1,
       "SAFE_OBSERVE",
       {"MT5_OFFLINE", "BRIDGE_NOT_READY"}},
      {"all up", {true, true, true, true, status_file}, -1, "FULL_TRADING", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the report of the case before, which would otherwise protect the position in a case
    // that wants none.
    fs::remove(report);
    if (c.report_age >= 0) aged(report, c.report_age);
    const Json block = _build_trading_safety_payload(c.in);
    EXPECT_EQ(block["runtimeMode"], c.mode);
    EXPECT_EQ(codes(block), c.issues);
    EXPECT_EQ(block["autoRestoreEligible"], c.in.daemon_running && c.in.mt5_online && c.in.bridge_ok);
    // The status file is 200 s old in all cases, including the one graded FULL_TRADING. A stale
    // heartbeat is reported but does not lower the mode by itself.
    EXPECT_EQ(block["bridgeHealth"]["heartbeatOk"], false);
    EXPECT_EQ(block["bridgeHealth"]["executionReportFile"], report.string());
  }
  const Json repair = _build_trading_safety_payload({false, true, true, false, status_file});
  EXPECT_EQ(repair["modeLabel"], "已停止") << "a stopped daemon: the way on is Start";
  EXPECT_EQ(repair["permissions"]["can_emit_alerts"], true);
  // With the daemon down, even closing and stop changes are refused although terminal and bridge
  // are up; alerts remain allowed.
  for (const char* flag : {"can_open_new_position", "can_close_position", "can_modify_sl_tp", "can_sync_positions"})
    EXPECT_EQ(repair["permissions"][flag], false) << flag;
  // The tolerance leaves room for the time that passes between setting the file's age and this
  // grading.
  EXPECT_NEAR(repair["bridgeHealth"]["heartbeatAgeSec"].get<double>(), 200.0, 1.0);
  // Without a status file the age is null rather than 0, which would read as a heartbeat just
  // received.
  EXPECT_TRUE(_build_trading_safety_payload({})["bridgeHealth"]["heartbeatAgeSec"].is_null());
}

TEST_F(TradingSafetyTest, EachChangeOfGradingIsJournalledOnce) {
  // The two gradings differ only in the open position. Both have the terminal online and the
  // bridge not ready.
  const Json open = _build_trading_safety_payload({true, true, false, true, std::nullopt});
  const Json flat = _build_trading_safety_payload({true, true, false, false, std::nullopt});
  _record_trading_safety_transition(open);
  _record_trading_safety_transition(open);
  // The second, equal grading adds no line, so calling the recorder on every refresh does not
  // flood the journal.
  EXPECT_EQ(messages().size(), 1u);
  const Json first = messages()[0];
  EXPECT_EQ(first["kind"], "runtime_guard");
  EXPECT_EQ(first["source"], "trading_safety");
  EXPECT_EQ(first["title"], "交易能力降级为仅管理已有持仓");
  EXPECT_EQ(first["color"], "warning");
  EXPECT_EQ(first["desc"], "桥接链路未完全就绪，只保留安全能力。");
  EXPECT_EQ(first["metadata"]["tradingSafety"]["runtimeMode"], "MANAGE_ONLY");
  _record_trading_safety_transition(flat);  // same mode and issues, the position closed
  EXPECT_EQ(messages().size(), 2u);
  reset_trading_safety_signature();  // a dashboard restart journals its first grading again
  _record_trading_safety_transition(flat);
  EXPECT_EQ(messages().size(), 3u);
  // An empty block is no grading and leaves the journal alone.
  _record_trading_safety_transition(Json::object());
  EXPECT_EQ(messages().size(), 3u);
}

TEST_F(TradingSafetyTest, ThePatrolSchedulesRebuildsUntilItsStopEvent) {
  std::atomic<int> status{0}, observability{0};
  // The second hook throws on every call. Both counters must still reach 3, so a failing rebuild
  // ends neither the patrol nor the other hook's turns.
  set_trading_safety_patrol_hooks({[&] { ++status; },
                                   [&] {
                                     ++observability;
                                     throw std::runtime_error("view not ready");
                                   }});
  ASSERT_TRUE(_ensure_trading_safety_patrol_thread(0.02));
  EXPECT_FALSE(_ensure_trading_safety_patrol_thread(0.02));  // one patrol at a time
  EXPECT_TRUE(testing::wait_until([&] { return status >= 3 && observability >= 3; }, 10.0));
  // The handle is taken while the thread is alive, since find_alive() would not return it once it
  // has ended.
  auto thread = base::ThreadRegistry::instance().find_alive("gui-trading-safety-patrol");
  ASSERT_TRUE(thread);
  stop_trading_safety_patrol();
  EXPECT_TRUE(thread->wait_finished(5.0));
  // The hooks refer to the counters of this test, so they are removed only after the thread has
  // finished and before the counters go out of scope.
  set_trading_safety_patrol_hooks({});
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
