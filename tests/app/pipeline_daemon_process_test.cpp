// The built executable's pipeline daemon against a running advisor stand-in:
// both are separate processes, so these tests wait in real time for the
// files they exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <thread>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::wait_until;

// The tests read files that another process is still writing, so an empty result is an ordinary
// answer: the waiting callers simply ask again.
std::optional<Json> json_file(const fs::path& p) { return base::read_json(p); }

// Each test gets a fresh folder tree with the advisor already running in it. The daemon is left
// for the test to start, since the arguments, the working folder and what must exist beforehand
// differ. The two processes meet only through files: requests go into the bridge folder, and
// status, envelope and journals are read back to see what happened.
class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "home");
    fs::create_directories(files());
    // The daemon learns its data folder from this file, and the advisor gets the same folder
    // through --files below. The two paths must stay equal or neither process sees the other's
    // files.
    testing::write_file(app() / "app_config.json", Json{{"mt5_data_dir", files().string()}}.dump());
    env = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
           {"HOME", (tmp / "home").string()},
           {"PELMORA_APP_DIR", app().string()},
           {"PMR_RUNTIME_GATE_PASSED", "1"},
           // Every cycle writes its envelope and its lines: the tests count cycles by them.
           {"PELMORA_WRITE_HEARTBEAT_SECONDS", "0"}};
    base::SpawnOptions so;
    // Nobody reads the advisor's output during a test, and an unread pipe could fill up and block
    // it.
    so.out = base::Stdio::null();
    so.err = base::Stdio::null();
    // The quote held at each bar's close: a cycle's outcome changes only
    // with a new bar, which the routing-log case counts on.
    advisor.emplace(
        base::popen({ADVISOR_SIM_PATH, "--files", files().string(), "--interval", "0.2", "--held-quote"}, so));
    // The first snapshot shows that the advisor is up, so no test body starts against a silent
    // bridge. A fatal failure here skips the test body, but TearDown still runs and stops the
    // advisor.
    ASSERT_TRUE(wait_until([&] { return fs::exists(bridge() / "market_snapshot.json"); }));
  }
  // Runs after failed assertions too, so no child outlives its test. An empty poll() means still
  // running; a child that has already ended is left alone. Waiting after terminate makes sure the
  // process is gone before the temporary folder is removed.
  void TearDown() override {
    for (auto* child : {daemon ? &*daemon : nullptr, advisor ? &*advisor : nullptr}) {
      if (child && !child->poll()) {
        child->terminate();
        child->wait();
      }
    }
  }
  fs::path app() const { return tmp / "app"; }
  fs::path files() const { return tmp / "files"; }
  fs::path bridge() const { return files() / "pelmora" / "bridge"; }
  // The name carries intent, source and execution mode, so this path fits only a daemon running as
  // live_trade, ea_feed and ea_bridge.
  fs::path owner() const { return app() / "logs/pipeline.live_trade.ea_feed.ea_bridge.lock.owner"; }
  // The result points at the fixture's env instead of holding a copy, so it must not outlive the
  // fixture. Both outputs are pipes: a test has to collect them with run or communicate, or
  // replace them for a daemon that runs on unread.
  base::SpawnOptions daemon_options() {
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    return o;
  }
  std::vector<std::string> daemon_argv() const { return {PELMORA_ENGINE_PATH, "--auto", "--daemon-pipeline"}; }
  // 99 stands for a status that cannot be read or has no positions array. It must differ from
  // every count the tests wait for, above all 0: otherwise a missing file would pass for all
  // positions closed.
  std::size_t advisor_positions() const {
    auto status = json_file(bridge() / "terminal_status.json");
    if (!status) return 99;
    const Json* list = base::json_find(*status, "positions");
    return list && list->is_array() ? list->size() : 99;
  }

  // Members are destroyed in reverse order, so the child handles go first and the folder last.
  testing::TempDir tmp;
  base::EnvMap env;
  std::optional<base::Child> advisor;
  std::optional<base::Child> daemon;
};

