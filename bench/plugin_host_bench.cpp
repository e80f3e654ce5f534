// Cost of one on_market_snapshot round trip through the plug-in host
// (request line out, Python call, reply line back), with a small snapshot
// and with 200 bars of history; one audit of a generated plug-in source
// of 300 lines (a fresh host started, the source parsed and outlined there,
// the audit's steps run over the outline); a sandbox run of a generated
// plug-in through the host over 5,000 and 10,000 bars (the host keeps the
// run's bars, so each step sends one bar: the time grows with the bars, goal
// at least 2,000 bars a second); and one arena tournament of three generated
// plug-ins on 5,000 bars.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "authoring/code_generator.hpp"
#include "authoring/plugin_audit.hpp"
#include "authoring/strategy_arena.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "strategy/dynamic_registry.hpp"
#include "strategy/plugin_files.hpp"
#include "strategy/plugin_host_client.hpp"
#include "strategy/sandbox.hpp"

using namespace pelmora;
using namespace pelmora::strategy;

namespace {

// The plug-in does next to no work of its own, so the round trip dominates the measurement.
// Putting the last close into the reason makes the reply depend on the bars sent: with 200 bars it
// is 2199.5. The empty check matters for the run with no history, which answers 0.0.
const char* kPlugin = R"PY(
from strategy_sdk import StrategyPlugin, StrategyManifest, StrategyIntent
class Bench(StrategyPlugin):
    def __init__(self, params): pass
    def manifest(self): return StrategyManifest("bench", "Bench", "1", "signal", "strategies.bench")
    def initialize(self, ctx): pass
    def on_market_snapshot(self, s):
        close = s.bars[-1]["close"] if s.bars else 0.0
        return StrategyIntent("bench", "1", "r", "i", "HOLD", "BUY", 0.1, reason=str(close))
    def on_risk_check(self, i, p): return None
    def shutdown(self): pass
)PY";

// A non-blank PELMORA_PLUGIN_HOST wins. Otherwise the path is derived from the running executable,
// two levels up: build/bench/x gives build/src/app/pelmora-plugin-host, so moving the binary
// within the build tree breaks the lookup. If the link cannot be read, self is empty and the
// result is a path relative to the working folder.
std::string host_path() {
  if (auto v = base::get_env_nonblank("PELMORA_PLUGIN_HOST")) return *v;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "src" / "app" / "pelmora-plugin-host").string();
}

// The host is started and the snapshot filled before the loop, so neither start-up nor bar
// building counts towards the round trip.
void BM_PluginHostSnapshotRoundTrip(benchmark::State& state) {
  PluginHostOptions o;
  o.host_path = host_path();
  auto p = PluginHostClient::start("strategies.bench", kPlugin, Json::object(), o);
  MarketSnapshot s;
  s.symbol = "XAUUSD";
  s.timeframe = "M5";
  // Times are in milliseconds, 300,000 apart for five minutes, and need the 64-bit type. An
  // argument of 0 leaves the history empty.
  for (long long i = 0; i < state.range(0); ++i)
    s.bars.push_back({{"time", 1700000000000LL + i * 300000}, {"open", 2000.0 + i}, {"high", 2001.0 + i},
                      {"low", 1999.0 + i}, {"close", 2000.5 + i}, {"tick_volume", 100}});
  for (auto _ : state) benchmark::DoNotOptimize(p->on_market_snapshot(s));
}
BENCHMARK(BM_PluginHostSnapshotRoundTrip)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_PluginSourceAudit(benchmark::State& state) {
  authoring::StrategyCodeGenerator gen;
  std::string body = authoring::fallback_body(authoring::FallbackBody::default_ma);
  std::string source = gen.render_source("bench_audit", "Bench audit", "A generated strategy", body);
  // Grows the source to at least 300 lines. The comma joins two steps in a fixed order: put one
  // more assignment in front of the body, then render everything again. Rendering from the body,
  // rather than appending to the finished text, passes the added lines through the generator like
  // the rest.
  for (int i = 0; std::count(source.begin(), source.end(), '\n') < 300; ++i)
    body = "level_" + std::to_string(i) + " = float(" + std::to_string(i) + ") * 0.5\n" + body,
    source = gen.render_source("bench_audit", "Bench audit", "A generated strategy", body);
  PluginHostOptions o;
  o.host_path = host_path();
  for (auto _ : state) {
    auto errors = authoring::audit_plugin_source(source, o);
    if (!errors.empty()) state.SkipWithError(errors.front().c_str());
    benchmark::DoNotOptimize(errors);
  }
  // Reports the real line count, since the loop above only sets a lower limit.
  state.counters["lines"] = static_cast<double>(std::count(source.begin(), source.end(), '\n'));
}
BENCHMARK(BM_PluginSourceAudit)->Unit(benchmark::kMillisecond);

