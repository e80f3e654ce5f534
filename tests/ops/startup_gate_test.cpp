/*
 * Drives the startup gate from its parts up to the complete run: the summary of check rows, the
 * deployment of the advisor files, the process topology, code integrity, contract invariants and
 * the risk disclosure. Each check yields a row with a name and a status, and the summary turns the
 * failed rows into a runtime mode. The fixture supplies temporary application, code, roaming and
 * common folders as well as a replaceable process list, so a test shapes the outcome by creating
 * files, setting their age or choosing the visible processes before it calls the gate. Two tests
 * start real processes and must end them again themselves.
 */
#include "ops/startup_gate.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/subprocess.hpp"
#include "core/data_layer.hpp"
#include "ops/compliance.hpp"
#include "ops/ops_fixture.hpp"

namespace pelmora::ops {
namespace PELMORA_UNITY_ID {

using testing_world::GateTest;
using testing_world::process;

// Builds a row both as input for the summary and as an expected value. An empty reason leaves the
// key out altogether, which matters when whole rows are compared and which makes the summary print
// "unknown" for a failure.
Json check(const std::string& id, const std::string& status, const std::string& reason = "") {
  Json c = {{"check", id}, {"status", status}};
  if (!reason.empty()) c["reason"] = reason;
  return c;
}

// Returns a pointer into the given result, or null when no row has that name; with duplicates the
// first one wins. The result must outlive the pointer.
const Json* find_check(const Json& result, const std::string& id) {
  for (const auto& c : result["checks"])
    if (c["check"] == id) return &c;
  return nullptr;
}

// Keeps the order of the rows, so that tests can check the sequence as well as the names.
std::vector<std::string> check_ids(const Json& result) {
  std::vector<std::string> ids;
  for (const auto& c : result["checks"]) ids.push_back(c["check"]);
  return ids;
}

// The age is cut to whole milliseconds, so 120.5 becomes 120500 ms before the test's current time.
// The file clock may count from another epoch than the system clock, hence the conversion.
void set_age(const fs::path& p, double seconds) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(base::now() - std::chrono::milliseconds(
                                                                              static_cast<long long>(seconds * 1000))));
}