// One daemon is followed through its whole life: two polls are timed, a rival is turned away, and
// the kill switch ends it. The steps depend on each other, as the rival needs the first daemon
// alive and the kill switch needs the two positions opened at the start.
TEST_F(DaemonProcess, PollsEveryTwoSecondsHoldsItsLockAndStopsOnTheKillSwitch) {
  for (const auto& [id, side] : {std::pair{"o1", "BUY"}, std::pair{"o2", "SELL"}})
    testing::write_file(bridge() / "to_ea" / (std::string(id) + ".request.json"),
                        Json{{"signal_id", id}, {"action", "OPEN"}, {"side", side}, {"volume", 0.02}}.dump());
  // Both positions are open before the daemon starts, so they are the advisor's work and not the
  // result of a daemon cycle.
  ASSERT_TRUE(wait_until([&] { return advisor_positions() == 2; }));

  daemon.emplace(base::popen(daemon_argv(), daemon_options()));
  const fs::path envelope = app() / "data/outbox/signal.json";
  std::string first_stamp;
  // The stamp stays empty until an envelope can be read and carries a timestamp, which marks the
  // end of the first cycle.
  ASSERT_TRUE(wait_until([&] {
    auto e = json_file(envelope);
    if (e) first_stamp = base::json_str(*e, "timestamp");
    return !first_stamp.empty();
  }));
  std::string second_stamp;
  // Each cycle replaces the envelope at the same path, so a changed timestamp is the sign of a new
  // one.
  ASSERT_TRUE(wait_until([&] {
    auto e = json_file(envelope);
    if (e) second_stamp = base::json_str(*e, "timestamp");
    return !second_stamp.empty() && second_stamp != first_stamp;
  }));
  // The gap comes from the daemon's own stamps, so the delay of the waiting loop does not enter
  // it. Should the loop miss one envelope, the gap reads two polls, about 4 seconds, and still
  // lies within the limits.
  const double gap = base::to_epoch(*base::parse_iso(second_stamp)) - base::to_epoch(*base::parse_iso(first_stamp));
  EXPECT_GT(gap, 1.5);
  EXPECT_LT(gap, 6.0);  // a busy machine may stretch one poll
  EXPECT_EQ(json_file(envelope)->at("execution_report")["reason"], "MULTI_DISPATCH_NO_OPEN_SIGNALS");

  // A second live daemon on the same folders is refused before any poll.
  const std::string owner_before = testing::read_file(owner());
  // The command line names neither intent, source nor mode, so this line also pins what the daemon
  // chooses by itself.
  EXPECT_EQ(owner_before, "pid=" + std::to_string(daemon->pid()) +
                              " runtime_intent=live_trade source=ea_feed execution_mode=ea_bridge\n");
  auto o = daemon_options();
  o.timeout = 30;
  auto second = base::run(daemon_argv(), o);
  EXPECT_EQ(second.returncode, 1) << second.err;
  // The message must name the process holding the lock, not the one being refused.
  EXPECT_NE(second.err.find("pipeline lock held: pid=" + std::to_string(daemon->pid())), std::string::npos)
      << second.err;
  // The refused process must leave the holder's record as it was, hence the comparison with the
  // copy taken before it started.
  EXPECT_EQ(testing::read_file(owner()), owner_before);
  EXPECT_TRUE(fs::exists(app() / "logs/pipeline.live_trade.ea_feed.ea_bridge.lock"));
  EXPECT_FALSE(daemon->poll());  // the first one runs on

  // The kill switch: two close requests, the advisor closes both, the daemon ends.
  testing::write_file(app() / "data/kill_switch", "");
  // Reads both pipes to their end while waiting, for at most 30 seconds. A halt by kill switch
  // ends with code 1, unlike a stop by signal, which ends with 0.
  auto ended = daemon->communicate(30.0);
  EXPECT_EQ(ended.returncode, 1) << ended.err;
  EXPECT_NE(ended.err.find("Kill-switch activated — all positions closed, pipeline halted"), std::string::npos)
      << ended.err;
  EXPECT_FALSE(fs::exists(app() / "data/kill_switch"));
  // The advisor writes its status at its own pace and may lag behind the daemon's exit, so the
  // zero is waited for.
  EXPECT_TRUE(wait_until([&] { return advisor_positions() == 0; }));
}

