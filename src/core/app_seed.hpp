#pragma once
// Filling the installed build's application folder from its resource folder.
//
// First start (the application folder did not exist): the template folders
// `config`, `data`, `ops`, `tenants` are copied whole, then `VERSION` and
// `app_config.json`. Every later start of every process: stale temporary files
// are removed (at most 200 per start), `VERSION` is refreshed, a missing
// `app_config.json` is seeded, the `config` folder is upgraded (new files and
// folders copied, JSON objects merged with the user's values winning), and the
// missing parts of `data`, `ops` and `tenants` are copied. Every failure here is
// logged as a warning and skipped.

#include <filesystem>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

// Copies one file with its times, creating the target's folder. Failures are
// logged ("Config bootstrap skipped for <source>"); false then.
bool _safe_copy2(const fs::path& source, const fs::path& target);
// Copies a whole tree, merging into folders that exist (files overwritten).
void _safe_copytree(const fs::path& source, const fs::path& target);
// Creates every folder of `source` in `target` and copies each file whose
// target is missing (whole or not at all; a file that appears meanwhile is
// kept), except a file left to a migration (`withheld_until_migrated`).
// Nothing when `source` is missing.
void _copy_missing_tree(const fs::path& source, const fs::path& target);
// True when `file_name` is a settings file that a migration builds from older
// files and `config_dir` holds any of them (the unified strategy state beside
// `strategy_market_state.json`, `active_instances.json` or
// `strategy_custom_state.json`): seeding leaves it to the migration.
bool withheld_until_migrated(const fs::path& config_dir, std::string_view file_name);
// Creates the folder (with parents) and tests write access; never throws.
bool _runtime_dir_writable(const fs::path& path);

// Most temporary files removed by one start.
inline constexpr int kStaleTempLimit = 200;
// Removes stale temporary JSON files below the application folder's `config`,
// `data`, `ops`, `tenants` and `logs` (in this order); returns how many were
// removed (at most kStaleTempLimit).
int _cleanup_stale_json_temp_files(const fs::path& app_dir);
// True when a file name is one of the stale temporary forms (any case).
bool is_stale_temp_name(std::string_view name);

// Upgrade merge of one settings file: the installation's object with the
// existing object's top-level keys laid over it. `llm_providers.json` merges
// its `providers` map one level deeper; `risk_governor_rules.json` keeps the
// smaller positive per-strategy limits.
Json _merge_runtime_config_dicts(std::string_view file_name, const Json& installed, const Json& existing);

// Upgrades `<app_dir>/config` from `<resource_dir>/config`.
void upgrade_runtime_config(const fs::path& resource_dir, const fs::path& app_dir);
// The first-start copy into an application folder the engine has not set up
// yet (no `config` folder): the installation's `config`, `data`, `ops`,
// `tenants`, `VERSION` and `app_config.json`; an `app_config.json` the user
// put there before the first start is kept.
void seed_first_run(const fs::path& resource_dir, const fs::path& app_dir);
// What an application folder lacks of the installation: each missing file of
// `config`, `data`, `ops` and `tenants`, and a missing `VERSION` or
// `app_config.json`. Nothing the folder holds is replaced or merged, whatever
// created it (a tool that ran first leaves an empty `config`).
void seed_missing(const fs::path& resource_dir, const fs::path& app_dir);
// What the settings of a folder in use lack: each missing file of `config`
// (nothing else: its data, tenants and runtime folders are its own).
void seed_missing_settings(const fs::path& resource_dir, const fs::path& app_dir);
// True when the folder has no settings yet: no `config`, or an empty one (a
// tool that ran first in a new folder leaves it so).
bool settings_folder_empty(const fs::path& app_dir);
// The later-start steps, in their order.
void refresh_later_run(const fs::path& resource_dir, const fs::path& app_dir);
// The folder tree every start of the installed build creates (raises on failure).
void create_runtime_tree(const fs::path& app_dir);

}  // namespace pelmora::core
