/*
 * Checks the functions that turn a loosely filled strategy payload into a fixed blueprint, a
 * validation report and a promotion state. Each takes JSON that may be missing, empty or of the
 * wrong type and fills the gaps with defaults, so the tests pair sparse input with exact output.
 * The blueprint picks its compile target through the same rule that the first test checks alone:
 * an explicit value first, then the base engine.
 */
#include "authoring/strategy_blueprint.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;

TEST(StrategyBlueprint, CompileTargetFromValueThenBaseEngine) {
  // The engine decides only when the value is empty: " Template" with engine "plugin" stays a
  // template, while an empty value with " Plugin " becomes a plugin. Both inputs are trimmed and
  // compared without regard to case.
  struct Case {
    const char* value;
    const char* engine;
    const char* want;
  } cases[] = {
      {"", "plugin", "plugin"},          {"PLUGIN ", "ema_macd", "plugin"},
      {"asset", "ema_macd", "template"}, {" Template", "plugin", "template"},
      {"", " Plugin ", "plugin"},        {"", "", "template"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + "|" + c.engine);
    EXPECT_EQ(normalize_compile_target(c.value, c.engine), c.want);
  }
}

TEST(StrategyBlueprint, EmptyPayloadTakesTheDefaults) {
  // At 300 characters the document is longer than both limits checked below, 180 for the thesis
  // and 220 for the source summary, so each cut is visible.
  const std::string doc(300, 'd');
  // The payload is a string and must be treated as an empty map. The spaces around the name and
  // the id are there to be trimmed.
  const Json blueprint = build_strategy_blueprint(" Gold Pullback ", doc, Json("not a map"), "", " custom_x ");
  EXPECT_EQ(blueprint["spec_version"], 1);
  EXPECT_EQ(blueprint["strategy_id"], "custom_x");
  EXPECT_EQ(blueprint["name"], "Gold Pullback");
  EXPECT_EQ(blueprint["compile_target"], "template");
  EXPECT_EQ(blueprint["base_engine"], "ema_macd");
  // With no regimes in the payload, the base engine's name is used as the single regime.
  EXPECT_EQ(blueprint["market"], (Json{{"symbol", "XAUUSD"}, {"timeframes", {"M5"}}, {"regimes", {"ema_macd"}}}));
  EXPECT_EQ(blueprint["thesis"], std::string(180, 'd'));
  EXPECT_EQ(blueprint["entry"]["rule"], "signal_confirmed_and_spread_safe");
  EXPECT_EQ(blueprint["exit"], (Json{{"rule", "exit_optimizer_or_sl_tp"}, {"params", Json::object()}}));
  EXPECT_EQ(blueprint["risk"], Json::object());
  EXPECT_EQ(blueprint["source"]["document_summary"], std::string(220, 'd'));
  EXPECT_EQ(blueprint["metadata"]["strategy_name"], "Gold Pullback");
  // No document either: the name is the thesis.
  EXPECT_EQ(build_strategy_blueprint("N", "")["thesis"], "N");
}

TEST(StrategyBlueprint, PayloadFieldsAndExitParams) {
  // Each field tries one rule: padded text is trimmed, an empty timeframe counts as absent, and no
  // compile target is passed.
  const Json optimized{{"strategy_name", " Named "},
                       {"market_hypothesis", "  dollar weakens  "},
                       {"base_engine", "plugin"},
                       {"params", {{"timeframe", ""}, {"sl_multiplier", 1.1}, {"fast", 5}}},
                       {"risk_constraints", {{"max_position_size", 0.005}}}};
  const Json blueprint = build_strategy_blueprint("n", "doc", optimized);
  EXPECT_EQ(blueprint["compile_target"], "plugin");  // from the blueprint's own base engine
  EXPECT_EQ(blueprint["market"]["timeframes"], Json::array({"M5"}));
  EXPECT_EQ(blueprint["market"]["regimes"], Json::array({"plugin"}));
  EXPECT_EQ(blueprint["thesis"], "dollar weakens");
  // The entry takes the parameters unchanged, including the empty timeframe that the market
  // section replaced with M5.
  EXPECT_EQ(blueprint["entry"]["params"], optimized["params"]);
  // Only the exit-related parameter is copied: of timeframe, sl_multiplier and fast, just
  // sl_multiplier remains.
  EXPECT_EQ(blueprint["exit"]["params"], (Json{{"sl_multiplier", 1.1}}));
  EXPECT_EQ(blueprint["risk"], optimized["risk_constraints"]);
  EXPECT_EQ(blueprint["metadata"]["strategy_name"], "Named");
}

TEST(StrategyBlueprint, ValidationReportFromEvaluation) {
  // The status follows the verdict, while risk depends on the draft's constraints. An empty
  // constraints map therefore gives needs_review beside a passing status.
  const Json passed = build_validation_report(
      Json{{"verdict", " PASS "}, {"score", {{"total", 80}}}, {"riskExposure", "low"}, {"advice", "ok"}},
      Json{{"risk_constraints", Json::object()}});
  EXPECT_EQ(passed["schema"], "pass");
  EXPECT_EQ(passed["llm_verdict"], "pass");
  EXPECT_EQ(passed["status"], "pass");
  EXPECT_EQ(passed["risk"], "needs_review");
  EXPECT_EQ(passed["score"], (Json{{"total", 80}}));
  EXPECT_EQ(passed["risk_exposure"], "low");
  EXPECT_EQ(passed["advice"], "ok");
  // The time comes from the clock, so the test asks only that it parses as an ISO timestamp.
  EXPECT_TRUE(base::parse_iso(passed["updated_at"].get<std::string>()));

  // The reverse case: no evaluation at all falls back to needs_improve and medium exposure, yet
  // one risk constraint is enough for risk to pass.
  const Json absent = build_validation_report(nullptr, Json{{"risk_constraints", {{"max_open_positions", 1}}}});
  EXPECT_EQ(absent["llm_verdict"], "needs_improve");
  EXPECT_EQ(absent["status"], "needs_improve");
  EXPECT_EQ(absent["risk"], "pass");
  EXPECT_EQ(absent["score"], Json::object());
  EXPECT_EQ(absent["risk_exposure"], "medium");
  EXPECT_EQ(absent["advice"], "");
}

TEST(StrategyBlueprint, PromotionStateDefaults) {
  // Stage, review status and promotion time each have their own default; the next check shows that
  // giving the stage and time leaves the status default in place.
  EXPECT_EQ(build_promotion_state(""), (Json{{"stage", "draft"}, {"review_status", "pending"}, {"promoted_at", ""}}));
  EXPECT_EQ(build_promotion_state("paper", "", "t"),
            (Json{{"stage", "paper"}, {"review_status", "pending"}, {"promoted_at", "t"}}));
}

}  // namespace PELMORA_UNITY_ID