// The files under a folder that do not parse: JSON files whole, NDJSON
// journals line by line; a temporary file left behind counts as well.
std::vector<std::string> damaged_files(const fs::path& root) {
  std::vector<std::string> bad;
  std::error_code ec;
  // With the error_code overloads a missing folder yields an empty list instead of an exception,
  // and an error on the way ends the walk with what was found so far.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    // Matches both signal.json.tmp and signal.tmp.123. The test comes before the extension checks,
    // as a name like a.tmp.json would otherwise pass whenever its content parses.
    if (name.ends_with(".tmp") || name.find(".tmp.") != std::string::npos) {
      bad.push_back(p.string() + " (temporary file left)");
      continue;
    }
    const std::string text = base::read_text(p).value_or("");
    if (p.extension() == ".json") {
      if (!base::parse_json(text)) bad.push_back(p.string());
    } else if (p.extension() == ".ndjson") {
      // A record can be complete JSON and still lack its newline, and the next append would then
      // run into it. Parsing alone would not show that. An empty journal passes.
      if (!text.empty() && !text.ends_with("\n")) bad.push_back(p.string() + " (last line cut)");
      // Splitting after the final newline leaves an empty piece, which is not a damaged record.
      for (const auto& line : base::split(text, '\n'))
        if (!line.empty() && !base::parse_json(line)) bad.push_back(p.string() + ": " + line);
    }
  }
  return bad;
}

// SIGTERM or SIGINT while the daemon cycles back to back: it ends with the
// documented code after the step it was in, every file it wrote is whole,
// and its lock is free for the next daemon.
TEST_F(DaemonProcess, SignalStopsTheDaemonWithEveryFileWholeAndTheLockFree) {
  // Holds no run mode: the loop adds --poll-seconds 0 for the daemon and --once for its successor,
  // so both run with otherwise equal arguments.
  const std::vector<std::string> argv{PELMORA_ENGINE_PATH, "pipeline.tool", "--input-path", "data/inbox/request.json",
                                      "--output-path", "data/outbox/signal.json", "--source", "ea_feed",
                                      "--runtime-intent", "live_trade", "--execution-mode", "ea_bridge",
                                      "--symbol", "XAUUSD", "--tenant-id", "default"};
  // Counts finished ledger lines, one per cycle; a record without its newline does not count yet,
  // and a missing ledger counts as 0.
  const auto cycles = [&] {
    const std::string text = base::read_text(app() / "logs/decision_ledger.ndjson").value_or("");
    return std::count(text.begin(), text.end(), '\n');
  };
  for (const int sig : {SIGTERM, SIGINT}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    auto o = daemon_options();
    o.cwd = tmp.path();
    auto poll_zero = argv;
    poll_zero.insert(poll_zero.end(), {"--poll-seconds", "0"});
    // The ledger is kept across both rounds, so the wait must count from here. If the first round
    // leaves 6 lines, the second waits for 9.
    const auto before = cycles();
    daemon.emplace(base::popen(poll_zero, o));
    // A few cycles back to back: the signal lands inside one.
    ASSERT_TRUE(wait_until([&] { return cycles() >= before + 3 || daemon->poll(); }, 120.0));
    // The wait above also ends when the daemon exits early. This check tells the two cases apart
    // and shows the daemon's error output.
    ASSERT_FALSE(daemon->poll()) << daemon->communicate(10.0).err;
    daemon->send_signal(sig);
    const auto ended = daemon->communicate(120.0);
    EXPECT_EQ(ended.returncode, 0) << ended.err;
    EXPECT_NE(ended.err.find("[pipeline] " + name + " received: stopped after the current step"), std::string::npos)
        << ended.err;
    EXPECT_NE(base::read_text(app() / "logs/gold_trader.daemon.log").value_or("").find(name + " received"),
              std::string::npos);
    // Scanned only after the daemon has ended, so a temporary file found here was left behind and
    // is not a write in progress. The advisor still runs but writes under the other folder.
    // Comparing with an empty list prints the damaged names on failure.
    for (const char* folder : {"data", "logs"}) EXPECT_EQ(damaged_files(app() / folder), std::vector<std::string>{});

    // The lock went with the stop: the next daemon takes it and runs.
    auto once = argv;
    once.push_back("--once");
    auto next_options = daemon_options();
    next_options.cwd = tmp.path();
    next_options.timeout = 120;
    const auto next = base::run(once, next_options);
    EXPECT_EQ(next.returncode, 0) << next.err;
    // A lock left behind would show as this message, the same one the second daemon gets in the
    // test above.
    EXPECT_EQ(next.err.find("pipeline lock held"), std::string::npos) << next.err;
    daemon.reset();
  }
}

