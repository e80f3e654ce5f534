// The verifier's model path against a fake risk-manager provider on
// 127.0.0.1 (the gateway fixture binds the role to fakeclaude/c1).
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "gateway_fixture.hpp"
#include "llm/signal_verifier.hpp"

namespace pelmora::llm {
namespace PELMORA_UNITY_ID {

// Fills in only side, confidence and regime. The other fields keep their defaults, under which the
// rule path confirms and leaves the confidence as it was.
VerificationContext model_case(double confidence, const std::string& regime) {
  VerificationContext c;
  c.signal_side = "BUY";
  c.signal_confidence = confidence;
  c.regime = regime;
  return c;
}

// Writes the JSON a model is asked for. anomaly_detected is the number 0 instead of false, so the
// reader must also cope with a number there.
std::string model_reply(const std::string& verdict, const std::string& alignment) {
  return Json{{"verdict", verdict}, {"reasoning", "model says"}, {"risk_flags", {"X"}},
              {"regime_alignment", alignment}, {"momentum_signal", "BUILDING"}, {"anomaly_detected", 0}}
      .dump();
}

class VerifierModelPath : public GatewayFixture {
 protected:
  void answer(const std::string& text) { claude_.set_fallback(anthropic_reply(text)); }
  // Runs both halves as a caller would: verify() asks the model or falls back to the rules, then
  // calibrate() applies the gate to the same confidence. The verification is copied to seen
  // because the calibration result does not name the model that answered.
  CalibrationResult run(LLMVerifier& verifier, const VerificationContext& c, LLMVerification* seen = nullptr) {
    const LLMVerification v = verifier.verify(c);
    if (seen) *seen = v;
    return verifier.calibrate(c.signal_confidence, v, Json{{"regime", c.regime}});
  }
  pelmora::testing::ClockGuard clock_;
};

// The model's verdict and alignment reach the gate; every unusable reply
// gives the rule path.
TEST_F(VerifierModelPath, RepliesAndTheGate) {
  const std::string fence = "Here:\n```json\n" + model_reply("CONFIRM", "ALIGNED") + "\n```\nDone.";
  // With REJECT, 0.99 rises to the cap of 1.0 and is still vetoed, so confidence cannot buy back a
  // rejection. In a strong trend CONFLICTING takes off 0.12 (0.66 to 0.54) and ALIGNED adds 0.05
  // (0.52 to 0.57). Missing keys leave 0.70 as it is. The last four rows are unusable replies,
  // where llm_model must read RULE_BASED.
  struct Case {
    const char* name;
    testing::FakeResponse reply;
    VerificationContext context;
    const char* stage2;
    const char* model;
    double calibrated;
    const char* verdict;
  } cases[] = {
      {"reject at any confidence", anthropic_reply(model_reply("REJECT", "ALIGNED")), model_case(0.99, "RANGING"),
       "REJECT", "fakeclaude/c1", 1.0, "VETO"},
      {"uncertain reaches the ranging pair", anthropic_reply(model_reply("UNCERTAIN", "NEUTRAL")),
       model_case(0.84, "RANGING"), "UNCERTAIN", "fakeclaude/c1", 0.84, "GO"},
      {"conflicting in a trend", anthropic_reply(model_reply("CONFIRM", "CONFLICTING")),
       model_case(0.66, "STRONG_TREND"), "CONFIRM", "fakeclaude/c1", 0.54, "VETO"},
      {"aligned in a trend, fenced", anthropic_reply(fence), model_case(0.52, "STRONG_TREND"), "CONFIRM",
       "fakeclaude/c1", 0.57, "GO"},
      {"bare object, keys missing", anthropic_reply("{\"verdict\": \"CONFIRM\"}"), model_case(0.70, "RANGING"),
       "CONFIRM", "fakeclaude/c1", 0.70, "GO"},
      {"a list", anthropic_reply("[\"CONFIRM\"]"), model_case(0.70, "RANGING"), "CONFIRM", "RULE_BASED", 0.70, "GO"},
      {"prose", anthropic_reply("I would buy."), model_case(0.70, "RANGING"), "CONFIRM", "RULE_BASED", 0.70, "GO"},
      {"a fence without JSON", anthropic_reply("```json\nnothing\n```"), model_case(0.66, "FAKE_TREND"), "CONFIRM",
       "RULE_BASED", 0.66, "VETO"},
      {"HTTP 500", testing::FakeResponse{500, "{\"error\": \"down\"}"}, model_case(0.65, "UNKNOWN"), "CONFIRM",
       "RULE_BASED", 0.65, "GO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    claude_.set_fallback(c.reply);
    // A new verifier per row keeps the memo empty. Several rows share 0.70 and RANGING, so a
    // shared one could answer the list row from the bare-object row without asking. It also makes
    // the success rate exactly 0 or 1.
    LLMVerifier verifier{VerifierSettings{}};
    LLMVerification v;
    const CalibrationResult r = run(verifier, c.context, &v);
    EXPECT_EQ(r.stage2_llm_verdict, c.stage2);
    EXPECT_EQ(v.llm_model, c.model);
    EXPECT_NEAR(r.calibrated_confidence, c.calibrated, 1e-9);
    EXPECT_EQ(r.final_verdict, c.verdict);
    EXPECT_EQ(verifier.get_stats()["llm_success_rate"], std::string(c.model) == "RULE_BASED" ? 0.0 : 1.0);
  }
  // One request per row, which also shows that HTTP 500 is not retried.
  EXPECT_EQ(claude_.requests().size(), std::size(cases));
  // A model's answer: its own reasoning and flags, the signal's confidence.
  answer(model_reply("CONFIRM", "NEUTRAL"));
  LLMVerifier verifier{VerifierSettings{}};
  LLMVerification v;
  run(verifier, model_case(0.7, "RANGING"), &v);
  EXPECT_EQ(v.to_json()["reasoning"], "model says");
  EXPECT_EQ(v.risk_flags, Json::array({"X"}));
  EXPECT_EQ(v.momentum_signal, "BUILDING");
  EXPECT_FALSE(v.anomaly_detected);
  // verify() leaves the confidence alone; the change for alignment comes later, in calibrate().
  EXPECT_EQ(v.adjusted_confidence, 0.7);
  // Exact equality holds only because the test controls the clock.
  EXPECT_EQ(v.ts, base::fmt_iso_utc(base::now()));
}

// Compares the prompt character for character, so a change to its wording or number format has to
// be made here too.
TEST_F(VerifierModelPath, SendsTheRiskManagersPrompt) {
  answer(model_reply("CONFIRM", "NEUTRAL"));
  LLMVerifier verifier{VerifierSettings{}, "XAUUSD"};
  VerificationContext c = model_case(0.7, "RANGING");
  // An RSI of zero counts as no reading and is printed as N/A, like the averages that are not set
  // at all.
  c.rsi14 = 0;
  // 31.25 lies exactly between two one-decimal values and is printed as 31.2; rounding halves
  // upwards would give 31.3.
  c.adx14 = 31.25;
  c.spread = 20;
  c.position_open = true;
  c.position_side = "SELL";
  c.consecutive_losses = 2;
  verifier.verify(c);
  // Stops the test here if nothing was sent, since the next line indexes the first request.
  ASSERT_EQ(claude_.requests().size(), 1u);
  const Json body = *base::parse_json(claude_.requests()[0].body);
  EXPECT_EQ(body["system"], "你是一个专业的XAUUSD交易信号验证专家。只返回JSON，不做解释。");
  EXPECT_EQ(body["temperature"], 0.1);
  EXPECT_EQ(body["max_tokens"], 1000);
  EXPECT_EQ(body["messages"][0]["content"],
            "你是专业XAUUSD交易信号验证专家。信号: BUY, 置信度:70%, 市场:RANGING/RSI=N/A/ADX=31.2/EMA9=N/A/EMA21=N/A "
            "价差:20.0点, 异常:False, 熔断:False 持仓:True(SELL), 连亏:2。返回JSON: "
            "{\"verdict\":\"CONFIRM|REJECT|UNCERTAIN\",\"reasoning\":\"\",\"risk_flags\":[],"
            "\"regime_alignment\":\"ALIGNED|CONFLICTING|NEUTRAL\",\"momentum_signal\":\"BUILDING|FADING|STABLE\","
            "\"anomaly_detected\":false}");
}

// A silent provider costs one deadline, then none until the pause is over.
TEST_F(VerifierModelPath, SilentProviderAnswersByRuleAndPausesTheModel) {
  // The deadline is cut to one second because the silent provider makes the test wait for it in
  // real time.
  testing::write_file(config() / "risk_governor_rules.json",
                      Json{{"llm_verifier", {{"timeout_ms", 1000}}}}.dump());
  const VerifierSettings settings = load_verifier_settings();
  // Asserted, not just expected: the timing steps below rely on both values.
  ASSERT_EQ(settings.timeout_ms, 1000);
  ASSERT_EQ(settings.model_pause_sec, 60);
  claude_.set_fallback(testing::FakeResponse{.silent = true});
  LLMVerifier verifier{settings};
  LLMVerification v;
  EXPECT_EQ(run(verifier, model_case(0.7, "RANGING"), &v).final_verdict, "GO");
  EXPECT_EQ(v.llm_model, "RULE_BASED");
  EXPECT_EQ(claude_.requests().size(), 1u);
  EXPECT_TRUE(logs_.contains("the rule path answers for the next 60 s"));

  // 59 s is the last whole second inside the 60 s pause. Only the test clock moves, so nothing is
  // slept.
  clock_.clock().advance(59);
  run(verifier, model_case(0.7, "RANGING"), &v);
  EXPECT_EQ(v.llm_model, "RULE_BASED");
  EXPECT_EQ(claude_.requests().size(), 1u);  // nothing asked inside the pause

  // Brings the total to 61 s, just past the pause.
  clock_.clock().advance(2);
  answer(model_reply("REJECT", "NEUTRAL"));
  // The rules gave GO for this same context, so VETO can only come from the model. It also shows
  // that the earlier rule answers were not kept in the memo.
  EXPECT_EQ(run(verifier, model_case(0.7, "RANGING"), &v).final_verdict, "VETO");
  EXPECT_EQ(v.llm_model, "fakeclaude/c1");
  EXPECT_EQ(claude_.requests().size(), 2u);
  // Rule-path answers count as verifications too: one timed out, one fell inside the pause and one
  // came from the model.
  EXPECT_EQ(verifier.get_stats()["total_verifications"], 3);
}

// Refused connections pause the model too; a bad reply does not.
TEST_F(VerifierModelPath, OnlyUnreachableProvidersPause) {
  // The same context is sent twice and both calls reach the server, so a failed reply neither
  // starts a pause nor enters the memo.
  claude_.set_fallback(testing::FakeResponse{500, "{}"});
  LLMVerifier verifier{VerifierSettings{}};
  verifier.verify(model_case(0.7, "RANGING"));
  verifier.verify(model_case(0.7, "RANGING"));
  EXPECT_EQ(claude_.requests().size(), 2u);

  Json providers = default_providers();
  // Nothing is expected to listen on port 1, so the connection is refused at once instead of
  // running into the deadline.
  providers["providers"]["fakeclaude"]["baseUrl"] = "http://127.0.0.1:1";
  write_providers(providers);
  LLMVerifier refused{VerifierSettings{}};
  EXPECT_EQ(refused.verify(model_case(0.7, "RANGING")).llm_model, "RULE_BASED");
  EXPECT_TRUE(logs_.contains("risk-manager model unreachable"));
  // The provider works again before the next call. A rule answer with no request therefore proves
  // the pause, not a second failed connection.
  write_providers(default_providers());
  claude_.clear_requests();
  EXPECT_EQ(refused.verify(model_case(0.7, "RANGING")).llm_model, "RULE_BASED");
  EXPECT_TRUE(claude_.requests().empty());
}

TEST_F(VerifierModelPath, StatisticsAndTheFeedbackWindow) {
  answer(model_reply("CONFIRM", "NEUTRAL"));
  LLMVerifier verifier{VerifierSettings{}};
  EXPECT_EQ(verifier.get_stats(), (Json{{"total_verifications", 0}, {"cache_size", 0}, {"llm_success_rate", 0.0},
                                        {"feedback", {{"samples", 0}}}}));
  verifier.verify(model_case(0.7, "RANGING"));
  // 0.7 and 0.701 fall together because the key does not keep the third decimal. The next call
  // differs in regime and makes the second entry.
  verifier.verify(model_case(0.701, "RANGING"));  // the same memo key
  verifier.verify(model_case(0.7, "TREND"));
  EXPECT_EQ(verifier.get_stats()["cache_size"], 2);

  // Nine records change nothing; from the tenth each one re-judges.
  for (int i = 0; i < 9; ++i) verifier.record_execution("s" + std::to_string(i), "BUY", 0.7, "CONFIRM", "REJECTED");
  EXPECT_EQ(verifier.get_stats()["feedback"]["pending_updates"], 0);
  // The tenth record is the only one with a fill, a profit and a latency, so the figures below can
  // be traced to it.
  verifier.record_execution("s9", "BUY", 0.7, "REJECT", "FILLED", 5.0, 40);
  EXPECT_EQ(verifier.get_stats()["feedback"]["pending_updates"], 1);
  const Json feedback = verifier.get_stats()["feedback"];
  EXPECT_EQ(feedback["samples"], 10);
  EXPECT_EQ(feedback["confirm_count"], 9);
  EXPECT_EQ(feedback["reject_count"], 1);
  EXPECT_EQ(feedback["filled_count"], 1);
  // None of the nine confirmed signals was filled, so the accuracy is 0 of 9.
  EXPECT_EQ(feedback["confirm_accuracy"], 0.0);
  // Records without a latency count as zero: 40 ms over ten records gives 4.0.
  EXPECT_EQ(feedback["avg_latency_ms"], 4.0);
  EXPECT_EQ(feedback["last_update_ts"], base::now_epoch());

  // The window holds 100 records and the notes the last 1000.
  for (int i = 0; i < 1200; ++i) verifier.record_execution("t", "BUY", 0.7, "CONFIRM", "REJECTED");
  EXPECT_EQ(verifier.get_stats()["feedback"]["samples"], 100);
  // One note from before plus 1200 new ones would be 1201, so the cap is what leaves 1000.
  EXPECT_EQ(verifier.get_stats()["feedback"]["pending_updates"], 1000);
}

// Text may surround a fenced object, but a bare object must stand alone apart from white space, so
// "ok {...}" is refused. A list is refused even though it is valid JSON.
TEST(VerifierReply, ReadsFencedOrBareObjectsOnly) {
  struct Case {
    const char* text;
    bool object;
  } cases[] = {{"```json\n{\"a\": 1}\n```", true}, {"x ```\n{\"a\": 1}\n``` y", true}, {" {\"a\": 1} ", true},
               {"[1]", false}, {"```json\n```", false}, {"ok {\"a\": 1}", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(verifier_reply_object(c.text).has_value(), c.object);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::llm
