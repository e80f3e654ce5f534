// The Bayesian search: fold splits and the objective, the estimator's grids,
// determinism of a seeded study, its start-up draws, that it learns, and a
// stored study continued by name.
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "evolution/bayesian_search.hpp"
#include "evolution/training_fixture.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

// Checks the search from its parts up to whole studies: fold_prefixes cuts the rows,
// fold_objective folds the scores into one number, the parameter grids map cells to values, and
// BayesianOptimizer::optimize() runs the trials and writes a summary file. Studies run on
// generated bars, or on a replaced objective where the bars do not matter. In this first table the
// fold size is the row count divided by the fold count, rounded down: 1000 / 3 = 333 gives 333,
// 666, 999, while 599 / 3 = 199 is too short and gives no folds.
TEST(BayesianFolds, PrefixesGrowFromTheFirstRow) {
  const BayesianStudyParams s;
  struct Case {
    std::size_t rows;
    std::vector<std::size_t> want;
  } cases[] = {
      {599, {}},                 // one backtest over all rows
      {600, {200, 400, 600}},
      {601, {200, 400, 600}},    // the last row never enters a fold
      {1000, {333, 666, 999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    EXPECT_EQ(fold_prefixes(c.rows, s), c.want);
  }
  BayesianStudyParams two;
  two.n_folds = 2;
  two.min_bars_per_fold = 300;
  EXPECT_EQ(fold_prefixes(700, two), (std::vector<std::size_t>{350, 700}));
}

// For 100, 200, 300 the mean is 200 and the population deviation sqrt(20000 / 3) = 81.65, so the
// objective is 200 - 40.82 = 159.18; the sample deviation of 100 would give 150. A single score
// has no deviation and comes back as it is, and an empty list yields -9999. In the third case the
// mean is -19698 / 3 = -6566, from which the scores lie 3433, 3433 and 6866 away.
TEST(BayesianFolds, ObjectiveIsMeanLessHalfThePopulationDeviation) {
  struct Case {
    std::vector<double> scores;
    double want;
  } cases[] = {
      {{100, 200, 300}, 159.18},
      {{50}, 50.0},
      {{-9999, -9999, 300}, -6566.0 - 0.5 * std::sqrt((2 * 3433.0 * 3433.0 + 6866.0 * 6866.0) / 3)},
      {{}, -9999.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scores.size());
    EXPECT_NEAR(fold_objective(c.scores), c.want, 0.011);
  }
}

// Cells count from 0, so cell 20 of 21 is the top of ema_short and cell 0 the bottom of ema_long.
TEST(BayesianRanges, GridsAndValuesAsTheTableGives) {
  const auto& r = default_param_ranges();
  ASSERT_EQ(r.size(), 15u);
  struct Case {
    std::size_t index;
    const char* name;
    int cells;
    int cell;
    Json value;
  } cases[] = {
      {0, "ema_short", 21, 20, Json(24)},          {1, "ema_long", 61, 0, Json(12)},
      {5, "sl_atr", 26, 7, Json(1.2)},             {10, "max_position_size", 19, 18, Json(0.2)},
      {12, "cooldown_base_sec", 19, 1, Json(90)},  {14, "partial_close_pct", 9, 1, Json(0.35)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r[c.index].name, c.name);
    EXPECT_EQ(r[c.index].cells(), c.cells);
    // The comparison is exact, so stepping along a grid must not leave floating-point residue:
    // cell 7 of sl_atr has to be 1.2 itself.
    EXPECT_EQ(r[c.index].value_at(c.cell), c.value);
    // cell_of must undo value_at.
    EXPECT_EQ(r[c.index].cell_of(c.value.get<double>()), c.cell);
  }
  // The expected counts are a quarter of the trials rounded up, with a ceiling of 25: 5 / 4 gives
  // 2, 40 / 4 gives 10, and 300 stays at 25.
  for (auto [n, good] : std::vector<std::pair<std::size_t, int>>{{1, 1}, {4, 1}, {5, 2}, {40, 10}, {100, 25}, {300, 25}})
    EXPECT_EQ(ParzenEstimator::good_count(n), good) << n;
}

class BayesianStudyTest : public ::testing::Test {
 protected:
  testing::AppDirFixture app;
  static std::vector<Json> maps(const Study& s) {
    std::vector<Json> out;
    for (const auto& t : s.trials) out.push_back(t.params);
    return out;
  }
  static std::vector<double> values(const Study& s) {
    std::vector<double> out;
    for (const auto& t : s.trials) out.push_back(t.value);
    return out;
  }
  // Reads the summary left by the latest optimize(), which must have run before. The timestamp
  // differs between equal runs and is removed so that two summaries can be compared whole.
  static Json summary_without_time() {
    Json j = *base::read_json(bayesian_summary_path());
    j.erase("timestamp");
    return j;
  }
};

TEST_F(BayesianStudyTest, EqualBarsAndSeedGiveTheSameStudy) {
  const BarTable bars = fixture::walk_bars(1300);
  BayesianStudyParams s;
  s.n_trials = 60;
  auto [best1, study1] = BayesianOptimizer(bars, s).optimize();
  // Taken before the second run, because that run writes its summary to the same path.
  const Json summary1 = summary_without_time();
  auto [best2, study2] = BayesianOptimizer(bars, s).optimize();
  ASSERT_EQ(study1.trials.size(), 60u);
  EXPECT_EQ(maps(study1), maps(study2));
  EXPECT_EQ(values(study1), values(study2));
  EXPECT_EQ(best1, best2);
  EXPECT_EQ(summary1, summary_without_time());
  EXPECT_EQ(summary1["n_trials"], 60);
  EXPECT_EQ(summary1["study_name"], "pelmora_bayesian");
  EXPECT_EQ(summary1["best_params"].size(), 15u);
  EXPECT_DOUBLE_EQ(summary1["best_value"].get<double>(), study1.best_value());
  // The trial values are the cross-validation of their maps.
  const BayesianOptimizer check(bars, s);
  // Trial 0 belongs to the start-up draws, 35 and 59 to the trials chosen after them, so both
  // kinds are recomputed.
  for (int i : {0, 35, 59}) EXPECT_DOUBLE_EQ(check.cross_validate(study1.trials[i].params), study1.trials[i].value);
  // Another seed gives another study.
  s.sampler_seed = 43;
  EXPECT_NE(maps(BayesianOptimizer(bars, s).optimize().second), maps(study1));
}

TEST_F(BayesianStudyTest, StartUpDrawsIgnoreTheValuesAndLaterTrialsFollowThem) {
  BayesianStudyParams s;
  s.n_trials = 160;
  // A smooth objective with its top at ema_short 20, sl_atr 2.5, tp_atr 1.5.
  auto peaked = [](const Json& p) {
    const double a = p["ema_short"].get<double>() - 20, b = p["sl_atr"].get<double>() - 2.5,
                 c = p["tp_atr"].get<double>() - 1.5;
    // The value is 0 at the top and negative elsewhere; an ema_short of 16 with the other two
    // exact costs 4² / 400 = 0.04.
    return -(a * a / 400 + b * b / 6 + c * c / 25);
  };
  BayesianOptimizer first(fixture::walk_bars(50), s);
  first.set_objective(peaked);
  const Study learned = first.optimize().second;
  BayesianOptimizer second(fixture::walk_bars(50), s);
  // Same seed but a constant objective, so a difference between the two studies can come only from
  // the trial values.
  second.set_objective([](const Json&) { return 0.0; });
  const Study flat = second.optimize().second;
  const auto a = maps(learned), b = maps(flat);
  // The first 30 trials are the start-up draws. Trial 30 is the first one picked with the earlier
  // values in view, and there the studies must part.
  EXPECT_EQ(std::vector<Json>(a.begin(), a.begin() + 30), std::vector<Json>(b.begin(), b.begin() + 30));
  EXPECT_NE(a[30], b[30]);
  auto mean = [&](std::size_t from, std::size_t to) {
    double m = 0;
    for (std::size_t i = from; i < to; ++i) m += learned.trials[i].value;
    return m / static_cast<double>(to - from);
  };
  // Learning shows as a better average over the last 60 trials than over the 30 start-up draws,
  // not just as one lucky best.
  EXPECT_GT(mean(100, 160), mean(0, 30) + 0.1);
  EXPECT_GT(learned.best_value(), -0.05);
}

TEST_F(BayesianStudyTest, StoredStudyIsContinuedByName) {
  BayesianStudyParams s;
  s.storage = "sqlite:///studies.db";
  s.n_trials = 40;
  auto objective = [](const Json& p) { return p["ema_long"].get<double>() - p["ema_short"].get<double>(); };
  BayesianOptimizer run1(fixture::walk_bars(50), s);
  run1.set_objective(objective);
  const Study first = run1.optimize().second;
  // n_trials counts the trials to add, not the total: 40 stored plus 20 new make 60.
  s.n_trials = 20;
  BayesianOptimizer run2(fixture::walk_bars(50), s);
  run2.set_objective(objective);
  const Study continued = run2.optimize().second;
  ASSERT_EQ(continued.trials.size(), 60u);
  const auto a = maps(first), b = maps(continued);
  EXPECT_EQ(std::vector<Json>(b.begin(), b.begin() + 40), a);
  // Index 39 is the last stored trial; its value must come back from the database exactly.
  EXPECT_EQ(values(continued)[39], values(first)[39]);
  EXPECT_EQ(summary_without_time()["n_trials"], 60);
  // The relative path in the storage setting is resolved under data/bayesian of the app directory.
  EXPECT_TRUE(fs::exists(app.app_dir() / "data" / "bayesian" / "studies.db"));
  // Another name starts afresh in the same file.
  s.study_name = "other";
  BayesianOptimizer run3(fixture::walk_bars(50), s);
  run3.set_objective(objective);
  EXPECT_EQ(run3.optimize().second.trials.size(), 20u);
}

TEST_F(BayesianStudyTest, SmallTablesScoreOnceAndUnusableSettingsAreRefused) {
  BayesianStudyParams s;
  s.n_trials = 2;
  const BayesianOptimizer small(fixture::walk_bars(599), s);
  // 599 rows are one short of three folds, so the score is a single backtest over the whole table.
  // The empty parameter map must fall back to averages of 9 and 21 and to default RuleParams.
  EXPECT_DOUBLE_EQ(small.cross_validate(Json::object()),
                   backtest_strategy(defined_indicators(fixture::walk_bars(599), 9, 21), RuleParams{}).score);
  s.direction = "minimize";
  EXPECT_THROW(BayesianOptimizer(fixture::walk_bars(10), s), std::invalid_argument);
  // Restored so that the next refusal can come only from the fold count of zero.
  s.direction = "maximize";
  s.n_folds = 0;
  EXPECT_THROW(BayesianOptimizer(fixture::walk_bars(10), s), std::invalid_argument);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