TEST_F(DaemonProcess, PaperCycleOnTheAdvisorFeedMirrorsTheTerminal) {
  testing::write_file(bridge() / "to_ea" / "p1.request.json",
                      Json{{"signal_id", "p1"}, {"action", "OPEN"}, {"side", "SELL"}, {"volume", 0.03}}.dump());
  ASSERT_TRUE(wait_until([&] { return advisor_positions() == 1; }));
  const fs::path mirror = app() / "data/bridge/state/agent_state.json";
  // The mirror starts with a key the cycle does not write, so the test can tell merging into the
  // file from replacing it.
  testing::write_file(mirror, Json{{"operator_note", "keep"}}.dump());
  auto o = daemon_options();
  o.timeout = 60;
  o.cwd = tmp.path();
  // The input path names a file that does not exist: with ea_feed as the source the cycle must
  // succeed without it.
  auto r = base::run({PELMORA_ENGINE_PATH, "pipeline.tool", "--input-path", "unused.json", "--output-path",
                      "data/outbox/signal.json", "--source", "ea_feed", "--runtime-intent", "paper_trade",
                      "--execution-mode", "mock", "--symbol", "XAUUSD", "--once"},
                     o);
  ASSERT_EQ(r.returncode, 0) << r.err;
  const Json guard = testing::read_json_file(app() / "data/runtime_open_guard.json");
  EXPECT_EQ(guard["position_open"], true);
  EXPECT_EQ(guard["position_side"], "SELL");
  EXPECT_TRUE(guard["updated_at"].is_string());
  const Json state = testing::read_json_file(mirror);
  EXPECT_EQ(state["operator_note"], "keep");
  EXPECT_EQ(state["position_open"], true);
  EXPECT_EQ(state["positions_all"].size(), 1u);
  EXPECT_EQ(state["position_side"], "SELL");
  // The default of 0.0 makes a missing equity fail the check as well.
  EXPECT_GT(state.value("equity", 0.0), 0.0);
}

