// Promotion of a staged candidate, the restart, the rollback and the
// configuration sync of the application updater (see updater.hpp).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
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

constexpr const char* kBackupManifestName = ".backup_manifest.json";
constexpr const char* kWorkFolderPrefix = ".update_work-";

bool skipped_by_backup(const std::string& name) {
  static const char* const kSkip[] = {".venv", "data", "dist", "logs", "node_modules", ".backup_v", ".update_lock",
                                      ".restart_required"};
  if (std::any_of(std::begin(kSkip), std::end(kSkip), [&](const char* s) { return name == s; })) return true;
  return is_protected_name(name) || name.rfind(".backup", 0) == 0 || name.rfind(kWorkFolderPrefix, 0) == 0;
}

bool same_file(const fs::path& a, const fs::path& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// ---- the installation as a list of entries ----

// One entry of an installation tree: a folder, a file (size and SHA-256)
// or a symbolic link (its target).
constexpr const char* kFolderKind = "dir";
constexpr const char* kFileKind = "regular_file";
constexpr const char* kLinkKind = "symlink";

struct TreeEntry {
  std::string kind;  // kFolderKind, kFileKind or kLinkKind
  std::uintmax_t size = 0;
  std::string sha256;
  std::string target;
  bool operator==(const TreeEntry& o) const {
    return kind == o.kind && size == o.size && sha256 == o.sha256 && target == o.target;
  }
};
// Keyed by the path relative to the tree's root (generic form).
using TreeScan = std::map<std::string, TreeEntry>;

// Lists `root` as a backup sees it: the backup's skipped names, the data
// folder and the backup's own record left out. Raises when anything cannot
// be read.
void scan_into(const fs::path& root, const fs::path& dir, const fs::path& data_dir, TreeScan& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (skipped_by_backup(name) || name == kBackupManifestName) continue;
    if (!data_dir.empty() && same_file(it->path(), data_dir)) continue;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    const fs::file_status st = it->symlink_status();
    TreeEntry e;
    if (fs::is_symlink(st)) {
      e.kind = kLinkKind;
      e.target = fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      e.kind = kFolderKind;
      out[rel] = e;
      scan_into(root, it->path(), data_dir, out);
      continue;
    } else if (fs::is_regular_file(st)) {
      e.kind = kFileKind;
      e.size = fs::file_size(it->path());
      const auto sha = sha256_file_hex(it->path());
      if (!sha) throw UpdateError("cannot read " + it->path().string());
      e.sha256 = *sha;
    } else {
      continue;  // devices, pipes and sockets are no part of an installation
    }
    out[rel] = e;
  }
  if (ec) throw UpdateError("cannot list " + dir.string() + ": " + ec.message());
}

TreeScan scan_tree(const fs::path& root, const fs::path& data_dir) {
  TreeScan out;
  scan_into(root, root, data_dir, out);
  return out;
}

Json scan_to_json(const TreeScan& scan) {
  Json entries = Json::array();
  for (const auto& [path, e] : scan) {
    Json row = {{"path", path}, {"type", e.kind}};
    if (e.kind == kFileKind) {
      row["size"] = e.size;
      row["sha256"] = e.sha256;
    } else if (e.kind == kLinkKind) {
      row["target"] = e.target;
    }
    entries.push_back(row);
  }
  return Json{{"entries", entries}};
}

std::optional<TreeScan> scan_from_json(const Json& doc) {
  const Json* entries = base::json_find(doc, "entries");
  if (!entries || !entries->is_array()) return std::nullopt;
  TreeScan out;
  for (const Json& row : *entries) {
    if (!row.is_object()) return std::nullopt;
    const std::string path = base::json_str(row, "path");
    TreeEntry e;
    e.kind = base::json_str(row, "type");
    if (path.empty() || (e.kind != kFolderKind && e.kind != kFileKind && e.kind != kLinkKind)) return std::nullopt;
    if (e.kind == kFileKind) {
      const Json* size = base::json_find(row, "size");
      if (!size || !size->is_number_unsigned()) return std::nullopt;
      e.size = size->get<std::uintmax_t>();
      e.sha256 = base::json_str(row, "sha256");
    } else if (e.kind == kLinkKind) {
      e.target = base::json_str(row, "target");
    }
    out[path] = e;
  }
  return out;
}

