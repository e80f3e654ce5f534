// One focused start-up gate, the daemon launch's check (goal: under 100 ms):
// the real process list, the parameter lookup and the advisor deployment
// into one terminal folder already synchronised, in a private folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "core/runtime_open_guard.hpp"
#include "ops/startup_gate.hpp"

using namespace pelmora;

static void BM_FocusedStartupGate(benchmark::State& s) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("pelmora-ops-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "app");
  fs::create_directories(root / "roaming/MetaQuotes/Terminal/T1");
  fs::create_directories(root / "bridge/Files");
  fs::create_directories(root / "code/bridge");
  base::write_text(root / "code/bridge/PelmoraBridgeEA.mq5", "// advisor\n");
  ::setenv("PELMORA_APP_DIR", (root / "app").c_str(), 1);
  ::setenv("CASKELT_APP_DIR", (root / "app").c_str(), 1);
  ::setenv("APPDATA", (root / "roaming").c_str(), 1);
  core::RunEnvironment env = core::detect_run_environment();
  env.kind = core::RunKind::development;
  env.source_dir = root / "code";
  core::set_run_environment(env);
  for (auto _ : s) benchmark::DoNotOptimize(ops::run_runtime_startup_gate(root / "code", root / "app", ::getpid()));
  core::set_run_environment(std::nullopt);
  fs::remove_all(root);
}
BENCHMARK(BM_FocusedStartupGate)->Unit(benchmark::kMillisecond);
