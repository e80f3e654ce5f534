/*
 * Describes an installation as a map of relative paths, makes and checks backups against a JSON
 * record of that map, and plans and applies the changes that copy a candidate or a backup over an
 * installation. The scan, the backup copy and the plans leave out the same names, so two scans can
 * be compared as equals. A plan is only data. PreparedPlan first copies the plan's files into a
 * work folder inside the installation, and its apply then removes, makes folders, renames and
 * links. A restore scans once more at the end and throws unless the result equals the record.
 */
#include "maintenance/install_tree.hpp"

#include <algorithm>

#include "base/bounded_json.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "maintenance/update_package.hpp"
#include "maintenance/updater.hpp"

namespace pelmora::maintenance {

namespace {

// The rules a backup's record was made under: 2 keeps every folder but the
// user's data at the top.
constexpr int kBackupRecordFormat = 2;
constexpr double kProgramAnswerTimeoutS = 60.0;

// These words are stored in the backup records. Changing one makes read_record call existing
// backups damaged.
const char* kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::folder:
      return "dir";
    case EntryKind::file:
      return "regular_file";
    case EntryKind::link:
      return "symlink";
  }
  return "";
}

// Goes through kind_name, so the two directions cannot drift apart. A new kind must be added to
// this list too, or its records cannot be read back.
std::optional<EntryKind> kind_from_name(const std::string& name) {
  for (EntryKind k : {EntryKind::folder, EntryKind::file, EntryKind::link})
    if (name == kind_name(k)) return k;
  return std::nullopt;
}

// Adds to `out` while going down depth first. Keys are relative to `root` with forward slashes,
// such as `lib/a.txt`, whatever folder is being listed.
void scan_into(const fs::path& root, const fs::path& dir, const fs::path& data_dir, TreeScan& out) {
  std::error_code ec;
  const bool at_top = dir == root;
  // A failed step sets `ec` and ends the loop just as the last entry does; the test after the loop
  // tells a broken listing from a complete one.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (kept_out_of_updates(name, at_top)) continue;
    if (!data_dir.empty() && same_path(it->path(), data_dir)) continue;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    // Does not follow links, so a link to a folder is recorded as a link and what lies behind it
    // is not scanned.
    const fs::file_status st = it->symlink_status();
    TreeEntry e;
    if (fs::is_symlink(st)) {
      e.kind = EntryKind::link;
      e.target = fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      e.kind = EntryKind::folder;
      // A folder gets an entry of its own, so an empty one is also compared and restored.
      out[rel] = e;
      scan_into(root, it->path(), data_dir, out);
      continue;
    } else if (fs::is_regular_file(st)) {
      e.kind = EntryKind::file;
      e.size = fs::file_size(it->path());
      const auto sha = sha256_file_hex(it->path());
      // Leaving the file out instead would make a partial scan look like a whole one.
      if (!sha) throw UpdateError("cannot read " + it->path().string());
      e.sha256 = *sha;
    } else {
      continue;  // devices, pipes and sockets are no part of an installation
    }
    out[rel] = e;
  }
  if (ec) throw UpdateError("cannot list " + dir.string() + ": " + ec.message());
}

Json record_json(const TreeScan& scan) {
  Json entries = Json::array();
  for (const auto& [path, e] : scan) {
    Json row = {{"path", path}, {"type", kind_name(e.kind)}};
    if (e.kind == EntryKind::file) {
      row["size"] = e.size;
      row["sha256"] = e.sha256;
    } else if (e.kind == EntryKind::link) {
      row["target"] = e.target;
    }
    entries.push_back(row);
  }
  return Json{{"format", kBackupRecordFormat}, {"entries", entries}};
}

// Holds either a scan or a reason. The reason is the rest of a sentence that callers start with
// "Backup <path> ".
struct RecordRead {
  std::optional<TreeScan> scan;
  std::string why;
};

