// The legacy trading agent through the built executable against the
// advisor stand-in in its legacy mode (mt5_cmd.json / mt5_rsp.json) and a
// fake quote feed.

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

class LegacyAgentRun : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path app = tmp / "app";
  fs::path files = tmp / "Files";
  fs::path mirror = app / "data" / "bridge" / "state" / "agent_state.json";
  testing::FakeHttpServer quotes;
  std::optional<base::Child> sim;
  base::EnvMap env{{"PATH", "/usr/bin:/bin"},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", app.string()},
                   {"PMR_SUBPROCESS", "1"}};

  void SetUp() override {
    fs::create_directories(tmp / "home");
    fs::create_directories(files);
    testing::write_file(app / "app_config.json",
                        Json{{"mt5_data_dir", files.string()}, {"public_quote_base_url", quotes.base_url()}}.dump());
    base::SpawnOptions o;
    o.out = base::Stdio::null();
    o.err = base::Stdio::null();
    sim = base::popen({ADVISOR_SIM_PATH, "--files", files.string(), "--legacy", "--interval", "0.05"}, o);
  }
  void TearDown() override {
    sim->terminate();
    sim->wait();
  }
  void quote(double bid, double ask) {
    quotes.set_fallback(
        {200, Json::array({Json{{"spreadProfilePrices", Json::array({Json{{"bid", bid}, {"ask", ask}}})}}}).dump()});
  }
  base::CompletedProcess agent(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PELMORA_ENGINE_PATH, "trading_agent.tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120;
    return base::run(argv, o);
  }
};

TEST_F(LegacyAgentRun, GovernorRulesOverTheFixedIndicators) {
  struct Case {
    const char* name;
    Json state;
    double bid, ask;
    const char* line;
  } cases[] = {
      {"flat cycle holds", Json::object(), 4500.00, 4500.02, "Signal: HOLD NONE confidence=0.50 confidence="},
      {"spread 2.0 passes", Json::object(), 4500.00, 4500.02, "Execution: RECONCILED reason=confidence=0.50"},
      {"spread 2.1 rejects", Json::object(), 4500.00, 4500.021, "Governor REJECTED: LOW_LIQUIDITY_spread action=HOLD"},
      {"four losses block", Json{{"consecutive_losses", 4}}, 4500.00, 4500.02,
       "Governor REJECTED: COOLDOWN_consecutive_losses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(mirror);
    if (!c.state.empty()) testing::write_file(mirror, c.state.dump());
    quote(c.bid, c.ask);
    auto r = agent({"--cycles", "1", "--interval", "0"});
    ASSERT_EQ(r.returncode, 0) << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MT5 connection verified"), std::string::npos) << r.out;
  }
  const Json last = testing::read_json_file(mirror);  // the last case's state, one cycle on
  EXPECT_EQ(last["total_cycles"], 1);
  EXPECT_EQ(last["consecutive_losses"], 4);
  EXPECT_EQ(last["position_open"], false);

  quote(4500.00, 4500.02);
  auto three = agent({"--cycles", "3", "--interval", "0"});
  std::size_t sleeps = 0;
  for (auto at = three.out.find("Sleeping 0.0s..."); at != std::string::npos; at = three.out.find("Sleeping", at + 1))
    ++sleeps;
  EXPECT_EQ(sleeps, 2u) << three.out;
  EXPECT_NE(three.out.find("Done. Ran 3 cycles."), std::string::npos);
}

TEST_F(LegacyAgentRun, AnOpenBuyClosesAtItsTakeProfit) {
  // A position in the stand-in, opened through the same command file.
  testing::write_file(files / "mt5_cmd.json",
                      R"({"action": "buy", "symbol": "XAUUSD", "volume": 0.01, "sl": 0, "tp": 0})");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(files / "mt5_rsp.json"); }));
  testing::write_file(mirror, Json{{"position_open", true},
                                   {"position_side", "BUY"},
                                   {"position_tp", 4500.0},
                                   {"position_ticket", 0},
                                   {"kept_by_another_writer", "yes"}}
                                  .dump());
  quote(4477.49, 4477.51);  // mid 4477.5
  auto r = agent({"--cycles", "1", "--interval", "0"});
  ASSERT_EQ(r.returncode, 0) << r.err;
  EXPECT_NE(r.out.find("Signal: CLOSE BUY TP_hit"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Execution: FILLED reason=CLOSE TP_hit"), std::string::npos) << r.out;
  const Json state = testing::read_json_file(mirror);
  EXPECT_EQ(state["position_open"], false);
  EXPECT_EQ(state["consecutive_losses"], 0);
  EXPECT_EQ(state["kept_by_another_writer"], "yes");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
