/*
 * Tests how a strategy's contract, a map of tags and confidence limits, is matched against a
 * market snapshot. The evaluator goes through market family, phase, entry family, session,
 * volatility and confidence, adds up a score, records its reasons and gives a separate verdict on
 * eligibility. Score and verdict can disagree, so neither can stand in for the other. Reasons are
 * compared as ordered lists, which makes the order of the steps part of what is fixed here.
 */
#include "risk/strategy_market_fit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strategy/strategy_contracts.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

// The readings sit one level down, under "normalized"; the last test shows which defaults apply
// when that map is absent.
Json market(const char* family, const char* phase, const char* entry, const char* session, const char* volatility,
            double confidence) {
  return Json{{"normalized",
               {{"market_family", family},
                {"market_phase", phase},
                {"entry_family", entry},
                {"session_bucket", session},
                {"volatility_state", volatility},
                {"confidence", confidence}}}};
}

const Json kTrendContract{{"strategy_id", "trend_x"},
                          {"market_family_tags", {"TREND"}},
                          {"market_phase_tags", {"TREND_CONTINUATION"}},
                          {"entry_family_tags", {"trend"}},
                          {"session_tags", {"LONDON", "NEW_YORK", "OVERLAP"}},
                          {"volatility_tags", {"NORMAL", "HIGH"}},
                          {"min_market_confidence", 0.55}};

