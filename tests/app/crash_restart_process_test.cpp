// The built executable's daemon killed without warning (SIGKILL) at random
// points of its cycles and started again, against a running advisor
// stand-in; then each published view cut to nothing in turn, as a power loss
// may leave a file replaced without a sync. Every next start reads each file
// or takes it as absent and trades on. Both are separate processes, so the
// test waits in real time for the files they exchange.
//
// The market is the dispatch fixture's: fixed bars on a flat walk, one
// running `key_level` instance that buys on every cycle the guards allow.
// While the daemon is killed and restarted the stand-in rejects every order
// (so the cycles keep dispatching instead of holding one position); at the
// end it fills, and one more cycle on views that are all empty buys.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <thread>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "key_level_process.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;


// The published views, relative to the application folder: rewritten from
// the engine's state every cycle and replaced without a sync.
const std::vector<std::string>& published_views() {
  static const std::vector<std::string> views = {
      "data/outbox/signal.json",
      "logs/runtime_scheduler_snapshot.json",
      "blackboard_state.json",
      "tenants/default/ops/runtime_state.json",
      "data/agent_decision_contract.json",
      "data/bridge/state/agent_state.json",
      "data/runtime_open_guard.json",
  };
  return views;
}

class CrashRestart : public KeyLevelProcess {
 protected:
  void SetUp() override {
    KeyLevelProcess::SetUp();
    // A short wait for the advisor's report keeps a killed order's cycle short.
    testing::write_file(app() / "data" / "inbox" / "execution_report.timeout", "2.0");
  }

  void stop_advisor() {
    if (advisor && !advisor->poll()) {
      advisor->terminate();
      advisor->wait();
    }
    advisor.reset();
  }
  std::vector<std::string> tool_argv(bool once) const {
    std::vector<std::string> argv{PELMORA_ENGINE_PATH, "pipeline.tool", "--input-path", "unused.json",
                                  "--output-path", "data/outbox/signal.json", "--source", "ea_feed",
                                  "--runtime-intent", "live_trade", "--execution-mode", "ea_bridge",
                                  "--execution-report-path", "data/inbox/execution_report.json",
                                  "--symbol", "XAUUSD", "--tenant-id", "default"};
    if (once) argv.push_back("--once");
    else argv.insert(argv.end(), {"--poll-seconds", "0"});
    return argv;
  }
  base::SpawnOptions tool_options(bool piped) {
    base::SpawnOptions o;
    o.env = &env;
    o.cwd = root();
    o.out = piped ? base::Stdio::pipe() : base::Stdio::null();
    o.err = piped ? base::Stdio::pipe() : base::Stdio::null();
    return o;
  }
  // Completed cycles: each ends with one decision ledger line.
  long cycles() const {
    const std::string text = base::read_text(app() / "logs/decision_ledger.ndjson").value_or("");
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
  }
  // One cycle on its own; its result and what it wrote to stderr.
  base::CompletedProcess run_once() {
    auto o = tool_options(true);
    o.timeout = 120;
    return base::run(tool_argv(true), o);
  }


};

// A file the engine left is whole JSON, or absent.
std::string view_state(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return "absent";
  const auto text = base::read_text(p).value_or("");
  auto doc = base::parse_json(text);
  if (!doc) return "damaged (" + std::to_string(text.size()) + " bytes)";
  return doc->is_object() ? "whole" : "not a map";
}

TEST_F(CrashRestart, KilledAtRandomPointsAndEveryViewEmptiedTheDaemonStillTrades) {
  // The seed: PELMORA_CRASH_SEED repeats a run; otherwise a fresh one.
  unsigned seed = std::random_device{}();
  if (auto s = base::get_env_nonblank("PELMORA_CRASH_SEED"))
    seed = static_cast<unsigned>(base::integer_from_text(*s).value_or(0));
  std::printf("crash test seed: %u (PELMORA_CRASH_SEED=%u repeats it)\n", seed, seed);
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  // 1. The daemon cycles back to back and is killed at random points, about
  // two hundred cycles in all: after 0-3 more completed cycles and 0-150 ms.
  start_advisor({"--reject", "10006"});
  constexpr long kCycles = 200;
  const long first = cycles();
  int kills = 0;
  while (cycles() - first < kCycles) {
    const long before = cycles();
    daemon.emplace(base::popen(tool_argv(false), tool_options(false)));
    const long more = std::uniform_int_distribution<long>(0, 3)(rng);
    ASSERT_TRUE(testing::wait_until([&] { return cycles() >= before + more || daemon->poll(); }, 120.0, 5));
    ASSERT_FALSE(daemon->poll()) << "the daemon ended on its own, code " << *daemon->returncode();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng)));
    daemon->kill();
    daemon->wait();
    daemon.reset();
    ++kills;
  }
  std::printf("crash test: %d kills over %ld cycles\n", kills, cycles() - first);
  // Every view the killed daemons left is whole: a replacement by rename
  // never tears a file, whatever the point of the kill.
  for (const auto& rel : published_views()) {
    const std::string state = view_state(app() / rel);
    EXPECT_TRUE(state == "whole" || state == "absent") << rel << ": " << state;
  }
  for (const char* rel : {"data/outbox/signal.json", "data/runtime_open_guard.json",
                          "data/bridge/state/agent_state.json", "logs/runtime_scheduler_snapshot.json"})
    EXPECT_EQ(view_state(app() / rel), "whole") << rel;

  // 2. Each view emptied in turn, as a power loss may leave it: the next
  // start takes it as absent, completes its cycle and writes it whole again.
  for (const auto& rel : published_views()) {
    SCOPED_TRACE(rel);
    testing::write_file(app() / rel, "");
    const long before = cycles();
    const auto r = run_once();
    EXPECT_EQ(r.returncode, 0) << r.err;
    EXPECT_EQ(cycles(), before + 1) << r.err;
    const std::string state = view_state(app() / rel);
    EXPECT_TRUE(state == "whole" || state == "absent") << state;
    const Json envelope = testing::read_json_file(app() / "data/outbox/signal.json");
    EXPECT_TRUE(envelope["execution_report"].is_object()) << envelope.dump();
  }

  // 3. The stand-in fills again; with every view empty at once (the guard's
  // entry marks among them) the next cycle buys and the order fills.
  stop_advisor();
  start_advisor({});
  for (const auto& rel : published_views()) testing::write_file(app() / rel, "");
  // Signal ids carry the second of their cycle: the next cycle starts in a
  // later second, so its order is a new signal, not a repeat of the last one.
  const long long last_second = base::now_epoch_s();
  ASSERT_TRUE(testing::wait_until([&] { return base::now_epoch_s() > last_second; }, 5.0));
  const long before = cycles();
  const auto r = run_once();
  ASSERT_EQ(r.returncode, 0) << r.err;
  EXPECT_EQ(cycles(), before + 1);
  const Json report = testing::read_json_file(app() / "data/outbox/signal.json")["execution_report"];
  EXPECT_EQ(report["status"], "FILLED") << report.dump() << "\n" << r.err;
  for (const auto& rel : published_views()) {
    const std::string state = view_state(app() / rel);
    EXPECT_TRUE(state == "whole" || state == "absent") << rel << ": " << state;
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
