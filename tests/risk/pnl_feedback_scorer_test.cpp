// The PnL feedback scorer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "core/app_paths.hpp"
#include "core/trading_memory.hpp"
#include "risk/pnl_feedback_scorer.hpp"
#include "support/test_support.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

// The scorer takes its input from a ledger file and a backtest result file. The helpers write
// both, so they have to run before the scorer call that is meant to see them.
struct PnLScorerTest : ::testing::Test {
  testing::AppDirFixture app;
  testing::ClockGuard clock;  // 2027-01-15T08:00:00Z
  // Two hours before the guarded clock, with an explicit UTC offset.
  const std::string today = "2027-01-15T06:00:00+00:00";

  // tail is appended as raw text, which lets a test add lines that are not valid JSON.
  void ledger(const std::vector<Json>& rows, const std::string& tail = "") {
    std::string text;
    for (const auto& r : rows) text += r.dump() + "\n";
    testing::write_file(core::TradingMemoryPaths::from_environment().ledger_dir / "trading_ledger.ndjson",
                        text + tail);
  }
  void backtest(const Json& result) {
    testing::write_file(core::get_data_dir() / "offline" / "best_params.json", result.dump());
  }
  Json trade(const std::string& id, const std::string& mode, double pnl) const {
    return Json{{"strategy_id", id}, {"mode", mode}, {"pnl", pnl}, {"timestamp", today}};
  }
};

TEST_F(PnLScorerTest, NoDataGivesZerosAndTheFallbackStrategy) {
  PnLFeedbackScorer scorer;
  Json s = scorer.score_strategy("ema_macd");
  EXPECT_EQ(s["backtest_score"], 0.0);
  EXPECT_EQ(s["paper_score"], 0.0);
  EXPECT_EQ(s["live_score"], 0.0);
  EXPECT_EQ(s["blended_score"], 0.0);
  EXPECT_EQ(s["weights"], (Json{{"backtest", 0.25}, {"paper", 0.35}, {"live", 0.4}}));
  EXPECT_EQ(s["scored_at"], "2027-01-15T08:00:00.000000+00:00");
  // With no ledger and no backtest there is nothing to discover, yet the ranking is not empty:
  // ema_macd is returned with rank 1.
  auto ranked = scorer.rank_all_strategies();
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0]["strategy_id"], "ema_macd");
  EXPECT_EQ(ranked[0]["rank"], 1);
}

TEST_F(PnLScorerTest, WorkedLiveScoreAndMinimumTrades) {
  std::vector<Json> rows;
  for (double p : {10.0, 10.0, 10.0, -5.0, -5.0}) rows.push_back(trade("a", "live", p));
  ledger(rows);
  Json s = PnLFeedbackScorer().score_strategy("a");
  // The value equals win rate x average profit x ln(1 + trades): 0.6 x 4 x ln(6) = 4.3002. The
  // two-hour age leaves no trace in it. Blended with the live weight, 4.3002 x 0.4 = 1.7201.
  EXPECT_EQ(s["live_score"], 4.3002);
  EXPECT_EQ(s["paper_score"], 0.0);
  EXPECT_EQ(s["blended_score"], 1.7201);

  // Dropping one losing row improves the results but leaves too few trades. The last constructor
  // argument is that minimum, and setting it to 1 lets the same four rows score.
  rows.pop_back();
  ledger(rows);
  EXPECT_EQ(PnLFeedbackScorer().score_strategy("a")["live_score"], 0.0);  // 4 rows under 5
  EXPECT_GT(PnLFeedbackScorer(0.25, 0.35, 0.4, 30.0, 1).score_strategy("a")["live_score"].get<double>(), 0.0);
}

TEST_F(PnLScorerTest, RowsWithoutModeAreOnlyDiscovered) {
  // The first row has neither mode nor trade_type, so it scores under no heading. The tail puts a
  // broken line before a valid row to show where reading ends.
  ledger({Json{{"strategy_id", "b"}, {"pnl", 5}}, trade("a", "paper", 1), Json{{"strategy_id", "c"}, {"trade_type", "live"}, {"pnl", 2}}},
         "not json\n" + trade("late", "live", 1).dump() + "\n");
  PnLFeedbackScorer scorer(0.25, 0.35, 0.4, 30.0, 1);
  EXPECT_EQ(scorer.score_strategy("b")["paper_score"], 0.0);
  EXPECT_EQ(scorer.score_strategy("b")["live_score"], 0.0);
  EXPECT_GT(scorer.score_strategy("c")["live_score"].get<double>(), 0.0);  // trade_type stands in for mode
  auto ranked = scorer.rank_all_strategies();
  std::vector<std::string> ids;
  for (const auto& r : ranked) ids.push_back(r["strategy_id"]);
  // The order is by blended score: c has a live profit of 2, a has a paper profit of 1, and b
  // stays at zero but is still listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));  // reading stopped before "late"
}

TEST_F(PnLScorerTest, TimeWeights) {
  PnLFeedbackScorer scorer;
  struct Case {
    const char* when;
    double want;
  } cases[] = {
      {"2027-01-15T06:00:00", 0.5},       {"", 0.5},  {"yesterday", 0.5},
      {"2027-01-16T00:00:00Z", 1.0},      {"2026-12-16T08:00:00+00:00", 0.5},
      {"2027-01-15T16:00:00+08:00", 1.0}, {"2025-01-01T00:00:00Z", 0.0},
  };
  // The half-life is 30 days, so 16 December weighs 0.5. A blank, unreadable or offset-less time
  // also gives 0.5, as a neutral value. A future time is held at 1.0, and 16:00+08:00 is the
  // present moment. For 744 days plain halving would leave a tiny positive number; the expected
  // weight is exactly 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    EXPECT_DOUBLE_EQ(scorer.time_weight(c.when), c.want);
  }
}

TEST_F(PnLScorerTest, BacktestComponent) {
  // A losing backtest scores 0, not a negative number.
  backtest(Json{{"strategy_id", "bt"}, {"stats", {{"total_trades", 20}, {"win_rate", 55}, {"total_pnl", -120}}}});
  EXPECT_EQ(PnLFeedbackScorer().score_strategy("x")["backtest_score"], 0.0);
  // The same figures are accepted at the top level, without a stats object. The score matches 0.5
  // x 100 x ln(21) = 152.2261.
  backtest(Json{{"total_trades", 20}, {"win_rate", 50}, {"total_pnl", 100}});
  EXPECT_EQ(PnLFeedbackScorer().score_strategy("x")["backtest_score"], 152.2261);
  backtest(Json{{"total_trades", 4}, {"win_rate", 50}, {"total_pnl", 100}});
  EXPECT_EQ(PnLFeedbackScorer().score_strategy("x")["backtest_score"], 0.0);
  // A trade count given as text scores 0, but the strategy named in the file is still discovered
  // and can become the top one.
  backtest(Json{{"strategy_id", "bt"}, {"total_trades", "many"}});
  EXPECT_EQ(PnLFeedbackScorer().score_strategy("x")["backtest_score"], 0.0);
  EXPECT_EQ(PnLFeedbackScorer().get_top_strategy().value()["strategy_id"], "bt");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
