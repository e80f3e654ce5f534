/*
 * Exercises the steps around a model call: checking the input, rendering the prompt, pulling JSON
 * out of the reply, validating it against a schema and judging its plausibility. The guarded call
 * joins the reply checks with retries and a circuit breaker that counts failures per name. That
 * call's breaker, the template engine and the data guard's log path outlive a single test, so the
 * tests that touch them reset them before they finish. Time is moved by hand through the clock
 * guard, which lets waits and time limits be checked to the second.
 */
#include "llm/cognitive/output_guard.hpp"
#include "llm/cognitive/prompt_templates.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/file_io.hpp"
#include "support/test_support.hpp"

namespace pelmora::llm::cognitive {
namespace PELMORA_UNITY_ID {

// The scan ends at the bracket that closes the first value, so later text is ignored even if it
// holds braces, like {x} or {"c": 3}. Brackets inside a string must not count, and an escaped
// quote must not end the string: in x}y\"} neither brace closes the object. A value that never
// closes gives nullopt, not the partial text.
TEST(CognitiveGuard, ExtractsTheFirstJsonValue) {
  struct Case {
    const char* name;
    const char* reply;
    std::optional<std::string> want;
  } cases[] = {
      {"fence marked json, then prose", "Sure:\n```json\n{\"a\": 1}\n```\nHope this helps {x}", "{\"a\": 1}"},
      {"fence marked JSON in capitals", "```JSON {\"a\": 2} ```", "{\"a\": 2}"},
      {"bare object, then prose", "{\"a\": {\"b\": [1, 2]}} and more {\"c\": 3}", "{\"a\": {\"b\": [1, 2]}}"},
      {"closing brace inside a string", "{\"t\": \"x}y\\\"}\", \"n\": 1} tail", "{\"t\": \"x}y\\\"}\", \"n\": 1}"},
      {"list", "[1, [2]] rest", "[1, [2]]"},
      {"prose only", "no json here", std::nullopt},
      {"never closes", "{\"a\": 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_json_block(c.reply), c.want);
  }
}

TEST(CognitiveGuard, ValidatesAgainstASchema) {
  // ok is declared before direction although it sorts after it. The case with two type errors
  // therefore fails if either Json or the validator puts the keys in alphabetical order.
  const Json schema = {{"required", {"direction", "confidence"}},
                       {"properties", {{"confidence", {{"type", "number"}}}, {"ok", {{"type", "boolean"}}},
                                       {"direction", {{"type", "string"}}}, {"levels", {{"type", "array"}}}}}};
  // The list [1, 2] also lacks both required fields, yet it reports NOT_A_DICT, because the shape
  // is judged before the fields. A property that is declared but not required may be absent: the
  // last case has no ok and still passes.
  struct Case {
    const char* reply;
    bool valid;
    const char* reason;
  } cases[] = {
      {"prose only", false, "NO_JSON_FOUND"},
      {"[1, 2]", false, "NOT_A_DICT"},
      {"{\"direction\": \"LONG\"}", false, "MISSING_FIELDS: ['confidence']"},
      {"{\"direction\": \"LONG\", \"confidence\": \"0.7\"}", false, "TYPE_ERRORS: ['confidence:expected_number,got_str']"},
      // In the order the schema declares them.
      {"{\"direction\": 1, \"confidence\": 0.7, \"ok\": 1}", false,
       "TYPE_ERRORS: ['ok:expected_bool,got_int', 'direction:expected_string,got_int']"},
      {"{\"direction\": \"LONG\", \"confidence\": 0.7, \"levels\": 5}", true, "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const OutputCheck r = validate_json_output(c.reply, schema);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.reason, c.reason);
  }
  // The braces balance, so the text is extracted and the failure comes from the parser. Only the
  // prefix is compared, since the parser's own message follows it.
  EXPECT_TRUE(validate_json_output("{\"a\": tru}").reason.starts_with("JSON_PARSE_ERROR: "));
}

TEST(CognitiveGuard, PlausibilityWarnings) {
  EXPECT_EQ(check_semantic_consistency({{"direction", "neutral"}, {"confidence", 0.9}, {"probability", 0.5}}, "commander"),
            (std::vector<std::string>{"High confidence on NEUTRAL \xE2\x80\x94 inconsistency",
                                      "Confidence-probability gap > 0.3"}));
  EXPECT_EQ(check_semantic_consistency({{"direction", "UP"}, {"confidence", 1.5}, {"probability", 1.5}}, "trend_analyst"),
            (std::vector<std::string>{"Invalid direction: UP", "Confidence out of range: 1.5"}));
  EXPECT_EQ(check_semantic_consistency({{"risk_level", "critical"}, {"recommendation", "go"}}, "verifier"),
            (std::vector<std::string>{"HIGH risk but recommendation=GO"}));
  EXPECT_TRUE(check_semantic_consistency({{"risk_level", "HIGH"}, {"recommendation", "block"}}, "risk_manager").empty());
}

TEST(CognitiveGuard, BreakerOpensOnlyForFiveFailuresWithinTheWindow) {
  pelmora::testing::ClockGuard clock;
  CircuitBreaker spread;
  // The clock also moves after the last failure, so the failures fall at 0, 151, 302, 453 and 604
  // s and the check happens at 755 s.
  for (int i = 0; i < 5; ++i) {
    spread.record_failure("p");
    clock.clock().advance(151);  // five failures over 604 s
  }
  EXPECT_FALSE(spread.is_open("p"));

  // Five failures at the same instant open the breaker. It is still open exactly 300 s later and
  // closed at 301 s, so the limit itself belongs to the open time. By then the failure list is
  // empty too, which means old failures don't add to new ones.
  CircuitBreaker close;
  for (int i = 0; i < 5; ++i) close.record_failure("p");
  EXPECT_TRUE(close.is_open("p"));
  EXPECT_EQ(close.status()["failures"]["p"], 5);
  clock.clock().advance(300);
  EXPECT_TRUE(close.is_open("p"));
  clock.clock().advance(1);
  EXPECT_FALSE(close.is_open("p"));
  EXPECT_TRUE(close.status()["failures"].empty());
}

TEST(CognitiveGuard, DataGuardReportsMissingFieldsAndLogsTheViolation) {
  pelmora::testing::TempDir dir;
  // The test does not create the guard folder, so finding the line later shows that the folder is
  // made when the violation is logged.
  set_data_guard_log_path(dir / "guard" / "violations.log");
  const InputCheck r = validate_llm_input("llm_verifier", {{"regime", "unknown"}, {"signal_side", ""}}, "gate");
  // Put back straight after the one call whose log line matters, so later violations don't go to
  // this temporary folder.
  set_data_guard_log_path({});
  EXPECT_FALSE(r.valid);
  // An unknown value, an empty string and an absent field are three kinds of missing, each with
  // its own wording. In the log the first is wrapped in double quotes because it contains single
  // ones.
  EXPECT_EQ(r.missing, (std::vector<std::string>{"regime='unknown'", "signal_side=empty", "signal_confidence=None"}));
  const std::string line = base::read_text(dir / "guard" / "violations.log").value_or("");
  EXPECT_NE(line.find("[LLM_DATA_GUARD] BLOCKED llm_verifier call from gate: missing required data fields=["
                      "\"regime='unknown'\", 'signal_side=empty', 'signal_confidence=None']"),
            std::string::npos)
      << line;
  // A caller name without required fields of its own accepts an empty object. Fields named in the
  // call are required as well, and an empty array counts as missing.
  EXPECT_TRUE(validate_llm_input("other", Json::object()).valid);
  EXPECT_FALSE(validate_llm_input("other", {{"doc", Json::array()}}, "x", {"doc"}).valid);
}

TEST(CognitiveGuard, GuardedCallRetriesWithHintsAndRecordsFailures) {
  pelmora::testing::ClockGuard clock;
  // The breaker is shared, so failures left by another test could open the circuit before the
  // first attempt.
  get_circuit_breaker().reset();
  const Json schema = {{"required", {"direction"}}};
  std::vector<std::string> prompts;
  auto invalid = [&](const std::string&, const std::string& prompt, const Json&) {
    prompts.push_back(prompt);
    return std::string("{\"other\": 1}");
  };
  GuardedResult r = safe_call_llm_with_guard(invalid, "p", "commander", "ask", schema);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.degraded);
  EXPECT_EQ(r.degraded_reason, "ALL_RETRIES_FAILED: MISSING_FIELDS: ['direction']");
  ASSERT_EQ(prompts.size(), 3u);
  const std::string hint = "[Previous response was invalid: MISSING_FIELDS: ['direction']. Please output valid JSON "
                           "matching the schema.]";
  // Each retry appends its hint to the previous prompt, so the third and last attempt carries two.
  // Invalid replies are retried at once: nothing has been slept so far.
  EXPECT_EQ(prompts[2], "ask\n\n" + hint + "\n\n" + hint);
  EXPECT_EQ(clock.clock().slept_total(), 0.0);

  int calls = 0;
  auto failing_then_ok = [&](const std::string&, const std::string&, const Json&) -> std::string {
    // Throws on the first two calls and answers on the third. The confidence gap of 0.7 in that
    // answer raises a warning but does not make the result fail.
    if (++calls < 3) throw std::runtime_error("boom");
    return "{\"direction\": \"LONG\", \"confidence\": 0.2, \"probability\": 0.9}";
  };
  r = safe_call_llm_with_guard(failing_then_ok, "q", "commander", "ask", schema);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ((*r.parsed)["direction"], "LONG");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"Confidence-probability gap > 0.3"}));
  EXPECT_EQ(clock.clock().slept_total(), 3.0);  // 1 s, then 2 s