// The first differences between an expected and a found tree, for a reason
// text ("missing lib/a.so, differs PelmoraEngine, unexpected x (3 in all)").
std::string tree_differences(const TreeScan& expected, const TreeScan& found) {
  std::vector<std::string> diffs;
  std::size_t count = 0;
  const auto note = [&](const std::string& text) {
    if (diffs.size() < 3) diffs.push_back(text);
    ++count;
  };
  for (const auto& [path, e] : expected) {
    const auto it = found.find(path);
    if (it == found.end())
      note("missing " + path);
    else if (!(it->second == e))
      note("differs " + path);
  }
  for (const auto& [path, e] : found)
    if (!expected.count(path)) note("unexpected " + path);
  std::string text = base::join(diffs, ", ");
  if (count > diffs.size()) text += " (" + std::to_string(count) + " in all)";
  return text;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A fresh folder `<prefix><random>` in `parent`.
fs::path make_unique_folder(const fs::path& parent, const std::string& prefix) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path dir = parent / (prefix + base::random_hex(12));
    std::error_code ec;
    if (fs::create_directory(dir, ec) && !ec) return dir;
  }
  throw UpdateError("cannot make a folder under " + parent.string());
}

// Copies a file keeping its permissions and modification time; the error.
std::error_code copy_file_exact(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(to, fs::status(from).permissions(), ec);
  if (!ec) fs::last_write_time(to, fs::last_write_time(from), ec);
  return ec;
}

// Copies the install folder into a new backup folder, links kept as links.
void copy_backup(const fs::path& src, const fs::path& dst, const fs::path& data_dir) {
  fs::create_directories(dst);
  for (const fs::directory_entry& entry : fs::directory_iterator(src)) {
    const std::string name = entry.path().filename().string();
    if (skipped_by_backup(name) || name == kBackupManifestName) continue;
    if (!data_dir.empty() && same_file(entry.path(), data_dir)) continue;
    const fs::path target = dst / name;
    const fs::file_status st = entry.symlink_status();
    if (fs::is_symlink(st)) {
      fs::copy_symlink(entry.path(), target);
    } else if (fs::is_directory(st)) {
      copy_backup(entry.path(), target, data_dir);
    } else if (fs::is_regular_file(st)) {
      if (auto ec = copy_file_exact(entry.path(), target))
        throw UpdateError("cannot copy " + entry.path().string() + " into the backup: " + ec.message());
    }
  }
}

// The backup's record of itself, or absent when it has none or a damaged one.
std::optional<TreeScan> read_backup_record(const fs::path& backup) {
  const base::BoundedJson doc = base::read_bounded_json(backup / kBackupManifestName);
  if (!doc.value || !doc.value->is_object()) return std::nullopt;
  return scan_from_json(*doc.value);
}

struct BackupOutcome {
  std::string error;  // empty: the backup is in place and verified
};

