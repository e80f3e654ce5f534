// The bounded JSON reader against the plain parser: an object with many keys
// (the ordered JSON type finds each key by a scan, so the plain parse grows
// with the square of the keys; the bounded reader stays linear), a snapshot
// shaped like the advisor's, and the refusal of a 200,000-key document.
#include <benchmark/benchmark.h>

#include "base/bounded_json.hpp"

using namespace pelmora;

namespace {

std::string wide_object(long keys) {
  std::string text = "{";
  for (long i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

std::string snapshot(int bars) {
  std::string text = R"({"symbol": "XAUUSD", "bid": 2345.1, "ask": 2345.4, "bars": [)";
  for (int i = 0; i < bars; ++i)
    text += std::string(i ? "," : "") + R"({"time": )" + std::to_string(1700000000 + i * 300) +
            R"(, "open": 2345.5, "high": 2346.0, "low": 2344.9, "close": 2345.7, "tick_volume": 120})";
  return text + "]}";
}

void BM_PlainParseWideObject(benchmark::State& state) {
  const std::string text = wide_object(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
}
BENCHMARK(BM_PlainParseWideObject)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_BoundedParseWideObject(benchmark::State& state) {
  const std::string text = wide_object(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(base::parse_bounded_json(text));
}
BENCHMARK(BM_BoundedParseWideObject)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PlainParseSnapshot(benchmark::State& state) {
  const std::string text = snapshot(500);
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
}
BENCHMARK(BM_PlainParseSnapshot)->Unit(benchmark::kMicrosecond);

void BM_BoundedParseSnapshot(benchmark::State& state) {
  const std::string text = snapshot(500);
  for (auto _ : state) benchmark::DoNotOptimize(base::parse_bounded_json(text));
}
BENCHMARK(BM_BoundedParseSnapshot)->Unit(benchmark::kMicrosecond);

void BM_BoundedRefuses200000Keys(benchmark::State& state) {
  const std::string text = wide_object(200000);
  for (auto _ : state) benchmark::DoNotOptimize(base::parse_bounded_json(text));
}
BENCHMARK(BM_BoundedRefuses200000Keys)->Unit(benchmark::kMillisecond);

}  // namespace
