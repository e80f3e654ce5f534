// The built executable's exit-monitoring pass against a running advisor
// stand-in on a temporary folder: the application folder and the terminal's
// files folder beside it (`<root>/app`, `<root>/bridge/Files`), found from
// PELMORA_APP_DIR alone. Both are separate processes, so these tests wait in
// real time for the files they exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "positions/trader_state.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

bool exit_wait_until(const std::function<bool()>& done, double seconds = 30.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

class ExitPassProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(files());
    env = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
           {"HOME", dirs.home().string()},
           {"PELMORA_APP_DIR", app().string()},
           {"PMR_RUNTIME_GATE_PASSED", "1"}};
  }
  void TearDown() override {
    for (auto* child : {daemon ? &*daemon : nullptr, advisor ? &*advisor : nullptr}) {
      if (child && !child->poll()) {
        child->terminate();
        child->wait();
      }
    }
  }
  void start_advisor(std::vector<std::string> extra) {
    std::vector<std::string> argv{ADVISOR_SIM_PATH, "--files", files().string(), "--interval", "0.2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    base::SpawnOptions so;
    so.out = base::Stdio::null();
    so.err = base::Stdio::null();
    advisor.emplace(base::popen(argv, so));
    ASSERT_TRUE(exit_wait_until([&] { return fs::exists(bridge() / "market_snapshot.json"); }));
  }
  void start_daemon() {
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::null();
    o.err = base::Stdio::null();
    daemon.emplace(base::popen({PELMORA_ENGINE_PATH, "--auto", "--daemon-pipeline"}, o));
  }
  // Opens a position in the stand-in directly, as an order by hand would.
  void open_by_hand(const std::string& side, double sl) {
    testing::write_file(bridge() / "to_ea" / "hand.request.json",
                        Json{{"signal_id", "hand"}, {"action", "OPEN"}, {"side", side}, {"volume", 0.02},
                             {"sl_price", sl}}
                            .dump());
    ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 1; }));
  }
  fs::path app() const { return dirs.app_dir(); }
  fs::path files() const { return app().parent_path() / "bridge" / "Files"; }
  fs::path tmp_path() const { return app().parent_path(); }
  fs::path bridge() const { return files() / "pelmora" / "bridge"; }
  std::size_t advisor_positions() const {
    auto status = base::read_json(bridge() / "terminal_status.json");
    if (!status) return 99;
    const Json* list = base::json_find(*status, "positions");
    return list && list->is_array() ? list->size() : 99;
  }
  long long advisor_ticket() const {
    auto status = base::read_json(bridge() / "terminal_status.json");
    if (!status || !(*status)["positions"].is_array() || (*status)["positions"].empty()) return 0;
    return (*status)["positions"][0].value("ticket", 0LL);
  }
  Json trader_state() const {
    return base::read_json(app() / "data/bridge/state/agent_state.json").value_or(Json::object());
  }

  testing::AppDirFixture dirs;  // this process reads the daemon's trader state there too
  base::EnvMap env;
  std::optional<base::Child> advisor;
  std::optional<base::Child> daemon;
};

TEST_F(ExitPassProcess, TheScriptedBidCrossesTheStopAndThePassClosesThePosition) {
  // The stand-in leaves the stop to the engine; 20 s after its start the
  // bid falls from 2650 to 2600.
  testing::write_file(tmp_path() / "path.json", R"([{"after": 0, "bid": 2650}, {"after": 20, "bid": 2600}])");
  start_advisor({"--engine-stops", "--price-path", (tmp_path() / "path.json").string()});
  open_by_hand("BUY", 2640.0);
  const long long ticket = advisor_ticket();
  ASSERT_GT(ticket, 0);
  start_daemon();

  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 60.0));
  // The close request named the ticket and came from the stop test.
  bool linked = false;
  ASSERT_TRUE(exit_wait_until([&] {
    for (const auto& link : base::read_ndjson(app() / "logs/decision_signal_links.ndjson"))
      if (link.value("ticket", 0LL) == ticket && link.value("request_origin", "") == "pipeline_sltp" &&
          link.value("action", "") == "CLOSE")
        linked = true;
    return linked;
  }));
  ASSERT_TRUE(exit_wait_until([&] {
    const Json s = trader_state();
    return s.value("last_closed_side", "") == "BUY" && s.value("position_open", true) == false;
  }));
  const Json guard = testing::read_json_file(app() / "data/runtime_open_guard.json");
  EXPECT_EQ(guard["last_closed_side"], "BUY");
  EXPECT_TRUE(guard["last_close_time"].is_number());
  EXPECT_FALSE(daemon->poll());
}

TEST_F(ExitPassProcess, APositionClosedByHandIsBookedAtTheThirdAbsentPass) {
  start_advisor({"--external-close-after", "20"});
  open_by_hand("SELL", 0.0);
  const long long ticket = advisor_ticket();
  ASSERT_GT(ticket, 0);
  start_daemon();
  // The pass watches the position while the stand-in still shows it...
  ASSERT_TRUE(exit_wait_until([&] { return trader_state().value("position_ticket", 0LL) == ticket; }));
  // ...and books it three passes after it vanished.
  ASSERT_TRUE(exit_wait_until([&] { return advisor_positions() == 0; }, 30.0));
  ASSERT_TRUE(exit_wait_until([&] { return trader_state().value("last_closed_ticket", 0LL) == ticket; }, 30.0));
  const Json s = trader_state();
  EXPECT_EQ(s["last_closed_side"], "SELL");
  EXPECT_EQ(s["position_open"], false);
  // The stored state holds the pass's own booking (the mirror's guard keys
  // follow the runtime open guard).
  const Json stored = positions::load_state();
  EXPECT_EQ(stored["last_close_action"], "EXTERNAL_CLOSE_DETECTED");
  EXPECT_EQ(stored["last_closed_ticket"], ticket);
  EXPECT_EQ(stored["_mt5_absent_count"], 0);
  EXPECT_FALSE(daemon->poll());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
