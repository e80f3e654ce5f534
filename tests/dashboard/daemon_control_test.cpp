// The pipeline daemon's detection, spawner and routes in-process, with a fake
// start-up gate and small stand-in children (shell commands) in place of the
// daemon, on a temporary storage root.
#include "dashboard/server/daemon_control.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/file_identity.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "dashboard/status/daemon_files.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::AppDirFixture;

// A living stand-in whose command line is the daemon's.
const std::vector<std::string> kLivingDaemon = {"/bin/sh", "-c", "sleep 30; :", "sh", "--daemon-pipeline"};

// The default for control(): it lets a start go past the gate to the spawn itself.
Json passing_gate() { return Json{{"ok", true}, {"runtime_mode", "FULL_TRADING"}}; }

// Points the process-wide runtime folders at a temporary directory, so the pid file, counter,
// markers and logs of each test are its own. Tests build a DaemonControl with control() and
// register its children through spawned_pid().
class DaemonControlTest : public ::testing::Test {
 protected:
  // The marker is cleared because the environment the tests run in may carry it, and a start would
  // then be refused before reaching what the test is about.
  void SetUp() override {
    RuntimeFolders f;
    f.app_dir = fx.app_dir();
    f.logs_dir = fx.app_dir() / "logs";
    f.data_dir = fx.app_dir() / "data";
    f.config_dir = fx.app_dir() / "config";
    f.repo_root = fx.app_dir();
    fs::create_directories(f.logs_dir);
    set_runtime_folders(f);
    fx.env().unset("PMR_SUBPROCESS");
  }
  // Ends what the test registered. The result of kill is ignored, since several tests have already
  // ended their children. The folders are process-wide and must be reset, or later tests would
  // still point at this fixture's directory.
  void TearDown() override {
    for (pid_t pid : started) {
      ::kill(pid, SIGKILL);
    }
    set_runtime_folders(std::nullopt);
  }
  // A control whose daemon is `command` and whose gate answers `gate`.
  DaemonControl control(std::vector<std::string> command, std::function<Json()> gate = passing_gate,
                        double crash_check_s = 0.3) {
    DaemonControlConfig c;
    // Holds its own copy of the command, since the callable is used after this function has
    // returned.
    c.command = [command] { return command; };
    // The folders and the number passed in are ignored: the answer is whatever the test supplied.
    c.startup_gate = [gate](const fs::path&, const fs::path&, long) { return gate(); };
    // No role flags, which makes this a plain dashboard and so allowed to spawn.
    c.argv = {"PelmoraEngine"};
    // How long a new child is watched for an early exit. The short default keeps tests with a
    // living child quick; tests about crashes pass more.
    c.crash_check_s = crash_check_s;
    return DaemonControl(std::move(c));
  }
  // Remembers the daemon the pid file names, so the test ends it.
  std::optional<pid_t> spawned_pid() {
    // Has a side effect callers rely on: the pid is added to started, so started.back() is the new
    // child right after a successful call. Without a readable pid nothing is added and nullopt
    // comes back.
    auto r = _read_daemon_pid_file();
    if (r.pid) started.push_back(*r.pid);
    return r.pid;
  }
  fs::path logs() const { return fx.app_dir() / "logs"; }
  std::vector<Json> messages() const { return base::read_ndjson(logs() / "system_messages.ndjson"); }
  std::vector<Json> lifecycle() const { return base::read_ndjson(logs() / "engine_lifecycle.ndjson"); }
  // The file holds a JSON object with pid and count despite its .txt name.
  Json counter() const { return testing::read_json_file(logs() / "daemon_spawn_count.txt"); }

  AppDirFixture fx;
  // Killed in TearDown. A child that is not entered here can outlive the test.
  std::vector<pid_t> started;
};

