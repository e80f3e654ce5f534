// The strategy A/B experiment store.

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "evolution/ab_experiments.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Exercises the experiment store through its public calls: start an experiment, feed it trade
// results for sides A and B, ask check_experiment for a verdict, then reload from the same
// directory. Here feed() records the winning trades first at 10.0 and the rest at -5.0, so a case
// is fully described by its trade and win counts. The tests cover the verdict table, what survives
// a reload and which ids are refused. Stores work in a temporary directory that must outlive them,
// since a second store built on its path picks up the saved experiments.
void feed(StrategyABTest& store, const std::string& id, const std::string& side, int trades, int wins) {
  for (int i = 0; i < trades; ++i) store.record_result(id, side, i < wins ? 10.0 : -5.0);
}

// The trades_needed column follows the side that is short: 19 against 25 trades leaves 1 to go,
// and B's surplus does not make up for it. At 20 each with equal wins the samples suffice but the
// experiment goes on; at 40 each it ends without a winner.
TEST(AbExperiments, VerdictsAtTheDocumentedSampleSizes) {
  struct Case {
    int a_trades, a_wins, b_trades, b_wins;
    double want_p;  // within 0.02
    const char* status;
    const char* recommendation;
    long long trades_needed;
  } cases[] = {
      {19, 9, 25, 12, 0.5, "running", "continue", 1},
      {20, 10, 20, 10, 0.5, "running", "continue", 0},
      {40, 20, 40, 20, 0.5, "conclusive_none", "stop_experiment", 0},
      // Beta(19, 3) against Beta(9, 13): P(B > A) is about 0.9995.
      {20, 8, 20, 18, 0.9995, "significant_b", "promote_b", 0},
      {20, 18, 20, 8, 0.0005, "significant_a", "keep_a", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a_wins) + "/" + std::to_string(c.a_trades) + " vs " + std::to_string(c.b_wins) +
                 "/" + std::to_string(c.b_trades));
    testing::TempDir tmp;
    StrategyABTest store(tmp.path());
    store.start_experiment("exp-1", "ema_macd");
    feed(store, "exp-1", "A", c.a_trades, c.a_wins);
    // Wins come first, so in the 40/40 case B stands at 20 wins of 20 halfway through. The case
    // still ends as conclusive_none, which holds because recording passes no verdict;
    // check_experiment does. The lower-case side name must count as B.
    feed(store, "exp-1", "b", c.b_trades, c.b_wins);
    const Json answer = store.check_experiment("exp-1");
    EXPECT_EQ(answer["status"], c.status);
    EXPECT_EQ(answer["recommendation"], c.recommendation);
    EXPECT_EQ(answer["trades_needed"], c.trades_needed);
    EXPECT_NEAR(answer["p_better"].get<double>(), c.want_p, 0.02);
  }
}

TEST(AbExperiments, AConcludedExperimentIgnoresResultsAndPersists) {
  testing::TempDir tmp;
  {
    StrategyABTest store(tmp.path());
    const Experiment e = store.start_experiment("exp_2", "breakout", Json{{"atr_mult", 1.5}}, "", 20, 0.95, "说明");
    EXPECT_EQ(e.treatment_id, "breakout_ab");
    feed(store, "exp_2", "A", 20, 8);
    feed(store, "exp_2", "B", 20, 18);
    EXPECT_EQ(store.check_experiment("exp_2")["status"], "significant_b");
    store.record_result("exp_2", "B", 50.0);
    // The verdict froze the experiment, so the 21st result leaves the count at 20.
    EXPECT_EQ(store.find("exp_2")->variant_b.trades, 20);
    store.record_result("exp_2", "x", 1.0);  // any other side is B, still ignored
    EXPECT_EQ(store.check_experiment("missing"), (Json{{"status", "not_found"}}));
  }
  const Json file = testing::read_json_file(tmp / "data/ab_experiments/exp_2.json");
  EXPECT_EQ(file["status"], "significant_b");
  EXPECT_EQ(file["notes"], "说明");
  EXPECT_EQ(file["variant_b"]["wins"], 18);
  // 8 wins in 20 trades give 0.4.
  EXPECT_EQ(file["variant_a"]["win_rate"], 0.4);

  StrategyABTest reloaded(tmp.path());
  const auto list = reloaded.list_experiments();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["a_trades"], 20);
  EXPECT_EQ(list[0]["status"], "significant_b");
}

TEST(AbExperiments, RunningStatisticsRestartFromZeroAfterALoad) {
  testing::TempDir tmp;
  {
    StrategyABTest store(tmp.path());
    store.start_experiment("e", "c");
    for (double p : {10.0, -4.0, -8.0}) store.record_result("e", "A", p);
    const VariantStats& a = store.find("e")->variant_a;
    // The total runs 10, 6, -2 while the peak stays at 10, so the deepest fall is 10 - (-2) = 12.
    EXPECT_DOUBLE_EQ(a.max_drawdown_pnl, 12.0);
    EXPECT_DOUBLE_EQ(a.avg_loss, 8.0);
    EXPECT_DOUBLE_EQ(a.profit_factor, 1.0);  // the running total fell below 0 with the third
  }
  StrategyABTest reloaded(tmp.path());
  reloaded.record_result("e", "a", -1.0);
  const VariantStats& a = reloaded.find("e")->variant_a;
  // Three trades came from the file and one was recorded after the load.
  EXPECT_EQ(a.trades, 4);
  EXPECT_DOUBLE_EQ(a.equity_peak, 0.0);        // the peak restarted at 0
  EXPECT_DOUBLE_EQ(a.max_drawdown_pnl, 12.0);  // the stored maximum stays
  // Only the new trade is in the sum: (-1)² = 1. Had the sum been carried over it would be 100 +
  // 16 + 64 + 1 = 181.
  EXPECT_DOUBLE_EQ(a.total_pnl_sq, 1.0);       // the sum of squares restarted
}

TEST(AbExperiments, IdsThatCannotNameAFileAreRefused) {
  testing::TempDir tmp;
  StrategyABTest store(tmp.path());
  for (const std::string bad : {"../escape", "a/b", "", ".hidden", "x y", "..", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(store.start_experiment(bad, "c"), std::invalid_argument);
  }
  store.start_experiment("ok", "c");
  EXPECT_THROW(store.start_experiment("ok", "c"), std::invalid_argument);
  // "../escape" taken from data/ab_experiments would have landed at this path.
  EXPECT_FALSE(fs::exists(tmp / "data/escape.json"));

  // A file whose id is not a plain name is not loaded (it could not be saved back).
  testing::write_file(tmp / "data/ab_experiments/planted.json", R"({"experiment_id": "../../planted"})");
  StrategyABTest reloaded(tmp.path());
  // The one experiment listed is "ok"; the planted file is skipped without making the load fail.
  EXPECT_EQ(reloaded.list_experiments().size(), 1u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
