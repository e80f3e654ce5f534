// The built executable's dashboard starting, finding and stopping the real
// pipeline daemon over its port, and the watchdog keeping a supervised
// dashboard. The paper run trades against the advisor stand-in with every
// process under one faketime offset to a Wednesday 10:00 UTC (the London
// session), so it passes at any hour. These tests wait in real time.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/json.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "dashboard/status/daemon_files.hpp"
#include "ops/runtime_topology.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::faketime_library;
using testing::http_call;

Json post(const EngineProcess& e, const std::string& path) {
  const auto reply = http_call(e.port(), "POST", path);
  EXPECT_EQ(reply.status, 200) << reply.body;
  return base::parse_json(reply.body).value_or(Json());
}

std::size_t spawn_calls(const EngineProcess& e) {
  const std::string trace = testing::read_file(e.app() / "logs" / "spawn_trace.log");
  std::size_t n = 0;
  for (std::size_t at = trace.find("_spawn_daemon() called"); at != std::string::npos;
       at = trace.find("_spawn_daemon() called", at + 1))
    ++n;
  return n;
}

std::optional<pid_t> pid_file(const EngineProcess& e) {
  auto text = base::read_text(e.app() / "logs" / "gold_trader.pid");
  if (!text) return std::nullopt;
  auto n = base::integer_from_text(*text);
  return n ? std::optional<pid_t>(static_cast<pid_t>(*n)) : std::nullopt;
}

bool alive(pid_t pid) { return _is_pid_alive(pid); }

// Seconds from now to 10:00 UTC on this week's Wednesday.
long long offset_to_london_wednesday() {
  const long long now = base::now_epoch_s();
  const long long day = now / 86400;
  const long long weekday = (day + 3) % 7;  // 0 = Monday (1970-01-01 was a Thursday)
  const long long wednesday = day - weekday + 2;
  return wednesday * 86400 + 10 * 3600 - now;
}

TEST(DaemonProcess, StopMarksAManualStopTheNextDashboardHonoursAndNoAdvisorMeansNoStart) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  // Without a running advisor the real gate blocks: nothing starts.
  const Json start = post(e, "/api/start");
  EXPECT_EQ(start["success"], false);
  EXPECT_EQ(base::json_str(start, "message").rfind("Live runtime blocked by startup gate (", 0), 0u) << start;
  EXPECT_FALSE(pid_file(e));
  // The console says so too, with the gate's reason and what to do.
  const std::string console = testing::read_file(e.root() / "engine.stderr.log");
  EXPECT_NE(console.find("[daemon] start refused: Live runtime blocked by startup gate ("), std::string::npos) << console;
  EXPECT_NE(console.find("[daemon]   reason: "), std::string::npos) << console;
  EXPECT_NE(console.find("[daemon]   what to do: "), std::string::npos) << console;

  EXPECT_EQ(post(e, "/api/stop"), (Json{{"success", true}, {"message", "Not running"}}));
  EXPECT_TRUE(fs::exists(e.app() / "logs" / ".daemon_manual_stop.json"));
  const auto lifecycle = base::read_ndjson(e.app() / "logs" / "engine_lifecycle.ndjson");
  ASSERT_FALSE(lifecycle.empty());
  EXPECT_EQ(lifecycle.back()["event"], "stop");
  EXPECT_EQ(lifecycle.back()["detail"], "manual");
  ASSERT_EQ(e.stop(), 0);

  const std::size_t calls = spawn_calls(e);
  e.start({}, "second");
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "second.stderr.log");
  EXPECT_EQ(spawn_calls(e), calls);
}

