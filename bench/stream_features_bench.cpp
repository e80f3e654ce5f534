// Cost of one tick (and one bar) through the streaming indicators alone and
// through the streaming feature engine (indicators, Bollinger window,
// regime rule, latency timing and breaker, under the engine's lock). Each
// iteration is one tick; the reported time per iteration is ns per tick.
#include <benchmark/benchmark.h>

#include <cmath>
#include <iostream>
#include <random>
#include <vector>

#include "bridge/stream_features.hpp"
#include "indicators/incremental.hpp"

using namespace pelmora;

namespace {

// Tick mids of a random walk around 2650, spread 0.30; reused cyclically.
std::vector<double> tick_mids() {
  std::mt19937 rng(7);
  std::normal_distribution<double> step(0.0, 0.05);
  std::vector<double> mids(1 << 16);
  double mid = 2650.0;
  for (double& m : mids) {
    mid += step(rng);
    m = mid;
  }
  return mids;
}

const std::vector<double>& mids() {
  static const std::vector<double> m = tick_mids();
  return m;
}

// The indicators a tick feeds: three EMAs, the RSI and the deviation.
void BM_StreamingIndicatorsTick(benchmark::State& state) {
  indicators::IncrementalEMA ema9(9), ema21(21), ema50(50);
  indicators::IncrementalRSI rsi(14);
  indicators::IncrementalStdDev sd(20);
  const auto& m = mids();
  std::size_t i = 0;
  for (auto _ : state) {
    double x = m[i++ & (m.size() - 1)];
    benchmark::DoNotOptimize(ema9.update(x));
    benchmark::DoNotOptimize(ema21.update(x));
    benchmark::DoNotOptimize(ema50.update(x));
    benchmark::DoNotOptimize(rsi.update(x));
    benchmark::DoNotOptimize(sd.update(x));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamingIndicatorsTick);

// One bar through the ATR and the ADX.
void BM_StreamingIndicatorsBar(benchmark::State& state) {
  indicators::IncrementalATR atr(14);
  indicators::IncrementalADX adx(14);
  const auto& m = mids();
  std::size_t i = 0;
  for (auto _ : state) {
    double c = m[i++ & (m.size() - 1)];
    benchmark::DoNotOptimize(atr.update_bar(c + 0.8, c - 0.7, c));
    benchmark::DoNotOptimize(adx.update(c + 0.8, c - 0.7, c));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamingIndicatorsBar);

void BM_FeatureEngineTick(benchmark::State& state) {
  bridge::StreamFeatureEngine engine(std::cerr);
  const auto& m = mids();
  std::size_t i = 0;
  double ts = 1'800'000'000.0;
  for (auto _ : state) {
    double mid = m[i++ & (m.size() - 1)];
    benchmark::DoNotOptimize(engine.process_tick(mid - 0.15, mid + 0.15, ts += 0.05));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeatureEngineTick);

void BM_FeatureEngineBar(benchmark::State& state) {
  bridge::StreamFeatureEngine engine(std::cerr);
  const auto& m = mids();
  std::size_t i = 0;
  double ts = 1'800'000'000.0;
  for (auto _ : state) {
    double c = m[i++ & (m.size() - 1)];
    benchmark::DoNotOptimize(engine.process_bar(c + 0.8, c - 0.7, c, c, ts += 300));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeatureEngineBar);

}  // namespace
