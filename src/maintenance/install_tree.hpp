#pragma once
// An installation as the updater sees it: its entries (folders, files with
// their sizes and SHA-256, symbolic links with their targets), the names no
// update writes and no backup holds, the verified backup beside it, the
// plans that write a tree over it in two phases, and the check that a
// program about to become the installation's executable starts.
//
// What no update writes and no backup holds, the user's data and the
// updater's own things:
//   at the installation's top only: `data`, `logs`, `PelmoraData` (the
//   application folder of an installed build, kept whether or not it is the
//   one in use now: the installation falls back to it whenever no override
//   names another), every name that begins with `.backup` and the work
//   folders `.update_work-<random>`;
//   the application folder in use, wherever it lies inside;
//   at any depth: the protected settings names, i.e. every name that contains
//   `config.json`, `app_config.json`, `path_cache.json`, `.update_lock` or
//   `.restart_required` in any letter case.
// Everything else is in a backup, `dist`, `node_modules` and `.venv` folders
// at any depth included, so restoring a backup makes the whole installation
// equal to it, and every file a promotion may write is in the backup it made
// first.
//
// A restore writes and removes only the rest, the program's own files: an
// entry of an older record that names one of the above is passed over, and
// nothing under them is ever removed or replaced.
//
// A backup `.backup_v<version>` is built as `.backup_v<version>.partial-<random>`
// beside its target, compared entry by entry (sizes and SHA-256) with the
// installation, recorded in its `.backup_manifest.json` ({format, entries})
// and only then renamed into place. A record of another format (an older
// updater's, which left `dist`, `data`, `logs`, `node_modules` and `.venv` out
// at every depth) cannot restore every file and is refused.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::maintenance {

namespace fs = std::filesystem;

inline constexpr const char* kBackupRecordName = ".backup_manifest.json";
inline constexpr const char* kWorkFolderPrefix = ".update_work-";
inline constexpr const char* kPartialBackupMark = ".partial-";
inline constexpr const char* kStaleBackupMark = ".stale-";
// The application folder of an installed build beside its executable.
inline constexpr const char* kInstalledAppFolder = "PelmoraData";

// A name a copy-over passes by and a backup leaves out at every depth.
bool is_protected_name(const std::string& name);
// True for an entry no update writes and no backup holds; `at_top` for an
// entry directly in the installation's folder. The application folder is
// told apart by its path (same_path with the data folder).
bool kept_out_of_updates(const std::string& name, bool at_top);
// True for a relative path (generic form) under the installation's root
// that lies in or under a kept-out entry.
bool kept_out_path(const std::string& rel);
// Two paths that name the same place (both resolved; empty never matches).
bool same_path(const fs::path& a, const fs::path& b);

// One entry of a tree: a folder, a file or a symbolic link.
enum class EntryKind { folder, file, link };
struct TreeEntry {
  EntryKind kind = EntryKind::file;
  std::uintmax_t size = 0;
  std::string sha256;
  std::string target;
  bool operator==(const TreeEntry&) const = default;
};
// Keyed by the path relative to the tree's root (generic form).
using TreeScan = std::map<std::string, TreeEntry>;

// The entries of a tree a restore may write or remove: kept-out paths and
// the application folder `data_dir` (when it lies inside `install`) left out.
TreeScan held_part(const TreeScan& record, const fs::path& install, const fs::path& data_dir);

// Lists an installation as a backup holds it (the names above left out, and
// `data_dir` wherever it lies inside). Raises UpdateError when anything
// cannot be read.
TreeScan scan_installation(const fs::path& root, const fs::path& data_dir);
// The first differences between an expected and a found tree, for a reason
// text ("missing lib/a.so, differs PelmoraEngine, unexpected x (3 in all)").
std::string tree_differences(const TreeScan& expected, const TreeScan& found);

// A backup's record checked against the backup itself: the entries, or why
// it cannot be used (no record, a record of another format, a file missing,
// cut short or added).
struct VerifiedBackup {
  std::optional<TreeScan> record;
  std::string why;
};
VerifiedBackup verify_backup(const fs::path& backup);
// The backup's record alone (no record, one of another format or a damaged
// one give the reason), its files not read: for a comparison that
// verify_backup confirms before anything is written.
VerifiedBackup read_backup_record(const fs::path& backup);

