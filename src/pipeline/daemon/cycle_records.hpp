#pragma once
// The two records every stage of a decision cycle shares: the run context,
// the state of one cycle handed to every stage, and the outcome, the result
// of the stage that ends the cycle. A stage returns nothing (go on) or an
// outcome (stop here); exactly one outcome is emitted per cycle.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/order_records.hpp"
#include "pipeline/daemon/incident_record.hpp"
#include "pipeline/daemon/rollout_record.hpp"
#include "pipeline/dispatch/pending_registry.hpp"
#include "routing/attribution_record.hpp"
#include "pipeline/daemon/tenant_runtime_state.hpp"
#include "routing/cycle_records.hpp"

namespace pelmora::bridge {
class OrderPath;
}

namespace pelmora::pipeline {

struct PipelineRunContext {
  // From the daemon's arguments.
  std::filesystem::path project_root;              // runtime root of every runtime file
  std::optional<std::filesystem::path> code_root;  // read-only resources; the runtime root when absent
  std::string tenant_id;                           // may be empty
  std::string source;                              // file | mt5 | ea_feed
  std::string runtime_intent;                      // offline_train | paper_trade | live_trade
  std::filesystem::path output_path;               // the output envelope
  std::string execution_mode;                      // file | mock | direct | ea_bridge
  std::string symbol;                              // may be empty
  std::optional<std::filesystem::path> execution_report_path;
  // The daemon's order path, built once for its life from the execution
  // mode; absent in a cycle run without one (dispatch then hands the order
  // to the dispatch services' `dispatch_execution`).
  bridge::OrderPath* order_path = nullptr;
  bool enable_incident_autofix = true;

  // Filled by the stages.
  TenantRuntimeState runtime_state;      // tenant runtime state after the pending auto-actions
  RolloutRecord promotion_info;          // published as `_rollout`
  routing::MarketSnapshot market;
  Json engine_request = Json::object();  // the rule engine's request, in its own form
  routing::SchedulerSnapshot scheduler;  // routed once the route stage ran
  Json agent_context = Json::object();   // the agent decision context, as its files and the route left it
  routing::SignalBook signals;
  routing::AggregatedDecision aggregated;
  Json signal = Json::object();
  std::string signal_id;
  routing::SignalAttribution signal_attribution;
  // The first instance signal as the loading attributed it (the record is
  // `signal_attribution`), with the revision of the list it came from: the
  // cycle's report takes it again while the list, and the aggregated
  // decision, are as they were. The signal is kept in the form the cycle
  // carries its signal in.
  struct AttributedPrimary {
    std::uint64_t signals_revision = 0;
    decltype(PipelineRunContext::signal) signal;
  };
  std::optional<AttributedPrimary> attributed_primary;
  std::optional<std::filesystem::path> state_path;  // set once the run context is loaded
  // The pending-entry registry as the promotions saved it; dispatch saves it
  // once more before its first signal.
  std::optional<PendingEntryRegistry> pending_registry_update;
  // The tenant runtime state is written once per emission: while the
  // emission runs the scheduler snapshot, `defer_tenant_keys` is set and the
  // snapshot leaves its keys here instead of writing them; the store of the
  // pending auto-actions then writes them before its own.
  bool defer_tenant_keys = false;
  std::optional<TenantSchedulerKeys> deferred_tenant_keys;
  // Set by the emission while it runs the scheduler snapshot: the context
  // ends with the emission, so the snapshot's record takes the aggregated
  // intent's route (the intent no longer holds it) instead of copying it.
  bool intent_route_to_snapshot = false;
};

struct PipelineOutcome {
  core::ExecutionReport execution_report;  // empty when the stage has none
  std::vector<Incident> incidents;
  std::vector<std::string> auto_actions;   // auto-action step texts
  std::vector<std::string> ledger_events;  // decision-ledger categories, one line each
  bool include_runtime = true;
  bool append_runtime_log = false;
  bool sync_mailbox = false;
};

}  // namespace pelmora::pipeline
