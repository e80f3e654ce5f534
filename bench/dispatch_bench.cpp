// The advisor order path's round trip against the running stand-in program:
// from the request file written to the execution report returned. Each
// repetition dispatches one new OPEN BUY in `ea_bridge` mode; the figures are
// the median and 95th percentile over the repetitions, and `poll_share` is
// the part of the round trip spent in the order path's pauses between looks
// at `from_ea` (0.2 s at most; a report that lands ends the pause). The
// stand-in either polls `to_ea` once per cycle or answers a request as soon
// as it lands.
#include <benchmark/benchmark.h>

#include "bench_short.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatch.hpp"
#include "bridge/intent.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"

extern char** environ;

using namespace pelmora;
namespace fs = std::filesystem;

namespace {

// The real clock that also adds up the time the order path pauses.
class CountingClock : public base::Clock {
 public:
  base::SysTime now() override {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
  double monotonic() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    const double start = monotonic();
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    slept += monotonic() - start;
  }
  bool sleep_unless_readable(int fd, double seconds) override {
    const double start = monotonic();
    const bool woken = real->sleep_unless_readable(fd, seconds);
    slept += monotonic() - start;
    return woken;
  }
  std::shared_ptr<base::Clock> real;
  double slept = 0.0;
};

struct Advisor {
  fs::path root;
  pid_t pid = -1;

  Advisor(double interval_s, bool at_once) {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "home");
    fs::create_directories(root / "app");
    fs::create_directories(root / "files/pelmora/bridge/to_ea");
    fs::create_directories(root / "files/pelmora/bridge/from_ea");
    base::set_env("HOME", (root / "home").string());
    base::set_env("PELMORA_APP_DIR", (root / "app").string());
    base::set_env("EA_BRIDGE_FILES_DIR", (root / "files").string());
    std::vector<std::string> args{ADVISOR_SIM_PATH, "--files", (root / "files").string(), "--interval",
                                  std::to_string(interval_s)};
    if (!at_once) args.push_back("--poll-requests");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, ADVISOR_SIM_PATH, nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    // Serving once the first status file is there.
    for (int i = 0; i < 200 && !fs::exists(root / "files/pelmora/bridge/terminal_status.json"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Advisor() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

// Args: the stand-in's cycle in milliseconds (the advisor's timer period),
// and 1 when it answers a request as soon as it lands (0: once per cycle).
static void BM_EaBridgeDispatchRoundTrip(benchmark::State& state) {
  const double interval = static_cast<double>(state.range(0)) / 1000.0;
  Advisor advisor(interval, state.range(1) != 0);
  if (advisor.pid <= 0) {
    state.SkipWithError("advisor-sim did not start");
    return;
  }
  auto clock = std::make_shared<CountingClock>();
  auto previous = base::set_clock(clock);
  clock->real = previous;
  std::vector<double> trips;
  double slept_total = 0.0;
  int n = 0;
  for (auto _ : state) {
    Json signal{{"signal_id", "bench_" + std::to_string(state.range(0)) + "_" + std::to_string(state.range(1)) + "_" +
                                  std::to_string(n++)},
                {"strategy_id", "ema_macd"},
                {"action", "OPEN"},
                {"side", "BUY"},
                {"entry_price", 2650.0},
                {"volume_lots", 0.01},
                {"sl_price", 0},
                {"tp_price", 0}};
    clock->slept = 0.0;
    const auto start = std::chrono::steady_clock::now();
    Json report = bridge::dispatch_execution(signal, "ea_bridge", "XAUUSD", std::nullopt);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (report.value("status", "") != "FILLED") {
      state.SkipWithError(("round trip ended " + report.dump()).c_str());
      break;
    }
    state.SetIterationTime(seconds);
    trips.push_back(seconds);
    slept_total += clock->slept;
  }
  base::set_clock(previous);
  bridge::intent_store().clear();
  double total = 0.0;
  for (double t : trips) total += t;
  state.counters["median_ms"] = percentile(trips, 0.5) * 1000.0;
  state.counters["p95_ms"] = percentile(trips, 0.95) * 1000.0;
  state.counters["poll_share"] = total > 0 ? slept_total / total : 0.0;
}
BENCHMARK(BM_EaBridgeDispatchRoundTrip)
    ->ArgNames({"cycle_ms", "at_once"})
    ->Args({50, 0})
    ->Args({500, 0})
    ->Args({50, 1})
    ->Args({500, 1})
    ->Iterations(pelmora::bench::iterations(40))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
