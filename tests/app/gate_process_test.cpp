// The start-up gate's tools and the daemon launch through the gate, on the
// built executable (a copy with the resource folder beside it, so its state
// lives in the test's folder) and the advisor stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class GateProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path built(PELMORA_ENGINE_PATH);
    fs::create_directories(inst());
    fs::create_directories(tmp / "home");
    fs::copy_file(built, engine());
    fs::copy(built.parent_path() / "resources", inst() / "resources", fs::copy_options::recursive);
    env = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
           {"HOME", (tmp / "home").string()},
           {"APPDATA", (tmp / "roaming").string()},
           {"PELMORA_APP_DIR", app().string()},
           {"CASKELT_APP_DIR", app().string()}};
  }
  void TearDown() override {
    for (auto* child : {daemon ? &*daemon : nullptr, advisor ? &*advisor : nullptr}) {
      if (child && !child->poll()) {
        child->terminate();
        child->wait();
      }
    }
  }
  fs::path inst() const { return tmp / "inst"; }
  fs::path engine() const { return inst() / "PelmoraEngine"; }
  fs::path app() const { return inst() / "PelmoraData"; }
  // The terminal files folder the engine finds beside its application folder.
  fs::path files() const { return inst() / "bridge" / "Files"; }

  base::SpawnOptions options(std::optional<double> timeout = 60.0) {
    base::SpawnOptions o;
    o.env = &env;
    o.cwd = tmp.path();
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = timeout;
    return o;
  }
  base::CompletedProcess tool(const std::string& name) {
    base::EnvMap saved = env;
    env["PMR_SUBPROCESS"] = "1";
    auto r = base::run({engine().string(), name + ".tool"}, options());
    env = saved;
    return r;
  }
  void start_advisor(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{ADVISOR_SIM_PATH, "--files", files().string(), "--interval", "0.5", "--bars-file",
                                  (core::code_root() / "tools/advisor-sim/bars/xauusd_m5_uptrend.csv").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    base::SpawnOptions so;
    so.out = base::Stdio::null();
    so.err = base::Stdio::null();
    advisor.emplace(base::popen(argv, so));
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(files() / "pelmora/bridge/terminal_status.json"); }));
  }

  testing::TempDir tmp;
  base::EnvMap env;
  std::optional<base::Child> daemon, advisor;
};

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(GateProcess, StartupGateToolPrintsTheResultAndFailsOnMissingState) {
  auto r = tool("startup_gate");
  EXPECT_EQ(r.returncode, 1) << r.err;
  auto result = base::parse_json(r.out);
  ASSERT_TRUE(result) << r.out;
  EXPECT_EQ(keys_of(*result), (std::vector<std::string>{"ok", "total_checks", "passed", "failed", "skipped",
                                                        "runtime_mode", "permissions", "issues", "self_heal_actions",
                                                        "bridge_health", "checks", "failures"}));
  EXPECT_EQ((*result)["ok"], false);
  EXPECT_EQ((*result)["runtime_mode"], "BOOTSTRAP_REPAIR");
  // The code folder of the copy ships no advisor source and no advisor runs.
  bool ea_missing = false;
  for (const auto& f : (*result)["failures"])
    ea_missing = ea_missing || f.get<std::string>().rfind("mt5_bridge/ea_autodeploy: bundled EA source files are missing (", 0) == 0;
  EXPECT_TRUE(ea_missing) << r.out;
}

TEST_F(GateProcess, SmokeCheckToolExitCodes) {
  auto r = tool("smoke_check");
  EXPECT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_EQ(base::parse_json(r.out).value_or(Json())["skipped"], 6) << r.out;
  testing::write_file(app() / "data/execution_state.json",
                      R"({"signals": {"1": {"id": "a", "state": "CREATED"}, "2": {"id": "b", "state": "CREATED"},
                          "3": {"state": "CREATED"}}})");
  testing::write_file(app() / "data/bridge/state/agent_state.json", R"({"position_open": true, "balance": 0, "equity": 5})");
  r = tool("smoke_check");
  EXPECT_EQ(r.returncode, 1);
  const Json failures = base::parse_json(r.out).value_or(Json())["failures"];
  EXPECT_EQ(failures, Json::array({"smoke/no_stale_created: 3 non-HOLD signals stuck in CREATED (first 5: ['a', 'b', "
                                   "'?'])",
                                   "smoke/balance_integrity: balance=0 <= 0 with open position"}))
      << r.out;
}