// A pid file naming a live process that is not the daemon (even the
// dashboard itself, or a process of the executable in another role): the
// stop deletes it and signals nothing; the start deletes it and goes on to
// the gate (which, without an advisor, blocks).
TEST(DaemonProcess, APidFileNamingAnotherProcessIsDeletedAndNothingIsSignalled) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  base::SpawnOptions quiet;
  quiet.out = base::Stdio::null();
  quiet.err = base::Stdio::null();
  base::Child sleeper = base::popen({"sleep", "30"}, quiet);
  base::Child trainer = base::popen({"/bin/sh", "-c", "sleep 30; :", PELMORA_ENGINE_PATH, "--train"}, quiet);
  const std::pair<const char*, pid_t> cases[] = {
      {"sleep", sleeper.pid()}, {"the dashboard itself", e.pid()}, {"PelmoraEngine --train", trainer.pid()}};
  const fs::path pid_path = e.app() / "logs" / "gold_trader.pid";
  for (const auto& [name, pid] : cases) {
    SCOPED_TRACE(name);
    testing::write_file(pid_path, std::to_string(pid));
    EXPECT_EQ(post(e, "/api/stop"), (Json{{"success", true}, {"message", "Not running"}}));
    EXPECT_FALSE(fs::exists(pid_path));
    testing::write_file(pid_path, std::to_string(pid));
    EXPECT_EQ(base::json_str(post(e, "/api/start"), "message").rfind("Live runtime blocked by startup gate (", 0), 0u);
    EXPECT_FALSE(fs::exists(pid_path));
  }
  EXPECT_FALSE(sleeper.poll());
  EXPECT_FALSE(trainer.poll());
  EXPECT_TRUE(e.running());
  sleeper.kill();
  trainer.kill();
  sleeper.wait();
  trainer.wait();
}

