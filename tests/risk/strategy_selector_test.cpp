/*
 * Exercises the choice of one winning strategy among candidate rows. Rows that are ineligible, or
 * not maps at all, are dropped; the rest get a selection score and are ranked, and the top one
 * must then pass gates that depend on the selector. The strict selector wants a minimum score and
 * a clear lead, while the pool selector is more lenient and takes the market family into account.
 * Both return the same result shape.
 */
#include "risk/strategy_selector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

// A row whose selection score is exactly its final score.
Json row(const std::string& strategy, double score, Json extra = Json::object()) {
  // The zero route values have to be present: without them the registry's would be used, and an
  // rsi_extreme row scored for the range family would gain 0.33.
  Json r{{"eligible", true}, {"strategy_id", strategy}, {"instance_id", strategy + "-1"}, {"final_score", score},
         {"route_fit_score", 0}, {"route_priority", 0}};
  r.update(extra);
  return r;
}

TEST(StrategySelector, NoEligibleCandidate) {
  // The second list holds an ineligible row and a bare string, and has to end exactly like an
  // empty list.
  for (const Json& rows : {Json::array(), Json::array({row("ema_macd", 0.9, {{"eligible", false}}), Json("x")})}) {
    for (bool pool : {false, true}) {
      Json r = pool ? select_candidate_pool_strategy(rows) : select_single_best_strategy(rows);
      EXPECT_EQ(r, (Json{{"passed", false},
                         {"reason", "NO_ELIGIBLE_CANDIDATE"},
                         {"winner_strategy_id", ""},
                         {"winner_instance_id", ""},
                         {"winner_score", 0.0},
                         {"runner_up_score", 0.0},
                         {"selection_margin", 0.0},
                         {"ranked_candidates", Json::array()}}));
    }
  }
}

TEST(StrategySelector, LoneCandidatePassesWithoutAMarginTest) {
  Json r = select_single_best_strategy(Json::array({row("wyckoff", 0.7)}));
  EXPECT_EQ(r["passed"], true);
  EXPECT_EQ(r["reason"], "SINGLE_BEST_IN_FAMILY");
  EXPECT_EQ(r["winner_strategy_id"], "wyckoff");
  EXPECT_EQ(r["winner_instance_id"], "wyckoff-1");
  EXPECT_EQ(r["winner_score"], 0.7);
  EXPECT_EQ(r["runner_up_score"], 0.0);
  // With no rival the runner-up counts 0.0, so the margin equals the winner's score.
  EXPECT_EQ(r["selection_margin"], 0.7);

  Json low = select_single_best_strategy(Json::array({row("wyckoff", 0.6)}));
  // Together with the case above this places the score gate over 0.6 and no higher than 0.7.
  EXPECT_EQ(low["passed"], false);
  EXPECT_EQ(low["reason"], "WINNER_SCORE_TOO_LOW");
  EXPECT_EQ(low["winner_strategy_id"], "wyckoff");  // the winner is named, passed or not
}

TEST(StrategySelector, CloseRunnerUpFailsSingleBestButPassesThePool) {
  const Json rows = Json::array({row("ema_macd", 0.75), row("wyckoff", 0.80)});
  Json single = select_single_best_strategy(rows);
  EXPECT_EQ(single["passed"], false);
  EXPECT_EQ(single["reason"], "NO_DECISIVE_WINNER");
  // In binary 0.80 - 0.75 is slightly more than 0.05, so this exact comparison needs the margin to
  // be rounded.
  EXPECT_EQ(single["selection_margin"], 0.05);
  EXPECT_EQ(single["ranked_candidates"][0]["strategy_id"], "wyckoff");
  for (const char* family : {"", "trend", "range", "uncertain"}) {
    SCOPED_TRACE(family);
    Json pool = select_candidate_pool_strategy(rows, family);
    EXPECT_EQ(pool["passed"], true);
    EXPECT_EQ(pool["reason"], "CANDIDATE_POOL_DYNAMIC");
  }
  // In the uncertain family the pool's own gates apply.
  EXPECT_EQ(select_candidate_pool_strategy(Json::array({row("a", 0.5), row("b", 0.3)}), " Uncertain ")["reason"],
            "CANDIDATE_POOL_SCORE_TOO_LOW");
  // Here the score is high enough and the lead of 0.01 fails; in the case before, the lead was 0.2
  // and the score of 0.5 failed.
  EXPECT_EQ(select_candidate_pool_strategy(Json::array({row("a", 0.7), row("b", 0.69)}), "uncertain")["reason"],
            "CANDIDATE_POOL_NO_DECISIVE_WINNER");
  // Even 0.1 passes in the range family, where the uncertain family's minimum score does not
  // apply.
  EXPECT_EQ(select_candidate_pool_strategy(Json::array({row("a", 0.1)}), "range")["passed"], true);
}

TEST(StrategySelector, SelectionScoreAndRanking) {
  // The registry's values apply only when the row's keys are absent.
  Json own{{"strategy_id", "rsi_extreme"}, {"final_score", 0.5}, {"route_fit_score", 0}};
  // The two keys fall back separately: route_fit_score is present and stays 0, while the absent
  // route_priority takes the registry's 4.
  EXPECT_EQ(candidate_selection_score(own, "range"), 0.58);  // 0.5 + 0 + 0.02 x 4
  Json registry{{"strategy_id", "rsi_extreme"}, {"final_score", 0.5}};
  EXPECT_EQ(candidate_selection_score(registry, "range"), 0.83);  // 0.5 + 0.25 x 1.0 + 0.02 x 4
  Json text{{"strategy_id", "rsi_extreme"}, {"final_score", "0.5"}, {"route_fit_score", "bad"}, {"route_priority", 2.9}};
  EXPECT_EQ(candidate_selection_score(text, ""), 0.54);  // unreadable counts 0, priority taken whole

  // Equal scores, health and signal scores: strategy id descending.
  Json ranked = rank_candidate_strategies(Json::array({row("rsi_extreme", 0.7), row("wyckoff", 0.7)}));
  EXPECT_EQ(ranked[0]["strategy_id"], "wyckoff");
  EXPECT_EQ(ranked[1]["strategy_id"], "rsi_extreme");
  Json by_health = rank_candidate_strategies(
      Json::array({row("wyckoff", 0.7, {{"health_score", 0.1}}), row("rsi_extreme", 0.7, {{"health_score", 0.9}})}));
  // Health is compared before the id; on the id alone wyckoff would come first, as above.
  EXPECT_EQ(by_health[0]["strategy_id"], "rsi_extreme");
  // Rows equal in all four keys keep their order.
  Json same = rank_candidate_strategies(
      Json::array({row("wyckoff", 0.7, {{"instance_id", "first"}}), row("wyckoff", 0.7, {{"instance_id", "second"}})}));
  EXPECT_EQ(same[0]["instance_id"], "first");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
