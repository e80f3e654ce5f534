// The built executable's live status routes: the status with its safety
// mode, the lightweight status and the symbol, over loopback; a daemon that
// ends is seen on the next answer. These tests wait in real time for the
// background builds (the patrol rebuilds every 6 s).
#include <gtest/gtest.h>
#include <signal.h>

#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "dashboard/status/daemon_files.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::http_call;

Json get_json(const EngineProcess& e, const std::string& path) {
  const auto reply = http_call(e.port(), "GET", path);
  EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
  return base::parse_json(reply.body).value_or(Json());
}

int safety_messages(const EngineProcess& e) {
  int n = 0;
  for (const Json& m : base::read_ndjson(e.app() / "logs" / "system_messages.ndjson"))
    if (m.value("kind", "") == "runtime_guard" && m.value("source", "") == "trading_safety") ++n;
  return n;
}

TEST(LiveStatusProcess, StatusRoutesSafetyJournalAndADaemonThatEnds) {
  // No terminal folder: the quote and the bars answer at once that the
  // advisor is not deployed.
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");

  const Json light = get_json(e, "/api/lightweight-status");
  EXPECT_EQ(light["ok"], true);
  EXPECT_EQ(light["startupGuidance"]["actions"][0], "launch_mt5");
  EXPECT_EQ(get_json(e, "/api/settings/active_symbol"),
            (Json{{"success", true}, {"active_symbol", "XAUUSD"}, {"source", "fallback"}}));
  std::vector<std::string> steps;
  const Json setup = get_json(e, "/api/setup_status");
  for (const Json& s : setup["steps"]) steps.push_back(s["status"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"warning", "success", "warning", "success", "pending"}));

  // A built status: no daemon, so the repair mode, journalled once.
  ASSERT_TRUE(testing::wait_until([&] { return !get_json(e, "/api/status").contains("warmingUp"); }, 30.0));
  Json status = get_json(e, "/api/status");
  EXPECT_EQ(status["isRunning"], false);
  EXPECT_EQ(status["tradingSafety"]["runtimeMode"], "BOOTSTRAP_REPAIR");
  EXPECT_EQ(status["positionOpen"], false);
  EXPECT_TRUE(status["system_stats"]["process_rss_mb"].get<double>() > 0.0);
  ASSERT_TRUE(testing::wait_until([&] { return safety_messages(e) == 1; }, 20.0));

  // A daemon appears (a process whose command line is the daemon's, named
  // by the pid file): the next answer patches it in, the next build grades it.
  base::SpawnOptions quiet;
  quiet.out = base::Stdio::null();
  quiet.err = base::Stdio::null();
  base::Child fake = base::popen({"/bin/sh", "-c", "sleep 120; :", "fake-daemon", "--daemon-pipeline"}, quiet);
  // Named once it runs the daemon's command line: a pid file naming a
  // process still between its fork and its exec is stale to the dashboard.
  ASSERT_TRUE(testing::wait_until([&] { return _is_daemon_process(fake.pid()); }, 30.0));
  testing::write_file(e.app() / "logs" / "gold_trader.pid", std::to_string(fake.pid()));
  ASSERT_TRUE(testing::wait_until([&] { return get_json(e, "/api/status")["isRunning"] == true; }, 30.0));
  EXPECT_TRUE(testing::wait_until(
      [&] { return get_json(e, "/api/status")["tradingSafety"]["runtimeMode"] == "SAFE_OBSERVE"; }, 30.0));
  EXPECT_TRUE(testing::wait_until([&] { return safety_messages(e) == 2; }, 20.0));

  // It ends: the very next answer says so, with the light of an offline terminal.
  fake.kill();
  fake.wait();
  status = get_json(e, "/api/status");
  EXPECT_EQ(status["isRunning"], false);
  EXPECT_EQ(status["light"], status["mt5Online"] == true ? "YELLOW" : "RED");
  EXPECT_EQ(e.stop(), 0);
  // Nothing this test started may outlive it: without an advisor the
  // dashboard's own start is refused, so no daemon names itself.
  if (const auto text = base::read_text(e.app() / "logs" / "gold_trader.pid"))
    if (const auto pid = base::integer_from_text(base::trim(*text)); pid && _is_pid_alive(static_cast<pid_t>(*pid))) {
      ::kill(static_cast<pid_t>(*pid), SIGKILL);
      ADD_FAILURE() << "a daemon was left running: " << *pid;
    }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