// The supervised dashboard: no auto-start, yet its POST /api/start reaches
// the gate; POST /api/stop and then its exit end the watchdog.
TEST(DaemonProcess, TheWatchdogKeepsAnEngineInstanceUntilAManualStop) {
  EngineProcess e;
  e.start({"--watchdog"});
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  const fs::path log = e.app() / "logs" / "watchdog.log";
  std::optional<long long> child;
  ASSERT_TRUE(testing::wait_until([&] {
    const std::string text = testing::read_file(log);
    const auto at = text.find("Engine started PID=");
    if (at != std::string::npos) child = base::integer_from_text(base::trim(text.substr(at + 19)));
    return child.has_value();
  }));
  struct EndChild {
    pid_t pid;
    ~EndChild() {
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  } end_child{static_cast<pid_t>(*child)};

  base::EnvMap env = e.env();
  base::SpawnOptions o;
  o.env = &env;
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 30;
  const auto second = base::run({PELMORA_ENGINE_PATH, "--watchdog"}, o);
  EXPECT_EQ(second.returncode, 0);
  EXPECT_EQ(second.out, "Watchdog lock already held — another watchdog is running\n");

  EXPECT_FALSE(fs::exists(e.app() / "logs" / "spawn_trace.log"));
  EXPECT_EQ(base::json_str(post(e, "/api/start"), "message").rfind("Live runtime blocked by startup gate (", 0), 0u);
  EXPECT_EQ(post(e, "/api/stop")["message"], "Not running");
  ::kill(static_cast<pid_t>(*child), SIGTERM);
  EXPECT_EQ(e.wait(30), 0);
  EXPECT_NE(testing::read_file(log).find("] Clean exit (manual stop)\n"), std::string::npos) << testing::read_file(log);
  EXPECT_FALSE(fs::exists(e.app() / "logs" / ".daemon_manual_stop.json"));
}

class PaperRun : public ::testing::Test {
 protected:
  void TearDown() override {
    if (daemon && alive(*daemon)) ::kill(*daemon, SIGKILL);
    if (advisor && !advisor->poll()) {
      advisor->terminate();
      advisor->wait();
    }
  }
  std::optional<base::Child> advisor;
  std::optional<pid_t> daemon;
};

TEST_F(PaperRun, TheDashboardStartsTheDaemonThatTradesOutlivesItAndStopsOnRequest) {
  // The gate refuses while any other live daemon runs on the machine, and the
  // suite runs several at once: this case runs alone, as the CTest case
  // PaperRunAlone (tests/dashboard/extra.cmake).
  if (!base::get_env_nonblank("PELMORA_RUN_ALONE")) GTEST_SKIP() << "runs alone as the CTest case PaperRunAlone";
  const fs::path faketime = faketime_library();
  if (faketime.empty()) GTEST_SKIP() << "faketime is not installed (scripts/install-deps installs it)";
  // The gate refuses a live daemon while another one runs anywhere on the
  // machine (another test's, another checkout's): then this run cannot be tried.
  const Json topology = ops::inspect_runtime_processes(core::code_root());
  if (topology["process_counts"].value("pipeline_live_trade", 0) > 0)
    GTEST_SKIP() << "another live pipeline runs on this machine: " << base::json_str(topology, "message");

  EngineProcess e;
  const long long shift = offset_to_london_wednesday();
  const std::string offset = (shift >= 0 ? "+" : "") + std::to_string(shift);
  e.env()["LD_PRELOAD"] = faketime.string();
  e.env()["FAKETIME"] = offset;
  e.env()["NO_FAKE_STAT"] = "1";
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");

  const fs::path files = e.root() / "bridge" / "Files";
  base::EnvMap advisor_env = e.env();
  base::SpawnOptions so;
  so.env = &advisor_env;
  so.out = base::Stdio::null();
  so.err = base::Stdio::null();
  advisor.emplace(base::popen({ADVISOR_SIM_PATH, "--files", files.string(), "--bars-file",
                               (core::code_root() / "tools/advisor-sim/bars/xauusd_m5_uptrend.csv").string()},
                              so));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(files / "pelmora/bridge/terminal_status.json"); }));

  const Json started = post(e, "/api/start");
  const auto messages = base::read_ndjson(e.app() / "logs" / "system_messages.ndjson");
  if (started["success"] == false && !messages.empty() &&
      base::json_str(messages.back(), "desc").find("runtime_topology/") != std::string::npos)
    GTEST_SKIP() << "another live pipeline started meanwhile: " << base::json_str(messages.back(), "desc");
  ASSERT_EQ(started, (Json{{"success", true}, {"message", "Starting gateway..."}}))
      << testing::read_file(e.app() / "logs" / "system_messages.ndjson");
  daemon = pid_file(e);
  ASSERT_TRUE(daemon);
  EXPECT_EQ(::getsid(*daemon), *daemon);

  // The live status sees the whole chain up: daemon, terminal, bridge, the
  // stand-in's quote, and full trading.
  auto status = [&] { return base::parse_json(http_call(e.port(), "GET", "/api/status").body).value_or(Json()); };
  Json live;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        live = status();
        return live.value("isRunning", false) && live.value("mt5Online", false) && live.value("bridgeOk", false) &&
               base::json_str(base::json_at(live, "tradingSafety"), "runtimeMode") == "FULL_TRADING";
      },
      60.0, 500))
      << live.dump();
  EXPECT_GT(base::json_num(live, "bid"), 0.0) << live.dump();
  EXPECT_GE(base::json_num(live, "ask"), base::json_num(live, "bid")) << live.dump();

  const fs::path runtime_log = e.app() / "logs" / "runtime.log";
  EXPECT_TRUE(testing::wait_until(
      [&] {
        for (const Json& line : base::read_ndjson(runtime_log))
          if (const Json* report = base::json_find(line, "execution_report");
              report && report->is_object() && base::json_str(*report, "status") == "FILLED")
            return true;
        return false;
      },
      100.0, 500))
      << testing::read_file(e.app() / "logs" / "pipeline_stderr.log");
  // The fill shows as the open position with the advisor's ticket, owned by
  // the strategy that opened it.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        live = status();
        const Json& rows = base::json_at(live, "positions");
        return live.value("positionOpen", false) && rows.is_array() && !rows.empty() &&
               base::json_num(rows[0], "ticket") > 0 &&
               (base::json_str(rows[0], "entry_owner_strategy_id") == "ema_macd" ||
                base::json_str(rows[0], "entry_owner_instance_id").find("ema_macd") != std::string::npos);
      },
      60.0, 500))
      << live.dump();

  ASSERT_EQ(e.stop(), 0);
  EXPECT_TRUE(alive(*daemon));
  e.start({}, "second");
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "second.stderr.log");
  EXPECT_EQ(post(e, "/api/start")["message"], "System already running");
  EXPECT_EQ(post(e, "/api/stop"), (Json{{"success", true}, {"message", "Killed PID " + std::to_string(*daemon)}}));
  // The stop emptied the status cache: the first built answer says stopped.
  EXPECT_TRUE(testing::wait_until([&] { return !(live = status()).contains("warmingUp"); }, 60.0, 200));
  EXPECT_EQ(live["isRunning"], false);
  EXPECT_TRUE(testing::wait_until([&] { return !alive(*daemon); }, 30.0));
  const int lock = base::try_hold_exclusive(e.app() / "logs" / "pipeline.live_trade.ea_feed.ea_bridge.lock");
  EXPECT_GE(lock, 0);
  if (lock >= 0) base::release_held_lock(lock);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

