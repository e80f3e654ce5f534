// The heartbeat's score on a fixture: the process list narrowed to what the
// test lists, the dashboard and gateway ports closed (or a fake dashboard),
// the bridge folder in the test's folder.

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "core/process_list.hpp"
#include "ops/heartbeat.hpp"
#include "support/engine_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Fills in the pid, name and arguments and leaves the other fields at their defaults.
core::ProcessInfo proc(pid_t pid, std::string name, std::vector<std::string> args) {
  core::ProcessInfo p;
  p.pid = pid;
  p.name = std::move(name);
  p.args = std::move(args);
  return p;
}

// Starts with no listed process, closed ports and empty bridge folders, so everything a test sees
// running is something it added itself.
class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() {
    // The ports are free ones on which nothing listens, so a real dashboard or gateway on the
    // machine cannot affect the score.
    fx.env()
        .set("EA_BRIDGE_FILES_DIR", files().string())
        .set("GUI_PORT", std::to_string(testing::free_port()))
        .set("OPENCLAW_GATEWAY_PORT", std::to_string(testing::free_port()))
        .unset("APPDATA");
    // Reads listed at each call, so tests may fill it later. The destructor restores the earlier
    // reader because this one points into the fixture.
    previous = core::set_process_list_reader([this] { return std::optional<std::vector<core::ProcessInfo>>(listed); });
    fs::create_directories(bridge() / "to_ea");
    fs::create_directories(bridge() / "from_ea");
  }
  ~HeartbeatTest() override { core::set_process_list_reader(previous); }
  fs::path files() const { return fx.app_dir().parent_path() / "common"; }
  fs::path bridge() const { return files() / "pelmora" / "bridge"; }
  // The time is set after the write, since writing would reset it. The updated text is independent
  // of the file's age, which lets tests tell two files apart by it.
  void status(const fs::path& at, double age_s, const std::string& updated) {
    testing::write_file(at, R"({"updated": ")" + updated + R"(", "bid": 2400.5, "ask": 2400.8})");
    base::set_file_mtime(at, base::from_epoch(base::now_epoch() - age_s));
  }
  // Names run from r0 upwards, so a second call overwrites files instead of adding to them; a test
  // that needs an exact count clears the folder first.
  void requests(int n) {
    for (int i = 0; i < n; ++i) testing::write_file(bridge() / "to_ea" / ("r" + std::to_string(i) + ".request.json"), "{}");
  }

  testing::AppDirFixture fx;
  std::vector<core::ProcessInfo> listed;
  core::ProcessListReader previous;
};

TEST_F(HeartbeatTest, NothingRunningAndNoStatusFileScoresZero) {
  const Json r = get_system_summary();
  EXPECT_EQ(r["health_score"], 0);
  // Even at a score of 0 the report still lists each of the four issues.
  EXPECT_EQ(r["issues"].size(), 4u);
  EXPECT_EQ(r["bridge"]["terminal_status_exists"], false);
  EXPECT_EQ(r["services"]["Trade_Engine"]["status"], "DEAD");
}

TEST_F(HeartbeatTest, TheScoreCountsWhatIsDown) {
  // Of the first three entries only terminal64.exe counts as a terminal, as the count of 1 below
  // shows. The editor is excluded by its name in one entry and by an argument in the other.
  listed = {proc(900001, "terminal64.exe", {"C:/MT5/terminal64.exe"}),
            proc(900002, "metaeditor64.exe", {"C:/MT5/metaeditor64.exe"}),
            proc(900003, "terminal64", {"terminal64", "/portable", "metaeditor"}),
            proc(900004, "PelmoraEngine", {"/opt/PelmoraEngine", "--auto", "--daemon-pipeline"})};
  status(bridge() / "terminal_status.json", 5, "t1");
  // Five waiting requests pass without remark; the sixth brings a warning and costs 5 points, from
  // 65 to 60.
  struct Case {
    int requests;
    int score;
    std::size_t warnings_with_pending;
  } cases[] = {{5, 65, 0}, {6, 60, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requests);
    for (const auto& e : fs::directory_iterator(bridge() / "to_ea")) fs::remove(e.path());
    requests(c.requests);
    const Json r = get_system_summary();
    EXPECT_EQ(r["health_score"], c.score);
    EXPECT_EQ(r["issues"], Json::array({"后台接口未启动"}));
    EXPECT_EQ(r["services"]["MT5_Terminal"]["info"]["count"], 1);
    std::size_t pending = 0;
    // rfind with position 0 tests for a prefix, and the true or false result is added as 1 or 0.
    for (const auto& w : r["warnings"]) pending += base::json_text(w).rfind("待处理请求偏多", 0) == 0;
    EXPECT_EQ(pending, c.warnings_with_pending);
  }
}

