// The health watchdog's patrol on a fixture application folder, with the
// advisor stand-in serving the bridge folder, a recording daemon starter and
// the learning checks faked.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/file_time.hpp"
#include "base/subprocess.hpp"
#include "core/data_layer.hpp"
#include "ops/health_watchdog.hpp"
#include "support/build_paths.hpp"
#include "support/test_support.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Runs one or more statements on a connection of its own. It returns void because the ASSERT
// macros need that, and a failed one leaves this helper but not the calling test. SQLite creates a
// missing database file but not its folder.
void sql(const fs::path& db_path, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Counts all rows of state_kv, whatever their key. The statement is finalized first, because
// sqlite3_close refuses to close a connection that still has one open.
int count_rows(const fs::path& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM state_kv", -1, &st, nullptr);
  sqlite3_step(st);
  const int n = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Builds an installation in which the patrol finds nothing wrong; each test then breaks one part
// and reads the verdicts, the printed text and the number of starts.
class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() {
    fx.env().set("EA_BRIDGE_FILES_DIR", files().string()).unset("PELMORA_LOGS_DIR");
    fs::create_directories(bridge() / "to_ea");
    fs::create_directories(bridge() / "from_ea");
    // Acts like a successful start by writing a pid file with the test's own pid, which is certain
    // to be alive. No process is launched.
    s.starter = [this](std::string&) -> std::optional<pid_t> {
      ++starts;
      base::atomic_write_text(core::gold_trader_pid_path(), std::to_string(::getpid()));
      return ::getpid();
    };
    s.repair_cycle = [] { return Json{{"anomalies", Json::array()}}; };
    s.training_gate = [](const Json&) {
      return Json{{"ready_for_training", true}, {"closure_coverage_pct", 100.0}, {"recovered_closed_ratio_pct", 0.0}};
    };
    // Short times keep the tests quick: an unanswered ping gives up after 0.6 s, about 12 polls of
    // 0.05 s.
    s.ping_timeout_s = 0.6;
    s.ping_poll_s = 0.05;
    s.restart_settle_s = 0.0;
    s.stop_grace_s = 1.0;
    // A healthy installation: a live pid, fresh logs and advisor files, agreeing tickets.
    testing::write_file(core::gold_trader_pid_path(), std::to_string(::getpid()));
    // The stamp inside the line does not matter for the staleness check; the file's modification
    // time does, and age() changes that.
    testing::write_file(core::gold_trader_daemon_log_path(), "2026-12-15 10:00:00 [INFO] tick\n");
    // No positions here and an empty state_kv below, so terminal and database agree.
    status(Json::array());
    testing::write_file(bridge() / "market_snapshot.json", R"({"bid": 2400.0})");
    fs::create_directories(core::agent_state_db_path().parent_path());
    sql(core::agent_state_db_path(), "CREATE TABLE state_kv (key TEXT PRIMARY KEY, value TEXT, updated_at TIMESTAMP)");
  }
  fs::path files() const { return fx.app_dir().parent_path() / "common"; }
  fs::path bridge() const { return files() / "pelmora" / "bridge"; }
  void status(const Json& positions) {
    testing::write_file(bridge() / "terminal_status.json", base::dump_line(Json{{"positions", positions}, {"bid", 2400.0}}));
  }
  // Moves only the modification time back. Writing the file again, as status() does, makes it
  // fresh.
  void age(const fs::path& p, double seconds) { base::set_file_mtime(p, base::from_epoch(base::now_epoch() - seconds)); }
  std::vector<WatchdogVerdict> run() {
    std::ostringstream out;
    auto v = run_health_watchdog(s, out);
    printed = out.str();
    return v;
  }
  // Gives an empty string for a key that was not reported, so a missing verdict fails the
  // comparison instead of passing unnoticed.
  static std::string verdict(const std::vector<WatchdogVerdict>& vs, const std::string& key) {
    for (const auto& v : vs)
      if (v.key == key) return v.verdict;
    return "";
  }
  base::Child advisor(bool silent) {
    std::vector<std::string> args = {ADVISOR_SIM_PATH, "--files", files().string(), "--interval", "3600"};
    if (silent) args.push_back("--silent");
    base::SpawnOptions o;
    o.in = base::Stdio::null();
    o.out = base::Stdio::null();
    o.err = base::Stdio::null();
    // The stand-in publishes its files once at its start (the interval is long).
    fs::remove(bridge() / "terminal_status.json");
    fs::remove(bridge() / "market_snapshot.json");
    base::Child c = base::popen(args, o);
    testing::wait_until([&] {
      return fs::exists(bridge() / "terminal_status.json") && fs::exists(bridge() / "market_snapshot.json");
    }, 10);
    // The files existing does not prove that the start-up writes are over, and a late write would
    // undo the age a test sets next.
    base::sleep_for(0.3);
    return c;
  }

  testing::AppDirFixture fx;
  WatchdogServices s;
  int starts = 0;
  std::string printed;
};

TEST_F(WatchdogTest, AHealthyInstallationIsLeftAlone) {
  const auto v = run();
  // The training gate is left out because its good result is a TRAINING_READY text with figures,
  // not OK.
  for (const auto& x : v)
    if (x.key != "training_gate") EXPECT_EQ(x.verdict, "OK") << x.key;
  EXPECT_EQ(verdict(v, "training_gate"), "TRAINING_READY:closure=100.00%:recovered=0.00%");
  EXPECT_NE(printed.find("状态: 健康 [OK]"), std::string::npos);
  EXPECT_EQ(starts, 0);
  EXPECT_NE(testing::read_file(core::logs_dir() / "keep_alive.log").find("=== 巡查结束 ==="), std::string::npos);
}

TEST_F(WatchdogTest, PositionsAreComparedOnlyOnFreshTerminalData) {
  sql(core::agent_state_db_path(),
      "INSERT INTO state_kv (key, value) VALUES ('position_open','1'),('position_side','BUY'),"
      "('position_ticket','123'),('position_entry','2400'),('position_price','2401'),('position_sl','2390'),"
      "('position_tp','2420'),('position_vol','0.01'),('unrelated','keep')");
  // 90 s is still acceptable for ea_health but too old for comparing tickets, so the position
  // check stops there and all nine rows survive.
  age(bridge() / "terminal_status.json", 90);
  auto v = run();
  EXPECT_EQ(verdict(v, "ea_health"), "OK");
  EXPECT_EQ(verdict(v, "position_sync"), "EA_DATA_STALE:90s:skip_auto_heal");
  EXPECT_EQ(count_rows(core::agent_state_db_path()), 9);

  // Rewriting the file makes it fresh, and ticket 123 is now known only to the database. The
  // patrol clears the eight position rows and leaves the unrelated one.
  status(Json::array());
  v = run();
  EXPECT_EQ(verdict(v, "position_sync"), "ORPHAN_POSITION:db=123 mt5=[]");
  EXPECT_EQ(count_rows(core::agent_state_db_path()), 1);

  // The reverse case: the terminal has tickets the database lacks. The check is called directly,
  // so only its verdict is examined and no repair runs.
  sql(core::agent_state_db_path(), "DELETE FROM state_kv");
  status(Json::array({Json{{"ticket", 7}}, Json{{"ticket", 9}}}));
  EXPECT_EQ(check_position_sync(), "MISSING_POSITION:mt5=[7, 9]");
}

TEST_F(WatchdogTest, ADeadAndStaleDaemonIsRestartedOnce) {
  // A missing pid file and a log 400 s old are two separate findings, yet together they may cause
  // only one restart.
  fs::remove(core::gold_trader_pid_path());
  age(core::gold_trader_daemon_log_path(), 400);
  const auto v = run();
  EXPECT_EQ(verdict(v, "daemon"), "DAEMON_DEAD:no_pid_file");
  EXPECT_EQ(verdict(v, "daemon_stale"), "DAEMON_STALE:400s");
  EXPECT_EQ(starts, 1);

  // With the user's stop marker the patrol restarts nothing.
  fs::remove(core::gold_trader_pid_path());
  // The starter wrote a pid file during the first patrol, so it was removed again to make the
  // daemon look dead; the marker is what keeps starts at 1.
  testing::write_file(core::logs_dir() / ".daemon_manual_stop.json", R"({"manual_stop":true})");
  run();
  EXPECT_EQ(starts, 1);
  EXPECT_NE(printed.find(".daemon_manual_stop.json"), std::string::npos);
}

TEST_F(WatchdogTest, AStaleAdvisorIsPingedAndRestartedOnlyWhenSilent) {
  {
    base::Child sim = advisor(false);
    age(bridge() / "terminal_status.json", 200);
    const auto v = run();
    // The verdict records the old file even though the ping succeeds afterwards; the answer only
    // prevents the restart.
    EXPECT_EQ(verdict(v, "ea_health"), "EA_STALE:200s");
    EXPECT_NE(printed.find("EA ping 成功，Bridge 通信正常，无需重启"), std::string::npos);
    EXPECT_EQ(starts, 0);
    sim.kill();
    sim.wait();
  }
  base::Child silent = advisor(true);
  age(bridge() / "terminal_status.json", 200);
  run();
  EXPECT_NE(printed.find("EA 无响应，执行自动修复：重启 daemon"), std::string::npos);
  EXPECT_EQ(starts, 1);
  // The unanswered request is taken away after the timeout, so it does not pile up in the folder.
  EXPECT_TRUE(fs::is_empty(bridge() / "to_ea"));
  silent.kill();
  silent.wait();
}

TEST_F(WatchdogTest, ABusyPongWithATerminalCountsAsAnAnswer) {
  // Atomic because the test thread sets it while the answering thread reads it.
  std::atomic<bool> stop{false};
  std::thread answerer([&] {
    while (!stop) {
      for (const auto& e : fs::directory_iterator(bridge() / "to_ea")) {
        // The pong has to carry the request's name: "ab.request.json" is answered by
        // "ab.pong.json" in from_ea. Other files are skipped.
        const std::string name = e.path().filename().string();
        const auto at = name.find(".request.json");
        if (at == std::string::npos) continue;
        base::atomic_write_text(bridge() / "from_ea" / (name.substr(0, at) + ".pong.json"),
                                R"({"status": "busy", "terminal": "MT5-1"})");
      }
      // A pause of 20 ms is short against the 0.6 s ping timeout, so the answer arrives in time.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::ostringstream out;
  EXPECT_TRUE(heal_ping_ea(s, out));
  // The flag must be set before join(), or the loop would not end. The check above is an EXPECT so
  // that a failure still gets here; destroying a running std::thread ends the program.
  stop = true;
  answerer.join();
}

TEST_F(WatchdogTest, ASecondWatchdogSkipsWhileTheRestartLockIsHeld) {
  // The test itself plays the other watchdog by holding the lock. A refused restart returns false
  // at once and leaves the starter uncalled.
  const int held = base::try_hold_exclusive(core::logs_dir() / "heal_restart.lock");
  ASSERT_GE(held, 0);
  std::ostringstream out;
  EXPECT_FALSE(heal_restart_daemon(s, out));
  EXPECT_NE(out.str().find("another watchdog is already restarting, skipping"), std::string::npos);
  EXPECT_EQ(starts, 0);
  // After the release the same call goes through, which shows that the lock alone was holding it
  // back.
  base::release_held_lock(held);
  EXPECT_TRUE(heal_restart_daemon(s, out));
  EXPECT_EQ(starts, 1);
}

TEST_F(WatchdogTest, LearningFiguresAndFailuresBecomeVerdicts) {
  // Only the critical one of the two anomalies is counted. The closure figure comes from the
  // fixture's training gate, still at 100.
  s.repair_cycle = [] {
    return Json{{"anomalies", Json::array({Json{{"severity", "critical"}}, Json{{"severity", "warning"}}})}};
  };
  EXPECT_EQ(check_learning_integrity(s), "LEARNING_GAP:critical=1:closure=100.00%");
  s.training_gate = [](const Json&) {
    return Json{{"ready_for_training", false}, {"closure_coverage_pct", 50.0}, {"critical_anomalies", 1},
                {"recovered_closed_ratio_pct", 12.5}, {"blocked_reasons", Json::array({"no_trades", "stale"})}};
  };
  // Percentages are printed with two decimals and the blocked reasons are joined by commas in
  // their given order.
  EXPECT_EQ(check_training_gate(s), "TRAINING_BLOCKED:closure=50.00%:critical=1:recovered=12.50%:reasons=no_trades,stale");
  // Both checks run the repair cycle, so one exception reaches both. Each turns it into its own
  // verdict text instead of letting it escape.
  s.repair_cycle = []() -> Json { throw std::runtime_error("audit folder unreadable"); };
  EXPECT_EQ(check_learning_integrity(s), "LEARNING_AUDIT_ERROR:audit folder unreadable");
  EXPECT_EQ(check_training_gate(s), "TRAINING_GATE_ERROR:audit folder unreadable");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
