// Routing: the market-context cache (a hit costs one fingerprint and one
// copy; a miss a full resolution), the rank and selection of candidates, and
// the snapshot's bars step.
#include <benchmark/benchmark.h>

#include <cmath>

#include "base/json.hpp"
#include "routing/market_context_cache.hpp"
#include "routing/route_candidates.hpp"
#include "routing/routed_snapshot.hpp"
#include "routing/snapshot_bars.hpp"

namespace {

using pelmora::Json;

// Times three routing steps on fixed JSON inputs built once per benchmark, before the timed loop.
// The hit and miss cases send the same agent context and request through one cached resolver and
// differ only in how the snapshot varies between calls. Snapshots are bars 300 seconds apart whose
// closes follow a sine around 2400, except that the last bar takes the given close, so two
// snapshots of equal length differ in that bar alone. The other two cases time candidate ranking
// with selection, and bar normalisation.
Json bench_snapshot(int n, double last_close) {
  Json bars = Json::array();
  for (int i = 0; i < n; ++i) {
    const double close = i + 1 == n ? last_close : 2400.0 + std::sin(i / 3.0);
    bars.push_back(Json{{"time", 1800000000 + 300 * i},
                        {"open", close - 0.2},
                        {"high", close + 0.5},
                        {"low", close - 0.5},
                        {"close", close}});
  }
  return Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}, {"bars", bars}};
}

Json bench_agent_context() {
  return Json{{"regime", "WEAK_TREND"},
              {"regime_confidence", 0.7},
              {"regime_classification", {{"regime", "WEAK_TREND"}, {"confidence", 0.7}, {"flags", {"adx=30"}}}},
              {"macro", {{"direction", "LONG"}, {"state", "FRESH"}}},
              {"interpreter", {{"execution_advice", "ALLOW_FOLLOW"}, {"market_structure", "TREND_UP"}}}};
}

void BM_MarketContextCacheHit(benchmark::State& state) {
  pelmora::routing::reset_market_context_cache();
  const Json ctx = bench_agent_context();
  const Json request = Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}};
  const Json snap = bench_snapshot(160, 2401.0);
  // Fills the cache after the reset, so even the first timed call finds an entry for these same
  // inputs.
  pelmora::routing::_resolve_market_context_cached(ctx, request, snap);
  for (auto _ : state) benchmark::DoNotOptimize(pelmora::routing::_resolve_market_context_cached(ctx, request, snap));
}
BENCHMARK(BM_MarketContextCacheHit);

void BM_MarketContextCacheMiss(benchmark::State& state) {
  const Json ctx = bench_agent_context();
  const Json request = Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}};
  Json a = bench_snapshot(160, 2401.0), b = bench_snapshot(160, 2401.5);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    // Alternates a, b, a, and so on, so no call repeats the snapshot of the one before. This gives
    // misses only while the cache does not keep both results.
    benchmark::DoNotOptimize(pelmora::routing::_resolve_market_context_cached(ctx, request, flip ? a : b));
  }
}
BENCHMARK(BM_MarketContextCacheMiss);

void BM_RankAndSelect(benchmark::State& state) {
  const pelmora::routing::StrategyIds ids{"ema_macd", "rsi_extreme", "composite", "wyckoff", "boll_band",
                                          "key_level", "grid_osc", "adx_breakout", "pullback_fade"};
  Json rows = Json::array();
  // Rows 0, 3 and 6 are ineligible. The top score, 0.6 at row 6 (grid_osc), is one of them, so the
  // best eligible row is key_level with 0.5.
  for (std::size_t i = 0; i < ids.size(); ++i)
    rows.push_back(Json{{"instance_id", "i" + std::to_string(i)},
                        {"strategy_id", ids[i]},
                        {"eligible", i % 3 != 0},
                        {"final_score", 0.1 * static_cast<double>(i % 7)},
                        {"health_score", 0.5},
                        {"signal_score", 0.5}});
  for (auto _ : state) {
    const auto ranked = pelmora::routing::_rank_route_candidate_ids(ids, "range");
    benchmark::DoNotOptimize(pelmora::routing::_select_route_order_strategy(ranked, rows));
  }
}
BENCHMARK(BM_RankAndSelect);

// The cycle's bars step on an advisor snapshot of 300 bars: normalised,
// stored back, the last 160 returned (the loading does it three times).
void BM_EnsureSnapshotBars300(benchmark::State& state) {
  const Json snap = bench_snapshot(300, 2401.0);
  for (auto _ : state) {
    // The step writes its bars back into the snapshot, so each iteration starts from a new copy;
    // the time of that copy is part of the result.
    Json work = snap;
    benchmark::DoNotOptimize(pelmora::routing::_ensure_snapshot_bars(work, "XAUUSD", 50, 160));
  }
}
BENCHMARK(BM_EnsureSnapshotBars300)->Unit(benchmark::kMicrosecond);

}  // namespace
