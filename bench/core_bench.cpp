// Costs of the file primitives and number forms on the poll's hot path.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"

using namespace pelmora;

static void BM_RoundHalfEven(benchmark::State& s) {
  // The argument moves by 0.001 on each pass, so the call cannot be reduced to one precomputed
  // result: 2345.676 comes first, then 2345.677.
  double x = 2345.675;
  for (auto _ : s) benchmark::DoNotOptimize(base::round_half_even(x += 0.001, 2));
}
BENCHMARK(BM_RoundHalfEven);

static void BM_ShortestRepr(benchmark::State& s) {
  double x = 2345.675;
  for (auto _ : s) benchmark::DoNotOptimize(base::shortest_repr(x += 0.001));
}
BENCHMARK(BM_ShortestRepr);

// The 50-key document is built outside the timed loop. Each pass writes the same path, so the file
// keeps its size however many passes run.
static void BM_AtomicWriteJson(benchmark::State& s) {
  auto dir = std::filesystem::temp_directory_path() / "pelmora-bench";
  std::filesystem::create_directories(dir);
  Json doc;
  for (int i = 0; i < 50; ++i) doc["k" + std::to_string(i)] = i * 1.5;
  for (auto _ : s) benchmark::DoNotOptimize(base::atomic_write_json(dir / "state.json", doc));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AtomicWriteJson);

// Unlike the whole-file write, each pass adds a record, so the file grows with the iteration
// count. Removing the folder afterwards is untimed and lets the next call start from an empty
// file.
static void BM_AppendNdjson(benchmark::State& s) {
  auto dir = std::filesystem::temp_directory_path() / "pelmora-bench-nd";
  std::filesystem::create_directories(dir);
  Json rec = {{"timestamp", "2026-12-14T07:51:31.000123+00:00"}, {"category", "cycle"}, {"payload", {{"a", 1}}}};
  for (auto _ : s) base::append_ndjson(dir / "j.ndjson", rec);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppendNdjson);
