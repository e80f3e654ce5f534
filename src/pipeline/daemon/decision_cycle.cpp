#include "pipeline/daemon/decision_cycle.hpp"

#include <stdexcept>
#include <vector>

#include "base/clock.hpp"
#include "base/file_memo.hpp"
#include "base/text.hpp"
#include "core/blackboard.hpp"
#include "core/effective_params.hpp"
#include "pipeline/daemon/outcome_emission.hpp"
#include "pipeline/daemon/signal_words.hpp"
#include "routing/routing_log.hpp"

namespace pelmora::pipeline {

namespace {

bool cycle_is_open_signal(const Json& signal) {
  return signal.is_object() && SignalWords::of(signal).opens_entry();
}

void cycle_collect(std::vector<ExecutionReport>& reports, std::optional<PipelineOutcome>& outcome) {
  if (outcome && !outcome->execution_report.empty()) reports.push_back(std::move(outcome->execution_report));
}

// Sub-steps 3 to 7 for the signal under work in the context.
void cycle_work_signal(PipelineRunContext& ctx, const CycleStages& stages, std::vector<ExecutionReport>& reports) {
  if (auto outcome = stages.apply_llm_verification(ctx)) {
    cycle_collect(reports, outcome);
    return;
  }
  if (!cycle_is_open_signal(ctx.signal)) return;
  if (auto outcome = stages.evaluate_guard_outcome(ctx)) {
    cycle_collect(reports, outcome);
    return;
  }
  if (!cycle_is_open_signal(ctx.signal)) return;
  // The report goes into the cycle's envelope as it was written.
  if (auto outcome = stages.dispatch_signal(ctx)) reports.push_back(ExecutionReport::from_json(outcome->report));
}

}  // namespace

void _validate_runtime_intent(const std::string& source, const std::string& execution_mode,
                              const std::string& runtime_intent) {
  const std::string src = base::to_lower(source);
  const std::optional<ExecutionMode> mode = execution_mode_from_text(execution_mode);
  const std::string intent = base::to_lower(runtime_intent);
  if (intent == "offline_train") {
    if (src != "file" || (mode != ExecutionMode::file && mode != ExecutionMode::mock))
      throw std::runtime_error("offline_train requires source=file and execution-mode in [file,mock]");
  } else if (intent == "paper_trade") {
    if ((src != "mt5" && src != "ea_feed") || mode != ExecutionMode::mock)
      throw std::runtime_error("paper_trade requires source in [mt5,ea_feed] and execution-mode=mock");
  } else if (intent == "live_trade") {
    if ((src != "mt5" && src != "ea_feed") || (mode != ExecutionMode::direct && mode != ExecutionMode::ea_bridge))
      throw std::runtime_error(
          "live_trade requires source in [mt5,ea_feed] and execution-mode in [direct,ea_bridge]");
  } else {
    throw std::runtime_error("runtime-intent must be one of [offline_train,paper_trade,live_trade]");
  }
}

namespace {

// 2-3. The cycle's context from the daemon's arguments and the pending
// auto-actions just consumed (their runtime state is moved into it).
PipelineRunContext cycle_context(const CycleArgs& args, ConsumedAutoActions& consumed) {
  PipelineRunContext ctx;
  ctx.project_root = args.project_root;
  ctx.code_root = args.code_root;
  ctx.tenant_id = args.tenant_id;
  ctx.source = args.source;
  ctx.runtime_intent = args.runtime_intent;
  ctx.output_path = args.output_path;
  ctx.execution_mode = args.execution_mode;
  ctx.symbol = args.symbol;
  ctx.execution_report_path = args.execution_report_path;
  ctx.order_path = args.order_path;
  ctx.enable_incident_autofix = args.enable_incident_autofix;
  ctx.runtime_state = std::move(consumed.runtime_state);
  ctx.promotion_info.applied_auto_actions = consumed.applied;
  ctx.promotion_info.unsupported_auto_actions = consumed.unsupported;
  return ctx;
}

// 4. One warning per alert.
void cycle_emit_alerts(const PipelineRunContext& ctx, const ConsumedAutoActions& consumed, const CycleStages& stages) {
  std::size_t index = 0;
  for (const std::string& text : consumed.alerts) {
    stages.mailbox_emit(ctx.project_root, "Risk_Commissar", "WARN", text,
                        "auto_action_alert:" + std::to_string(index) + ":" + text, 30.0);
    ++index;
  }
}

// 11. Each open signal in turn, a promoted entry first. `worked` tells
// whether any signal went through the gates.
std::vector<ExecutionReport> cycle_work_open_signals(PipelineRunContext& ctx, const CycleStages& stages,
                                                     bool promoted, bool& worked) {
  std::vector<ExecutionReport> reports;
  worked = promoted;
  if (promoted) cycle_work_signal(ctx, stages, reports);
  for (std::size_t idx = 0; idx < ctx.signals.size(); ++idx) {
    const routing::InstanceSignal& head = ctx.signals.heads[idx];
    if (!head.opens_entry()) continue;
    worked = true;
    ctx.signal = ctx.signals.doc[idx];
    ctx.signal_id = head.signal_id;
    if (ctx.signal_id.empty())
      ctx.signal_id = "sig_multi_" + std::to_string(idx) + "_" + std::to_string(base::now_epoch_s());
    ctx.signal_attribution = stages.attach_signal_attribution(ctx.signal, ctx.aggregated);
    cycle_work_signal(ctx, stages, reports);
    // The entry shows what was done with it: the gates' changes, or the idle
    // signal a gate put in its place with the reason it holds.
    ctx.signals.set(idx, ctx.signal);
  }
  return reports;
}

// The first signal's attribution made by the loading still holds when no
// signal went through the gates (they alone change the aggregated decision
// or the cycle's attribution) and the list was not changed since.
bool cycle_primary_attribution_holds(const PipelineRunContext& ctx, bool worked) {
  return !worked && ctx.attributed_primary && ctx.attributed_primary->signals_revision == ctx.signals.revision;
}

// 12-15. The cycle's report and primary signal.
ExecutionReport cycle_report(PipelineRunContext& ctx, const CycleStages& stages, std::vector<ExecutionReport>& reports,
                             bool worked) {
  ExecutionReport report;
  report.put("status", std::string(to_text(Action::hold)));
  report.put("reason", "MULTI_DISPATCH_NO_OPEN_SIGNALS");
  if (!ctx.signals.empty() && ctx.signals.doc[0].is_object()) {
    ctx.signal_id = ctx.signals.heads[0].signal_id;
    if (cycle_primary_attribution_holds(ctx, worked)) {
      ctx.signal = std::move(ctx.attributed_primary->signal);
    } else {
      ctx.signal = ctx.signals.doc[0];
      ctx.signal_attribution = stages.attach_signal_attribution(ctx.signal, ctx.aggregated);
    }
    ctx.attributed_primary.reset();
  }
  stages.sync_agent_state_from_mt5(ctx);
  if (!reports.empty()) {
    report = std::move(reports.front());
    if (reports.size() > 1) {
      // The list holds the report itself first, which a written file can only
      // show as the marker.
      Json all = Json::array({std::string(kCircularMarker)});
      for (std::size_t i = 1; i < reports.size(); ++i) all.push_back(reports[i].to_json());
      report.put("_multi_reports", std::move(all));
    } else {
      report.put("_multi_reports", nullptr);
    }
  }
  return report;
}

}  // namespace

Json run_once(const CycleArgs& args, LiveSource* live_client, const CycleStages& stages) {
  // 1. Before any file is read or written.
  _validate_runtime_intent(args.source, args.execution_mode, args.runtime_intent);

  // The generators' parameter files are looked at once for the whole cycle,
  // and so are the files and folders of the memos that take one look a cycle.
  const core::ParamCycleScope param_cycle;
  const base::FileLookScope file_looks;
  // The runtime board is published once, with every key and line of the cycle.
  const core::BlackboardCycleWrites board_writes;
  // The selection trace gets the cycle's records in one append.
  const routing::SelectionTraceCycleWrites trace_writes;

  // 2-4. Pending auto-actions, the context, the alerts.
  ConsumedAutoActions consumed =
      stages.consume_pending_auto_actions(args.project_root, args.tenant_id, args.enable_incident_autofix);
  PipelineRunContext ctx = cycle_context(args, consumed);
  cycle_emit_alerts(ctx, consumed, stages);

  // 5-6. Run context and symbol calibration.
  stages.load_run_context(ctx, args.input_path, live_client);
  stages.apply_symbol_calibration(ctx);

  // 7-10. Cycle gates.
  if (auto outcome = stages.evaluate_runtime_prechecks(ctx)) return _emit_pipeline_outcome(ctx, *outcome, stages);
  ctx.promotion_info.mode = "full";
  if (auto outcome = stages.evaluate_market_data_delay_gate(ctx))
    return _emit_pipeline_outcome(ctx, *outcome, stages);
  const bool promoted = stages.apply_pending_entry_promotions(ctx);
  if (auto outcome = stages.evaluate_retry_outcome(ctx)) return _emit_pipeline_outcome(ctx, *outcome, stages);

  // 11-16. The open signals, the cycle's report, completion.
  bool worked = false;
  std::vector<ExecutionReport> reports = cycle_work_open_signals(ctx, stages, promoted, worked);
  ExecutionReport report = cycle_report(ctx, stages, reports, worked);
  PipelineOutcome completion = stages.build_completion_outcome(ctx, std::move(report));
  return _emit_pipeline_outcome(ctx, completion, stages);
}

}  // namespace pelmora::pipeline