// All or nothing: one malformed row rejects the whole record, since a restore removes whatever the
// record does not list.
RecordRead read_record(const fs::path& backup) {
  RecordRead out;
  const base::BoundedJson doc = base::read_bounded_json(backup / kBackupRecordName);
  if (!doc.value || !doc.value->is_object()) {
    out.why = "has no readable record of its files; it cannot be verified";
    return out;
  }
  // Tested before the entries, so a record made under other rules gets this reason and not the one
  // for damage.
  if (base::json_int(*doc.value, "format") != kBackupRecordFormat) {
    out.why = "was recorded by an older updater that left dist, data, logs, node_modules and .venv folders out; "
              "it cannot restore every file";
    return out;
  }
  const Json* entries = base::json_find(*doc.value, "entries");
  // Set in advance for the early returns below, and cleared only once every row has been read.
  out.why = "has a damaged record of its files; it cannot be verified";
  if (!entries || !entries->is_array()) return out;
  TreeScan scan;
  for (const Json& row : *entries) {
    if (!row.is_object()) return out;
    const std::string path = base::json_str(row, "path");
    const auto kind = kind_from_name(base::json_str(row, "type"));
    if (path.empty() || !kind) return out;
    // A record an earlier build made may hold what no backup holds now (an
    // application folder not in use then); a restore never writes it.
    if (kept_out_path(path)) continue;
    TreeEntry e;
    e.kind = *kind;
    if (e.kind == EntryKind::file) {
      const Json* size = base::json_find(row, "size");
      // A size that is missing, negative or text counts as damage.
      if (!size || !size->is_number_unsigned()) return out;
      e.size = size->get<std::uintmax_t>();
      e.sha256 = base::json_str(row, "sha256");
    } else if (e.kind == EntryKind::link) {
      e.target = base::json_str(row, "target");
    }
    // A path listed twice keeps its last row.
    scan[path] = e;
  }
  out.scan = std::move(scan);
  out.why.clear();
  return out;
}

// For cleaning up in destructors and error handlers, where a second failure must not hide the
// first; what cannot be removed stays behind.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A fresh folder `<prefix><random>` in `parent`.
fs::path make_unique_folder(const fs::path& parent, const std::string& prefix) {
  // create_directory gives false for a folder that already exists, so a taken name leads to
  // another try and not to a shared folder. The parent must exist, as only one level is made.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path dir = parent / (prefix + base::random_hex(12));
    std::error_code ec;
    if (fs::create_directory(dir, ec) && !ec) return dir;
  }
  throw UpdateError("cannot make a folder under " + parent.string());
}

// Copies a file keeping its permissions and modification time; the error.
std::error_code copy_file_exact(const fs::path& from, const fs::path& to) {
  // Each step runs only if the one before it succeeded, so the first error is returned. Failing to
  // read the source's permissions or time throws instead, so callers must be ready for both.
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(to, fs::status(from).permissions(), ec);
  if (!ec) fs::last_write_time(to, fs::last_write_time(from), ec);
  return ec;
}

// Copies the installation into a new backup folder, links kept as links.
void copy_backup(const fs::path& root, const fs::path& src, const fs::path& dst, const fs::path& data_dir) {
  fs::create_directories(dst);
  for (const fs::directory_entry& entry : fs::directory_iterator(src)) {
    const std::string name = entry.path().filename().string();
    // These skips must stay the same as those in scan_into, or the copy never equals the scan of
    // its source and no backup can be completed.
    if (kept_out_of_updates(name, src == root)) continue;
    if (!data_dir.empty() && same_path(entry.path(), data_dir)) continue;
    const fs::path target = dst / name;
    const fs::file_status st = entry.symlink_status();
    if (fs::is_symlink(st)) {
      fs::copy_symlink(entry.path(), target);
    } else if (fs::is_directory(st)) {
      copy_backup(root, entry.path(), target, data_dir);
    } else if (fs::is_regular_file(st)) {
      if (auto ec = copy_file_exact(entry.path(), target))
        throw UpdateError("cannot copy " + entry.path().string() + " into the backup: " + ec.message());
    }
  }
}

