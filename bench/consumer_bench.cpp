// Cost of the consumer's cleaning and batch analysis of 100,000 uploaded
// trades: cleaning them (duplicate keys, normalised fields, outlier bounds
// from the first 200), then the period report over the cleaned events.
// Goal: both together under 2 s.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "control/consume/analytics_engine.hpp"
#include "control/consume/data_cleaner.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"

using namespace pelmora;
namespace fs = std::filesystem;

namespace {
// The folder name carries the process id, so two programs running at once do not share it. The
// cases of one program use the same name in turn, each removing the folder when its Root ends.
struct Root {
  fs::path dir = fs::temp_directory_path() / ("pelmora-consumer-bench-" + std::to_string(::getpid()));
  Root() {
    fs::create_directories(dir);
    setenv("PELMORA_APP_DIR", dir.c_str(), 1);
    setenv("ANON_SALT", "bench-salt", 1);
    // The caches are dropped only after the environment is set, so that the next lookup resolves
    // to this folder and not to one looked up earlier in the process.
    core::reset_app_dir_cache();
    core::refresh_config_cache();
  }
  ~Root() { fs::remove_all(dir); }
};

// Trades as the upload sends them, one minute apart over the last days.
std::vector<Json> uploaded_trades(int n) {
  std::vector<Json> rows;
  rows.reserve(n);
  const auto now = std::chrono::floor<std::chrono::minutes>(base::now());
  for (int i = 0; i < n; ++i) {
    // Row 0 is n minutes old and the last row one minute old. With 100,000 rows the oldest is
    // about 69.4 days back, inside the 80 days (115,200 minutes) that the report covers.
    const auto t = now - std::chrono::minutes(n - i);
    // Each row has its own seq_id, so no two share a key. The other fields cycle with i: pnl is
    // -1.5 at i = 0, 2.0 at i = 1 and -6.0 at i = 3.
    rows.push_back(Json{{"tenant_id_hash", "0123456789"},
                        {"seq_id", i + 1},
                        {"ts", base::fmt_utc(t, "%Y-%m-%dT%H:%M:00+00:00")},
                        {"volume", 0.01 * (1 + i % 5)},
                        {"entry", 2345.678 + i * 0.01},
                        {"exit", 2350.125 - i * 0.01},
                        {"pnl", (i % 3 ? 1.0 : -1.5) * (1 + i % 7)},
                        {"side", i % 2 ? "SELL" : "BUY"},
                        {"symbol", "XAUUSD"},
                        {"regime", i % 4 ? "trend_up" : "ranging"},
                        {"confidence", 0.6 + (i % 4) * 0.1},
                        {"execution_latency_ms", 100 + i % 400},
                        {"duration_min", i % 600}});
  }
  return rows;
}
}  // namespace

static void BM_CleanAndAnalyse100k(benchmark::State& state) {
  Root root;
  const auto rows = uploaded_trades(100'000);
  for (auto _ : state) {
    // A new cleaner for each pass, so nothing kept from one pass can make the next treat the same
    // rows as already seen.
    control::consume::DataCleaner cleaner;
    auto [cleaned, report] = cleaner.clean_batch(rows);
    const Json r = control::consume::analyze_period(cleaned, base::now() - std::chrono::hours(24 * 80), base::now());
    benchmark::DoNotOptimize(r);
    // A fast figure means nothing if rows were dropped, so both the cleaner's output and the
    // report's total must equal the input count.
    if (report.output_count != 100'000 || r["total_events"] != 100'000) state.SkipWithError("lost events");
  }
}
BENCHMARK(BM_CleanAndAnalyse100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The two steps apart.
static void BM_Clean100k(benchmark::State& state) {
  Root root;
  const auto rows = uploaded_trades(100'000);
  for (auto _ : state) {
    control::consume::DataCleaner cleaner;
    benchmark::DoNotOptimize(cleaner.clean_batch(rows));
  }
}
BENCHMARK(BM_Clean100k)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_Analyse100k(benchmark::State& state) {
  Root root;
  control::consume::DataCleaner cleaner;
  // Cleaning happens once, before the timed loop, and only the cleaned events are kept.
  const auto cleaned = cleaner.clean_batch(uploaded_trades(100'000)).first;
  for (auto _ : state)
    benchmark::DoNotOptimize(control::consume::analyze_period(cleaned, base::now() - std::chrono::hours(24 * 80), base::now()));
}
BENCHMARK(BM_Analyse100k)->Unit(benchmark::kMillisecond)->Iterations(3);
