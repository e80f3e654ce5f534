// The offline training's hot paths: one backtest over a year of five-minute
// bars (about 75,000, a seeded walk) in bars per second beside a plain loop
// computing the same indicators, also with a 10,000-line trading ledger; one
// cross-validated Bayesian trial and a whole study on 30 days of bars; and
// the estimator's proposal at trial 200.
//
// Goals: a backtest of at least 2,000,000 bars per second and at most 2.0
// times the plain loop's time; at least 50 trials per second on one core,
// with the proposal at most 10 % of a trial at trial 200.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "evolution/bayesian_search.hpp"
#include "evolution/offline_backtest.hpp"

namespace {

using namespace pelmora;
using namespace pelmora::evolution;
namespace fs = std::filesystem;

constexpr std::size_t kYearBars = 75'000;
constexpr std::size_t kMonthBars = 8'640;

// The storage root of the run: a fresh temporary folder, so the summary and
// the (absent) trading ledger are the benchmark's own.
const fs::path& bench_root() {
  static const fs::path root = [] {
    char templ[] = "/tmp/pelmora_training_bench.XXXXXX";
    const char* made = mkdtemp(templ);
    fs::path p = made ? made : "/tmp/pelmora_training_bench";
    setenv("PELMORA_APP_DIR", p.c_str(), 1);
    core::reset_app_dir_cache();
    return p;
  }();
  return root;
}

BarTable walk(std::size_t n) {
  std::mt19937_64 rng(7);
  auto u = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  BarTable t;
  double price = 2000.0, anchor = price;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t stretch = i / 600;
    if (i % 600 == 0) anchor = price;
    const double drift = stretch % 4 == 0 ? 0.45 : stretch % 4 == 2 ? -0.45 : -0.05 * (price - anchor);
    const double open = price, close = price + drift + (u() - 0.5) * 4.0;
    t.push(std::to_string(i), open, std::max(open, close) + u() * 1.5, std::min(open, close) - u() * 1.5, close);
    price = close;
  }
  return t;
}

const BarTable& year() {
  static const BarTable bars = walk(kYearBars);
  return bars;
}

const BarTable& month() {
  static const BarTable bars = walk(kMonthBars);
  return bars;
}

fs::path ledger_of(std::size_t lines) {
  const fs::path path = bench_root() / ("ledger_" + std::to_string(lines) + ".ndjson");
  if (lines == 0) return path;  // absent
  std::string text;
  for (std::size_t i = 0; i < lines; ++i)
    text += std::string(R"({"ts": "2026-12-01T00:00:00+00:00", "action": ")") + (i % 2 ? "CLOSE" : "OPEN") +
            R"(", "side": "BUY", "pnl": )" + std::to_string(static_cast<int>(i % 7) - 3) +
            R"(, "strategy_id": "ema_macd", "ticket": )" + std::to_string(i) + "}\n";
  base::write_text(path, text);
  return path;
}

