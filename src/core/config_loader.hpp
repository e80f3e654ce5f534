#pragma once
// The two parameter files of a runtime root, for tools that name the root
// themselves: the effective parameters in force (`logs/effective_params.json`,
// else `data/offline/effective_params.json`) and the suggestions waiting for
// review (`config/params_suggestion.json`). Reads current values, writes the
// approved suggestions under a lock file, and lists where the two disagree.
//
// An empty root means the storage root.

#include <filesystem>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::core::config_loader {

namespace fs = std::filesystem;

// `R/logs/effective_params.json` when it exists, else
// `R/data/offline/effective_params.json` when that exists, else the first.
fs::path effective_file(const fs::path& root = {});
fs::path suggestion_file(const fs::path& root = {});

// The file's object; {} when missing, unreadable, not JSON or not an object.
Json load_json(const fs::path& path);

// The effective file normalised (as the effective-parameter lookup does);
// else the suggestion file unchanged; else {}.
Json load_effective_params(const fs::path& root = {});

// The `suggested_value` of the first auto-applied suggestion naming `name`
// (the default when that record has none); else the default.
Json get_effective_value(const fs::path& root, std::string_view name, const Json& default_value = Json());

// Writes the approved suggestion records into `R/logs/effective_params.json`
// (also when only the offline copy exists) under the lock every writer of
// that file takes (core::update_effective_file, `<file>.lock`): sets
// `approved_count`, `suggestions`, `timestamp` (UTC, ISO 8601 with +00:00)
// and `source` ("user_approved"); every other top-level key of the file is
// kept. A lock file left by a writer that died holds nothing (the system's
// lock ends with its holder); a live writer is waited for at most
// kEffectiveLockWaitSeconds. Throws std::invalid_argument when the records
// are not a list and std::runtime_error when the lock is not had in that
// time or the file cannot be written. Returns the path written.
fs::path build_effective_params_file(const fs::path& root, const Json& approved_suggestions);

// {"effective_timestamp", "suggested_timestamp", "diff_count", "diffs":
//  [{"param", "effective_value", "suggested_value", "suggested_reason"}]}
// over the raw `suggestions` of both files; parameters in the effective
// file's order, then those only in the suggestion file.
Json diff_effective_vs_suggested(const fs::path& root = {});

}  // namespace pelmora::core::config_loader
