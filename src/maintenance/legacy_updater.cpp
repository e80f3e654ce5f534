/*
 * Checks for, applies and undoes updates of the installation, printing each step. legacy_check
 * reduces the manifest to one package and compares versions; legacy_apply_update starts from that
 * answer and goes through download, hash, unpacking and installation with a backup, stopping at
 * the first failure. legacy_rollback restores an older version from a backup beside the
 * installation. updater_tool_main maps one option to one of these actions and its outcome to an
 * exit code. The auto_updater functions work on a folder found in their own way and share the
 * guarded unpacking with the rest.
 */
#include "maintenance/legacy_updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/bounded_json.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "maintenance/update_package.hpp"
#include "maintenance/update_steps.hpp"
#include "maintenance/updater.hpp"

namespace pelmora::maintenance {

namespace {

constexpr double kLegacyDownloadTimeoutS = 3600.0;

// The divisor is 1024 times 1024, so 1572864 bytes show as 1.5MB.
std::string mib_text(long long bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return std::string(buf) + "MB";
}

// The platform package of the older tool: the platform entry comes only
// from `platforms`, installers are never considered.
Json legacy_platform_package(const Json& manifest) {
  const Json entry = base::json_map_at(base::json_map_at(manifest, "packages"), update_settings().edition);
  const std::string platform_key = core::current_platform() == core::Platform::MacOS ? "macos" : "windows";
  const Json platform = base::json_map_at(base::json_map_at(entry, "platforms"), platform_key);
  // url, size and sha256 are all read from this one source, so the hash belongs to the file at
  // that url. A platform entry without a url is passed over as a whole.
  const Json& source = platform.contains("url") ? platform : entry;
  Json pkg = Json::object();
  // The edition's version goes before the manifest's. The last fallback, 0.0.0, is not above any
  // installed version, so a manifest without versions offers no update.
  pkg["version"] = base::json_text_or(entry, "version", base::json_text_or(manifest, "version", "0.0.0"));
  pkg["changelog"] = base::json_text_or(entry, "changelog", base::json_text_or(manifest, "changelog", ""));
  pkg["url"] = base::json_str(source, "url");
  const Json* size = base::json_find(source, "size");
  const auto n = size ? base::json_to_number(*size, false) : std::nullopt;
  // A missing or unusable size becomes 0. The number is only shown to the user; the download is
  // not measured against it.
  pkg["size"] = n ? static_cast<long long>(*n) : 0LL;
  pkg["sha256"] = base::json_str(source, "sha256");
  return pkg;
}

// Removes the download and the unpacked files on whichever return legacy_apply_update takes. path
// stays empty until the folder exists, and the error code keeps a failed removal from throwing in
// the destructor.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

// A missing or blank VERSION reads as 0.0.0, so a manifest with any higher version then counts as
// newer.
std::string legacy_current_version() {
  const auto text = base::read_text_capped(updater_layout().data_dir / "VERSION", 4096);
  const std::string v = text ? base::trim(*text) : "";
  return v.empty() ? "0.0.0" : v;
}

std::string legacy_manifest_url() { return resolve_manifest_source(std::nullopt); }

// What a package address means depends on where its manifest came from. A full web address is used
// as it stands, and an empty one stays empty.
std::string legacy_package_address(const std::string& manifest_source, const std::string& package_url) {
  const std::string url = base::trim(package_url);
  if (url.empty() || is_web_address(url)) return url;
  // The server's own manifest names its packages by their path on the server.
  const std::string server = update_settings().server_url;
  // The two texts are simply joined, so the path needs its leading slash, as in /packages/a.zip.
  // The comparison is exact; a manifest source spelled differently takes the general rule below.
  if (manifest_source == server + "/api/update/manifest") return server + url;
  return resolve_download_source(manifest_source, url);
}

namespace {

struct LegacyManifest {
  std::optional<Json> manifest;
  std::string error;  // the check's error when there is no manifest
};

// The manifest through the one verified fetch every updater uses; prints
// the failure.
LegacyManifest legacy_fetch(std::ostream& out) {
  const std::string url = legacy_manifest_url();
  // The fetch refuses an address that is neither https nor this machine's
  // plain http, and reads a local manifest as a file.
  const ManifestFetch fetched = fetch_verified_manifest(url);
  // A refused signature keeps its own text in the result, while other failures are reduced to one
  // fixed text and give their cause only in the printed line.
  LegacyManifest r;
  if (fetched.manifest) {
    r.manifest = std::move(fetched.manifest);
  } else if (fetched.signature_refused) {
    out << "  [FAIL] " << fetched.error << "\n";
    r.error = fetched.error;
  } else {
    out << "  [FAIL] Cannot reach update server: " << fetched.error << "\n";
    r.error = "Cannot reach server";
  }
  return r;
}

}  // namespace

std::optional<Json> legacy_fetch_manifest(std::ostream& out) { return legacy_fetch(out).manifest; }

// An error key marks failure, and callers test for it before reading latest, download_url and the
// other keys, which are absent then. A given manifest is used as it is, without a fetch.
Json legacy_check(std::ostream& out, const std::optional<Json>& given) {
  const std::string current = legacy_current_version();
  LegacyManifest fetched;
  if (given)
    fetched.manifest = given;
  else
    fetched = legacy_fetch(out);
  const std::optional<Json>& manifest = fetched.manifest;
  Json r = Json::object();
  if (!manifest) {
    r["update_available"] = false;
    r["current"] = current;
    r["error"] = fetched.error;
    return r;
  }
  const Json pkg = legacy_platform_package(*manifest);
  r["update_available"] = version_newer(base::json_str(pkg, "version"), current);
  r["current"] = current;
  r["latest"] = pkg["version"];
  r["changelog"] = pkg["changelog"];
  r["release_date"] = base::json_str(*manifest, "release_date");
  r["download_url"] = pkg["url"];
  r["file_size"] = pkg["size"];
  r["sha256"] = pkg["sha256"];
  return r;
}

// True means the installation is current, whether updated now or before the call; a refusal prints
// its cause and returns false. The installation is changed last, after hash, unpacking and folder
// layout have passed, so an earlier failure leaves it as it was.
bool legacy_apply_update(std::ostream& out, const std::optional<Json>& manifest) {
  const Json info = legacy_check(out, manifest);
  if (info.contains("error")) {
    out << "Error: " << base::json_str(info, "error") << "\n";
    return false;
  }
  const std::string current = base::json_str(info, "current");
  if (!base::json_bool(info, "update_available")) {
    out << "Already up to date (v" << current << ").\n";
    return true;
  }
  const UpdaterLayout l = updater_layout();
  if (auto why = installation_refusal(l)) {
    out << "ERROR: " << *why << "\n";
    return false;
  }
  // Nothing is downloaded that could not be applied.
  if (const JournalRead journal = read_journal(l); journal.damaged) {
    out << "ERROR: " << kUnsettled << damaged_journal_refusal(l, journal.why) << "\n";
    return false;
  }
  const std::string latest = base::json_str(info, "latest");
  const std::string url = base::json_str(info, "download_url");
  if (url.empty()) {
    out << "ERROR: No download URL in manifest.\n";
    return false;
  }
  const std::string address = legacy_package_address(legacy_manifest_url(), url);
  out << "Downloading v" << latest << "...\n";
  out << "  From: " << address << "\n";
  out << "  Size: " << mib_text(base::json_int(info, "file_size")) << "\n";
  out << "  Changelog: " << base::json_str(info, "changelog") << "\n\n";

  TempFolder tmp;
  // mkdtemp writes the final name over the six X in this buffer, so the string must be modifiable.
  // tmp.path takes the name only after success; otherwise the destructor would act on a folder
  // that was not made.
  std::string pattern = (fs::temp_directory_path() / "pmr_update_XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    out << "ERROR: Download failed: cannot make a temporary folder\n";
    return false;
  }
  tmp.path = pattern;
  const fs::path zip = tmp.path / ("update-v" + latest + ".zip");
  std::string download_error;
  // Both ways put one file at zip and report through download_error, so a copied local package
  // passes the same checks as a downloaded one.
  if (is_web_address(address)) {
    const DownloadResult got = download_to_file(address, zip, kLegacyDownloadTimeoutS);
    if (!got.ok) download_error = got.error;
  } else {
    // A package beside a local manifest.
    std::error_code copy_ec;
    fs::copy_file(address, zip, fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) download_error = copy_ec.message();
  }
  if (!download_error.empty()) {
    out << "ERROR: Download failed: " << download_error << "\n";
    return false;
  }
  const std::string expected = base::json_str(info, "sha256");
  // Refusing an empty hash here also keeps the comparison below sound: a file that cannot be
  // hashed yields an empty text, which must not count as a match.
  if (expected.empty()) {
    out << "ERROR: No SHA256 checksum in manifest; refusing to apply an unverified package.\n";
    return false;
  }
  out << "  Verifying...\n";
  const std::string actual = sha256_file_hex(zip).value_or("");
  // Compared before unpacking, so a package with another hash is not extracted. The texts must
  // match exactly, letter case included.
  if (actual != expected) {
    out << "  [FAIL] SHA256 mismatch!\n";
    out << "    Expected: " << expected.substr(0, 16) << "...\n";
    out << "    Got:      " << actual.substr(0, 16) << "...\n";
    return false;
  }
  out << "  [OK] SHA256 verified\n";
  out << "  Extracting...\n";
  const fs::path extracted = tmp.path / "extracted";
  const ExtractResult ex = extract_zip_guarded(zip, extracted, kMaxPackageUnpackedBytes);
  if (!ex.ok()) {
    out << "ERROR: Unsafe or damaged package (" << ex.detail << (ex.member.empty() ? "" : ": " + ex.member)
        << ").\n";
    return false;
  }
  std::vector<fs::path> top;
  for (const fs::directory_entry& e : fs::directory_iterator(extracted)) top.push_back(e.path());
  // Exactly one top-level folder is expected, and that folder is what gets installed.
  // symlink_status looks at the entry itself, so a link to a folder is refused.
  if (top.size() != 1 || !fs::is_directory(fs::symlink_status(top.front()))) {
    out << "ERROR: Unexpected zip structure.\n";
    return false;
  }
  // Named after the version being replaced and placed beside the installation: an update from
  // 1.2.0 uses .backup_v1.2.0 in the parent folder.
  const fs::path backup = l.install_dir.parent_path() / (".backup_v" + current);
  std::error_code ec;
  if (!fs::exists(backup, ec)) out << "  Backing up to " << backup.filename().string() << "...\n";
  out << "  Applying update...\n";
  if (auto why = install_package_with_backup(top.front(), backup, current, latest)) {
    out << "ERROR: " << *why << "\n";
    return false;
  }
  out << "  [OK] Updated to v" << latest << "\n\n";
  out << "  Backup saved at: " << backup.string() << "\n";
  // A backup leaves the user's data out (data, logs, the application
  // folder, the settings files): only a restore over the installation
  // keeps them, never a move of the backup into its place.
  out << "  To rollback: " << legacy_rollback_command(l) << "\n";
  return true;
}

// Builds a line for a POSIX shell: the leading assignment sets the variable for this one command,
// and the quoting keeps a path with blanks in one piece.
std::string legacy_rollback_command(const UpdaterLayout& l) {
  return "PMR_SUBPROCESS=1 " + shell_quote(l.running_executable.string()) + " updater.tool --rollback";
}

// Picks a backup by version, restores it and reports. With no fitting backup, or a status other
// than restored, it prints the cause and returns false.
bool legacy_rollback(std::ostream& out) {
  const UpdaterLayout l = updater_layout();
  if (auto why = installation_refusal(l)) {
    out << "ERROR: " << *why << "\n";
    return false;
  }
  const std::string current = legacy_current_version();
  fs::path chosen;
  for (const fs::path& backup : backups_beside(l)) {  // the newest first
    // Only a strictly older version qualifies. At 1.3.0 with backups of 1.4.0, 1.3.0 and 1.2.0,
    // the first two are skipped and 1.2.0 is chosen; the order of the list makes the first match
    // the newest of the older ones.
    if (!version_newer(current, backup_version(backup))) continue;
    chosen = backup;
    break;
  }
  if (chosen.empty()) {
    out << "ERROR: No backup of a version before v" << current << " beside " << l.install_dir.string() << ".\n";
    return false;
  }
  const std::string version = backup_version(chosen);
  out << "Rolling back to v" << version << " from " << chosen.string() << "...\n";
  const Json r = restore_backup(chosen);
  if (base::json_str(r, "status") != "restored") {
    out << "ERROR: " << base::json_str(r, "error") << "\n";
    return false;
  }
  out << "  [OK] Rolled back to v" << version << " (data, logs and settings kept)\n";
  if (base::json_bool(r, "restart_required"))
    out << "  The executable of v" << version << " takes over at the dashboard's next start.\n";
  return true;
}

// The options are read to the end before an action starts, so an unknown one after --update still
// prevents the update. The exit code is 0 for success, 1 for a failed action and 2 for unusable
// options.
int updater_tool_main(const std::vector<std::string>& args) {
  std::vector<std::string> opts(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  int chosen = 0;
  std::string mode = "--check";
  for (const std::string& o : opts) {
    if (o == "--check" || o == "--update" || o == "--status" || o == "--rollback") {
      mode = o;
      ++chosen;
    } else if (o == "-h" || o == "--help") {
      std::cout << "usage: updater [--check | --update | --status | --rollback]\n"
                   "  --check     Check for updates (dry-run)\n"
                   "  --update    Download and apply update\n"
                   "  --status    Show current version info\n"
                   "  --rollback  Put the version before the last update back from its backup\n";
      return 0;
    } else {
      std::cerr << "updater: unknown option " << o << "\n";
      return 2;
    }
  }
  // Counts occurrences, not different modes, so the same option given twice is refused as well.
  if (chosen > 1) {
    std::cerr << "updater: --check, --update, --status and --rollback are mutually exclusive\n";
    return 2;
  }
  if (mode == "--status") {
    std::cout << "Current version: v" << legacy_current_version() << "\n";
    std::cout << "Install path:    " << updater_layout().install_dir.string() << "\n";
    std::cout << "Update server:   " << legacy_manifest_url() << "\n";
    return 0;
  }
  if (mode == "--update") return legacy_apply_update(std::cout) ? 0 : 1;
  if (mode == "--rollback") return legacy_rollback(std::cout) ? 0 : 1;
  // The check returns 0 whether or not a newer version exists; 1 means that no manifest was
  // obtained.
  std::cout << "Current version: v" << legacy_current_version() << "\n";
  const Json info = legacy_check(std::cout);
  if (info.contains("error")) {
    std::cout << "Error: " << base::json_str(info, "error") << "\n";
    return 1;
  }
  std::cout << "Latest version:  v" << base::json_str(info, "latest") << "\n";
  if (base::json_bool(info, "update_available")) {
    std::cout << "Update available!\n";
    std::cout << "  Changelog: " << base::json_str(info, "changelog") << "\n";
    std::cout << "  Date:      " << base::json_str(info, "release_date") << "\n";
    std::cout << "  Size:      " << mib_text(base::json_int(info, "file_size")) << "\n\n";
    std::cout << "Run with --update to download and apply it (PMR_SUBPROCESS=1 PelmoraEngine updater.tool --update).\n";
  } else {
    std::cout << "Status: up to date\n";
  }
  return 0;
}

// ---- auto_updater ----

fs::path auto_updater_app_dir() {
  // The variable moves the folder that auto_updater_apply_update unpacks into; updater_layout is
  // not consulted here.
  if (auto dir = base::get_env_nonblank("PMR_APP_DIR")) return fs::path(*dir);
  return fs::path(base::home_dir()) / "Pelmora";
}

// Unpacks straight over the application folder, so _internal is copied to backup_dir beforehand
// and the failure path restores it from there. An archive that is not a regular file returns false
// before anything is changed.
bool auto_updater_apply_update(const fs::path& archive, const fs::path& backup_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) return false;
  const fs::path app = auto_updater_app_dir();
  const fs::path internal = app / "_internal";
  const fs::path saved = backup_dir / "_internal";
  try {
    fs::create_directories(backup_dir);
    if (fs::is_directory(internal))
      fs::copy(internal, saved,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
    const ExtractResult ex = extract_zip_guarded(archive, app, kMaxPackageUnpackedBytes);
    // extract_zip_guarded reports failure in its result; throwing here sends it to the same
    // handler as a filesystem error.
    if (!ex.ok()) throw std::runtime_error(ex.detail + (ex.member.empty() ? "" : ": " + ex.member));
    return true;
  } catch (const std::exception&) {
    // The apply answers false; `_internal` comes back from the backup.
    if (fs::is_directory(saved, ec)) {
      // Removed first so that files from the new package do not stay among the restored ones. The
      // error codes keep filesystem errors inside the handler, and the answer is false even if the
      // restore fails.
      fs::remove_all(internal, ec);
      fs::copy(saved, internal, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
    return false;
  }
}

// A file that yields no JSON object gives an empty object, so callers can look up keys without
// checking the type first.
Json auto_updater_get_update_state(const fs::path& folder) {
  const base::BoundedJson state = base::read_bounded_json(folder / "update_state.json");
  return state.value && state.value->is_object() ? *state.value : Json::object();
}

}  // namespace pelmora::maintenance
