// Order-intent identity and deduplication: the two steps every live order
// passes before anything is written.
#include <benchmark/benchmark.h>

#include "bridge/intent.hpp"

using pelmora::Json;
using namespace pelmora::bridge;

static void BM_GenerateIntentId(benchmark::State& state) {
  Json signal = {{"signal_id", "sig_20270115_080000"}, {"strategy_id", "ema_macd"}, {"action", "open"},
                 {"side", "buy"},  {"entry_price", 2650.123}, {"volume_lots", 0.1}, {"created_ts", 1700000000.5}};
  for (auto _ : state) benchmark::DoNotOptimize(generate_intent_id(signal));
}
BENCHMARK(BM_GenerateIntentId);

// A fresh intent checked and completed against a store already holding
// `range(0)` completed intents (every check also sweeps expired entries).
static void BM_IntentStoreCheck(benchmark::State& state) {
  IntentStore store;
  const int held = static_cast<int>(state.range(0));
  for (int i = 0; i < held; ++i) {
    std::string id = "held_" + std::to_string(i);
    store.try_start(id);
    store.complete(id, Json{{"status", "FILLED"}});
  }
  long long n = 0;
  Json report = {{"status", "FILLED"}, {"reason", "ORDER_FILLED"}};
  for (auto _ : state) {
    std::string id = "new_" + std::to_string(n++);
    auto [start, cached] = store.try_start(id);
    benchmark::DoNotOptimize(start);
    store.complete(id, report, /*cache_result=*/false);
  }
}
BENCHMARK(BM_IntentStoreCheck)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// The duplicate answer: a completed intent asked again.
static void BM_IntentStoreDuplicate(benchmark::State& state) {
  IntentStore store;
  for (int i = 0; i < 100; ++i) {
    std::string id = "held_" + std::to_string(i);
    store.try_start(id);
    store.complete(id, Json{{"status", "FILLED"}, {"ticket", i}});
  }
  for (auto _ : state) benchmark::DoNotOptimize(store.try_start("held_50"));
}
BENCHMARK(BM_IntentStoreDuplicate);