  // Five failures under the name passed as the second argument open its circuit. The call must
  // then come back degraded without reaching the model, which the untouched counter proves.
  for (int i = 0; i < 5; ++i) get_circuit_breaker().record_failure("down");
  calls = 0;
  r = safe_call_llm_with_guard(failing_then_ok, "down", "commander", "ask");
  EXPECT_EQ(r.degraded_reason, "CIRCUIT_OPEN:down");
  EXPECT_EQ(calls, 0);
  get_circuit_breaker().reset();
}

TEST(CognitiveTemplates, RendersPersonasRolePromptsAndTemplates) {
  pelmora::testing::AppDirFixture app;
  const auto personas = app.app_dir() / "config" / "personas";
  pelmora::testing::write_file(personas / "commander_persona.json",
                               Json{{"role_key", "m2_brain"}, {"system_prompt", "Brain for {symbol} at {hour}"},
                                    {"output_schema", {{"required", {"x"}}}}, {"temperature", 0.1}}.dump());
  pelmora::testing::write_file(personas / "broken.json", "{not json");
  // Drops an engine built earlier; otherwise the persona files just written would not be read. The
  // role comes from role_key, not from the file name, and broken.json must not stop the others
  // from loading.
  forget_template_engine();
  PromptTemplateEngine& engine = get_template_engine();
  // Once the engine exists, a different folder argument has no effect.
  EXPECT_EQ(&engine, &get_template_engine(app.app_dir() / "elsewhere"));

  // When values are passed, symbol falls back to XAUUSD and numbers are turned into text. Without
  // values even symbol stays a placeholder.
  EXPECT_EQ(engine.render("m2_brain", {{"hour", 9}}), "Brain for XAUUSD at 9");
  EXPECT_EQ(engine.render("m2_brain"), "Brain for {symbol} at {hour}");  // no value: unfilled
  EXPECT_EQ(engine.render("risk_manager", {{"symbol", "EURUSD"}}),
            "你是一个专业的EURUSD交易信号验证与风险管理专家。只返回JSON，不做解释。");
  const std::string commander = engine.render("commander", {{"session_analysis", "s"}});
  EXPECT_NE(commander.find("{regime_context}"), std::string::npos);
  EXPECT_NE(commander.find("{asset_name}"), std::string::npos);
  const std::string verifier = engine.render("verifier", {{"signal_data", "BUY 0.7"}, {"market_features", "RSI 50"}});
  EXPECT_EQ(verifier,
            "你是一个专业的XAUUSD交易信号验证专家。\n\n## 待验证信号\nBUY 0.7\n\n## 市场特征\nRSI 50\n\n"
            "请逐项检查：RSI超买超卖、ADX趋势强度、连续亏损风险、spread异常。\n"
            "输出JSON: verified(bool), confidence_adjustment(float), risk_flags(list), recommendation(str)");
  EXPECT_EQ(engine.render("no_such_template"), "");
  EXPECT_EQ(engine.get_output_schema("m2_brain"), (Json{{"required", {"x"}}}));
  EXPECT_FALSE(engine.get_output_schema("trainer"));
  // The persona sets only the temperature; the other settings are filled with defaults.
  EXPECT_EQ(engine.get_role_config("m2_brain"),
            (Json{{"model", ""}, {"temperature", 0.1}, {"max_tokens", 600}, {"timeout_sec", 30}}));
  // Keeps the engine built from this temporary folder from reaching later tests.
  forget_template_engine();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::llm::cognitive
