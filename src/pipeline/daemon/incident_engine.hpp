#pragma once
// The daemon's watch over its own health. At the end of every cycle that
// passed the cycle gates, a few runtime metrics (market-data delay,
// acknowledgement time-outs, slippage, token usage) are compared with the
// detectors of the installation's runbook `runbooks/incident_playbooks.json`;
// each detector that fires is an incident, and with incident autofix on the
// runbook's auto-action steps for it are collected. Every outcome emission
// stores the steps (de-duplicated) as the tenant's pending auto-actions; the
// next cycle applies them to the tenant's `incident_controls`, which the
// delay gate and the entry guards obey.
//
// The tenant runtime state is only written through core's locked writer, so
// keys that another process set meanwhile (an operator's `kill_switch`)
// survive. The runbook is required: a missing or invalid runbook throws
// from the completion step. A failed save of the runtime state throws.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipeline/daemon/cycle_records.hpp"
#include "pipeline/daemon/cycle_stages.hpp"

namespace pelmora::pipeline {

// Alert text of the "PAGE_ONCALL" step.
inline constexpr std::string_view kPageOncallAlert = "PAGE_ONCALL requested by incident auto-action";

// The incidents of the detectors that fire on `metrics`, in runbook order.
// Throws std::runtime_error when the runbook cannot be read, is not valid
// JSON or is not a JSON object.
std::vector<Incident> evaluate_incidents(const std::filesystem::path& runbook_path, const Json& metrics);
// The step texts of the first auto-action entry `on` the detector; empty when
// none. A step that is not text is read as the pending list reads it (null,
// false and 0 dropped, others as text). Reads the runbook afresh (same
// failures as above).
std::vector<std::string> resolve_auto_actions(const std::filesystem::path& runbook_path,
                                              const std::string& detector_id);
// ">", ">=", "<", "<=", "=="; any other operator is false.
bool _compare(double value, std::string_view op, double threshold);

// {market_data_delay_ms, ack_timeout_count_5m, slippage_points_p95_15m,
//  daily_token_usage_pct, governor_status}.
Json _build_runtime_metrics(const Json& engine_request, const Json& signal);

// The runbook: under the code root (in a development run, also its
// `resources` folder), else under the project root.
std::filesystem::path _incident_runbook_path(const PipelineRunContext& ctx);

// The outcome that ends a cycle which passed the cycle gates: the report,
// the incidents, the collected steps (duplicates kept), category
// "signal_envelope", runtime log and mailbox sync on.
PipelineOutcome _build_completion_outcome(PipelineRunContext& ctx, core::ExecutionReport report);

// Applies the tenant's pending steps to its incident controls (nothing is
// written when none are pending) and returns the state after it with the
// applied steps, alert texts and unsupported steps.
ConsumedAutoActions _consume_pending_auto_actions(const std::filesystem::path& project_root,
                                                  const std::string& tenant_id);
// Sets `pending_auto_actions` to the steps (trimmed, each once, blank ones
// dropped) and `last_auto_actions_emitted_at` to now, after the scheduler
// snapshot's keys when given (the cycle's held-back keys), in one write of
// the file.
void _store_pending_auto_actions(const std::filesystem::path& project_root, const std::string& tenant_id,
                                 const std::vector<std::string>& steps,
                                 const TenantSchedulerKeys* scheduler_keys = nullptr);

struct AutoActionApplied {
  bool applied = false;
  std::optional<std::string> alert;
};
// One step on the controls map; `executed_at` stamps the fields it sets.
AutoActionApplied _apply_auto_action_step(Json& controls, const std::string& step, const std::string& executed_at);
// (action upper-cased, value trimmed); both empty for an empty step.
std::pair<std::string, std::string> _parse_auto_action_step(const std::string& step);
// Trimmed texts, each once at its first place; null, false, zero and empty
// items dropped; anything but a list gives an empty list.
Json _dedupe_string_list(const Json& values);
std::filesystem::path _runtime_state_path(const std::filesystem::path& project_root, const std::string& tenant_id);

}  // namespace pelmora::pipeline
