// The daemon restart end to end through the built executable: a watchdog
// run finds no daemon and starts the executable's daemon role (whose
// start-up gate runs and passes against the advisor stand-in), then the
// self-healer, told by a fake local model to restart, stops that daemon by
// the pid file's pid and starts another.

#include <gtest/gtest.h>

#include <signal.h>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "support/build_paths.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

bool pid_alive(pid_t pid) {
  auto stat = base::read_text_capped("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

std::string cmdline(pid_t pid) {
  auto text = base::read_text_capped("/proc/" + std::to_string(pid) + "/cmdline", 65536).value_or("");
  for (auto& c : text)
    if (c == '\0') c = ' ';
  return text;
}

struct SelfRepairRun {
  testing::TempDir tmp;
  testing::FakeHttpServer model;
  base::EnvMap env;
  std::optional<base::Child> advisor;
  std::vector<pid_t> daemons;

  SelfRepairRun() {
    env = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
           {"HOME", (tmp / "home").string()},
           {"PELMORA_APP_DIR", app().string()},
           {"EA_BRIDGE_FILES_DIR", files().string()}};
    fs::create_directories(app() / "logs");
    fs::create_directories(tmp / "home");
    testing::write_file(app() / "app_config.json",
                        base::dump_pretty(Json{{"local_patrol_llm_url", model.base_url() + "/v1/chat/completions"}}));
    model.set_response("/v1/chat/completions",
                       {200, R"({"choices": [{"message": {"content": "{\"rca\": \"stuck\", \"action\": \"RESTART_DAEMON\"}"}}]})"});
    base::SpawnOptions so;
    so.env = &env;
    so.in = base::Stdio::null();
    so.out = base::Stdio::null();
    so.err = base::Stdio::null();
    advisor.emplace(base::popen({ADVISOR_SIM_PATH, "--files", files().string(), "--interval", "0.5"}, so));
    testing::wait_until([&] { return fs::exists(files() / "pelmora/bridge/terminal_status.json"); }, 20);
  }
  ~SelfRepairRun() {
    for (pid_t p : daemons)
      if (ours(p)) ::kill(p, SIGKILL);
    if (advisor) {
      advisor->kill();
      advisor->wait();
    }
  }
  // A daemon this test started: alive, the daemon role, and this test's folder.
  bool ours(pid_t pid) const {
    if (!pid_alive(pid) || cmdline(pid).find("--daemon-pipeline") == std::string::npos) return false;
    const std::string environ = base::read_text_capped("/proc/" + std::to_string(pid) + "/environ", 1 << 20).value_or("");
    return environ.find("PELMORA_APP_DIR=" + app().string() + '\0') != std::string::npos;
  }
  fs::path app() const { return tmp / "app"; }
  fs::path files() const { return tmp / "files"; }
  base::CompletedProcess tool(const std::vector<std::string>& args) {
    base::SpawnOptions o;
    o.env = &env;
    o.in = base::Stdio::null();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120;
    std::vector<std::string> argv = {PELMORA_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::run(argv, o);
  }
  std::optional<pid_t> pid_file() const {
    auto text = base::read_text_capped(app() / "logs/gold_trader.pid", 64);
    auto n = text ? base::integer_from_text(base::trim(*text)) : std::nullopt;
    if (!n) return std::nullopt;
    return static_cast<pid_t>(*n);
  }
};

TEST(SelfRepairProcess, RestartStartsAGatedDaemonAndStopsItByItsPid) {
  SelfRepairRun run;
  const fs::path daemon_log = run.app() / "logs/gold_trader.daemon.log";
  // The gate counts every live pipeline of the machine, so another
  // program's test daemon running at the same moment blocks it (as it
  // should); the watchdog's next run tries again.
  auto refused_by_topology = [&] { return base::read_text(daemon_log).value_or("").find("runtime_topology/") != std::string::npos; };
  std::optional<pid_t> first;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto watchdog = run.tool({"health_watchdog.tool"});
    ASSERT_EQ(watchdog.returncode, 0) << watchdog.out << watchdog.err;
    ASSERT_NE(watchdog.out.find("daemon 重启成功，PID="), std::string::npos) << watchdog.out;
    first = run.pid_file();
    ASSERT_TRUE(first);
    run.daemons.push_back(*first);
    base::sleep_for(2.0);
    if (pid_alive(*first)) break;
    ASSERT_TRUE(refused_by_topology()) << base::read_text(daemon_log).value_or("");
    base::sleep_for(3.0);
  }
  if (!pid_alive(*first)) GTEST_SKIP() << "other live pipelines kept running on this machine; the gate refused each start";
  // The gate ran in the daemon and let it through.
  EXPECT_NE(cmdline(*first).find("--daemon-pipeline"), std::string::npos);

  base::append_text(daemon_log, "[ERROR] pipeline stalled\n");
  const auto healer = run.tool({"agent_api.tool", "run-self-healer"});
  ASSERT_EQ(healer.returncode, 0) << healer.out << healer.err;
  const auto second = run.pid_file();
  ASSERT_TRUE(second);
  run.daemons.push_back(*second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(testing::wait_until([&] { return !pid_alive(*first); }, 10));
  // The new daemon runs, unless the gate refused it for another pipeline of the machine.
  base::sleep_for(1.0);
  EXPECT_TRUE(pid_alive(*second) || refused_by_topology());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
