// Cost of the indicator functions on 500 bars (the pipeline's windows hold up
// to 200; 500 leaves headroom).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "strategy/indicators.hpp"
#include "strategy/trend_stage_filter.hpp"

using namespace pelmora::strategy;

namespace {

const Bars& bars500() {
  static const Bars bars = [] {
    std::mt19937 rng(7);
    std::normal_distribution<double> step(0.0, 1.5);
    Bars out;
    double close = 2350.0;
    for (int i = 0; i < 500; ++i) {
      Bar b;
      b.open = close;
      close += step(rng);
      b.close = close;
      b.high = std::max(*b.open, close) + std::abs(step(rng)) * 0.5;
      b.low = std::min(*b.open, close) - std::abs(step(rng)) * 0.5;
      b.time = 1'800'000'000.0 + 300.0 * i;
      out.push_back(b);
    }
    return out;
  }();
  return bars;
}

const std::vector<double>& closes500() {
  static const std::vector<double> closes = closes_of(bars500());
  return closes;
}

}  // namespace

static void BM_Ema(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(ema(closes500(), 21));
}
BENCHMARK(BM_Ema);

static void BM_Sma(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(sma(closes500(), 20));
}
BENCHMARK(BM_Sma);

static void BM_Rsi(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(rsi(closes500(), 14));
}
BENCHMARK(BM_Rsi);

static void BM_Macd(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(macd(closes500(), 12, 26, 9));
}
BENCHMARK(BM_Macd);

static void BM_MacdDivergence(benchmark::State& s) {
  const Series line = macd(closes500()).macd_line;
  for (auto _ : s) benchmark::DoNotOptimize(detect_macd_divergence(closes500(), line, 24));
}
BENCHMARK(BM_MacdDivergence);

static void BM_Atr(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(atr(bars500(), 14));
}
BENCHMARK(BM_Atr);

static void BM_BollingerBands(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(bollinger_bands(closes500(), 20, 2.0));
}
BENCHMARK(BM_BollingerBands);

static void BM_Adx(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(adx(bars500(), 14));
}
BENCHMARK(BM_Adx);

static void BM_TrendStageScore(benchmark::State& s) {
  const Series adx_series = adx(bars500(), 14).series;
  const Series rsi_series = rsi(closes500(), 14);
  for (auto _ : s) {
    benchmark::DoNotOptimize(trend_stage_score(bars500(), adx_series, rsi_series, "BUY", closes500().back(), 3.0));
  }
}
BENCHMARK(BM_TrendStageScore);

// Everything the EMA/MACD generator computes for one analysis.
static void BM_AllIndicatorsOneAnalysis(benchmark::State& s) {
  for (auto _ : s) {
    const auto& c = closes500();
    benchmark::DoNotOptimize(ema(c, 9));
    benchmark::DoNotOptimize(ema(c, 21));
    benchmark::DoNotOptimize(ema(c, 50));
    benchmark::DoNotOptimize(rsi(c, 14));
    benchmark::DoNotOptimize(macd(c, 12, 26, 9));
    benchmark::DoNotOptimize(atr(bars500(), 14));
    benchmark::DoNotOptimize(bollinger_bands(c, 20, 2.0));
    benchmark::DoNotOptimize(adx(bars500(), 14));
  }
}
BENCHMARK(BM_AllIndicatorsOneAnalysis);
