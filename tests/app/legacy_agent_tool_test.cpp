// The legacy trading agent through the built executable, against the legacy
// advisor stand-in (`advisor-sim --legacy`) and a quote feed on loopback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

constexpr const char* kQuotePath = "/public-quotes/bboquotes/instrument/XAU/USD";

// Members are initialised in declaration order, so tmp must stay ahead of the paths and env built
// from it.
class LegacyAgentRun : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path files = tmp / "files";
  fs::path state_file = tmp / "app/data/bridge/state/agent_state.json";
  testing::FakeHttpServer feed;
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", (tmp / "app").string()},
                   {"EA_BRIDGE_FILES_DIR", files.string()},
                   {"PMR_SUBPROCESS", "1"}};
  std::optional<base::Child> sim;

  void SetUp() override {
    fs::create_directories(tmp / "home");
    fs::create_directories(files);
    // The feed is a member and already exists here, so its address can go into the configuration
    // before any agent starts.
    testing::write_file(tmp / "app/app_config.json",
                        Json{{"mt5_data_dir", files.string()}, {"public_quote_base_url", feed.base_url()}}.dump());
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::to_file(tmp / "sim.log");
    o.err = base::Stdio::to_stdout();
    sim = base::popen({ADVISOR_SIM_PATH, "--files", files.string(), "--legacy", "--interval", "0.05"}, o);
  }
  void TearDown() override {
    if (sim) {
      sim->terminate();
      sim->wait();
    }
  }

  // Prices are passed as text and pasted into the JSON unchanged, so 4477.521 reaches the agent
  // digit for digit. A later call replaces the earlier reply.
  void quote(const std::string& bid, const std::string& ask) {
    feed.set_response(kQuotePath, {200, R"([{"spreadProfilePrices": [{"bid": )" + bid + R"(, "ask": )" + ask + "}]}]"});
  }
  // Replaces the whole state file, so nothing from an earlier cycle carries over.
  void state(const Json& s) { testing::write_file(state_file, s.dump()); }

  base::CompletedProcess tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PELMORA_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120;
    return base::run(argv, o);
  }
  // The arguments given replace the defaults instead of adding to them: a caller that wants a
  // bounded run must pass --cycles itself. The defaults run a single cycle without a pause.
  base::CompletedProcess agent(const std::vector<std::string>& extra = {"--cycles", "1", "--interval", "0"}) {
    std::vector<std::string> args{"trading_agent.tool"};
    args.insert(args.end(), extra.begin(), extra.end());
    return tool(args);
  }
};

