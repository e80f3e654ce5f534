#pragma once
// The application updater of the dashboard process: it reads the update
// manifest, stages a verified package as the candidate release, makes it
// live over the install folder with a backup, schedules the restart that
// brings staged files into use, rolls the last promotion back, and keeps the
// three rule files of `config/` in step with the update server.
//
// Two folders: the install folder (the running executable's folder in the
// installed build, the source tree in a development run) that packages are
// copied over, and the data folder (the application folder) that holds all
// of the updater's state:
//   VERSION                              the installed version, one line
//   data/bridge/state/update_state.json  the lifecycle state (two-space JSON)
//   .update_lock                         the pid of the update lock's holder
//   .restart_required                    the restart flag (one-line JSON)
//   staging/v<random>/                   one folder per download
//   .update_journal.json                 the step under way (update_steps.hpp)
//   logs/restart_helper.sh               the restart helper
// Backups of the install folder are made beside it as `.backup_v<version>`;
// the install folder holds the installation's `.update_lock`.
//
// Settings, each with an environment override (the variable wins):
//   update server base address  PMR_UPDATE_SERVER_URL  / `update_server_url`
//   manifest location           PMR_UPDATE_MANIFEST_URL / `update_manifest_url`
//   installed edition's key     PMR_UPDATE_EDITION     / `update_edition`
//   manifest signing key        PMR_UPDATE_PUBLIC_KEY  / `update_public_key`
// (the keys are of `app_config.json`). The signing key is an Ed25519 public
// key in PEM, given as the PEM text or as the path of a PEM file. With a key,
// a manifest counts only together with `<manifest location>.sig`, the Base64
// Ed25519 signature of its exact bytes; every road that reads a manifest
// (the dashboard's routes and the older `updater` tool) goes through
// `fetch_verified_manifest`, so a missing, unreadable or wrong signature
// refuses the package before anything is downloaded or staged.
//
// Updates are applied only to an installation: the running executable with
// `resources/` beside it (`installation_refusal`). What a promotion or a
// rollback writes is copied in full into a work folder first and only then
// renamed into place, so a full disk leaves the installation as it was; a
// backup is built beside the installation, checked file by file against it
// (sizes and SHA-256) and only then renamed into place, with its record
// `.backup_manifest.json` that a rollback checks before it restores
// anything (install_tree.hpp says what a backup leaves out). Every step that
// changes the installation is journaled, so a process killed at any point
// ends, at the dashboard's next start, in the old or the new version in full
// (update_steps.hpp).
//
// Every address is fetched only as https, or as plain http to this machine
// (127.0.0.0/8, ::1, localhost); another address is refused before anything
// is sent. A local manifest file is read as a file.
//
// Nothing here runs on a timer: the dashboard's update routes call the
// operations from their request threads. Downloads, promotions and rollbacks
// exclude each other through the update lock (UpdateLock), also across
// processes and across the application folders of one installation.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::maintenance {

namespace fs = std::filesystem;

// An error the updater raises to its caller (an archive that cannot be
// opened, a copy that fails for a reason other than permissions).
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kDefaultUpdateServerUrl = "https://update.pelmora.app";
inline constexpr const char* kDefaultUpdateEdition = "standard";

struct UpdateSettings {
  std::string server_url;      // base address, no trailing slash
  std::string manifest_url;    // explicitly configured manifest location; empty: none
  std::string edition;         // the installed edition's key
  std::string public_key_pem;  // empty: manifests are not signature-checked
};
// Read on every call (environment first, then `app_config.json`, then the
// defaults). A key file that cannot be read leaves the key set to a text
// that verifies nothing, so every manifest is then refused.
UpdateSettings update_settings();

