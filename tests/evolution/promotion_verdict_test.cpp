// The promotion verdict: baseline and candidate sources, rates, the score's
// steps, the verdict rules and the reasons' cut.
#include <gtest/gtest.h>

#include "evolution/promotion_verdict.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

// Wraps the two sides in the shape the verdict expects under live_learner, so each case only has
// to state its numbers.
Json live(const Json& baseline, const Json& candidate) { return Json{{"baseline", baseline}, {"candidate", candidate}}; }

TEST(PromotionVerdictTest, VerdictTable) {
  // The baseline gives its win rate as the fraction 0.5 while the candidates use percentages, so
  // this table also depends on both forms being brought to one scale before they are compared.
  const Json base{{"win_rate", 0.5}, {"total_trades", 30}, {"profit_factor", 1.2}, {"total_pnl", 100}};
  const Json good{{"win_rate_pct", 60},     {"total_trades", 45},        {"profit_factor", 1.6},
                  {"total_pnl", 200},       {"learnerLiveRate", 80}};
  const Json worse_pf{{"win_rate", 55},    {"total_trades", 30}, {"profit_factor", 1.0},
                      {"total_pnl", 120},  {"learnerLiveRate", 80}};
  struct Case {
    const char* what;
    PromotionVerdictInputs in;
    const char* verdict;
    const char* confidence;
    double score;
    const char* source;
  };
  PromotionVerdictInputs boot;
  boot.review_pending = true;
  PromotionVerdictInputs promote;
  promote.live_learner = live(base, good);
  // Copied after live_learner is set, so it differs from promote by the repair flag alone. That
  // flag lowers the score from 1.0 to 0.92 and turns PROMOTE into HOLD, although 0.92 is above the
  // 0.55 that promotes in the first case.
  PromotionVerdictInputs repair = promote;
  repair.dynamic_trigger = {{"repairRequired", true}};
  PromotionVerdictInputs rollback;
  rollback.live_learner = live(base, worse_pf);
  rollback.review_pending = true;
  // Score and confidence stay at 0.69 and medium; the pending review alone decides between
  // ROLLBACK and HOLD.
  PromotionVerdictInputs no_review = rollback;
  no_review.review_pending = false;
  PromotionVerdictInputs shadow;
  // Shadow evidence has no baseline side, so the win rate and trade count to compare against are
  // taken from the evolution report.
  shadow.shadow_learner = Json{{"candidate", good}};
  shadow.evolution_report = {{"baseline_win_rate", 50.0}, {"offline_stats", {{"real_trades", 30}}}};
  const std::vector<Case> cases = {
      {"no samples anywhere", boot, "PROMOTE", "medium", 0.55, "offline"},
      {"clear improvement", promote, "PROMOTE", "high", 1.0, "live"},
      {"improvement needing repair", repair, "HOLD", "high", 0.92, "live"},
      // 0.5 + 0.05 (30 samples) + 0.18 (+5pt) + 0.12 (P&L +20 %) - 0.16 (pf -0.2)
      {"pending review, profit factor down 0.2", rollback, "ROLLBACK", "medium", 0.69, "live"},
      {"same without a pending review", no_review, "HOLD", "medium", 0.69, "live"},
      {"shadow candidate, baseline from the report", shadow, "PROMOTE", "high", 1.0, "shadow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json v = evaluate_promotion_verdict(c.in);
    EXPECT_EQ(v["verdict"], c.verdict) << v["reasons"];
    EXPECT_EQ(v["confidence"], c.confidence);
    EXPECT_DOUBLE_EQ(v["promotionScore"].get<double>(), c.score) << v["reasons"];
    EXPECT_EQ(v["candidateSource"], c.source);
  }
  const Json r = evaluate_promotion_verdict(rollback);
  EXPECT_EQ(r["baseline"]["win_rate_pct"], 50.0);  // 0.5 read as a rate
  EXPECT_EQ(r["candidate"]["win_rate_pct"], 55.0);
  EXPECT_DOUBLE_EQ(r["deltas"]["profitFactorDelta"].get<double>(), -0.2);
  EXPECT_EQ(evaluate_promotion_verdict(boot)["reasons"], Json::array({"bootstrap_mode_zero_samples"}));
}

TEST(PromotionVerdictTest, RatesAndReasonCut) {
  // Values up to and including 1 are read as fractions. The boundary matters: 1 means 100 percent,
  // so one percent cannot be passed as 1.
  EXPECT_EQ(rate_pct(0.55), 55.0);
  EXPECT_EQ(rate_pct(55), 55.0);
  EXPECT_EQ(rate_pct(1), 100.0);
  Json regimes = Json::object();
  // Fourteen weak regimes plus the sample and win rate reasons would make 16 entries; the list is
  // cut to 12. The two general reasons come first, so they survive the cut. The regime penalty is
  // capped as well, yet the steps still sum to -0.05, which the score floors at 0.
  for (int i = 0; i < 14; ++i) regimes["R" + std::to_string(i)] = {{"trades", 6}, {"win_rate", 0.3}};
  PromotionVerdictInputs in;
  in.live_learner = live(Json{{"win_rate", 60}, {"trades", 30}},
                         Json{{"win_rate", 50}, {"trades", 5}, {"by_regime", regimes}, {"learnerLiveRate", 90}});
  const Json v = evaluate_promotion_verdict(in);
  ASSERT_EQ(v["reasons"].size(), 12u);
  EXPECT_EQ(v["reasons"][0], "sample_count weak (5)");
  EXPECT_EQ(v["reasons"][1], "win_rate deteriorated by -10.0pt");
  EXPECT_EQ(v["reasons"][2], "by_regime:R0_weak");
  // 0.5 - 0.15 - 0.22 - 0.18 (bucket cap)
  EXPECT_DOUBLE_EQ(v["promotionScore"].get<double>(), 0.0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