// Makes `backup` a verified copy of the install folder: an existing backup
// equal to the installation is kept (its record renewed when missing);
// otherwise a new one is built in a temporary folder beside it, checked
// entry by entry (sizes and SHA-256) against the installation, recorded,
// and only then renamed into place. On failure nothing of it stays.
BackupOutcome ensure_verified_backup(const fs::path& install, const fs::path& backup, const fs::path& data_dir) {
  BackupOutcome out;
  fs::path partial;
  try {
    const TreeScan source = scan_tree(install, data_dir);
    const Json record = scan_to_json(source);
    std::error_code ec;
    if (fs::is_directory(backup, ec)) {
      bool equal = false;
      try {
        equal = scan_tree(backup, {}) == source;
      } catch (const std::exception&) {
        equal = false;  // an unreadable backup is no backup
      }
      if (equal) {
        const auto kept = read_backup_record(backup);
        if ((kept && *kept == source) || base::atomic_write_json(backup / kBackupManifestName, record, 2))
          return out;
      }
      base::log(base::LogLevel::warning, "[updater] backup " + backup.string() +
                                             " does not match the installation; it is built again");
    }
    partial = make_unique_folder(backup.parent_path(), backup.filename().string() + ".partial-");
    copy_backup(install, partial, data_dir);
    const TreeScan copied = scan_tree(partial, {});
    if (copied != source)
      throw UpdateError("the copy does not match the installation: " + tree_differences(source, copied));
    if (!base::atomic_write_json(partial / kBackupManifestName, record, 2))
      throw UpdateError("cannot write the backup's record " + (partial / kBackupManifestName).string());
    fs::path stale;
    if (fs::exists(fs::symlink_status(backup, ec))) {
      stale = backup.parent_path() / (backup.filename().string() + ".stale-" + base::random_hex(12));
      fs::rename(backup, stale, ec);
      if (ec) throw UpdateError("cannot move the old backup " + backup.string() + " aside: " + ec.message());
    }
    fs::rename(partial, backup, ec);
    if (ec) {
      if (!stale.empty()) fs::rename(stale, backup, ec);
      throw UpdateError("cannot rename the backup into place: " + ec.message());
    }
    partial.clear();
    if (!stale.empty()) remove_quietly(stale);
  } catch (const std::exception& e) {
    out.error = e.what();
    if (!partial.empty()) remove_quietly(partial);
  }
  return out;
}

// ---- writing a tree over the installation in two phases ----

// What a promotion or a rollback writes. Phase one copies every file into a
// work folder inside the install folder (where a full disk shows); only
// when all of them are there does phase two rename them into place and make
// the folder changes, so a failed phase one leaves the installation as it
// was.
struct TreePlan {
  struct Copy {
    fs::path from;
    fs::path to;
  };
  struct Link {
    std::string target;
    fs::path at;
  };
  std::vector<fs::path> replace_with_folder;  // non-folders where a folder belongs
  std::vector<fs::path> make_folders;
  std::vector<Copy> copies;
  std::vector<Link> links;
  std::vector<fs::path> removals;             // entries the source does not have
  std::vector<std::string> staged;            // targets written as `<target>.new`
};

// Runs a plan; raises with the reason when it fails. A failure in phase one
// changes nothing in `install`.
void run_plan(const TreePlan& plan, const fs::path& install) {
  if (plan.copies.empty() && plan.links.empty() && plan.removals.empty() && plan.make_folders.empty() &&
      plan.replace_with_folder.empty())
    return;
  const fs::path work = make_unique_folder(install, kWorkFolderPrefix);
  struct WorkGuard {
    fs::path dir;
    ~WorkGuard() { remove_quietly(dir); }
  } guard{work};
  std::vector<fs::path> temps;
  temps.reserve(plan.copies.size());
  for (std::size_t i = 0; i < plan.copies.size(); ++i) {
    const fs::path temp = work / std::to_string(i);
    if (auto ec = copy_file_exact(plan.copies[i].from, temp))
      throw UpdateError("cannot copy " + plan.copies[i].from.string() + ": " + ec.message());
    temps.push_back(temp);
  }
  std::error_code ec;
  // Removals first: an entry the source lacks may stand where a staged copy
  // or a file of another kind goes.
  for (const fs::path& p : plan.removals) {
    fs::remove_all(p, ec);
    if (ec) throw UpdateError("cannot remove " + p.string() + ": " + ec.message());
  }
  for (const fs::path& p : plan.replace_with_folder) {
    fs::remove(p, ec);
    if (ec) throw UpdateError("cannot remove " + p.string() + ": " + ec.message());
  }
  for (const fs::path& p : plan.make_folders) {
    fs::create_directories(p, ec);
    if (ec) throw UpdateError("cannot make " + p.string() + ": " + ec.message());
  }
  for (std::size_t i = 0; i < plan.copies.size(); ++i) {
    fs::rename(temps[i], plan.copies[i].to, ec);
    if (ec) throw UpdateError("cannot replace " + plan.copies[i].to.string() + ": " + ec.message());
  }
  for (const TreePlan::Link& l : plan.links) {
    fs::remove(l.at, ec);
    fs::create_symlink(l.target, l.at, ec);
    if (ec) throw UpdateError("cannot make the link " + l.at.string() + ": " + ec.message());
  }
}

