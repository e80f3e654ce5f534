// The market reading of one decision cycle: one four-dimension
// classification of 500 M5 bars (typed, and from the bar maps a snapshot
// carries), and one resolution of the unified market context from a full
// agent context and a 500-bar snapshot. The session reading runs the
// classifier up to nine times per cycle, so its figure counts ninefold there.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "app/services.hpp"
#include "base/env.hpp"
#include "market/market_context.hpp"
#include "market/regime_classifier.hpp"

using namespace pelmora;
namespace fs = std::filesystem;

namespace {

// The blackboard the classifier reads lives under a temporary folder, never
// in the source tree.
struct MarketBenchFolder {
  fs::path root;
  MarketBenchFolder() {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    base::set_env("HOME", (root / "home").string());
    base::set_env("PELMORA_APP_DIR", (root / "app").string());
    fs::create_directories(root / "home");
    fs::create_directories(root / "app");
    // The strategy contracts answer `allowed_strategies`, as in the engine.
    app::install_services();
  }
  ~MarketBenchFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const MarketBenchFolder& folder() {
  static const MarketBenchFolder f;
  return f;
}

Json random_walk_maps(int count) {
  std::mt19937 rng(11);
  std::normal_distribution<double> step(0.0, 1.5);
  std::uniform_real_distribution<double> volume(100.0, 500.0);
  Json bars = Json::array();
  double close = 2350.0;
  for (int i = 0; i < count; ++i) {
    const double open = close;
    close += step(rng);
    bars.push_back(Json{{"time", 1'800'000'000 + 300 * i},
                        {"open", open},
                        {"high", std::max(open, close) + std::abs(step(rng)) * 0.5},
                        {"low", std::min(open, close) - std::abs(step(rng)) * 0.5},
                        {"close", close},
                        {"tick_volume", std::floor(volume(rng))}});
  }
  return bars;
}

const Json& maps500() {
  static const Json bars = random_walk_maps(500);
  return bars;
}

}  // namespace

static void BM_ClassifyRegime500Bars(benchmark::State& state) {
  folder();
  const indicators::Bars bars = indicators::bars_from_json_lenient(maps500());
  for (auto _ : state) {
    auto r = market::classify_regime(bars, "LONDON", "RANGING", 0, 0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ClassifyRegime500Bars)->Unit(benchmark::kMicrosecond);

static void BM_ClassifyRegime500BarMaps(benchmark::State& state) {
  folder();
  for (auto _ : state) {
    auto r = market::classify_regime(maps500(), "LONDON", "RANGING", 0, 0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ClassifyRegime500BarMaps)->Unit(benchmark::kMicrosecond);

static void BM_ResolveUnifiedMarketContext(benchmark::State& state) {
  folder();
  const Json classification = market::classify_regime(maps500(), "LONDON").to_json();
  const Json agent{{"regime_classification", classification},
                   {"interpreter",
                    {{"market_structure", "RANGING"}, {"regime_subtype", "ASIA_NOISE"},
                     {"execution_advice", "ALLOW_FOLLOW"}, {"counter_trend_risk", "LOW"}}},
                   {"macro", {{"direction", "LONG"}, {"macro_authority", "SOFT_BIAS"}}},
                   {"session_profile", {{"mode", "NORMAL"}}},
                   {"m1_loosening", {{"loosening", true}, {"direction", "BULLISH"}, {"confidence", 0.6}}},
                   {"suppressed_strategy_intents",
                    Json::array({{{"strategy_family", "trend"}, {"intended_side", "BUY"}}})}};
  const Json request{{"timeframe", "M5"}, {"ai_trade_plan", {{"regime", "RANGING"}, {"timeframe", "M5"}}}};
  const Json snapshot{{"bars", maps500()}, {"timeframe", "M5"}};
  for (auto _ : state) {
    auto ctx = market::resolve_unified_market_context(agent, request, snapshot);
    benchmark::DoNotOptimize(ctx);
  }
  market::reset_loosening_state();
}
BENCHMARK(BM_ResolveUnifiedMarketContext)->Unit(benchmark::kMicrosecond);
