// The outside agent's command facade: its option parsing and argument
// checks in process, and its envelopes and exit codes through the built
// executable on a fixture application folder.

#include <gtest/gtest.h>

#include "base/bounded_json.hpp"
#include "base/env.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "control/agent_api.hpp"
#include "core/tenant_manager.hpp"
#include "support/build_paths.hpp"
#include "support/test_support.hpp"

namespace pelmora::control {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Rows compare the words with the whole resulting map. Dashes inside a key become underscores
// while those in a value stay, as in risk-off-now. An option followed by another option, or by
// nothing, gets "true". Words that are neither an option nor its value are dropped, a repeated key
// keeps its last value (3, then 5, gives 5), and "--reason=a=b" is split at the first equals sign
// only.
TEST(AgentApiOptions, ParsesKeysValuesAndFlags) {
  struct Case {
    std::vector<std::string> words;
    AgentParams want;
  } cases[] = {
      {{"--data-source", "x"}, {{"data_source", "x"}}},
      {{"--reason=risk-off-now"}, {{"reason", "risk-off-now"}}},
      {{"--flag"}, {{"flag", "true"}}},
      {{"--a", "--b", "v"}, {{"a", "true"}, {"b", "v"}}},
      {{"stray", "--limit", "3", "also-stray", "--limit", "5"}, {{"limit", "5"}}},
      {{"--reason=a=b"}, {{"reason", "a=b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::join(c.words, " "));
    EXPECT_EQ(parse_agent_options(c.words), c.want);
  }
}

// Services that only count what ran.
struct Recorded {
  int runs = 0;
  std::vector<std::string> modes;
  // Each callback captures this object, so a Recorded must outlive the services it hands out. All
  // of them add to the same run counter, which lets a test prove with one number that nothing was
  // started.
  AgentApiServices services() {
    AgentApiServices s;
    s.run_macro_analysis = [this] { ++runs; };
    s.run_market_interpreter = [this] { ++runs; };
    s.run_evolution_cycle = [this] { ++runs; return Json{{"pruned", Json::array()}}; };
    s.run_self_healer = [this] { ++runs; };
    // The returned words are a real shell command that writes to both streams and exits with 3, so
    // the caller's handling of output and exit status can be checked without any training.
    s.offline_train_command = [this](const std::string& mode) {
      ++runs;
      modes.push_back(mode);
      return std::vector<std::string>{"/bin/sh", "-c", "echo trained; echo warn >&2; exit 3"};
    };
    return s;
  }
};

// Each row must be refused inside the envelope. The rows cover an unknown action, parameters the
// action does not take, and values out of range. The direction "up" comes back as "UP", so it is
// upper-cased before it is checked.
TEST(AgentApiChecks, RefusesWhatTheTableDoesNotDeclareAndRunsNothing) {
  testing::AppDirFixture fx;
  struct Case {
    const char* action;
    AgentParams params;
    const char* error_start;
  } cases[] = {
      {"rm-rf", {}, "未知 action: rm-rf。可用: ['block-trading', "},
      {"get-status", {{"path", "/etc/passwd"}}, "未知参数: --path"},
      {"run-offline-train", {{"mode", "once; reboot"}}, "invalid mode: once; reboot"},
      {"run-offline-train", {{"output_dir", "/tmp/x"}}, "未知参数: --output_dir"},
      {"set-direction", {{"direction", "up"}}, "无效方向: UP，允许 LONG/SHORT/NEUTRAL"},
      {"get-recent-trades", {{"limit", "-2"}}, "limit must not be negative"},
      {"run-evolver-review", {}, "the evolver review is not part of this program"},
  };
  // One recorder serves all rows, so the zero checked after the loop covers every refusal.
  Recorded rec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const Json env = run_agent_action(c.action, c.params, rec.services());
    EXPECT_EQ(env["ok"], false);
    EXPECT_TRUE(env["data"].is_null());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The rest of the message, such as the list of actions in the first row, is left free.
    EXPECT_EQ(base::json_text(env["error"]).rfind(c.error_start, 0), 0u) << env["error"];
  }
  EXPECT_EQ(rec.runs, 0);
  // A missing required option is not put in an envelope but thrown, unlike a bad value. The tool
  // test below sees the same case as an empty standard output.
  EXPECT_THROW(run_agent_action("set-direction", {{"reason", "r"}}, rec.services()), std::invalid_argument);
}

// The strategy and data source are accepted, yet only the mode reaches the command builder. The
// child's exit status 3 still leaves ok true: ok says the action ran, and returncode says how the
// child ended.
TEST(AgentApiChecks, TrainingGetsOnlyItsModeAndReportsTheChild) {
  testing::AppDirFixture fx;
  Recorded rec;
  const Json env =
      run_agent_action("run-offline-train", {{"strategy", "s"}, {"data_source", "x"}, {"mode", "train"}}, rec.services());
  ASSERT_EQ(env["ok"], true) << env;
  EXPECT_EQ(rec.modes, std::vector<std::string>{"train"});
  EXPECT_EQ(env["data"]["stdout"], "trained\n");
  EXPECT_EQ(env["data"]["stderr"], "warn\n");
  EXPECT_EQ(env["data"]["returncode"], 3);
}

TEST(AgentApiChecks, AMissingServiceFailsInTheEnvelope) {
  testing::AppDirFixture fx;
  // With no service set, the action must answer with a readable error instead of throwing.
  const Json env = run_agent_action("run-macro-analysis", {}, AgentApiServices{});
  EXPECT_EQ(env["ok"], false);
  EXPECT_EQ(env["error"], "the macro analysis is not built into this program");
}

// The built executable's tool on a fixture application folder.
class AgentApiTool : public ::testing::Test {
 protected:
  AgentApiTool() {
    // HOME and the application folder both lie under the temporary directory, so each test starts
    // from its own state. The body may use tmp because members are constructed before it runs.
    env = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
           {"HOME", tmp.path().string()},
           {"PELMORA_APP_DIR", app().string()}};
    fs::create_directories(app() / "logs");
  }
  fs::path app() const { return tmp.path() / "app"; }
  // Every call starts a new process, so nothing passes from one call to the next in memory. The
  // options hold a pointer to the fixture's env, not a copy.
  base::CompletedProcess run(const std::vector<std::string>& args) {
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    std::vector<std::string> argv = {PELMORA_ENGINE_PATH, "agent_api.tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::run(argv, o);
  }
  // Output that does not parse becomes a null value, so the comparisons made on it fail as
  // ordinary expectations.
  static Json envelope(const base::CompletedProcess& r) {
    auto v = base::parse_bounded_json(r.out).value;
    return v ? *v : Json();
  }
  // Reads the state from disk each time. A state without the key gives null, which equals neither
  // true nor false, so a test expecting false also proves that the key was written.
  Json kill_switch() const {
    return base::json_find(core::load_runtime_state(app(), "default"), "kill_switch")
               ? core::load_runtime_state(app(), "default")["kill_switch"]
               : Json();
  }
  testing::TempDir tmp;
  base::EnvMap env;
};

TEST_F(AgentApiTool, HelpUnknownActionAndDirection) {
  auto r = run({});
  EXPECT_EQ(r.returncode, 0);
  Json help = envelope(r);
  EXPECT_EQ(help["data"]["help"], "Agent API for Pelmora");
  EXPECT_EQ(help["data"]["actions"].size(), agent_actions().size());

  r = run({"launch-missiles"});
  EXPECT_EQ(r.returncode, 1);
  // The envelope must be a single line, ended by the one newline.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_EQ(envelope(r)["ok"], false);

  // The words are normalised on the way in: "long" is stored as "LONG" and the confidence "high"
  // as 0.8.
  r = run({"set-direction", "--direction", "long", "--reason", "agent view", "--confidence", "high"});
  ASSERT_EQ(r.returncode, 0) << r.out << r.err;
  Json data = envelope(r)["data"];
  EXPECT_EQ(data["direction"], "LONG");
  EXPECT_EQ(data["confidence"], 0.8);
  r = run({"get-direction"});
  ASSERT_EQ(r.returncode, 0) << r.out << r.err;

  r = run({"set-direction", "--direction", "up"});
  EXPECT_EQ(r.returncode, 1);
  EXPECT_EQ(envelope(r)["error"], "无效方向: UP，允许 LONG/SHORT/NEUTRAL");

  // Here there is no envelope at all: standard output stays empty and the message naming the
  // option goes to standard error.
  r = run({"set-direction", "--reason", "no direction"});
  EXPECT_EQ(r.returncode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--direction"), std::string::npos);

  r = run({"run-evolver-review"});
  EXPECT_EQ(r.returncode, 1);
  EXPECT_EQ(envelope(r)["ok"], false);
}

// The ledger's second line is not JSON and must be skipped, not end the reading. A limit of 0 and
// one that is no number both return every trade, while 2 returns the last two in ledger order.
TEST_F(AgentApiTool, RecentTradesAndStatus) {
  testing::write_file(app() / "logs/trading_ledger.ndjson",
                      "{\"ticket\": 1}\nnot json\n{\"ticket\": 2}\n{\"ticket\": 3}\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<int> tickets;
  } cases[] = {
      {{"get-recent-trades", "--limit", "0"}, {1, 2, 3}},
      {{"get-recent-trades", "--limit", "2"}, {2, 3}},
      {{"get-recent-trades", "--limit", "many"}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::join(c.args, " "));
    const auto r = run(c.args);
    ASSERT_EQ(r.returncode, 0) << r.out << r.err;
    const Json data = envelope(r)["data"];
    std::vector<int> got;
    for (const auto& t : data["trades"]) got.push_back(t["ticket"].get<int>());
    EXPECT_EQ(got, c.tickets);
    // The count is of the trades returned, so a limit of 2 gives 2 although three can be read.
    EXPECT_EQ(data["count"], c.tickets.size());
  }
  const auto r = run({"get-status"});
  ASSERT_EQ(r.returncode, 0);
  const Json data = envelope(r)["data"];
  EXPECT_TRUE(data["blackboard"].is_object());
  EXPECT_EQ(data["positions"], Json::array());
}

TEST_F(AgentApiTool, BlockingSetsTheTenantKillSwitchAndUnblockClearsOnlyItsOwn) {
  // Without a marker nothing is written.
  auto r = run({"unblock-trading"});
  ASSERT_EQ(r.returncode, 0);
  EXPECT_EQ(envelope(r)["data"], (Json{{"trading_blocked", false}}));
  EXPECT_FALSE(fs::exists(app() / "kill_switch.json"));

  r = run({"block-trading", "--reason", "news spike"});
  ASSERT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_EQ(envelope(r)["data"], (Json{{"trading_blocked", true}, {"reason", "news spike"}}));
  // Blocking leaves two traces, the flag in the tenant's runtime state and a marker file naming
  // its source.
  EXPECT_EQ(kill_switch(), true);
  const Json marker = testing::read_json_file(app() / "kill_switch.json");
  EXPECT_EQ(marker["active"], true);
  EXPECT_EQ(marker["source"], "external_agent");

  r = run({"unblock-trading"});
  ASSERT_EQ(r.returncode, 0);
  EXPECT_EQ(kill_switch(), false);
  // Unblocking keeps the marker file and only turns it inactive.
  EXPECT_EQ(testing::read_json_file(app() / "kill_switch.json")["active"], false);

  // A kill switch someone else turned on stays on.
  core::update_runtime_state(app(), "default", [](Json& s, bool) {
    s["kill_switch"] = true;
    return true;
  });
  // The switch is already on when the agent blocks, and the marker was left inactive by the
  // unblock above. The agent's own block therefore changed nothing, and its unblock must not clear
  // the switch.
  ASSERT_EQ(run({"block-trading"}).returncode, 0);
  ASSERT_EQ(run({"unblock-trading"}).returncode, 0);
  EXPECT_EQ(kill_switch(), true);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control
