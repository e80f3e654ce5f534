// Promotion of a staged candidate, the restart, the rollback and the
// configuration sync of the application updater (see updater.hpp).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "maintenance/update_package.hpp"
#include "maintenance/updater.hpp"

namespace pelmora::maintenance {

namespace {

constexpr std::size_t kPromotionHistoryKeep = 10;
constexpr int kRuleBackupsKept = 3;
constexpr double kConfigCheckTimeoutS = 10.0;
constexpr double kConfigFileTimeoutS = 15.0;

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

// Names a copy-over passes by and a backup leaves out (substring, any case).
bool is_protected_name(const std::string& name) {
  static const char* const kProtected[] = {"config.json", "app_config.json", "path_cache.json", ".update_lock",
                                           ".restart_required"};
  const std::string lower = base::to_lower(name);
  return std::any_of(std::begin(kProtected), std::end(kProtected),
                     [&](const char* p) { return lower.find(p) != std::string::npos; });
}

bool skipped_by_backup(const std::string& name) {
  static const char* const kSkip[] = {".venv", "data", "dist", "logs", "node_modules", ".backup_v", ".update_lock",
                                      ".restart_required"};
  if (std::any_of(std::begin(kSkip), std::end(kSkip), [&](const char* s) { return name == s; })) return true;
  return is_protected_name(name) || name.rfind(".backup", 0) == 0;
}

bool same_file(const fs::path& a, const fs::path& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

bool permission_error(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system || ec == std::errc::text_file_busy;
}

struct CopyOverContext {
  fs::path running_executable;
  fs::path data_dir;  // left alone when it lies inside the destination
  std::vector<std::string> staged;
};

// Copies `src` over `dst` (see the promotion's rules): protected names are
// passed over, the running executable and files that cannot be replaced for
// lack of permission are staged as `<file>.new`. Other errors raise.
void copy_over(const fs::path& src, const fs::path& dst, CopyOverContext& ctx) {
  std::error_code ec;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_protected_name(name)) continue;
    const fs::path target = dst / name;
    if (!ctx.data_dir.empty() && same_file(target, ctx.data_dir)) continue;
    const fs::file_status st = it->symlink_status();
    if (fs::is_directory(st)) {
      std::error_code e2;
      const fs::file_status tst = fs::symlink_status(target, e2);
      if (fs::exists(tst) && !fs::is_directory(tst)) fs::remove(target, e2);
      fs::create_directories(target, e2);
      if (e2) throw UpdateError("cannot make " + target.string() + ": " + e2.message());
      copy_over(it->path(), target, ctx);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;  // the candidate holds only files and folders
    if (same_file(target, ctx.running_executable)) {
      const fs::path staged = target.string() + ".new";
      if (auto e2 = replace_with_copy(it->path(), staged))
        throw UpdateError("cannot stage " + staged.string() + ": " + e2.message());
      ctx.staged.push_back(target.string());
      continue;
    }
    if (auto e2 = replace_with_copy(it->path(), target)) {
      if (!permission_error(e2)) throw UpdateError("cannot copy " + target.string() + ": " + e2.message());
      const fs::path staged = target.string() + ".new";
      if (auto e3 = replace_with_copy(it->path(), staged))
        throw UpdateError("cannot stage " + staged.string() + ": " + e3.message());
      ctx.staged.push_back(target.string());
    }
  }
  if (ec) throw UpdateError("cannot list " + src.string() + ": " + ec.message());
}

// Copies the install folder into a backup folder, links kept as links.
void copy_backup(const fs::path& src, const fs::path& dst, const fs::path& data_dir) {
  fs::create_directories(dst);
  for (const fs::directory_entry& entry : fs::directory_iterator(src)) {
    const std::string name = entry.path().filename().string();
    if (skipped_by_backup(name)) continue;
    if (!data_dir.empty() && same_file(entry.path(), data_dir)) continue;
    const fs::path target = dst / name;
    const fs::file_status st = entry.symlink_status();
    if (fs::is_symlink(st)) {
      fs::copy_symlink(entry.path(), target);
    } else if (fs::is_directory(st)) {
      copy_backup(entry.path(), target, data_dir);
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
      fs::last_write_time(target, fs::last_write_time(entry.path()));
    }
  }
}

// Writes the restart flag when the running executable was staged.
void write_restart_flag(const std::vector<std::string>& staged, const UpdaterLayout& l) {
  if (staged.empty() || l.running_executable.empty()) return;
  const fs::path new_exe = l.running_executable.string() + ".new";
  std::error_code ec;
  if (!fs::exists(new_exe, ec)) return;
  Json flag = Json::object();
  flag["new_exe"] = new_exe.string();
  flag["target_exe"] = l.running_executable.string();
  flag["skipped_files"] = staged;
  flag["timestamp"] = base::fmt_utc_z(base::now());
  if (!base::atomic_write_text(l.data_dir / ".restart_required", base::dump_line(flag, true)))
    throw UpdateError("cannot write the restart flag");
}

Json status_only(const char* status, const char* key, const std::string& text) {
  Json r = Json::object();
  r["status"] = status;
  r[key] = text;
  return r;
}

Json append_history(const Json& state, const Json& entry) {
  Json history = state.contains("history") && state.at("history").is_array() ? state.at("history") : Json::array();
  history.push_back(entry);
  while (history.size() > kPromotionHistoryKeep) history.erase(history.begin());
  return history;
}

Json promote_archive(Json state, const Json& candidate) {
  const UpdaterLayout l = updater_layout();
  const std::string current = load_display_version();
  const std::string version = base::json_str(candidate, "version");
  const fs::path backup = l.install_dir.parent_path() / (".backup_v" + current);
  std::error_code ec;
  if (!fs::exists(backup, ec)) {
    try {
      copy_backup(l.install_dir, backup, l.data_dir);
      state["backup_dir"] = backup.string();
    } catch (const std::exception& e) {
      // A failed backup does not stop the promotion; the state says why.
      state["backup_warning"] = e.what();
    }
  }
  CopyOverContext ctx{l.running_executable, l.data_dir, {}};
  copy_over(base::json_str(candidate, "path"), l.install_dir, ctx);
  const bool restart = !ctx.staged.empty();
  if (restart) {
    write_restart_flag(ctx.staged, l);
    state["restart_required"] = true;
  }
  if (!base::atomic_write_text(l.data_dir / "VERSION", version + "\n"))
    throw UpdateError("cannot write " + (l.data_dir / "VERSION").string());
  Json entry = Json::object();
  entry["version"] = version;
  entry["from_version"] = current;
  entry["promoted_at"] = base::fmt_utc_z(base::now());
  entry["backup_dir"] = backup.string();
  entry["restart_required"] = restart;
  state["history"] = append_history(state, entry);
  state["status"] = "installed";
  state["installed_at"] = entry["promoted_at"];
  state["candidate"] = Json::object();
  state["target_version"] = "";
  state["blockers"] = Json::array();
  state["safe_to_switch"] = true;
  const std::string tmpdir = base::json_str(candidate, "tmpdir");
  if (!tmpdir.empty()) fs::remove_all(tmpdir, ec);
  write_whole_state(state);
  Json r = Json::object();
  r["status"] = "promoted";
  r["version"] = version;
  r["backup_dir"] = backup.string();
  r["restart_required"] = restart;
  r["skipped_files"] = ctx.staged;
  return r;
}

}  // namespace

void set_process_exit(ProcessExit exit_fn) {
  std::lock_guard<std::mutex> lock(g_exit_mu);
  g_process_exit = std::move(exit_fn);
}

void set_restart_exit_delay(double seconds) { g_restart_exit_delay_s = seconds; }

Json promote_candidate(bool force) {
  UpdateLock lock;
  if (!lock.held()) return status_only("locked", "error", "Another update is in progress");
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
  return promote_archive(std::move(state), candidate);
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
  UpdateLock lock;
  if (!lock.held()) return status_only("locked", "error", "Another operation is in progress");
  Json state = read_update_state();
  const Json* history = base::json_find(state, "history");
  if (!history || !history->is_array() || history->empty())
    return status_only("no_backup", "error", "No previous version to roll back to");
  const Json last = history->back();
  const std::string backup = base::json_str(last, "backup_dir");
  std::error_code ec;
  if (backup.empty() || !fs::is_directory(backup, ec))
    return status_only("no_backup", "error", "Backup not found: " + backup);
  const UpdaterLayout l = updater_layout();
  CopyOverContext ctx{l.running_executable, l.data_dir, {}};
  copy_over(backup, l.install_dir, ctx);
  const bool restart = !ctx.staged.empty();
  if (restart) write_restart_flag(ctx.staged, l);
  const std::string restored = base::json_text_or(last, "from_version", "0.0.0");
  if (!base::atomic_write_text(l.data_dir / "VERSION", restored + "\n"))
    throw UpdateError("cannot write " + (l.data_dir / "VERSION").string());
  Json kept = *history;
  kept.erase(kept.end() - 1);
  state["status"] = "rolled_back";
  state["target_version"] = "";
  state["candidate"] = Json::object();
  state["history"] = kept;
  state["restart_required"] = restart;
  write_whole_state(state);
  Json r = Json::object();
  r["status"] = "rolled_back";
  r["version"] = restored;
  r["from_version"] = base::json_str(last, "version");
  r["restart_required"] = restart;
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
  base::FileLock lock(dir / (fs::path(file).stem().string() + ".lock"));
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