// Every live pipeline on the machine counts for the gate, other test runs'
// daemons too: the daemons of these tests run in a process namespace of
// their own, where they see only what the test starts.
const std::vector<std::string> kAlone{"unshare", "--pid", "--fork", "--mount-proc"};

bool private_process_namespace() {
  base::SpawnOptions o;
  o.out = base::Stdio::null();
  o.err = base::Stdio::null();
  o.timeout = 30;
  try {
    return base::run({kAlone[0], kAlone[1], kAlone[2], kAlone[3], "true"}, o).returncode == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// The paper run by hand (docs/reference.md): the stand-in on the files folder, then the daemon
// without PMR_RUNTIME_GATE_PASSED; beside it a second daemon role, refused by
// the gate. One shell in the namespace runs them; it waits for the file
// `go` before the second daemon and ends the first with SIGTERM after it.
TEST_F(GateProcess, PaperRunStartsThroughTheGateAndASecondDaemonIsRefused) {
  if (!private_process_namespace()) GTEST_SKIP() << "no private process namespace (unshare) here";
  const fs::path owner = app() / "logs/pipeline.live_trade.ea_feed.ea_bridge.lock.owner";
  const std::string script =
      "\"$1\" --files \"$2\" --interval 0.5 --bars-file \"$3\" >/dev/null 2>&1 & A=$!\n"
      "i=0; while [ ! -f \"$2/pelmora/bridge/terminal_status.json\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
      "\"$4\" --auto --daemon-pipeline >\"$5/first.out\" 2>\"$5/first.err\" & D=$!\n"
      "i=0; while [ ! -f \"$5/go\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
      "\"$4\" --daemon-pipeline >\"$5/second.out\" 2>\"$5/second.err\"; echo $? >\"$5/second.rc\"\n"
      "kill -TERM $D; wait $D; echo $? >\"$5/first.rc\"; kill $A; wait $A\n";
  std::vector<std::string> argv = kAlone;
  argv.insert(argv.end(), {"/bin/sh", "-c", script, "paper-run", ADVISOR_SIM_PATH, files().string(),
                           (core::code_root() / "tools/advisor-sim/bars/xauusd_m5_uptrend.csv").string(),
                           engine().string(), tmp.path().string()});
  daemon.emplace(base::popen(argv, options(std::nullopt)));
  const bool started = testing::wait_until([&] { return fs::exists(owner) || fs::exists(tmp / "first.rc"); }, 60.0);
  if (!started || !fs::exists(owner)) testing::write_file(tmp / "go", "");
  ASSERT_TRUE(started && fs::exists(owner)) << testing::read_file(tmp / "first.err");
  const std::string owner_text = testing::read_file(owner);

  // Outside the observe-only hours (22:00 to 08:00 UTC, with a margin for
  // summer time) and the weekend, the first order request reaches the advisor.
  const std::time_t now = static_cast<std::time_t>(base::now_epoch_s());
  std::tm utc{};
  gmtime_r(&now, &utc);
  if (utc.tm_wday >= 1 && utc.tm_wday <= 5 && utc.tm_hour >= 9 && utc.tm_hour < 20) {
    EXPECT_TRUE(testing::wait_until(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(app() / "data/bridge/archive", ec))
            if (e.path().string().ends_with(".request.json")) return true;
          // An entry the session wants as a limit waits for its price instead.
          auto pending = base::parse_json(testing::read_file(app() / "data/pending_entry_intents.json"));
          if (!pending || !pending->is_object()) return false;
          for (const auto& [key, value] : pending->items())
            if ((value.is_object() || value.is_array()) && !value.empty()) return true;
          return false;
        },
        60.0));
  }

  testing::write_file(tmp / "go", "");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(tmp / "first.rc"); }, 90.0));
  const std::string second_err = testing::read_file(tmp / "second.err");
  EXPECT_EQ(base::trim(testing::read_file(tmp / "second.rc")), "2") << second_err;
  EXPECT_NE(second_err.find("runtime_topology/existing_live_pipeline"), std::string::npos) << second_err;
  EXPECT_NE(second_err.find("BOOTSTRAP_REPAIR"), std::string::npos) << second_err;
  EXPECT_EQ(testing::read_file(owner), owner_text);  // the lock was never touched by the second
  EXPECT_NE(testing::read_file(tmp / "home/Pelmora/logs/launcher.log").find("blocked by runtime gate mode=BOOTSTRAP_REPAIR"),
            std::string::npos);
  EXPECT_EQ(base::trim(testing::read_file(tmp / "first.rc")), "0") << testing::read_file(tmp / "first.err");
  daemon->communicate(30.0);
  daemon.reset();
}