void BM_Backtest_Year(benchmark::State& state) {
  bench_root();
  const fs::path ledger = ledger_of(static_cast<std::size_t>(state.range(0)));
  const RuleParams p;
  for (auto _ : state) {
    BacktestStats s = backtest_strategy(defined_indicators(year(), p.ema_short, p.ema_long), p, ledger);
    benchmark::DoNotOptimize(s.score);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(kYearBars));
}
BENCHMARK(BM_Backtest_Year)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The same indicators in one plain pass, as a reference for the backtest's
// own cost.
void BM_PlainIndicatorLoop_Year(benchmark::State& state) {
  const BarTable& b = year();
  const std::size_t n = b.size();
  std::vector<double> es(n), el(n), rsi(n), atr(n), adx(n), up(n), lo(n);
  for (auto _ : state) {
    const double ks = 2.0 / 10, kl = 2.0 / 22, w = 1.0 / 14;
    double s = b.close[0], l = b.close[0], g = 0, ls = 0, a = b.high[0] - b.low[0], p = 0, m = 0, x = 0;
    bool seeded = false, dx_seeded = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) {
        s += ks * (b.close[i] - s);
        l += kl * (b.close[i] - l);
        const double d = b.close[i] - b.close[i - 1];
        const double tr = std::max({b.high[i] - b.low[i], std::fabs(b.high[i] - b.close[i - 1]),
                                    std::fabs(b.low[i] - b.close[i - 1])});
        const double up_move = std::max(b.high[i] - b.high[i - 1], 0.0), down = std::max(b.low[i - 1] - b.low[i], 0.0);
        if (!seeded) {
          g = d > 0 ? d : 0;
          ls = d < 0 ? -d : 0;
          p = up_move;
          m = down;
          seeded = true;
        } else {
          g += w * ((d > 0 ? d : 0) - g);
          ls += w * ((d < 0 ? -d : 0) - ls);
          p += w * (up_move - p);
          m += w * (down - m);
        }
        a += w * (tr - a);
        const double pdi = 100 * p / a, mdi = 100 * m / a, dx = 100 * std::fabs(pdi - mdi) / (pdi + mdi);
        x = dx_seeded ? x + w * (dx - x) : dx;
        dx_seeded = true;
      }
      es[i] = s;
      el[i] = l;
      rsi[i] = ls != 0 ? 100 - 100 / (1 + g / ls) : 50;
      atr[i] = a;
      adx[i] = x;
      if (i >= 19) {
        double sum = 0, ss = 0;
        for (std::size_t k = i - 19; k <= i; ++k) sum += b.close[k];
        const double mean = sum / 20;
        for (std::size_t k = i - 19; k <= i; ++k) ss += (b.close[k] - mean) * (b.close[k] - mean);
        const double sd = std::sqrt(ss / 19);
        up[i] = mean + 2 * sd;
        lo[i] = mean - 2 * sd;
      }
    }
    benchmark::DoNotOptimize(up.data());
    benchmark::DoNotOptimize(adx.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(n));
}
BENCHMARK(BM_PlainIndicatorLoop_Year)->Unit(benchmark::kMillisecond);

// One trial: the cross-validation of one parameter map (three prefixes).
void BM_BayesianTrial_Month(benchmark::State& state) {
  bench_root();
  const BayesianOptimizer opt(month());
  const Json params{{"ema_short", 12}, {"ema_long", 30}, {"sl_atr", 1.5}, {"tp_atr", 2.5}};
  for (auto _ : state) benchmark::DoNotOptimize(opt.cross_validate(params));
}
BENCHMARK(BM_BayesianTrial_Month)->Unit(benchmark::kMillisecond);

// A whole study of 200 trials on 30 days of bars; trials per second.
void BM_BayesianStudy_Month(benchmark::State& state) {
  bench_root();
  BayesianStudyParams s;
  s.n_trials = 200;
  for (auto _ : state) {
    auto result = BayesianOptimizer(month(), s).optimize();
    benchmark::DoNotOptimize(result.second.trials.size());
  }
  state.SetItemsProcessed(state.iterations() * s.n_trials);
}
BENCHMARK(BM_BayesianStudy_Month)->Unit(benchmark::kMillisecond)->Iterations(2);

// The estimator's proposal with 200 finished trials.
void BM_Proposal_At200(benchmark::State& state) {
  const auto& ranges = default_param_ranges();
  std::mt19937_64 rng(3);
  std::vector<Trial> done;
  for (int i = 0; i < 200; ++i) {
    Trial t;
    t.number = i;
    for (const auto& r : ranges) t.cells.push_back(static_cast<int>(rng() % static_cast<unsigned>(r.cells())));
    t.value = static_cast<double>(rng() % 1000);
    done.push_back(std::move(t));
  }
  ParzenEstimator estimator(ranges, 42, 30);
  for (auto _ : state) benchmark::DoNotOptimize(estimator.propose(done));
}
BENCHMARK(BM_Proposal_At200)->Unit(benchmark::kMicrosecond);

}  // namespace