// Plans the folder `src` over `dst` with the promotion's or the older
// tool's rules.
void plan_copy(const fs::path& src, const fs::path& dst, bool at_top, bool stage_executable, const PlanContext& ctx,
               TreePlan& plan) {
  // Changes nothing on disk and plans no removal for what only `dst` has. A folder is listed
  // before its contents, so parents are made first.
  std::error_code ec;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (kept_out_of_updates(name, at_top)) continue;
    const fs::path target = dst / name;
    if (!ctx.data_dir.empty() && same_path(target, ctx.data_dir)) continue;
    const fs::file_status st = it->symlink_status();
    if (fs::is_directory(st)) {
      std::error_code e2;
      // A link to a folder does not count as a folder here: it is replaced by a real one, so files
      // are not written through it to another place.
      const fs::file_status tst = fs::symlink_status(target, e2);
      if (fs::exists(tst) && !fs::is_directory(tst)) plan.replace_with_folder.push_back(target);
      // A target held by a file or link is on both lists; apply removes it first and then makes
      // the folder.
      if (!fs::is_directory(tst)) plan.make_folders.push_back(target);
      plan_copy(it->path(), target, false, stage_executable, ctx, plan);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;  // a candidate holds only files and folders
    const bool executable = same_path(target, ctx.running_executable);
    if (executable && stage_executable) {
      // The copy goes to the name with `.new`, while `staged` keeps the final name. For `app` the
      // copy lands at `app.new` and `app` itself stays untouched.
      plan.copies.push_back({it->path(), target.string() + ".new", true});
      plan.staged.push_back(target.string());
      continue;
    }
    plan.copies.push_back({it->path(), target, executable});
  }
  if (ec) throw UpdateError("cannot list " + src.string() + ": " + ec.message());
}

// The running executable is staged: the built-in VERSION beside it waits
// for the same swap, so the version never runs ahead of the executable.
void stage_builtin_version_too(TreePlan& plan, const PlanContext& ctx) {
  // Must run after the copies are complete, because it redirects one already planned.
  if (plan.staged.empty() || ctx.builtin_version_file.empty()) return;
  for (TreePlan::Copy& c : plan.copies) {
    // The plain name comparison comes first because same_path has to ask the file system.
    if (c.to.filename() != ctx.builtin_version_file.filename() || !same_path(c.to, ctx.builtin_version_file)) continue;
    c.to = c.to.string() + ".new";
    plan.staged.push_back(ctx.builtin_version_file.string());
  }
}

}  // namespace

// Matches anywhere in the name and in any case, so `Config.JSON.bak` and `myconfig.json` are
// protected as well.
bool is_protected_name(const std::string& name) {
  static const char* const kProtected[] = {"config.json", "app_config.json", "path_cache.json", ".update_lock",
                                           ".restart_required"};
  const std::string lower = base::to_lower(name);
  return std::any_of(std::begin(kProtected), std::end(kProtected),
                     [&](const char* p) { return lower.find(p) != std::string::npos; });
}

// Protected names are kept out at every depth, the other names only at the top: `data` is left
// out, while `lib/data` belongs to the program.
bool kept_out_of_updates(const std::string& name, bool at_top) {
  if (is_protected_name(name)) return true;
  if (!at_top) return false;
  return name == "data" || name == "logs" || name == kInstalledAppFolder || name.rfind(".backup", 0) == 0 ||
         name.rfind(kWorkFolderPrefix, 0) == 0;
}

// Tests each part of the path, and only the first as a top name: `data/x` is kept out and
// `lib/data/x` is not, but `lib/config.json/x` is, because of its middle part.
bool kept_out_path(const std::string& rel) {
  bool at_top = true;
  for (const fs::path& part : fs::path(rel)) {
    if (kept_out_of_updates(part.string(), at_top)) return true;
    at_top = false;
  }
  return false;
}

// Cuts a scan or record down to what a scan of `install` with this data folder may hold. Without
// it, a backup made when the data folder was elsewhere could write over or remove the user's
// files.
TreeScan held_part(const TreeScan& record, const fs::path& install, const fs::path& data_dir) {
  std::string data_rel;
  if (!data_dir.empty()) {
    std::error_code ec;
    const fs::path rel = fs::weakly_canonical(data_dir, ec).lexically_relative(fs::weakly_canonical(install, ec));
    // A data folder outside the installation gives a path starting with `..`, and the installation
    // itself gives `.`; neither excludes anything.
    if (!ec && !rel.empty() && *rel.begin() != ".." && rel != ".") data_rel = rel.generic_string();
  }
  TreeScan out;
  for (const auto& [rel, e] : record) {
    if (kept_out_path(rel)) continue;
    // The added slash keeps neighbours apart: `userdata` covers `userdata/x` but not `userdata2`.
    if (!data_rel.empty() && (rel == data_rel || rel.rfind(data_rel + "/", 0) == 0)) continue;
    out.emplace(rel, e);
  }
  return out;
}

