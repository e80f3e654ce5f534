/*
 * Checks for updates, stages them for a later promotion and runs the updater's part of the program
 * start. A check and a staging run both fetch the manifest, verify its signature when a key is
 * set, choose the package for this platform and compare versions. Staging also downloads, hashes
 * and, for an archive, unpacks into a fresh folder that becomes the state's candidate. Results are
 * shared through one JSON state file, changed by reading it, editing it and replacing it whole.
 * Staging and start-up swaps need the update lock first, then any interrupted step settled, and
 * only then their own work.
 */
#include "maintenance/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "maintenance/update_package.hpp"
#include "maintenance/update_steps.hpp"
#include "ops/startup_gate.hpp"

namespace pelmora::maintenance {

namespace {

constexpr double kManifestTimeoutS = 15.0;
// 8 << 20 is 8,388,608 bytes (8 MiB). The limit holds for a manifest from the web and for one read
// from a local path, since both go through fetch_location.
constexpr std::size_t kManifestMaxBytes = std::size_t{8} << 20;
// An Ed25519 signature is 64 bytes, 88 characters in Base64, so this leaves ample room for line
// breaks while keeping a wrong file small.
constexpr std::size_t kSignatureMaxBytes = 4096;
constexpr double kPackageTimeoutS = 3600.0;

std::mutex g_layout_mu;
// Guarded by g_layout_mu. When absent, updater_layout detects the layout anew on each call.
std::optional<UpdaterLayout> g_layout;

std::string utc_now_z() { return base::fmt_utc_z(base::now()); }

// The environment variable wins over the settings file. A setting that is missing or is not a
// string gives an empty text, which update_settings reads as "use the default" or "not
// configured".
std::string trimmed_setting(const Json& config, const char* env_name, const char* key) {
  if (auto v = base::get_env_nonblank(env_name)) return base::trim(*v);
  const Json* value = base::json_find(config, key);
  if (value && value->is_string()) return base::trim(value->get<std::string>());
  return "";
}

// Paths starting with a slash are appended to the server address, so a trailing one left here
// would give a double slash.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The process's own arguments after the program name (its role).
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  // The kernel ends each argument with a NUL byte. For "prog", "--port", "80" the loop skips the
  // first and keeps the other two, and an empty argument in the middle is kept as an empty string.
  // Where the file cannot be read the list is empty, so the restart command is the bare
  // executable.
  const auto raw = base::read_text("/proc/self/cmdline");
  if (!raw) return args;
  std::size_t start = 0;
  bool first = true;
  while (start < raw->size()) {
    const std::size_t end = raw->find('\0', start);
    const std::string arg = raw->substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!first) args.push_back(arg);
    first = false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// An installed build keeps its program and its data apart, and its built-in version lies in the
// resources. In any other run the built-in version file is the data folder's own VERSION, which is
// why first_run_init compares the two paths before it copies one over the other.
UpdaterLayout detect_layout() {
  UpdaterLayout l;
  l.data_dir = core::get_app_dir();
  if (core::is_installed_build()) {
    l.install_dir = core::executable_dir();
    l.builtin_version_file = core::resource_dir() / "VERSION";
  } else {
    l.install_dir = core::run_environment().source_dir;
    l.builtin_version_file = l.data_dir / "VERSION";
  }
  l.running_executable = core::executable_path();
  l.restart_command = {l.running_executable.string()};
  for (std::string& a : own_arguments()) l.restart_command.push_back(std::move(a));
  return l;
}

// A file that cannot be read gives an empty text, the same as an empty file. Callers take both to
// mean that no version is known.
std::string read_trimmed(const fs::path& path) {
  const auto text = base::read_text_capped(path, 4096);
  return text ? base::trim(*text) : "";
}

fs::path lock_path() { return updater_layout().data_dir / ".update_lock"; }

// ---- manifest fetch ----

struct FetchedText {
  // Absent when the fetch failed; `error` then holds the reason. An empty body that arrived is
  // still a present text.
  std::optional<std::string> text;
  std::string error;
};

// Reads a web address or a local path under the same size limit. The manifest and its ".sig" file
// both come through here, so a local manifest needs its signature beside it just as a served one
// does.
FetchedText fetch_location(const std::string& location, std::size_t max_bytes) {
  FetchedText out;
  if (is_web_address(location)) {
    if (auto why = refuse_web_address(location)) {
      out.error = *why;
      return out;
    }
    base::HttpRequest req;
    req.url = location;
    req.timeout_s = kManifestTimeoutS;
    req.max_body_bytes = max_bytes;
    // The manifest and its signature come from the address asked for; a
    // redirect could lead to a plain-http host.
    req.follow_redirects = false;
    const base::HttpResponse resp = base::http_request(req);
    if (!resp.transport_ok) {
      out.error = resp.error;
    } else if (!resp.ok()) {
      out.error = "HTTP " + std::to_string(resp.status);
    } else {
      out.text = resp.body;
    }
    return out;
  }
  out.text = base::read_text_capped(location, max_bytes);
  if (!out.text) out.error = "cannot read " + location;
  return out;
}

constexpr const char* kCannotReach = "Cannot reach update server";
constexpr const char* kSignatureFailed = "Signature verification failed";

// The refusal text of a signature that did not verify, reason included.
std::string signature_refusal(const std::string& why) { return std::string(kSignatureFailed) + ": " + why; }

// ---- package choice ----

long long size_of(const Json& obj, std::string_view key) {
  // A missing or non-numeric size counts as 0. The figure is only passed on to the state and the
  // answers; whether a download is complete is decided by its SHA-256.
  const Json* v = base::json_find(obj, key);
  if (!v) return 0;
  const auto n = base::json_to_number(*v, false);
  return n ? static_cast<long long>(*n) : 0;
}

Json quality_object(const Json& blockers, bool safe) {
  Json q = Json::object();
  q["blockers"] = blockers;
  q["safe_to_switch"] = safe;
  return q;
}

// ---- download ----

void remove_tree(const fs::path& dir) {
  // Errors are ignored because this only tidies up after a failure already being reported. A
  // staging folder that stays behind is removed at a later start by remove_update_leftovers.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

Json failure(const char* status, const std::string& error) {
  Json r = Json::object();
  r["status"] = status;
  r["error"] = error;
  return r;
}

// Merges a failure into the state and answers it (answer text may differ).
Json fail_download(const fs::path& staging, const std::string& state_error, const std::string& answer_error) {
  // An empty path means that the failure came before a staging folder was made. The two texts
  // differ where the state should keep a detail, such as the name of a refused zip entry, that the
  // answer leaves out.
  if (!staging.empty()) remove_tree(staging);
  write_state(failure("apply_failed", state_error));
  return failure("apply_failed", answer_error);
}

bool has_review_pending(const fs::path& dir) {
  std::error_code ec;
  // A missing folder sets `ec` at once, so the loop does not run and nothing counts as pending.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The suffix has 12 characters and the name must be longer, so "a.review.json" (13) counts
    // while a file named just ".review.json" does not.
    if (name.size() > 12 && name.compare(name.size() - 12, 12, ".review.json") == 0) return true;
  }
  return false;
}

bool nonempty_list(const Json* v) { return v && v->is_array() && !v->empty(); }

}  // namespace

// Gives either a manifest or an error text, with signature_refused set when the signature was the
// reason. Callers rely on that flag: they show a signature refusal in full, but answer other
// failures with one general text.
ManifestFetch fetch_verified_manifest(const std::string& location) {
  ManifestFetch out;
  const FetchedText body = fetch_location(location, kManifestMaxBytes);
  if (!body.text) {
    base::log(base::LogLevel::warning, "[updater] no manifest from " + location + ": " + body.error);
    out.error = body.error;
    return out;
  }
  // With no key configured the signature step is skipped. A configured key that could not be read
  // comes back from update_settings as a non-empty text, so the check still runs for it.
  const std::string key = update_settings().public_key_pem;
  if (!key.empty()) {
    std::string why;
    const FetchedText signature = fetch_location(location + ".sig", kSignatureMaxBytes);
    if (!signature.text) {
      why = "no signature " + location + ".sig (" + signature.error + ")";
    } else {
      // The signature covers the bytes exactly as received, so it is checked before parsing. JSON
      // written out again could differ in spacing or key order and would no longer match.
      switch (check_ed25519_signature(key, *body.text, *signature.text)) {
        case SignatureVerdict::ok:
          break;
        case SignatureVerdict::unusable_key:
          why = "the signing key (PMR_UPDATE_PUBLIC_KEY / update_public_key) is not a readable Ed25519 public key";
          break;
        case SignatureVerdict::undecodable_signature:
          why = "the signature " + location + ".sig is not a Base64 Ed25519 signature";
          break;
        case SignatureVerdict::mismatch:
          why = "the signature " + location + ".sig does not match the manifest";
          break;
      }
    }
    if (!why.empty()) {
      base::log(base::LogLevel::warning, "[updater] manifest " + location + " refused: " + why);
      out.signature_refused = true;
      out.error = signature_refusal(why);
      return out;
    }
  }
  // Two failures are kept apart here: text that is not valid JSON reports the parser's error,
  // while valid JSON of another kind, such as a list, reports that it is not an object.
  base::BoundedJson parsed = base::parse_bounded_json(*body.text);
  if (parsed.value && parsed.value->is_object())
    out.manifest = std::move(*parsed.value);
  else
    out.error = parsed.value ? "manifest is not a JSON object" : parsed.error;
  return out;
}

// Gives the first reason why updates may not be applied here, or nothing when the layout is an
// installation: an existing install folder that holds the running executable and a resources
// folder. run_auto and first_run_init both decide by it.
std::optional<std::string> installation_refusal(const UpdaterLayout& l) {
  std::error_code ec;
  const std::string where = l.install_dir.empty() ? std::string("(none)") : l.install_dir.string();
  const std::string tail =
      "; updates are applied only to an installation (the PelmoraEngine executable with resources/ beside it)";
  if (l.install_dir.empty() || !fs::is_directory(l.install_dir, ec))
    return "Not an installation: the install folder " + where + " does not exist" + tail;
  // Both folders are resolved before they are compared, so an installation started through a
  // symbolic link still matches its real path.
  if (l.running_executable.empty() ||
      fs::weakly_canonical(l.running_executable.parent_path(), ec) != fs::weakly_canonical(l.install_dir, ec))
    return "Not an installation: " + where + " does not hold the running executable " +
           l.running_executable.string() + " (a development run?)" + tail;
  if (!fs::is_directory(l.install_dir / "resources", ec))
    return "Not an installation: " + where + " has no resources/ folder beside the executable" + tail;
  return std::nullopt;
}

// ---- settings and layout ----

UpdateSettings update_settings() {
  // Starts as an empty object so that the lookups below still work when loading throws; each
  // setting then comes from the environment or its default.
  Json config = Json::object();
  try {
    config = core::load_app_config();
  } catch (const std::exception& e) {
    // Unreadable settings: the defaults and the environment still apply.
    base::log_warning_once(std::string("[updater] settings unreadable: ") + e.what());
  }
  UpdateSettings s;
  s.server_url = without_trailing_slashes(trimmed_setting(config, "PMR_UPDATE_SERVER_URL", "update_server_url"));
  if (s.server_url.empty()) s.server_url = kDefaultUpdateServerUrl;
  s.manifest_url = trimmed_setting(config, "PMR_UPDATE_MANIFEST_URL", "update_manifest_url");
  s.edition = trimmed_setting(config, "PMR_UPDATE_EDITION", "update_edition");
  if (s.edition.empty()) s.edition = kDefaultUpdateEdition;
  const std::string key = trimmed_setting(config, "PMR_UPDATE_PUBLIC_KEY", "update_public_key");
  // The setting holds either the PEM text itself, known by its first characters, or the path of a
  // file with it.
  if (key.rfind("-----BEGIN", 0) == 0) {
    s.public_key_pem = key;
  } else if (!key.empty()) {
    const auto pem = base::read_text_capped(key, 64 * 1024);
    // A configured key that cannot be read must not switch the check off.
    s.public_key_pem = pem ? *pem : "unreadable key " + key;
  }
  return s;
}

// Returns a copy, so a caller keeps a consistent layout even if set_updater_layout runs meanwhile.
// The lock covers only the copy; detection, which reads files, happens after it is released. Code
// that needs several paths from one layout should call this once and keep the result.
UpdaterLayout updater_layout() {
  {
    std::lock_guard<std::mutex> lock(g_layout_mu);
    if (g_layout) return *g_layout;
  }
  return detect_layout();
}

void set_updater_layout(std::optional<UpdaterLayout> layout) {
  // Passing an absent layout goes back to detection.
  std::lock_guard<std::mutex> lock(g_layout_mu);
  g_layout = std::move(layout);
}

// ---- version rule ----

std::vector<long long> version_parts(std::string_view version) {
  std::vector<long long> out;
  // The part from the first '-' on is dropped, so "1.0.15-beta.2" gives 1, 0, 15. Pieces that are
  // not plain digits are skipped rather than read as zero: "1.x.3" gives 1, 3.
  const std::string_view head = version.substr(0, version.find('-'));
  for (const std::string& piece : base::split(head, '.')) {
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos) continue;
    // The largest 18-digit number, 999,999,999,999,999,999, fits a signed 64-bit integer, so the
    // sum below cannot overflow.
    if (piece.size() > 18) continue;  // beyond a whole number's range
    long long v = 0;
    for (char c : piece) v = v * 10 + (c - '0');
    out.push_back(v);
  }
  return out;
}

