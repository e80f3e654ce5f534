// Cost of the effective-parameter lookup that the poll path calls many times
// per cycle (three small files read on every call).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "core/param_validation.hpp"

using namespace pelmora;
namespace fs = std::filesystem;

namespace {
// Fixture folder for the lookups: the constructor writes three JSON files and points the app
// folder at them, and the destructor deletes the folder. A benchmark must keep one alive through
// its whole timed loop, because the files are read again on each call.
struct Root {
  fs::path dir = fs::temp_directory_path() / "pelmora-params-bench";
  Root() {
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "logs");
    Json over = Json::object();
    // Filler keys k0 to k39 hold 0.0 to 19.5, which gives both files built from this object some
    // bulk to parse.
    for (int i = 0; i < 40; ++i) over["k" + std::to_string(i)] = i * 0.5;
    over["execution"] = {{"cooldown", {{"ack_retry_sec", 15}}}};
    Json eff = {{"params", over}, {"runtime_scheduler", {{"mode", "single"}}}};
    Json base = {{"risk_governor", {{"max_positions", 3}, {"sl_pips", 40}}}, {"position_sizing", {{"base_lots", 0.05}}}};
    std::ofstream(dir / "config/risk_governor_rules.json") << over.dump(2);
    std::ofstream(dir / "logs/effective_params.json") << eff.dump(2);
    std::ofstream(dir / "config/strategy_rules_v3.json") << base.dump(2);
    setenv("PELMORA_APP_DIR", dir.c_str(), 1);
    // Has to follow the setenv, so that a folder resolved earlier in this process does not stay in
    // use.
    core::reset_app_dir_cache();
  }
  ~Root() { fs::remove_all(dir); }
};
}  // namespace

static void BM_EffectiveParamSchemaFallback(benchmark::State& s) {
  Root r;
  for (auto _ : s) benchmark::DoNotOptimize(core::get_effective_param("max_open_positions", 2));
}
BENCHMARK(BM_EffectiveParamSchemaFallback);

static void BM_EffectiveParamsSnapshot(benchmark::State& s) {
  Root r;
  for (auto _ : s) benchmark::DoNotOptimize(core::get_effective_params_snapshot());
}
BENCHMARK(BM_EffectiveParamsSnapshot);

// Builds no Root: the batch is made in memory, and its keys are dotted paths, not nested objects.
static void BM_ValidateBatch(benchmark::State& s) {
  Json batch = {{"position_sizing.base_lots", 0.05}, {"risk_governor.min_confidence", 0.7},
                {"decision_policy.session_scheduler.allowed_sessions", {"ASIA", "LONDON"}}};
  for (auto _ : s) benchmark::DoNotOptimize(core::validate_params_batch(batch));
}
BENCHMARK(BM_ValidateBatch);
