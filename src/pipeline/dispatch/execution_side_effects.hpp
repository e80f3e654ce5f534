#pragma once
// The consequences of one opening signal's execution report, applied in one
// place: the position lifecycle learns of a fill; the runtime open guard
// gets the new position, the ticket's owner, the open times and the release
// of the pending-side marks; the execution state moves to the report's
// outcome; one record is appended to the instance ledger
// `logs/instance_ledger.ndjson`; the multi-strategy blackboard is updated.
// The report comes back carrying the signal's attribution and its execution
// time.
//
// The lifecycle write, the guard update and the pending-side release log and
// swallow their errors, so a report is always applied and recorded; errors
// of the execution-state write, the ledger append and the blackboard update
// reach the caller.

#include <filesystem>
#include <optional>

#include "base/json.hpp"
#include "pipeline/daemon/cycle_records.hpp"
#include "pipeline/dispatch/dispatch_records.hpp"
#include "pipeline/dispatch/dispatch_services.hpp"

namespace pelmora::pipeline {

// <root>/logs/instance_ledger.ndjson
std::filesystem::path instance_ledger_path(const std::filesystem::path& project_root);

// The confirmed ticket of a fill is the report's `ticket`, else its
// `deal_id`, else the signal's `ticket` (the first that is not 0).
//
// The outcome with the enriched report. Throws std::runtime_error
// "pipeline state_path is not initialized" without an execution-state path.
DispatchOutcome apply_execution_side_effects(PipelineRunContext& ctx, const DispatchRequest& request, Json report,
                                            const DispatchServices& services = default_dispatch_services());

// The same for the context's signal: the enriched report; absent without a
// report.
std::optional<Json> _apply_execution_side_effects(PipelineRunContext& ctx, const std::optional<Json>& report,
                                                  const DispatchServices& services = default_dispatch_services());

// The first of the report's deal_price, fill_price, price, price_open above
// 0; else the signal's entry_price (price when it has none); 0 when
// unreadable.
double _execution_report_fill_price(const Json& report, const Json& signal);
double execution_report_fill_price(const Json& report, const DispatchRequest& request);

// Appends one ledger record (an opening signal only); an absent report reads
// as an empty map.
void _append_instance_execution_event(const std::filesystem::path& project_root, const DispatchRequest& request,
                                      const Json& report);

// Removes the signal's pending-side marks (the bare side and
// "<dispatch strategy>:<side>") from the runtime open guard; errors are
// logged and swallowed.
void _clear_pending_dispatch_side(const std::filesystem::path& project_root, const DispatchRequest& request);

// The strategy dispatch names a signal by: the canonical id of `strategy_id`,
// or of `_selected_strategy` when the signal has no `strategy_id` key.
std::string dispatch_strategy_key(const Json& signal);

}  // namespace pelmora::pipeline