TEST_F(DaemonProcess, PipelineToolRunsOneCycleOnASnapshotFile) {
  // With no bars there is nothing to trade on, yet the cycle must still succeed and write a full
  // envelope with a HOLD report.
  testing::write_file(tmp / "req.json", Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}, {"bars", Json::array()}}.dump());
  auto o = daemon_options();
  o.timeout = 30;
  o.cwd = tmp.path();
  // The runtime intent is left out because it is the one argument in which the two runs below
  // differ.
  const std::vector<std::string> common{PELMORA_ENGINE_PATH, "pipeline.tool", "--input-path", (tmp / "req.json").string(),
                                        "--output-path", "data/outbox/signal.json", "--source", "file",
                                        "--execution-mode", "mock", "--once"};
  auto argv = common;
  argv.insert(argv.end(), {"--runtime-intent", "offline_train"});
  auto r = base::run(argv, o);
  ASSERT_EQ(r.returncode, 0) << r.err;
  // The output path was given as relative while the process ran in the parent folder of app, so
  // finding the file here shows that it is resolved against the app folder.
  const fs::path out = app() / "data/outbox/signal.json";
  // The whole standard output is parsed as one document, so any extra line printed there breaks
  // this check.
  EXPECT_EQ(*base::parse_json(r.out), (Json{{"ok", true}, {"mode", "once"}, {"output", out.string()}}));
  const Json env_file = testing::read_json_file(out);
  std::vector<std::string> keys;
  for (auto it = env_file.begin(); it != env_file.end(); ++it) keys.push_back(it.key());
  // Order counts too: the keys are compared as they are iterated, and the expected list is not
  // alphabetical, so it relies on Json keeping insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "tenant_id", "signal", "incidents", "auto_actions",
                                            "execution_report", "regime_audit", "route_audit", "_runtime",
                                            "_rollout"}));
  EXPECT_EQ(env_file["execution_report"], (Json{{"status", "HOLD"}, {"reason", "MULTI_DISPATCH_NO_OPEN_SIGNALS"}}));
  const auto lines = [](const fs::path& p) {
    auto text = base::read_text(p).value_or("");
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(lines(app() / "logs/decision_ledger.ndjson"), 1);
  EXPECT_EQ(lines(app() / "logs/runtime.log"), 1);

  // Live trading with the mock path fails at the first cycle, writing nothing.
  fs::remove(out);
  // The envelope of the first run was removed just above, so one found after this run could only
  // come from it. Both the file source and the mock mode lie outside what live_trade accepts.
  argv = common;
  argv.insert(argv.end(), {"--runtime-intent", "live_trade"});
  r = base::run(argv, o);
  EXPECT_EQ(r.returncode, 1);
  EXPECT_NE(r.err.find("live_trade requires source in [mt5,ea_feed] and execution-mode in [direct,ea_bridge]"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(out));
  // Still the single line of the first run: the refused cycle added none.
  EXPECT_EQ(lines(app() / "logs/decision_ledger.ndjson"), 1);

  // A usage error.
  r = base::run({PELMORA_ENGINE_PATH, "pipeline.tool", "--source", "web"}, o);
  // Code 2 marks wrong arguments, against 1 for a run that starts and then fails.
  EXPECT_EQ(r.returncode, 2);
}

// One cycle on a snapshot file with three running instances, started from a
// folder that is not the runtime root: the routing log and the selection
// trace land under the runtime root and nothing under the working folder.
TEST_F(DaemonProcess, OnceRoutesUnderTheRuntimeRootWhateverTheWorkingFolder) {
  Json instances = Json::object();
  for (const char* sid : {"ema_macd", "rsi_extreme", "composite"})
    instances[std::string("inst-") + sid] = Json{{"instance_id", std::string("inst-") + sid},
                                                 {"strategy_id", sid},
                                                 {"status", "running"},
                                                 {"allocation", 1.0}};
  testing::write_file(app() / "config/unified_strategy_state.json",
                      Json{{"schema_version", 1}, {"instances", instances}}.dump());
  // A quiet oscillation: a ranging market in which the routed strategies
  // reach the route-order selection.
  Json bars = Json::array();
  const long long now = static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
  double price = 2400.0;
  for (int i = 0; i < 160; ++i) {
    const double open = price;
    price = 2400.0 + 1.5 * std::sin(i / 2.0);
    // The times step by 300 seconds to match M5 and end just before now: the first bar lies 48000
    // seconds back, the last 300. Each open is the previous close, and high and low reach 0.5
    // beyond the body. For i = 1 the open is 2400.00, the close about 2400.72, the high 2401.22
    // and the low 2399.50.
    bars.push_back(Json{{"time", now - 300LL * (160 - i)},
                        {"open", open},
                        {"high", std::max(open, price) + 0.5},
                        {"low", std::min(open, price) - 0.5},
                        {"close", price},
                        {"tick_volume", 100 + i}});
  }
  testing::write_file(tmp / "snap.json", Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}, {"bars", bars}}.dump());
  // Created empty, so anything in it at the end was written by the run.
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere);
  auto o = daemon_options();
  o.timeout = 120;
  o.cwd = elsewhere;
  // The input path is absolute because the working folder is elsewhere; the output path stays
  // relative on purpose, as that is the case under test.
  auto r = base::run({PELMORA_ENGINE_PATH, "pipeline.tool", "--input-path", (tmp / "snap.json").string(),
                      "--output-path", "data/outbox/signal.json", "--source", "file", "--execution-mode", "mock",
                      "--runtime-intent", "offline_train", "--once"},
                     o);
  ASSERT_EQ(r.returncode, 0) << r.err;
  const std::string log = base::read_text(app() / "data/strategy_routing.log").value_or("");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("] regime="), std::string::npos) << log;
  const std::string trace = base::read_text(app() / "logs/selection_trace.ndjson").value_or("");
  ASSERT_FALSE(trace.empty()) << log;
  // Takes the first record only; the trace may hold more.
  const Json record = *base::parse_json(trace.substr(0, trace.find('\n')));
  EXPECT_EQ(record["stage"], "route_scheduler_snapshot");
  EXPECT_TRUE(record["extra"]["ordered_strategies"].is_array());
  EXPECT_TRUE(record["selection"].contains("passed"));
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is written under the working folder";
}

