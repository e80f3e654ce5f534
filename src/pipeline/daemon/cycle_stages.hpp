#pragma once
// The stages a decision cycle calls, in one table so the cycle's order is
// fixed in one place and tests can replace a stage. The defaults are the
// stages of this build: loading fills the run context (run_context.hpp, whose
// later steps are stand-ins until their stages exist), the symbol calibration
// and the end-of-cycle terminal mirror run; the cycle gates (cycle_gates.hpp),
// the pending-entry promotions, the signal attribution, the verification
// gate (verification_gate.hpp), the entry guards (entry_guards.hpp),
// dispatch, and the completion with its incidents and the tenant's pending
// auto-actions (incident_engine.hpp) are the real ones. Of the side services
// of the emission, the runtime scheduler snapshot, the mailbox (every message
// through the rate-limited mailbox writer), the selected identity and the
// pending auto-actions store are the real ones.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipeline/daemon/cycle_records.hpp"
#include "pipeline/dispatch/dispatch_records.hpp"

namespace pelmora::pipeline {

class LiveSource;

// What consuming the tenant's pending auto-actions yields.
struct ConsumedAutoActions {
  TenantRuntimeState runtime_state;      // the tenant's runtime state file, as it stands after them
  std::vector<std::string> applied;      // step texts
  std::vector<std::string> alerts;       // alert texts, one mailbox message each
  std::vector<std::string> unsupported;  // step texts
};

using OutcomeGate = std::function<std::optional<PipelineOutcome>(PipelineRunContext&)>;
using ContextStep = std::function<void(PipelineRunContext&)>;

struct CycleStages {
  std::function<ConsumedAutoActions(const std::filesystem::path& project_root, const std::string& tenant_id,
                                    bool enable_incident_autofix)>
      consume_pending_auto_actions;
  // (project root, role, kind, text, de-duplication key, minimum interval in s)
  std::function<void(const std::filesystem::path&, const std::string&, const std::string&, const std::string&,
                     const std::string&, double)>
      mailbox_emit;
  std::function<void(PipelineRunContext&, const std::filesystem::path& input_path, LiveSource* live)>
      load_run_context;
  ContextStep apply_symbol_calibration;
  OutcomeGate evaluate_runtime_prechecks;
  OutcomeGate evaluate_market_data_delay_gate;
  // True when a pending entry was promoted into the cycle's `signal`.
  std::function<bool(PipelineRunContext&)> apply_pending_entry_promotions;
  OutcomeGate evaluate_retry_outcome;
  // Writes the signal's identity fields (its instance, the selected and
  // attributed ids, the contributors with their reasons, ...) onto it and
  // returns the attribution record.
  std::function<routing::SignalAttribution(Json& signal, const routing::AggregatedDecision& aggregated)>
      attach_signal_attribution;
  OutcomeGate apply_llm_verification;
  OutcomeGate evaluate_guard_outcome;
  // The dispatched signal's execution report, when dispatch returns one.
  std::function<std::optional<DispatchOutcome>(PipelineRunContext&)> dispatch_signal;
  ContextStep sync_agent_state_from_mt5;
  // Takes the cycle's report (the first dispatched or refused signal's, or HOLD).
  std::function<PipelineOutcome(PipelineRunContext&, core::ExecutionReport report)> build_completion_outcome;

  // Services of the emission.
  std::function<void(PipelineRunContext&, const PipelineOutcome&)> sync_runtime_scheduler_snapshot;
  // Writes the steps with the context's `deferred_tenant_keys` (the
  // snapshot's keys held back by the emission).
  std::function<void(const PipelineRunContext&, const std::vector<std::string>& steps)> store_pending_auto_actions;
  // `report` is null when the outcome has none.
  std::function<void(const std::filesystem::path& project_root, const routing::MarketSnapshot& snapshot,
                     const Json& signal, const core::ExecutionReport* report)>
      update_mailbox;
  // (selected instance id, selected strategy id) of the cycle; "" when none.
  std::function<std::pair<std::string, std::string>(const PipelineRunContext&, const routing::RouteView& route)>
      resolve_runtime_selected_identity;
};

// The stages of this build.
const CycleStages& default_cycle_stages();

// The market snapshot of the cycle, read once into its record (its typed
// bars are left to the loading, which settles them first). For "mt5" and
// "ea_feed": the live source's snapshot; without a source
// std::runtime_error "LIVE_SOURCE_NOT_CONNECTED", without a snapshot
// "LIVE_SOURCE_SNAPSHOT_UNAVAILABLE". Any other source reads `input_path`
// (a missing file or invalid JSON throws). A live source may hand over only
// the newest `newest_bars` of its clean bars (LiveSource::market_snapshot).
routing::MarketSnapshot _load_snapshot(const std::string& source, const std::filesystem::path& input_path,
                                       LiveSource* live,
                                       std::size_t newest_bars = std::numeric_limits<std::size_t>::max());

}  // namespace pelmora::pipeline