// Vectors compare part by part as numbers, so 1.0.15 is newer than 1.0.9. When one is the start of
// the other the longer one is greater, so 1.0.0 is newer than 1.0. "1.0.15-beta" and "1.0.15" have
// equal parts, and neither is newer.
bool version_newer(std::string_view a, std::string_view b) { return version_parts(a) > version_parts(b); }

// ---- state ----

fs::path update_state_path() { return updater_layout().data_dir / "data" / "bridge" / "state" / "update_state.json"; }

// A missing or unreadable state, or one that is not an object, reads as an empty object, so
// callers can look up and set keys without a check of their own.
Json read_update_state() {
  const base::BoundedJson state = base::read_bounded_json(update_state_path());
  if (state.value && state.value->is_object()) return *state.value;
  return Json::object();
}

// Replaces the whole file, so `state` must hold every key that is to survive. Callers therefore
// start from read_update_state and edit that copy.
bool write_whole_state(const Json& state) {
  const fs::path path = update_state_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (base::atomic_write_json(path, state, 2)) return true;
  base::log(base::LogLevel::warning, "[updater] could not write " + path.string());
  return false;
}

void write_state(const Json& patch) {
  Json state = read_update_state();
  // Merging is shallow: a key in the patch replaces the old value entirely, so a new "candidate"
  // object keeps no field of the previous one. Keys the patch does not name stay as they were.
  for (const auto& [key, value] : patch.items()) state[key] = value;
  state["updated_at"] = base::now_epoch_s();
  write_whole_state(state);
}

