// The learning store on a busy installation's database: 20,000 closed
// trades and 5,000 Commander judgments in a temporary application folder.
//  - `record_trade` of a new closed trade with every identity filled, so all
//    of its duplicate look-ups run before the insert and its commit;
//  - each question the trading path asks per signal or per cycle:
//    arbitration's performance multiplier (a strategy in a regime), the risk
//    manager's and dispatch's avoidance rules (a lessons table of 40 rules,
//    8 applied), the edge sizer's `query_win_rate` (strategy and regime),
//    the position book's composite win rate (regime, session, agent
//    direction) and a threshold read (`get_threshold`).
// Goals: `record_trade` median <= 1 ms, each question's median <= 0.5 ms.
// And one ring-2 run of the learning rings (patterns, lessons, factors with
// their out-of-sample check and decay, the drift audit, hypotheses, the
// knowledge base's pages and index written to disk) on a store of 1,000
// trades, the sample the analyses read: goal <= 500 ms.
#include <benchmark/benchmark.h>

#include "bench_short.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "learning/learning_rings.hpp"
#include "learning_seed.hpp"

using namespace pelmora;
namespace fs = std::filesystem;

namespace {

struct SeededStore {
  fs::path root;
  std::shared_ptr<learning::TradingBrain> brain;
  SeededStore() {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-learning-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    base::set_env("HOME", (root / "home").string());
    base::set_env("PELMORA_APP_DIR", (root / "app").string());
    core::reset_app_dir_cache();
    brain = std::make_shared<learning::TradingBrain>();
    bench_support::seed_learning_store(*brain, 20'000, 5'000);
    auto& db = brain->connection();
    db.exec(
        "CREATE TABLE IF NOT EXISTS loss_lessons (id INTEGER PRIMARY KEY AUTOINCREMENT, lesson_type TEXT UNIQUE, "
        "conditions TEXT, loss_count INTEGER, win_rate REAL, avoidance_rule TEXT, action TEXT, applied INTEGER "
        "DEFAULT 0, applied_at TEXT DEFAULT '')");
    for (int i = 0; i < 40; ++i)
      db.exec("INSERT INTO loss_lessons (lesson_type, conditions, loss_count, win_rate, action, applied) VALUES ('L" +
              std::to_string(i) + R"(', '[{"feature": "regime", "op": "==", "value": "RANGING"}]', 12, 0.)" +
              std::to_string(10 + i) + ", 'reduce_size', " + (i % 5 == 0 ? "1" : "0") + ")");
  }
  ~SeededStore() {
    brain.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

SeededStore& store() {
  static SeededStore s;
  return s;
}

void BM_RecordTrade(benchmark::State& state) {
  auto& brain = *store().brain;
  static int serial = 0;
  for (auto _ : state) {
    ++serial;
    const std::string id = "bench-" + std::to_string(serial);
    const Json entry{{"ticket", 900000 + serial}, {"decision_id", id},  {"signal_id", id},
                     {"opened_at", bench_support::seed_time(serial)}, {"strategy_id", "ema_macd"}, {"side", "BUY"},
                     {"regime", "RANGING"}, {"session", "LONDON"}};
    const Json outcome{{"closed_at", bench_support::seed_time(serial + 5)}, {"pnl", 4.5}, {"is_win", 1}};
    benchmark::DoNotOptimize(brain.record_trade(entry, outcome));
  }
}
BENCHMARK(BM_RecordTrade)->Iterations(pelmora::bench::iterations(2000))->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PerformanceMultiplier(benchmark::State& state) {
  auto& brain = *store().brain;
  for (auto _ : state) benchmark::DoNotOptimize(brain.get_strategy_performance_multiplier("wyckoff", "RANGING"));
}

void BM_AvoidanceRules(benchmark::State& state) {
  auto& brain = *store().brain;
  for (auto _ : state) benchmark::DoNotOptimize(brain.get_active_avoidance_rules());
}

void BM_QueryWinRate(benchmark::State& state) {
  auto& brain = *store().brain;
  const Json conditions{{"strategy_id", "key_level"}, {"regime", "STRONG_TREND"}};
  for (auto _ : state) benchmark::DoNotOptimize(brain.query_win_rate(conditions));
}

void BM_CompositeWinRate(benchmark::State& state) {
  auto& brain = *store().brain;
  const Json conditions{{"regime", "WEAK_TREND"}, {"session", "LONDON"}, {"agent_direction", "LONG"}};
  for (auto _ : state) benchmark::DoNotOptimize(brain.query_composite_win_rate(conditions, 5));
}

void BM_GetThreshold(benchmark::State& state) {
  auto& brain = *store().brain;
  for (auto _ : state) benchmark::DoNotOptimize(brain.get_threshold("veto_win_rate"));
}

}  // namespace

#define LEARNING_QUERY(fn) BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true)
LEARNING_QUERY(BM_PerformanceMultiplier);
LEARNING_QUERY(BM_AvoidanceRules);
LEARNING_QUERY(BM_QueryWinRate);
LEARNING_QUERY(BM_CompositeWinRate);
LEARNING_QUERY(BM_GetThreshold);

namespace {

// Its own application folder: the knowledge base and the ring state lie
// under it.
void BM_RingTwoRun(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "pelmora-rings-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  base::set_env("HOME", (root / "home").string());
  base::set_env("PELMORA_APP_DIR", (root / "app").string());
  core::reset_app_dir_cache();
  {
    learning::TradingBrain brain;
    bench_support::seed_learning_store(brain, 1'000, 0);
    for (auto _ : state) {
      state.PauseTiming();
      fs::create_directories(learning::ring_state_path().parent_path());
      base::write_text(learning::ring_state_path(), R"({"last_ring2_trade_count": 0, "last_ring3_trade_count": 1000})");
      state.ResumeTiming();
      const Json r = learning::run_learning_cycles(brain);
      if (!r.value("ring2_triggered", false) || r.value("ring3_triggered", true)) {
        state.SkipWithError("ring 2 alone did not run");
        break;
      }
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

BENCHMARK(BM_RingTwoRun)->Unit(benchmark::kMillisecond)->Iterations(pelmora::bench::iterations(10))->Repetitions(3)->ReportAggregatesOnly(true);
