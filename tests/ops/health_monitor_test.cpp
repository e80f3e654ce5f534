// The health monitor on a fixture application folder: the process list
// narrowed to the test's entries, a recording daemon starter, logs stamped
// relative to now.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "core/data_layer.hpp"
#include "core/process_list.hpp"
#include "ops/health_monitor.hpp"
#include "support/test_support.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// "YYYY-MM-DD HH:MM:SS" in UTC+8, `ago` seconds before now.
std::string utc8_stamp(double ago) {
  // Adding eight hours and then formatting as UTC prints the UTC+8 wall clock without touching the
  // machine's time zone. At 20:00:00 UTC with ago = 30 the sum is 19:59:30 plus 8 h, so the text
  // reads 03:59:30 on the next day.
  return base::fmt_utc(base::from_epoch(base::now_epoch() - ago + 8 * 3600.0), "%Y-%m-%d %H:%M:%S");
}

// Sets up a listed daemon, a normal volatility reading and a fresh cache, so a test changes just
// the part it examines. The daemon log is not part of this baseline: each test that calls run()
// writes it first.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    fx.env().set("EA_BRIDGE_FILES_DIR", files().string());
    fs::create_directories(files());
    // The reader is global, so the earlier one is kept and put back by the destructor; otherwise
    // this lambda would outlive the fixture it points to. It copies listed at each call, so a test
    // may edit the list between runs.
    previous = core::set_process_list_reader([this] { return std::optional<std::vector<core::ProcessInfo>>(listed); });
    // Counts the call and hands back a made-up pid, so no process is started.
    s.starter = [this](std::string&) -> std::optional<pid_t> {
      ++starts;
      return 4242;
    };
    s.refresh_volatility = [] { return Json{{"regime", "NORMAL"}, {"vol_ratio", 1.0}}; };
    core::ProcessInfo daemon;
    daemon.pid = 900010;
    daemon.name = "PelmoraEngine";
    daemon.args = {"/opt/PelmoraEngine", "--auto", "--daemon-pipeline"};
    listed = {daemon};
    // Character 10 is the space between date and time, so replace() turns "YYYY-MM-DD HH:MM:SS"
    // into the form with a T. The +08:00 suffix has to agree with the shift in utc8_stamp().
    testing::write_file(core::logs_dir() / "garch_volatility_cache.json",
                        R"({"updated_at": ")" + utc8_stamp(30).replace(10, 1, "T") + R"(+08:00", "regime": "NORMAL", "vol_ratio": 1.0})");
  }
  ~MonitorTest() override { core::set_process_list_reader(previous); }
  fs::path files() const { return fx.app_dir().parent_path() / "common"; }
  // Uses a new stream for each run, so printed holds the text of the latest run only.
  int run() {
    std::ostringstream out;
    const int rc = run_health_monitor(s, out);
    printed = out.str();
    return rc;
  }

  testing::AppDirFixture fx;
  std::vector<core::ProcessInfo> listed;
  core::ProcessListReader previous;
  HealthMonitorServices s;
  int starts = 0;
  std::string printed;
};

TEST_F(MonitorTest, LogWindowsTakeEitherStampForm) {
  const fs::path log = core::logs_dir() / "stamped.log";
  // The bracketed form carries a bare clock time and is read as local time, hence fmt_local and
  // not utc8_stamp().
  const std::string local_clock = base::fmt_local(base::from_epoch(base::now_epoch() - 60), "%H:%M:%S");
  testing::write_file(log, utc8_stamp(900) + " [INFO] old\n" + utc8_stamp(120) + " [INFO] recent\nno stamp here\n[" +
                               local_clock + "] [INFO] bracketed\n");
  // With a 300 s window the line from 900 s ago drops out, those from 120 s and 60 s ago stay, and
  // the line without a stamp is left out. The kept lines come in file order.
  const auto lines = recent_log_lines(log.string(), 300, base::now_epoch());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].text.find("recent"), std::string::npos);
  EXPECT_NE(lines[1].text.find("bracketed"), std::string::npos);
}

