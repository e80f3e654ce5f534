/*
 * Turns the cycle's rollout record into JSON, leaving out each part that was not set, so a record
 * that reports empty() serializes to {}. A verification, once present, is nested through its own
 * to_json().
 */
#include "pipeline/daemon/rollout_record.hpp"

#include "base/json_build.hpp"

namespace pelmora::pipeline {

VerificationRecord VerificationRecord::verification_error() {
  // Only the flag is set: final_verdict stays null here, and the VETO text appears in to_json().
  VerificationRecord r;
  r.failed = true;
  return r;
}

Json VerificationRecord::to_json() const {
  Json out = Json::object();
  // Returns early so that the default 0.0 confidences are not published as if measured.
  if (failed) {
    base::json_append_new_member(out, "final_verdict", "VETO");
    base::json_append_new_member(out, "reason", "verification_error");
    return out;
  }
  // Seven matches the appends below; keep both in step.
  out.get_ref<Json::object_t&>().reserve(7);
  base::json_append_new_member(out, "original_confidence", original_confidence);
  base::json_append_new_member(out, "calibrated_confidence", calibrated_confidence);
  base::json_append_new_member(out, "final_verdict", final_verdict);
  base::json_append_new_member(out, "stage2_llm_verdict", stage2_llm_verdict);
  base::json_append_new_member(out, "stage4_gate_passed", stage4_gate_passed);
  base::json_append_new_member(out, "adjustment_reason", adjustment_reason);
  base::json_append_new_member(out, "latency_total_ms", latency_total_ms);
  return out;
}

bool RolloutRecord::empty() const {
  // Tests the same four fields as to_json(); a new field belongs in both. A failed verification
  // still counts as content.
  return applied_auto_actions.empty() && unsupported_auto_actions.empty() && !mode && !llm_verification;
}

Json RolloutRecord::to_json() const {
  Json out = Json::object();
  if (!applied_auto_actions.empty()) base::json_append_new_member(out, "applied_auto_actions", applied_auto_actions);
  if (!unsupported_auto_actions.empty())
    base::json_append_new_member(out, "unsupported_auto_actions", unsupported_auto_actions);
  if (mode) base::json_append_new_member(out, "mode", *mode);
  if (llm_verification) base::json_append_new_member(out, "llm_verification", llm_verification->to_json());
  return out;
}

}  // namespace pelmora::pipeline
