// One role-routed model call against a fake provider on 127.0.0.1 that
// answers at once: the settings reads (roles, bindings, providers), the
// request over loopback, the reply's parse and the metric. Each call is
// timed on its own; the counters give the median and the 95th percentile in
// milliseconds.
//
// One Commander call with its three perspectives against the same kind of
// fake, on a learning store of 20,000 trades and 5,000 judgments: prompt
// building, the contexts, the votes, locks, calibration, meta override and
// the recording of votes and judgment.
#include <benchmark/benchmark.h>

#include "bench_short.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/json.hpp"
#include "core/app_paths.hpp"
#include "learning_seed.hpp"
#include "llm/commander_client.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"
#include "support/fake_http_server.hpp"

using namespace pelmora;

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and a
  // reader started afterwards finds the whole text.
  std::ofstream(p) << text;
}

void BM_CallAgentLlm(benchmark::State& state) {
  // The process id keeps two runs at the same time out of each other's folder.
  const fs::path root = fs::temp_directory_path() / ("llm_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "app" / "config");
  fs::create_directories(root / "home");
  ::setenv("PELMORA_APP_DIR", (root / "app").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  // Both benchmarks run in one process with different folders, so a folder remembered from before
  // the variables changed must not be used here.
  core::reset_app_dir_cache();

  testing::FakeHttpServer fake;
  // The content is JSON inside a JSON string: the raw literal keeps the backslashes, which the
  // reply's parser removes before the inner object can be read. The blanks around that object are
  // part of the content too.
  fake.set_response("/v1/chat/completions",
                    {200, R"({"choices": [{"message": {"role": "assistant", "content": " {\"bias\": \"NEUTRAL\"} "}}]})"});
  // The address comes from the running fake, so the server has to exist before this file is
  // written. The base ends in /v1, while the fake answers under /v1/chat/completions.
  write(root / "app/config/llm_providers.json",
        Json{{"providers", Json{{"fake", Json{{"baseUrl", fake.base_url() + "/v1"},
                                             {"api", "openai-completions"},
                                             {"apiKey", "sk-bench-0123456789"},
                                             {"models", Json::array({Json{{"id", "m"}}})}}}}}}
            .dump(2));
  // The model is named by the provider's key and the model's id from the file above, so "fake" and
  // "m" must change in both places together.
  write(root / "app/config/agent_models.json",
        Json::array({Json{{"role", "趋势分析师"}, {"model", "fake/m"}, {"temperature", 0.2}}}).dump(2));

  llm::call_agent_llm(llm::ROLE_TREND_ANALYST, "system", "warm up");  // the once-per-process model sync
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = llm::call_agent_llm(llm::ROLE_TREND_ANALYST, "system", "user prompt");
    // The time is taken before the result is checked, so neither the check nor the growth of the
    // vector counts in the sample.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // A degraded result means the call did not go its normal way, and its time must not pass as a
    // valid figure.
    if (r.degraded) state.SkipWithError(r.degraded_reason.c_str());
    benchmark::DoNotOptimize(r);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    // Integer arithmetic picks the sample: of 2000 sorted times this is index 1900, and the median
    // is index 1000. With a single sample both are index 0.
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
  // The environment still names the removed folder afterwards, so a benchmark added to this
  // program has to set up its own, as the next one does.
  fs::remove_all(root);
}
// The count is fixed so that the library does not choose it, and the percentiles rest on a known
// number of samples.
BENCHMARK(BM_CallAgentLlm)->Unit(benchmark::kMillisecond)->Iterations(pelmora::bench::iterations(2000));

void BM_CommanderCall(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("commander_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "app" / "config");
  fs::create_directories(root / "home");
  ::setenv("PELMORA_APP_DIR", (root / "app").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  core::reset_app_dir_cache();

  testing::FakeHttpServer fake;
  // The fake has one answer for the path, so requests there get the same LONG vote at 0.7. Here
  // dump() escapes the inner JSON when it is placed as a string.
  const std::string reply = R"({"direction": "LONG", "confidence": 0.7, "reason": "trend intact"})";
  fake.set_response("/v1/chat/completions",
                    {200, Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", reply}}}}})}}
                              .dump()});
  write(root / "app/config/llm_providers.json",
        Json{{"providers", Json{{"fake", Json{{"baseUrl", fake.base_url() + "/v1"},
                                             {"api", "openai-completions"},
                                             {"apiKey", "sk-bench-0123456789"},
                                             {"models", Json::array({Json{{"id", "m"}}})}}}}}}
            .dump(2));
  write(root / "app/config/agent_models.json",
        Json::array({Json{{"role", "趋势分析师"}, {"model", "fake/m"}}}).dump(2));
  auto brain = std::make_shared<learning::TradingBrain>();
  // The rows go in before the guard receives the store and before any timing starts, so the cost
  // of seeding stays out of the samples.
  bench_support::seed_learning_store(*brain, 20000, 5000);
  core::LearningStoreGuard guard(brain);

  llm::CommanderRequest req;
  // The regime and the current session are names that the seeded trades also carry, so the history
  // holds rows for this market. Renaming one here without the seed tables would leave the request
  // without matching trades.
  req.session_data = Json{{"all_sessions",
                           {{"ASIA", {{"adx", 18.0}, {"direction", "NEUTRAL"}, {"score", 0.2}}},
                            {"LONDON", {{"adx", 26.0}, {"direction", "BULLISH"}, {"score", 1.4}}},
                            {"NEW_YORK", {{"adx", 22.0}, {"direction", "SLIGHTLY_BULLISH"}, {"score", 0.8}}}}},
                          {"overall_score", 1.6},
                          {"overall_direction", "BULLISH"},
                          {"regime", "WEAK_TREND"},
                          {"regime_detail", {{"confidence", 0.65}, {"flags", {"trend"}}}},
                          {"regime_aware_direction", "BULLISH"},
                          {"current_session", "LONDON"}};
  // Must stay equal to the regime in the session data above, or the request would describe two
  // different markets.
  req.current_regime = "WEAK_TREND";
  req.allow_short = true;
  llm::call_commander(req);  // warm up: the model sync, the connection per thread
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Json d = llm::call_commander(req);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // A reply without the key counts as not degraded; only a truthy value fails the case.
    if (base::json_truthy(d.value("degraded", Json(false)))) state.SkipWithError("the Commander fell back");
    benchmark::DoNotOptimize(d);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
  fs::remove_all(root);
}
// With 50 samples the 95th percentile is index 47, the third largest time, so a few slow calls
// move it easily.
BENCHMARK(BM_CommanderCall)->Unit(benchmark::kMillisecond)->Iterations(pelmora::bench::iterations(50));

}  // namespace