struct PlanContext {
  fs::path running_executable;
  fs::path builtin_version_file;
  fs::path data_dir;  // left alone when it lies inside the destination
};

// The plan that copies `src` over `dst` (the promotion's rules): protected
// names are passed over, the running executable is written as
// `<executable>.new`; files of `dst` that `src` lacks stay.
void plan_copy_over(const fs::path& src, const fs::path& dst, const PlanContext& ctx, TreePlan& plan) {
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
      if (fs::exists(tst) && !fs::is_directory(tst)) plan.replace_with_folder.push_back(target);
      if (!fs::is_directory(tst)) plan.make_folders.push_back(target);
      plan_copy_over(it->path(), target, ctx, plan);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;  // the candidate holds only files and folders
    if (same_file(target, ctx.running_executable)) {
      plan.copies.push_back({it->path(), target.string() + ".new"});
      plan.staged.push_back(target.string());
      continue;
    }
    plan.copies.push_back({it->path(), target});
  }
  if (ec) throw UpdateError("cannot list " + src.string() + ": " + ec.message());
}

// The plan that copies every file of `src` over `dst`, the older tool's
// way: a folder replaces a file of the same name, nothing is passed over
// but the data folder.
void plan_plain_copy(const fs::path& src, const fs::path& dst, const fs::path& data_dir, TreePlan& plan) {
  std::error_code ec;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = dst / it->path().filename();
    if (!data_dir.empty() && same_file(target, data_dir)) continue;
    const fs::file_status st = it->symlink_status();
    if (fs::is_directory(st)) {
      std::error_code e2;
      const fs::file_status tst = fs::symlink_status(target, e2);
      if (fs::exists(tst) && !fs::is_directory(tst)) plan.replace_with_folder.push_back(target);
      if (!fs::is_directory(tst)) plan.make_folders.push_back(target);
      plan_plain_copy(it->path(), target, data_dir, plan);
    } else if (fs::is_regular_file(st)) {
      plan.copies.push_back({it->path(), target});
    }
  }
  if (ec) throw UpdateError("cannot list " + src.string() + ": " + ec.message());
}

// The running executable is staged: the built-in VERSION beside it waits
// for the same swap, so the version never runs ahead of the executable.
void stage_builtin_version_too(TreePlan& plan, const PlanContext& ctx) {
  if (plan.staged.empty() || ctx.builtin_version_file.empty()) return;
  for (TreePlan::Copy& c : plan.copies) {
    if (c.to.filename() != ctx.builtin_version_file.filename() || !same_file(c.to, ctx.builtin_version_file)) continue;
    c.to = c.to.string() + ".new";
    plan.staged.push_back(ctx.builtin_version_file.string());
  }
}

// The plan that makes `install` equal to the backup recorded in `record`:
// every folder, file and link of the backup (a file already equal is left
// alone; the running executable is written as `<executable>.new`), and the
// removal of every entry the backup does not hold.
TreePlan plan_restore(const fs::path& backup, const TreeScan& record, const fs::path& install,
                      const TreeScan& installed, const PlanContext& ctx) {
  TreePlan plan;
  for (const auto& [rel, e] : record) {
    const fs::path target = install / fs::path(rel);
    const auto now = installed.find(rel);
    const bool same = now != installed.end() && now->second == e;
    if (e.kind == kFolderKind) {
      if (now != installed.end() && now->second.kind != kFolderKind) plan.replace_with_folder.push_back(target);
      if (!same) plan.make_folders.push_back(target);
    } else if (e.kind == kLinkKind) {
      if (!same) plan.links.push_back({e.target, target});
    } else if (!same) {
      if (now != installed.end() && now->second.kind == kFolderKind) plan.removals.insert(plan.removals.begin(), target);
      if (same_file(target, ctx.running_executable)) {
        plan.copies.push_back({backup / fs::path(rel), target.string() + ".new"});
        plan.staged.push_back(target.string());
      } else {
        plan.copies.push_back({backup / fs::path(rel), target});
      }
    }
  }
  stage_builtin_version_too(plan, ctx);
  // Entries the update added: deepest first is not needed, remove_all takes
  // a folder whole; entries under a removed folder are passed over.
  std::vector<std::string> added;
  for (const auto& [rel, e] : installed)
    if (!record.count(rel)) added.push_back(rel);
  std::string last;
  for (const std::string& rel : added) {
    if (!last.empty() && rel.rfind(last + "/", 0) == 0) continue;
    plan.removals.push_back(install / fs::path(rel));
    last = rel;
  }
  // A staged copy left by an earlier promotion is an added entry too; the
  // copies staged now are written after the removals.
  return plan;
}

