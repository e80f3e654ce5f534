#pragma once
// Loading a decision cycle's run context, in a fixed order: the market
// snapshot with clean bars, the engine request with the panel stop-loss and
// take-profit and the account risk metrics, the refreshed runtime open guard
// (mirrored into the trader-state mirror), the scheduler snapshot, the agent
// decision context with the current session (its `session_profile` mode, the
// session key on the engine clock) and the regime, the route, the signals and their
// aggregation. Also the once-per-process symbol calibration run right after
// loading and the end-of-cycle mirror of the terminal's positions and
// account into `data/bridge/state/agent_state.json`.
//
// The stages reached through RunContextServices can be replaced by tests;
// every stage's default is the real one: the agent decision context, the
// route with its routing log, the instance and plug-in signals, the decision
// policy on signals, the aggregation, the blackboard publication and its
// health alerts, the session analyzer's structure export and ADX, the regime
// classifier and the symbol calibration.
//
// Process memory: the previous cycle's regime with its transition and change
// counts (handed back to the classifier so its hysteresis works across
// cycles), the latest suppressed strategy intents, the calibration flag.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "indicators/bar.hpp"
#include "market/regime_classifier.hpp"
#include "pipeline/daemon/cycle_records.hpp"
#include "pipeline/daemon/cycle_stages.hpp"

namespace pelmora::pipeline {

class LiveSource;

struct RunContextServices {
  // (project root, scheduler snapshot) -> agent decision context
  std::function<Json(const std::filesystem::path&, const routing::SchedulerSnapshot&)> load_agent_decision_context;
  // (project root, scheduler snapshot, agent context, engine request) -> the routed snapshot with
  // its `route`; the agent context gains the route's keys (m1_loosening, performance_factors, ...).
  // The loader hands over its scheduler snapshot (moved in).
  std::function<routing::SchedulerSnapshot(const std::filesystem::path&, routing::SchedulerSnapshot, Json&,
                                           const Json&)>
      route_scheduler_snapshot;
  // (project root, agent context, routed snapshot)
  std::function<void(const std::filesystem::path&, const Json&, const routing::SchedulerSnapshot&)>
      log_strategy_routing;
  // (context, engine request, project root, routed snapshot) -> instance signals
  std::function<routing::SignalBook(PipelineRunContext&, const Json&, const std::filesystem::path&,
                                    const routing::SchedulerSnapshot&)>
      build_instance_signals;
  std::function<bool(const std::filesystem::path&)> is_plugin_signals_enabled;
  // (snapshot, project root, routed snapshot) -> plug-in signals
  std::function<routing::SignalBook(const routing::MarketSnapshot&, const std::filesystem::path&,
                                    const routing::SchedulerSnapshot&)>
      build_plugin_signals;
  // (signals, agent context): the policy applied to the cycle's signals in place
  std::function<void(routing::SignalBook&, const Json&)> apply_agent_decision_policy;
  // (signals, routed snapshot, agent context, project root) -> (signals,
  // aggregated decision); the snapshot's route and the agent context may be
  // changed in place (entry owner, selection, performance factors).
  std::function<std::pair<routing::SignalBook, routing::AggregatedDecision>(
      routing::SignalBook&&, routing::SchedulerSnapshot&, Json&, const std::filesystem::path&)>
      aggregate_instance_signals;
  // (project root, routed snapshot, signals, aggregated decision)
  std::function<void(const std::filesystem::path&, const routing::SchedulerSnapshot&, const routing::SignalBook&,
                     const routing::AggregatedDecision&)>
      sync_multi_strategy_blackboard;
  std::function<void(const std::filesystem::path&, const routing::SchedulerSnapshot&)> emit_scheduler_health_alerts;
  // The session analyzer's interpreter structure record (null for none).
  std::function<Json()> export_market_structure;
  // (bars, previous regime, transition count, change count) -> the regime
  // classification
  std::function<market::RegimeClassification(const indicators::Bars&, const std::string&, int, int)>
      classify_regime;
  // The session analyzer's ADX of the bars.
  std::function<double(const indicators::Bars& bars)> session_adx;
  // Symbol calibration with saving on; throws on failure.
  std::function<Json(const std::string& symbol)> calibrate_symbol_params;
};

const RunContextServices& default_run_context_services();

void _load_run_context(PipelineRunContext& ctx, const std::filesystem::path& input_path, LiveSource* live_client,
                       const CycleStages& stages = default_cycle_stages(),
                       const RunContextServices& services = default_run_context_services());

// Suppressed strategy intents of the signals; also the process-wide list.
Json _collect_suppressed_strategy_intents(const Json& signals);
Json _collect_suppressed_strategy_intents(const routing::SignalBook& signals);
// The list of the latest cycle.
Json latest_suppressed_strategy_intents();

// Once per process after the first success; never fails.
void _apply_symbol_calibration(PipelineRunContext& ctx,
                               const RunContextServices& services = default_run_context_services());

// The end-of-cycle terminal mirror (sources mt5 and ea_feed); never fails.
void _sync_agent_state_from_mt5(PipelineRunContext& ctx);

// The regime the next cycle's classifier is handed.
struct RegimeMemory {
  std::string regime = "UNKNOWN";
  int transition_count = 0;
  int change_count = 0;
};
RegimeMemory regime_memory();
// Forgets the process memory of this module (tests).
void reset_run_context_memory();

}  // namespace pelmora::pipeline
