#pragma once
// Daily state backups: the system's irreplaceable state (trader-state and
// account databases, the settings folder, the decision, trading and risk
// ledgers, the onboarding and disclosure records) packed into one gzip tar
// archive per run under `data/backups` of the storage root, with a manifest
// of the archives (`data/backups/manifest.json`, {backups: [entry...]} in
// creation order).
//
// Each archive `backup_<YYYYmmdd_HHMMSS>.tar.gz` (UTC) holds a single top
// folder of the same name with every present source under its relative path.
// SQLite databases are copied through SQLite's online backup API (a live
// database in write-ahead-log mode copied as a plain file can be torn), so
// every archived database is a consistent snapshot. The staging folder and
// the archives are owner-only (folders 0700, files 0600): they hold the
// account database and the provider keys of `config/`.
//
// A missing or unreadable manifest reads as no backups. A failing copy or
// archive write throws BackupError; the manifest is then left as it was.
// Nothing here schedules a run: the operating system's scheduler starts the
// `auto_backup` tool.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::maintenance {

namespace fs = std::filesystem;

class BackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The sources, relative to the storage root, in archive order.
const std::vector<std::string>& backup_sources();

fs::path backup_dir();     // <storage root>/data/backups
fs::path manifest_path();  // <backup dir>/manifest.json

// PMR_BACKUP_KEEP (a whole number above 0), else 30; read once.
int max_backups();

// Makes one archive and returns its manifest entry {id, archive, created_at,
// label, file_count, uncompressed_size, compressed_size, compression_ratio}.
Json create_backup(const std::string& label = "");
// Deletes all but the `keep` newest backups (by `created_at` text), archive
// gone or not; returns the deleted ids, oldest first.
std::vector<std::string> prune_backups(int keep);
// The same, keeping max_backups().
std::vector<std::string> prune_backups();
// The manifest's entries, newest first.
Json list_backups();

// A size for people: "512 B", "2 KB", "3 MB", ... (no decimals).
std::string human_size(double bytes);

// The health report's backup probe: {status OK|NO_BACKUPS, total_backups,
// latest, max_retention, backup_dir}.
Json backup_health_probe();

// The `auto_backup` tool (the tool's path first, then its options): --list, --prune N, --label TEXT, or a plain run.
int auto_backup_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::maintenance
