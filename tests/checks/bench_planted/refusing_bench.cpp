// A benchmark program that no longer does what its name says: one case
// measures, the other reports an error, and the program fails. The short-mode
// runner must report both.

#include <benchmark/benchmark.h>

namespace {

bool g_failed = false;

void BM_PlantedMeasures(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_PlantedMeasures);

void BM_PlantedRefusal(benchmark::State& state) {
  g_failed = true;
  state.SkipWithError("dispatched 0 of 2 cycles");
  for (auto _ : state) {
  }
}
BENCHMARK(BM_PlantedRefusal);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 3 : 0;
}
