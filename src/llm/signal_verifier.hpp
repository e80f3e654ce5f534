#pragma once
// The pre-dispatch signal verifier: the second opinion on every opening
// signal. Four stages: feature intake, the review verdict ("CONFIRM",
// "REJECT" or "UNCERTAIN"), risk calibration of the confidence, and the
// order gate that ends in "GO" or "VETO".
//
// No model provider is wired into the engine yet, so the review is the
// fixed rule path: it answers at once and never says "REJECT". Settings come
// from the `llm_verifier` section of the user override rules
// (`config/risk_governor_rules.json`), read once per process; a value that
// is not a number keeps its default.
//
// Bad input: a context key the verifier does not know, or a feature of the
// wrong kind (a text where a number or flag belongs), throws
// std::invalid_argument; the caller rejects the signal as a verification
// error.

#include <optional>
#include <string>

#include "base/json.hpp"

namespace pelmora::llm {

struct VerifierSettings {
  double min_confidence_threshold = 0.65;
  double high_confidence_threshold = 0.8;
  double spread_anomaly_penalty = 0.15;
  double circuit_breaker_penalty = 0.2;
};

// The verifier's input record.
struct VerificationContext {
  std::string signal_side;
  double signal_confidence = 0.0;
  std::string regime = "UNKNOWN";
  std::optional<double> rsi14, adx14, ema9, ema21;
  double spread = 0.0;
  bool spread_anomaly = false;
  bool price_gap = false;
  bool circuit_open = false;
  bool position_open = false;
  std::string position_side;
  long long consecutive_losses = 0;
  std::string session_mode;
  std::string ts;
};

// The review's answer.
struct LLMVerification {
  std::string verdict = "PENDING";
  double adjusted_confidence = 0.0;
  std::string reasoning;
  Json risk_flags = Json::array();
  std::string regime_alignment = "NEUTRAL";
  std::string momentum_signal = "STABLE";
  bool anomaly_detected = false;
  double latency_ms = 0.0;
  std::string llm_model;
  std::string ts;
  Json to_json() const;
};

// The verifier's output.
struct CalibrationResult {
  double original_confidence = 0.0;
  double calibrated_confidence = 0.0;  // 3 decimals
  std::string adjustment_reason;
  std::string final_verdict;  // "GO" or "VETO"
  bool stage1_passed = true;
  std::string stage2_llm_verdict;
  bool stage3_risk_calibrated = true;
  bool stage4_gate_passed = false;
  double latency_total_ms = 0.0;
  Json to_json() const;  // keys in the order above
};

class LLMVerifier {
 public:
  explicit LLMVerifier(VerifierSettings settings);
  // The review (the rule path while no model is wired in).
  LLMVerification verify(const VerificationContext& context);
  // Calibration and gate on the review's confidence.
  CalibrationResult calibrate(double original_confidence, const LLMVerification& verification,
                              const Json& features) const;
  const VerifierSettings& settings() const { return settings_; }
  long long total_verifications() const { return total_; }

 private:
  VerifierSettings settings_;
  long long total_ = 0;
};

// The settings section as read now.
VerifierSettings load_verifier_settings();
// The process-wide verifier, created on first use.
LLMVerifier& get_llm_verifier();

// Builds the context from the features (`regime`, `rsi14`, `adx14`, `ema9`,
// `ema21`, `spread`, `spread_anomaly`, `circuit_open`, `consecutive_losses`,
// `price_gap_detected`) and the context values (`position_open`,
// `position_side`, `session_mode`, `ts` only), verifies and calibrates.
CalibrationResult verify_and_calibrate(const std::string& signal_side, double original_confidence,
                                       const Json& features, const Json& context_values);

}  // namespace pelmora::llm
