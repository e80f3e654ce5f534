/*
 * Carries update steps through crashes and restarts by writing them down before acting. A step is
 * described in a journal in the data folder, the installation is changed, the outcome goes into
 * the update state, and the journal is removed last, so a journal found at a later start means a
 * step was cut short. settle_interrupted_update reads it and, by step and phase, either completes
 * the step or undoes it from a backup. When the running executable is among the staged files, a
 * restart flag is written instead of VERSION, and swap_staged_files later acts on that flag under
 * a journal of its own. Paths read from a journal or flag pass the refusal checks before a file
 * they name is renamed or deleted.
 */
#include "maintenance/update_steps.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "maintenance/update_package.hpp"

namespace pelmora::maintenance {

namespace {

constexpr const char* kJournalName = ".update_journal.json";
constexpr const char* kRestartFlagName = ".restart_required";
constexpr const char* kBackupPrefix = ".backup_v";
// Counted per kind of set-aside journal, because set_journal_aside prunes by a prefix that
// includes the kind.
constexpr std::size_t kSetAsideJournalsKept = 5;

struct StepName {
  UpdateStep step;
  std::string_view text;
};
// These texts are stored on disk, as "step" and "undo_step" in the journal and "operation" in the
// restart flag. Changing one makes a journal already written with it read as damaged, and a flag
// lose the step it would undo.
constexpr StepName kStepNames[] = {{UpdateStep::promotion, "promotion"},
                                   {UpdateStep::rollback, "rollback"},
                                   {UpdateStep::package, "package"},
                                   {UpdateStep::restore, "restore"},
                                   {UpdateStep::swap, "swap"}};

struct PhaseName {
  SwapPhase phase;
  std::string_view text;
};
// Stored in the journal of a swap. The phase alone decides whether an interrupted swap is
// finished, reverted or started over.
constexpr PhaseName kPhaseNames[] = {
    {SwapPhase::swapping, "swapping"}, {SwapPhase::swapped, "swapped"}, {SwapPhase::reverting, "reverting"}};

fs::path flag_path(const UpdaterLayout& l) { return l.data_dir / kRestartFlagName; }
// The suffix is added to the whole name, so `app.exe` becomes `app.exe.old` and keeps its
// extension. The copy stays in the target's own folder, which lets a plain rename move it back.
fs::path old_copy(const fs::path& target) { return target.string() + ".old"; }
fs::path new_copy(const fs::path& target) { return target.string() + ".new"; }
fs::path version_path(const UpdaterLayout& l) { return l.data_dir / "VERSION"; }

// Throws instead of returning a result, so a caller stops before it clears its journal and the
// step can be settled later.
void write_version(const UpdaterLayout& l, const std::string& version) {
  if (!base::atomic_write_text(version_path(l), version + "\n"))
    throw UpdateError("cannot write " + version_path(l).string());
}

void remove_flag(const UpdaterLayout& l) {
  std::error_code ec;
  fs::remove(flag_path(l), ec);
}

// A missing history, or one that is not an array, counts as empty. The result is a copy: changes
// to it reach the state only when the caller stores it back.
Json history_of(const Json& state) {
  const Json* h = base::json_find(state, "history");
  return h && h->is_array() ? *h : Json::array();
}

// Replaces the whole state and reads it back; raises when it did not stick.
void record_state(const Json& state) {
  // Callers clear the journal after this call, so the throw leaves the journal in place for the
  // next start.
  if (!write_whole_state(state)) throw UpdateError("cannot write " + update_state_path().string());
}

// The test for whether a promotion counts. Its entry enters the history in the same write as the
// rest of the new state, so a history ending in that entry means the whole state was recorded.
bool promotion_recorded(const UpdateJournal& j) {
  const Json history = history_of(read_update_state());
  return !history.empty() && history.back() == j.entry;
}

// A rollback is still open only while the history has its journalled length and ends in the
// journalled entry. With history_size 3 and entry C, [A, B, C] is open; once C is dropped, [A, B]
// has length 2 and counts as recorded. An empty history counts as recorded too.
bool rollback_recorded(const UpdateJournal& j) {
  const Json history = history_of(read_update_state());
  return !(static_cast<long long>(history.size()) == j.history_size && !history.empty() && history.back() == j.entry);
}

// ---- the places a journal may name ----

// The path with every link of its existing part followed; empty when it
// cannot be resolved.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  // weakly_canonical accepts a path whose tail does not exist, so a `.old` or `.new` copy that is
  // not there yet can still be checked.
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? fs::path() : r;
}

// Looks at the entry itself, not at what it points to. A path that does not exist is no link.
bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// A path a journal names is absolute and climbs nowhere.
std::optional<std::string> plain_path_refusal(const std::string& what, const fs::path& p) {
  // As in the other refusal checks here, the result is the reason for refusing, and nullopt means
  // the path is acceptable. `..` is refused even where the path would resolve to an allowed place.
  if (!p.is_absolute()) return what + " " + p.string() + " is not an absolute path";
  for (const fs::path& part : p)
    if (part == "..") return what + " " + p.string() + " climbs with ..";
  return std::nullopt;
}

// Accepts only a direct child of the staging folder, since complete_promotion deletes this folder
// with everything in it. With staging at `/d/staging`, `/d/staging/x` passes and `/d/staging/x/y`
// does not. `/d/staging/.` has staging as its parent too, so without the test for "." the whole
// staging folder would pass.
std::optional<std::string> staging_refusal(const UpdaterLayout& l, const fs::path& tmpdir) {
  if (auto why = plain_path_refusal("the work folder", tmpdir)) return why;
  const fs::path staging = resolved(l.data_dir / "staging");
  const std::string name = tmpdir.filename().string();
  if (name.empty() || name == "." || staging.empty() || resolved(tmpdir.parent_path()) != staging ||
      is_link(tmpdir))
    return "the work folder " + tmpdir.string() + " is not a staging folder of " + (l.data_dir / "staging").string();
  return std::nullopt;
}

// A file the swap renames, or its `.old` or `.new` copy: inside the
// installation where an update writes.
std::optional<std::string> swap_target_refusal(const UpdaterLayout& l, const fs::path& target) {
  if (auto why = plain_path_refusal("the swapped file", target)) return why;
  const fs::path install = resolved(l.install_dir);
  const fs::path data = resolved(l.data_dir);
  // The two copies are resolved on their own, because either name could be a link that leads
  // elsewhere even when the target does not.
  for (const fs::path& p : {target, old_copy(target), new_copy(target)}) {
    const fs::path r = resolved(p);
    if (install.empty() || r.empty() || !lies_inside(install, r))
      return "the swapped file " + p.string() + " lies outside the installation " + l.install_dir.string();
    // The data folder may itself lie inside the installation, so being inside the installation is
    // not enough.
    if (!data.empty() && (r == data || lies_inside(data, r)))
      return "the swapped file " + p.string() + " lies in the application folder";
    bool at_top = true;
    // Every part of the path below the installation is tested, and only the first one as a
    // top-level name. For `/opt/app/lib/x.so` under `/opt/app`, `lib` is tested with at_top true
    // and `x.so` with false.
    for (const fs::path& part : r.lexically_relative(install)) {
      if (kept_out_of_updates(part.string(), at_top))
        return "the swapped file " + p.string() + " is none an update writes";
      at_top = false;
    }
  }
  return std::nullopt;
}

// A history entry's backup (an entry a journal carries goes into the state's
// history, where a rollback reads it).
std::optional<std::string> entry_refusal(const UpdaterLayout& l, const Json& entry) {
  const std::string backup = base::json_str(entry, "backup_dir");
  // An entry without a backup names no place, so there is nothing to check.
  if (backup.empty()) return std::nullopt;
  return backup_refusal(l, backup);
}

// ---- the swap's renames ----

// A second name for `from` at `to` (a hard link, else a copy renamed into
// place), so `from` never goes missing. False when neither worked.
bool second_name(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  // A hard link cannot be made over an existing name or on a file system without links; the copy
  // below serves those cases.
  if (!ec) return true;
  // The copy is written under a temporary name and renamed when complete, so `to` is not seen half
  // written. The random part keeps the name from meeting an earlier leftover.
  const fs::path temp = to.string() + "." + base::random_hex(8) + ".tmp";
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(temp, fs::status(from).permissions(), ec);
  if (!ec) fs::rename(temp, to, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

// Puts `<target>.new` in place of `target`, the previous file kept as
// `<target>.old`. False when it could not (the target is then unchanged).
bool swap_in(const fs::path& target) {
  std::error_code ec;
  // The old file gets its second name before the rename replaces the target. With version 1 in
  // `app` and version 2 in `app.new`, both `app` and `app.old` hold version 1 after this line, and
  // the rename then makes `app` version 2. Moving `app` away first would leave a moment with no
  // program under that name.
  if (fs::exists(fs::symlink_status(target, ec)) && !second_name(target, old_copy(target))) return false;
  fs::rename(new_copy(target), target, ec);
  return !ec;
}

// Undoes swap_in wherever it got, so `<target>.new` waits again: safe to run
// again at any point (`.old` exists only while the swap that made it runs).
void swap_out(const fs::path& target) {
  std::error_code ec;
  const fs::path old = old_copy(target);
  // No `.old` means swap_in did not get as far as this file, or it was already put back.
  if (!fs::exists(fs::symlink_status(old, ec))) return;
  // Linked but not yet replaced: the target is still the old file.
  if (fs::equivalent(old, target, ec) && !ec) {
    // Removed explicitly because, on POSIX, renaming one hard link over another of the same file
    // does nothing and would leave `.old` behind.
    fs::remove(old, ec);
    return;
  }
  // The target holds the new file and its `.new` name is gone, so the name is given back before
  // the old file takes the target's place. If `.new` still exists, the rename had not happened or
  // an earlier run already got here, and it is left alone.
  if (!fs::exists(fs::symlink_status(new_copy(target), ec)) && fs::exists(fs::symlink_status(target, ec)))
    second_name(target, new_copy(target));
  fs::rename(old, target, ec);
  if (ec) base::log(base::LogLevel::warning, "[updater] cannot put back " + target.string() + ": " + ec.message());
}

void swap_out_all(const std::vector<std::string>& files) {
  // Reverse order of swapping. The executable is swapped last, so it is the first to be put back.
  for (auto it = files.rbegin(); it != files.rend(); ++it) swap_out(*it);
}

// ---- undoing a step from its backup ----

// Makes the installation equal to the verified backup; the staged targets.
std::vector<std::string> restore_from(const UpdaterLayout& l, const std::string& backup) {
  // Each way this can fail before restore_installation throws, so the installation is not touched
  // on the strength of a missing or unverified backup.
  if (backup.empty()) throw UpdateError("no backup was recorded");
  const VerifiedBackup verified = verify_backup(backup);
  if (!verified.record) throw UpdateError(verified.why);
  return restore_installation(backup, *verified.record, l.install_dir, plan_context(l));
}

// The installation put back to the version before the step: the flag of the
// step removed, VERSION back, the executable (when the restore had to stage
// it) waiting for the swap with a flag of its own.
void put_back(const UpdaterLayout& l, const UpdateJournal& j) {
  // The restore comes first: if it throws, the flag and VERSION are as they were and the journal
  // remains for another try.
  const std::vector<std::string> staged = restore_from(l, j.backup_dir);
  remove_flag(l);
  // The versions trade places, since the swap now leads back. Undoing a promotion from 1.9 to 2.0
  // writes a flag with version 1.9 and from_version 2.0. It carries no backup, so if that swap
  // fails too, revert_swap keeps the old program and does not start another restore. VERSION is
  // left to finish_swap.
  if (executable_staged(staged, l))
    write_restart_flag(l, staged, UpdateStep::package, j.from_version, j.version, "", Json::object());
  else
    write_version(l, j.from_version);
}

// The result of the write is ignored, unlike in record_state: a lost message must not stop the
// step that reports it.
void note_error(const std::string& text) {
  Json state = read_update_state();
  state["error"] = text;
  write_whole_state(state);
}

// ---- the swap ----

struct FlagStep {
  std::string version;
  std::string from_version;
  std::string backup_dir;
  std::optional<UpdateStep> step;
  Json entry = Json::object();
};

FlagStep flag_step(const Json& flag) {
  FlagStep s;
  s.version = base::trim(base::json_str(flag, "version"));
  s.from_version = base::trim(base::json_str(flag, "from_version"));
  s.backup_dir = base::json_str(flag, "backup_dir");
  // An unknown or missing operation leaves the step empty, which revert_swap takes as nothing to
  // undo from a backup.
  s.step = update_step_from_text(base::json_str(flag, "operation"));
  const Json* entry = base::json_find(flag, "entry");
  if (entry && entry->is_object()) s.entry = *entry;
  return s;
}

// The last steps of a swap whose new program answered.
void finish_swap(const UpdaterLayout& l, const UpdateJournal& j) {
  // VERSION first, the journal last. A cut anywhere between leaves a journal in phase swapped, and
  // the next start runs these steps again, each of which can be repeated. An empty version leaves
  // VERSION as it is.
  if (!j.version.empty()) write_version(l, j.version);
  std::error_code ec;
  // Once the `.old` copies go, the renames can no longer be undone, so this must not run before
  // the new program has answered.
  for (const std::string& f : j.files) fs::remove(old_copy(f), ec);
  remove_flag(l);
  Json state = read_update_state();
  if (base::json_bool(state, "restart_required")) {
    state["restart_required"] = false;
    write_whole_state(state);
  }
  clear_journal(l);
}

// A swap whose new program did not start: the old program back, and the
// step that staged it undone from its backup when one was recorded.
void revert_swap(const UpdaterLayout& l, const UpdateJournal& j) {
  // Can be repeated: on a second run the files already put back have no `.old` and are skipped.
  // The old program returns before the longer restore begins.
  swap_out_all(j.files);
  const std::string what =
      "Version " + (j.version.empty() ? std::string("(staged)") : j.version) + " was not swapped in: " + j.reason;
  std::string text;
  // A flag written by put_back has the step package and no backup, so it falls in the other branch
  // and a failed return does not set off a further one.
  const bool undoable = !j.backup_dir.empty() && (j.undo_step == UpdateStep::promotion ||
                                                   j.undo_step == UpdateStep::rollback ||
                                                   j.undo_step == UpdateStep::restore);
  const std::string before = j.from_version.empty() ? std::string("the previous version") : j.from_version;
  if (undoable) {
    try {
      put_back(l, j);
    } catch (const std::exception& e) {
      // The journal stays: the next start tries again.
      note_error(what + "; putting " + before + " back failed: " + e.what());
      throw;
    }
    text = what + "; " + before + " was put back";
  } else {
    // Nothing to undo the rest from: the staged copies go, the old program stays.
    std::error_code ec;
    // swap_out left the `.new` copies waiting. They go together with the flag, so the next start
    // does not try the same swap again.
    for (const std::string& f : j.files) fs::remove(new_copy(f), ec);
    text = what + "; the old executable was kept";
    remove_flag(l);
  }
  Json state = read_update_state();
  Json history = history_of(state);
  if (undoable && j.undo_step == UpdateStep::promotion) {
    // The entry is dropped only if it is still the last one. When the revert runs a second time,
    // an older entry must not be taken for it.
    if (!history.empty() && history.back() == j.entry) history.erase(history.end() - 1);
    state["status"] = "rolled_back";
  } else if (undoable && j.undo_step == UpdateStep::rollback) {
    // complete_rollback had removed this entry, so undoing the rollback returns it. Comparing with
    // the last entry prevents a duplicate when the revert is repeated.
    if (!j.entry.empty() && (history.empty() || history.back() != j.entry)) history.push_back(j.entry);
    while (history.size() > kUpdateHistoryKept) history.erase(history.begin());
    state["status"] = "installed";
  }
  state["history"] = history;
  state["error"] = text;
  std::error_code ec;
  // Read from disk because put_back may have written a new flag, when the restore had to stage the
  // executable again.
  state["restart_required"] = fs::exists(flag_path(l), ec);
  write_whole_state(state);
  base::log(base::LogLevel::warning, "[updater] " + text);
  clear_journal(l);
}

}  // namespace

// The view points at a literal in the table, so it stays valid for the life of the program. A step
// not in the table gives an empty text.
std::string_view to_text(UpdateStep step) {
  for (const auto& n : kStepNames)
    if (n.step == step) return n.text;
  return "";
}

// The match is exact, including case.
std::optional<UpdateStep> update_step_from_text(std::string_view text) {
  for (const auto& n : kStepNames)
    if (n.text == text) return n.step;
  return std::nullopt;
}

std::string_view to_text(SwapPhase phase) {
  for (const auto& n : kPhaseNames)
    if (n.phase == phase) return n.text;
  return "";
}

std::optional<SwapPhase> swap_phase_from_text(std::string_view text) {
  for (const auto& n : kPhaseNames)
    if (n.text == text) return n.phase;
  return std::nullopt;
}

Json UpdateJournal::to_json() const {
  Json j = Json::object();
  j["step"] = to_text(step);
  j["started_at"] = started_at;
  j["version"] = version;
  j["from_version"] = from_version;
  j["backup_dir"] = backup_dir;
  j["undo_backup"] = undo_backup;
  j["entry"] = entry;
  j["history_size"] = history_size;
  j["tmpdir"] = tmpdir;
  j["phase"] = to_text(phase);
  j["files"] = files;
  j["undo_step"] = undo_step ? Json(to_text(*undo_step)) : Json("");
  j["reason"] = reason;
  return j;
}

// Strict about what decides the course of action, lenient about the rest: an unknown step, or an
// unknown phase of a swap, yields nullopt and makes the journal damaged, while other fields of the
// wrong type do not by themselves reject it.
std::optional<UpdateJournal> UpdateJournal::from_json(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto step = update_step_from_text(base::json_str(doc, "step"));
  if (!step) return std::nullopt;
  UpdateJournal j;
  j.step = *step;
  j.started_at = base::json_str(doc, "started_at");
  j.version = base::json_str(doc, "version");
  j.from_version = base::json_str(doc, "from_version");
  j.backup_dir = base::json_str(doc, "backup_dir");
  j.undo_backup = base::json_str(doc, "undo_backup");
  if (const Json* e = base::json_find(doc, "entry"); e && e->is_object()) j.entry = *e;
  j.history_size = base::json_int(doc, "history_size");
  j.tmpdir = base::json_str(doc, "tmpdir");
  // The phase matters to a swap alone, so the other steps are read without looking at it.
  if (*step == UpdateStep::swap) {
    const auto phase = swap_phase_from_text(base::json_str(doc, "phase"));
    if (!phase) return std::nullopt;
    j.phase = *phase;
  }
  if (const Json* f = base::json_find(doc, "files"); f && f->is_array())
    for (const Json& item : *f)
      if (item.is_string()) j.files.push_back(item.get<std::string>());
  // An unknown name is not treated as damage; the swap then simply has no step to undo.
  j.undo_step = update_step_from_text(base::json_str(doc, "undo_step"));
  j.reason = base::json_str(doc, "reason");
  return j;
}

fs::path journal_path(const UpdaterLayout& l) { return l.data_dir / kJournalName; }

// Must succeed before the change it describes begins. The throw keeps a caller from going on
// without a record.
void write_journal(const UpdaterLayout& l, const UpdateJournal& journal) {
  if (!base::atomic_write_json(journal_path(l), journal.to_json(), 2))
    throw UpdateError("cannot write the update journal " + journal_path(l).string());
}

// Has to be the last act of a step, because without the journal the next start does not know that
// anything was left open. A failed removal is ignored, and the journal is then settled again.
void clear_journal(const UpdaterLayout& l) {
  std::error_code ec;
  fs::remove(journal_path(l), ec);
}

// Three outcomes: no journal (journal empty, damaged false), a usable one, or a damaged one with
// the reason in why. Callers must test damaged before they take an empty journal to mean that
// nothing is pending.
JournalRead read_journal(const UpdaterLayout& l) {
  JournalRead out;
  std::error_code ec;
  // symlink_status makes a dangling link count as a journal that is present, not as none.
  if (!fs::exists(fs::symlink_status(journal_path(l), ec))) return out;
  const base::BoundedJson doc = base::read_bounded_json(journal_path(l));
  if (doc.value) out.journal = UpdateJournal::from_json(*doc.value);
  out.damaged = !out.journal;
  if (out.damaged) out.why = doc.value ? "it records no step this updater takes" : doc.error;
  return out;
}

std::string damaged_journal_refusal(const UpdaterLayout& l, const std::string& why) {
  return "the update journal " + journal_path(l).string() + " is damaged (" + why +
         "): an update may have been cut short, and no update, promotion or rollback runs until it is settled. "
         "POST /api/update/settle checks the installation against its backups and settles it";
}

fs::path beside_installation(const UpdaterLayout& l) {
  // `/opt/app` gives `/opt`. For `/opt/app/` the first parent_path only drops the separator, so
  // the second one is needed to reach `/opt`; otherwise backups would be looked for inside the
  // installation.
  fs::path install = l.install_dir;
  if (!install.has_filename()) install = install.parent_path();  // written with a trailing separator
  return install.empty() ? fs::path() : resolved(install.parent_path());
}

std::optional<std::string> backup_refusal(const UpdaterLayout& l, const fs::path& backup) {
  if (auto why = plain_path_refusal("the backup", backup)) return why;
  const std::string name = backup.filename().string();
  // The name needs something after the prefix and neither of the two marks. Beside `/opt/app`,
  // `/opt/.backup_v1.4` passes, while `/opt/.backup_v` is too short and `/opt/app/.backup_v1.4`
  // has the wrong parent.
  const bool named = name.size() > std::string_view(kBackupPrefix).size() && name.rfind(kBackupPrefix, 0) == 0 &&
                     name.find(kPartialBackupMark) == std::string::npos &&
                     name.find(kStaleBackupMark) == std::string::npos;
  const fs::path beside = beside_installation(l);
  if (!named || beside.empty() || resolved(backup.parent_path()) != beside || is_link(backup))
    return "the backup " + backup.string() + " is not a backup beside the installation " + l.install_dir.string() +
           " (" + kBackupPrefix + "<version> in " + l.install_dir.parent_path().string() + ")";
  return std::nullopt;
}

// `.backup_v1.4` gives `1.4`; a name without the prefix gives an empty text.
std::string backup_version(const fs::path& backup) {
  const std::string name = backup.filename().string();
  return name.rfind(kBackupPrefix, 0) == 0 ? name.substr(std::string_view(kBackupPrefix).size()) : std::string();
}

// Newest version first. A folder that cannot be listed gives an empty list, and an error midway
// ends the list with what was found so far.
std::vector<fs::path> backups_beside(const UpdaterLayout& l) {
  std::vector<fs::path> out;
  const fs::path beside = beside_installation(l);
  if (beside.empty()) return out;
  std::error_code ec;
  for (fs::directory_iterator it(beside, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // Uses the same check as a journalled backup, so what is listed here is not refused for its
    // place or name later on.
    if (!backup_refusal(l, it->path()) && fs::is_directory(it->symlink_status(e2))) out.push_back(it->path());
  }
  // Where neither version is newer the path decides, so the order does not depend on how the
  // folder was listed.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return version_newer(backup_version(a), backup_version(b)) ||
           (!version_newer(backup_version(b), backup_version(a)) && a < b);
  });
  return out;
}

// Must run before anything the journal names is touched. Empty fields pass, since not every step
// fills them; restore_from rejects an empty backup where one is needed.
std::optional<std::string> journal_refusal(const UpdaterLayout& l, const UpdateJournal& j) {
  if (!j.tmpdir.empty())
    if (auto why = staging_refusal(l, j.tmpdir)) return why;
  for (const std::string* backup : {&j.backup_dir, &j.undo_backup})
    if (!backup->empty())
      if (auto why = backup_refusal(l, *backup)) return why;
  if (auto why = entry_refusal(l, j.entry)) return why;
  for (const std::string& f : j.files)
    if (auto why = swap_target_refusal(l, f)) return why;
  return std::nullopt;
}

std::string set_journal_aside(const UpdaterLayout& l, std::string_view kind, bool keep_original) {
  // Returns the new file name, or an empty text when the journal could not be set aside. With
  // keep_original the journal also stays in its place, so the step remains pending.
  const std::string prefix = std::string(kJournalName) + "." + std::string(kind) + "-";
  // The random tail keeps two journals set aside within the same second apart.
  const std::string name = prefix + base::fmt_utc(base::now(), "%Y%m%dT%H%M%SZ") + "-" + base::random_hex(4);
  const fs::path aside = l.data_dir / name;
  std::error_code ec;
  bool moved = false;
  if (keep_original) {
    moved = second_name(journal_path(l), aside);
  } else {
    fs::rename(journal_path(l), aside, ec);
    moved = !ec;
    // A journal that is not to be acted on must not stay where it is.
    if (!moved) clear_journal(l);
  }
  if (!moved) {
    base::log(base::LogLevel::warning, "[updater] cannot set the update journal aside as " + aside.string());
    return "";
  }
  std::vector<std::string> kept;
  for (fs::directory_iterator it(l.data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.rfind(prefix, 0) == 0) kept.push_back(n);
  }
  std::sort(kept.begin(), kept.end());  // oldest first: the time leads the name
  // With 7 names, i = 0 and 1 are removed and i = 2 stops the loop, as 2 + 5 is not below 7. The
  // sum is on the left because size() - 5 would wrap around to a huge number when fewer than five
  // exist.
  for (std::size_t i = 0; i + kSetAsideJournalsKept < kept.size(); ++i) fs::remove(l.data_dir / kept[i], ec);
  return name;
}

PlanContext plan_context(const UpdaterLayout& l) { return {l.running_executable, l.builtin_version_file, l.data_dir}; }

// Decides between the two ways a step ends: with the executable staged, a flag is written and
// VERSION waits for the swap; without it, VERSION is written at once.
bool executable_staged(const std::vector<std::string>& staged, const UpdaterLayout& l) {
  return std::any_of(staged.begin(), staged.end(),
                     [&](const std::string& p) { return same_path(p, l.running_executable); });
}

void write_restart_flag(const UpdaterLayout& l, const std::vector<std::string>& staged, UpdateStep step,
                        const std::string& version, const std::string& from_version, const std::string& backup_dir,
                        const Json& entry) {
  if (!executable_staged(staged, l)) return;
  Json flag = Json::object();
  // Must stay exactly target_exe plus `.new`, since swap_staged_files refuses a flag that pairs
  // them in another way.
  flag["new_exe"] = new_copy(l.running_executable).string();
  flag["target_exe"] = l.running_executable.string();
  // Despite its key this holds every staged target, the executable included; swap_staged_files
  // reads the other files to swap from here.
  flag["skipped_files"] = staged;
  flag["timestamp"] = base::fmt_utc_z(base::now());
  flag["version"] = version;
  flag["from_version"] = from_version;
  flag["backup_dir"] = backup_dir;
  flag["operation"] = to_text(step);
  flag["entry"] = entry;
  if (!base::atomic_write_text(flag_path(l), base::dump_line(flag, true)))
    throw UpdateError("cannot write the restart flag");
}

void complete_promotion(const UpdaterLayout& l, const UpdateJournal& j, const std::vector<std::string>& staged) {
  const bool restart = executable_staged(staged, l);
  // Skipped when settling a promotion that was already recorded, so the entry is not added twice
  // and only the cleanup below remains.
  if (!promotion_recorded(j)) {
    // With the executable staged, VERSION changes when it is swapped in.
    if (restart)
      write_restart_flag(l, staged, UpdateStep::promotion, j.version, j.from_version, j.backup_dir, j.entry);
    else
      write_version(l, j.version);
    // Written after the flag or VERSION. A cut before this write leaves the promotion unrecorded
    // and settling puts the old version back; a cut after it means both are already in place.
    Json state = read_update_state();
    Json history = history_of(state);
    history.push_back(j.entry);
    while (history.size() > kUpdateHistoryKept) history.erase(history.begin());
    state["history"] = history;
    state["backup_dir"] = j.backup_dir;
    state.erase("backup_warning");
    if (restart) state["restart_required"] = true;
    state["status"] = "installed";
    state["installed_at"] = j.entry.value("promoted_at", Json(""));
    state["candidate"] = Json::object();
    state["target_version"] = "";
    state["blockers"] = Json::array();
    state["safe_to_switch"] = true;
    state["error"] = "";
    record_state(state);  // the promotion counts from here
  }
  std::error_code ec;
  // Still under the journal, so a removal that is cut short is repeated at the next start.
  if (!j.tmpdir.empty()) fs::remove_all(j.tmpdir, ec);
  clear_journal(l);
}

// Expects the files to be restored already; `staged` is what that restore could not replace
// directly.
void complete_rollback(const UpdaterLayout& l, const UpdateJournal& j, const std::vector<std::string>& staged) {
  if (!rollback_recorded(j)) {
    // Goes before the new flag is written, because both use the same path.
    remove_flag(l);  // a flag of the step undone here
    // undo_backup becomes the flag's backup_dir and the entry travels along. If the older program
    // does not start, revert_swap can restore what was there before the rollback and return the
    // entry to the history.
    if (executable_staged(staged, l))
      write_restart_flag(l, staged, UpdateStep::rollback, j.version, j.from_version, j.undo_backup, j.entry);
    else
      write_version(l, j.version);
    Json state = read_update_state();
    Json history = history_of(state);
    // rollback_recorded guards this: without it, settling the same rollback twice would drop two
    // entries.
    if (!history.empty()) history.erase(history.end() - 1);
    state["status"] = "rolled_back";
    state["target_version"] = "";
    state["candidate"] = Json::object();
    state["history"] = history;
    state["restart_required"] = executable_staged(staged, l);
    state["error"] = "";
    record_state(state);  // the rollback counts from here
  }
  clear_journal(l);
}

// Has no test for being recorded already, because a second run writes the same values. The history
// is untouched, so the flag carries an empty entry.
void complete_restore(const UpdaterLayout& l, const UpdateJournal& j, const std::vector<std::string>& staged) {
  remove_flag(l);  // a flag of an earlier step: its staged copies are gone
  const bool restart = executable_staged(staged, l);
  if (restart)
    write_restart_flag(l, staged, UpdateStep::restore, j.version, j.from_version, j.undo_backup, Json::object());
  else
    write_version(l, j.version);
  Json state = read_update_state();
  state["restart_required"] = restart;
  state["error"] = "";
  record_state(state);
  clear_journal(l);
}

// Turns a failure into its text. The journal is cleared only after put_back succeeds, so a failed
// revert is tried again when the journal is settled.
std::optional<std::string> revert_step(const UpdaterLayout& l, const UpdateJournal& j) {
  try {
    put_back(l, j);
    clear_journal(l);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// A returned text means the step is still unsettled and its journal is in place. nullopt means no
// journal stands in the way, which includes one that was refused and set aside.
std::optional<std::string> settle_interrupted_update(const UpdaterLayout& l) {
  const JournalRead read = read_journal(l);
  if (read.damaged) return damaged_journal_refusal(l, read.why);
  if (!read.journal) return std::nullopt;
  const UpdateJournal& j = *read.journal;
  if (auto why = journal_refusal(l, j)) {
    const std::string aside = set_journal_aside(l, "refused");
    const std::string text = "The journal of an interrupted " + std::string(to_text(j.step)) + " was refused: " +
                             *why + "; " + (aside.empty() ? "it was removed" : "it was set aside as " + aside) +
                             " and nothing it names was touched";
    base::log(base::LogLevel::warning, "[updater] " + text);
    note_error(text);
    return std::nullopt;
  }
  try {
    switch (j.step) {
      case UpdateStep::promotion:
        if (promotion_recorded(j)) {
          // The staged list is used only for an unrecorded promotion, so an empty one does here.
          complete_promotion(l, j, {});  // flag or VERSION were written before the state
        } else {
          // An unrecorded promotion goes backward, not forward. The journal is cleared after the
          // restore, so a throw here leaves it for the next start.
          put_back(l, j);
          note_error("The promotion to " + j.version + " was cut short; " + j.from_version + " was restored from " +
                     j.backup_dir);
          clear_journal(l);
        }
        break;
      case UpdateStep::rollback:
        // A rollback is completed, not undone. The argument is evaluated first, so the
        // installation is made equal to the backup again even if the rollback was already
        // recorded.
        complete_rollback(l, j, restore_from(l, j.backup_dir));
        break;
      case UpdateStep::restore:
        complete_restore(l, j, restore_from(l, j.backup_dir));
        break;
      case UpdateStep::package:
        // VERSION serves as the mark of completion: holding the journalled version, the package
        // counts as installed and only the journal goes. trim drops the newline that write_version
        // adds, and a missing file reads as a different version unless the journal has none.
        if (base::trim(base::read_text_capped(version_path(l), 4096).value_or("")) == j.version) {
          clear_journal(l);
        } else {
          put_back(l, j);
          clear_journal(l);
        }
        break;
      case UpdateStep::swap:
        // After swapped the new program has answered, so the swap is completed. A revert that had
        // begun is carried on, since the reason for it still holds.
        if (j.phase == SwapPhase::swapped) {
          finish_swap(l, j);
        } else if (j.phase == SwapPhase::reverting) {
          revert_swap(l, j);
        } else {
          // The renames were under way: put back, the swap runs again.
          swap_out_all(j.files);
          clear_journal(l);
        }
        break;
    }
  } catch (const std::exception& e) {
    // The journal is not cleared on this path, so the next start tries again.
    const std::string why = "an interrupted " + std::string(to_text(j.step)) + " could not be settled: " + e.what();
    base::log(base::LogLevel::warning, "[updater] " + why);
    return why;
  }
  base::log(base::LogLevel::info, "[updater] settled an interrupted " + std::string(to_text(j.step)));
  return std::nullopt;
}

// Consults the candidate in the state and not the journal, so a staging folder that only a pending
// journal names would count as a leftover. An interrupted step has to be settled first.
void remove_update_leftovers(const UpdaterLayout& l) {
  std::error_code ec;
  const auto each_entry = [&](const fs::path& dir, auto&& fn) {
    std::vector<fs::path> found;
    // Names are collected before any is removed, because what a directory iterator reports about
    // entries deleted during the walk is unspecified.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) found.push_back(it->path());
    ec.clear();
    for (const fs::path& p : found) fn(p, p.filename().string());
  };
  const auto remove_left = [&](const fs::path& p) {
    std::error_code e2;
    fs::remove_all(p, e2);
    if (!e2) base::log(base::LogLevel::info, "[updater] removed what an interrupted update left: " + p.string());
  };
  // Work folders inside the installation.
  each_entry(l.install_dir, [&](const fs::path& p, const std::string& name) {
    if (name.rfind(kWorkFolderPrefix, 0) == 0) remove_left(p);
  });
  // Partial and stale backups beside it.
  each_entry(l.install_dir.parent_path(), [&](const fs::path& p, const std::string& name) {
    // Prefix and mark are both required: a finished backup such as `.backup_v1.4` carries no mark
    // and stays.
    if (name.rfind(".backup_v", 0) == 0 &&
        (name.find(kPartialBackupMark) != std::string::npos || name.find(kStaleBackupMark) != std::string::npos))
      remove_left(p);
  });
  // Staging folders no candidate uses.
  const Json candidate = base::json_map_at(read_update_state(), "candidate");
  const std::string tmpdir = base::json_str(candidate, "tmpdir");
  each_entry(l.data_dir / "staging", [&](const fs::path& p, const std::string&) {
    // With no candidate tmpdir recorded, everything in the staging folder goes.
    if (tmpdir.empty() || !same_path(p, tmpdir)) remove_left(p);
  });
  // Temporary files of the updater's own files (`<name>.<tag>.<pid>.<time>.tmp`):
  // they are written only under the update lock, which this step holds, so
  // every one there is a leftover, whatever its pid names now (a reused pid,
  // pid 1 in a container).
  each_entry(l.data_dir, [&](const fs::path& p, const std::string& name) {
    // The length test comes first, since size() - 4 would wrap around for a shorter name.
    // `VERSION.x.tmp` is removed, while `notes.tmp` matches no prefix below and stays. Journals
    // set aside do not end in `.tmp`, so they stay as well.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) return;
    static const char* const kOwnFiles[] = {"VERSION.", ".restart_required.", ".update_journal.json."};
    const bool ours = std::any_of(std::begin(kOwnFiles), std::end(kOwnFiles),
                                  [&](const char* prefix) { return name.rfind(prefix, 0) == 0; });
    if (ours) remove_left(p);
  });
}

// Returns the executable's path only when the executable itself was swapped. nullopt covers no
// flag, a refused flag, a reverted swap and a swap of other files alone. A pending journal must be
// settled before this runs, because the swap's journal takes its place.
std::optional<fs::path> swap_staged_files(const UpdaterLayout& l) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(flag_path(l), ec))) return std::nullopt;
  const std::optional<Json> flag = read_restart_flag(flag_path(l));
  if (!flag) {
    base::log(base::LogLevel::warning, "[updater] unreadable restart flag removed");
    remove_flag(l);
    return std::nullopt;
  }
  // Resolved so that it can be compared with the targets below, which are resolved in the same
  // way.
  const fs::path running = fs::weakly_canonical(l.running_executable, ec);
  const std::string new_exe = base::json_str(*flag, "new_exe");
  const std::string target_exe = base::json_str(*flag, "target_exe");
  const bool names_exe = !new_exe.empty() && !target_exe.empty();
  // The flag lives in the data folder; it may only swap what a promotion
  // staged (the running executable and files an update writes inside the
  // installation) and undo it from a backup beside the installation.
  const auto refuse = [&](const std::string& why) {
    const std::string text = "The restart flag was refused: " + why + "; it was removed unused";
    base::log(base::LogLevel::warning, "[updater] " + text);
    remove_flag(l);
    note_error(text);
    return std::nullopt;
  };
  // swap_in derives the `.new` name from the target and does not read new_exe, so a flag that
  // names any other file would have a different program tested than the one put in place.
  if (names_exe && (running.empty() || !same_path(target_exe, running) || new_exe != target_exe + ".new"))
    return refuse("it names another executable (" + target_exe + ")");
  std::vector<std::string> targets;
  if (const Json* skipped = base::json_find(*flag, "skipped_files"); skipped && skipped->is_array()) {
    for (const Json& item : *skipped) {
      if (!item.is_string()) continue;
      if (auto why = swap_target_refusal(l, item.get<std::string>())) return refuse(*why);
      const fs::path target = fs::weakly_canonical(item.get<std::string>(), ec);
      if (names_exe && target == running) continue;  // swapped last
      // A target without a waiting `.new` is passed over, which also covers a file already swapped
      // in.
      if (fs::exists(new_copy(target), ec) && fs::exists(target, ec)) targets.push_back(target.string());
    }
  }
  const bool exe_in = names_exe && fs::exists(new_exe, ec);
  // Added after the others, so the files beside the program are in place before the program itself
  // changes.
  if (exe_in) targets.push_back(running.string());
  const FlagStep staged = flag_step(*flag);
  if (!staged.backup_dir.empty())
    if (auto why = backup_refusal(l, staged.backup_dir)) return refuse(*why);
  if (auto why = entry_refusal(l, staged.entry)) return refuse(*why);
  UpdateJournal j;
  j.step = UpdateStep::swap;
  j.started_at = base::fmt_utc_z(base::now());
  j.version = staged.version;
  j.from_version = staged.from_version;
  // For a rollback or restore this is the backup taken as undo_backup, so put_back returns to the
  // state before that step.
  j.backup_dir = staged.backup_dir;
  j.undo_step = staged.step;
  j.entry = staged.entry;
  j.files = targets;
  if (targets.empty()) {
    remove_flag(l);  // nothing staged is left to swap in
    return std::nullopt;
  }
  // swap_out takes an existing `.old` as proof that this swap touched the file. A leftover from
  // earlier would be put back over a current file, so it must be gone before the journal is
  // written.
  for (const std::string& f : targets) fs::remove(old_copy(f), ec);
  if (exe_in) {
    make_executable(new_exe);
    // The new program must start before anything is renamed.
    if (auto why = program_refusal(new_exe)) {
      // Nothing has been renamed yet, so the revert finds no `.old` files and goes on to undo the
      // staged step. The phase is journalled first so that a cut during the revert leads back to
      // it.
      j.phase = SwapPhase::reverting;
      j.reason = "the new program did not start (" + *why + ")";
      write_journal(l, j);
      revert_swap(l, j);
      return std::nullopt;
    }
  }
  j.phase = SwapPhase::swapping;
  // Written before the first rename, so that a cut between two renames leaves a list of the files
  // to put back.
  write_journal(l, j);
  for (const std::string& f : targets) {
    if (swap_in(f)) continue;
    j.phase = SwapPhase::reverting;
    j.reason = "cannot rename " + new_copy(f).string() + " into place";
    write_journal(l, j);
    // The list also holds files whose turn had not come; they have no `.old`, and swap_out skips
    // them.
    revert_swap(l, j);
    return std::nullopt;
  }
  if (exe_in) {
    // ... and answer again from its place before the old one is let go.
    if (auto why = program_refusal(running)) {
      j.phase = SwapPhase::reverting;
      j.reason = "the new program did not start from its place (" + *why + ")";
      write_journal(l, j);
      revert_swap(l, j);
      return std::nullopt;
    }
  }
  // The turning point: with this phase on disk, an interruption is settled by finishing the swap
  // and no longer by undoing it.
  j.phase = SwapPhase::swapped;
  write_journal(l, j);
  finish_swap(l, j);
  base::log(base::LogLevel::info, "[updater] swapped in the staged files" +
                                      (j.version.empty() ? std::string() : " of version " + j.version));
  if (!exe_in) return std::nullopt;
  return running;
}

}  // namespace pelmora::maintenance