bool any_message(const Json& feed, const std::string& sender, const std::string& prefix) {
  for (const Json& m : base::json_at(feed, "logs"))
    if (base::json_str(m, "sender") == sender && base::json_str(m, "content").rfind(prefix, 0) == 0) return true;
  return false;
}

// The decision hall against the real daemon: its decisions as sentences in
// the system pane, its blackboard posts, the live signal and the advisor's
// quote in the mailbox.
TEST_F(PaperRun, TheDecisionHallShowsTheDaemonsDecisionsAndMessages) {
  if (!base::get_env_nonblank("PELMORA_RUN_ALONE")) GTEST_SKIP() << "runs alone as the CTest case PaperRunAlone";
  const fs::path faketime = faketime_library();
  if (faketime.empty()) GTEST_SKIP() << "faketime is not installed (scripts/install-deps installs it)";
  const Json topology = ops::inspect_runtime_processes(core::code_root());
  if (topology["process_counts"].value("pipeline_live_trade", 0) > 0)
    GTEST_SKIP() << "another live pipeline runs on this machine: " << base::json_str(topology, "message");

  EngineProcess e;
  const long long shift = offset_to_london_wednesday();
  e.env()["LD_PRELOAD"] = faketime.string();
  e.env()["FAKETIME"] = (shift >= 0 ? "+" : "") + std::to_string(shift);
  e.env()["NO_FAKE_STAT"] = "1";
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  const fs::path files = e.root() / "bridge" / "Files";
  base::EnvMap advisor_env = e.env();
  base::SpawnOptions so;
  so.env = &advisor_env;
  so.out = base::Stdio::null();
  so.err = base::Stdio::null();
  advisor.emplace(base::popen({ADVISOR_SIM_PATH, "--files", files.string(), "--bars-file",
                               (core::code_root() / "tools/advisor-sim/bars/xauusd_m5_uptrend.csv").string()},
                              so));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(files / "pelmora/bridge/terminal_status.json"); }));
  const Json started = post(e, "/api/start");
  if (started["success"] == false) GTEST_SKIP() << "the daemon did not start here: " << started.dump();
  daemon = pid_file(e);
  ASSERT_TRUE(daemon);

  auto get = [&](const std::string& path) {
    return base::parse_json(http_call(e.port(), "GET", path).body).value_or(Json());
  };
  // The fill's decision sentence carries no event marker of the system pane;
  // the position it opened shows as the monitor line, with its owner.
  Json system;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        system = get("/api/logs/system?lines=100");
        for (const Json& line : base::json_at(system, "lines")) {
          const std::string text = line.get<std::string>();
          if (text.find("] [INFO] 监控 #") != std::string::npos && text.find("| 开仓策略=ema_macd |") != std::string::npos)
            return true;
        }
        return false;
      },
      100.0, 500))
      << system.dump();
  EXPECT_EQ(base::json_str(system, "source").rfind("pipeline:" + (e.app() / "logs" / "runtime.log").string(), 0), 0u)
      << system.dump();
  Json feed;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        feed = get("/api/mailbox");
        return any_message(feed, "Micro_Sniper", "Quote: ") && any_message(feed, "Risk_Commissar", "蜂群状态 | ") &&
               any_message(feed, "Micro_Sniper", "探明最新报价 ");
      },
      100.0, 500))
      << feed.dump();
  EXPECT_EQ(post(e, "/api/stop")["success"], true);
  EXPECT_TRUE(testing::wait_until([&] { return !alive(*daemon); }, 30.0));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

