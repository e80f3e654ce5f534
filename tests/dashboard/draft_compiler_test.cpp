// The rule-based side of custom strategy authoring: the evaluation of a
// document, the model-answer readers, failure classes, call-log entries and
// workflow-meta merges.
#include "dashboard/strategies/draft_compiler.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

// With a one-letter unit, n is the length of the result; n of 0 gives an empty string.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(DraftCompiler, RuleBasedEvaluation) {
  const Json draft = _heuristic_optimize_strategy_custom_draft(" 金 ", "波浪 trend");
  EXPECT_EQ(draft["strategy_name"], "金");
  EXPECT_EQ(draft["base_engine"], "ema_macd");
  // The expected scores fit characters / 6 held between 40 and 90: 366 gives 61, 200 gives 33 and
  // so 40, 600 gives 100 and so 90. A draft adds 10 to executability (40 against 50 at 200
  // characters), with 95 in the longest row. Risk control is 78 where the text names risk or 止损
  // and 52 elsewhere.
  struct Case {
    std::string document;
    bool with_draft;
    long long executability, robustness, risk_control;
    const char* exposure;
    const char* verdict;
  } cases[] = {
      {"止损" + repeat("a", 598), true, 95, 90, 78, "normal", "pass"},
      {repeat("b", 200), false, 40, 40, 52, "high", "needs_improve"},
      {repeat("b", 200), true, 50, 40, 52, "high", "needs_improve"},
      {"Risk " + repeat("c", 361), false, 61, 61, 78, "medium", "pass"},           // 366 chars: 61
      {"risk " + repeat("c", 415), false, 70, 70, 78, "normal", "pass"},           // 420 chars: 70
      {"risk " + repeat("c", 325), false, 55, 55, 78, "medium", "needs_improve"},  // 330 chars: 55
  };
  for (const auto& c : cases) {
    const Json e = _heuristic_evaluate_strategy_custom_draft(c.document, c.with_draft ? draft : Json::object());
    SCOPED_TRACE(c.document.size());
    EXPECT_EQ(e["score"]["executability"], c.executability);
    EXPECT_EQ(e["score"]["robustness"], c.robustness);
    EXPECT_EQ(e["score"]["risk_control"], c.risk_control);
    EXPECT_EQ(e["riskExposure"], c.exposure);
    EXPECT_EQ(e["verdict"], c.verdict);
  }
}

TEST(DraftCompiler, ModelAnswersAndOverlays) {
  struct Case {
    const char* text;
    Json object;
  } cases[] = {
      {"```json\n{\"a\": 1}\n```", Json{{"a", 1}}},
      {"Sure, here: {\"a\": {\"b\": 2}} hope it helps", Json{{"a", {{"b", 2}}}}},
      {"[1, 2]", Json::object()},
      {"  ", Json::object()},
      {"no object at all } {", Json::object()},
  };
  // Fences and prose around an object are skipped, while an array, blank text or braces in the
  // wrong order give an empty object and no error.
  for (const auto& c : cases) EXPECT_EQ(_extract_json_object_from_text(c.text), c.object) << c.text;

  const Json heuristic = _heuristic_optimize_strategy_custom_draft("Gold", "a document about gold");
  // Every key here meets its own rule: text is trimmed, empty text keeps the heuristic value, a
  // number becomes text, params takes the given object, text in place of the risk_constraints
  // object is ignored, and an unknown key is dropped.
  const Json laid = overlay_optimized_draft(heuristic, Json{{"strategy_name", " Model "},
                                                            {"entry_rule", ""},
                                                            {"exit_rule", 7},
                                                            {"params", {{"x", 1}}},
                                                            {"risk_constraints", "tight"},
                                                            {"extra", true}});
  EXPECT_EQ(laid["strategy_name"], "Model");
  EXPECT_EQ(laid["entry_rule"], heuristic["entry_rule"]);
  EXPECT_EQ(laid["exit_rule"], "7");
  EXPECT_EQ(laid["params"], (Json{{"x", 1}}));
  EXPECT_EQ(laid["risk_constraints"], heuristic["risk_constraints"]);
  EXPECT_FALSE(laid.contains("extra"));

  const Json rule = _heuristic_evaluate_strategy_custom_draft("short", Json::object());
  // A score that is no object leaves the rule-based one in place. riskExposure is absent from the
  // answer, so its high comes from the rule-based result too.
  const Json eval = overlay_evaluation(rule, Json{{"score", 3}, {"verdict", "PASS"}});
  EXPECT_EQ(eval["score"], rule["score"]);
  EXPECT_EQ(eval["verdict"], "PASS");
  EXPECT_EQ(eval["riskExposure"], "high");
}

