// Cost of the indicator functions over 1,000,000 bars (each is one pass over
// its input, so this gives the cost per bar), and of everything one EMA/MACD
// analysis computes on the 500 bars the pipeline's windows hold at most.
// Items processed are bars, so each line reports bars per second.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cmath>
#include <random>

#include "indicators/indicator_variants.hpp"
#include "indicators/indicators.hpp"
#include "strategy/trend_stage_filter.hpp"

using namespace pelmora::indicators;
using namespace pelmora::strategy;

namespace {

constexpr int kLongBars = 1'000'000;

// The outputs over a million bars are 16 MB per series. By default the
// allocator hands such blocks back to the system on every free, so each call
// would pay fresh page faults for its output (most of the time on a virtual
// machine); a running daemon reuses its heap instead, and so does this
// program, so the figures are the indicators' own work.
const bool kHeapKept = [] {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

Bars random_walk(int count) {
  std::mt19937 rng(7);
  std::normal_distribution<double> step(0.0, 1.5);
  Bars out;
  out.reserve(static_cast<std::size_t>(count));
  double close = 2350.0;
  for (int i = 0; i < count; ++i) {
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
}

const Bars& bars500() {
  static const Bars bars = random_walk(500);
  return bars;
}

const Bars& bars_long() {
  static const Bars bars = random_walk(kLongBars);
  return bars;
}

const std::vector<double>& closes_long() {
  static const std::vector<double> closes = closes_of(bars_long());
  return closes;
}

const std::vector<double>& closes500() {
  static const std::vector<double> closes = closes_of(bars500());
  return closes;
}

}  // namespace

// One indicator over the long series; items are bars. The inputs are built
// before the timed loop, so the first iterations do not pay for them.
template <class F>
void over_long(benchmark::State& s, F&& f) {
  benchmark::DoNotOptimize(bars_long().data());
  benchmark::DoNotOptimize(closes_long().data());
  for (auto _ : s) benchmark::DoNotOptimize(f());
  s.SetItemsProcessed(s.iterations() * kLongBars);
}

static void indicator_ema(benchmark::State& s) {
  over_long(s, [] { return ema(closes_long(), 21); });
}
static void indicator_sma(benchmark::State& s) {
  over_long(s, [] { return sma(closes_long(), 20); });
}
static void indicator_rsi(benchmark::State& s) {
  over_long(s, [] { return rsi(closes_long(), 14); });
}
static void indicator_macd(benchmark::State& s) {
  over_long(s, [] { return macd(closes_long(), 12, 26, 9); });
}
// The divergence test reads only the last lookback + 1 bars; items are those.
static void indicator_macd_divergence(benchmark::State& s) {
  const Series line = macd(closes_long()).macd_line;
  for (auto _ : s) benchmark::DoNotOptimize(detect_macd_divergence(closes_long(), line, 24));
  s.SetItemsProcessed(s.iterations() * 25);
}
static void indicator_atr(benchmark::State& s) {
  over_long(s, [] { return atr(bars_long(), 14); });
}
static void indicator_bollinger(benchmark::State& s) {
  over_long(s, [] { return bollinger_bands(closes_long(), 20, 2.0); });
}
static void indicator_adx(benchmark::State& s) {
  over_long(s, [] { return adx(bars_long(), 14); });
}
BENCHMARK(indicator_ema)->Unit(benchmark::kMillisecond);
BENCHMARK(indicator_sma)->Unit(benchmark::kMillisecond);
BENCHMARK(indicator_rsi)->Unit(benchmark::kMillisecond);
BENCHMARK(indicator_macd)->Unit(benchmark::kMillisecond);
BENCHMARK(indicator_macd_divergence)->Unit(benchmark::kNanosecond);
BENCHMARK(indicator_atr)->Unit(benchmark::kMillisecond);
BENCHMARK(indicator_bollinger)->Unit(benchmark::kMillisecond);
BENCHMARK(indicator_adx)->Unit(benchmark::kMillisecond);

// The variants the generators and the bar feed compute for themselves, over
// the same long series (each runs over its whole input).
static void variant_adx_breakout_adx(benchmark::State& s) {
  over_long(s, [] { return adx_breakout_adx(bars_long(), 14); });
}
static void variant_bar_feed_adx(benchmark::State& s) {
  over_long(s, [] { return bar_feed_adx(bars_long(), 14); });
}
static void variant_bar_feed_rsi(benchmark::State& s) {
  over_long(s, [] { return bar_feed_rsi(closes_long(), 14); });
}
static void variant_wyckoff_adx(benchmark::State& s) {
  over_long(s, [] { return wyckoff_adx(bars_long()); });
}
static void variant_wyckoff_supply_demand(benchmark::State& s) {
  over_long(s, [] { return wyckoff_supply_demand(bars_long()); });
}
BENCHMARK(variant_adx_breakout_adx)->Unit(benchmark::kMillisecond);
BENCHMARK(variant_bar_feed_adx)->Unit(benchmark::kMillisecond);
BENCHMARK(variant_bar_feed_rsi)->Unit(benchmark::kMillisecond);
BENCHMARK(variant_wyckoff_adx)->Unit(benchmark::kMillisecond);
BENCHMARK(variant_wyckoff_supply_demand)->Unit(benchmark::kMillisecond);

// The trend-stage score looks at the last bars only; items are the 500 bars it is given.
static void trend_stage_score_500(benchmark::State& s) {
  const Series adx_series = adx(bars500(), 14).series;
  const Series rsi_series = rsi(closes500(), 14);
  for (auto _ : s) {
    benchmark::DoNotOptimize(trend_stage_score(bars500(), adx_series, rsi_series, "BUY", closes500().back(), 3.0));
  }
  s.SetItemsProcessed(s.iterations() * 500);
}
BENCHMARK(trend_stage_score_500);

// Everything the EMA/MACD generator computes for one analysis of 500 bars.
static void all_indicators_one_analysis_500(benchmark::State& s) {
  const auto& c = closes500();
  for (auto _ : s) {
    benchmark::DoNotOptimize(ema(c, 9));
    benchmark::DoNotOptimize(ema(c, 21));
    benchmark::DoNotOptimize(ema(c, 50));
    benchmark::DoNotOptimize(rsi(c, 14));
    benchmark::DoNotOptimize(macd(c, 12, 26, 9));
    benchmark::DoNotOptimize(atr(bars500(), 14));
    benchmark::DoNotOptimize(bollinger_bands(c, 20, 2.0));
    benchmark::DoNotOptimize(adx(bars500(), 14));
  }
  s.SetItemsProcessed(s.iterations() * 500);
}
BENCHMARK(all_indicators_one_analysis_500)->Unit(benchmark::kMicrosecond);
