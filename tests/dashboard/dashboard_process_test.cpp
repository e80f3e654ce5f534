// The built executable as a dashboard, driven over its port.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/json.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "dashboard/server/engine_process.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::http_call;

// Gathers what the engine wrote to both log folders and to its stderr file. The captured output is
// left out, because the token test needs the token present in `e.output()` and absent from this
// text.
std::string all_logs_text(const EngineProcess& e) {
  std::string text;
  for (const fs::path& dir : {e.app() / "logs", e.home() / "Pelmora" / "logs"}) {
    std::error_code ec;
    // A folder that doesn't exist sets `ec` and yields the end iterator, so it adds nothing
    // instead of throwing. An error midway ends the walk of that folder and keeps the text read so
    // far.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) text += testing::read_file(it->path());
  }
  return text + testing::read_file(e.root() / "engine.stderr.log");
}

// Runs one engine from start to exit: HTTP answers, a WebSocket exchange, then a stop whose trace
// file is read back.
TEST(DashboardProcess, ServesTheLiveChannelAndStopsCleanlyOnSigterm) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  // Must come before the socket is opened below, since the expected body counts zero connections.
  EXPECT_EQ(http_call(e.port(), "GET", "/ws/status").body, R"({"connections":0,"endpoint":"/ws/live"})");
  // The path exists but not for this method, so the answer is 405 and not the catch-all's body.
  EXPECT_EQ(http_call(e.port(), "DELETE", "/ws/status").status, 405);
  // With the shipped front end, an unknown API path is the pages' catch-all.
  EXPECT_EQ(http_call(e.port(), "GET", "/api/nope").body, "null");

  testing::WsClient ws;
  // 101 is HTTP's Switching Protocols, the status of a successful WebSocket upgrade.
  ASSERT_EQ(ws.open(e.port(), "/ws/live"), 101);
  auto hello = ws.receive();
  ASSERT_TRUE(hello);
  // The hello already counts the client it is sent to: zero connections before, one now.
  EXPECT_EQ(Json::parse(*hello)["data"]["clients"], 1);
  ws.send_text(R"({"type":"ping"})");
  // If no message comes, `{}` is parsed instead. Its `type` is null, so the comparison fails
  // without an exception.
  EXPECT_EQ(Json::parse(ws.receive().value_or("{}"))["type"], "pong");
  EXPECT_TRUE(is_process_running(e.pid()));

  // How fast it stops is measured by hand, not here: a loaded machine may be slow.
  auto rc = e.stop(30.0);
  // Guards the dereference on the next line, since `stop` may hand back no exit code.
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);

  std::vector<std::string> stages;
  // Read only after the exit, so the trace can't grow any more. Stages other than the five named
  // ones are skipped, so a new stage elsewhere in start-up doesn't break the test.
  for (const auto& l : base::read_ndjson(e.app() / "logs/startup_trace.log")) {
    std::string s = l["stage"];
    if (s == "main_enter" || s == "health_check_done" || s == "pre_lock" || s == "lock_acquired" ||
        s == "server_run_begin")
      stages.push_back(s);
  }
  // The comparison is exact: a missing, repeated or reordered stage fails. In particular the
  // health check must end before the lock is tried, and the server must not run before the lock is
  // held.
  EXPECT_EQ(stages, (std::vector<std::string>{"main_enter", "health_check_done", "pre_lock", "lock_acquired",
                                              "server_run_begin"}));
}

