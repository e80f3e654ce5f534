// The market reading of one decision cycle: one four-dimension
// classification of 500 M5 bars (typed, and from the bar maps a snapshot
// carries), one resolution of the unified market context from a full agent
// context and a 500-bar snapshot, one load of the agent decision contract
// with its four files present (contract, today's direction day file,
// interpreter override, dashboard policy), and one session reading on 200
// bars. The session reading runs the classifier up to nine times and caches
// nothing: it is timed whole through the market-context services (a fake bar
// source, no quote to be had, no snapshot for the correlation signal), and
// on given inputs alone. Also one GARCH(1,1)-t fit on the 199 returns of 200
// bars (the volatility regime fits about once per five minutes for the whole
// installation).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "core/data_layer.hpp"
#include "market/agent_decision_contract.hpp"
#include "market/direction_registry.hpp"
#include "market/garch_volatility.hpp"
#include "market/bar_source.hpp"
#include "market/context_services.hpp"
#include "market/market_context.hpp"
#include "market/regime_classifier.hpp"
#include "market/session_analyzer.hpp"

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
    // No public quote here: the session reading takes the last close.
    base::write_text(root / "app" / "app_config.json", R"({"public_quote_base_url": "http://127.0.0.1:9"})");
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

// The forming bar moves on every call, as on a live tick: each call
// classifies anew.
static void BM_ClassifyRegime500Bars(benchmark::State& state) {
  folder();
  indicators::Bars bars = indicators::bars_from_json_lenient(maps500());
  const double close = bars.back().close;
  long long tick = 0;
  for (auto _ : state) {
    bars.back().close = close + 1e-6 * static_cast<double>(++tick);
    auto r = market::classify_regime(bars, "LONDON", "RANGING", 0, 0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ClassifyRegime500Bars)->Unit(benchmark::kMicrosecond);

// The same bars again, as on a cycle while no bar moves.
static void BM_ClassifyRegime500BarsUnmoved(benchmark::State& state) {
  folder();
  const indicators::Bars bars = indicators::bars_from_json_lenient(maps500());
  for (auto _ : state) {
    auto r = market::classify_regime(bars, "LONDON", "RANGING", 0, 0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ClassifyRegime500BarsUnmoved)->Unit(benchmark::kMicrosecond);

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

static void BM_LoadAgentDecisionContract(benchmark::State& state) {
  folder();
  const double now = base::now_epoch();
  market::MacroDirectionDecision decision;
  decision.direction = "LONG";
  decision.reason = "dollar index rolling over";
  decision.confidence = 0.72;
  decision.indicators = Json{{"dxy_change", -0.35}, {"us10y", 4.1}};
  market::save_agent_direction(decision);  // day file, mirror and contract macro
  market::update_interpreter_contract(Json{{"market_structure", "BULLISH_TREND"},
                                           {"dominant_direction", "BULLISH"},
                                           {"buy_multiplier", 1.1},
                                           {"sell_multiplier", 0.6},
                                           {"timestamp", now},
                                           {"valid_until", now + 30}});
  base::atomic_write_json(core::data_dir() / "agent_signal_override.json",
                          Json{{"market_structure", "RANGING"}, {"timestamp", now}, {"valid_until", now + 30}});
  base::atomic_write_json(core::data_dir().parent_path() / "config" / "strategy_market_state.json",
                          Json{{"decision_policy", {{"execution", {{"min_confidence", 0.2}}}}},
                               {"strategies", Json::array()}});
  for (auto _ : state) {
    auto contract = market::load_agent_decision_contract();
    benchmark::DoNotOptimize(contract);
  }
}
BENCHMARK(BM_LoadAgentDecisionContract)->Unit(benchmark::kMicrosecond);

namespace {

void BM_GarchFit199Returns(benchmark::State& state) {
  std::mt19937_64 rng(7);
  std::student_t_distribution<double> t(6.0);
  const double scale = std::sqrt(4.0 / 6.0);
  std::vector<double> returns;
  double sigma2 = 0.01, prev = 0.0;
  for (int i = 0; i < 199; ++i) {
    sigma2 = 0.001 + 0.08 * prev * prev + 0.9 * sigma2;
    prev = std::sqrt(sigma2) * t(rng) * scale;
    returns.push_back(prev);
  }
  double mean = 0.0;
  for (double r : returns) mean += r;
  mean /= static_cast<double>(returns.size());
  for (double& r : returns) r -= mean;
  market::StudentTGarchEstimator estimator;
  for (auto _ : state) benchmark::DoNotOptimize(estimator.fit(returns));
}

}  // namespace
BENCHMARK(BM_GarchFit199Returns)->Unit(benchmark::kMillisecond);
namespace {
// The advisor's last 200 M5 bars, without the advisor.
struct FakeBarSource : market::BarSource {
  Json bars;
  Json read_bars_from_ea(int count, double, std::string_view, std::string_view) override {
    Json out(bars.end() - std::min<std::ptrdiff_t>(count, static_cast<std::ptrdiff_t>(bars.size())), bars.end());
    return out;
  }
};
}  // namespace

static void BM_AnalyzeAllSessions200Bars(benchmark::State& state) {
  folder();
  auto source = std::make_shared<FakeBarSource>();
  source->bars = random_walk_maps(200);
  market::BarSourceGuard guard(source);
  for (auto _ : state) {
    auto a = market::analyze_all_sessions();
    benchmark::DoNotOptimize(a);
  }
  if (market::analyze_all_sessions().value("bars_used", 0) != 200) state.SkipWithError("no session reading");
}
BENCHMARK(BM_AnalyzeAllSessions200Bars)->Unit(benchmark::kMillisecond);

static void BM_SessionReadingFromInputs200Bars(benchmark::State& state) {
  folder();
  market::SessionInputs in;
  in.quote = std::make_pair(2350.1, 2350.4);
  in.bars = random_walk_maps(200);
  for (auto _ : state) {
    auto a = market::session_analysis_from(in);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_SessionReadingFromInputs200Bars)->Unit(benchmark::kMillisecond);