// weakly_canonical also takes paths that do not exist yet, so planned targets can be compared. An
// empty path equals nothing, which lets callers leave a path unset.
bool same_path(const fs::path& a, const fs::path& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// The root has no entry of its own, so trees at different places compare equal. An empty
// `data_dir` leaves out no data folder.
TreeScan scan_installation(const fs::path& root, const fs::path& data_dir) {
  TreeScan out;
  scan_into(root, root, data_dir, out);
  return out;
}

// Names the first three differences and counts the rest: five give three names and "(5 in all)".
// Equal trees give an empty text.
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

// Hashes every file again, so it costs a full read of the backup. Failures come back in `why` and
// not as exceptions.
VerifiedBackup verify_backup(const fs::path& backup) {
  VerifiedBackup out;
  RecordRead read = read_record(backup);
  if (!read.scan) {
    out.why = "Backup " + backup.string() + " " + read.why;
    return out;
  }
  try {
    // The record lies inside the backup but is not listed in itself, so its file name must be one
    // that kept_out_of_updates leaves out.
    const TreeScan held = scan_installation(backup, {});
    if (held != *read.scan) {
      out.why = "Backup " + backup.string() + " is incomplete or damaged: " + tree_differences(*read.scan, held);
      return out;
    }
  } catch (const std::exception& e) {
    out.why = "Backup " + backup.string() + " cannot be read: " + e.what();
    return out;
  }
  out.record = std::move(read.scan);
  return out;
}

// Reads the record alone; a result here does not show that the backup's files still match it.
VerifiedBackup read_backup_record(const fs::path& backup) {
  VerifiedBackup out;
  RecordRead read = read_record(backup);
  if (read.scan)
    out.record = std::move(read.scan);
  else
    out.why = "Backup " + backup.string() + " " + read.why;
  return out;
}

// Gives an empty text on success and the reason otherwise. The new backup is built and compared
// under a temporary name, so the final name never holds a half-made copy.
std::string ensure_verified_backup(const fs::path& install, const fs::path& backup, const fs::path& data_dir) {
  fs::path partial;
  try {
    // Taken before the copying, so a file that changes in between shows up as a difference below.
    const TreeScan source = scan_installation(install, data_dir);
    const Json record = record_json(source);
    std::error_code ec;
    if (fs::is_directory(backup, ec)) {
      bool equal = false;
      try {
        equal = scan_installation(backup, {}) == source;
      } catch (const std::exception&) {
        equal = false;  // an unreadable backup is no backup
      }
      if (equal) {
        const RecordRead kept = read_record(backup);
        // When the files match but the record is missing or differs, writing the record again is
        // enough. If that fails, the backup is built anew.
        if ((kept.scan && *kept.scan == source) || base::atomic_write_json(backup / kBackupRecordName, record, 2))
          return "";
      }
      base::log(base::LogLevel::warning, "[updater] backup " + backup.string() +
                                             " does not match the installation; it is built again");
    }
    partial = make_unique_folder(backup.parent_path(), backup.filename().string() + kPartialBackupMark);
    copy_backup(install, install, partial, data_dir);
    const TreeScan copied = scan_installation(partial, {});
    if (copied != source)
      throw UpdateError("the copy does not match the installation: " + tree_differences(source, copied));
    if (!base::atomic_write_json(partial / kBackupRecordName, record, 2))
      throw UpdateError("cannot write the backup's record " + (partial / kBackupRecordName).string());
    fs::path stale;
    if (fs::exists(fs::symlink_status(backup, ec))) {
      // Moved aside and not deleted, so it can be put back if the new one cannot take its name.
      stale = backup.parent_path() / (backup.filename().string() + kStaleBackupMark + base::random_hex(12));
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
    if (!partial.empty()) remove_quietly(partial);
    return e.what();
  }
  return "";
}

// `staged` is not tested, since every staged name comes with an entry in `copies`.
bool TreePlan::empty() const {
  return removals.empty() && replace_with_folder.empty() && make_folders.empty() && copies.empty() && links.empty();
}

// The running executable is staged beside itself, and files that only the installation has stay.
TreePlan plan_copy_over(const fs::path& src, const fs::path& install, const PlanContext& ctx) {
  TreePlan plan;
  plan_copy(src, install, true, true, ctx, plan);
  stage_builtin_version_too(plan, ctx);
  return plan;
}

// Differs from plan_copy_over in that the running executable is a copy like the others, replaced
// in place.
TreePlan plan_plain_copy(const fs::path& src, const fs::path& install, const PlanContext& ctx) {
  TreePlan plan;
  plan_copy(src, install, true, false, ctx, plan);
  return plan;
}

// Plans only what differs between the record and the scan `installed`, which must show the present
// state of `install`.
TreePlan plan_restore(const fs::path& backup, const TreeScan& whole_record, const fs::path& install,
                      const TreeScan& installed, const PlanContext& ctx) {
  TreePlan plan;
  const TreeScan record = held_part(whole_record, install, ctx.data_dir);
  for (const auto& [rel, e] : record) {
    const fs::path target = install / fs::path(rel);
    const auto now = installed.find(rel);
    const bool same = now != installed.end() && now->second == e;
    if (e.kind == EntryKind::folder) {
      if (now != installed.end() && now->second.kind != EntryKind::folder) plan.replace_with_folder.push_back(target);
      if (!same) plan.make_folders.push_back(target);
    } else if (e.kind == EntryKind::link) {
      if (!same) plan.links.push_back({e.target, target});
    } else if (!same) {
      // A file cannot be renamed over a folder, so the folder has to go first.
      if (now != installed.end() && now->second.kind == EntryKind::folder) plan.removals.push_back(target);
      if (same_path(target, ctx.running_executable)) {
        plan.copies.push_back({backup / fs::path(rel), target.string() + ".new", true});
        plan.staged.push_back(target.string());
      } else {
        plan.copies.push_back({backup / fs::path(rel), target, false});
      }
    }
  }
  stage_builtin_version_too(plan, ctx);
  // Entries the newer version added, a staged copy left by an earlier step
  // among them; a folder goes whole, so what lies under it is passed over.
  // What no backup holds (the user's data, the application folder in use,
  // the settings files) is never among them, whatever the scan was given.
  const TreeScan program = held_part(installed, install, ctx.data_dir);
  std::string last;
  for (const auto& [rel, e] : program) {
    if (record.count(rel)) continue;
    // With `old`, `old/a` and `old/b` all absent from the record, only `old` is planned. A path
    // below a listed folder may still get in when another removal comes between them; that does no
    // harm, as remove_all accepts a missing path.
    if (!last.empty() && rel.rfind(last + "/", 0) == 0) continue;
    plan.removals.push_back(install / fs::path(rel));
    last = rel;
  }
  return plan;
}

// Does all the copying up front, so an unreadable source or a full disk fails before any installed
// file has changed.
PreparedPlan::PreparedPlan(const TreePlan& plan, const fs::path& install) : plan_(plan) {
  if (plan.empty()) return;
  // Lies inside the installation so that apply can rename within one file system; scans pass over
  // the name prefix.
  work_ = make_unique_folder(install, kWorkFolderPrefix);
  try {
    temps_.reserve(plan.copies.size());
    for (std::size_t i = 0; i < plan.copies.size(); ++i) {
      // The index serves as the name, so files of the same name from different folders do not
      // collide, and `temps_[i]` belongs to `copies[i]`.
      const fs::path temp = work_ / std::to_string(i);
      if (auto ec = copy_file_exact(plan.copies[i].from, temp))
        throw UpdateError("cannot copy " + plan.copies[i].from.string() + ": " + ec.message());
      if (plan.copies[i].executable) {
        // A package made without Unix modes unpacks its executable 0644.
        make_executable(temp);
        // Points into the work folder, so it is good only until apply renames the copy away.
        executable_copy_ = temp;
      }
      temps_.push_back(temp);
    }
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so the folder must be removed
    // here.
    remove_quietly(work_);
    throw;
  }
}

PreparedPlan::~PreparedPlan() {
  if (!work_.empty()) remove_quietly(work_);
}

// Can run only once, since it uses up the prepared copies. It stops at the first error and leaves
// the steps already done in place.
void PreparedPlan::apply() {
  std::error_code ec;
  // Removals first: an entry the source lacks may stand where a staged copy
  // or an entry of another kind goes.
  for (const fs::path& p : plan_.removals) {
    fs::remove_all(p, ec);
    if (ec) throw UpdateError("cannot remove " + p.string() + ": " + ec.message());
  }
  for (const fs::path& p : plan_.replace_with_folder) {
    // Takes away a link itself and not what it points to.
    fs::remove(p, ec);
    if (ec) throw UpdateError("cannot remove " + p.string() + ": " + ec.message());
  }
  for (const fs::path& p : plan_.make_folders) {
    fs::create_directories(p, ec);
    if (ec) throw UpdateError("cannot make " + p.string() + ": " + ec.message());
  }
  for (std::size_t i = 0; i < plan_.copies.size(); ++i) {
    // Renaming replaces an existing file in one step, so no half-written file appears under the
    // final name.
    fs::rename(temps_[i], plan_.copies[i].to, ec);
    if (ec) throw UpdateError("cannot replace " + plan_.copies[i].to.string() + ": " + ec.message());
  }
  for (const TreePlan::Link& l : plan_.links) {
    // The error is not looked at, because often nothing stands there; if something remains, making
    // the link fails and reports it.
    fs::remove(l.at, ec);
    fs::create_symlink(l.target, l.at, ec);
    if (ec) throw UpdateError("cannot make the link " + l.at.string() + ": " + ec.message());
  }
}

std::vector<std::string> restore_installation(const fs::path& backup, const TreeScan& record, const fs::path& install,
                                              const PlanContext& ctx,
                                              const std::function<void(const TreePlan&)>& before_changes) {
  return restore_with_plan(plan_restore(backup, record, install, scan_installation(install, ctx.data_dir), ctx), backup,
                           record, install, ctx, before_changes);
}

std::vector<std::string> restore_with_plan(const TreePlan& plan, const fs::path& backup, const TreeScan& record,
                                           const fs::path& install, const PlanContext& ctx,
                                           const std::function<void(const TreePlan&)>& before_changes) {
  {
    // The block removes the work folder before the check below.
    PreparedPlan prepared(plan, install);
    // Called when all copies are ready and nothing has changed yet; if it throws, the installed
    // files stay as they were.
    if (before_changes) before_changes(plan);
    prepared.apply();
  }
  // The restore counts only when the installation equals the backup (a
  // staged file counted by its staged copy).
  TreeScan now = scan_installation(install, ctx.data_dir);
  const TreeScan held = held_part(record, install, ctx.data_dir);
  for (const std::string& staged : plan.staged) {
    const std::string rel = fs::path(staged).lexically_relative(install).generic_string();
    const auto copy = now.find(rel + ".new");
    if (copy == now.end()) continue;
    // With `app` staged, the entry of `app.new` takes the place of `app`, so the file that waits
    // for the swap is compared with the record and not the old one still running.
    now[rel] = copy->second;
    now.erase(copy);
  }
  if (now != held)
    throw UpdateError("the installation differs from " + backup.string() + ": " + tree_differences(held, now));
  // These files still wait for their `.new` copies to be swapped in.
  return plan.staged;
}

// No value means the program is accepted. It must end with code 0 and its first output line must
// start with the expected answer; a wrong answer with code 0 is refused as "ended with code 0" and
// that line.
std::optional<std::string> program_refusal(const fs::path& program) {
  base::SpawnOptions o;
  o.in = base::Stdio::null();
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = kProgramAnswerTimeoutS;
  try {
    const base::CompletedProcess r = base::run({program.string(), "--help"}, o);
    const std::string first = r.out.substr(0, r.out.find('\n'));
    if (r.returncode == 0 && first.rfind(kProgramAnswer, 0) == 0) return std::nullopt;
    // A negative code stands for a signal: -9 gives "ended by signal 9".
    std::string why = r.returncode < 0 ? "ended by signal " + std::to_string(-r.returncode)
                                       : "ended with code " + std::to_string(r.returncode);
    const std::string said = base::trim(r.err.empty() ? first : r.err.substr(0, r.err.find('\n')));
    if (!said.empty()) why += ": " + base::utf8_truncate(said, 200);
    return why;
  } catch (const base::SubprocessTimeout&) {
    return "no answer within " + std::to_string(static_cast<int>(kProgramAnswerTimeoutS)) + " s";
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Gives the owner all rights, and group and others the right to run the file only where they may
// read it: 0644 becomes 0755, 0640 becomes 0750 and 0600 becomes 0700. Errors are ignored and
// leave the mode as it was.
void make_executable(const fs::path& file) {
  std::error_code ec;
  const auto mode = static_cast<unsigned>(fs::status(file, ec).permissions()) & 07777u;
  if (ec) return;
  fs::permissions(file, static_cast<fs::perms>(mode | 0700u | ((mode & 0044u) >> 2)), ec);
}

}  // namespace pelmora::maintenance
