#pragma once
// The pre-dispatch signal verifier: the second opinion on every opening
// signal. Four stages: feature intake, the review verdict ("CONFIRM",
// "REJECT" or "UNCERTAIN"), risk calibration of the confidence, and the
// order gate that ends in "GO" or "VETO".
//
// The review asks the model bound to the risk-manager role (call_agent_llm)
// and reads a fenced or bare JSON object from its reply. Whenever the model
// gives no usable answer (no binding, an error, a reply that is not a JSON
// object, or no answer within the deadline) the fixed rule path answers
// instead; it never says "REJECT", so a model failure never approves a trade
// the rules alone would refuse.
//
// One deadline bounds the model call, from before connecting to the parsed
// answer: `timeout_ms` (8000 by default). A call that ran out its deadline or
// could not connect pauses the model for `model_pause_sec` (60 by default):
// meanwhile the rule path answers at once, logged once per pause, so a
// provider that is down costs the decision cycle one deadline a minute.
//
// Settings come from the `llm_verifier` section of the user override rules
// (`config/risk_governor_rules.json`), read once per process; a value that
// is not a number keeps its default.
//
// Bad input: a context key the verifier does not know, or a feature of the
// wrong kind (a text where a number or flag belongs), throws
// std::invalid_argument; the caller rejects the signal as a verification
// error.

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::llm {

struct VerifierSettings {
  double min_confidence_threshold = 0.65;
  double high_confidence_threshold = 0.8;
  double spread_anomaly_penalty = 0.15;
  double circuit_breaker_penalty = 0.2;
  double timeout_ms = 8000;     // the model call's deadline
  double model_pause_sec = 60;  // no model asked after an unreachable one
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
  // `symbol` names the traded instrument in the prompts.
  explicit LLMVerifier(VerifierSettings settings, std::string symbol = "XAUUSD");
  // The review: the model's answer, else the rule path. Never throws.
  LLMVerification verify(const VerificationContext& context);
  // Calibration and gate on the review's confidence.
  CalibrationResult calibrate(double original_confidence, const LLMVerification& verification,
                              const Json& features) const;
  // The fixed rules' review of the context.
  LLMVerification rule_based(const VerificationContext& context) const;
  // The one-line user prompt of the model call.
  std::string user_prompt(const VerificationContext& context) const;
  std::string system_prompt() const;

  // Adds an execution to the feedback window (the last 100); from the tenth
  // on, each re-judges the confirmed ones and notes INCREASE_SCRUTINY (filled
  // below 70 %) or RELAX_SCRUTINY (above 85 %); the last 1000 notes are kept.
  void record_execution(const std::string& signal_id, const std::string& direction, double confidence,
                        const std::string& llm_verdict, const std::string& execution_result,
                        std::optional<double> actual_pnl = std::nullopt, double latency_ms = 0);
  // {total_verifications, cache_size, llm_success_rate, feedback}
  Json get_stats() const;

  const VerifierSettings& settings() const { return settings_; }
  long long total_verifications() const { return total_; }

 private:
  std::optional<LLMVerification> ask_model(const VerificationContext& context, double start);
  bool model_paused(double now);
  void pause_model(double now, const std::string& reason);
  void remember(const VerificationContext& context, const LLMVerification& verification);

  VerifierSettings settings_;
  std::string symbol_;
  std::atomic<long long> total_{0};
  std::atomic<long long> model_answers_{0};
  // Kept by the one decision thread: the monotonic time until which no model
  // is asked.
  std::optional<double> paused_until_;

  mutable std::mutex memo_mutex_;
  std::map<std::string, LLMVerification> memo_;

  mutable std::mutex feedback_mutex_;
  std::deque<Json> executions_;
  std::deque<Json> notes_;
};

// The JSON object of a model reply: the part after a ```json fence marker up
// to the next fence, else between the first two ``` fences, else the whole
// text, trimmed; absent unless it parses as an object.
std::optional<Json> verifier_reply_object(const std::string& text);

// The settings section as read now.
VerifierSettings load_verifier_settings();
// The process-wide verifier, created on first use.
LLMVerifier& get_llm_verifier();
// Test seam: the next get_llm_verifier creates a new verifier (settings
// read again).
void forget_llm_verifier();

// The verifier's command line (`signal_verifier.tool [--stats]`; the tool's
// path first in `args`): `--stats` prints a fresh verifier's statistics as
// two-space JSON, no option prints the ready line.
int signal_verifier_tool_main(const std::vector<std::string>& args);

// Builds the context from the features (`regime`, `rsi14`, `adx14`, `ema9`,
// `ema21`, `spread`, `spread_anomaly`, `circuit_open`, `consecutive_losses`,
// `price_gap_detected`) and the context values (`position_open`,
// `position_side`, `session_mode`, `ts` only), verifies and calibrates.
CalibrationResult verify_and_calibrate(const std::string& signal_side, double original_confidence,
                                       const Json& features, const Json& context_values);

}  // namespace pelmora::llm
