#pragma once
// The training audit: one repair cycle inspects the offline training files
// of the application folder (`data/offline`: best_params.json,
// training_quality_snapshot.json, training_status.json) for signs that the
// learned parameters cannot be trusted, records each finding as an anomaly,
// condenses them into a health verdict ("critical", "degraded", "healthy",
// from the scan before any recovery) and, when asked, carries out the two
// trivial recoveries (a minimal best_params.json; acknowledging a missing
// status).
//
// Files in `data/learning/audit` (created every cycle):
// `anomaly_ledger.latest.jsonl` (every anomaly of every cycle, one line
// each, appended), `transition_health.latest.json` and
// `repair_cycle.latest.json` (each replaced whole every cycle). File-system
// errors on these files are ignored: the cycle still returns its result.

#include <filesystem>

#include "base/json.hpp"

namespace pelmora::evolution {

// {cycle_id, anomalies_found, anomalies, auto_recovered,
//  auto_recover_enabled, repair_actions, health_status, generated_at}.
Json run_repair_cycle(bool auto_recover = false);

// `<app>/data/learning/audit`.
std::filesystem::path training_audit_dir();

}  // namespace pelmora::evolution
