#pragma once
// The rejection outcomes of the entry guards: an entry refused against a
// binding macro direction (or against the market structure) and an entry
// refused by any other open guard. Both mark the cycle's signal, re-derive
// the aggregated intent's execution decision and report the refusal.

#include <string>

#include "base/json.hpp"
#include "pipeline/daemon/cycle_records.hpp"

namespace pelmora::pipeline {

// Signal gets reject_reason and binding_direction; report carries action,
// side and binding_direction; ledger event "macro_binding_blocked".
PipelineOutcome _build_binding_rejection_outcome(PipelineRunContext& ctx, const std::string& binding_direction,
                                                 const std::string& block_reason);

// Signal gets reject_reason and open_guard (a copy of the snapshot); report
// carries action, side and open_guard (left out when empty); ledger event
// "runtime_open_guard_blocked".
PipelineOutcome _build_open_guard_rejection_outcome(PipelineRunContext& ctx, const std::string& block_reason,
                                                    const Json& guard_snapshot);

}  // namespace pelmora::pipeline