TEST_F(HeartbeatTest, ANewerStatusInFromEaWinsAndPendingStaysInTheBridgeFolder) {
  status(bridge() / "terminal_status.json", 300, "old");
  // The copy in from_ea is 2 s old against 300 s, so its content and path are the ones reported.
  status(bridge() / "from_ea" / "terminal_status.json", 2, "new");
  requests(2);
  const Json b = check_bridge();
  EXPECT_EQ(b["last_update"], "new");
  EXPECT_EQ(b["terminal_status_path"], (bridge() / "from_ea" / "terminal_status.json").string());
  EXPECT_EQ(b["pending_requests"], 2);
  // The status file is the only file in from_ea, so it is itself counted as the one pending
  // response.
  EXPECT_EQ(b["pending_responses"], 1);
  // A bound instead of exactly 2, because time passes between setting the file time and reading
  // it.
  EXPECT_LT(b["file_age_seconds"].get<double>(), 10.0);

  // The broken file has just been written and is still the newest, so the result is PARSE_ERROR
  // and not a return to the older file's "old".
  testing::write_file(bridge() / "from_ea" / "terminal_status.json", "{half");
  EXPECT_EQ(check_bridge()["last_update"], "PARSE_ERROR");
}

TEST_F(HeartbeatTest, AStaleStatusCostsPointsAndTheTextNamesTheIssues) {
  status(bridge() / "terminal_status.json", 120, "t");
  const Json r = get_system_summary();
  bool stale = false;
  // Only the start of the text is compared, since the delay that follows depends on when the check
  // runs.
  for (const auto& i : r["issues"]) stale |= base::json_text(i).rfind("EA响应延迟: ", 0) == 0;
  EXPECT_TRUE(stale);
  const std::string text = heartbeat_text(r);
  EXPECT_NE(text.find("健康评分: 0/100"), std::string::npos);
  EXPECT_NE(text.find("  [FAIL] Backend_API: STOPPED"), std::string::npos);
  EXPECT_NE(text.find("  - 后台接口未启动"), std::string::npos);
}

TEST_F(HeartbeatTest, ARunningDashboardCountsWithItsInfo) {
  testing::FakeHttpServer dash;
  dash.set_response("/api/ping", {200, R"({"appVersion": "1.2.3"})"});
  dash.set_response("/api/status", {200, R"({"is_running": true, "mt5_online": true, "runtime_mode": "FULL_TRADING"})"});
  // An empty body here must not stop the backend from counting as running.
  dash.set_response("/api/runtime/build-info", {200, ""});
  // Takes the text after the last colon of the base URL, so an ending of ":8123" gives "8123".
  // This replaces the closed port from the constructor.
  fx.env().set("GUI_PORT", dash.base_url().substr(dash.base_url().rfind(':') + 1));
  const Json backend = check_backend();
  EXPECT_EQ(backend["status"], "RUNNING");
  EXPECT_EQ(backend["info"]["app_version"], "1.2.3");
  // The backend says the engine runs: the engine counts without a process.
  EXPECT_EQ(check_engine(backend["info"])["status"], "RUNNING");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