// A daemon polling the running advisor stand-in every 0.2 s: cycles whose
// routing outcome stays the same add no routing-log line. The stand-in's
// market only moves at a new five-minute bar, so a run that stays inside one
// bar writes exactly the first cycle's line.
TEST_F(DaemonProcess, PollingWritesTheRoutingLogOnlyWhenTheOutcomeChanges) {
  Json instances = Json::object();
  for (const char* sid : {"ema_macd", "rsi_extreme", "composite"})
    instances[std::string("inst-") + sid] = Json{{"instance_id", std::string("inst-") + sid},
                                                 {"strategy_id", sid},
                                                 {"status", "running"},
                                                 {"allocation", 1.0}};
  testing::write_file(app() / "config/unified_strategy_state.json",
                      Json{{"schema_version", 1}, {"instances", instances}}.dump());
  auto o = daemon_options();
  o.out = base::Stdio::null();
  // This daemon runs on with nobody reading its pipes, so its errors go to a file, which the wait
  // below prints if it fails.
  o.err = base::Stdio::to_file(tmp / "daemon.err");
  o.cwd = tmp.path();
  daemon.emplace(base::popen({PELMORA_ENGINE_PATH, "pipeline.tool", "--input-path", "unused.json", "--output-path",
                              "data/outbox/signal.json", "--source", "ea_feed", "--runtime-intent", "paper_trade",
                              "--execution-mode", "mock", "--symbol", "XAUUSD", "--poll-seconds", "0.2"},
                             o));
  // One decision-ledger record per cycle.
  const auto cycles = [&] {
    std::vector<Json> rows;
    // A line caught half written does not parse and is skipped, so polling the ledger during a
    // cycle is harmless.
    for (const auto& line : base::split(base::read_text(app() / "logs/decision_ledger.ndjson").value_or(""), '\n'))
      if (auto row = base::parse_json(line)) rows.push_back(*row);
    return rows;
  };
  ASSERT_TRUE(wait_until([&] { return cycles().size() >= 5; }, 60.0))
      << base::read_text(tmp / "daemon.err").value_or("");
  // Both processes are stopped before the files are compared, so ledger and routing log no longer
  // change. The daemon goes first and does not cycle on a feed that has stopped.
  daemon->terminate();
  daemon->wait();
  advisor->terminate();
  advisor->wait();

  const std::vector<Json> rows = cycles();
  // The five-minute bars begun from a little before the first cycle read its
  // market to the last cycle.
  const auto bar_of = [](const Json& row, double shift) {
    // Whole division by 300 numbers the five-minute bars. The first row is shifted back 5 seconds
    // because its market may have been read before its stamp. A first stamp of 12:05:02 counts as
    // 12:04:57, in the earlier bar, so with a last stamp of 12:05:10 there is one new bar and two
    // lines are allowed.
    return static_cast<long long>(base::to_epoch(base::parse_iso(base::json_str(row, "timestamp")).value()) + shift) / 300;
  };
  const long long new_bars = bar_of(rows.back(), 0.0) - bar_of(rows.front(), -5.0);
  std::vector<std::string> lines;
  for (const auto& line : base::split(base::read_text(app() / "data/strategy_routing.log").value_or(""), '\n'))
    if (!line.empty()) lines.push_back(line.substr(line.find("] ") + 2));
  ASSERT_FALSE(lines.empty());
  // Only neighbours must differ; an outcome may come back after another one.
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]) << "a line repeats the outcome";
  // An upper limit, since a new bar may leave the outcome as it was.
  EXPECT_LE(static_cast<long long>(lines.size()), 1 + new_bars) << rows.size() << " cycles";
  if (new_bars == 0) EXPECT_EQ(lines.size(), 1u);

  // The line carries the cycle's outcome as the envelope reports it.
  const Json& audit = rows.back().at("payload").at("route_audit");
  const Json& regime = rows.back().at("payload").at("regime_audit");
  EXPECT_TRUE(lines.back().starts_with("regime=" + base::json_str(regime, "regime") + "|")) << lines.back();
  // The bars on both sides make the whole field match, not just the beginning of a longer name.
  EXPECT_NE(lines.back().find("|family=" + base::json_str(audit, "route_family") + "|"), std::string::npos)
      << lines.back();
  EXPECT_NE(lines.back().find("|selected=" + base::json_str(audit, "selected_strategy_id") + "|"), std::string::npos)
      << lines.back();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
