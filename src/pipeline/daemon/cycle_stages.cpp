/*
 * Binds the stage table that run_once walks to the functions doing the work, and reads the market
 * snapshot a cycle starts from. The table is built once and shared by every caller. Its entries
 * are thin adapters: they hold no state of their own, and what one stage leaves for the next
 * travels in the PipelineRunContext passed by reference. A gate's empty result lets the cycle go
 * on, while an exception from a stage passes through the adapter to the caller.
 */
#include "pipeline/daemon/cycle_stages.hpp"

#include <stdexcept>
#include <utility>

#include "base/text.hpp"
#include "bridge/engine_request.hpp"
#include "pipeline/daemon/cycle_gates.hpp"
#include "pipeline/daemon/entry_guards.hpp"
#include "pipeline/daemon/incident_engine.hpp"
#include "pipeline/daemon/live_source.hpp"
#include "pipeline/daemon/run_context.hpp"
#include "pipeline/daemon/verification_gate.hpp"
#include "pipeline/dispatch/order_dispatch.hpp"
#include "pipeline/dispatch/pending_entries.hpp"
#include "pipeline/outputs/runtime_blackboard.hpp"
#include "pipeline/outputs/runtime_scheduler_snapshot.hpp"
#include "routing/execution_decision.hpp"
#include "routing/signal_attribution.hpp"

namespace pelmora::pipeline {

// The source is matched without regard to case, so "MT5" takes the live branch. That branch never
// touches `input_path`, and the file branch ignores `live` and `newest_bars`.
routing::MarketSnapshot _load_snapshot(const std::string& source, const std::filesystem::path& input_path,
                                       LiveSource* live, std::size_t newest_bars) {
  const std::string kind = base::to_lower(source);
  if (kind == "mt5" || kind == "ea_feed") {
    if (live == nullptr) throw std::runtime_error("LIVE_SOURCE_NOT_CONNECTED");
    std::optional<routing::MarketSnapshot> snap = live->market_snapshot(newest_bars);
    // A snapshot whose document is JSON null is refused like an absent one, so a live source
    // cannot hand a null document to the loading.
    if (!snap || snap->doc.is_null()) throw std::runtime_error("LIVE_SOURCE_SNAPSHOT_UNAVAILABLE");
    return std::move(*snap);
  }
  routing::MarketSnapshot snap;
  snap.doc = bridge::load_mt5_snapshot(input_path);
  return snap;
}

// The function-local static is initialised on the first call, once even with concurrent callers.
// The reference stays valid for the rest of the process; to replace a stage, copy the table and
// change the copy.
const CycleStages& default_cycle_stages() {
  static const CycleStages stages = [] {
    CycleStages s;
    s.consume_pending_auto_actions = [](const std::filesystem::path& root, const std::string& tenant, bool) {
      return _consume_pending_auto_actions(root, tenant);
    };
    s.mailbox_emit = [](const std::filesystem::path& root, const std::string& role, const std::string& kind,
                        const std::string& text, const std::string& key, double min_interval_sec) {
      _mailbox_emit(root, role, kind, text, key, min_interval_sec);
    };
    s.load_run_context = [](PipelineRunContext& ctx, const std::filesystem::path& input_path, LiveSource* live) {
      _load_run_context(ctx, input_path, live);
    };
    s.apply_symbol_calibration = [](PipelineRunContext& ctx) { _apply_symbol_calibration(ctx); };
    // The second argument refers into the same context, so it is the state cycle_context moved in
    // after the pending auto-actions were consumed.
    s.evaluate_runtime_prechecks = [](PipelineRunContext& ctx) {
      return _evaluate_runtime_prechecks(ctx, ctx.runtime_state);
    };
    s.evaluate_market_data_delay_gate = [](PipelineRunContext& ctx) { return _evaluate_market_data_delay_gate(ctx); };
    s.apply_pending_entry_promotions = [](PipelineRunContext& ctx) { return _apply_pending_entry_promotions(ctx); };
    s.evaluate_retry_outcome = [](PipelineRunContext& ctx) { return _evaluate_retry_outcome(ctx); };
    // The diagnostics summary is looked up from the default dispatch services at each call, not
    // captured when the table is built.
    s.attach_signal_attribution = [](Json& signal, const routing::AggregatedDecision& aggregated) {
      return routing::attach_signal_attribution(signal, aggregated.doc,
                                                default_dispatch_services().hold_diagnostics_summary);
    };
    s.apply_llm_verification = [](PipelineRunContext& ctx) { return _apply_llm_verification(ctx); };
    s.evaluate_guard_outcome = [](PipelineRunContext& ctx) { return _evaluate_guard_outcome(ctx); };
    // The slot's type is optional so that a replacement stage can return nothing;
    // cycle_work_signal then adds no report for that signal.
    s.dispatch_signal = [](PipelineRunContext& ctx) { return std::optional<DispatchOutcome>(_dispatch_signal(ctx)); };
    s.sync_agent_state_from_mt5 = [](PipelineRunContext& ctx) { _sync_agent_state_from_mt5(ctx); };
    s.build_completion_outcome = [](PipelineRunContext& ctx, core::ExecutionReport report) {
      return _build_completion_outcome(ctx, std::move(report));
    };
    s.sync_runtime_scheduler_snapshot = [](PipelineRunContext& ctx, const PipelineOutcome& outcome) {
      _sync_runtime_scheduler_snapshot(ctx, outcome);
    };
    // Has to run after the scheduler snapshot stage when `defer_tenant_keys` is set, since that
    // stage fills the keys passed here. The pointer refers into the context and is null when no
    // keys were held back.
    s.store_pending_auto_actions = [](const PipelineRunContext& ctx, const std::vector<std::string>& steps) {
      _store_pending_auto_actions(ctx.project_root, ctx.tenant_id, steps,
                                  ctx.deferred_tenant_keys ? &*ctx.deferred_tenant_keys : nullptr);
    };
    s.update_mailbox = [](const std::filesystem::path& root, const routing::MarketSnapshot& snapshot,
                          const Json& signal, const core::ExecutionReport* report) {
      _sync_swarm_mailbox(root, snapshot.doc, signal, report);
    };
    s.resolve_runtime_selected_identity = [](const PipelineRunContext& ctx, const routing::RouteView& route) {
      return routing::_resolve_runtime_selected_identity(
          routing::RuntimeDecisionInputs{ctx.signal, ctx.aggregated.doc, ctx.scheduler.doc,
                                         ctx.agent_context, ctx.engine_request},
          route.selection);
    };
    return s;
  }();
  return stages;
}

}  // namespace pelmora::pipeline