std::string load_display_version() {
  const UpdaterLayout l = updater_layout();
  const std::string local = read_trimmed(l.data_dir / "VERSION");
  const std::string builtin = read_trimmed(l.builtin_version_file);
  // The built-in version wins only when it is strictly newer. With 1.0.15 in the data folder, a
  // built-in 1.0.14 or 1.0.15 leaves the local one in place, while 1.0.16 is shown at once, even
  // before first_run_init has copied it over.
  if (!builtin.empty() && (local.empty() || version_newer(builtin, local))) return builtin;
  if (!local.empty()) return local;
  return "0.0.0";
}

Json get_current_release() {
  const Json state = read_update_state();
  Json r = Json::object();
  r["version"] = load_display_version();
  r["path"] = updater_layout().data_dir.string();
  r["vcs_ref"] = "";
  r["installed_at"] = base::json_str(state, "installed_at");
  return r;
}

Json get_candidate_release() {
  const Json candidate = base::json_map_at(read_update_state(), "candidate");
  // An empty candidate object means the same as none, which is how
  // reconcile_installer_upgrade_state clears it.
  if (candidate.empty()) return Json::object();
  Json r = Json::object();
  r["version"] = base::json_str(candidate, "version");
  r["path"] = base::json_str(candidate, "path");
  r["vcs_ref"] = "";
  r["stage_timestamp"] = base::json_str(candidate, "stage_timestamp");
  return r;
}

