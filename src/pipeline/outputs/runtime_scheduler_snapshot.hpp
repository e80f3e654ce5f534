#pragma once
// The runtime scheduler snapshot: once per emitted outcome, before the
// output envelope, the daemon records what its scheduler decided in the
// cycle (the route's choice, the effective selection, the entry owner, the
// execution decision and the risk verdict, the market view behind them and
// where the position limits came from) in `logs/runtime_scheduler_snapshot.json`
// under the runtime root, replaced whole, and mirrors a market summary and a
// selection summary into the tenant runtime state.
//
// The tenant keys `market_state`, `selection_diagnostics` and
// `last_runtime_scheduler_snapshot_path` are written through the locked
// tenant-state writer: only these three keys change, so an operator's kill
// switch or incident controls set meanwhile survive; a damaged state file is
// moved aside first and the new file then holds the three keys alone. When
// the context defers its tenant keys (the emission does), the three keys are
// left in `deferred_tenant_keys` and written with the pending auto-actions,
// so the cycle writes the tenant state once.
//
// A file-system failure leaves the previous files in place (logged); an
// outcome without a loaded run context writes nothing.

#include <string>

#include "base/json.hpp"
#include "pipeline/daemon/cycle_records.hpp"

namespace pelmora::pipeline {

// Writes the snapshot and the tenant keys; also stores the cycle's risk
// decision and execution decision in the aggregated intent.
void _sync_runtime_scheduler_snapshot(PipelineRunContext& ctx, const PipelineOutcome& outcome);

// A copy of the cycle's route record with the canonical market snapshot, the
// selected identity, the entry owner and the selection set.
Json _build_runtime_route_snapshot(const PipelineRunContext& ctx);

// {decision "block"|"allow", execution_owner, risk_code?, guard_snapshot?}.
Json _derive_runtime_risk_decision(const PipelineRunContext& ctx, const PipelineOutcome& outcome);

// A copy of a map without the key `state` and without null, "", [] and {}
// values (false and 0 stay); anything but a map gives an empty map.
Json _compact_runtime_snapshot(const Json& value);

// The `market_state` record of the tenant runtime state.
Json _build_runtime_market_state_snapshot(const Json& route_snapshot, const Json& canonical_market_snapshot,
                                          const Json& execution_decision, const std::string& selected_strategy_id,
                                          const std::string& selected_instance_id);

}  // namespace pelmora::pipeline