// The folders and the running program as the updater sees them. Tests set
// their own (`set_updater_layout`).
struct UpdaterLayout {
  fs::path install_dir;
  fs::path data_dir;
  fs::path builtin_version_file;  // the executable's own `VERSION`
  fs::path running_executable;    // resolved path of the running program
  // The command the restart helper starts once this process is gone.
  std::vector<std::string> restart_command;
};
UpdaterLayout updater_layout();
// Test seam: replaces the layout (absent restores detection).
void set_updater_layout(std::optional<UpdaterLayout> layout);

// How the process ends itself after a restart or installer hand-over
// (default: `_exit(code)` without clean-up). Tests record the call instead.
using ProcessExit = std::function<void(int code)>;
void set_process_exit(ProcessExit exit_fn);  // nullptr restores the default
// The delay before that exit, 3 s by default; tests shorten it.
void set_restart_exit_delay(double seconds);

// ---- version rule ----
// The integer parts of a version text: the text before the first `-`, split
// at `.`, all-digit pieces only.
std::vector<long long> version_parts(std::string_view version);
// True only when a's parts are greater (a list that is a prefix is smaller).
bool version_newer(std::string_view a, std::string_view b);

// ---- state ----
// The promotions the state's `history` keeps, oldest dropped first.
inline constexpr std::size_t kUpdateHistoryKept = 10;
fs::path update_state_path();
// The whole state object; missing or unreadable reads as an empty object.
Json read_update_state();
// Merges the patch's top-level keys, stamps `updated_at` (epoch seconds).
void write_state(const Json& patch);
// Replaces the whole state (no stamp); false (and logged) when it could not.
bool write_whole_state(const Json& state);

std::string load_display_version();
Json get_current_release();
Json get_candidate_release();
// The state summary for the status route (runs the installer reconciliation first).
Json load_update_state();
bool is_restart_required();

// The restart flag `.restart_required` as a JSON object; absent when it is
// missing or cannot be read as one.
std::optional<Json> read_restart_flag(const fs::path& path);

// ---- update lock ----
// Two lock files, each locked (flock) by its holder and naming the holder's
// pid for the reader, so a holder that was killed leaves them unlocked:
// `.update_lock` of the installation, which guards the installation's files
// (every application folder of one installation takes the same one), and
// `.update_lock` of the data folder, which guards the updater's own files
// there (a data folder two installations share). The lock is held only when
// both are (one when the two folders are the same; the data folder's alone
// when the layout has no install folder). The flock alone decides: a lock
// file whose flock is free is taken over at once, whatever pid it names (a
// live process that is no updater, or this process's own); a lock file a
// live holder locks refuses, in this process too. Released by deleting the
// files.
class UpdateLock {
 public:
  UpdateLock();
  ~UpdateLock();
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  bool held() const { return held_; }

 private:
  struct Taken {
    fs::path path;
    int fd = -1;
  };
  std::vector<Taken> taken_;
  bool held_ = false;
};

// ---- manifest, check and download ----
struct ManifestFetch {
  std::optional<Json> manifest;  // the manifest object; absent on any failure
  std::string error;             // why there is none
  bool signature_refused = false;  // a signing key is set and the signature did not verify
};
// Reads a manifest (http(s) GET without redirects, or a local file). With a
// signing key set it also reads `<location>.sig` and refuses the manifest,
// with the reason, when that is missing, unreadable or wrong, or when the
// key itself is unusable.
ManifestFetch fetch_verified_manifest(const std::string& location);
// The reason the updater must not write to `layout`'s install folder, or
// absent when it is an installation: the folder holds the running
// executable and a `resources/` folder beside it. A development run (the
// source tree as install folder) is refused.
std::optional<std::string> installation_refusal(const UpdaterLayout& layout);

// A non-empty argument; else the configured manifest location; else the
// server's `/api/update/manifest`.
std::string resolve_manifest_source(const std::optional<std::string>& manifest);
// The package for this platform, as the check and the download choose it.
Json resolve_platform_package(const Json& manifest);
// A package location resolved against the manifest's location; empty when none.
std::string resolve_download_source(const std::string& manifest_source, const std::string& package_url);
// {blockers: [...], safe: bool} over the data folder.
Json check_quality_gates();