bool is_restart_required() {
  std::error_code ec;
  // The presence of the flag file decides; its content is not read here.
  return fs::exists(updater_layout().data_dir / ".restart_required", ec);
}

namespace {

// Marks a finished installer upgrade as installed (status reads and start-up).
void reconcile_installer_upgrade_state() {
  // An installer runs outside this program, so its success is inferred from the version now shown.
  // With target 1.0.16 and 1.0.15 shown, the upgrade counts as still under way; once 1.0.16 or
  // newer is shown it is recorded as installed. The status then changes, so later calls stop at
  // the first check and add no second history entry.
  Json state = read_update_state();
  if (base::json_str(state, "status") != "installer_started") return;
  std::string target = base::trim(base::json_str(state, "pending_installer_version"));
  if (target.empty()) target = base::trim(base::json_str(state, "target_version"));
  if (target.empty()) return;
  const std::string display = load_display_version();
  if (version_newer(target, display)) return;
  const std::string now = utc_now_z();
  Json entry = Json::object();
  entry["version"] = target;
  entry["from_version"] = state.contains("previous_version") ? base::json_str(state, "previous_version") : display;
  entry["promoted_at"] = now;
  entry["backup_dir"] = "";
  entry["restart_required"] = false;
  entry["install_mode"] = "windows_installer";
  Json history = state.contains("history") && state["history"].is_array() ? state["history"] : Json::array();
  history.push_back(entry);
  while (history.size() > kUpdateHistoryKept) history.erase(history.begin());
  state["history"] = history;
  state["status"] = "installed";
  state["installed_at"] = now;
  state["last_update"] = now;
  state["candidate"] = Json::object();
  state["target_version"] = "";
  state["pending_installer_version"] = "";
  state["previous_version"] = "";
  state["error"] = "";
  state["blockers"] = Json::array();
  state["safe_to_switch"] = true;
  write_whole_state(state);
}

}  // namespace

Json load_update_state() {
  // Must come before the state is read, so that an upgrade that has just finished shows as
  // installed in this very answer. A status read can therefore write the state file.
  reconcile_installer_upgrade_state();
  const Json state = read_update_state();
  Json r = Json::object();
  r["status"] = base::json_text_or(state, "status", "idle");
  r["target_version"] = base::json_str(state, "target_version");
  r["error"] = base::json_str(state, "error");
  r["last_check"] = base::json_str(state, "last_check");
  r["last_update"] = base::json_str(state, "last_update");
  r["package_type"] = base::json_str(state, "package_type");
  const Json* blockers = base::json_find(state, "blockers");
  r["blockers"] = blockers && blockers->is_array() ? *blockers : Json::array();
  r["safe_to_switch"] = base::json_bool(state, "safe_to_switch", true);
  // Taken from the flag file, not from the state, so it holds even when the state file was lost or
  // is out of date.
  r["restart_required"] = is_restart_required();
  // A damaged journal is never a step under way (journals are replaced
  // whole): every update refuses until it is settled, and the status says so.
  const UpdaterLayout l = updater_layout();
  const JournalRead journal = read_journal(l);
  if (journal.damaged) {
    r["status"] = "unsettled";
    r["error"] = std::string(kUnsettled) + damaged_journal_refusal(l, journal.why);
  }
  return r;
}

// ---- update lock ----

namespace {

// Takes one lock file; its descriptor, or -1 when a live holder has it or
// the file cannot be made.
int take_lock_file(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // A holder that released the lock deletes its file: the file locked here
  // must still be the one at the path, else it is tried once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The close-on-exec flag matters: a program started by this process would otherwise inherit
    // the descriptor, and the lock would stay taken until that program ended too.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      base::log_warning_once("[updater] cannot open the update lock " + path.string() + ": " +
                             std::error_code(errno, std::generic_category()).message());
      return -1;
    }
    // Non-blocking, so a second updater is refused at once instead of waiting for a download that
    // may take an hour.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // a live holder
      return -1;
    }
    struct stat opened {};
    struct stat named {};
    // Inode and device together identify a file. If the old holder deleted its file between the
    // open and the lock here, this process would hold the lock of a file without a name, while
    // another could create and lock a new one at the same path; both would believe they held it.
    if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    // Nobody holds the file's lock: whatever pid it names (a killed holder's,
    // reused by another process since, or this very process's own after a
    // restart in a fresh namespace), it is taken over.
    const std::string own = std::to_string(::getpid());
    // The file is emptied first because a shorter pid would otherwise leave old digits behind: 123
    // written over 98765 would read 12365. The pid is only information; the lock on the open file
    // is what counts.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, own.data(), own.size(), 0) != static_cast<ssize_t>(own.size())) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Both attempts met a file that was replaced meanwhile. The caller treats this like a lock held
  // by someone else.
  return -1;
}

}  // namespace

// Takes the data folder's lock and then the installation's. `held_` becomes true only once each of
// them is taken, so callers must ask held() before they change anything.
UpdateLock::UpdateLock() {
  const UpdaterLayout l = updater_layout();
  std::vector<fs::path> paths = {lock_path()};
  // The installation's lock: every application folder of the installation
  // meets there. The same folder holds one lock only (a second flock of one
  // file would refuse this very process).
  std::error_code ec;
  if (!l.install_dir.empty() && fs::is_directory(l.install_dir, ec) && !same_path(l.install_dir, l.data_dir))
    paths.push_back(l.install_dir / ".update_lock");
  for (const fs::path& path : paths) {
    const int fd = take_lock_file(path);
    if (fd < 0) return;  // the destructor lets go of what was taken
    // Recorded straight after it is taken, so the destructor releases the first lock even when the
    // second is refused.
    taken_.push_back({path, fd});
  }
  held_ = true;
}