TEST_F(LegacyAgentRun, OneCycleFollowsTheGovernorRules) {
  // Each case pairs a quote and a starting state with text that must and must not appear. The
  // spread cases sit on both sides of the limit: 4477.52 less 4477.5 is 0.020, or 2.0 points, and
  // passes, while 0.021 is 2.1 points and is refused. For the held BUY the band starts at 4500 x
  // 0.995 = 4477.5, so a price of 4477.4 is still just below it.
  struct Case {
    const char* name;
    const char* bid;
    const char* ask;
    Json state;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
  } cases[] = {
      {"flat cycle holds",
       "4477.5",
       "4477.5",
       Json::object(),
       {"Signal: HOLD NONE confidence=0.50 confidence=", "Execution: RECONCILED reason=confidence=0.50"},
       {"Governor REJECTED"}},
      {"four losses in a row",
       "4477.5",
       "4477.5",
       Json{{"consecutive_losses", 4}},
       {"Governor REJECTED: COOLDOWN_consecutive_losses action=HOLD"},
       {"Executing:"}},
      {"spread of 2.1 points",
       "4477.5",
       "4477.521",
       Json::object(),
       {"Governor REJECTED: LOW_LIQUIDITY_spread"},
       {"Executing:"}},
      {"spread of 2.0 points", "4477.5", "4477.52", Json::object(), {"Execution: RECONCILED"}, {"Governor REJECTED"}},
      {"open BUY below its take-profit band",
       "4477.4",
       "4477.4",
       Json{{"position_open", true}, {"position_side", "BUY"}, {"position_tp", 4500}, {"position_ticket", 1}},
       {"Signal: HOLD BUY position_held"},
       {"Signal: CLOSE"}},
      // Without a take-profit the close is wanted at once; the stand-in has no
      // such ticket, so the close is refused and the position stays open.
      {"open BUY without a take-profit",
       "4477.4",
       "4477.4",
       Json{{"position_open", true}, {"position_side", "BUY"}, {"position_ticket", 999}},
       {"Signal: CLOSE BUY TP_hit", "Execution: REJECTED reason=POSITION_NOT_FOUND"},
       {"Position CLOSED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quote(c.bid, c.ask);
    // The case is const, so the extra key goes into a copy.
    Json s = c.state;
    s["balance"] = 1234.5;  // a key of the position book's that the agent keeps
    state(s);
    auto r = agent();
    ASSERT_EQ(r.returncode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("MT5 connection verified"), std::string::npos) << r.out;
    for (const auto& w : c.want) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
    for (const auto& w : c.not_want) EXPECT_EQ(r.out.find(w), std::string::npos) << w << "\n" << r.out;
    const Json after = testing::read_json_file(state_file);
    EXPECT_EQ(after["balance"], 1234.5);
    // The count is 1 in every case because the state file was written anew without a counter.
    EXPECT_EQ(after["total_cycles"], 1);
    // One cycle must leave the position flag as it was given, also when the close is refused; a
    // state without the flag counts as flat.
    EXPECT_EQ(after["position_open"], c.state.value("position_open", false));
  }
  // Every line printed is also in the day's log of the per-user folder.
  bool logged = false;
  // The names are matched by prefix only, as the rest of the file name is not fixed here.
  for (const auto& e : fs::directory_iterator(tmp / "app/logs"))
    logged |= e.path().filename().string().starts_with("trading_agent.");
  EXPECT_TRUE(logged);
}

TEST_F(LegacyAgentRun, AnOpenBuyClosesAtItsTakeProfitBand) {
  // The stand-in holds a position opened through the legacy client.
  auto opened = tool({"mt5_client.tool", "buy", "0.01"});
  ASSERT_EQ(opened.returncode, 0) << opened.out << opened.err;
  ASSERT_NE(opened.out.find("ORDER_FILLED"), std::string::npos) << opened.out;
  const Json status = testing::read_json_file(files / "pelmora/bridge/terminal_status.json");
  ASSERT_EQ(status["positions"].size(), 1u);
  const Json ticket = status["positions"][0]["ticket"];

  quote("4477.5", "4477.5");  // mid 4477.5 = 4500 x 0.995
  state(Json{{"position_open", true},
             {"position_side", "BUY"},
             {"position_tp", 4500},
             {"position_ticket", ticket},
             {"consecutive_losses", 2}});
  auto r = agent();
  ASSERT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Signal: CLOSE BUY TP_hit"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Execution: FILLED reason=CLOSE TP_hit"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Position CLOSED: TP_hit"), std::string::npos) << r.out;
  const Json after = testing::read_json_file(state_file);
  // A filled close clears the flag and the ticket and sets the run of 2 losses back to 0.
  EXPECT_EQ(after["position_open"], false);
  EXPECT_EQ(after["position_ticket"], 0);
  EXPECT_EQ(after["consecutive_losses"], 0);
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::read_json_file(files / "pelmora/bridge/terminal_status.json")["positions"].empty(); }));
}

TEST_F(LegacyAgentRun, CyclesSleepOnlyBetweenEachOther) {
  quote("4477.5", "4477.5");
  auto r = agent({"--cycles", "3", "--interval", "0.1"});
  ASSERT_EQ(r.returncode, 0) << r.out << r.err;
  std::size_t sleeps = 0;
  // Counts the pauses by stepping one character past each match before searching again. Three
  // cycles have two gaps, so two pauses are expected.
  for (std::size_t at = r.out.find("Sleeping 0.1s..."); at != std::string::npos; at = r.out.find("Sleeping", at + 1))
    ++sleeps;
  EXPECT_EQ(sleeps, 2u) << r.out;
  const auto last_done = r.out.find("Cycle 3 done price=True signal=HOLD exec=RECONCILED");
  ASSERT_NE(last_done, std::string::npos) << r.out;
  // Searching from the last cycle's closing line shows that no pause follows it.
  EXPECT_EQ(r.out.find("Sleeping", last_done), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Done. Ran 3 cycles."), std::string::npos) << r.out;
  EXPECT_EQ(testing::read_json_file(state_file)["total_cycles"], 3);

  // A negative count is refused as a usage error, exit code 2.
  EXPECT_EQ(agent({"--cycles", "-1"}).returncode, 2);
}

TEST_F(LegacyAgentRun, CyclesZeroRunsUntilStopped) {
  quote("4477.5", "4477.5");
  base::SpawnOptions o;
  o.env = &env;
  // The output goes to a file, since this child does not end by itself and its progress must be
  // readable while it runs.
  o.out = base::Stdio::to_file(tmp / "agent.log");
  o.err = base::Stdio::to_stdout();
  base::Child run = base::popen({PELMORA_ENGINE_PATH, "trading_agent.tool", "--cycles", "0", "--interval", "0.05"}, o);
  // Reaching a fourth cycle shows that 0 is not taken as no cycles or as one.
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::read_file(tmp / "agent.log").find("=== Cycle 4 ===") != std::string::npos; }));
  run.terminate();
  // Being told to stop is a normal end, exit code 0, but the closing summary of a bounded run is
  // not printed.
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(testing::read_file(tmp / "agent.log").find("Done. Ran"), std::string::npos);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