TEST(DraftCompiler, FailureClassesLogsAndMerges) {
  struct Case {
    Json record;
    const char* cls;
  } cases[] = {
      {Json{{"degraded_reason", "No model assigned to role 'x'"}}, "fallback"},
      {Json{{"degraded_reason", "API key not configured for provider 'x'"}}, "credential"},
      {Json{{"degraded_reason", "Provider 'x' not found"}}, "provider_config"},
      {Json{{"degraded_reason", "llm_invalid_json"}, {"error_type", "llm_invalid_json"}}, "response_format"},
      {Json{{"degraded_reason", "request timeout"}, {"error_type", "None"}}, "timeout"},
      {Json{{"error_type", "auth_error"}}, "credential"},
      {Json{{"error_type", "rate_limit"}}, "rate_limit"},
      {Json{{"error_type", "provider_server_error"}}, "provider_runtime"},
      {Json{{"error_type", "weird"}}, "weird"},
  };
  // With no error_type, the words of degraded_reason decide. The text "None" counts as no type, so
  // that row becomes timeout through its reason; an unknown type is returned unchanged.
  for (const auto& c : cases) EXPECT_EQ(_classify_llm_failure(c.record), c.cls) << c.record.dump();

  const Json binding{{"role", "AI 策略开发师"}, {"model", "deepseek/v4"}, {"provider", "deepseek"}};
  // The call record names no model, provider or latency: the binding fills the first two and
  // latencyMs is 0.
  const Json entry =
      _build_strategy_call_log_entry("optimize", binding, Json{{"used", false}, {"degraded_reason", "x"}}, "",
                                     "  a \n\t b  " + repeat("z", 200), "strategy_document");
  EXPECT_EQ(entry["effectiveModel"], "deepseek/v4");
  EXPECT_EQ(entry["provider"], "deepseek");
  EXPECT_EQ(entry["failureClass"], "fallback");
  EXPECT_EQ(entry["latencyMs"], 0);
  // White space runs shrink to one space before the cut to 120 characters: 4 for "a b ", 113 of z
  // and 3 dots.
  EXPECT_EQ(entry["promptSummary"], "a b " + repeat("z", 113) + "...");

  Json old_logs = Json::array();
  for (int i = 0; i < 12; ++i) old_logs.push_back(Json{{"n", i}});
  // New entries go in front and the 5 is dropped as no object, so old entry 10 moves from index 10
  // to 11. The empty object passed in replaces the stored optimizeLlm.
  const Json merged =
      _merge_strategy_workflow_meta(Json{{"callLogs", old_logs}, {"optimizeLlm", {{"used", true}}}}, binding, "",
                                    Json::object(), std::nullopt, std::nullopt, Json::array({Json{{"n", "new"}}, 5}));
  EXPECT_EQ(merged["callLogs"].size(), kStrategyCustomCallLogLimit);
  EXPECT_EQ(merged["callLogs"][0]["n"], "new");
  EXPECT_EQ(merged["callLogs"][11]["n"], 10);
  EXPECT_EQ(merged["optimizeLlm"], Json::object());
  EXPECT_EQ(merged["tempModel"], "");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
