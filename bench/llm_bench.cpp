// One role-routed model call against a fake provider on 127.0.0.1 that
// answers at once: the settings reads (roles, bindings, providers), the
// request over loopback, the reply's parse and the metric. Each call is
// timed on its own; the counters give the median and the 95th percentile in
// milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/json.hpp"
#include "core/app_paths.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"
#include "support/fake_http_server.hpp"

using namespace pelmora;

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

void BM_CallAgentLlm(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("llm_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "app" / "config");
  fs::create_directories(root / "home");
  ::setenv("PELMORA_APP_DIR", (root / "app").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  core::reset_app_dir_cache();

  testing::FakeHttpServer fake;
  fake.set_response("/v1/chat/completions",
                    {200, R"({"choices": [{"message": {"role": "assistant", "content": " {\"bias\": \"NEUTRAL\"} "}}]})"});
  write(root / "app/config/llm_providers.json",
        Json{{"providers", Json{{"fake", Json{{"baseUrl", fake.base_url() + "/v1"},
                                             {"api", "openai-completions"},
                                             {"apiKey", "sk-bench-0123456789"},
                                             {"models", Json::array({Json{{"id", "m"}}})}}}}}}
            .dump(2));
  write(root / "app/config/agent_models.json",
        Json::array({Json{{"role", "趋势分析师"}, {"model", "fake/m"}, {"temperature", 0.2}}}).dump(2));

  llm::call_agent_llm(llm::ROLE_TREND_ANALYST, "system", "warm up");  // the once-per-process model sync
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = llm::call_agent_llm(llm::ROLE_TREND_ANALYST, "system", "user prompt");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (r.degraded) state.SkipWithError(r.degraded_reason.c_str());
    benchmark::DoNotOptimize(r);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
  fs::remove_all(root);
}
BENCHMARK(BM_CallAgentLlm)->Unit(benchmark::kMillisecond)->Iterations(2000);

}  // namespace
