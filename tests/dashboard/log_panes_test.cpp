// The system and daemon log panes: their markers, the merge of the decision
// log with the other logs, the synthetic lines and the placeholders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "dashboard/status/arbitration.hpp"
#include "dashboard/status/decision_log.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/status/log_panes.hpp"
#include "support/test_support.hpp"
#include "status_folders.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::write_file;

using Lines = std::vector<std::string>;

// The tests fix the clock, the time zone and the folders, so whole log lines with their time
// stamps can be compared as text. The status code keeps state between calls (status sources,
// arbitration cache, monitor ring), so SetUp resets it before a test and TearDown resets it again
// afterwards.
class LogPanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The envelopes carry UTC times while the panes print bare clock times; with TZ at UTC,
    // 07:00:10Z shows as 07:00:10 whatever the zone of the machine. tzset has to follow, since it
    // makes the C library take up the changed variable.
    app.env().set("TZ", "UTC");
    ::tzset();
    folders = test_status::fix_status_folders(app.app_dir(), app.app_dir().parent_path() / "install");
    reset_live_status_for_tests();
    reset_arbitration_cache();
    reset_position_monitor_history();
    // Flat by default; a test that needs an open position calls use_status again.
    use_status(Json{{"positionOpen", false}});
  }
  // gtest destroys the fixture's members after TearDown, so app is still there for the folder
  // release and the TZ change.
  void TearDown() override {
    reset_live_status_for_tests();
    reset_arbitration_cache();
    reset_position_monitor_history();
    test_status::release_status_folders();
    app.env().unset("TZ");
    ::tzset();
  }
  void use_status(Json status) {
    StatusSources s;
    // Captured by copy: the parameter is gone once use_status returns, while the stored function
    // is called later, when a pane is rendered.
    s.build = [status] { return status; };
    set_status_sources(std::move(s));
  }
  Lines lines_of(const Json& payload) { return payload["lines"].get<Lines>(); }

  // Must stay ahead of the paths below: their default initialisers call app.app_dir(), and members
  // are initialised in the order of declaration.
  testing::AppDirFixture app;
  testing::ClockGuard clock{base::from_epoch(1'800'000'000.0)};  // 2027-01-15 08:00:00 UTC
  RuntimeFolders folders;
  // The date in the name is the day of the clock above; if the clock moves to another day, this
  // name has to follow.
  const fs::path daily = app.app_dir() / "logs" / "gold_trader.20270115.log";
  const fs::path daemon_log = app.app_dir() / "logs" / "gold_trader.daemon.log";
};

TEST_F(LogPanesTest, Markers) {
  const std::string plain_hold = "[07:00:00] [INFO] [PipelineDecision] 本轮未触发开仓动作，信号置信度 0.00；结果：待确认（- / PENDING / -）";
  const std::string guard = "[07:00:00] [WARN] [PipelineGuard] 执行闸门拦截：检测到已有做多持仓 7，因此禁止继续反向开仓。（x）";
  // The guard line comes twice in a row and stays once. The MallocStackLogging line goes although
  // it contains "Signal:", and the plain hold goes although it has the form of a decision line.
  EXPECT_EQ(_filter_system_event_lines({plain_hold, guard, guard, "  ", "[1:0:0] MallocStackLogging: Signal: x",
                                        "Position sync done", "[1:0:0] [Gate] blocked", "[1:0:1] Signal: LONG"}),
            (Lines{guard, "[1:0:0] [Gate] blocked", "[1:0:1] Signal: LONG"}));
  // Four of the thirteen lines stay. "Position sync done " differs from the line before it by a
  // trailing blank and counts as its repeat. Apart from the ticket number, the two PARTIAL_CLOSE
  // lines differ in the bytes EF B8 8F after [WARN], the UTF-8 form of U+FE0F: with them the line
  // stays, without them it goes.
  EXPECT_EQ(_filter_gold_trader_execution_lines(
                {"[1:0:0] [Pipeline] position opened", "Position sync done", "Position sync done ", "",
                 "[1:0:0] [MarketInterpreter] 持仓", "[1:0:0] [DirectionGate] ticket=1",
                 "[1:0:0] Failed to resolve bridge layout (src.ea_bridge_paths): positions",
                 "[1:0:0] [WARN]\xEF\xB8\x8F PARTIAL_CLOSE 被拒 #5", "[1:0:0] [WARN] PARTIAL_CLOSE 被拒 #6",
                 "[1:0:0] Ghost Ticket=9 seen", "[1:0:0] EA report: FILLED", "[1:0:0] nothing to see",
                 R"({"timestamp": "2027-01-15T07:00:00Z", "execution_report": {"position_open": true}})"}),
            (Lines{"Position sync done", "[1:0:0] [WARN]\xEF\xB8\x8F PARTIAL_CLOSE 被拒 #5", "[1:0:0] Ghost Ticket=9 seen",
                   "[1:0:0] EA report: FILLED"}));
}

TEST_F(LogPanesTest, PlaceholdersAndUnknownTypes) {
  const Json unknown = _logs_payload("trades", 50);
  EXPECT_EQ(unknown, (Json{{"success", false}, {"error", "Unknown log type"}}));

  const Json daemon = _logs_payload("daemon", 50);
  EXPECT_EQ(daemon["success"], true);
  EXPECT_EQ(daemon["source"], "");
  EXPECT_EQ(lines_of(daemon), Lines{"[daemon] Log file not found or not created yet."});
  const Json system = _logs_payload("system", 50);
  EXPECT_EQ(system["source"], "snapshot:pipeline_status");
  EXPECT_EQ(lines_of(system), Lines{"[system] Log file not found or not created yet."});

  // Neither line counts as an execution event, so a log that exists but is quiet gets another
  // placeholder than a missing one, and source now names the file.
  write_file(daily, "[07:00:00] [INFO] [Pipeline] cycle done\n[07:00:01] heartbeat\n");
  const Json quiet = _logs_payload("daemon", 50);
  EXPECT_EQ(quiet["source"], daily.string());
  EXPECT_EQ(lines_of(quiet), Lines{"[gold_trader] 当前暂无新的 MT5 执行/回报事件。"});
}

TEST_F(LogPanesTest, SystemPaneMergesDecisionsWithTheOtherLogs) {
  const Json guarded = {
      {"timestamp", "2027-01-15T07:00:10Z"},
      {"signal", {{"action", "OPEN"}, {"side", "BUY"}, {"strategy_id", "trend_a"}}},
      {"execution_report", {{"status", "BLOCKED"}, {"reason", "ACTIVE_POSITION_EXISTS"},
                            {"open_guard", {{"allow_open", false}, {"active_side", "SELL"}, {"active_ticket", 7}}}}}};
  // The hold adds no decision line of its own; its time, 07:00:20, comes back as the stamp of the
  // monitor line.
  const Json hold = {{"timestamp", "2027-01-15T07:00:20Z"}, {"signal", {{"action", "HOLD"}}}};
  write_file(folders.logs_dir / "runtime.log", guarded.dump() + "\n" + hold.dump() + "\n");
  // The lines are out of order, and the 07:00:15 report stands in the daemon log too, so the
  // expected pane shows both the sorting by time and the dropping of duplicates across files.
  write_file(daily, "[07:00:15] [INFO] EA report: FILLED OPEN #7\n[07:00:05] [Gate] macro gate\nPosition sync done\n");
  write_file(daemon_log, "[07:00:15] [INFO] EA report: FILLED OPEN #7\n");

  // Flat: the newest envelope speaks for the monitor line.
  const std::string monitor =
      "[07:00:20] [INFO] 当前信号: 本轮未触发开仓动作 | 状态=UNKNOWN | 原因=- / - | active_signals=0 | "
      "source=pipeline_signal_state";
  const Json pane = _logs_payload("system", 50);
  EXPECT_EQ(pane["source"], "pipeline:" + (folders.logs_dir / "runtime.log").string() + " || supplement:" + daily.string() +
                                " | " + daemon_log.string() + " || snapshot:pipeline_status");
  // The guarded envelope gives two lines with the same stamp, the decision before the guard.
  // "Position sync done" is absent here but ends the daemon pane below, behind the timed lines,
  // because it has no time to sort by.
  EXPECT_EQ(lines_of(pane),
            (Lines{"[07:00:05] [Gate] macro gate",
                   "[07:00:10] [INFO] [PipelineDecision] 策略尝试开多单，信号置信度 0.00；结果：已阻断（当前已有活动持仓 / BLOCKED / "
                   "ACTIVE_POSITION_EXISTS）",
                   "[07:00:10] [WARN] [PipelineGuard] 执行闸门拦截：检测到已有做空持仓 7，因此禁止继续反向开仓。（ACTIVE_POSITION_EXISTS） "
                   "(allow_open=false | reason=ACTIVE_POSITION_EXISTS | active_side=SELL | ticket=7)",
                   "[07:00:15] [INFO] EA report: FILLED OPEN #7", monitor}));

  const Json daemon = _logs_payload("daemon", 50);
  EXPECT_EQ(daemon["source"], daily.string() + " | " + daemon_log.string());
  EXPECT_EQ(lines_of(daemon), (Lines{"[07:00:15] [INFO] EA report: FILLED OPEN #7", monitor, "Position sync done"}));

  // Zero and negative limits are raised to one line, the last of the full pane: the monitor line
  // in the system pane, the untimed line in the daemon pane.
  for (long long lines : {0LL, -3LL}) {
    SCOPED_TRACE(lines);
    EXPECT_EQ(lines_of(_logs_payload("system", lines)), Lines{monitor});
    EXPECT_EQ(lines_of(_logs_payload("daemon", lines)), Lines{"Position sync done"});
  }
}

TEST_F(LogPanesTest, BothPanesEndWithTheSyntheticLinesAndTheRing) {
  use_status(Json{{"positionOpen", true},
                  {"positions", {{{"ticket", 9}, {"side", "SELL"}, {"volume", 0.2}, {"entry", 2390}, {"pnl", -3}}}},
                  {"bid", 2391},
                  {"ask", 2391.2},
                  {"priceSource", "mt5"},
                  {"quoteOrigin", "terminal"}});
  // Puts an older line into the ring. Both panes must show it ahead of the line they build from
  // the status, which takes its stamp from the fixed clock.
  _remember_position_monitor_line("[07:59:00] [INFO] 监控 #8: BUY earlier");
  const std::string monitor =
      "[08:00:00] [INFO] 监控 #9: SELL bid=2391.00 ask=2391.20 | 主仓浮盈~$-3.00 | open_positions=1 | pending_signals=0 | "
      "entry=2390.00 lots=0.20 | source=pipeline_status/mt5/terminal";
  for (const char* type : {"system", "daemon"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(lines_of(_logs_payload(type, 50)), (Lines{"[07:59:00] [INFO] 监控 #8: BUY earlier", monitor}));
  }
  // Both panes built the same monitor line, yet the ring holds it once.
  EXPECT_EQ(_recent_position_monitor_lines(), (Lines{"[07:59:00] [INFO] 监控 #8: BUY earlier", monitor}));

  // Flat without any signal: the system pane adds no ring line, the daemon pane does.
  use_status(Json{{"positionOpen", false}});
  EXPECT_EQ(lines_of(_logs_payload("system", 50)), Lines{"[system] Log file not found or not created yet."});
  // The position is gone, but the ring still holds its last line.
  EXPECT_EQ(lines_of(_logs_payload("daemon", 50)).back(), monitor);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
