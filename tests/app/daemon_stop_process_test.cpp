// A stop at any moment: the built executable's pipeline daemon against a
// running advisor stand-in, stopped by SIGTERM the moment its macro refresh
// starts on its own thread. The refresh is still scoring the sessions,
// asking the (absent) models and recording its judgment while the daemon
// ends, and must not meet anything the end destroys.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "positions/state_db.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

constexpr std::string_view kRefreshStarts = "Gathering market data for macro analysis";
constexpr int kLanes = 4;
constexpr int kRoundsPerLane = 5;  // twenty stops in all

// SQLite's own check of a database file: "ok", or what it found.
std::string integrity(const fs::path& db_path) {
  try {
    positions::StateDb db(db_path, 10.0);
    auto st = db.prepare("PRAGMA integrity_check");
    std::string out;
    while (st.step()) out += st.column_text(0).value_or("");
    return out;
  } catch (const std::exception& e) {
    return std::string("unreadable: ") + e.what();
  }
}

// One application folder and terminal folder, with its own advisor stand-in:
// the daemons of one lane run one after another on it.
class Lane {
 public:
  explicit Lane(const fs::path& root) : root_(root) {
    fs::create_directories(root_ / "home");
    fs::create_directories(files());
    testing::write_file(app() / "app_config.json", Json{{"mt5_data_dir", files().string()}}.dump());
    env_ = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
            {"HOME", (root_ / "home").string()},
            {"PELMORA_APP_DIR", app().string()},
            {"PMR_SUBPROCESS", "1"},
            {"PMR_RUNTIME_GATE_PASSED", "1"}};
    base::SpawnOptions so;
    so.out = base::Stdio::null();
    so.err = base::Stdio::null();
    advisor_.emplace(base::popen({ADVISOR_SIM_PATH, "--files", files().string(), "--interval", "0.2"}, so));
  }
  ~Lane() {
    if (advisor_ && !advisor_->poll()) {
      advisor_->terminate();
      advisor_->wait();
    }
  }
  fs::path app() const { return root_ / "app"; }
  fs::path files() const { return root_ / "files"; }

  // One daemon, polling back to back, stopped as its refresh starts; what
  // went wrong, or nothing.
  std::vector<std::string> stop_at_refresh(int round) {
    std::vector<std::string> faults;
    const auto fault = [&](const std::string& what) { faults.push_back("round " + std::to_string(round) + ": " + what); };
    if (!testing::wait_until([&] { return fs::exists(files() / "pelmora/bridge/market_snapshot.json"); }, 60.0)) {
      fault("the advisor stand-in published nothing");
      return faults;
    }
    const fs::path err = root_ / ("daemon." + std::to_string(round) + ".err");
    base::SpawnOptions o;
    o.env = &env_;
    o.cwd = root_;
    o.out = base::Stdio::null();
    o.err = base::Stdio::to_file(err);
    base::Child daemon = base::popen({PELMORA_ENGINE_PATH, "pipeline.tool", "--input-path", "data/inbox/request.json",
                                      "--output-path", "data/outbox/signal.json", "--source", "ea_feed",
                                      "--runtime-intent", "live_trade", "--execution-mode", "ea_bridge", "--symbol",
                                      "XAUUSD", "--tenant-id", "default", "--poll-seconds", "0"},
                                     o);
    // The scan that starts the refresh comes at the 30th poll; the signal
    // goes the moment the refresh's first line is out.
    const auto refresh_started = [&] {
      return base::read_text(err).value_or("").find(kRefreshStarts) != std::string::npos;
    };
    if (!testing::wait_until([&] { return refresh_started() || daemon.poll(); }, 120.0, 1) || !refresh_started()) {
      fault("no macro refresh started; daemon " + (daemon.poll() ? "ended" : std::string("still running")) + ": " +
            base::read_text(err).value_or(""));
      if (!daemon.poll()) daemon.kill();
      daemon.wait();
      return faults;
    }
    daemon.send_signal(SIGTERM);
    const auto ended = daemon.communicate(120.0);
    if (ended.returncode != 0) fault("exit code " + std::to_string(ended.returncode));
    const std::string log = base::read_text(err).value_or("");
    if (log.find("[pipeline] SIGTERM received: stopped after the current step") == std::string::npos)
      fault("no stop line: " + log.substr(log.size() > 2000 ? log.size() - 2000 : 0));
    // The trader state's database, and the learning store's when the run
    // opened it.
    const fs::path state_db = app() / "data/bridge/state/agent_state.db";
    if (!fs::exists(state_db)) fault("agent_state.db missing");
    for (const fs::path& db : {state_db, app() / "data/learning/trading_brain.db"}) {
      if (!fs::exists(db)) continue;
      if (const std::string check = integrity(db); check != "ok") fault(db.filename().string() + ": " + check);
    }
    return faults;
  }

 private:
  fs::path root_;
  base::EnvMap env_;
  std::optional<base::Child> advisor_;
};

TEST(DaemonStop, AStopAsTheMacroRefreshStartsEndsWithExitZeroAndWholeDatabases) {
  testing::TempDir tmp;
  std::mutex mu;
  std::vector<std::string> faults;
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.emplace_back([&, lane] {
      Lane l(tmp / ("lane" + std::to_string(lane)));
      for (int round = 0; round < kRoundsPerLane; ++round) {
        auto found = l.stop_at_refresh(lane * kRoundsPerLane + round);
        std::lock_guard lk(mu);
        faults.insert(faults.end(), found.begin(), found.end());
      }
    });
  }
  for (auto& t : lanes) t.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