// Flags must match as whole arguments: "--daemon-pipeline" counts and "--daemon-pipelines"
// doesn't. The pipeline.tool form needs both the ea_feed source and the live_trade intent; with
// one of them changed it is some other job. The program's name alone proves nothing.
TEST(DaemonCommandLine, OnlyTheDaemonsOwnCommandLineCounts) {
  struct Case {
    std::vector<std::string> parts;
    bool daemon;
  } cases[] = {
      {{"/opt/PelmoraEngine", "--auto", "--daemon-pipeline"}, true},
      {{"python", "gold_trader.py", "--daemon"}, true},
      {{"/opt/PelmoraEngine", "pipeline.tool", "--source", "ea_feed", "--runtime-intent", "live_trade"}, true},
      {{"/opt/PelmoraEngine", "pipeline.tool", "--source", "file", "--runtime-intent", "live_trade"}, false},
      {{"/opt/PelmoraEngine", "pipeline.tool", "--source", "ea_feed", "--runtime-intent", "paper_trade"}, false},
      {{"/opt/PelmoraEngine"}, false},
      {{"/opt/PelmoraEngine", "--engine-instance"}, false},
      {{"/opt/PelmoraEngine", "--watchdog"}, false},
      {{"/opt/PelmoraEngine", "--train", "--daemon-pipelines"}, false},
      {{"sleep", "30"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::join(c.parts, " "));
    EXPECT_EQ(is_daemon_command_line(c.parts), c.daemon);
  }
}

// A pid file naming a live process that is not the daemon: the stop deletes
// it, ends nothing and answers "Not running"; the start deletes it and
// spawns. Non-numeric text: the scan decides and the start spawns.
TEST_F(DaemonControlTest, APidFileNamingAnotherProcessIsNeverTakenForTheDaemon) {
  // Null output keeps the sleeping children from holding on to the test run's own streams.
  base::SpawnOptions quiet;
  quiet.out = base::Stdio::null();
  quiet.err = base::Stdio::null();
  base::Child sleeper = base::popen({"sleep", "30"}, quiet);
  base::Child trainer = base::popen({"/bin/sh", "-c", "sleep 30; :", "PelmoraEngine", "--train"}, quiet);
  // Registered at once, so that a failed ASSERT further down still ends them in TearDown.
  started = {sleeper.pid(), trainer.pid()};
  struct Case {
    std::string name;
    std::string pid_text;
  } cases[] = {{"sleep", std::to_string(sleeper.pid())},
               {"the dashboard itself", std::to_string(::getpid())},
               {"a training job", std::to_string(trainer.pid())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(_daemon_pid_file(), c.pid_text);
    DaemonControl dc = control(kLivingDaemon);
    EXPECT_EQ(dc.stop_gateway(), (Json{{"success", true}, {"message", "Not running"}}));
    EXPECT_FALSE(fs::exists(_daemon_pid_file()));
    // Signal 0 sends nothing and only asks whether the process exists. In the second case that
    // process is the test itself.
    EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(c.pid_text)), 0), 0);

    // Planted again, because the stop above has just deleted it.
    testing::write_file(_daemon_pid_file(), c.pid_text);
    EXPECT_EQ(dc.start_system(), (Json{{"success", true}, {"message", "Starting gateway..."}}));
    auto pid = spawned_pid();
    ASSERT_TRUE(pid);
    // The pid file now names the newly spawned child, not the process that was planted.
    EXPECT_NE(std::to_string(*pid), c.pid_text);
    ::kill(*pid, SIGKILL);
    // The child was killed directly, without a stop, so its pid file is still there and must go
    // before the next case.
    _remove_daemon_pid_file();
  }
  // An empty poll() means the child has not exited: all the stops and starts above left both
  // bystanders running.
  EXPECT_FALSE(sleeper.poll());
  EXPECT_FALSE(trainer.poll());

  // Text without a number names no process, so the start must not take it for a running daemon.
  testing::write_file(_daemon_pid_file(), "not a pid");
  DaemonControl dc = control(kLivingDaemon);
  EXPECT_EQ(dc.start_system()["message"], "Starting gateway...");
  EXPECT_TRUE(spawned_pid());
}

