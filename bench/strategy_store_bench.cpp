// The strategy market store per request: one load (unified state, effective
// params, scheduler snapshot, runtime status, active instances, repair and
// reconciliation) and one save (three files) of a record with the nine
// built-in rows and eight runtime instances.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "core/process_list.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/strategies/market_state_store.hpp"
#include "strategy/unified_state.hpp"

namespace fs = std::filesystem;
using namespace pelmora;

namespace {

// Times loading and saving the strategy market state against a temporary folder that both
// benchmarks share. The scene points the application and runtime folders there, replaces the
// process list with an empty one and saves a first record, which the load then reads back. Its
// destructor undoes the reader and folder overrides and deletes the folder.
struct Scene {
  fs::path root;

  Scene() {
    char tmpl[] = "/tmp/pelmora-store-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    base::set_env("PELMORA_APP_DIR", root.string());
    // Drops any application folder resolved earlier, so the variable set just above takes effect.
    core::reset_app_dir_cache();
    dashboard::RuntimeFolders f{root, root / "logs", root / "data", root / "config", root};
    for (const auto& d : {f.logs_dir, f.data_dir, f.config_dir}) fs::create_directories(d);
    // Returns an empty list rather than no value: the read succeeded and found no process,
    // whatever runs on this machine.
    core::set_process_list_reader([] { return std::optional<std::vector<core::ProcessInfo>>(std::vector<core::ProcessInfo>{}); });
    dashboard::set_runtime_folders(f);

    Json state = dashboard::_default_strategy_market_state();
    const char* ids[] = {"ema_macd", "wyckoff", "composite", "rsi_extreme", "boll_band", "adx_breakout", "pullback_fade", "grid_osc"};
    int n = 0;
    // Ids run from inst_ema_macd_1 to inst_grid_osc_8, and the eight allocations of 0.125 add up
    // to 1.0.
    for (const char* sid : ids)
      state["runtime_instances"].push_back(Json{{"instance_id", "inst_" + std::string(sid) + "_" + std::to_string(++n)},
                                                {"strategy_id", sid},
                                                {"status", "running"},
                                                {"allocation", 0.125}});
    dashboard::_save_strategy_market_state(state);
  }
  ~Scene() {
    core::set_process_list_reader(nullptr);
    dashboard::set_runtime_folders(std::nullopt);
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Scene& scene() {
  // Built on the first call and kept until exit, so repeated runs reuse one folder.
  static Scene s;
  return s;
}

void BM_StrategyStoreLoad(benchmark::State& st) {
  scene();
  for (auto _ : st) {
    Json state = dashboard::_load_strategy_market_state();
    benchmark::DoNotOptimize(state);
  }
}
BENCHMARK(BM_StrategyStoreLoad)->Unit(benchmark::kMillisecond);

void BM_StrategyStoreSave(benchmark::State& st) {
  scene();
  // Loaded once outside the loop, so only the save is timed, with the same record each time.
  const Json state = dashboard::_load_strategy_market_state();
  for (auto _ : st) benchmark::DoNotOptimize(dashboard::_save_strategy_market_state(state));
}
BENCHMARK(BM_StrategyStoreSave)->Unit(benchmark::kMillisecond);

}  // namespace