Json run_check(const std::optional<std::string>& manifest = std::nullopt);
Json run_auto(const std::optional<std::string>& manifest = std::nullopt, bool force = false);

// The dashboard's start-up step, run by the dashboard's own start (never by
// a tool, a child job or the daemon) before any update request is served:
// under the update lock, an update a killed process left unfinished is
// finished or undone, the files a promotion or rollback staged are swapped
// in (update_steps.hpp), and what killed steps left is removed; then the
// built-in VERSION and the installer reconciliation. A flag that names
// another executable or files outside the installation is deleted unused.
// The path of the new executable when the running one was replaced (the
// caller then starts it in its place with the same arguments), else absent.
// Never throws.
std::optional<fs::path> first_run_init();

// ---- promotion, restart, rollback ----
// `promoted`, or `promotion_failed` with the reason (not an installation, a
// restart still pending, a backup that could not be made and verified, a new
// executable that does not start, a copy that failed), besides
// `no_candidate`, `promotion_blocked` and `locked`.
Json promote_candidate(bool force = false);
// The older tool's apply, under the update lock: a verified backup of the
// install folder at `backup` (an existing one is kept only when it matches
// the installation), then every file of `package_root` copied over the
// install folder in two phases (nothing is renamed into place before every
// copy is complete, and a new executable must start first), then `version`
// written into VERSION. The reason when it fails; the installation is then
// as it was (a killed apply is undone at the next start).
std::optional<std::string> install_package_with_backup(const fs::path& package_root, const fs::path& backup,
                                                       const std::string& from_version, const std::string& version);
Json schedule_restart();
// `rolled_back` only when the installation equals the backup afterwards;
// `no_backup` (none, or one that fails the check against its record, which
// changes nothing), `rollback_failed` (not an installation, a restore that
// did not come out equal, or one that must stage the executable while a
// restart is pending or cannot first back up the installed version),
// `locked`.
Json rollback_to_previous();
// The body of the restart helper for a pid and a command (every element
// single-quoted for /bin/sh).
std::string restart_helper_script(long pid, const std::vector<std::string>& command);
// A text as one single-quoted /bin/sh word.
std::string shell_quote(std::string_view text);

// ---- putting a backup back, settling a journal by hand ----
// The older tool's rollback (`updater.tool --rollback`): under the update
// lock, an interrupted update settled first, makes the installation the
// version the backup `backup` (`.backup_v<version>` beside the installation)
// holds, in full: checked against its record first, written in two phases
// and journaled as a `restore`; files the backup leaves out (`data`, `logs`,
// the application folder, protected settings) stay as they are. VERSION
// takes the backup's version; a running executable that differs is staged
// for the dashboard's next start (the installed version backed up first, so
// it comes back should the older executable not start). `restored` {version,
// from_version, backup_dir, restart_required}; `no_backup` (not a backup
// beside the installation, or one that fails its check: nothing changes),
// `restore_failed`, `locked`.
Json restore_backup(const fs::path& backup);
// `POST /api/update/settle`: the way out of a damaged update journal (one
// that cannot be read, so nobody knows which step was cut short). Without a
// backup name, the installation is checked against every backup beside it:
// equal to one, that version is there in full, VERSION takes it and the
// journal is set aside (`settled`); equal to none, `unsettled` names the
// backups and the ways out. With a backup name (`.backup_v1.0.15`), that
// backup is put back in full as restore_backup does (no backup is made of
// the installation first) and the journal set aside (`settled`). A readable
// journal is settled as at the dashboard's start; nothing pending answers
// `settled` too. `settle_failed` with the reason, `locked`.
Json settle_update(const std::string& backup_name = "");

// ---- configuration sync ----
// The rule files kept in step, in sync order.
const std::vector<std::string>& config_sync_files();
std::string get_config_version();
Json check_config_sync();
Json sync_config();

}  // namespace pelmora::maintenance