// Makes `backup` a verified copy of the installation: an existing backup
// equal to the installation is kept (its record renewed when missing);
// otherwise a new one is built beside it, checked and recorded, and renamed
// into place. The error text, empty on success; on failure nothing of the
// new copy stays.
std::string ensure_verified_backup(const fs::path& install, const fs::path& backup, const fs::path& data_dir);

// Who runs the installation: the running executable is never overwritten but
// written as `<executable>.new`; when it is, the built-in VERSION beside it
// waits for the same swap.
struct PlanContext {
  fs::path running_executable;
  fs::path builtin_version_file;
  fs::path data_dir;  // left alone when it lies inside the installation
};

// What writing a tree over the installation does, in order: removals,
// folders that replace other entries, new folders, file copies, links.
struct TreePlan {
  struct Copy {
    fs::path from;
    fs::path to;
    bool executable = false;  // the file that replaces the running executable
  };
  struct Link {
    std::string target;
    fs::path at;
  };
  std::vector<fs::path> removals;             // entries the source does not have
  std::vector<fs::path> replace_with_folder;  // non-folders where a folder belongs
  std::vector<fs::path> make_folders;
  std::vector<Copy> copies;
  std::vector<Link> links;
  std::vector<std::string> staged;  // targets written as `<target>.new`
  bool empty() const;
};

// The promotion's plan: every file of `src` over the installation, protected
// and kept-out names passed over, the running executable staged as
// `<executable>.new` (with the built-in VERSION); files the source lacks stay.
TreePlan plan_copy_over(const fs::path& src, const fs::path& install, const PlanContext& ctx);
// The older tool's plan: every file of `src` written in place (nothing
// staged), kept-out names passed over, a folder replacing a file of its name.
TreePlan plan_plain_copy(const fs::path& src, const fs::path& install, const PlanContext& ctx);
// The plan that makes the installation equal to a backup with `record`:
// every entry that differs is written (the running executable staged), and
// every entry the backup does not hold is removed.
TreePlan plan_restore(const fs::path& backup, const TreeScan& record, const fs::path& install,
                      const TreeScan& installed, const PlanContext& ctx);

// Phase one of a plan: every file copied into a work folder
// `.update_work-<random>` inside the installation (where a full disk shows),
// the executable's copy made executable. Nothing else of the installation
// changes; a failure raises UpdateError and removes the work folder. The
// work folder goes when the object does.
class PreparedPlan {
 public:
  PreparedPlan(const TreePlan& plan, const fs::path& install);
  ~PreparedPlan();
  PreparedPlan(const PreparedPlan&) = delete;
  PreparedPlan& operator=(const PreparedPlan&) = delete;

  // The copy that will replace the running executable, or empty.
  const fs::path& executable_copy() const { return executable_copy_; }
  // Phase two: removals, folders, renames into place, links. Raises
  // UpdateError with the reason when a step fails.
  void apply();

 private:
  const TreePlan& plan_;
  fs::path work_;
  std::vector<fs::path> temps_;
  fs::path executable_copy_;
};

// Makes the installation equal to `backup` (verified, `record` its entries)
// and checks that it came out equal (a staged file counted by its staged
// copy). `before_changes` runs after phase one, before the first change.
// Returns the staged targets; raises UpdateError with the reason.
std::vector<std::string> restore_installation(const fs::path& backup, const TreeScan& record, const fs::path& install,
                                              const PlanContext& ctx,
                                              const std::function<void(const TreePlan&)>& before_changes = {});
// The same with the plan already made (plan_restore over the installation as
// it is now).
std::vector<std::string> restore_with_plan(const TreePlan& plan, const fs::path& backup, const TreeScan& record,
                                           const fs::path& install, const PlanContext& ctx,
                                           const std::function<void(const TreePlan&)>& before_changes = {});

// The first line with which the executable answers `--help`.
inline constexpr const char* kProgramAnswer = "Usage: PelmoraEngine";
// Whether a program starts on this machine: absent when `<program> --help`
// ends with code 0 within a minute and its first line begins with
// kProgramAnswer; otherwise why not ("Permission denied", "ended with code
// 3", ...).
std::optional<std::string> program_refusal(const fs::path& program);
// Adds the execute bits (for the owner, and for whoever may read it).
void make_executable(const fs::path& file);

}  // namespace pelmora::maintenance
