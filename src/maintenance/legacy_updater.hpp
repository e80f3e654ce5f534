#pragma once
// The two older updaters beside the dashboard's (updater.hpp). They share its
// manifest, its version rule, its address rule and its guarded extraction
// (the same size limit), and none of its state, lock or quality gates. The
// `updater` tool also reads the manifest through the dashboard's one
// verified fetch (a signing key refuses an unsigned manifest), applies only
// to an installation, and installs through the same verified backup and
// two-phase copy, so a failed update leaves the installation as it was.
//
// The `updater` tool checks the update server and applies an archive update
// in one run: `--check` (the default), `--update`, `--status`; `--rollback`
// puts the newest backup beside the installation of a version before the
// installed one back in full (restore_backup). Its manifest is where the
// dashboard's updater reads it (resolve_manifest_source: the configured
// manifest location, else `/api/update/manifest` of the update server's base
// address). A package `url` that is an absolute address is used as it is; a
// path is one on the update server when the manifest is the server's own,
// else it is resolved against the manifest's location. The checksum must
// match the manifest's letter for letter (lower-case hex).
//
// `auto_updater` offers an archive apply with a backup of the application
// folder's `_internal` and a reader of an update state file. Its application
// folder is PMR_APP_DIR, else `Pelmora` in the home folder.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::maintenance {

namespace fs = std::filesystem;

// ---- the `updater` tool ----
std::string legacy_current_version();  // trimmed data-folder VERSION, else "0.0.0"
std::string legacy_manifest_url();
// Where the tool downloads a package `url` the manifest at `manifest_source`
// names (see above).
std::string legacy_package_address(const std::string& manifest_source, const std::string& package_url);
// The manifest object; absent (after printing the failure to `out`) when the
// server cannot be reached, answers no JSON object, or a signing key is set
// and the manifest's signature does not verify.
std::optional<Json> legacy_fetch_manifest(std::ostream& out);
// {update_available, current, latest, changelog, release_date, download_url,
// file_size, sha256}, or {update_available false, current, error} without a manifest.
Json legacy_check(std::ostream& out, const std::optional<Json>& manifest = std::nullopt);
// Downloads and applies; true on success or when up to date. On success it
// prints the backup and the command that rolls back (legacy_rollback_command).
bool legacy_apply_update(std::ostream& out, const std::optional<Json>& manifest = std::nullopt);
// The shell command that runs `--rollback` with the installation's executable.
struct UpdaterLayout;
std::string legacy_rollback_command(const UpdaterLayout& l);
// `--rollback`; true when the version before was put back.
bool legacy_rollback(std::ostream& out);
// The tool's entry (its path first, then its options).
int updater_tool_main(const std::vector<std::string>& args);

// ---- auto_updater ----
fs::path auto_updater_app_dir();
// Extracts `archive` into the application folder after backing up `_internal`
// into `backup_dir`; on failure `_internal` is restored from the backup.
// Never throws.
bool auto_updater_apply_update(const fs::path& archive, const fs::path& backup_dir);
// The parsed `update_state.json` of `folder`; an empty object when missing
// or unreadable.
Json auto_updater_get_update_state(const fs::path& folder);

}  // namespace pelmora::maintenance