// A copy with its own advisor sources deploys them into the terminal folder
// under APPDATA; with the state files present the second run passes and
// copies nothing.
TEST_F(GateProcess, StartupGateToolDeploysTheShippedAdvisorsAndThenPasses) {
  if (!private_process_namespace()) GTEST_SKIP() << "no private process namespace (unshare) here";
  testing::write_file(inst() / "resources/bridge/PelmoraBridgeEA.mq5", "// bridge advisor\n");
  testing::write_file(inst() / "resources/bridge/PositionReporterEA.mq5", "// reporter\n");
  const fs::path terminal = tmp / "roaming/MetaQuotes/Terminal/D0E8209F77C8CF37AD8BF550E51FF075";
  fs::create_directories(terminal);
  fs::create_directories(files());
  for (const char* f : {"data/bridge/state/agent_state.json", "data/execution_state.json",
                        "data/position_lifecycle.json", "data/agent_decision_contract.json"})
    testing::write_file(app() / f, "{}");
  std::vector<std::string> argv = kAlone;
  argv.insert(argv.end(), {engine().string(), "startup_gate.tool"});
  env["PMR_SUBPROCESS"] = "1";
  auto run_gate = [&] {
    auto r = base::run(argv, options());
    auto result = base::parse_json(r.out).value_or(Json::object());
    for (const auto& c : result["checks"])
      if (c["check"] == "mt5_bridge/ea_autodeploy") return std::make_pair(r.returncode, c);
    ADD_FAILURE() << r.out << r.err;
    return std::make_pair(r.returncode, Json());
  };
  auto [first_rc, first] = run_gate();
  EXPECT_EQ(first["status"], "PASS") << first.dump();
  EXPECT_EQ(first["metadata"]["action"], "copied");
  EXPECT_EQ(testing::read_file(terminal / "MQL5/Experts/PelmoraBridgeEA.mq5"), "// bridge advisor\n");
  EXPECT_EQ(testing::read_file(terminal / "MQL5/Experts/PositionReporterEA.mq5"), "// reporter\n");
  auto [second_rc, second] = run_gate();
  EXPECT_EQ(second["metadata"]["action"], "already_synced") << second.dump();
  EXPECT_EQ(second_rc, 0);
}

// Without a fresh advisor heartbeat the daemon is refused: no advisor source
// ships with the engine.
TEST_F(GateProcess, StaleAdvisorBlocksTheDaemonLaunch) {
  if (!private_process_namespace()) GTEST_SKIP() << "no private process namespace (unshare) here";
  start_advisor({"--stale-seconds", "600", "--once"});
  std::vector<std::string> argv = kAlone;
  argv.push_back(engine().string());
  argv.push_back("--daemon-pipeline");
  auto r = base::run(argv, options());
  EXPECT_EQ(r.returncode, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("mt5_bridge/ea_autodeploy: bundled EA source files are missing ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" s old (limit 120 s): the advisor is not running"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("SAFE_OBSERVE"), std::string::npos) << r.err;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