UpdateLock::~UpdateLock() {
  for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) {
    std::error_code ec;
    // The file is deleted while its lock is still held. If the descriptor were closed first,
    // another process could lock the file in between and then lose it to this removal. One that
    // opened it before the removal notices in take_lock_file and tries again.
    fs::remove(it->path, ec);
    ::close(it->fd);  // releases the lock
  }
}

// ---- manifest, check and download ----

std::string resolve_manifest_source(const std::optional<std::string>& manifest) {
  // The caller's own source comes first, then the configured manifest address, then the standard
  // path on the update server. An empty argument counts as none.
  if (manifest && !manifest->empty()) return *manifest;
  const UpdateSettings s = update_settings();
  if (!s.manifest_url.empty()) return s.manifest_url;
  return s.server_url + "/api/update/manifest";
}

// Picks the configured edition's entry and, inside it, the part for this platform, looked up under
// "platforms" first and then directly in the entry. Missing parts become empty texts and zero
// sizes rather than errors; stage_download later refuses an empty address or checksum.
Json resolve_platform_package(const Json& manifest) {
  const Json packages = base::json_map_at(manifest, "packages");
  const Json entry = base::json_map_at(packages, update_settings().edition);
  const std::string platform_key = core::current_platform() == core::Platform::MacOS ? "macos" : "windows";
  Json platform = base::json_map_at(base::json_map_at(entry, "platforms"), platform_key);
  if (platform.empty()) platform = base::json_map_at(entry, platform_key);
  const Json installer = base::json_map_at(platform, "installer");

  // The presence of "url" decides where all three archive fields come from. Taking them from one
  // level keeps an address from being paired with the size or checksum of another package.
  const Json& source = platform.contains("url") ? platform : entry;
  Json archive = Json::object();
  archive["url"] = base::json_str(source, "url");
  archive["size"] = size_of(source, "size");
  archive["sha256"] = base::json_str(source, "sha256");

  Json pkg = Json::object();
  // The edition's own version comes before the manifest's. When neither gives one the result is
  // "0.0.0", which is not newer than the "0.0.0" load_display_version falls back to.
  pkg["version"] = base::json_text_or(entry, "version", base::json_text_or(manifest, "version", "0.0.0"));
  pkg["changelog"] = base::json_text_or(entry, "changelog", base::json_text_or(manifest, "changelog", ""));
  // On this platform key an installer is preferred when the manifest offers one. The archive stays
  // available under its own key either way.
  if (platform_key == "windows" && !installer.empty()) {
    pkg["url"] = base::json_str(installer, "url");
    pkg["size"] = size_of(installer, "size");
    pkg["sha256"] = base::json_str(installer, "sha256");
    pkg["package_type"] = "installer";
  } else {
    pkg["url"] = archive["url"];
    pkg["size"] = archive["size"];
    pkg["sha256"] = archive["sha256"];
    pkg["package_type"] = "archive";
  }
  pkg["archive"] = archive;
  pkg["installer"] = installer;
  return pkg;
}

namespace {

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string path) {
  // Moves the path to `out` one segment at a time. For "/a/b/../c", "/a" and "/b" are moved, then
  // "/.." takes "/b" off again and "/c" follows, giving "/a/c". With nothing left to remove, "/.."
  // has no effect, so "/../x" gives "/x" and cannot climb above the root.
  std::string out;
  while (!path.empty()) {
    if (path.rfind("../", 0) == 0) {
      path.erase(0, 3);
    } else if (path.rfind("./", 0) == 0) {
      path.erase(0, 2);
    } else if (path.rfind("/./", 0) == 0) {
      path.replace(0, 3, "/");
    } else if (path == "/.") {
      path = "/";
    } else if (path.rfind("/../", 0) == 0 || path == "/..") {
      path = path == "/.." ? "/" : path.substr(3);
      const auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (path == "." || path == "..") {
      path.clear();
    } else {
      const auto next = path.find('/', path.front() == '/' ? 1 : 0);
      out += path.substr(0, next);
      path.erase(0, next == std::string::npos ? path.size() : next);
    }
  }
  return out;
}

// A relative reference resolved against an http(s) base (RFC 3986).
std::string resolve_reference(const std::string& base_url, const std::string& ref) {
  // The base must contain "://" and `ref` must not be empty, since its first character is read
  // below. resolve_download_source checks both before it calls.
  const auto scheme_end = base_url.find("://");
  const std::string scheme = base_url.substr(0, scheme_end);
  const auto authority_end = base_url.find_first_of("/?#", scheme_end + 3);
  const std::string origin = base_url.substr(0, authority_end);
  if (ref.rfind("//", 0) == 0) return scheme + ":" + ref;
  // The base path without its query or fragment. When there is neither, the length computed here
  // is far beyond the end, and substr cuts it to what remains.
  std::string base_path =
      authority_end == std::string::npos ? "" : base_url.substr(authority_end, base_url.find_first_of("?#", authority_end) - authority_end);
  if (ref.front() == '/') return origin + remove_dot_segments(ref.substr(0, ref.find_first_of("?#"))) +
                                 (ref.find_first_of("?#") == std::string::npos ? "" : ref.substr(ref.find_first_of("?#")));
  if (ref.front() == '?' || ref.front() == '#') return origin + base_path + ref;
  std::string merged;
  if (base_path.empty()) {
    merged = "/" + ref;
  } else {
    // The last segment of the base path is replaced: "/api/update/manifest" with "pkg/a.zip" gives
    // "/api/update/pkg/a.zip".
    merged = base_path.substr(0, base_path.rfind('/') + 1) + ref;
  }
  // The query is split off first so that dots inside it are not taken for path segments.
  const auto tail = merged.find_first_of("?#");
  const std::string path = merged.substr(0, tail);
  return origin + remove_dot_segments(path) + (tail == std::string::npos ? "" : merged.substr(tail));
}

}  // namespace