// Start-up sweeps repair backups older than a week out of `config`, and the
// message feed shows it among the other start-up messages (guard warnings).
TEST(DashboardProcess, StartUpSweepsOldRepairBackupsAndTheFeedsShowIt) {
  // Both backups are in place before `start()`, because the sweep belongs to start-up.
  EngineProcess e;
  const fs::path config = e.app() / "config";
  fs::create_directories(config);
  const auto now = std::filesystem::file_time_type::clock::now();
  testing::write_file(config / "a.corrupt.1700000000.json", "{}");
  testing::write_file(config / "b.corrupt.1700000001.json", "{}");
  // The modification times put the files on either side of the seven-day limit, at eight and six
  // days. The names differ by only one in their number, so it is the file time that separates
  // them.
  fs::last_write_time(config / "a.corrupt.1700000000.json", now - std::chrono::hours(24 * 8));
  fs::last_write_time(config / "b.corrupt.1700000001.json", now - std::chrono::hours(24 * 6));
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  EXPECT_FALSE(fs::exists(config / "a.corrupt.1700000000.json"));
  EXPECT_TRUE(fs::exists(config / "b.corrupt.1700000001.json"));

  const auto answer = http_call(e.port(), "GET", "/api/system_messages?limit=50");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json feed = Json::parse(answer.body);
  ASSERT_FALSE(feed["messages"].empty());
  // The feed's order isn't fixed here, so one matching message anywhere is enough. Its text must
  // give a count of 1, which ties the message to the single file removed above.
  bool swept = false;
  for (const auto& m : feed["messages"])
    swept |= m["kind"] == "cleanup" && m["desc"] == "已清理 1 个过期损坏备份文件（超过 7 天）" && m["color"] == "info" &&
             m["source"] == "auto_cleanup";
  EXPECT_TRUE(swept) << answer.body;
  EXPECT_EQ(feed["source"], (e.app() / "logs/system_messages.ndjson").string());
  // A limit that isn't a number is refused with 422 rather than replaced by a default.
  EXPECT_EQ(http_call(e.port(), "GET", "/api/system_messages?limit=abc").status, 422);
  const auto setup = http_call(e.port(), "GET", "/api/setup_status");
  ASSERT_EQ(setup.status, 200);
  EXPECT_EQ(Json::parse(setup.body)["steps"].size(), 5u);
  const auto alerts = http_call(e.port(), "GET", "/api/alerts");
  EXPECT_EQ(alerts.status, 200);
  EXPECT_EQ(Json::parse(alerts.body)["success"], true);
  // `stop` returns an optional, and an empty one never equals 0, so a stop that yields no exit
  // code fails here too.
  EXPECT_EQ(e.stop(30.0), 0);
}

// A folder of an older version holds its strategies in the older files and
// no unified state: the dashboard's start migrates them (the user's decision
// policy, strategy rows and allocation carried over, the sources backed up,
// the migration recorded) instead of trading the shipped state.
TEST(DashboardProcess, AFolderWithTheOlderStrategyFilesIsMigratedAtTheStart) {
  EngineProcess e;
  const fs::path config = e.app() / "config";
  // Both older files describe the same instance, `my_trend_1`, with the same allocation of 0.4.
  // The checks below therefore hold whichever file the migration takes the value from.
  testing::write_file(config / "strategy_market_state.json",
                      Json{{"strategies", {{"trend_follow", {{"display_name", "My trend"}, {"enabled", true}}}}},
                           {"runtime_instances", Json::array({Json{{"instance_id", "my_trend_1"},
                                                                   {"strategy_id", "trend_follow"},
                                                                   {"allocation", 0.4},
                                                                   {"status", "running"}}})},
                           {"decision_policy", {{"macro", {{"mode", "SOFT_BIAS"}}}}}}
                          .dump());
  testing::write_file(config / "active_instances.json",
                      Json{{"instances", Json::array({Json{{"id", "my_trend_1"}, {"strategy_id", "trend_follow"},
                                                           {"allocation", 0.4}, {"enabled", true}}})}}
                          .dump());
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  const fs::path unified = config / "unified_strategy_state.json";
  Json state;
  // A ready port doesn't prove that the migration has finished, so the file is polled: 300 rounds
  // of 100 ms, about 30 seconds plus the time spent reading.
  for (int i = 0; i < 300; ++i) {
    std::error_code ec;
    if (fs::exists(unified, ec)) {
      // Parsing with exceptions off turns a half-written file into a discarded value. That is not
      // an object, so the loop simply tries again.
      state = Json::parse(testing::read_file(unified), nullptr, false);
      // A state without `last_migration` doesn't end the wait, since the file may exist before the
      // migration is recorded in it.
      if (state.is_object() && state.contains("last_migration")) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Stops the test before the lookups below, which need an object to read from.
  ASSERT_TRUE(state.is_object() && state.contains("last_migration")) << testing::read_file(unified);
  EXPECT_FALSE(state["last_migration"].get<std::string>().empty());
  EXPECT_EQ(state["decision_policy"]["macro"]["mode"], "SOFT_BIAS");
  EXPECT_EQ(state["strategies"]["trend_follow"]["display_name"], "My trend");
  EXPECT_EQ(state["instances"]["my_trend_1"]["allocation"], 0.4);
  EXPECT_FALSE(state["instances"].contains("ema_macd_main")) << "the shipped instance stands in for the user's";
  bool backed_up = false;
  std::error_code ec;
  // With `ec`, a missing backup folder gives an empty loop and a failed expectation, not an
  // exception. Both older files must lie in the same `legacy_migration_` folder; one in each of
  // two folders doesn't count.
  for (const auto& dir : fs::directory_iterator(config / "backup", ec))
    backed_up |= dir.path().filename().string().rfind("legacy_migration_", 0) == 0 &&
                 fs::exists(dir.path() / "strategy_market_state.json") && fs::exists(dir.path() / "active_instances.json");
  EXPECT_TRUE(backed_up) << "the older files are backed up before the migration";
  EXPECT_EQ(e.stop(30.0), 0);
}

TEST(DashboardProcess, HealthReportGoesToTheUserFolderNotTheWorkingFolder) {
  EngineProcess e;  // APPDATA is not in the child's environment
  // A terminal files folder with the bridge, where the engine looks by default.
  fs::create_directories(e.root() / "bridge/Files/pelmora/bridge");
  e.start();
  ASSERT_TRUE(e.wait_ready());
  const std::string report = testing::read_file(e.home() / "Pelmora/logs/health_check.log");
  // One line with its newline splits into two pieces, the line and an empty rest, so a size of 2
  // means exactly one report was written.
  EXPECT_EQ(base::split(report, '\n').size(), 2u) << report;
  EXPECT_EQ(report.rfind("Health Check ", 0), 0u);
  EXPECT_NE(report.find(": ALL OK\n"), std::string::npos);
  // An empty working folder shows that neither the report nor anything else was left there.
  EXPECT_TRUE(fs::is_empty(e.work()));
  e.stop();
}

TEST(DashboardProcess, TokenIsPrivateReusedShownInTheBannerAndNeverLogged) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready());
  // The engine is stopped first, so the logs searched below are complete.
  e.stop();
  const fs::path file = e.app() / "config/gui_token";
  ASSERT_TRUE(fs::exists(file));
  // Zeroed so that a failed `stat` leaves a mode of 0, which the check for 0600 then catches.
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = base::trim(testing::read_file(file));
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(e.output().find(token), std::string::npos);
  EXPECT_EQ(all_logs_text(e).find(token), std::string::npos);

  // Same folders, new run: the token file from the first run is still there. The name `second`
  // keeps this run's output apart, so the banner check can't be met by the first one.
  e.start({}, "second");
  ASSERT_TRUE(e.wait_ready());
  e.stop();
  EXPECT_EQ(base::trim(testing::read_file(file)), token);
  EXPECT_NE(e.output("second").find(token), std::string::npos);
}

