// One analysis of each rule-based generator (the EMA/MACD one first) on 500 five-minute bars, the
// cost the pipeline pays per running instance and decision cycle.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "core/effective_params.hpp"
#include "strategy/generator_factory.hpp"

using namespace pelmora;
using namespace pelmora::strategy;

namespace {

// A seeded random walk around 2300 with tick volumes, oldest bar first.
const Bars& walk() {
  static const Bars bars = [] {
    std::mt19937 rng(20270115);
    std::normal_distribution<double> step(0.0, 1.5);
    std::uniform_real_distribution<double> wick(0.2, 2.0);
    std::uniform_int_distribution<int> volume(80, 400);
    Bars out;
    double close = 2300.0;
    for (int i = 0; i < 500; ++i) {
      const double open = close;
      close = open + step(rng);
      Bar b;
      b.time = 1'800'000'000.0 + 300.0 * i;
      b.open = open;
      b.high = std::max(open, close) + wick(rng);
      b.low = std::min(open, close) - wick(rng);
      b.close = close;
      b.tick_volume = volume(rng);
      out.push_back(b);
    }
    return out;
  }();
  return bars;
}

// Inside one decision cycle, where the parameter files are looked at once for
// every running instance: the figure does not depend on the folder the
// process was started from.
void analyze(benchmark::State& state, const char* type, Json params) {
  auto gen = create_generator(type, params);
  const Bars& bars = walk();
  const core::ParamCycleScope cycle;
  for (auto _ : state) benchmark::DoNotOptimize(gen->analyze(bars, params));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bars.size()));
}

// One analysis per cycle: the look at the parameter files is inside the figure.
void analyze_one_per_cycle(benchmark::State& state, const char* type, Json params) {
  auto gen = create_generator(type, params);
  const Bars& bars = walk();
  for (auto _ : state) {
    const core::ParamCycleScope cycle;
    benchmark::DoNotOptimize(gen->analyze(bars, params));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bars.size()));
}

}  // namespace

BENCHMARK_CAPTURE(analyze, ema_macd, "ema_macd", Json::object())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(analyze_one_per_cycle, ema_macd, "ema_macd", Json::object())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(analyze, wyckoff, "wyckoff", Json::object())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(analyze, adx_breakout, "adx_breakout", Json::object())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(analyze, pullback_fade, "pullback_fade", Json::object())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(analyze, rsi_extreme, "rsi_extreme", Json::object())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(analyze, boll_band, "boll_band", Json::object())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(analyze, grid_osc, "grid_osc", Json::object())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(analyze, key_level, "key_level", Json::object())->Unit(benchmark::kMicrosecond);
// The composite over its default sub-generators, and over all eight others.
BENCHMARK_CAPTURE(analyze, composite_default, "composite", Json::object())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(analyze, composite_all, "composite",
                  Json{{"composite_strategies", {"ema_macd", "wyckoff", "rsi_extreme", "boll_band", "adx_breakout",
                                                 "pullback_fade", "grid_osc", "key_level"}}})
    ->Unit(benchmark::kMicrosecond);