// Turns the manifest's package address into something stage_download can fetch: a full web address
// as it is, a relative one resolved against a web manifest, otherwise a local path. An empty
// address gives an empty result, which the caller reports as a missing download URL.
std::string resolve_download_source(const std::string& manifest_source, const std::string& package_url) {
  const std::string url = base::trim(package_url);
  if (url.empty()) return "";
  if (is_web_address(url)) return url;
  if (is_web_address(manifest_source)) return resolve_reference(manifest_source, url);
  std::error_code ec;
  if (!manifest_source.empty() && fs::is_regular_file(manifest_source, ec)) {
    // A path that exists as written, relative to the working directory if it is not absolute,
    // comes before one beside the manifest.
    if (fs::exists(url, ec)) return url;
    // Leading slashes are dropped because joining an absolute path would discard the manifest's
    // folder. "/pkg/a.zip" in a manifest lying in "/srv/m" becomes "/srv/m/pkg/a.zip".
    const std::size_t skip = url.find_first_not_of("/\\");
    const fs::path joined = fs::path(manifest_source).parent_path() / url.substr(skip == std::string::npos ? url.size() : skip);
    return fs::absolute(joined, ec).string();
  }
  if (fs::exists(url, ec)) return fs::absolute(url, ec).string();
  // Nothing was found at this path. It is handed on unchanged, so the copy fails and its error is
  // reported as a failed download.
  return url;
}

Json check_quality_gates() {
  const fs::path data = updater_layout().data_dir;
  Json blockers = Json::array();
  bool open = false;
  const base::BoundedJson exec = base::read_bounded_json(data / "data" / "execution_state.json");
  if (exec.value && exec.value->is_object()) {
    const Json* list = base::json_find(*exec.value, "open_positions");
    // The older key is read only when "open_positions" is absent; an empty "open_positions" list
    // is not replaced by it.
    if (!list) list = base::json_find(*exec.value, "positions");
    open = nonempty_list(list);
  }
  // The execution state keeps no position list of its own; the runtime open
  // guard and the position lifecycle say whether a position is open.
  if (!open) open = ops::positions_shown_open(data);
  if (open) blockers.push_back("open_positions");
  if (has_review_pending(data / "logs" / "review_pending")) blockers.push_back("pending_review_signals");
  Json r = Json::object();
  r["blockers"] = blockers;
  // Safe means exactly that no blocker was found. Callers may still go ahead when forced, so this
  // reports and does not stop anything itself.
  r["safe"] = blockers.empty();
  return r;
}

// Looks for an update without downloading one. The state is changed in memory and written once at
// each way out, so the time of the check and the manifest source are recorded whatever the result.
Json run_check(const std::optional<std::string>& manifest_arg) {
  const std::string source = resolve_manifest_source(manifest_arg);
  const ManifestFetch fetched = fetch_verified_manifest(source);
  const std::string current = load_display_version();
  Json state = read_update_state();
  state["last_check"] = utc_now_z();
  state["manifest_source"] = source;
  Json r = Json::object();
  if (!fetched.manifest) {
    // An unreachable server and an unusable manifest give the same general text, the detail of a
    // failed fetch going to the log. A refused signature keeps its reason, since the user has to
    // act on it.
    const std::string error = fetched.signature_refused ? fetched.error : kCannotReach;
    state["status"] = "no_manifest";
    state["error"] = error;
    write_whole_state(state);
    r["status"] = "no_manifest";
    r["current_version"] = current;
    r["target_version"] = "";
    r["update_available"] = false;
    if (fetched.signature_refused) r["error"] = error;
    r["quality"] = quality_object(Json::array(), true);
    return r;
  }
  const Json pkg = resolve_platform_package(*fetched.manifest);
  const std::string version = base::json_str(pkg, "version");
  if (!version_newer(version, current)) {
    state["status"] = "up_to_date";
    write_whole_state(state);
    r["status"] = "up_to_date";
    r["current_version"] = current;
    r["target_version"] = version;
    r["update_available"] = false;
    r["changelog"] = pkg["changelog"];
    r["quality"] = quality_object(Json::array(), true);
    return r;
  }
  // Blockers do not hide an available update; they are only reported with it. stage_download looks
  // at the gates again and is where they refuse.
  const Json gates = check_quality_gates();
  state["status"] = "update_available";
  state["target_version"] = version;
  state["changelog"] = pkg["changelog"];
  // Recorded as the manifest gives it, possibly relative. stage_download takes the address from a
  // manifest fetched anew and not from here.
  state["download_url"] = pkg["url"];
  state["file_size"] = pkg["size"];
  state["expected_sha256"] = pkg["sha256"];
  state["package_type"] = pkg["package_type"];
  state["blockers"] = gates["blockers"];
  state["safe_to_switch"] = gates["safe"];
  write_whole_state(state);
  r["status"] = "update_available";
  r["current_version"] = current;
  r["target_version"] = version;
  r["update_available"] = true;
  r["changelog"] = pkg["changelog"];
  r["file_size"] = pkg["size"];
  r["package_type"] = pkg["package_type"];
  r["quality"] = quality_object(gates["blockers"], gates["safe"].get<bool>());
  return r;
}

