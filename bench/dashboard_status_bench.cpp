// The dashboard's status readers on their hot paths: the freshest copy of a
// runtime file across three running engines of the installation family,
// and a cached call of today's trade figures.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process_list.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/today_stats.hpp"

namespace fs = std::filesystem;
using namespace pelmora;

namespace {

struct Scene {
  fs::path root;
  dashboard::RuntimeFolders folders;

  Scene() {
    char tmpl[] = "/tmp/pelmora-status-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    // A managed install: the dashboard in release D, three engines in
    // releases A, B and C of the same storage root.
    const fs::path releases = root / "managed_app/releases";
    std::vector<core::ProcessInfo> engines;
    for (const char* r : {"A", "B", "C"}) {
      fs::create_directories(releases / r / "logs");
      std::ofstream(releases / r / "logs/runtime.log") << "line\n";
      core::ProcessInfo p;
      p.pid = 1000 + r[0];
      p.name = "PelmoraEngine";
      p.cwd = releases / r;
      engines.push_back(p);
    }
    folders.app_dir = releases / "D";
    folders.logs_dir = folders.app_dir / "logs";
    folders.data_dir = folders.app_dir / "data";
    folders.config_dir = folders.app_dir / "config";
    folders.repo_root = folders.app_dir;
    fs::create_directories(folders.logs_dir);
    std::ofstream(folders.logs_dir / "trading_ledger.ndjson") << "{\"action\": \"CLOSE\", \"pnl\": 1.5}\n";
    core::set_process_list_reader([engines] { return std::optional<std::vector<core::ProcessInfo>>(engines); });
    dashboard::set_runtime_folders(folders);
  }
  ~Scene() {
    core::set_process_list_reader(nullptr);
    dashboard::set_runtime_folders(std::nullopt);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// One resolution, the running-engine list already cached (it is read at
// most once every 3 s, whatever the number of requests).
void BM_FreshestRuntimeLogOverThreeEngines(benchmark::State& state) {
  Scene scene;
  for (auto _ : state) {
    auto p = dashboard::_resolve_runtime_artifact(dashboard::ArtifactScope::logs, "runtime.log");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_FreshestRuntimeLogOverThreeEngines)->Unit(benchmark::kMicrosecond);

void BM_TodayStatsCached(benchmark::State& state) {
  Scene scene;
  dashboard::reset_today_stats_caches();
  const fs::path db = scene.folders.data_dir / "bridge/state/agent_state.db";
  benchmark::DoNotOptimize(dashboard::_read_today_stats_cached(db));
  for (auto _ : state) {
    auto s = dashboard::_read_today_stats_cached(db);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_TodayStatsCached)->Unit(benchmark::kMicrosecond);

}  // namespace
