// Promotion of a staged candidate, the restart, the rollback and the
// configuration sync of the application updater (see updater.hpp). Every
// step that changes the installation is journaled (update_steps.hpp).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "maintenance/install_tree.hpp"
#include "maintenance/update_package.hpp"
#include "maintenance/update_steps.hpp"
#include "maintenance/updater.hpp"

namespace pelmora::maintenance {

namespace {

constexpr int kRuleBackupsKept = 3;
constexpr double kConfigCheckTimeoutS = 10.0;
constexpr double kConfigFileTimeoutS = 15.0;

constexpr const char* kRestartPending =
    "A restart is pending: the last update's new executable is swapped in at the dashboard's next start "
    "(POST /api/update/restart)";

std::mutex g_exit_mu;
ProcessExit g_process_exit;
std::atomic<double> g_restart_exit_delay_s{3.0};

void end_process(int code) {
  ProcessExit fn;
  {
    std::lock_guard<std::mutex> lock(g_exit_mu);
    fn = g_process_exit;
  }
  if (fn) {
    fn(code);
    return;
  }
  ::_exit(code);
}

Json status_only(const char* status, const char* key, const std::string& text) {
  Json r = Json::object();
  r["status"] = status;
  r[key] = text;
  return r;
}

// A new executable must start here before anything is renamed: the
// installation would not start again with one that does not.
void refuse_executable_that_does_not_start(const PreparedPlan& prepared) {
  if (prepared.executable_copy().empty()) return;
  if (auto why = program_refusal(prepared.executable_copy()))
    throw UpdateError("the new executable does not start (" + *why + ")");
}

// The text that says how far the undo of a failed step got.
std::string undo_outcome(const UpdaterLayout& l, const UpdateJournal& j, bool began) {
  if (!began) return "; the installation was not changed";
  if (auto why = revert_step(l, j))
    return "; restoring from " + j.backup_dir + " failed too: " + *why + " (tried again at the next start)";
  return "; the installation was restored from " + j.backup_dir;
}

Json promote_archive(Json state, const Json& candidate) {
  const UpdaterLayout l = updater_layout();
  const std::string current = load_display_version();
  const std::string version = base::json_str(candidate, "version");
  const fs::path backup = l.install_dir.parent_path() / (".backup_v" + current);
  // No promotion without a verified backup of what it replaces.
  const std::string backup_error = ensure_verified_backup(l.install_dir, backup, l.data_dir);
  if (!backup_error.empty()) {
    const std::string why = "Backup failed: " + backup_error + "; the installation was not changed";
    state["backup_warning"] = backup_error;
    state["error"] = why;
    write_whole_state(state);
    return status_only("promotion_failed", "error", why);
  }
  UpdateJournal j;
  j.step = UpdateStep::promotion;
  j.started_at = base::fmt_utc_z(base::now());
  j.version = version;
  j.from_version = current;
  j.backup_dir = backup.string();
  j.tmpdir = base::json_str(candidate, "tmpdir");
  bool began = false;
  TreePlan plan;
  try {
    plan = plan_copy_over(base::json_str(candidate, "path"), l.install_dir, plan_context(l));
    j.entry = Json::object();
    j.entry["version"] = version;
    j.entry["from_version"] = current;
    j.entry["promoted_at"] = j.started_at;
    j.entry["backup_dir"] = backup.string();
    j.entry["restart_required"] = !plan.staged.empty();
    {
      PreparedPlan prepared(plan, l.install_dir);
      refuse_executable_that_does_not_start(prepared);
      write_journal(l, j);  // from here a kill is finished or undone at the next start
      began = true;
      prepared.apply();
    }
    complete_promotion(l, j, plan.staged);
  } catch (const std::exception& e) {
    const std::string why = std::string("Promotion failed: ") + e.what() + undo_outcome(l, j, began);
    Json now = read_update_state();
    now["error"] = why;
    write_whole_state(now);
    return status_only("promotion_failed", "error", why);
  }
  Json r = Json::object();
  r["status"] = "promoted";
  r["version"] = version;
  r["backup_dir"] = backup.string();
  r["restart_required"] = !plan.staged.empty();
  r["skipped_files"] = plan.staged;
  return r;
}

// Settles what an interrupted step left before a new one begins; the
// refusal when it could not be settled.
std::optional<std::string> settle_first(const UpdaterLayout& l) {
  if (auto why = settle_interrupted_update(l)) return kUnsettled + *why;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> install_package_with_backup(const fs::path& package_root, const fs::path& backup,
                                                       const std::string& from_version, const std::string& version) {
  const UpdaterLayout l = updater_layout();
  if (auto why = installation_refusal(l)) return why;
  UpdateLock lock;
  if (!lock.held()) return std::string("Another update is in progress");
  if (auto why = settle_first(l)) return why;
  if (is_restart_required()) return std::string(kRestartPending) + "; update after it";
  const std::string backup_error = ensure_verified_backup(l.install_dir, backup, l.data_dir);
  if (!backup_error.empty()) return "Backup failed: " + backup_error + "; the installation was not changed";
  UpdateJournal j;
  j.step = UpdateStep::package;
  j.started_at = base::fmt_utc_z(base::now());
  j.version = version;
  j.from_version = from_version;
  j.backup_dir = backup.string();
  bool began = false;
  try {
    // The older tool writes every file in place: nothing is staged.
    const TreePlan plan = plan_plain_copy(package_root, l.install_dir, plan_context(l));
    PreparedPlan prepared(plan, l.install_dir);
    refuse_executable_that_does_not_start(prepared);
    write_journal(l, j);
    began = true;
    prepared.apply();
    if (!base::atomic_write_text(l.data_dir / "VERSION", version + "\n"))
      throw UpdateError("cannot write " + (l.data_dir / "VERSION").string());
    clear_journal(l);
  } catch (const std::exception& e) {
    return std::string("Applying failed: ") + e.what() + undo_outcome(l, j, began);
  }
  return std::nullopt;
}

void set_process_exit(ProcessExit exit_fn) {
  std::lock_guard<std::mutex> lock(g_exit_mu);
  g_process_exit = std::move(exit_fn);
}

void set_restart_exit_delay(double seconds) { g_restart_exit_delay_s = seconds; }

Json promote_candidate(bool force) {
  // Outside an installation nothing is taken or written, not even the lock.
  const UpdaterLayout l = updater_layout();
  if (auto why = installation_refusal(l)) return status_only("promotion_failed", "error", *why);
  UpdateLock lock;
  if (!lock.held()) return status_only("locked", "error", "Another update is in progress");
  if (auto why = settle_first(l)) return status_only("promotion_failed", "error", *why);
  Json state = read_update_state();
  const Json candidate = base::json_map_at(state, "candidate");
  if (candidate.empty()) return status_only("no_candidate", "error", "No candidate staged");
  const std::string path = base::json_str(candidate, "path");
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return status_only("promotion_failed", "error", "Candidate path missing");
  const Json gates = check_quality_gates();
  if (!gates["safe"].get<bool>() && !force) {
    Json r = Json::object();
    r["status"] = "promotion_blocked";
    r["blockers"] = gates["blockers"];
    r["message"] = "Quality gates block promotion";
    return r;
  }
  if (base::json_str(candidate, "package_type") == "installer")
    return status_only("promotion_failed", "error", "Installer upgrade is only supported on Windows");
  // The installation holds staged files of the last step: a backup made of
  // it now would hold neither version.
  if (is_restart_required())
    return status_only("promotion_failed", "error", std::string(kRestartPending) + "; promote after it");
  try {
    return promote_archive(std::move(state), candidate);
  } catch (const std::exception& e) {
    // Every failure answers with its reason, never as a bare server error.
    return status_only("promotion_failed", "error", std::string("Promotion failed: ") + e.what());
  }
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string restart_helper_script(long pid, const std::vector<std::string>& command) {
  std::error_code ec;
  std::string cmd;
  for (const std::string& part : command) cmd += (cmd.empty() ? "" : " ") + shell_quote(part);
  std::string script = "#!/bin/sh\n";
  script += "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 1; done\n";
  script += "cd " + shell_quote(fs::current_path(ec).string()) + " 2>/dev/null\n";
  script += "exec " + cmd + " </dev/null >/dev/null 2>&1\n";
  return script;
}

Json schedule_restart() {
  if (!is_restart_required()) return {{"status", "no_restart_needed"}};
  const UpdaterLayout l = updater_layout();
  const fs::path logs = l.data_dir / "logs";
  fs::create_directories(logs);
  const fs::path script = logs / "restart_helper.sh";
  if (!base::atomic_write_text(script, restart_helper_script(::getpid(), l.restart_command), 0755))
    throw UpdateError("cannot write " + script.string());
  fs::permissions(script, static_cast<fs::perms>(0755));
  base::SpawnOptions options;
  options.in = base::Stdio::null();
  options.out = base::Stdio::null();
  options.err = base::Stdio::null();
  options.new_session = true;
  base::Child helper = base::popen({"/bin/sh", script.string()}, options);
  (void)helper;  // it outlives this process; nobody waits for it
  const double delay = g_restart_exit_delay_s.load();
  base::ThreadRegistry::instance().start("update-restart-exit", [delay](base::StopEvent&) {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    end_process(0);
  });
  return {{"status", "restarting"}};
}

Json rollback_to_previous() {
  const UpdaterLayout l = updater_layout();
  if (auto why = installation_refusal(l)) return status_only("rollback_failed", "error", *why);
  UpdateLock lock;
  if (!lock.held()) return status_only("locked", "error", "Another operation is in progress");
  if (auto why = settle_first(l)) return status_only("rollback_failed", "error", *why);
  const Json state = read_update_state();
  const Json* history = base::json_find(state, "history");
  if (!history || !history->is_array() || history->empty())
    return status_only("no_backup", "error", "No previous version to roll back to");
  const Json last = history->back();
  const std::string backup = base::json_str(last, "backup_dir");
  std::error_code ec;
  if (backup.empty() || !fs::is_directory(backup, ec))
    return status_only("no_backup", "error", "Backup not found: " + backup);
  // The state may have come with an application folder of another
  // installation: only a backup beside this one is restored.
  if (auto why = backup_refusal(l, backup)) return status_only("no_backup", "error", "Backup refused: " + *why);
  // The backup is checked against its own record before anything changes.
  const VerifiedBackup verified = verify_backup(backup);
  if (!verified.record) return status_only("no_backup", "error", verified.why);
  UpdateJournal j;
  j.step = UpdateStep::rollback;
  j.started_at = base::fmt_utc_z(base::now());
  j.version = base::json_text_or(last, "from_version", "0.0.0");
  j.from_version = load_display_version();
  j.backup_dir = backup;
  j.entry = last;
  j.history_size = static_cast<long long>(history->size());
  try {
    const PlanContext ctx = plan_context(l);
    const TreePlan plan =
        plan_restore(backup, *verified.record, l.install_dir, scan_installation(l.install_dir, l.data_dir), ctx);
    if (executable_staged(plan.staged, l)) {
      // The old executable waits for the next start; should it not start
      // there, the version rolled back from is put back from a backup of
      // its own.
      if (is_restart_required())
        return status_only("rollback_failed", "error", std::string(kRestartPending) + "; roll back further after it");
      const fs::path undo = l.install_dir.parent_path() / (".backup_v" + j.from_version);
      if (same_path(undo, backup))
        return status_only("rollback_failed", "error",
                           "Rollback failed: the installed version " + j.from_version + " is the one in " + backup);
      const std::string undo_error = ensure_verified_backup(l.install_dir, undo, l.data_dir);
      if (!undo_error.empty())
        return status_only("rollback_failed", "error",
                           "Rollback failed: cannot back up the installed version first: " + undo_error +
                               "; the installation was not changed");
      j.undo_backup = undo.string();
    }
    const std::vector<std::string> staged =
        restore_with_plan(plan, backup, *verified.record, l.install_dir, ctx,
                          [&](const TreePlan&) { write_journal(l, j); });
    complete_rollback(l, j, staged);
    Json r = Json::object();
    r["status"] = "rolled_back";
    r["version"] = j.version;
    r["from_version"] = base::json_str(last, "version");
    r["restart_required"] = !staged.empty();
    return r;
  } catch (const std::exception& e) {
    // A rollback cut short after its first change is finished at the next
    // start (its journal stays).
    std::string why = std::string("Rollback failed: ") + e.what();
    if (read_journal(l).journal) why += "; it is finished at the next start";
    return status_only("rollback_failed", "error", why);
  }
}

// ---- putting a backup back, settling a journal by hand ----

namespace {

// Makes the installation the version `backup` (beside it, checked by the
// caller) holds, in full, under the update lock; journaled as a `restore`.
// With `back_up_installed`, a restore that must stage the executable first
// backs up the installed version, so that it comes back should the older
// executable not start; without (the installation may hold part of an
// update, and no backup is made of that), nothing can be put back then.
// `before_changes` runs once everything is checked and copied, just before
// the journal is written.
Json restore_locked(const UpdaterLayout& l, const fs::path& backup, bool back_up_installed,
                    const std::function<void()>& before_changes = {}) {
  const VerifiedBackup verified = verify_backup(backup);
  if (!verified.record) return status_only("no_backup", "error", verified.why);
  UpdateJournal j;
  j.step = UpdateStep::restore;
  j.started_at = base::fmt_utc_z(base::now());
  j.version = backup_version(backup);
  j.from_version = load_display_version();
  j.backup_dir = backup.string();
  try {
    const PlanContext ctx = plan_context(l);
    const TreePlan plan =
        plan_restore(backup, *verified.record, l.install_dir, scan_installation(l.install_dir, l.data_dir), ctx);
    if (back_up_installed && executable_staged(plan.staged, l)) {
      if (is_restart_required())
        return status_only("restore_failed", "error", std::string(kRestartPending) + "; roll back after it");
      const fs::path undo = l.install_dir.parent_path() / (".backup_v" + j.from_version);
      if (same_path(undo, backup))
        return status_only("restore_failed", "error",
                           "Restoring failed: the installed version " + j.from_version + " is the one in " +
                               backup.string());
      const std::string undo_error = ensure_verified_backup(l.install_dir, undo, l.data_dir);
      if (!undo_error.empty())
        return status_only("restore_failed", "error",
                           "Restoring failed: cannot back up the installed version first: " + undo_error +
                               "; the installation was not changed");
      j.undo_backup = undo.string();
    }
    const std::vector<std::string> staged = restore_with_plan(plan, backup, *verified.record, l.install_dir, ctx,
                                                              [&](const TreePlan&) {
                                                                if (before_changes) before_changes();
                                                                write_journal(l, j);
                                                              });
    complete_restore(l, j, staged);
    Json r = Json::object();
    r["status"] = "restored";
    r["version"] = j.version;
    r["from_version"] = j.from_version;
    r["backup_dir"] = backup.string();
    r["restart_required"] = executable_staged(staged, l);
    return r;
  } catch (const std::exception& e) {
    std::string why = std::string("Restoring failed: ") + e.what();
    const JournalRead left = read_journal(l);
    if (left.journal && left.journal->step == UpdateStep::restore) why += "; it is finished at the next start";
    return status_only("restore_failed", "error", why);
  }
}

// A damaged journal and an installation equal to one of its backups: that
// version is there in full.
Json settle_equal(const UpdaterLayout& l, const fs::path& backup) {
  const std::string version = backup_version(backup);
  if (!base::atomic_write_text(l.data_dir / "VERSION", version + "\n"))
    return status_only("settle_failed", "error", "cannot write " + (l.data_dir / "VERSION").string());
  std::error_code ec;
  fs::remove(l.data_dir / ".restart_required", ec);  // equal to the backup: nothing is staged
  const std::string aside = set_journal_aside(l, "damaged");
  Json state = read_update_state();
  state["restart_required"] = false;
  state["error"] = "";
  write_whole_state(state);
  const std::string text = "The installation equals " + backup.filename().string() + ": version " + version +
                           " in full. The damaged journal was " +
                           (aside.empty() ? std::string("removed") : "set aside as " + aside);
  base::log(base::LogLevel::info, "[updater] " + text);
  Json r = Json::object();
  r["status"] = "settled";
  r["version"] = version;
  r["backup_dir"] = backup.string();
  r["message"] = text;
  return r;
}

// A damaged journal: the installation checked against every backup beside
// it. Only one whose record the installation equals is then verified in
// full (a record alone is cheap to compare).
Json settle_by_checking(const UpdaterLayout& l) {
  TreeScan installed;
  try {
    installed = scan_installation(l.install_dir, l.data_dir);
  } catch (const std::exception& e) {
    return status_only("settle_failed", "error", std::string("cannot read the installation: ") + e.what());
  }
  std::vector<std::string> notes;
  std::vector<std::string> usable;
  for (const fs::path& backup : backups_beside(l)) {
    const VerifiedBackup record = read_backup_record(backup);
    if (!record.record) {
      notes.push_back(record.why);
      continue;
    }
    // The application folder in use is no part of the comparison, wherever
    // it lies (the scan of the installation leaves it out too).
    const TreeScan held = held_part(*record.record, l.install_dir, l.data_dir);
    if (held != installed) {
      notes.push_back(backup.filename().string() + ": " + tree_differences(held, installed));
      usable.push_back(backup.filename().string());
      continue;
    }
    const VerifiedBackup whole = verify_backup(backup);
    if (whole.record && held_part(*whole.record, l.install_dir, l.data_dir) == installed)
      return settle_equal(l, backup);
    notes.push_back(whole.why);
  }
  // The version the data folder names is the one a cut step began from.
  const std::string named = ".backup_v" + base::trim(base::read_text_capped(l.data_dir / "VERSION", 4096).value_or(""));
  std::string suggest = usable.empty() ? std::string() : usable.front();
  if (std::find(usable.begin(), usable.end(), named) != usable.end()) suggest = named;
  std::string text = "The installation matches none of its backups (" +
                     (notes.empty() ? std::string("there is none beside it") : base::join(notes, "; ")) +
                     "): it may hold part of an update. ";
  if (!suggest.empty())
    text += "Put a version back in full with POST /api/update/settle {\"backup\": \"" + suggest +
            "\"} (the backups: " + base::join(usable, ", ") + "), or, ";
  else
    text += "Reinstall, or, ";
  text += "only once you have checked that the installation starts and holds the version you want, remove " +
          journal_path(l).string();
  Json r = Json::object();
  r["status"] = "unsettled";
  r["error"] = text;
  r["backups"] = usable;
  return r;
}

}  // namespace

Json restore_backup(const fs::path& backup) {
  const UpdaterLayout l = updater_layout();
  if (auto why = installation_refusal(l)) return status_only("restore_failed", "error", *why);
  UpdateLock lock;
  if (!lock.held()) return status_only("locked", "error", "Another update is in progress");
  if (auto why = settle_first(l)) return status_only("restore_failed", "error", *why);
  if (auto why = backup_refusal(l, backup)) return status_only("no_backup", "error", "Backup refused: " + *why);
  return restore_locked(l, backup, true);
}

Json settle_update(const std::string& backup_name) {
  const UpdaterLayout l = updater_layout();
  if (auto why = installation_refusal(l)) return status_only("settle_failed", "error", *why);
  UpdateLock lock;
  if (!lock.held()) return status_only("locked", "error", "Another update is in progress");
  const JournalRead read = read_journal(l);
  if (!read.damaged) {
    if (!backup_name.empty())
      return status_only("settle_failed", "error",
                         "No damaged update journal to settle; nothing was restored (POST /api/update/rollback rolls "
                         "the last promotion back)");
    if (auto why = settle_first(l)) return status_only("settle_failed", "error", *why);
    std::string message = "No update is unsettled";
    if (read.journal) {
      message = base::json_str(read_update_state(), "error");
      if (message.empty()) message = "The interrupted " + std::string(to_text(read.journal->step)) + " was settled";
    }
    return Json{{"status", "settled"}, {"message", message}};
  }
  if (backup_name.empty()) return settle_by_checking(l);
  // A backup named by hand: a plain name beside the installation.
  if (backup_name.find_first_of("/\\") != std::string::npos || backup_name.find('\0') != std::string::npos)
    return status_only("settle_failed", "error", "backup must be a backup's name, e.g. .backup_v1.0.15");
  const fs::path backup = beside_installation(l) / backup_name;
  if (auto why = backup_refusal(l, backup)) return status_only("settle_failed", "error", "Backup refused: " + *why);
  // The damaged journal keeps a second name once the restore begins, and
  // the restore's own journal replaces it.
  std::string aside;
  Json r = restore_locked(l, backup, false, [&] { aside = set_journal_aside(l, "damaged", true); });
  if (base::json_str(r, "status") != "restored") {
    r["status"] = "settle_failed";
    return r;
  }
  r["status"] = "settled";
  r["message"] = "Version " + base::json_str(r, "version") + " was put back in full from " + backup_name +
                 ". The damaged journal was " + (aside.empty() ? std::string("replaced") : "set aside as " + aside);
  return r;
}

// ---- configuration sync ----

namespace {

fs::path rules_dir() { return updater_layout().data_dir / "config"; }

struct ServerAnswer {
  std::optional<Json> body;  // the JSON object
  std::string error;
};

ServerAnswer get_object(const std::string& url, double timeout_s) {
  ServerAnswer out;
  if (auto why = refuse_web_address(url)) {
    out.error = *why;
    return out;
  }
  base::HttpRequest req;
  req.url = url;
  req.timeout_s = timeout_s;
  req.follow_redirects = false;
  req.max_body_bytes = std::size_t{16} << 20;
  const base::HttpResponse resp = base::http_request(req);
  if (!resp.transport_ok) {
    out.error = resp.error;
    return out;
  }
  if (!resp.ok()) {
    out.error = "HTTP " + std::to_string(resp.status);
    return out;
  }
  base::BoundedJson parsed = base::parse_bounded_json(resp.body);
  if (!parsed.value || !parsed.value->is_object()) {
    out.error = parsed.value ? "answer is not a JSON object" : parsed.error;
    return out;
  }
  out.body = std::move(*parsed.value);
  return out;
}

// Keeps the `keep` newest `<file>.backup.*` copies (newest by name).
void prune_rule_backups(const fs::path& dir, const std::string& file, int keep) {
  std::vector<fs::path> backups;
  const std::string prefix = file + ".backup.";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(prefix, 0) == 0) backups.push_back(it->path());
  std::sort(backups.begin(), backups.end());
  while (static_cast<int>(backups.size()) > keep) {
    fs::remove(backups.front(), ec);
    backups.erase(backups.begin());
  }
}

// Syncs one rule file; the failure text, or absent when it was applied.
std::optional<std::string> sync_rule_file(const std::string& server, const std::string& file) {
  const ServerAnswer answer = get_object(server + "/api/update/config/" + file, kConfigFileTimeoutS);
  if (!answer.body) return file + ": " + answer.error;
  const Json* content = base::json_find(*answer.body, "content");
  if (!content || !base::json_truthy(*content)) return file;
  // Rule files are JSON objects: other content would replace a rule file
  // with something no reader can use.
  if (!content->is_object()) return file + ": content is not a JSON object";
  const fs::path dir = rules_dir();
  fs::create_directories(dir);
  const fs::path path = dir / file;
  // The lock every writer of a rule file takes; a sync that waits 30 s for
  // it fails for this file (LockTimeout) and leaves it as it was.
  base::FileLock lock(base::companion_lock_path(path), {.blocking = false, .timeout = 30.0});
  Json result = *content;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    const fs::path backup = dir / (file + ".backup." + base::fmt_local(base::now(), "%Y%m%d_%H%M%S"));
    fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) return file + ": backup failed: " + ec.message();
    prune_rule_backups(dir, file, kRuleBackupsKept);
    const base::BoundedJson local = base::read_bounded_json(path);
    if (local.value && local.value->is_object())
      for (const auto& [key, value] : local.value->items()) result[key] = value;
  }
  if (!base::atomic_write_json(path, result, 2)) return file + ": cannot write " + path.string();
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& config_sync_files() {
  static const std::vector<std::string> files = {"strategy_rules_v3.json", "risk_governor_rules.json",
                                                 "agent_orchestration_rules.json"};
  return files;
}

std::string get_config_version() {
  std::vector<std::string> names = config_sync_files();
  std::sort(names.begin(), names.end());
  std::string material;
  const fs::path dir = rules_dir();
  for (const std::string& name : names) {
    const auto bytes = base::read_text(dir / name);
    if (!bytes) continue;
    material += name;
    material += *bytes;
  }
  return base::sha256_hex(material).substr(0, 16);
}

Json check_config_sync() {
  const std::string local = get_config_version();
  const ServerAnswer answer = get_object(update_settings().server_url + "/api/update/config_version",
                                         kConfigCheckTimeoutS);
  Json r = Json::object();
  if (!answer.body) {
    r["status"] = "error";
    r["error"] = answer.error;
    r["local_version"] = local;
    return r;
  }
  const std::string remote = base::json_text_or(*answer.body, "config_version", "");
  if (remote.empty() || remote == local) {
    r["status"] = "up_to_date";
    r["local_version"] = local;
    return r;
  }
  r["status"] = "update_available";
  r["local_version"] = local;
  r["remote_version"] = remote;
  return r;
}

Json sync_config() {
  const std::string server = update_settings().server_url;
  Json applied = Json::array();
  Json failed = Json::array();
  for (const std::string& file : config_sync_files()) {
    std::optional<std::string> why;
    try {
      why = sync_rule_file(server, file);
    } catch (const std::exception& e) {
      why = file + ": " + e.what();
    }
    if (why)
      failed.push_back(*why);
    else
      applied.push_back(file);
  }
  Json r = Json::object();
  r["status"] = applied.empty() ? "failed" : (failed.empty() ? "applied" : "partial");
  r["applied"] = applied;
  r["failed"] = failed;
  r["new_version"] = applied.empty() ? Json(nullptr) : Json(get_config_version());
  return r;
}

}  // namespace pelmora::maintenance