// The limit is three attempts for one dashboard process. A stored count of 3 under this pid
// refuses and 2 still starts, while 7 under pid 1 belongs to another process and is dropped. A
// bare number has no pid and is taken as it stands, so "5" refuses. Empty or broken content counts
// as no attempts.
TEST_F(DaemonControlTest, TheSpawnCounterCountsOnlyThisDashboardsAttempts) {
  struct Case {
    std::string content;
    std::string message;
  } cases[] = {
      {R"({"pid": 1, "count": 7})", "Starting gateway..."},
      {"", "Starting gateway..."},
      {"{broken", "Starting gateway..."},
      {"5", "Daemon spawn limit reached (5 attempts) — refusing to spawn"},
      {R"({"pid": )" + std::to_string(::getpid()) + R"(, "count": 3})",
       "Daemon spawn limit reached (3 attempts) — refusing to spawn"},
      {R"({"pid": )" + std::to_string(::getpid()) + R"(, "count": 2})", "Starting gateway..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testing::write_file(_daemon_spawn_count_file(), c.content);
    DaemonControl dc = control(kLivingDaemon);
    EXPECT_EQ(dc.spawn_daemon().message, c.message);
    // A refused spawn leaves no pid file, so this block runs for the successful cases only. It
    // also puts the new child at started.back() for the kill below.
    if (spawned_pid()) {
      // A successful spawn sets the count back to 0 under this process's pid, whatever the file
      // said before.
      EXPECT_EQ(counter(), (Json{{"pid", ::getpid()}, {"count", 0}}));
      ::kill(started.back(), SIGKILL);
      _remove_daemon_pid_file();
    }
  }
}

// Three ways a gate can say no: an answer without a mode, one with a mode and a list of failures,
// and an exception. Each must leave a message for the page and start nothing.
TEST_F(DaemonControlTest, AGateThatBlocksOrFailsStartsNothingAndSaysWhy) {
  // There is no runtime_mode here and the failure list is empty. BOOTSTRAP_REPAIR then stands in
  // for the mode, and a fixed sentence for the reason.
  const Json blocked = {{"ok", false}, {"failures", Json::array()}, {"permissions", {{"allow_entry", false}}}};
  DaemonControl dc = control(kLivingDaemon, [&] { return blocked; });
  EXPECT_EQ(dc.start_system(),
            (Json{{"success", false}, {"message", "Live runtime blocked by startup gate (BOOTSTRAP_REPAIR)"}}));
  auto m = messages();
  // Fatal, because the next lines index the first message.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["kind"], "runtime_guard");
  EXPECT_EQ(m[0]["title"], "交易运行时启动被拦截");
  EXPECT_EQ(m[0]["desc"], "BOOTSTRAP_REPAIR: startup gate blocked live runtime");
  EXPECT_EQ(m[0]["color"], "danger");
  EXPECT_EQ(m[0]["source"], "startup_gate");
  // The gate's answer is stored whole and unchanged; the mode that was filled in stands beside it.
  EXPECT_EQ(m[0]["metadata"],
            (Json{{"gate", blocked}, {"runtime_mode", "BOOTSTRAP_REPAIR"}, {"permissions", blocked["permissions"]}}));

  // Four failures are listed, and the message names the first three joined by semicolons: "a: 1;
  // b: 2; c: 3".
  const Json safe = {{"ok", false}, {"runtime_mode", "SAFE_OBSERVE"}, {"failures", {"a: 1", "b: 2", "c: 3", "d: 4"}}};
  DaemonControl observing = control(kLivingDaemon, [&] { return safe; });
  EXPECT_EQ(observing.spawn_daemon().message, "Live runtime blocked by startup gate (SAFE_OBSERVE)");
  EXPECT_EQ(messages().back()["desc"], "SAFE_OBSERVE: a: 1; b: 2; c: 3");

  // The return type has to be written out. A lambda that only throws would be deduced as void and
  // wouldn't convert to a function returning Json.
  DaemonControl raising = control(kLivingDaemon, []() -> Json { throw std::runtime_error("gate exploded"); });
  EXPECT_EQ(raising.spawn_daemon().message, "Startup gate failed");
  EXPECT_EQ(messages().back()["title"], "交易运行时启动门禁异常");
  EXPECT_EQ(messages().back()["desc"], "gate exploded");
  // The gate is asked before an attempt is counted, so blocked starts don't use up the spawn
  // limit.
  EXPECT_FALSE(fs::exists(_daemon_pid_file()));
  EXPECT_FALSE(fs::exists(_daemon_spawn_count_file()));
}

// Every refused start is printed on the dashboard's standard error: the
// refusal, its reason in full and what to do.
TEST_F(DaemonControlTest, EveryRefusedStartPrintsItsReasonAndWhatToDo) {
  const std::string live = "runtime_topology/existing_live_pipeline: another live pipeline process is still running";
  struct Case {
    std::string name;
    std::function<Json()> gate;
    std::vector<std::string> command;
    // Value for PMR_SUBPROCESS; nullopt leaves it unset.
    std::optional<std::string> marker;
    // Text for the counter file. Empty means no attempts so far; the bare "4" is over the limit.
    std::string counter;
    std::string refusal;
    std::string reason;
  } cases[] = {
      {"gate blocks", [&] { return Json{{"ok", false}, {"runtime_mode", "SAFE_OBSERVE"}, {"failures", {live}}}; },
       kLivingDaemon, std::nullopt, "", "Live runtime blocked by startup gate (SAFE_OBSERVE)", "SAFE_OBSERVE: " + live},
      {"gate fails", []() -> Json { throw std::runtime_error("gate exploded"); }, kLivingDaemon, std::nullopt, "",
       "Startup gate failed", "gate exploded"},
      {"env guard", passing_gate, kLivingDaemon, "1", "", "Refusing to spawn daemon from subprocess (env guard)",
       "PMR_SUBPROCESS=1"},
      {"spawn limit", passing_gate, kLivingDaemon, std::nullopt, "4",
       "Daemon spawn limit reached (4 attempts) — refusing to spawn", ""},
      {"crash", passing_gate, {"/bin/sh", "-c", "echo 'no terminal answers' >&2; exit 2"}, std::nullopt, "",
       "pipeline_crashed_exitcode=2", "no terminal answers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or cleared for every case, because the environment carries over from one to the next.
    if (c.marker) fx.env().set("PMR_SUBPROCESS", *c.marker);
    else fx.env().unset("PMR_SUBPROCESS");
    testing::write_file(_daemon_spawn_count_file(), c.counter);
    // One second gives the crashing child time to print its line and exit while it is still being
    // watched.
    DaemonControl dc = control(c.command, c.gate, 1.0);
    ::testing::internal::CaptureStderr();
    const SpawnResult r = dc.spawn_daemon();
    // Ends the capture before the checks run. The test library allows one stderr capture at a
    // time, so each must be closed before the next case opens its own.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.refusal);
    EXPECT_NE(err.find("[daemon] start refused: " + c.refusal + "\n"), std::string::npos) << err;
    // The spawn limit case has an empty reason, which is found in any text, so there the refusal
    // line carries the check.
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find("[daemon]   what to do: "), std::string::npos) << err;
  }
  fx.env().unset("PMR_SUBPROCESS");
}

// A child that ends while it is watched turns the spawn into a failure. The exit code goes into
// the result, the message and the lifecycle line, and the end of its stderr log goes into the
// message.
TEST_F(DaemonControlTest, AChildThatExitsWithinTheCrashCheckIsReportedWithItsErrorTail) {
  struct Case {
    std::string script;
    int code;
    // How the message must end: the child's stderr, or the placeholder (无输出) when it printed
    // nothing.
    std::string desc_end;
  } cases[] = {
      {"exit 3", 3, "stderr 尾部:\n(无输出)"},
      {"printf 'MT5 missing\\n' >&2; exit 4", 4, "stderr 尾部:\nMT5 missing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::error_code ec;
    // Starts each case without an earlier log, so the tail can only be this child's output. The
    // error code takes up the case where there is no file yet.
    fs::remove(logs() / "pipeline_stderr.log", ec);
    // The 3.0 seconds appear in the message as "3 秒". The text gives the length of the check, not
    // the child's real lifetime.
    DaemonControl dc = control({"/bin/sh", "-c", c.script}, passing_gate, 3.0);
    const SpawnResult r = dc.spawn_daemon();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "pipeline_crashed_exitcode=" + std::to_string(c.code));
    const Json m = messages().back();
    EXPECT_EQ(m["kind"], "pipeline_crash");
    EXPECT_EQ(m["source"], "pipeline_health_check");
    const std::string desc = m["desc"];
    // Searching backwards from position 0 can only match at the very start, so this tests a
    // prefix.
    EXPECT_EQ(desc.rfind("pipeline 进程在启动 3 秒后退出 (exitcode=" + std::to_string(c.code) + ")", 0), 0u) << desc;
    EXPECT_TRUE(desc.ends_with(c.desc_end)) << desc;
    EXPECT_EQ(lifecycle().back()["event"], "start_failed");
    EXPECT_EQ(lifecycle().back()["detail"], "exitcode=" + std::to_string(c.code));
    // The attempt counter also stands at 0 after a crash that was noticed during the check.
    EXPECT_EQ(counter(), (Json{{"pid", ::getpid()}, {"count", 0}}));
  }
}

// The child reports on itself: it prints three environment values, then tries to read a line. The
// read fails at once when its input is empty, which leaves "stdin-empty" in the stderr log.
TEST_F(DaemonControlTest, ALivingChildIsRecordedAndASecondStartFindsIt) {
  // Set to "0" in the dashboard, so the "1" the child prints must have been set for the child.
  fx.env().set("PMR_RUNTIME_GATE_PASSED", "0");
  DaemonControl dc = control({"/bin/sh", "-c", "echo \"$PMR_SUBPROCESS $PMR_RUNTIME_GATE_PASSED $CASKELT_APP_DIR\"; "
                                            "read line || echo stdin-empty >&2; sleep 30; :",
                              "sh", "--daemon-pipeline"});
  EXPECT_EQ(dc.start_system(), (Json{{"success", true}, {"message", "Starting gateway..."}}));
  auto pid = spawned_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(testing::read_file(_daemon_pid_file()), std::to_string(*pid));
  // A session leader's session id equals its pid. The daemon is thus detached from the session the
  // dashboard runs in.
  EXPECT_EQ(::getsid(*pid), *pid);  // a session of its own
  EXPECT_EQ(lifecycle().back()["event"], "start");
  EXPECT_EQ(lifecycle().back()["detail"], "pid=" + std::to_string(*pid));
  EXPECT_EQ(counter(), (Json{{"pid", ::getpid()}, {"count", 0}}));
  // The first "1" is PMR_SUBPROCESS, the mark by which a spawn attempted from inside the daemon
  // would be refused.
  EXPECT_EQ(testing::read_file(logs() / "pipeline_stdout.log"), "1 1 " + fx.app_dir().string() + "\n");
  EXPECT_EQ(testing::read_file(logs() / "pipeline_stderr.log"), "stdin-empty\n");

  // Even a start that finds the daemon already running withdraws an earlier manual stop, because
  // the user has asked for it to run.
  _set_manual_stop(true);
  EXPECT_EQ(dc.start_system(), (Json{{"success", false}, {"message", "System already running"}}));
  EXPECT_FALSE(_is_manual_stop_requested());

  EXPECT_EQ(dc.stop_gateway(), (Json{{"success", true}, {"message", "Killed PID " + std::to_string(*pid)}}));
  // Polled, because a killed process doesn't disappear at the moment the signal is sent.
  EXPECT_TRUE(testing::wait_until([&] { return !_is_daemon_process(*pid); }));
  EXPECT_TRUE(_is_manual_stop_requested());
}

// The status asks on every request whether the daemon runs. It knows the
// daemon by its files and one look at /proc/<pid>: never a walk of the
// process list, nothing at all while a stopped daemon's files stand still,
// and a daemon that ends or starts is seen at the next request.
TEST_F(DaemonControlTest, TheStatusKnowsTheDaemonByItsFilesAndOneLookAtItsProcess) {
  // What is known about the daemon is kept for the whole process, so anything left by earlier
  // tests is dropped first.
  _forget_known_daemon();
  // Gives the average number of file reads per status call and checks each answer on the way. The
  // division is done in double, so a single stray read in 50 calls shows as 0.02 instead of being
  // rounded to 0.
  const auto reads_per_call = [](bool expected, int calls) {
    const auto before = base::file_read_count();
    for (int i = 0; i < calls; ++i) EXPECT_EQ(_resolve_daemon_running(), expected);
    return static_cast<double>(base::file_read_count() - before) / calls;
  };
  // A file written within the last tick of the file system's clock is read
  // again until it has settled (its identity might not show a rewrite yet).
  const auto settle = [](const fs::path& file) {
    // A file that is missing has no identity yet, and the wait goes on.
    EXPECT_TRUE(testing::wait_until([&] {
      const auto id = base::probe_file(file).identity;
      return id && base::identity_settled(*id);
    }));
  };
  // Stopped from the page: no pid file, the lock's owner record naming a
  // process that has ended.
  // The stand-ins run in a group of their own, ended whole (their shell's
  // sleep included) so nothing outlives the test holding its output.
  base::SpawnOptions quiet;
  quiet.out = base::Stdio::null();
  quiet.err = base::Stdio::null();
  // Makes the child's pid also its group id, which the negative pid in end_group depends on.
  quiet.new_process_group = true;
  const auto end_group = [](base::Child& c) {
    ::kill(-c.pid(), SIGKILL);
    // Collects the exit status. Until then the ended child would remain in the process table as a
    // zombie.
    c.wait();
  };
  // Ends at once. After the wait it is fully gone, which gives the owner record a pid that was
  // real but no longer names this process.
  base::Child ended = base::popen({"/bin/true"});
  const pid_t gone = ended.pid();
  ended.wait();
  testing::write_file(logs() / "pipeline.live_trade.ea_feed.ea_bridge.lock.owner",
                      "pid=" + std::to_string(gone) + " runtime_intent=live_trade source=ea_feed\n");
  settle(logs() / "pipeline.live_trade.ea_feed.ea_bridge.lock.owner");
  // This call may read the files and remember them once they have settled; the 50 that follow must
  // then get by without a single read.
  EXPECT_FALSE(_resolve_daemon_running());
  EXPECT_EQ(reads_per_call(false, 50), 0.0);

  // Running: the pid file names it; each request looks at its process only.
  base::Child daemon = base::popen(kLivingDaemon, quiet);
  started.push_back(daemon.pid());
  ASSERT_TRUE(_write_daemon_pid_file(daemon.pid()));
  // Polled, since the new child may need a moment before its command line is that of the daemon.
  ASSERT_TRUE(testing::wait_until([&] { return _resolve_daemon_running(); }));
  settle(_daemon_pid_file());
  // One call after the pid file has settled, so the count below covers only the look at the
  // process.
  EXPECT_TRUE(_resolve_daemon_running());
  EXPECT_LE(reads_per_call(true, 50), 3.0);  // stat, comm, cmdline of that one process

  // It ends: the next request sees it, and the stale pid file goes.
  end_group(daemon);
  // A remembered "running" must not outlive the process: the pid file is unchanged, yet the answer
  // turns to false and the file is removed.
  EXPECT_FALSE(_resolve_daemon_running());
  EXPECT_FALSE(fs::exists(_daemon_pid_file()));

  // Another one starts and writes the owner record: seen at once.
  base::Child next = base::popen(kLivingDaemon, quiet);
  started.push_back(next.pid());
  // Makes sure the process is recognisable before the owner record names it, because the check
  // after that allows no second try.
  ASSERT_TRUE(testing::wait_until([&] { return _is_daemon_process(next.pid()); }));
  testing::write_file(logs() / "pipeline.live_trade.ea_feed.ea_bridge.lock.owner",
                      "pid=" + std::to_string(next.pid()) + " runtime_intent=live_trade source=ea_feed\n");
  EXPECT_TRUE(_resolve_daemon_running());
  // The daemon was found through the owner record alone, and the pid file is written again from
  // it.
  EXPECT_EQ(testing::read_file(_daemon_pid_file()), std::to_string(next.pid()));
  end_group(next);
}

// The role is judged by argv and the marker. "--train" is refused, as is "--engine-instance"
// together with "--auto", while "--engine-instance" alone may spawn. The marker refuses even an
// allowed role, and the spaces around " 1 " don't matter.
TEST_F(DaemonControlTest, OnlyADashboardMaySpawnAndAnEngineInstanceDoesNotAtStartUp) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> marker;
    std::string message;
  } cases[] = {
      {{"PelmoraEngine", "--train"}, std::nullopt, "Refusing to spawn daemon from daemon subprocess"},
      {{"PelmoraEngine", "--engine-instance", "--auto"}, std::nullopt,
       "Refusing to spawn daemon from daemon subprocess"},
      {{"PelmoraEngine"}, "1", "Refusing to spawn daemon from subprocess (env guard)"},
      {{"PelmoraEngine", "--engine-instance"}, " 1 ", "Refusing to spawn daemon from subprocess (env guard)"},
      {{"PelmoraEngine", "--engine-instance"}, std::nullopt, "Live runtime blocked by startup gate (SAFE_OBSERVE)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::join(c.argv, " ") + " PMR_SUBPROCESS=" + c.marker.value_or("(unset)"));
    if (c.marker)
      fx.env().set("PMR_SUBPROCESS", *c.marker);
    else
      fx.env().unset("PMR_SUBPROCESS");
    DaemonControlConfig cfg;
    cfg.command = [] { return kLivingDaemon; };
    // Blocks every start, so no child is left to clean up. A role that is allowed shows itself by
    // getting as far as this gate's message.
    cfg.startup_gate = [](const fs::path&, const fs::path&, long) {
      return Json{{"ok", false}, {"runtime_mode", "SAFE_OBSERVE"}};
    };
    cfg.argv = c.argv;
    EXPECT_EQ(DaemonControl(cfg).start_system()["message"], c.message);
  }

  // The supervised dashboard clears the marker it was started with, and its
  // start-up leaves the daemon alone.
  fx.env().set("PMR_SUBPROCESS", "1");
  // The installed control is process-wide. The previous one is kept and put back at the end, so
  // later tests find it unchanged.
  auto previous = set_daemon_control(nullptr);
  install_daemon_command([] { return kLivingDaemon; });
  install_dashboard_role({"PelmoraEngine", "--engine-instance"}, true);
  // Installing the role with the supervised flag is what clears the marker set above. Otherwise a
  // later start from this dashboard would be refused by the env guard.
  EXPECT_FALSE(base::get_env("PMR_SUBPROCESS"));
  // Compared before and after instead of checked for absence, because the cases above may already
  // have written to the trace.
  const std::string trace = testing::read_file(_spawn_trace_file());
  daemon_control()->ensure_daemon_running_at_startup();
  EXPECT_EQ(testing::read_file(_spawn_trace_file()), trace);
  set_daemon_control(previous);
}

