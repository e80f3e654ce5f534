/*
 * Turns the refusal of an entry into a rejected pipeline outcome. Both public builders pass a
 * reason, a marker pair and a ledger event name to one shared helper. The helper writes the
 * refusal onto the cycle's signal, rebuilds the aggregated intent's execution decision from that
 * marked signal, and then fills the report. The context is changed in place, so a caller sees the
 * marked signal as well as the returned outcome.
 */
#include "pipeline/daemon/directional_rejection.hpp"

#include <utility>
#include <vector>

#include "base/text.hpp"
#include "pipeline/daemon/outcome_emission.hpp"
#include "routing/execution_decision.hpp"

namespace pelmora::pipeline {

namespace {

PipelineOutcome rejection_outcome(PipelineRunContext& ctx, const std::string& block_reason, const char* source,
                                  std::pair<std::string, Json> marker, const char* ledger_event) {
  // The keyed writes below need objects, so a signal or intent of another type is replaced by an
  // empty one.
  if (!ctx.signal.is_object()) ctx.signal = Json::object();
  if (!ctx.aggregated.doc.is_object()) ctx.aggregated.doc = Json::object();
  const std::string action = base::json_upper_or(ctx.signal, "action", to_text(Action::hold));
  const std::string side = base::json_upper_or(ctx.signal, "side", to_text(Side::none));
  ctx.signal["reject_reason"] = block_reason;
  ctx.signal[marker.first] = marker.second;

  const routing::RuntimeDecisionInputs inputs{ctx.signal, ctx.aggregated.doc, ctx.scheduler.doc,
                                              ctx.agent_context, ctx.engine_request};
  // Runs after the signal is marked, so the inputs already hold the refusal, and before the old
  // execution_decision is overwritten.
  Json decision = routing::_synthesize_runtime_execution_decision(inputs, source, block_reason);
  ctx.aggregated.doc["execution_decision"] = std::move(decision);

  PipelineOutcome outcome;
  // The marker is moved last, once the signal has its own copy.
  outcome.execution_report = _make_execution_report(ctx.signal_id, ReportStatus::rejected, block_reason,
                                                    {{"action", action}, {"side", side}, std::move(marker)});
  outcome.ledger_events = {ledger_event};
  outcome.append_runtime_log = true;
  return outcome;
}

}  // namespace

PipelineOutcome _build_binding_rejection_outcome(PipelineRunContext& ctx, const std::string& binding_direction,
                                                 const std::string& block_reason) {
  return rejection_outcome(ctx, block_reason, "binding_rejection", {"binding_direction", binding_direction},
                           "macro_binding_blocked");
}

PipelineOutcome _build_open_guard_rejection_outcome(PipelineRunContext& ctx, const std::string& block_reason,
                                                    const Json& guard_snapshot) {
  // A snapshot that is not an object is reported as an empty one.
  const Json copy = guard_snapshot.is_object() ? guard_snapshot : Json::object();
  return rejection_outcome(ctx, block_reason, "open_guard_rejection", {"open_guard", copy},
                           "runtime_open_guard_blocked");
}

}  // namespace pelmora::pipeline