// Ends a process and its children (the stand-ins' shells run `sleep`).
void kill_tree(pid_t pid) {
  // The children must be found while the parent still lives: once it is dead they get a new parent
  // and the ppid comparison no longer matches. Only direct children are covered, and if the list
  // can't be read just the process itself is killed.
  if (auto all = core::read_system_process_list())
    for (const auto& p : *all)
      if (p.ppid == pid) ::kill(p.pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

base::SpawnOptions quiet() {
  base::SpawnOptions opt;
  opt.in = base::Stdio::null();
  opt.out = base::Stdio::null();
  opt.err = base::Stdio::null();
  return opt;
}

class StartupGate : public GateTest {
 protected:
  // The deploy step reports as a list, but the tests here expect exactly one row in it and work on
  // that row.
  Json deploy(bool deep = false) {
    Json list = ensure_mt5_bridge_ea_ready(deep, code());
    EXPECT_EQ(list.size(), 1u);
    return list[0];
  }
  // The content is an empty object, so the file's modification time is all that tells how old the
  // heartbeat is.
  void heartbeat(double age_seconds) {
    fs::path status = common_files() / "pelmora/bridge/terminal_status.json";
    testing::write_file(status, "{}");
    set_age(status, age_seconds);
  }
};

// Comparing the whole dump also proves that no runtime mode, permissions or counts are added when
// the application folder is unknown.
TEST(StartupGateSummary, UnresolvedApplicationFolderGivesOnlyTheFailure) {
  Json r = evaluate_runtime_startup_gate("/", std::nullopt, 42);
  EXPECT_EQ(r.dump(), R"({"ok":false,"checks":[],"failures":["APP_DIR not resolved"]})");
}

TEST_F(StartupGate, SummaryModes) {
  struct Case {
    const char* name;
    Json checks;
    bool open_position_with_fresh_report;
    const char* mode;
    Json failures;
  };
  // One failure outside the bridge is enough for BOOTSTRAP_REPAIR, even with a managed position.
  // When all failures concern the bridge, the position decides: SAFE_OBSERVE without one,
  // MANAGE_ONLY with one. A skipped row changes nothing, and a failed row without a reason is
  // listed as "runtime_config/x: unknown".
  const std::vector<Case> cases = {
      {"nothing failed", Json::array({check("a", "PASS"), check("b", "SKIP", "n/a")}), false, "FULL_TRADING",
       Json::array()},
      {"non-bridge failure wins", Json::array({check("bridge/to_ea", "FAIL", "missing"), check("runtime_config/x", "FAIL")}),
       true, "BOOTSTRAP_REPAIR", Json::array({"bridge/to_ea: missing", "runtime_config/x: unknown"})},
      {"bridge only, no position", Json::array({check("mt5_bridge/ea_autodeploy", "FAIL", "copy failed")}), false,
       "SAFE_OBSERVE", Json::array({"mt5_bridge/ea_autodeploy: copy failed"})},
      {"bridge only, managed position", Json::array({check("bridge/from_ea", "FAIL", "gone")}), true, "MANAGE_ONLY",
       Json::array({"bridge/from_ea: gone"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so the position files of one case can't change the mode of
    // another.
    fs::path dir = app() / c.name;
    if (c.open_position_with_fresh_report) {
      testing::write_file(dir / "data/inbox/execution_report.json", "{}");
      testing::write_file(dir / "data/position_lifecycle.json", R"({"positions": [{"ticket": 1}]})");
    }
    Json r = summarize_checks(c.checks, dir);
    EXPECT_EQ(r["runtime_mode"], c.mode);
    EXPECT_EQ(r["failures"], c.failures);
    EXPECT_EQ(r["ok"], c.failures.empty());
    // The total includes passed and skipped rows, not just the failures.
    EXPECT_EQ(r["total_checks"], c.checks.size());
  }
}

TEST_F(StartupGate, HeartbeatAgeLimitIsInclusive) {
  // The 120.0 case has no margin: any time that passes between setting the file time and reading
  // it would push the age over the limit.
  testing::ClockGuard clock;
  for (auto [age, fresh] : {std::pair{120.0, true}, {120.5, false}}) {
    heartbeat(age);
    EXPECT_EQ(collect_bridge_health(app())["heartbeat_ok"], fresh) << age;
  }
}

// Fixture sources deployed into a roaming terminal folder that has no MQL5
// folder yet; the second run copies nothing.
TEST_F(StartupGate, DeploysIntoEveryTerminalFolderOnceAndThenStaysSynchronised) {
  ship_sources();
  const fs::path terminal = roaming() / "MetaQuotes/Terminal/ABC123";
  fs::create_directories(terminal);
  // This folder lies beside the terminal folders, so a plain listing would pick it up as a target
  // too.
  fs::create_directories(roaming() / "MetaQuotes/Terminal/Common");  // never a terminal
  fs::create_directories(common_files());

  Json c = deploy();
  EXPECT_EQ(c["status"], "PASS");
  EXPECT_EQ(c["detail"], "copied 2 file(s) into 1 MT5 Experts dir(s)");
  EXPECT_EQ(c["metadata"]["action"], "copied");
  EXPECT_EQ(c["metadata"]["experts_dirs"], Json::array({(terminal / "MQL5/Experts").string()}));
  EXPECT_EQ(testing::read_file(terminal / "MQL5/Experts/PelmoraBridgeEA.mq5"), "// bridge advisor v1\n");
  // The bridge folders are made under the common files folder, apart from the copying into
  // Experts.
  EXPECT_EQ(c["metadata"]["bridge_dirs_created"].size(), 3u);
  EXPECT_TRUE(fs::is_directory(common_files() / "pelmora/bridge/to_ea"));
  EXPECT_FALSE(fs::exists(roaming() / "MetaQuotes/Terminal/Common/MQL5"));

  // The same call on unchanged files must find both targets up to date; copying again would show
  // up in "copied".
  c = deploy();
  EXPECT_EQ(c["detail"], "already synchronized across 1 MT5 Experts dir(s)");
  EXPECT_EQ(c["metadata"]["action"], "already_synced");
  EXPECT_EQ(c["metadata"]["copied"], Json::array());
  EXPECT_EQ(c["metadata"]["unchanged"].size(), 2u);
  Json r = summarize_checks(Json::array({c}), app());
  // The summary takes the action from the row's metadata, and still reports the bridge folders as
  // seeded for a run that copied nothing.
  EXPECT_EQ(r["self_heal_actions"], Json::array({"bridge_dirs_seeded"}));
}

// The second advisor file is optional. Without it the deployment still passes over to the
// terminal, and only the file that exists is listed and copied.
TEST_F(StartupGate, OneSourceDeploysOneFile) {
  ship_sources(false);
  fs::create_directories(roaming() / "MetaQuotes/Terminal/T1");
  Json c = deploy();
  EXPECT_EQ(c["metadata"]["source_files"], Json::array({(code() / "bridge/PelmoraBridgeEA.mq5").string()}));
  EXPECT_EQ(c["metadata"]["copied"].size(), 1u);
  EXPECT_FALSE(fs::exists(roaming() / "MetaQuotes/Terminal/T1/MQL5/Experts/PositionReporterEA.mq5"));
}

TEST_F(StartupGate, CommonFilesWithoutTerminalsSeedsTheBridgeAndNothingFoundSkips) {
  ship_sources();
  // At this point there is neither a terminal folder nor a common files folder, so there is no
  // place to put anything and the row is a skip rather than a failure.
  Json c = deploy();
  EXPECT_EQ(c["status"], "SKIP");
  EXPECT_EQ(c["reason"], "no MT5 Experts directories detected");
  Json gate = evaluate_runtime_startup_gate(code(), app(), 42);
  // The schema-default warning passes, so nothing fails.
  EXPECT_EQ(gate["ok"], true);
  EXPECT_EQ(gate["runtime_mode"], "FULL_TRADING");

  // The common files folder alone is enough to turn the skip into a pass: the bridge folders can
  // be made there although no Experts folder is known yet.
  fs::create_directories(common_files());
  c = deploy();
  EXPECT_EQ(c["status"], "PASS");
  // The key must be present and hold an empty string; an absent key would read as null and not
  // compare equal.
  EXPECT_EQ(c["reason"], "");
  EXPECT_EQ(c["detail"], "bridge directories created, EA deploy pending MT5 Experts discovery");
  EXPECT_EQ(summarize_checks(Json::array({c}), app())["self_heal_actions"], Json::array({"bridge_dirs_seeded"}));
}

// A running "terminal": a link named terminal64 beside an MQL5 folder.
TEST_F(StartupGate, RunningTerminalAddsItsExpertsFolder) {
  ship_sources();
  const fs::path install = root() / "mt5";
  fs::create_directories(install / "MQL5");
  // The link gives the process a command line under the install folder, while the program that
  // runs is plain sleep. Discovery has to go by that path, since the resolved program would lead
  // to the folder of sleep instead.
  fs::create_symlink("/bin/sleep", install / "terminal64");
  base::SpawnOptions opt;
  opt.in = base::Stdio::null();
  base::Child child = base::popen({(install / "terminal64").string(), "30"}, std::move(opt));
  // Keeps every other process of the host out of the list, so that a terminal that happens to run
  // there can't add folders. The pid is captured by value because the filter is called later.
  only_system_processes([pid = child.pid()](const core::ProcessInfo& p) { return p.pid == pid; });
  // The new process may not show its own command line at once, so discovery is repeated until the
  // folder turns up. The Experts folder itself doesn't exist yet; an MQL5 folder beside the
  // program suffices.
  ASSERT_TRUE(testing::wait_until([&] {
    auto dirs = discover_mt5_experts_dirs();
    return std::find(dirs.begin(), dirs.end(), install / "MQL5/Experts") != dirs.end();
  }));
  Json c = deploy();
  // The process must live until the deployment is done, because deploying looks for running
  // terminals again.
  child.kill();
  child.wait();
  EXPECT_TRUE(fs::exists(install / "MQL5/Experts/PelmoraBridgeEA.mq5"));
  EXPECT_EQ(c["status"], "PASS");
}

// No advisor source ships: a fresh advisor heartbeat stands for the deployed
// advisor; a stale one or none fails, and the reason says which it was: the
// sources looked for, then no terminal folder, no heartbeat file, or how old
// the heartbeat is.
TEST_F(StartupGate, WithoutSourcesAFreshHeartbeatIsTakenAsDeployed) {
  // The message names the first source by its full path and the second by its bare name.
  const std::string sources =
      "bundled EA source files are missing (" + (code() / "bridge/PelmoraBridgeEA.mq5").string() +
      ", PositionReporterEA.mq5) and ";
  const fs::path status = common_files() / "pelmora/bridge/terminal_status.json";
  // From here the test moves one step at a time: no folder, folder without heartbeat, old
  // heartbeat, fresh heartbeat. Each step removes the cause reported before it, so the next reason
  // comes to light.
  fs::remove_all(common_files());
  Json c = deploy();
  EXPECT_EQ(c, check("mt5_bridge/ea_autodeploy", "FAIL",
                     sources + "no terminal files folder exists (" + common_files().string() + ")"));
  fs::create_directories(common_files());
  EXPECT_EQ(deploy()["reason"], sources + "no advisor heartbeat: " + status.string() +
                                    " is missing (is the advisor attached to a chart?)");
  heartbeat(600);
  const std::string stale = deploy()["reason"];
  // Matching only "is 60" accepts any age from 600 to 609 seconds, which leaves room for the time
  // the test itself takes. The rest of the sentence is checked apart from the number.
  EXPECT_EQ(stale.rfind(sources + "the advisor heartbeat " + status.string() + " is 60", 0), 0u) << stale;
  EXPECT_NE(stale.find(" s old (limit 120 s): the advisor is not running"), std::string::npos) << stale;
  heartbeat(3);
  c = deploy();
  EXPECT_EQ(c["status"], "PASS");
  // Compared only up to the bracket, since the measured age follows it and varies.
  EXPECT_EQ(c["detail"].get<std::string>().rfind(
                "bundled EA sources not shipped; running advisor heartbeat fresh (", 0),
            0u);
  EXPECT_EQ(c["metadata"]["action"], "advisor_running");
  EXPECT_EQ(c["metadata"]["heartbeat_path"], (common_files() / "pelmora/bridge/terminal_status.json").string());
  EXPECT_FALSE(fs::exists(common_files() / "pelmora/bridge/to_ea"));  // nothing made, nothing copied
}

TEST_F(StartupGate, ARefusedCopyFailsTheCheckWhileTheOtherFolderIsUpdated) {
  ship_sources(false);
  const fs::path good = roaming() / "MetaQuotes/Terminal/A1/MQL5/Experts";
  const fs::path bad = roaming() / "MetaQuotes/Terminal/B2/MQL5/Experts";
  fs::create_directories(good);
  // A folder in the file's place makes the copy fail even for root, which missing write permission
  // would not.
  fs::create_directories(bad / "PelmoraBridgeEA.mq5");  // a folder where the file goes
  Json c = deploy();
  EXPECT_EQ(c["status"], "FAIL");
  // Only the path at the start is fixed; the error text after it depends on the system.
  EXPECT_EQ(c["reason"].get<std::string>().rfind((bad / "PelmoraBridgeEA.mq5").string() + ": ", 0), 0u);
  // The copy that worked is still listed, so a failed row doesn't mean that nothing was changed.
  EXPECT_EQ(c["metadata"]["copied"], Json::array({(good / "PelmoraBridgeEA.mq5").string()}));
  EXPECT_TRUE(fs::exists(good / "PelmoraBridgeEA.mq5"));

  // Bridge-related only: the mode depends on an open position and a live advisor.
  Json checks = Json::array({c});
  EXPECT_EQ(summarize_checks(checks, app())["runtime_mode"], "SAFE_OBSERVE");
  // A fresh heartbeat and an open position together lift the mode from SAFE_OBSERVE to
  // MANAGE_ONLY. The row itself stays failed, so "ok" remains false, and closing is allowed while
  // opening is not.
  heartbeat(1);
  testing::write_file(app() / "data/runtime_open_guard.json", R"({"position_open": true})");
  Json r = summarize_checks(checks, app());
  EXPECT_EQ(r["runtime_mode"], "MANAGE_ONLY");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["permissions"]["can_open_new_position"], false);
  EXPECT_EQ(r["permissions"]["can_close_position"], true);
}

TEST_F(StartupGate, LiveProcessesBlockTheFocusedGate) {
  // The gate is told that the caller has pid 42, so the same command line blocks it under pid 10
  // and not under 42. A parent of 1 marks an orphan, which fails twice: as an orphan and as a live
  // pipeline.
  struct Case {
    const char* name;
    std::vector<core::ProcessInfo> list;
    std::vector<std::string> failed;
  } cases[] = {
      {"another daemon", {process(10, 9, {"/x/PelmoraEngine", "--daemon-pipeline"})},
       {"runtime_topology/existing_live_pipeline"}},
      {"the caller only", {process(42, 9, {"/x/PelmoraEngine", "--daemon-pipeline"})}, {}},
      {"an orphan", {process(10, 1, {"/x/PelmoraEngine", "--daemon-pipeline"})},
       {"runtime_topology/orphan_pipeline_live_trade", "runtime_topology/existing_live_pipeline"}},
      {"unreadable list", {}, {"runtime_topology/process_list_unavailable"}},
  };
  // No sources are shipped here, so without a fresh heartbeat the advisor row would fail as well
  // and spoil the expected list.
  heartbeat(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool unreadable = std::string(c.name) == "unreadable list";
    // An absent list and an empty one differ: empty means that nothing runs, absent means that
    // nobody can tell, and that must fail. The function refers to variables of this loop pass, so
    // the gate has to run within the same pass.
    processes = [&] {
      return unreadable ? std::optional<std::vector<core::ProcessInfo>>()
                        : std::optional<std::vector<core::ProcessInfo>>(c.list);
    };
    Json r = run_runtime_startup_gate(code(), app(), 42);
    std::vector<std::string> failed;
    for (const auto& i : r["issues"]) failed.push_back(i["check"]);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(r["runtime_mode"], c.failed.empty() ? "FULL_TRADING" : "BOOTSTRAP_REPAIR");
    EXPECT_EQ(check_ids(r).back(), "mt5_bridge/ea_autodeploy");
  }
}

// A real stand-in: a program whose name holds "pelmora", started with
// --daemon-pipeline, and the same reparented to pid 1.
TEST_F(StartupGate, StandInDaemonProcessIsFoundUnlessItIsTheCaller) {
  const fs::path standin = root() / "pelmora-standin";
  fs::create_symlink("/bin/sh", standin);
  only_system_processes([&](const core::ProcessInfo& p) { return !p.args.empty() && p.args[0] == standin.string(); });
  heartbeat(1);
  // The stand-in waits in its own process (opening a pipe no one writes):
  // a shell that forked for a `sleep` would show a second process with its
  // command line until that child's exec.
  const fs::path never = root() / "never-written";
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
  // Opening a pipe for reading blocks until someone opens it for writing, and read is built into
  // the shell, so no second process is needed.
  const std::string wait_script = "read x < '" + never.string() + "'; true";
  // The shell takes the argument after the script as the script's $0 and otherwise ignores it, yet
  // it remains visible in the process list.
  base::Child child = base::popen({standin.string(), "-c", wait_script, "--daemon-pipeline"}, quiet());
  Json r;
  // Repeated because the process may not show its final command line right after the start.
  ASSERT_TRUE(testing::wait_until([&] {
    r = run_runtime_startup_gate(code(), app(), 42);
    return r["ok"] == false;
  }));
  EXPECT_EQ(r["runtime_mode"], "BOOTSTRAP_REPAIR");
  EXPECT_NE(find_check(r, "runtime_topology/existing_live_pipeline"), nullptr);
  // The very same process is no obstacle once its pid is given as the caller's.
  EXPECT_EQ(run_runtime_startup_gate(code(), app(), child.pid())["ok"], true);
  kill_tree(child.pid());
  child.wait();

  // Started through a shell that ends at once: the stand-in is adopted by pid 1.
  base::run({"/bin/sh", "-c", "(\"$0\" -c \"$1\" --daemon-pipeline &)", standin.string(), wait_script}, quiet());
  pid_t orphan = 0, parent = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    auto list = processes();
    if (!list || list->empty()) return false;
    orphan = list->front().pid;
    parent = list->front().ppid;
    // Until the subshell that started it has ended, its parent is that
    // subshell; only then is it adopted.
    if (auto all = core::read_system_process_list())
      for (const auto& p : *all)
        if (p.pid == parent && !p.args.empty() && p.args[0] == "/bin/sh") return false;
    return true;
  }));
  r = run_runtime_startup_gate(code(), app(), 42);
  // The result is already stored, so the process can go before the expectations are evaluated.
  kill_tree(orphan);
  EXPECT_NE(find_check(r, "runtime_topology/existing_live_pipeline"), nullptr);
  // Adopted by init; a container's subreaper would adopt it instead, and
  // then it is no orphan.
  if (parent == 1) EXPECT_EQ(r["checks"][0]["check"], "runtime_topology/orphan_pipeline_live_trade");
  else EXPECT_EQ(find_check(r, "runtime_topology/orphan_pipeline_live_trade"), nullptr);
}

TEST_F(StartupGate, ReleaseRootIsTheHighestNumberedFolder) {
  // Versions compare by number, not as text: 1.10.0 beats 1.9.0 because 10 is greater than 9. The
  // names "2", "2.0-beta" and ".3.0" don't count as releases, otherwise a plain 2 would win.
  for (const char* name : {"1.9.0", "1.10.0", "2", "2.0-beta", ".3.0", "0.0"})
    fs::create_directories(app() / "managed_app/releases" / name);
  EXPECT_EQ(resolve_release_root(app()), app() / "managed_app/releases/1.10.0");
  // Without a releases folder the answer is no value at all, not a default path.
  EXPECT_EQ(resolve_release_root(root()), std::nullopt);
}

TEST_F(StartupGate, FullGateChecksInOrderWithCodeIntegrityAgainstTheRelease) {
  heartbeat(1);
  // An empty release folder is enough for the integrity rows to appear; their failures come from
  // the missing files.
  fs::create_directories(app() / "managed_app/releases/1.10.0");
  Json r = run_startup_gate(code());
  std::vector<std::string> want{"runtime_topology",
                                "runtime_config/missing_explicit_post_close_cooldown_sec",
                                "agent_state.json",
                                "execution_state.json",
                                "position_lifecycle.json",
                                "agent_decision_contract.json",
                                "bridge/to_ea",
                                "bridge/from_ea",
                                "mt5_bridge/ea_autodeploy"};
  for (const char* f : {"bridge/gold_trader.tool", "src/pipeline.tool", "bridge/commander_client.tool",
                        "src/mt5_execution.tool", "bridge/exit_optimizer.tool", "src/position_lifecycle.tool"})
    want.push_back(std::string("code_integrity/") + f);
  want.push_back("contract_invariant");
  // The full list is compared, so a new, lost or moved check shows up here.
  EXPECT_EQ(check_ids(r), want);
  EXPECT_EQ((*find_check(r, "code_integrity/src/pipeline.tool"))["reason"], "source missing");
  EXPECT_EQ((*find_check(r, "agent_state.json"))["reason"],
            "file missing: " + (app() / "data/bridge/state/agent_state.json").string());
  EXPECT_EQ(r["runtime_mode"], "BOOTSTRAP_REPAIR");
  // The bridge folders were not created, and the summary reports that as a repair to be done
  // rather than one already made.
  EXPECT_EQ(r["self_heal_actions"], Json::array({"bridge_layout_repair_needed"}));

  // Copies that differ, and one that is missing from the release.
  testing::write_file(code() / "src/pipeline.tool", "a");
  // The three source files cover three outcomes: "a" against "b" is a mismatch, equal content
  // passes, and a source without a counterpart reports the release file as missing.
  testing::write_file(app() / "managed_app/releases/1.10.0/src/pipeline.tool", "b");
  testing::write_file(code() / "bridge/gold_trader.tool", "same");
  testing::write_file(app() / "managed_app/releases/1.10.0/bridge/gold_trader.tool", "same");
  testing::write_file(code() / "src/mt5_execution.tool", "x");
  r = run_startup_gate(code());
  // The message shows only a short prefix of each hash, source first and release second.
  EXPECT_EQ((*find_check(r, "code_integrity/src/pipeline.tool"))["reason"], "hash mismatch src=0cc175b9 rel=92eb5ffe");
  EXPECT_EQ((*find_check(r, "code_integrity/bridge/gold_trader.tool"))["status"], "PASS");
  EXPECT_EQ((*find_check(r, "code_integrity/src/mt5_execution.tool"))["reason"].get<std::string>().rfind(
                "release file missing: ", 0),
            0u);
}

// Missing fields have defaults that pass: without "degraded" the contract counts as degraded, and
// the binding as NEUTRAL. A null "degraded" acts like false, so SHORT against BUY fails there.
// LONG needs BUY, SHORT needs SELL, BOTH suits the binding, and letter case is ignored. Each of
// the three checks judges on its own, so a bad direction doesn't stop the others.
TEST_F(StartupGate, ContractInvariants) {
  struct Case {
    Json macro;
    std::vector<std::string> statuses;  // direction, confidence, binding
    std::string last;                   // the binding check's reason or detail
  } cases[] = {
      {Json{{"degraded", false}, {"binding_direction", "LONG"}, {"allowed_side", "SELL"}},
       {"PASS", "PASS", "FAIL"}, "binding=LONG but allowed_side=SELL (expected BUY)"},
      {Json{{"degraded", false}, {"binding_direction", "long"}, {"allowed_side", "BOTH"}}, {"PASS", "PASS", "PASS"}, ""},
      {Json::object(), {"PASS", "PASS", "PASS"}, "degraded=True binding=NEUTRAL"},
      {Json{{"degraded", nullptr}, {"binding_direction", "SHORT"}, {"allowed_side", "BUY"}}, {"PASS", "PASS", "FAIL"},
       "binding=SHORT but allowed_side=BUY (expected SELL)"},
      {Json{{"direction", "UP"}, {"confidence", 1.5}}, {"FAIL", "FAIL", "PASS"}, "degraded=True binding=NEUTRAL"},
      {Json{{"confidence", "high"}}, {"PASS", "FAIL", "PASS"}, "degraded=True binding=NEUTRAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.macro.dump());
    testing::write_file(app() / "data/agent_decision_contract.json", Json{{"macro", c.macro}}.dump());
    Json checks = check_contract_invariants(app());
    // Stops the test at once on a wrong size, since the rows are reached by index below.
    ASSERT_EQ(checks.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(checks[i]["status"], c.statuses[i]) << i;
    // The binding text sits under "reason" on failure and under "detail" on a pass, so the first
    // is tried and the second is the fallback.
    if (!c.last.empty()) EXPECT_EQ(checks[2].value("reason", checks[2].value("detail", "")), c.last);
  }
  // The table compares only the statuses of the first two checks, so their messages are checked
  // here.
  testing::write_file(app() / "data/agent_decision_contract.json", Json{{"macro", {{"direction", "UP"}, {"confidence", 1.5}}}}.dump());
  EXPECT_EQ(check_contract_invariants(app())[0]["reason"], "invalid direction: UP");
  EXPECT_EQ(check_contract_invariants(app())[1]["reason"], "confidence out of range: 1.5");
  // A confidence that isn't a number is reported like one outside the range, with the text as it
  // was given.
  testing::write_file(app() / "data/agent_decision_contract.json", R"({"macro": {"confidence": "high"}})");
  EXPECT_EQ(check_contract_invariants(app())[1]["reason"], "confidence out of range: high");
  testing::write_file(app() / "data/agent_decision_contract.json", "{broken");
  // An unreadable contract gives a single failed row under a general name instead of the usual
  // three, so callers can't rely on a fixed count.
  Json broken = check_contract_invariants(app());
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0]["check"], "contract_invariant");
  EXPECT_EQ(broken[0]["status"], "FAIL");
}

TEST_F(StartupGate, RiskDisclosureRowOnlyInCommercialMode) {
  heartbeat(1);
  // Only the exact value "1" turns the mode on; even "true" leaves the row out.
  for (const char* mode : {"", "0", "true"}) {
    fx.env().set("PMR_COMMERCIAL_MODE", mode);
    EXPECT_EQ(find_check(run_startup_gate(code()), "commercial/risk_disclosure"), nullptr) << mode;
  }
  fx.env().set("PMR_COMMERCIAL_MODE", "1");
  const Json* row = nullptr;
  // The result is held in a variable because the row pointer refers into it; taken from a
  // temporary, it would dangle at the next statement.
  Json r = run_startup_gate(code());
  row = find_check(r, "commercial/risk_disclosure");
  ASSERT_NE(row, nullptr);
  // The whole row is compared, so a failing disclosure carries no further keys.
  EXPECT_EQ(*row, check("commercial/risk_disclosure", "FAIL", "Risk disclosure not accepted. Live trading blocked."));
  EXPECT_EQ(check_ids(r).back(), "commercial/risk_disclosure");
  // Acceptance is recorded for the application folder, so the next run of the gate finds it
  // without a change of the environment.
  accept_risk_disclosure(app());
  r = run_startup_gate(code());
  EXPECT_EQ((*find_check(r, "commercial/risk_disclosure"))["status"], "PASS");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::ops