TEST(StrategyMarketFit, TrendContractInTrendMarkets) {
  // Session is a soft test: Asia lowers the score to 0.85 but leaves the contract eligible.
  // Confidence is a gate: 0.50 against the required 0.55 rejects a contract that still scores
  // 0.95.
  struct Case {
    const char* name;
    Json snapshot;
    bool eligible;
    double score;
    std::vector<std::string> reasons;
  } cases[] = {
      {"London", market("TREND", "TREND_CONTINUATION", "trend", "LONDON", "NORMAL", 0.7), true, 1.0,
       {"market_family_match:TREND", "market_phase_match:TREND_CONTINUATION", "entry_family_match:trend",
        "session_match:LONDON", "volatility_match:NORMAL", "confidence_pass:0.70"}},
      {"Asia costs the session", market("TREND", "TREND_CONTINUATION", "trend", "ASIA", "NORMAL", 0.7), true, 0.85,
       {"market_family_match:TREND", "market_phase_match:TREND_CONTINUATION", "entry_family_match:trend",
        "session_soft_mismatch:ASIA", "volatility_match:NORMAL", "confidence_pass:0.70"}},
      {"a range market", market("RANGE", "OSCILLATION", "range", "LONDON", "LOW", 0.7), false, 0.1,
       {"market_family_mismatch:RANGE", "market_phase_soft_mismatch:OSCILLATION", "entry_family_mismatch:range",
        "session_match:LONDON", "volatility_soft_mismatch:LOW", "confidence_pass:0.70"}},
      {"low confidence", market("TREND", "TREND_CONTINUATION", "trend", "LONDON", "NORMAL", 0.5), false, 0.95,
       {"market_family_match:TREND", "market_phase_match:TREND_CONTINUATION", "entry_family_match:trend",
        "session_match:LONDON", "volatility_match:NORMAL", "confidence_low:0.50"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarketFit fit = evaluate_strategy_market_fit(kTrendContract, c.snapshot);
    EXPECT_EQ(fit.eligible, c.eligible);
    EXPECT_DOUBLE_EQ(fit.fit_score, c.score);
    EXPECT_EQ(fit.reasons, c.reasons);
    EXPECT_EQ(fit.strategy_id, "trend_x");
  }
}

TEST(StrategyMarketFit, TransitionMarkets) {
  // Phase, session and volatility have no tags here, so they are not tested and leave no reason. A
  // RANGE contract earns part of the credit in a TRANSITION market, and even a score as low as 0.3
  // stays eligible.
  const Json range_contract{{"market_family_tags", {"RANGE"}}, {"entry_family_tags", {"range"}}};
  MarketFit soft = evaluate_strategy_market_fit(range_contract, market("TRANSITION", "TRANSITION", "hold", "LONDON",
                                                                       "NORMAL", 0.5));
  EXPECT_TRUE(soft.eligible);
  EXPECT_DOUBLE_EQ(soft.fit_score, 0.3);  // 0.2 + 0.05 + 0.05
  EXPECT_EQ(soft.reasons, (std::vector<std::string>{"market_family_transition_soft_match",
                                                    "entry_family_transition_soft_match", "confidence_pass:0.50"}));

  const Json transition_contract{{"applicable_regimes", {"TRANSITION"}},
                                 {"min_market_confidence", 0.45},
                                 {"min_regime_confidence", 0.4}};
  MarketFit floor = evaluate_strategy_market_fit(transition_contract,
                                                 market("TRANSITION", "TRANSITION", "hold", "LONDON", "NORMAL", 0.42));
  // 0.42 is under min_market_confidence, 0.45, yet it passes: in this TRANSITION market the lower
  // min_regime_confidence, 0.40, becomes the limit, and the first reason records that.
  EXPECT_TRUE(floor.eligible);
  EXPECT_EQ(floor.reasons, (std::vector<std::string>{"transition_confidence_floor:0.40", "confidence_pass:0.42"}));

  // The registry's composite contract, as routing hands it over.
  MarketFit composite = evaluate_strategy_market_fit(strategy::get_strategy_runtime_contract("composite").to_json(),
                                                     market("TRANSITION", "TRANSITION", "hold", "ASIA", "LOW", 0.5));
  // Depends on the registry's own contract for composite, so changing its tags or limits there can
  // fail this test. The full score holds even in Asia with LOW volatility.
  EXPECT_TRUE(composite.eligible);
  EXPECT_DOUBLE_EQ(composite.fit_score, 1.0);
}

TEST(StrategyMarketFit, NoTagsAndFloors) {
  MarketFit pass = evaluate_strategy_market_fit(Json::object(), market("TREND", "X", "trend", "LONDON", "NORMAL", 0.1));
  // An empty contract has no tag to miss and sets no minimum, so a confidence of 0.1 is enough.
  // The 0.05 is the credit for passing the confidence check alone.
  EXPECT_TRUE(pass.eligible);
  EXPECT_DOUBLE_EQ(pass.fit_score, 0.05);
  MarketFit fail = evaluate_strategy_market_fit(Json{{"min_market_confidence", 0.5}}, market("TREND", "X", "trend", "LONDON", "NORMAL", 0.1));
  // The same market against a minimum of 0.5 is rejected, and the 0.05 is lost with it.
  EXPECT_FALSE(fail.eligible);
  EXPECT_DOUBLE_EQ(fail.fit_score, 0.0);
  // Soft mismatches never push the score below 0.
  MarketFit floor = evaluate_strategy_market_fit(
      Json{{"session_tags", {"LONDON"}}, {"volatility_tags", {"HIGH"}}, {"min_market_confidence", 0.9}},
      market("TREND", "X", "trend", "ASIA", "LOW", 0.1));
  EXPECT_DOUBLE_EQ(floor.fit_score, 0.0);
  // EXPECT_DOUBLE_EQ takes -0.0 and 0.0 as equal, so the sign needs a check of its own; a negative
  // zero would pass the line above.
  EXPECT_FALSE(std::signbit(floor.fit_score));
  // Defaults for a snapshot without a normalized map; tags are trimmed and upper-cased.
  MarketFit bare = evaluate_strategy_market_fit(Json{{"market_family_tags", {" transition ", ""}}, {"entry_family_tags", "trend"}},
                                                "not a map");
  // The family falls back to TRANSITION, which is also what the tag " transition " becomes once
  // cleaned, hence the match in the first reason.
  EXPECT_EQ(bare.market_family, "TRANSITION");
  EXPECT_EQ(bare.entry_family, "hold");
  EXPECT_EQ(bare.reasons.front(), "market_family_match:TRANSITION");
  EXPECT_EQ(bare.to_json()["fit_score"], 0.45);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
