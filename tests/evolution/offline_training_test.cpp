// The offline training run against a loopback stand-in of the public history
// service: the grid, Bayesian and per-regime searches, their files, the
// hand-off into the effective parameters, and the failures of the fetch.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "base/file_io.hpp"
#include "core/effective_params.hpp"
#include "evolution/bayesian_search.hpp"
#include "evolution/offline_training.hpp"
#include "evolution/training_fixture.hpp"
#include "evolution/training_services.hpp"
#include "support/engine_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

using fixture::plain_rename;
using fixture::RenameHookGuard;

// Returns bare file names, sorted because a directory is listed in no fixed order. The error code
// makes a missing folder give an empty list instead of an exception.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Works on its own copy and drops the keys that differ from run to run, such as timestamps, so
// that the rest can be compared whole.
Json without(Json j, std::initializer_list<const char*> keys) {
  for (const char* k : keys) j.erase(k);
  return j;
}

// Runs the training inside the test process against a fake history service that serves 3000 bars
// by default. The app folder, the clock and the service are members, so each test gets fresh ones,
// and SetUp can already use them.
class OfflineTrainingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings(Json::object());
    service.set_fallback({200, fixture::chart_answer(bars)});
  }
  void settings(Json extra) {
    // The whole config file is replaced, so the address of the fake service has to be put back
    // every time.
    extra["history_service_base_url"] = service.base_url();
    testing::write_file(app.app_dir() / "app_config.json", extra.dump());
  }
  fs::path offline() const { return app.app_dir() / "data" / "offline"; }
  // A file that is missing or cannot be read gives a null value, which then fails the comparison
  // in the test instead of throwing here.
  Json file(const std::string& name) const { return base::read_json(offline() / name).value_or(Json()); }
  int run(TrainingOptions o) { return run_offline_training(o, public_history_request(), out); }
  // The name of the run record is not fixed, so it is found by its prefix; the path is empty when
  // there is none.
  fs::path run_record() const {
    for (const auto& f : files_in(offline()))
      if (f.string().rfind("offline_train_", 0) == 0) return offline() / f;
    return {};
  }

  testing::AppDirFixture app;
  // Counts the time slept, so the retry pauses can be checked.
  testing::ClockGuard clock;
  testing::FakeHttpServer service;
  BarTable bars = fixture::walk_bars(3000);
  std::ostringstream out;
};

