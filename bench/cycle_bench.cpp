// The cost of one decision cycle as the daemon pays it every 2 seconds:
// `run_once` against the advisor stand-in's files (`ea_feed`, paper trading
// with the mock order path) with 1, 4 and 8 running strategy instances in
// the unified strategy state, every stage of this build in place. Each
// case reports the median and 99th percentile of the cycle's wall time
// (`p50_ms`, `p99_ms`), the time spent in the clock's pauses apart
// (`wait_ms_per_cycle`, not inside the cycle figures) and the whole-file
// replacements one cycle makes through the file layer
// (`replacements_per_cycle`), with `hold_share`, the share of cycles that
// ended without an order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "advisor_sim.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "pipeline/daemon/decision_cycle.hpp"
#include "pipeline/daemon/live_source.hpp"
#include "routing/scheduler_snapshot.hpp"

using namespace pelmora;
namespace fs = std::filesystem;

namespace {

// The real clock that also adds up the time spent pausing.
class PausesCountingClock : public base::Clock {
 public:
  explicit PausesCountingClock(std::shared_ptr<base::Clock> real_clock) : real(std::move(real_clock)) {}
  base::SysTime now() override { return real->now(); }
  double monotonic() override { return real->monotonic(); }
  void sleep(double seconds) override {
    const double start = monotonic();
    real->sleep(seconds);
    paused += monotonic() - start;
  }
  bool sleep_unless_readable(int fd, double seconds) override {
    const double start = monotonic();
    const bool woken = real->sleep_unless_readable(fd, seconds);
    paused += monotonic() - start;
    return woken;
  }
  std::shared_ptr<base::Clock> real;
  double paused = 0.0;
};

struct BenchFolder {
  fs::path root;
  BenchFolder() {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-cycle-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    base::set_env("HOME", (root / "home").string());
    base::set_env("PELMORA_APP_DIR", (root / "app").string());
    base::set_env("EA_BRIDGE_FILES_DIR", (root / "files").string());
    fs::create_directories(root / "home");
    fs::create_directories(root / "app/config");
    fs::create_directories(root / "files/pelmora/bridge");
    core::reset_app_dir_cache();
  }
  ~BenchFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The unified strategy state with `count` running instances of the built-in
// strategies, equal allocations.
void write_running_instances(const fs::path& app, int count) {
  static const char* const kStrategies[] = {"ema_macd",      "adx_breakout", "wyckoff",   "composite",
                                            "pullback_fade", "rsi_extreme",  "boll_band", "key_level"};
  Json instances = Json::object();
  for (int i = 0; i < count; ++i) {
    const std::string id = "inst_bench_" + std::to_string(i + 1);
    instances[id] = Json{{"instance_id", id},
                         {"strategy_id", kStrategies[i % 8]},
                         {"strategy_version", "1.0.0"},
                         {"status", "running"},
                         {"allocation", 1.0 / count},
                         {"role", i == 0 ? "live_primary" : "live_support"},
                         {"param_overrides", Json::object()}};
  }
  const Json state = {{"schema_version", 1},
                      {"strategies", Json::object()},
                      {"instances", instances},
                      {"scheduler", Json::object()},
                      {"decision_policy", Json::object()},
                      {"custom_workspace", Json::object()}};
  base::atomic_write_json(app / "config" / "unified_strategy_state.json", state);
}

double percentile_of(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto idx = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(idx, values.size() - 1)];
}

void BM_HoldCycle(benchmark::State& state) {
  const int instances = static_cast<int>(state.range(0));
  BenchFolder folder;
  const fs::path app = folder.root / "app";
  write_running_instances(app, instances);
  advisor_sim::Options opt;
  opt.bridge_dir = folder.root / "files/pelmora/bridge";
  opt.history_bars = 300;
  advisor_sim::AdvisorSim sim(opt);
  sim.step();

  const Json scheduler = routing::_load_scheduler_snapshot(app, Json::object());
  const auto loaded = scheduler.value("active_instance_ids", Json::array()).size();
  if (loaded != static_cast<std::size_t>(instances)) {
    state.SkipWithError(("the scheduler sees " + std::to_string(loaded) + " running instances").c_str());
    return;
  }

  auto live = pipeline::make_ea_feed_source("XAUUSD", "M5", app);
  if (!live->connect()) {
    state.SkipWithError("the live source found no advisor files");
    return;
  }
  pipeline::CycleArgs args;
  args.project_root = app;
  args.source = "ea_feed";
  args.runtime_intent = "paper_trade";
  args.execution_mode = "mock";
  args.symbol = "XAUUSD";
  args.output_path = app / "data/outbox/signal.json";

  auto clock = std::make_shared<PausesCountingClock>(nullptr);
  auto previous = base::set_clock(clock);
  clock->real = previous;
  // One cycle first: folders, caches and the first seeding are not a cycle's cost.
  pipeline::run_once(args, live.get());

  std::vector<double> cycle_ms;
  double paused_total = 0.0;
  std::uint64_t replacements = 0;
  long long holds = 0;
  for (auto _ : state) {
    const double paused_before = clock->paused;
    const auto replaced_before = base::file_replacement_count();
    const auto start = std::chrono::steady_clock::now();
    const Json envelope = pipeline::run_once(args, live.get());
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double paused_ms = (clock->paused - paused_before) * 1000.0;
    replacements += base::file_replacement_count() - replaced_before;
    paused_total += paused_ms;
    cycle_ms.push_back(wall - paused_ms);
    if (envelope.value("execution_report", Json::object()).value("status", "") == "HOLD") ++holds;
  }
  const double cycles = static_cast<double>(cycle_ms.size());
  state.counters["p50_ms"] = percentile_of(cycle_ms, 0.50);
  state.counters["p99_ms"] = percentile_of(cycle_ms, 0.99);
  state.counters["wait_ms_per_cycle"] = cycles > 0 ? paused_total / cycles : 0.0;
  state.counters["replacements_per_cycle"] = cycles > 0 ? static_cast<double>(replacements) / cycles : 0.0;
  state.counters["hold_share"] = cycles > 0 ? static_cast<double>(holds) / cycles : 0.0;
  live->close();
  base::set_clock(previous);
}
BENCHMARK(BM_HoldCycle)->Arg(1)->Arg(4)->Arg(8)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