TEST(DashboardProcess, BrowserOpensOnceAndASecondLaunchLeavesAtOnce) {
  EngineProcess e;
  const fs::path bin = e.root() / "bin";
  const fs::path record = e.root() / "opened.txt";
  testing::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  e.env()["PATH"] = bin.string() + ":" + e.env()["PATH"];
  e.env()["DISPLAY"] = ":99";
  e.start();
  ASSERT_TRUE(e.wait_ready());
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record); }, 30.0));

  // A second plain launch finds the first one and leaves: no report, no browser.
  fs::remove(e.home() / "Pelmora/logs/health_check.log");
  // The first engine is still running here. Its report was deleted just above, so a report found
  // later could only come from a new write.
  e.start({}, "second");
  // `wait`, not `stop`: the second launch has to leave by itself.
  auto rc = e.wait(30.0);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  EXPECT_FALSE(fs::exists(e.home() / "Pelmora/logs/health_check.log"));
  // The record must hold exactly one line. A second opening would have appended another.
  EXPECT_EQ(testing::read_file(record), "http://127.0.0.1:" + std::to_string(e.port()) + "\n");
}

TEST(DashboardProcess, EngineInstanceOpensNoBrowser) {
  EngineProcess e;
  const fs::path bin = e.root() / "bin";
  const fs::path record = e.root() / "opened.txt";
  testing::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  e.env()["PATH"] = bin.string() + ":" + e.env()["PATH"];
  e.env()["DISPLAY"] = ":99";
  // The set-up is that of the browser test; only this argument differs, so it alone accounts for
  // the missing browser.
  e.start({"--engine-instance"});
  ASSERT_TRUE(e.wait_ready());
  // The opener of a plain launch fires as soon as the port answers; give it
  // the same chance before looking.
  testing::wait_until([&] { return fs::exists(record); }, 2.0);
  // Stopped before the last look, so the engine can't open anything after the check.
  EXPECT_EQ(e.stop(), 0);
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