// Writes the restart flag when the running executable was staged; `version`
// is what `VERSION` says once the staged executable is swapped in.
void write_restart_flag(const std::vector<std::string>& staged, const UpdaterLayout& l, const std::string& version) {
  if (staged.empty() || l.running_executable.empty()) return;
  const fs::path new_exe = l.running_executable.string() + ".new";
  std::error_code ec;
  if (!fs::exists(new_exe, ec)) return;
  Json flag = Json::object();
  flag["new_exe"] = new_exe.string();
  flag["target_exe"] = l.running_executable.string();
  flag["skipped_files"] = staged;
  flag["timestamp"] = base::fmt_utc_z(base::now());
  flag["version"] = version;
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

bool executable_staged(const std::vector<std::string>& staged, const UpdaterLayout& l) {
  return std::any_of(staged.begin(), staged.end(),
                     [&](const std::string& p) { return same_file(p, l.running_executable); });
}

PlanContext plan_context(const UpdaterLayout& l) { return {l.running_executable, l.builtin_version_file, l.data_dir}; }

Json promote_archive(Json state, const Json& candidate) {
  const UpdaterLayout l = updater_layout();
  const std::string current = load_display_version();
  const std::string version = base::json_str(candidate, "version");
  const fs::path backup = l.install_dir.parent_path() / (".backup_v" + current);
  // No promotion without a verified backup of what it replaces.
  const BackupOutcome made = ensure_verified_backup(l.install_dir, backup, l.data_dir);
  if (!made.error.empty()) {
    const std::string why = "Backup failed: " + made.error + "; the installation was not changed";
    state["backup_warning"] = made.error;
    state["error"] = why;
    write_whole_state(state);
    return status_only("promotion_failed", "error", why);
  }
  state["backup_dir"] = backup.string();
  state.erase("backup_warning");
  TreePlan plan;
  try {
    plan_copy_over(base::json_str(candidate, "path"), l.install_dir, plan_context(l), plan);
    stage_builtin_version_too(plan, plan_context(l));
    run_plan(plan, l.install_dir);
  } catch (const std::exception& e) {
    // Phase one changes nothing; a later failure is undone from the backup.
    std::string why = std::string("Promotion failed: ") + e.what();
    try {
      const auto record = read_backup_record(backup);
      if (!record) throw UpdateError("the backup has no record");
      const TreeScan installed = scan_tree(l.install_dir, l.data_dir);
      const TreePlan undo = plan_restore(backup, *record, l.install_dir, installed, plan_context(l));
      const bool changed = !undo.copies.empty() || !undo.links.empty() || !undo.removals.empty() ||
                           !undo.make_folders.empty() || !undo.replace_with_folder.empty();
      run_plan(undo, l.install_dir);
      why += changed ? "; the installation was restored from " + backup.string()
                     : "; the installation was not changed";
    } catch (const std::exception& e2) {
      why += std::string("; restoring from ") + backup.string() + " failed too: " + e2.what();
    }
    state["error"] = why;
    write_whole_state(state);
    return status_only("promotion_failed", "error", why);
  }
  const bool restart = !plan.staged.empty();
  const bool exe_waits = executable_staged(plan.staged, l);
  if (restart) {
    write_restart_flag(plan.staged, l, version);
    state["restart_required"] = true;
  }
  // With the executable staged, VERSION changes when it is swapped in.
  if (!exe_waits && !base::atomic_write_text(l.data_dir / "VERSION", version + "\n"))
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
  state["error"] = "";
  std::error_code ec;
  const std::string tmpdir = base::json_str(candidate, "tmpdir");
  if (!tmpdir.empty()) fs::remove_all(tmpdir, ec);
  write_whole_state(state);
  Json r = Json::object();
  r["status"] = "promoted";
  r["version"] = version;
  r["backup_dir"] = backup.string();
  r["restart_required"] = restart;
  r["skipped_files"] = plan.staged;
  return r;
}

}  // namespace