// Stopping is a wish that lasts: with nothing to end, it still writes the marker and a lifecycle
// line, and the automatic start at start-up then stays away.
TEST_F(DaemonControlTest, StopWithoutAPidFileLeavesTheMarkerAndTheAutoStartHonoursIt) {
  DaemonControl dc = control(kLivingDaemon);
  EXPECT_EQ(dc.stop_gateway(), (Json{{"success", true}, {"message", "Not running"}}));
  const Json marker = testing::read_json_file(_manual_stop_marker_file());
  EXPECT_EQ(marker["manual_stop"], true);
  EXPECT_TRUE(marker["ts"].is_number_float());
  const Json line = lifecycle().back();
  EXPECT_EQ(line["event"], "stop");
  EXPECT_EQ(line["detail"], "manual");
  const std::string iso = line["iso"];
  // Nineteen characters of date and time, then an offset such as +08:00, make 25. The sign is at
  // index 19 and the offset's colon at index 22.
  ASSERT_EQ(iso.size(), 25u) << iso;
  EXPECT_TRUE(iso[19] == '+' || iso[19] == '-') << iso;
  EXPECT_EQ(iso[22], ':') << iso;

  dc.ensure_daemon_running_at_startup();
  // No trace file means the start-up returned before any attempt to spawn.
  EXPECT_FALSE(fs::exists(_spawn_trace_file()));

  // A pid file that can't be read as a number makes the stop report failure, while a missing one
  // counts as "Not running".
  testing::write_file(_daemon_pid_file(), "garbled");
  EXPECT_EQ(dc.stop_gateway()["success"], false);
}

