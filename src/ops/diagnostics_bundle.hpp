#pragma once
// The diagnostic bundle: one zip a supporter reads to explain an incident.
// It holds the redacted configuration, the tails of the logs, ledgers and
// telemetry files, the state files, the current bridge exchange, the newest
// archived advisor requests and reports, a summary (version, health, error
// statistics) and a manifest of what was and was not found.
//
// The engine's processes may run from different folders, so every file is
// looked for under a list of runtime roots (the caller's four folders, then
// the folders of the running engines, each with its managed storage root),
// and the copy modified last wins.
//
// Files of one bundle, in `<data dir>/diagnostics`, all owner-only (0600):
// `<id>.zip`, `<id>.summary.json`, `<id>.summary.md`, `<id>.bundle.json`,
// where the id is "diagnostics_<YYYYMMDD_HHMMSS>" (UTC); the staging folder
// `<id>/` lives only while the bundle is built. The newest 24 bundles are
// kept. Entry names inside the zip are relative ("config/...", "logs/...")
// and never climb out of it.
//
// Secrets never leave the machine in clear: every JSON copy and the summary
// are redacted by key, and every line of a text tail is redacted too (a JSON
// line by key, any other line where a sensitive key is followed by "=" or
// ":"); inside the texts of a JSON copy or line, a sensitive key followed by
// "=" or ":" is masked as in a plain line. A missing, unreadable or empty source only lands in `missing_files`;
// any other failure (an unwritable folder, a failed archive) throws.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

// ---- the application updater's version snapshot ----
// {display_version, current_release, candidate_release, update_state}; may
// throw. The updater lies above this area and installs it at start-up.
using VersionSnapshotReader = std::function<Json()>;
// Installs the reader process-wide (empty: none); returns the previous one.
VersionSnapshotReader set_version_snapshot_reader(VersionSnapshotReader reader);
// The summary's `version` section: the reader's answer, or, when it fails or
// none is installed, {display_version "unknown", error
// "version_snapshot_failed: <why>"}.
Json version_snapshot_section();

// ---- redaction ----
// A key is sensitive when its trimmed, lower-cased text contains one of
// "token", "secret", "password", "api_key", "apikey", "authorization",
// "passwd", "_pass", "api-key", "private_key", "access_key", "secret_key",
// "privatekey", "private-key", "jwt", "bearer", "credential", or when one
// of its words (split at separators and at a lower-to-upper change) is
// "pass", "pwd", "passphrase", "signing", "cookie", "auth" or "oauth", or
// ends in "pass" or "pwd" (`dbpass`, `rootpwd`; not an ordinary word such
// as "bypass" or "compass"), or its last word is "key", "keys", "session",
// "sessionid", "pin" or "otp" (or "id" after "session"): `investor_pwd`, `smtppass`, `signing_key`, `session`,
// `X-Auth`, `auth_header`, `PrivateKey`; not `session_scheduler`,
// `keyword`, `author` or `bypass_count`.
bool is_sensitive_key(std::string_view key);
// "" stays ""; up to 8 characters: "<redacted>"; longer: the first 3
// characters, "***" and the last 2.
std::string mask_secret_text(const std::string& text);
// A redacted copy of any JSON value: under a sensitive key a text is masked,
// a number or flag becomes "<redacted-number>", anything else "<redacted>";
// a text under any other key has the value after each sensitive `key=` or
// `key:` inside it masked, as a plain log line (below).
Json redact_sensitive_data(const Json& value, const std::string& parent_key = "");
// One line of a log: a JSON line redacted by key (and written back on one
// line), any other line with the value after each sensitive `key=` or
// `key:` masked (a "Bearer"/"Basic" scheme word and the secret after it).
std::string redact_log_line(const std::string& line);

// ---- copies ----
// The last 256000 bytes of a text file as UTF-8 (invalid bytes replaced),
// cut to its last 1600 lines, each redacted, written joined by "\n" with a
// final "\n". False when the source is missing or unreadable.
bool copy_text_tail(const fs::path& source, const fs::path& destination);
// A JSON object file, redacted. False when missing, unreadable, invalid, not
// an object or an empty object.
bool copy_redacted_json(const fs::path& source, const fs::path& destination);

// ---- roots ----
struct BundleFolders {
  fs::path app_dir;
  fs::path data_dir;
  fs::path logs_dir;
  fs::path config_dir;
};
// The runtime roots in order, each folder once (by resolved path).
std::vector<fs::path> collect_runtime_roots(const BundleFolders& folders);
// The folders of the running engines (processes named `pelmoraengine`, with
// or without `.exe`): working folder, executable folder and the
// `PelmoraData` beside the executable. Empty when the process list cannot be
// read.
std::vector<fs::path> active_runtime_roots();
// The freshest existing regular file among the candidates (ties: the
// earlier); absent when none exists.
std::optional<fs::path> freshest_existing_file(const std::vector<fs::path>& candidates);

// ---- the bundle ----
// Writes a bundle and returns its record {bundle_id, created_at, label,
// archive_path, archive_name, archive_size, summary_json_path,
// summary_markdown_path, recent_artifacts}. Throws when it cannot be written.
Json create_diagnostic_bundle(const BundleFolders& folders, const std::string& note = "",
                              const std::string& label = "manual");
// Keeps the newest `keep` bundles (by their records' modification times) and
// deletes every file and folder of the others.
void prune_diagnostic_bundles(const fs::path& diagnostics_dir, std::size_t keep = 24);

}  // namespace pelmora::ops