std::optional<std::string> install_package_with_backup(const fs::path& package_root, const fs::path& backup) {
  const UpdaterLayout l = updater_layout();
  if (auto why = installation_refusal(l)) return why;
  const BackupOutcome made = ensure_verified_backup(l.install_dir, backup, l.data_dir);
  if (!made.error.empty()) return "Backup failed: " + made.error + "; the installation was not changed";
  // The older tool overwrites every file: no protected names, nothing staged.
  TreePlan plan;
  try {
    plan_plain_copy(package_root, l.install_dir, l.data_dir, plan);
    run_plan(plan, l.install_dir);
  } catch (const std::exception& e) {
    std::string why = std::string("Applying failed: ") + e.what();
    try {
      const auto record = read_backup_record(backup);
      if (!record) throw UpdateError("the backup has no record");
      const TreeScan installed = scan_tree(l.install_dir, l.data_dir);
      run_plan(plan_restore(backup, *record, l.install_dir, installed, plan_context(l)), l.install_dir);
    } catch (const std::exception& e2) {
      why += std::string("; restoring from ") + backup.string() + " failed too: " + e2.what();
    }
    return why;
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
  if (auto why = installation_refusal(updater_layout())) return status_only("promotion_failed", "error", *why);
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
  if (auto why = installation_refusal(updater_layout())) return status_only("rollback_failed", "error", *why);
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
  // The backup is checked against its own record before anything changes.
  const auto record = read_backup_record(backup);
  if (!record)
    return status_only("no_backup", "error",
                       "Backup " + backup + " has no readable record of its files; it cannot be verified");
  try {
    const TreeScan held = scan_tree(backup, {});
    if (held != *record)
      return status_only("no_backup", "error",
                         "Backup " + backup + " is incomplete or damaged: " + tree_differences(*record, held));
  } catch (const std::exception& e) {
    return status_only("no_backup", "error", "Backup " + backup + " cannot be read: " + e.what());
  }
  const PlanContext ctx = plan_context(l);
  TreePlan plan;
  try {
    plan = plan_restore(backup, *record, l.install_dir, scan_tree(l.install_dir, l.data_dir), ctx);
    run_plan(plan, l.install_dir);
  } catch (const std::exception& e) {
    return status_only("rollback_failed", "error", std::string("Rollback failed: ") + e.what());
  }
  // The answer is rolled_back only when the installation equals the backup
  // (a staged file counts with its staged copy).
  TreeScan now;
  try {
    now = scan_tree(l.install_dir, l.data_dir);
  } catch (const std::exception& e) {
    return status_only("rollback_failed", "error", std::string("Rollback not verified: ") + e.what());
  }
  for (const std::string& staged : plan.staged) {
    const std::string rel = fs::path(staged).lexically_relative(l.install_dir).generic_string();
    const auto copy = now.find(rel + ".new");
    if (copy == now.end()) continue;
    now[rel] = copy->second;
    now.erase(copy);
  }
  if (now != *record)
    return status_only("rollback_failed", "error",
                       "Rollback not verified: the installation differs from " + backup + ": " +
                           tree_differences(*record, now));
  const std::string restored = base::json_text_or(last, "from_version", "0.0.0");
  const bool restart = !plan.staged.empty();
  fs::remove(l.data_dir / ".restart_required", ec);  // a flag of the undone promotion
  try {
    if (restart) write_restart_flag(plan.staged, l, restored);
  } catch (const std::exception& e) {
    return status_only("rollback_failed", "error", std::string("Rollback failed: ") + e.what());
  }
  if (!executable_staged(plan.staged, l) && !base::atomic_write_text(l.data_dir / "VERSION", restored + "\n"))
    return status_only("rollback_failed", "error", "Rollback failed: cannot write " + (l.data_dir / "VERSION").string());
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
