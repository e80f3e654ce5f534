/*
 * Judges trading signals without a model server and checks the confidence and verdict that come
 * out. A context goes through the rules to give a verification, which calibrate() combines with
 * the original confidence and a separate set of features to reach GO or VETO. One test writes the
 * verification by hand, to reach the gate with answers the rules would not give. The last test
 * uses the single JSON entry point, where the rules answer and malformed input throws.
 */
#include "llm/signal_verifier.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_support.hpp"

namespace pelmora::llm {
namespace PELMORA_UNITY_ID {

VerificationContext verifier_case(double confidence, const std::string& regime = "RANGING") {
  VerificationContext c;
  c.signal_side = "BUY";
  c.signal_confidence = confidence;
  c.regime = regime;
  return c;
}

// calibrate() is handed features beside the verification, so both must be built from the same
// context or the gate would judge a different situation from the one verified.
Json verifier_features(const VerificationContext& c) {
  return Json{{"regime", c.regime}, {"spread_anomaly", c.spread_anomaly}, {"circuit_open", c.circuit_open},
              {"consecutive_losses", c.consecutive_losses}};
}

TEST(SignalVerifier, RulePathAndGate) {
  pelmora::testing::ClockGuard clock;
  // An anomalous spread takes 0.95 to 0.80 and turns the verdict UNCERTAIN. Three milder flags
  // take 0.9 to 0.70 but still confirm and pass, and a lower-case "sell" conflicts with BUY. The
  // bar depends on the regime: 0.72 fails in FAKE_TREND while 0.70 passes in RANGING. In the last
  // row the penalties stop at the floor of 0.1.
  struct Case {
    const char* name;
    VerificationContext context;
    const char* stage2;
    double calibrated;
    const char* verdict;
    const char* reasoning;
  } cases[] = {
      {"clean range", verifier_case(0.70), "CONFIRM", 0.70, "GO", "Rule-based: No risk flags"},
      {"anomalous spread", [] { auto c = verifier_case(0.95); c.spread_anomaly = true; return c; }(), "UNCERTAIN",
       0.80, "VETO", "Rule-based: SPREAD_ANOMALY"},
      {"circuit and losses", [] { auto c = verifier_case(0.9, "UNKNOWN"); c.circuit_open = true; c.consecutive_losses = 4; return c; }(),
       "UNCERTAIN", 0.47, "VETO", "Rule-based: CIRCUIT_OPEN, CONSECUTIVE_LOSSES"},
      {"extreme rsi, low adx, opposite position",
       [] { auto c = verifier_case(0.9, "STRONG_TREND"); c.rsi14 = 80; c.adx14 = 10; c.position_open = true; c.position_side = "sell"; return c; }(),
       "CONFIRM", 0.70, "GO", "Rule-based: EXTREME_RSI, LOW_ADX, POSITION_CONFLICT"},
      {"fake trend pair", verifier_case(0.72, "FAKE_TREND"), "CONFIRM", 0.72, "VETO", "Rule-based: No risk flags"},
      {"unknown regime uses the settings", verifier_case(0.65, "UNKNOWN"), "CONFIRM", 0.65, "GO", "Rule-based: No risk flags"},
      {"floor", [] { auto c = verifier_case(0.15); c.circuit_open = true; c.spread_anomaly = true; return c; }(), "UNCERTAIN",
       0.1, "VETO", "Rule-based: SPREAD_ANOMALY, CIRCUIT_OPEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built with default settings, from which the UNKNOWN regime takes its bar.
    LLMVerifier verifier{VerifierSettings{}};
    const LLMVerification v = verifier.rule_based(c.context);
    EXPECT_EQ(v.verdict, c.stage2);
    EXPECT_EQ(v.reasoning, c.reasoning);
    EXPECT_EQ(v.llm_model, "RULE_BASED");
    const CalibrationResult r = verifier.calibrate(c.context.signal_confidence, v, verifier_features(c.context));
    EXPECT_NEAR(r.calibrated_confidence, c.calibrated, 1e-9);
    EXPECT_EQ(r.final_verdict, c.verdict);
    EXPECT_EQ(r.stage4_gate_passed, std::string(c.verdict) == "GO");
    EXPECT_EQ(r.stage2_llm_verdict, c.stage2);
    EXPECT_EQ(r.latency_total_ms, 0.5);
  }
}

TEST(SignalVerifier, ModelAnswersCalibrate) {
  LLMVerifier verifier{VerifierSettings{}};
  LLMVerification v;
  v.verdict = "UNCERTAIN";
  // Kept equal to the original confidence, as verify() does for a model's answer.
  v.adjusted_confidence = 0.84;
  EXPECT_EQ(verifier.calibrate(0.84, v, {{"regime", "RANGING"}}).final_verdict, "GO");
  v.verdict = "REJECT";
  // Only the verdict changed since the check above, so the veto comes from REJECT alone.
  EXPECT_EQ(verifier.calibrate(0.84, v, {{"regime", "RANGING"}}).final_verdict, "VETO");
  v.verdict = "CONFIRM";
  v.regime_alignment = "CONFLICTING";
  v.adjusted_confidence = 0.66;
  CalibrationResult r = verifier.calibrate(0.66, v, {{"regime", "STRONG_TREND"}});
  // CONFLICTING costs 0.12 in a strong trend: 0.66 becomes 0.54.
  EXPECT_NEAR(r.calibrated_confidence, 0.54, 1e-9);
  EXPECT_EQ(r.final_verdict, "VETO");
  EXPECT_EQ(r.adjustment_reason, "LLM verification applied");
  v.regime_alignment = "ALIGNED";
  v.adjusted_confidence = 0.52;
  r = verifier.calibrate(0.52, v, {{"regime", "STRONG_TREND"}});
  // ALIGNED adds 0.05, so a signal that began lower, at 0.52, ends at 0.57 and passes where 0.54
  // did not.
  EXPECT_NEAR(r.calibrated_confidence, 0.57, 1e-9);
  EXPECT_EQ(r.final_verdict, "GO");
}

TEST(SignalVerifier, VerifyAndCalibrateChecksItsInput) {
  pelmora::testing::AppDirFixture app;
  pelmora::testing::ClockGuard clock;
  // A null rsi14 stands for a missing reading and is accepted, unlike the text value tried at the
  // end.
  const Json features = {{"regime", "RANGING"}, {"rsi14", nullptr}, {"spread", 10.0}, {"spread_anomaly", false},
                         {"circuit_open", false}, {"consecutive_losses", 0}};
  const Json context = {{"position_open", false}, {"position_side", ""}, {"session_mode", ""}, {"ts", "t"}};
  const CalibrationResult r = verify_and_calibrate("BUY", 0.7, features, context);
  // Compares the whole object, so adding or renaming a result key fails here.
  EXPECT_EQ(r.to_json(), (Json{{"original_confidence", 0.7}, {"calibrated_confidence", 0.7},
                               {"adjustment_reason", "Rule-based: No risk flags"}, {"final_verdict", "GO"},
                               {"stage1_passed", true}, {"stage2_llm_verdict", "CONFIRM"},
                               {"stage3_risk_calibrated", true}, {"stage4_gate_passed", true},
                               {"latency_total_ms", 0.5}}));
  // A context key outside the known set throws instead of being ignored.
  EXPECT_THROW(verify_and_calibrate("BUY", 0.7, features, {{"balance", 1}}), std::invalid_argument);
  Json bad = features;
  bad["rsi14"] = "high";
  EXPECT_THROW(verify_and_calibrate("BUY", 0.7, bad, context), std::invalid_argument);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::llm
