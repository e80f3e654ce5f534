#pragma once
// The briefing layer's files and their operations.
//
// Briefs live in the logs folder (`dozuza_factor_snapshot.json`,
// `dozuza_trade_brief.json`, `dozuza_macro_context.json`, and the governance
// briefs: `dozuza_training_brief.json` for the approval chain,
// `dozuza_governance_brief.json` for any other kind); the payloads handed to
// the briefing child and the read-only system design contract live in
// `data/project_state/` of the application folder.
//
// Every file is replaced whole through the atomic writer (two-space
// indentation, non-ASCII kept, a final line break), so a reader in another
// process never meets a half-written brief. A missing, damaged or non-map
// file reads as an empty map; a read that fails for a file-system reason is
// tried up to five times, 0.05 x 2^k s apart.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace pelmora::evolution::briefing {

std::filesystem::path factor_snapshot_path();  // <logs>/dozuza_factor_snapshot.json
std::filesystem::path trade_brief_path();      // <logs>/dozuza_trade_brief.json
std::filesystem::path macro_context_path();    // <logs>/dozuza_macro_context.json
std::filesystem::path governance_brief_path(const std::string& kind);
// <app>/data/project_state/dozuza_<kind>_payload.json (the kind must be a
// safe name).
std::filesystem::path governance_payload_path(const std::string& kind);

Json load_governance_brief(const std::string& kind);
Json load_system_design_contract();

// The file's map, or {} (see above).
Json read_brief_json(const std::filesystem::path& path);
// Replaces the file atomically, creating its folder; false (logged once)
// when it could not be written (the old file then stays whole).
bool write_brief_json(const std::filesystem::path& path, const Json& payload);
bool write_brief_text(const std::filesystem::path& path, const std::string& content);
// The maps of the newest files of the logs folder whose names start with
// `prefix` and end with `suffix`, newest first, each with `_file` set to its
// name; at most `limit`.
Json read_recent_briefs(const std::string& prefix, const std::string& suffix, int limit = 5);
// True when the file exists and was modified at most `max_age_sec` ago.
bool is_fresh(const std::filesystem::path& path, double max_age_sec);

// The first `n` items of `list`; [] when it is not a list.
Json first_n(const Json& list, std::size_t n);

// A copy in which every profit factor without bound (infinite) is 999.0, so
// no file gets a bare `Infinity`.
Json bounded_numbers(const Json& value);

}  // namespace pelmora::evolution::briefing
