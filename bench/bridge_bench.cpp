// One poll of the advisor live source plus the engine-request build, on the
// files the advisor stand-in publishes with 500 bars of history: the market
// read the daemon pays every decision cycle with `--source ea_feed`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "advisor_sim.hpp"
#include "bridge/data_hub.hpp"
#include "bridge/ea_live_source.hpp"
#include "bridge/engine_request.hpp"
#include "base/env.hpp"

using namespace pelmora;
namespace fs = std::filesystem;

namespace {

struct Folder {
  fs::path root;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    base::set_env("HOME", (root / "home").string());
    base::set_env("PELMORA_APP_DIR", (root / "app").string());
    base::set_env("EA_BRIDGE_FILES_DIR", (root / "files").string());
    fs::create_directories(root / "home");
    fs::create_directories(root / "app");
    fs::create_directories(root / "files/pelmora/bridge");
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

static void BM_LiveSourceReadAndEngineRequest500Bars(benchmark::State& state) {
  Folder folder;
  advisor_sim::Options opt;
  opt.bridge_dir = folder.root / "files/pelmora/bridge";
  opt.history_bars = 500;
  advisor_sim::AdvisorSim sim(opt);
  sim.step();
  bridge::EABridgeLiveSource source("XAUUSD", "M5", folder.root / "app");
  if (!source.connect()) {
    state.SkipWithError("the live source found no advisor files");
    return;
  }
  std::size_t bars = 0;
  for (auto _ : state) {
    auto snap = source.snapshot();
    if (!snap) {
      state.SkipWithError("no snapshot");
      break;
    }
    Json request = bridge::to_engine_request(*snap);
    bars = (*snap)["bars"].size();
    benchmark::DoNotOptimize(request);
  }
  state.counters["bars"] = static_cast<double>(bars);
  bridge::hub().reset();
}
BENCHMARK(BM_LiveSourceReadAndEngineRequest500Bars)->Unit(benchmark::kMicrosecond);

// The same read when the advisor has rewritten its file since the last poll
// (its write is not timed): the parse the unchanged file is spared.
static void BM_LiveSourceReadAfterRewrite500Bars(benchmark::State& state) {
  Folder folder;
  advisor_sim::Options opt;
  opt.bridge_dir = folder.root / "files/pelmora/bridge";
  opt.history_bars = 500;
  advisor_sim::AdvisorSim sim(opt);
  sim.step();
  bridge::EABridgeLiveSource source("XAUUSD", "M5", folder.root / "app");
  if (!source.connect()) {
    state.SkipWithError("the live source found no advisor files");
    return;
  }
  for (auto _ : state) {
    sim.step();
    const auto start = std::chrono::steady_clock::now();
    {
      auto snap = source.snapshot();
      if (!snap) {
        state.SkipWithError("no snapshot");
        break;
      }
      Json request = bridge::to_engine_request(*snap);
      benchmark::DoNotOptimize(request);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  bridge::hub().reset();
}
BENCHMARK(BM_LiveSourceReadAfterRewrite500Bars)->UseManualTime()->Unit(benchmark::kMicrosecond);
