// Cost of one on_market_snapshot round trip through the plug-in host
// (request line out, Python call, reply line back), with a small snapshot
// and with 200 bars of history; and one audit of a generated plug-in source
// of 300 lines (a fresh host started, the source parsed and outlined there,
// the audit's steps run over the outline).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "authoring/code_generator.hpp"
#include "authoring/plugin_audit.hpp"
#include "base/env.hpp"
#include "strategy/plugin_host_client.hpp"

using namespace pelmora;
using namespace pelmora::strategy;

namespace {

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

std::string host_path() {
  if (auto v = base::get_env_nonblank("PELMORA_PLUGIN_HOST")) return *v;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "src" / "app" / "pelmora-plugin-host").string();
}

void BM_PluginHostSnapshotRoundTrip(benchmark::State& state) {
  PluginHostOptions o;
  o.host_path = host_path();
  auto p = PluginHostClient::start("strategies.bench", kPlugin, Json::object(), o);
  MarketSnapshot s;
  s.symbol = "XAUUSD";
  s.timeframe = "M5";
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
  state.counters["lines"] = static_cast<double>(std::count(source.begin(), source.end(), '\n'));
}
BENCHMARK(BM_PluginSourceAudit)->Unit(benchmark::kMillisecond);

}  // namespace