// M5 bars swinging around 2400 on a slow wave with faster ripples.
Json swinging(long long n) {
  // Deterministic, so every run sees the same prices. The slow wave repeats about every 57 bars
  // and the ripple about every 14, and closes stay within 16 of 2400. Each bar opens at the
  // previous close: bar 0 opens and closes at 2400.0, with a high of 2401.5 and a low of 2398.5.
  Json bars = Json::array();
  double prev = 2400.0;
  for (long long i = 0; i < n; ++i) {
    const double close = 2400.0 + 12.0 * std::sin(i / 9.0) + 4.0 * std::sin(i / 2.3);
    bars.push_back({{"time", 1700000000000LL + i * 300000}, {"open", prev}, {"high", std::max(prev, close) + 1.5},
                    {"low", std::min(prev, close) - 1.5}, {"close", close}});
    prev = close;
  }
  return bars;
}

void BM_SandboxRunThroughHost(benchmark::State& state) {
  authoring::StrategyCodeGenerator gen;
  const std::string source = gen.render_source("bench_run", "Bench run", "A generated strategy",
                                               authoring::fallback_body(authoring::FallbackBody::default_ma));
  const Json bars = swinging(state.range(0));
  PluginHostOptions o;
  o.host_path = host_path();
  long long trades = 0;
  for (auto _ : state) {
    // Each iteration gets a fresh host, so no bars kept from the previous run carry over; the
    // pause keeps the cost of starting it out of the result.
    state.PauseTiming();
    auto plugin = PluginHostClient::start("strategies.bench_run", source, Json::object(), o);
    state.ResumeTiming();
    StrategySandbox box(plugin, bars);
    const Json report = box.run();
    trades = report["total_trades"].get<long long>();
  }
  // The library divides this total by the elapsed time. For 5,000 bars and two iterations the
  // total is 10,000, so a run of 4 seconds would show 2,500 bars a second.
  state.counters["bars_per_s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["trades"] = static_cast<double>(trades);
}
// Wall-clock time is needed because much of the work happens in the host process, which this
// process's CPU time would not include.
BENCHMARK(BM_SandboxRunThroughHost)->Arg(5000)->Arg(10000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ArenaTournament(benchmark::State& state) {
  // A writable array, not a pointer to a literal, because mkdtemp changes it in place.
  char pattern[] = "/tmp/pelmora-arena-bench-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (!dir) {
    state.SkipWithError("no temporary folder");
    return;
  }
  ::setenv("PELMORA_APP_DIR", dir, 1);
  ::setenv("PELMORA_PLUGIN_HOST", host_path().c_str(), 1);
  // The environment is set first, then the cached folder dropped, and only then are the loader,
  // the plug-in files and the registry set up, so that they all work from the temporary folder.
  core::reset_app_dir_cache();
  install_plugin_host_loader();
  authoring::StrategyCodeGenerator gen;
  const std::vector<std::pair<std::string, authoring::FallbackBody>> plugins = {
      {"bench_ma", authoring::FallbackBody::default_ma},
      {"bench_breakout", authoring::FallbackBody::breakout},
      {"bench_volume", authoring::FallbackBody::volume}};
  std::vector<std::string> ids;
  std::filesystem::create_directories(std::filesystem::path(dir) / "strategies");
  // Each plug-in is a pair of files sharing the id as their stem, such as bench_ma.py and
  // bench_ma.manifest.json. The same id goes to the tournament, so the names must stay in step.
  for (const auto& [id, body] : plugins) {
    base::atomic_write_text(std::filesystem::path(dir) / "strategies" / (id + ".py"),
                            gen.render_source(id, id, id, authoring::fallback_body(body)));
    write_plugin_manifest(std::filesystem::path(dir) / "strategies" / (id + ".manifest.json"), gen.manifest_for(id, id));
    ids.push_back(id);
  }
  DynamicStrategyRegistry registry;
  const Json bars = swinging(5000);
  for (auto _ : state) {
    // The arena is new for each iteration but borrows the registry by address, so the registry
    // must be declared outside the loop and outlive it.
    authoring::StrategyArena arena({}, &registry);
    const Json report = arena.run_tournament(bars, ids);
    if (report.contains("error")) state.SkipWithError(report["error"].get<std::string>().c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ArenaTournament)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