namespace {

// Runs with the update lock held and nothing unsettled, which run_auto sees to. Each failure after
// the staging folder is made goes through fail_download, which removes the folder, so the state
// names a candidate only once it is complete and checked.
Json stage_download(const std::string& manifest_source, const Json& manifest, bool force) {
  const Json pkg = resolve_platform_package(manifest);
  const std::string version = base::json_str(pkg, "version");
  const std::string current = load_display_version();
  if (!version_newer(version, current)) {
    write_state({{"status", "up_to_date"}});
    return {{"status", "up_to_date"}, {"message", "Already at v" + current}};
  }
  const Json gates = check_quality_gates();
  const bool safe = gates["safe"].get<bool>();
  // `force` passes the gates but does not hide them: the candidate is still stored with
  // safe_to_switch false.
  if (!safe && !force) {
    write_state({{"status", "blocked"}, {"blockers", gates["blockers"]}, {"safe_to_switch", false}});
    return {{"status", "blocked"}, {"blockers", gates["blockers"]}, {"message", "Quality gates block update"}};
  }
  write_state({{"status", "downloading"}, {"target_version", version}});
  const std::string location = resolve_download_source(manifest_source, base::json_str(pkg, "url"));
  if (location.empty()) {
    write_state(failure("apply_failed", "No download URL in manifest"));
    return failure("apply_failed", "No download URL");
  }
  const std::string expected = base::trim(base::json_str(pkg, "sha256"));
  // Address and checksum are both required before anything is created on disk, hence the empty
  // staging path here.
  if (expected.empty()) return fail_download({}, "Missing SHA256 checksum in manifest", "Missing SHA256 checksum in manifest");

  const bool installer = base::json_str(pkg, "package_type") == "installer";
  const fs::path data = updater_layout().data_dir;
  fs::create_directories(data / "staging");
  fs::path staging;
  for (int attempt = 0; attempt < 8 && staging.empty(); ++attempt) {
    const fs::path candidate_dir = data / "staging" / ("v" + base::random_hex(16));
    std::error_code ec;
    // create_directory answers false for a folder that already exists, so an earlier run's folder
    // is not reused; another random name is tried instead, up to eight times.
    if (fs::create_directory(candidate_dir, ec) && !ec) staging = candidate_dir;
  }
  if (staging.empty()) throw UpdateError("cannot make a staging folder under " + (data / "staging").string());
  const fs::path package = staging / ("update-v" + version + (installer ? ".exe" : ".zip"));

  std::string download_error;
  if (is_web_address(location)) {
    const DownloadResult got = download_to_file(location, package, kPackageTimeoutS);
    if (!got.ok) download_error = got.error;
  } else {
    std::error_code ec;
    fs::copy_file(location, package, fs::copy_options::overwrite_existing, ec);
    if (ec) download_error = ec.message();
  }
  if (!download_error.empty()) {
    const std::string text = "Download failed: " + download_error;
    return fail_download(staging, text, text);
  }
  // Hashes the file as it lies on disk, for downloads and local copies alike. A file that cannot
  // be read counts as a mismatch, and upper or lower case in the manifest's checksum makes no
  // difference.
  const std::optional<std::string> actual = sha256_file_hex(package);
  if (!actual || base::to_lower(*actual) != base::to_lower(expected))
    return fail_download(staging, "SHA256 mismatch", "SHA256 mismatch");

  Json candidate = Json::object();
  candidate["version"] = version;
  const std::string changelog = base::json_text_or(manifest, "changelog", base::json_str(pkg, "changelog"));
  if (installer) {
    // An installer is not unpacked: the candidate's path is the package file itself, and the
    // folder to install into is stored with it.
    candidate["path"] = package.string();
    candidate["stage_timestamp"] = utc_now_z();
    candidate["changelog"] = changelog;
    candidate["tmpdir"] = staging.string();
    candidate["package_type"] = "installer";
    candidate["install_dir"] = updater_layout().install_dir.string();
    write_state({{"status", "candidate_ready"},
                 {"target_version", version},
                 {"candidate", candidate},
                 {"safe_to_switch", safe},
                 {"package_type", "installer"}});
    return {{"status", "candidate_ready"},
            {"version", version},
            {"package_type", "installer"},
            {"message", "Installer v" + version + " staged. Use promote to start silent upgrade."}};
  }

  // A subfolder of its own keeps the package file, which lies in the staging folder, out of the
  // count of top-level entries below.
  const fs::path extracted = staging / "extracted";
  const ExtractResult ex = extract_zip_guarded(package, extracted, kMaxPackageUnpackedBytes);
  if (ex.fault == ExtractFault::unsafe_member)
    return fail_download(staging, "Security: path traversal in zip entry '" + ex.member + "'",
                         "Security: invalid zip entry");
  if (ex.fault == ExtractFault::too_large)
    return fail_download(staging, "Security: zip bomb detected (too large)", "Security: zip too large");
  if (ex.fault == ExtractFault::damaged) {
    const std::string text = "Damaged package: " + ex.detail + (ex.member.empty() ? "" : " (member '" + ex.member + "')");
    return fail_download(staging, text, text);
  }
  if (ex.fault == ExtractFault::unreadable) {
    // A full disk while unpacking: a clear answer, nothing staged.
    const std::string text = "Cannot unpack the package: " + ex.detail + (ex.member.empty() ? "" : " (member '" + ex.member + "')");
    return fail_download(staging, text, text);
  }
  std::vector<fs::path> top;
  std::error_code ec;
  for (fs::directory_iterator it(extracted, ec), end; !ec && it != end; it.increment(ec)) top.push_back(it->path());
  // The package must hold exactly one top-level folder. The size test comes first because front()
  // on an empty list is undefined, and the link itself is examined, so a symbolic link to a folder
  // is refused.
  if (top.size() != 1 || !fs::is_directory(fs::symlink_status(top.front(), ec)))
    return fail_download(staging, "Unexpected zip structure", "Unexpected zip structure");
  candidate["path"] = top.front().string();
  candidate["stage_timestamp"] = utc_now_z();
  candidate["changelog"] = changelog;
  // The whole staging folder, package file included, is recorded apart from the path to install,
  // so that all of it can be removed after a promotion.
  candidate["tmpdir"] = staging.string();
  write_state({{"status", "candidate_ready"}, {"target_version", version}, {"candidate", candidate}, {"safe_to_switch", safe}});
  return {{"status", "candidate_ready"},
          {"version", version},
          {"package_type", "archive"},
          {"message", "Candidate v" + version + " staged. Use promote to make it live."}};
}

}  // namespace