TEST_F(OfflineTrainingTest, GridRunWritesItsFilesAndHandsOffKeepingOtherKeys) {
  Json before{{"runtime_scheduler", {{"slots", 3}}},
              {"strategy_type", "ema_macd"},
              {"strategy_switched_at", "2026-12-01T00:00:00"},
              {"params", {{"old", 1}}},
              {"history", Json::array()}};
  // The history starts at 20 entries, which is the cap, so the hand-off has to drop one.
  for (int i = 0; i < 20; ++i) before["history"].push_back(Json{{"n", i}});
  ASSERT_TRUE(base::write_text(core::effective_config_path(), before.dump()));
  int status_writes = 0;
  // Files are put in place by a rename, so counting the renames onto the status file counts its
  // writes. The hook captures the counter by reference, and the counter is declared first so that
  // it outlives the hook.
  RenameHookGuard hook([&](const fs::path& from, const fs::path& to) {
    if (to.filename() == "training_status.json") ++status_writes;
    return plain_rename(from, to);
  });

  ASSERT_EQ(run(TrainingOptions{}), 0) << out.str();

  // The request: the symbol and interval as given, over 30 days.
  ASSERT_EQ(service.requests().size(), 1u);
  // The equals sign of the symbol must arrive percent-encoded in the path.
  EXPECT_EQ(service.requests()[0].path, "/v8/finance/chart/GC%3DF");
  EXPECT_EQ(service.requests()[0].query, "range=30d&interval=5m");
  // 17 progress writes and the end.
  EXPECT_EQ(status_writes, 18);
  const Json status = file("training_status.json");
  EXPECT_EQ(status["isTraining"], false);
  EXPECT_EQ(status["progress"], 100.0);
  EXPECT_EQ(status["currentEpoch"], 81);
  EXPECT_EQ(status["activeDataset"], "XAUUSD_5m_GridSearch");

  // The best set is the grid's first highest score over the working table.
  const BarTable working = defined_indicators(bars, 9, 21).bars(bars);
  const auto expected = grid_search(working);
  ASSERT_TRUE(expected);
  EXPECT_GE(expected->stats.total_trades, 10);  // the walk trades enough to be scored
  const Json best = file("best_params.json");
  EXPECT_EQ(best["best_params"], expected->params);
  EXPECT_EQ(best["stats"], compact_stats(expected->stats));
  // The stats file holds the same figures as the best set, apart from its own timestamp.
  EXPECT_EQ(without(file("offline_stats.json"), {"last_updated"}), compact_stats(expected->stats));
  const Json record = *base::read_json(run_record());
  EXPECT_EQ(record["stats"]["total_bars"], working.size());
  EXPECT_EQ(record["trades"].size(), expected->stats.trades.size());

  // The hand-off sets its own keys and keeps the others.
  const Json eff = *base::read_json(core::effective_config_path());
  EXPECT_EQ(eff["runtime_scheduler"], before["runtime_scheduler"]);
  EXPECT_EQ(eff["strategy_type"], "ema_macd");
  EXPECT_EQ(eff["strategy_switched_at"], before["strategy_switched_at"]);
  EXPECT_EQ(eff["params"], expected->params);
  // 20 old entries and the new one make 21, so the oldest, n = 0, is dropped: n = 1 comes first
  // and the new current entry last.
  ASSERT_EQ(eff["history"].size(), 20u);
  EXPECT_EQ(eff["history"][0], Json({{"n", 1}}));
  EXPECT_EQ(eff["history"][19], eff["current"]);
  EXPECT_EQ(eff["current"]["method"], "grid");
  EXPECT_EQ(eff["offline_params"]["review_pending"], true);
  // One suggestion for each of the four grid parameters.
  ASSERT_EQ(eff["suggestions"].size(), 4u);
  EXPECT_EQ(eff["suggestions"][0]["id"], "TRAINING_GRID");
  EXPECT_EQ(eff["source"], "offline_training");
  // The effective lookup takes the handed-off values at once.
  EXPECT_EQ(core::get_effective_param("tp_atr"), expected->params["tp_atr"]);

  const std::string text = out.str();
  // The 3000 in the text counts the fetched bars, before the rows without indicators are removed.
  for (const char* line : {"获取 GC=F 近 30 天 5m 数据...\n", "有效K线: 3000 根\n", "参数组合总数: 81\n", "=== 训练完成 ===\n",
                           "[1/81] 发现新最优参数: {'ema_short': 7, 'ema_long': 21, 'sl_atr': 1.0, 'tp_atr': 1.5}"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(OfflineTrainingTest, StatusCutInHalfBeforeTheGridEndsStillGivesTheResults) {
  int status_writes = 0;
  RenameHookGuard hook([&](const fs::path& from, const fs::path& to) {
    // An ordinary run writes the status 18 times, so the 17th is the last progress write. The file
    // name is tested first so that renames of other files do not advance the counter.
    if (to.filename() == "training_status.json" && ++status_writes == 17) {
      // Another writer left half a file behind.
      const std::string text = *base::read_text(from);
      fs::remove(from);
      // Returning 0 reports a successful rename, so the training goes on with a status file that
      // no longer parses.
      return base::write_text(to, text.substr(0, text.size() / 2)) ? 0 : EIO;
    }
    return plain_rename(from, to);
  });
  ASSERT_EQ(run(TrainingOptions{}), 0) << out.str();
  // The final write cannot merge into the broken file and starts afresh, so only the two keys it
  // sets itself remain. The results must not depend on that file.
  EXPECT_EQ(file("training_status.json"), Json::parse(R"({"isTraining": false, "progress": 100.0})"));
  EXPECT_TRUE(file("best_params.json").contains("best_params"));
  EXPECT_TRUE(fs::exists(run_record()));
  EXPECT_TRUE(fs::exists(core::effective_config_path()));
}

TEST_F(OfflineTrainingTest, NoHistoryFailsAfterThreeAttemptsAndHandsNothingOff) {
  ASSERT_TRUE(base::write_text(core::effective_config_path(), R"({"runtime_scheduler": {}})"));
  struct Case {
    const char* name;
    testing::FakeResponse answer;
    Json settings;
    // Three attempts have two pauses between them: 5 seconds each by default makes 10, and 0.25
    // each makes 0.5.
    double slept;
    const char* line;
  } cases[] = {
      {"empty answers", {200, fixture::empty_chart_answer()}, Json::object(), 10.0, nullptr},
      {"server errors", {500, "{}"}, Json::object(), 10.0, "  获取数据尝试 3/3 失败: HTTP 500\n"},
      {"a shortened pause", {200, fixture::empty_chart_answer()}, {{"training_history_retry_pause_s", 0.25}}, 0.5, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The config is rewritten for each case, so the shortened pause applies only where it is asked
    // for.
    settings(c.settings);
    service.clear_requests();
    service.set_fallback(c.answer);
    out.str("");
    // The clock adds up sleeps over the whole test, so each case compares against its own starting
    // value.
    const double slept_before = clock.clock().slept_total();
    EXPECT_EQ(run(TrainingOptions{}), 1);
    EXPECT_EQ(service.requests().size(), 3u);
    EXPECT_DOUBLE_EQ(clock.clock().slept_total() - slept_before, c.slept);
    EXPECT_NE(out.str().find("错误: 无法获取 GC=F 数据\n"), std::string::npos) << out.str();
    if (c.line) EXPECT_NE(out.str().find(c.line), std::string::npos) << out.str();
    // Not even a status file may be left behind, and the effective parameters must stay the same
    // byte for byte.
    EXPECT_TRUE(files_in(offline()).empty());
    EXPECT_EQ(*base::read_text(core::effective_config_path()), R"({"runtime_scheduler": {}})");
  }
  // A failed first attempt and a good second one.
  int asked = 0;
  // The handler answers 503 to the first request and the bars to any later one. It captures the
  // counter by reference, so the counter must live as long as the handler is in use.
  service.set_handler([&](const testing::RecordedRequest&) {
    return ++asked == 1 ? testing::FakeResponse{503, "{}"} : testing::FakeResponse{200, fixture::chart_answer(bars)};
  });
  out.str("");
  TrainingOptions once;
  once.mode = TrainingMode::once;
  EXPECT_EQ(run(once), 0);
  // The good answer follows the first failure directly in the text, which shows that a success
  // ends the attempts.
  EXPECT_NE(out.str().find("  获取数据尝试 1/3 失败: HTTP 503\n有效K线: 3000 根\n"), std::string::npos) << out.str();
}

TEST_F(OfflineTrainingTest, UnscoredGridKeepsItsFirstSetAndStillHandsItOff) {
  bars = fixture::walk_bars(45);  // too few rows for any set to be scored
  // The answer is built from the bars when it is set, so it has to be set again after they change.
  service.set_fallback({200, fixture::chart_answer(bars)});
  ASSERT_EQ(run(TrainingOptions{}), 0) << out.str();
  const Json best = file("best_params.json");
  // 45 bars leave at most 26 rows. No set reaches ten trades, all share the -9999 marker, and the
  // first set of the grid stays the best.
  EXPECT_EQ(best["best_params"], training_grid().front().to_json());
  EXPECT_EQ(best["stats"]["score"], -9999);
  EXPECT_EQ(best["stats"]["ledger_factor"], 1.0);
  // The stored stats include a raw score of 0, although the JSON of an unscored backtest leaves
  // that key out.
  EXPECT_EQ(best["stats"]["raw_score"], 0.0);
  EXPECT_EQ(base::read_json(core::effective_config_path())->at("params"), best["best_params"]);
}

TEST_F(OfflineTrainingTest, OnceModeWritesOnlyTheRunRecordAndAppliesNothing) {
  TrainingOptions o;
  o.mode = TrainingMode::once;
  // Auto-apply is switched on to show that this mode ignores it.
  o.auto_apply = true;
  ASSERT_EQ(run(o), 0);
  ASSERT_EQ(files_in(offline()).size(), 1u);
  const Json record = *base::read_json(run_record());
  const BarTable working = defined_indicators(bars, 9, 21).bars(bars);
  // The indicators are computed a second time over the reduced table, which costs another window
  // of rows; testing on the first table would give different trades.
  const BacktestStats s = backtest_strategy(defined_indicators(working, 9, 21), RuleParams{});
  EXPECT_EQ(record["stats"]["total_trades"], s.total_trades);
  EXPECT_FALSE(fs::exists(core::effective_config_path()));
  EXPECT_NE(out.str().find("单次测试结果:\n交易数: " + std::to_string(s.total_trades) + " | 胜率: "), std::string::npos);
}

TEST_F(OfflineTrainingTest, RegimeAwareRunWritesOnlyTheRegimeFile) {
  TrainingOptions o;
  o.regime_aware = true;
  // The Bayesian method is asked for but has no effect here: the parameters below equal those of a
  // grid search, and no Bayesian summary appears.
  o.method = SearchMethod::bayesian;
  ASSERT_EQ(run(o), 0) << out.str();
  EXPECT_EQ(files_in(offline()), std::vector<fs::path>{"regime_params.json"});
  const Json doc = file("regime_params.json");
  EXPECT_EQ(doc["adx_threshold"], 25);
  // The split reads the working table's ADX as computed over the fetched bars.
  const IndicatorTable ind = defined_indicators(bars, 9, 21);
  const BarTable working = ind.bars(bars);
  // Row j of the indicators is also row j of the working table, since that table was made from
  // them, so these positions can be passed straight to select.
  std::vector<std::uint32_t> trend;
  for (std::size_t j = 0; j < ind.size(); ++j)
    if (ind.adx[j] >= 25) trend.push_back(static_cast<std::uint32_t>(j));
  // Both subsets need at least 50 rows to be searched, otherwise the checks below would have
  // nothing to compare.
  ASSERT_GE(trend.size(), 50u);
  ASSERT_GE(working.size() - trend.size(), 50u);
  EXPECT_EQ(doc["regimes"]["WEAK_TREND"]["bars"], trend.size());
  EXPECT_EQ(doc["regimes"]["WEAK_TREND"]["params"], grid_search(working.select(trend))->params);
  EXPECT_EQ(doc["regimes"]["RANGING"]["bars"], working.size() - trend.size());
  // The global entry counts the rows left after the indicators are computed again over the working
  // table, hence 19 fewer.
  EXPECT_EQ(doc["GLOBAL"]["bars"], working.size() - 19);
  EXPECT_FALSE(fs::exists(core::effective_config_path()));
  EXPECT_FALSE(fs::exists(bayesian_summary_path()));
  EXPECT_NE(out.str().find("WEAK_TREND: " + std::to_string(trend.size()) + " 根K线, RANGING: "), std::string::npos);

  // A subset of 49 rows is skipped.
  bars = fixture::walk_bars(60);
  service.set_fallback({200, fixture::chart_answer(bars)});
  o.output_dir = app.app_dir() / "small";
  out.str("");
  // 60 bars leave at most 41 rows after the band window, so neither subset can reach 50. The run
  // still succeeds, and its output goes to a separate folder.
  ASSERT_EQ(run(o), 0);
  EXPECT_NE(out.str().find("子集样本不足，跳过"), std::string::npos);
}

TEST_F(OfflineTrainingTest, BayesianRunTwiceOnTheSameBarsGivesTheSameStudy) {
  // 30 days of 24 hours with twelve 5-minute bars an hour make 8640 bars.
  bars = fixture::walk_bars(8640);
  service.set_fallback({200, fixture::chart_answer(bars)});
  TrainingOptions o;
  o.method = SearchMethod::bayesian;
  o.bayesian_trials = 60;
  ASSERT_EQ(run(o), 0) << out.str();
  const Json best1 = file("best_params.json"), summary1 = *base::read_json(bayesian_summary_path());
  // The second run starts from the files that the first one left, so equal results also show that
  // those files do not influence the search.
  ASSERT_EQ(run(o), 0);
  const Json best2 = file("best_params.json"), summary2 = *base::read_json(bayesian_summary_path());
  // Only the timestamps may differ between the two runs.
  EXPECT_EQ(without(best1, {"last_updated"}), without(best2, {"last_updated"}));
  EXPECT_EQ(without(summary1, {"timestamp"}), without(summary2, {"timestamp"}));
  EXPECT_EQ(best1["best_params"].size(), 15u);
  EXPECT_EQ(best1["method"], "bayesian");
  EXPECT_EQ(best1["n_trials"], 60);
  EXPECT_EQ(best1["best_value"], summary1["best_value"]);
  const Json status = file("training_status.json");
  EXPECT_EQ(status["method"], "bayesian");
  EXPECT_EQ(status["activeDataset"], "XAUUSD_5m_Bayesian");
  const Json eff = *base::read_json(core::effective_config_path());
  EXPECT_EQ(eff["suggestions"].size(), 15u);
  EXPECT_EQ(eff["suggestions"][0]["id"], "TRAINING_BAYESIAN");
  // One entry from each run.
  EXPECT_EQ(eff["history"].size(), 2u);
}

TEST_F(OfflineTrainingTest, AutoApplyMarksTheHandOffOnce) {
  // Without a hand-off file there is nothing to mark; this must be reported and must not fail.
  auto_apply_effective_params(out);
  EXPECT_NE(out.str().find("[回路4] effective_params.json 不存在，跳过自动应用"), std::string::npos);
  const Json best{{"ema_short", 9}, {"ema_long", 21}, {"sl_atr", 1.0}, {"tp_atr", 3.0}};
  // 22 writes overflow the history of 20, so the newest entry kept is the one with i = 21.
  for (int i = 0; i < 22; ++i) write_effective_params(best, Json{{"total_trades", i}, {"win_rate", 55.55}}, "grid", out);
  Json eff = *base::read_json(core::effective_config_path());
  ASSERT_EQ(eff["history"].size(), 20u);
  EXPECT_EQ(eff["history"][19]["stats"]["total_trades"], 21);
  // The double nearest to 55.55 lies just below it, so one decimal gives 55.5 and not 55.6.
  EXPECT_EQ(eff["suggestions"][0]["note"], "来源:离线训练(21笔,胜率55.5%)");
  out.str("");
  auto_apply_effective_params(out);
  eff = *base::read_json(core::effective_config_path());
  EXPECT_EQ(eff["current"]["applied"], true);
  EXPECT_EQ(eff["current"]["auto_apply"], true);
  EXPECT_EQ(eff["offline_params"]["review_pending"], false);
  for (const auto& s : eff["suggestions"]) EXPECT_EQ(s["applied"], true);
  EXPECT_NE(out.str().find("[回路4] --auto-apply: 参数已自动应用 → "), std::string::npos);
  out.str("");
  // The applied flag set by the first call turns the second into a no-op, so applying twice does
  // no harm.
  auto_apply_effective_params(out);
  EXPECT_NE(out.str().find("[回路4] 当前参数已应用，跳过"), std::string::npos);
}

TEST(OfflineTrainingChild, CommandLineOfTheRoutes) {
  TrainingOptions o;
  o.days = 7;
  o.method = SearchMethod::bayesian;
  o.bayesian_trials = 60;
  o.output_dir = "/tmp/out dir";
  o.auto_apply = true;
  std::vector<std::string> argv = training_services().child_command(o);
  ASSERT_FALSE(argv.empty());
  // The first element is the program itself, whose path depends on the machine.
  argv.erase(argv.begin());
  // Options left unset appear with their defaults. The folder name with a space stays a single
  // argument, with no quoting.
  EXPECT_EQ(argv, (std::vector<std::string>{"--auto", "--train", "--days", "7", "--interval", "5m", "--symbol", "GC=F",
                                            "--mode", "train", "--method", "bayesian", "--bayesian-trials", "60",
                                            "--output-dir", "/tmp/out dir", "--auto-apply"}));
}

TEST(OfflineTrainingChild, EngineTrainsAgainstTheHistoryServiceAndExitsZero) {
  testing::FakeHttpServer service;
  // Large enough for 30 days of 5-minute bars, as the command line below asks.
  const BarTable bars = fixture::walk_bars(8640);
  service.set_fallback({200, fixture::chart_answer(bars)});
  testing::EngineProcess engine;
  testing::write_file(engine.app() / "app_config.json", Json{{"history_service_base_url", service.base_url()}}.dump());
  testing::write_file(engine.app() / "logs" / "effective_params.json", R"({"runtime_scheduler": {"slots": 2}})");
  engine.start({"--auto", "--train", "--days", "30", "--interval", "5m", "--symbol", "GC=F", "--mode", "train"}, "grid");
  ASSERT_EQ(engine.wait(120), 0) << engine.output("grid");
  const fs::path offline = engine.app() / "data" / "offline";
  for (const char* name : {"best_params.json", "offline_stats.json", "training_status.json"})
    EXPECT_TRUE(fs::exists(offline / name)) << name;
  // The fourth file is the run record, whose name is not fixed.
  EXPECT_EQ(files_in(offline).size(), 4u);  // and the run record
  // The child process must keep keys that it does not own, just as the run inside the test process
  // does.
  const Json eff = *base::read_json(engine.app() / "logs" / "effective_params.json");
  EXPECT_EQ(eff["runtime_scheduler"], Json({{"slots", 2}}));
  EXPECT_EQ(eff["params"], base::read_json(offline / "best_params.json")->at("best_params"));

  engine.start({"--auto", "--train", "--regime-aware"}, "regime");
  ASSERT_EQ(engine.wait(120), 0) << engine.output("regime");
  EXPECT_TRUE(fs::exists(offline / "regime_params.json"));

  // No data: code 1 after three attempts.
  service.set_fallback({200, fixture::empty_chart_answer()});
  // The pause is set to 0 because a fake clock in the test process could not reach the child,
  // which would really wait between its attempts.
  testing::write_file(engine.app() / "app_config.json",
                      Json{{"history_service_base_url", service.base_url()}, {"training_history_retry_pause_s", 0}}.dump());
  service.clear_requests();
  // The output goes to another folder, so the results of the earlier runs are left alone.
  engine.start({"--auto", "--train", "--output-dir", (engine.root() / "empty").string()}, "empty");
  EXPECT_EQ(engine.wait(60), 1);
  EXPECT_EQ(service.requests().size(), 3u);
  EXPECT_NE(engine.output("empty").find("错误: 无法获取 GC=F 数据"), std::string::npos);
  // A bad option is refused before anything is fetched.
  engine.start({"--auto", "--train", "--method", "annealing"}, "bad");
  EXPECT_EQ(engine.wait(30), 2);
  // The requests were not cleared after the previous run, so a count still at 3 shows that this
  // one sent none.
  EXPECT_EQ(service.requests().size(), 3u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
