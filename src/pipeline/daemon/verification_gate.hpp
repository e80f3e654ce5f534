#pragma once
// The verification gate: every OPEN on BUY or SELL gets a second opinion
// before the entry guards. The gate assembles the market features and the
// position from the run context, asks the signal verifier, records its
// answer as the rollout record's `llm_verification`, and then drops the
// signal when its calibrated confidence is below the execution minimum,
// rejects it on a "VETO" (or when the verifier fails), or lets it pass with
// the calibrated confidence in its trace.
//
// The verifier lives in a higher area; the engine installs it at start-up
// (set_signal_verifier). With none installed every verification fails, so
// no entry passes unverified.

#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "pipeline/daemon/cycle_records.hpp"

namespace pelmora::pipeline {

// (side, incoming confidence, features, context) -> the verifier's result map
// {original_confidence, calibrated_confidence, adjustment_reason,
//  final_verdict, stage1_passed, stage2_llm_verdict, stage3_risk_calibrated,
//  stage4_gate_passed, latency_total_ms}. May throw.
using SignalVerifier =
    std::function<Json(const std::string& side, double confidence, const Json& features, const Json& context)>;
// Installs the process's verifier; nullptr removes it.
void set_signal_verifier(SignalVerifier verifier);

// An outcome on a veto or a failed verification; nothing when the signal
// passed or was dropped for low confidence (then the context's signal is an
// idle HOLD).
std::optional<PipelineOutcome> _apply_llm_verification(PipelineRunContext& ctx);

// The feature map and the context map handed to the verifier.
Json _build_verification_features(PipelineRunContext& ctx);
Json _build_verification_context(const PipelineRunContext& ctx);

}  // namespace pelmora::pipeline
