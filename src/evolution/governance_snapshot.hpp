#pragma once
// A read-only view of the latest automatic-governance status: the status
// file the runtime-rules derivation writes
// (`auto_governance_status_latest.json`) or, without one, pieced together
// from the newest autonomy and briefing artefacts of the same logs folder
// (`autonomy_loop_latest.json`, `live_learner_summary_latest.json`,
// `dozuza_governance_brief.json`, `shadow_learner_summary_latest.json`).
// The snapshot never fails: a missing or damaged artefact reads as empty.
// The status file may hold the bare token `Infinity` (an unbounded profit
// factor among its gate items); it reads as positive infinity.

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace pelmora::evolution {

// The logs folder the snapshot reads: of the candidates (the given folder
// itself when named `logs`, else its `logs` subfolder; the storage root's
// logs folder) the one whose newest artefact is freshest, the earlier on a
// tie; the first when none holds any.
std::filesystem::path governance_logs_dir(const std::optional<std::filesystem::path>& app_dir = std::nullopt);

// {available, phase, status, enabled, currentMode, nextMode, lastAction,
// lastReason, next_action, recentActions, timestamp} (plus every other key of
// the status file when it is the source).
Json load_auto_governance_snapshot(const std::optional<std::filesystem::path>& app_dir = std::nullopt);
// The snapshot with `tenant_id` (empty: "default") and `source` added.
Json run_auto_governance_cycle(const std::optional<std::filesystem::path>& app_dir = std::nullopt,
                               const std::string& tenant_id = "default", const std::string& source = "manual");

// A JSON text read with the bare tokens Infinity, -Infinity and NaN outside
// strings accepted (as the non-finite numbers); absent when not JSON.
std::optional<Json> parse_json_tolerant(std::string_view text);

}  // namespace pelmora::evolution