Json run_auto(const std::optional<std::string>& manifest_arg, bool force) {
  // Outside an installation nothing is taken or written, not even the lock.
  if (auto why = installation_refusal(updater_layout())) {
    write_state(failure("apply_failed", *why));
    return failure("apply_failed", *why);
  }
  // Held until the function returns, through the download and the unpacking, so no other updater
  // can change the state or the staging folder meanwhile.
  UpdateLock lock;
  if (!lock.held()) return failure("locked", "Another update is in progress");
  // A candidate staged over an unsettled update could never be promoted.
  if (auto why = settle_interrupted_update(updater_layout())) {
    const Json refused = failure("apply_failed", std::string(kUnsettled) + *why);
    write_state(refused);
    return refused;
  }
  const std::string source = resolve_manifest_source(manifest_arg);
  const ManifestFetch fetched = fetch_verified_manifest(source);
  if (!fetched.manifest) {
    if (fetched.signature_refused) {
      write_state(failure("apply_failed", fetched.error));
      return failure("apply_failed", fetched.error);
    }
    write_state(failure("no_manifest", kCannotReach));
    return failure("no_manifest", kCannotReach);
  }
  return stage_download(source, *fetched.manifest, force);
}

// ---- start-up step ----

std::optional<Json> read_restart_flag(const fs::path& path) {
  // A few names in one line: a small regular file only, opened without
  // blocking (a named pipe in its place must not hang a start).
  const base::BoundedJson flag = base::read_bounded_json(path, {.max_bytes = 64 * 1024});
  // An absent result covers a missing, oversized or damaged flag as well as JSON that is not an
  // object.
  if (!flag.value || !flag.value->is_object()) return std::nullopt;
  return *flag.value;
}

std::optional<fs::path> first_run_init() {
  // Declared outside the try block, so a swap that succeeded is still reported to the caller when
  // a later step throws.
  std::optional<fs::path> swapped;
  try {
    const UpdaterLayout l = updater_layout();
    std::error_code ec;
    fs::create_directories(l.data_dir / "data" / "bridge" / "state", ec);
    // The built-in VERSION brought into the data folder; in an installation
    // only under the update lock, whose holder judges every temporary of
    // VERSION a leftover.
    const auto take_builtin_version = [&] {
      const std::string builtin = read_trimmed(l.builtin_version_file);
      const std::string local = read_trimmed(l.data_dir / "VERSION");
      // After a swap VERSION has already taken the new version, while this process is still the
      // old program, so nothing is copied then. The path comparison keeps a run outside an
      // installation from writing the file over itself.
      if (!swapped && !builtin.empty() && (local.empty() || version_newer(builtin, local)) &&
          l.builtin_version_file != l.data_dir / "VERSION")
        base::atomic_write_text(l.data_dir / "VERSION", builtin + "\n");
    };
    if (!installation_refusal(l)) {
      UpdateLock lock;
      if (lock.held()) {
        // The interrupted step comes first: swapping files over a half-finished installation would
        // leave two steps mixed. When it cannot be settled the swap is skipped and the program
        // starts as it is.
        if (auto why = settle_interrupted_update(l))
          base::log(base::LogLevel::warning, "[updater] " + *why);
        else
          swapped = swap_staged_files(l);
        // Comes after settling and swapping, which may still need backups and staged copies, and
        // before VERSION is written, so that no temporary file of this run is in its way.
        remove_update_leftovers(l);
        take_builtin_version();
      } else {
        base::log(base::LogLevel::warning,
                  "[updater] another process holds the update lock; staged files and the built-in version wait for "
                  "the next start");
      }
    } else {
      take_builtin_version();
    }
    // Comes after VERSION is brought up to date and needs no update lock to have been gained, so
    // an installer upgrade is marked finished even when another process holds it.
    reconcile_installer_upgrade_state();
  } catch (const std::exception& e) {
    // The start-up step must never stop the dashboard from starting.
    base::log_warning_once(std::string("[updater] start-up step failed: ") + e.what());
  }
  return swapped;
}

}  // namespace pelmora::maintenance
