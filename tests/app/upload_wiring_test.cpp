// From a close to the data server: the built daemon books a close against
// the running advisor stand-in (a position opened and later closed by hand
// in the terminal), and the `upload_scheduler` tool of the same installation
// captures that close and delivers it to the fake data server once.
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "control/fake_data_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class UploadWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(files());
    env = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
           {"HOME", dirs.home().string()},
           {"PELMORA_APP_DIR", app().string()},
           {"PMR_RUNTIME_GATE_PASSED", "1"}};
  }
  void TearDown() override {
    // An optional that is empty, because the test ended early or stop_advisor() reset it, gives a
    // null pointer and is skipped. A daemon already stopped in the test body still has its handle
    // here, so poll() keeps it from being signalled again.
    for (auto* child : {daemon ? &*daemon : nullptr, advisor ? &*advisor : nullptr}) {
      if (child && !child->poll()) {
        child->terminate();
        child->wait();
      }
    }
  }
  fs::path app() const { return dirs.app_dir(); }
  // The terminal's folder lies beside the app directory, not inside it; start_advisor() passes
  // this same path as --files.
  fs::path files() const { return app().parent_path() / "bridge" / "Files"; }
  fs::path bridge() const { return files() / "pelmora" / "bridge"; }
  std::size_t advisor_positions() const {
    auto status = base::read_json(bridge() / "terminal_status.json");
    if (!status || !(*status)["positions"].is_array()) return 99;
    return (*status)["positions"].size();
  }
  void start_advisor(std::vector<std::string> extra) {
    std::vector<std::string> argv{ADVISOR_SIM_PATH, "--files", files().string(), "--interval", "0.2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    base::SpawnOptions so;
    so.out = base::Stdio::null();
    so.err = base::Stdio::null();
    advisor.emplace(base::popen(argv, so));
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(bridge() / "market_snapshot.json"); }));
  }
  // Waiting before the reset makes sure the old process is gone before another one uses the same
  // files, and the empty optional tells TearDown there is nothing left to stop.
  void stop_advisor() {
    advisor->terminate();
    advisor->wait();
    advisor.reset();
  }
  // Reads the ledger afresh on every call, so it can serve as a polling condition. A row without
  // an action counts as not a close.
  std::vector<Json> ledger_closes() const {
    std::vector<Json> out;
    for (const auto& row : base::read_ndjson(app() / "logs/trading_ledger.ndjson"))
      if (row.value("action", "") == "CLOSE") out.push_back(row);
    return out;
  }
  // Works on a copy of env, so the server address is known to this one run and not to the daemon.
  // Each call starts a new process, so what one upload remembers for the next has to be on disk.
  base::CompletedProcess upload(const std::string& server) {
    base::EnvMap e = env;
    e["DATA_SERVER_URL"] = server;
    base::SpawnOptions o;
    o.env = &e;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120;
    return base::run({PELMORA_ENGINE_PATH, "upload_scheduler.tool", "--tenant", "default"}, o);
  }

  // Declared first and so destroyed last: the directories outlive the handles of the processes
  // that use them.
  testing::AppDirFixture dirs;
  base::EnvMap env;
  std::optional<base::Child> advisor;
  std::optional<base::Child> daemon;
};

TEST_F(UploadWiring, ACloseBookedByThePositionBookReachesTheDataServerOnce) {
  start_advisor({});
  // The position is opened by a request written before the daemon exists, so the daemon has to
  // take over a position it did not open.
  testing::write_file(bridge() / "to_ea" / "hand.request.json",
                      Json{{"signal_id", "hand"}, {"action", "OPEN"}, {"side", "SELL"}, {"volume", 0.02}}.dump());
  ASSERT_TRUE(testing::wait_until([&] { return advisor_positions() == 1; }, 30.0, 100));
  base::SpawnOptions o;
  o.env = &env;
  o.out = base::Stdio::null();
  o.err = base::Stdio::null();
  daemon.emplace(base::popen({PELMORA_ENGINE_PATH, "--auto", "--daemon-pipeline"}, o));
  // A ticket above zero in the state file shows that the daemon has taken up the position. Without
  // this wait the close could come before the daemon knows what was open.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto s = base::read_json(app() / "data/bridge/state/agent_state.json");
        return s && s->value("position_ticket", 0LL) > 0;
      },
      30.0, 100));
  // The stand-in comes back (keeping its positions) and closes the position
  // as if by hand; the daemon books the close.
  stop_advisor();
  start_advisor({"--external-close-after", "1"});
  ASSERT_TRUE(testing::wait_until([&] { return !ledger_closes().empty(); }, 60.0, 100));
  // The daemon is stopped before the ledger is read, so the row compared below stays the same
  // while the uploads run.
  daemon->terminate();
  daemon->wait();
  const Json close = ledger_closes().at(0);

  testing::FakeDataServer server;
  const auto first = upload(server.base_url());
  ASSERT_EQ(first.returncode, 0) << first.out << first.err;
  // The second run sees the same ledger and the same server. It must succeed and still add neither
  // a trade nor a chunk.
  const auto second = upload(server.base_url());
  ASSERT_EQ(second.returncode, 0) << second.out << second.err;
  const auto trades = server.trades();
  ASSERT_EQ(trades.size(), 1u) << first.out;
  EXPECT_EQ(trades[0]["side"], "SELL");
  EXPECT_EQ(trades[0]["action"], "CLOSE");
  EXPECT_EQ(trades[0]["seq_id"], 1);
  // The ledger's profit is rounded to two decimals with ties going to the even digit, so 0.125
  // would be sent as 0.12.
  EXPECT_EQ(trades[0]["pnl"], base::round_half_even(close.value("pnl", 0.0), 2));
  EXPECT_FALSE(trades[0].contains("ticket"));
  EXPECT_EQ(server.chunks().size(), 1u);
  EXPECT_EQ(server.chunks()[0].sent_sha256, server.chunks()[0].recomputed_sha256);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
