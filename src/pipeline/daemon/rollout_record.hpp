#pragma once
// The cycle's rollout record, published as the envelope's `_rollout`: the
// tenant's pending auto-actions the cycle applied or could not apply, the
// mode it runs in once the runtime pre-checks passed, and the verification
// of its entry.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::pipeline {

// The signal verifier's answer as the record keeps it: the incoming and the
// calibrated confidence, and the verifier's verdict fields passed on as it
// gave them (null when it gave none). A verification that failed keeps only
// {final_verdict: VETO, reason: verification_error}.
struct VerificationRecord {
  bool failed = false;
  double original_confidence = 0.0;
  double calibrated_confidence = 0.0;
  Json final_verdict;
  Json stage2_llm_verdict;
  Json stage4_gate_passed;
  Json adjustment_reason;
  Json latency_total_ms;

  static VerificationRecord verification_error();
  Json to_json() const;
};

struct RolloutRecord {
  std::vector<std::string> applied_auto_actions;      // step texts; written when there are any
  std::vector<std::string> unsupported_auto_actions;  // step texts; written when there are any
  std::optional<std::string> mode;                    // "full" once the runtime pre-checks passed
  std::optional<VerificationRecord> llm_verification;

  // True when the record has nothing to publish.
  bool empty() const;
  // Keys in the order above.
  Json to_json() const;
};

}  // namespace pelmora::pipeline