TEST_F(MonitorTest, AMissingOrSilentDaemonIsRestarted) {
  struct Case {
    const char* name;
    bool daemon_listed;
    double last_line_ago;
    int starts;
  } cases[] = {
      {"fresh daemon", true, 30, 0},
      {"181 s of silence", true, 181, 1},
      {"no daemon", false, 30, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter belongs to the fixture and keeps adding up, so it starts again for each row.
    starts = 0;
    // The list is not refilled afterwards, so the row without a daemon must stay last. Its log is
    // fresh, which leaves the absent process as the sole cause of the restart.
    if (!c.daemon_listed) listed.clear();
    testing::write_file(core::gold_trader_daemon_log_path(), utc8_stamp(c.last_line_ago) + " [INFO] cycle\n");
    const int rc = run();
    EXPECT_EQ(starts, c.starts);
    // A restart makes the run return 1 even though the starter succeeded; 0 means nothing had to
    // be restarted.
    EXPECT_EQ(rc, c.starts == 0 ? 0 : 1) << printed;
  }
}

TEST_F(MonitorTest, WithoutDriveCTheLinkStepIsSkippedAndWithItTheLinkIsMade) {
  testing::write_file(core::gold_trader_daemon_log_path(), utc8_stamp(10) + " [INFO] cycle\n");
  EXPECT_EQ(run(), 0) << printed;
  EXPECT_EQ(printed.find("symlink"), std::string::npos);

  const fs::path wine_files = fx.app_dir().parent_path() / "prefix/drive_c/users/me/AppData/Roaming/MetaQuotes/Terminal/Common/Files";
  fs::create_directories(wine_files);
  // The path now contains drive_c, from which the monitor works out the prefix that holds the
  // link.
  fx.env().set("EA_BRIDGE_FILES_DIR", wine_files.string());
  const fs::path link = fx.app_dir().parent_path() / "prefix/drive_c/Program Files/MetaTrader 5/MQL5/Files/Common";
  fs::create_directories(link);  // an empty folder stands where the link belongs
  EXPECT_EQ(run(), 0) << printed;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), wine_files);
}

TEST_F(MonitorTest, AnInterruptedTransactionIsRolledBackBySqliteNotDeleted) {
  testing::write_file(core::gold_trader_daemon_log_path(), utc8_stamp(10) + " [INFO] cycle\n");
  const fs::path db_path = core::agent_state_db_path();
  fs::create_directories(db_path.parent_path());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE state_kv (key TEXT PRIMARY KEY, value TEXT); INSERT INTO state_kv VALUES ('kept', 'yes');",
                 nullptr, nullptr, nullptr);
    // Closed before the fork, because an SQLite connection must not be carried into a child
    // process.
    sqlite3_close(db);
  }
  // A writer that dies inside its transaction after its changes reached the file.
  const pid_t child = ::fork();
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    // A cache of one page forces SQLite to write changed pages to the database before any commit,
    // and the journal must hold the old pages by then. The 400 rows of 2000 characters, about 800
    // kB, cannot stay in memory.
    sqlite3_exec(db, "PRAGMA cache_size=1; BEGIN;", nullptr, nullptr, nullptr);
    for (int i = 0; i < 400; ++i) {
      const std::string sql = "INSERT INTO state_kv VALUES ('k" + std::to_string(i) + "', '" + std::string(2000, 'x') + "')";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    ::_exit(0);
  }
  // The child leaves through _exit with neither COMMIT nor close, so its journal stays behind.
  // Waiting for it ensures that its file locks are gone before the monitor opens the database.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Without a leftover journal there would be nothing to roll back and the checks below would
  // prove nothing.
  ASSERT_TRUE(fs::exists(db_path.string() + "-journal"));

  EXPECT_EQ(run(), 1);
  EXPECT_NE(printed.find("quick_check=ok"), std::string::npos) << printed;
  EXPECT_TRUE(fs::exists(db_path));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // The comparison gives 1 or 0 per row, so the sum counts the committed row. One row in total and
  // a sum of 1 mean that the child's inserts are gone and 'kept' survived.
  sqlite3_prepare_v2(db, "SELECT COUNT(*), SUM(key = 'kept') FROM state_kv", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  EXPECT_EQ(sqlite3_column_int(st, 1), 1);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