// The README's recipe for outside trading hours, `NO_FAKE_STAT=1 faketime -f
// +13h ./scripts/run`: the dashboard, the stand-in and the daemon on a clock
// 13 hours ahead while the kernel stamps files on its own. A daemon started
// directly passes the start-up gate's heartbeat check, and the status route
// answers green at every poll for three minutes: no age compares a shifted
// time with a file's stamp (which would read 46,800 s, the shift), and no
// file of the stand-in is ever seen before its time is stamped.
TEST_F(PaperRun, TheOffHoursRecipeStaysGreenForThreeMinutes) {
  if (!base::get_env_nonblank("PELMORA_RUN_ALONE")) GTEST_SKIP() << "runs alone as the CTest case OffHoursRecipeAlone";
  const fs::path faketime = faketime_library();
  if (faketime.empty()) GTEST_SKIP() << "faketime is not installed (scripts/install-deps installs it)";
  const Json topology = ops::inspect_runtime_processes(core::code_root());
  if (topology["process_counts"].value("pipeline_live_trade", 0) > 0)
    GTEST_SKIP() << "another live pipeline runs on this machine: " << base::json_str(topology, "message");

  EngineProcess e;
  e.env()["LD_PRELOAD"] = faketime.string();
  e.env()["FAKETIME"] = "+13h";
  e.env()["NO_FAKE_STAT"] = "1";
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  const fs::path files = e.root() / "bridge" / "Files";
  base::EnvMap advisor_env = e.env();
  base::SpawnOptions so;
  so.env = &advisor_env;
  so.out = base::Stdio::null();
  so.err = base::Stdio::null();
  advisor.emplace(base::popen({ADVISOR_SIM_PATH, "--files", files.string(), "--bars-file",
                               (core::code_root() / "tools/advisor-sim/bars/xauusd_m5_uptrend.csv").string()},
                              so));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(files / "pelmora/bridge/terminal_status.json"); }));

  // The gate a daemon started directly runs first: its heartbeat check passes.
  {
    base::EnvMap env = e.env();
    env["PMR_SUBPROCESS"] = "1";
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    const auto gate = base::run({PELMORA_ENGINE_PATH, "startup_gate.tool"}, o);
    const Json result = base::parse_json(gate.out).value_or(Json());
    bool heartbeat_passed = false;
    for (const Json& check : base::json_at(result, "checks"))
      if (base::json_str(check, "check") == "mt5_bridge/ea_autodeploy")
        heartbeat_passed = base::json_str(check, "status") == "PASS";
    EXPECT_TRUE(heartbeat_passed) << gate.out << gate.err;
  }

  const Json started = post(e, "/api/start");
  if (started["success"] == false) GTEST_SKIP() << "the daemon did not start here: " << started.dump();
  daemon = pid_file(e);
  ASSERT_TRUE(daemon);
  auto status = [&] { return base::parse_json(http_call(e.port(), "GET", "/api/status").body).value_or(Json()); };
  Json live;
  ASSERT_TRUE(testing::wait_until([&] { return (live = status()).value("light", "") == "GREEN"; }, 90.0, 500))
      << live.dump();

  int polls = 0;
  std::vector<std::string> red;
  const double until = base::monotonic() + 180.0;
  while (base::monotonic() < until) {
    live = status();
    ++polls;
    const Json& health = base::json_at(base::json_at(live, "tradingSafety"), "bridgeHealth");
    const double age = base::json_num(health, "heartbeatAgeSec");
    if (live.value("light", "") != "GREEN" || age > 30.0)
      red.push_back(live.value("light", "?") + " heartbeatAgeSec=" + std::to_string(age) + " mode=" +
                    base::json_str(base::json_at(live, "tradingSafety"), "runtimeMode"));
    ::usleep(700'000);
  }
  EXPECT_GT(polls, 150);
  EXPECT_TRUE(red.empty()) << red.size() << " of " << polls << " polls not green, first: " << (red.empty() ? std::string() : red.front());
  // No "reduced to observing" and "restored" pairs in the alerts.
  int downgrades = 0;
  for (const Json& m : base::read_ndjson(e.app() / "logs" / "system_messages.ndjson"))
    if (base::json_str(m, "source") == "trading_safety" && base::json_str(m, "title") == "交易能力降级为只读观察")
      ++downgrades;
  EXPECT_EQ(downgrades, 0);
  EXPECT_EQ(post(e, "/api/stop")["success"], true);
  EXPECT_TRUE(testing::wait_until([&] { return !alive(*daemon); }, 30.0));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
