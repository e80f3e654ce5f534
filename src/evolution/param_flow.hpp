#pragma once
// The parameter flow: a suggestion waits in `config/params_suggestion.json`
// (older location `logs/params_suggestion.json`) until it is approved into the
// effective parameters (`logs/effective_params.json`) or rejected; a review
// completion clears the review marks and a rollback restores the effective
// parameters in force before the last approval.
//
// Files (storage root):
//   config/params_suggestion.json, logs/params_suggestion.json   the suggestion
//   config/params_shadow.json                                    last approved map
//   config/params_archive/params_applied_<epoch>.json            approved, as read
//   config/params_archive/params_rejected_<epoch>.json           {rejected_at, rejected_by, payload}
//   logs/effective_params_rollback.json                          state before the last approval
//   logs/effective_params_history.ndjson                         one event per line
//
// Every whole file is replaced atomically; the history is appended under its
// journal lock. Transitions of different processes are serialised by the
// lock file `logs/effective_params_flow.lock`; the effective file itself is
// rewritten under its own lock (`core::update_effective_file`), so other
// writers of that file (training, the dashboard) never interleave. A
// transition writes only the flow's own keys of the effective file; every
// other top-level key (the scheduler's, the strategy switch's) stays.
//
// After a transition of one suggestion copy, the other copy is removed too
// when it holds the same content, so an approved or rejected suggestion is
// not offered again.
//
// Times are UTC "%Y-%m-%dT%H:%M:%SZ".

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::evolution {

// A file the transition needs is missing or holds nothing usable.
class FlowFileMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A file the transition had to write could not be written; the files
// written before it stay, the ones after it were not touched.
class FlowWriteFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A suggestion without parameters is an std::invalid_argument.

struct ParamFlowPaths {
  std::filesystem::path suggestion;         // config/params_suggestion.json
  std::filesystem::path legacy_suggestion;  // logs/params_suggestion.json
  std::filesystem::path shadow;             // config/params_shadow.json
  std::filesystem::path effective;          // logs/effective_params.json
  std::filesystem::path archive_dir;        // config/params_archive
  std::filesystem::path rollback;           // logs/effective_params_rollback.json
  std::filesystem::path history;            // logs/effective_params_history.ndjson
  std::filesystem::path lock;               // logs/effective_params_flow.lock
};
// The paths under the current storage root.
ParamFlowPaths param_flow_paths();

// Writes one flow file: folders created, two-space JSON, non-ASCII kept,
// replaced atomically. Throws FlowWriteFailed when it could not be written.
void write_json(const Json& payload, const std::filesystem::path& path);

// The flat parameter map of a payload (see training_gate.hpp).
Json flow_param_map(const Json& payload);

// The shadow record: {mode "shadow", generated_at, source, params
// (payload's `suggested_params` map), suggestions (source "shadow")}.
Json build_shadow_payload(const Json& payload = Json(), const std::string& source = "");

// The effective parameters for the risk manager: normalised, `params` the
// flat map, `suggestions` present, `_source_file` the effective file.
Json load_runtime_param_payload();
// Installs the loader above into core's runtime payload lookup.
void install_runtime_param_payload_loader();

// {available false, reason} or {available true, source, created_at, reason, has_payload}.
Json get_effective_rollback_state();

// {promoted, effective_file, shadow_file, archive_file, rollback_file}.
Json promote_suggestion_to_effective(const std::optional<std::filesystem::path>& suggestion_path = std::nullopt,
                                     const std::string& source = "manual_approve");
// {rejected, archive_file}.
Json reject_current_suggestion(const std::string& source = "manual_reject");
// {effective_file}.
Json complete_effective_review(const std::string& source = "manual_review");
// {rolled_back, effective_file, rollback_file}.
Json rollback_effective_params(const std::string& source = "manual", const std::string& reason = "");

// ---- the parameter arbitrator ----
// "bayesian" 3, "evolution" 2, "advisor" 1, any other 0.
int source_priority(const std::string& source);
// Each suggestion {source, param, value, confidence}; returns param -> result
// (a copy of the winner, or a conflict record when a lower-priority source
// is more than 0.1 surer).
Json arbitrate(const Json& suggestions);

// {ready true, phase, gates {}, recommendations []}.
inline constexpr const char* kPhaseLabel = "v3";
Json build_phase_readiness(const std::string& phase = kPhaseLabel);

}  // namespace pelmora::evolution