// Doesn't use the fixture above, so it sets the folders itself and must reset them at the end.
TEST(RuntimeGuard, IssuesBecomeMessagesByLevelAndBlankOnesAreSkipped) {
  AppDirFixture fx;
  RuntimeFolders f;
  // The logs folder is the temporary directory itself, which is why the messages are read from its
  // top level.
  f.app_dir = f.logs_dir = fx.app_dir();
  set_runtime_folders(f);
  const Json issues = Json::array({
      {{"level", "error"}, {"code", "duplicate_pipeline_live_trade"}, {"message", "Detected 2 concurrent"}},
      {{"level", "WARNING"}, {"code", "orphan_pipeline_live_trade"}, {"message", "orphaned"}},
      {{"message", "no level, no code"}},
      {{"level", "ERROR"}, {"code", "x"}, {"message", "   "}},
  });
  // Four issues go in and three messages come out, as the one with only spaces for text is
  // dropped. Levels are matched in any letter case and stored in capitals. A missing level becomes
  // WARNING and a missing code "runtime_guard".
  _record_runtime_guard_issues("runtime_topology", issues);
  const auto m = base::read_ndjson(fx.app_dir() / "system_messages.ndjson");
  // Fatal, because the loop runs over the messages and uses the same index in the three expected
  // rows.
  ASSERT_EQ(m.size(), 3u);
  const std::pair<const char*, Json> want[] = {
      {"danger", {{"level", "ERROR"}, {"code", "duplicate_pipeline_live_trade"}}},
      {"warning", {{"level", "WARNING"}, {"code", "orphan_pipeline_live_trade"}}},
      {"warning", {{"level", "WARNING"}, {"code", "runtime_guard"}}},
  };
  for (std::size_t i = 0; i < m.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m[i]["kind"], "runtime_guard");
    EXPECT_EQ(m[i]["title"], "交易运行时告警");
    EXPECT_EQ(m[i]["color"], want[i].first);
    EXPECT_EQ(m[i]["source"], "runtime_topology");
    EXPECT_EQ(m[i]["metadata"], want[i].second);
  }
  set_runtime_folders(std::nullopt);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
