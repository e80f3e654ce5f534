#pragma once
// The steps that change an installation, each recorded so that a process
// killed at any point ends, at the next start, in the old or the new
// version in full.
//
// A promotion, a rollback, a restore (a backup put back by the older tool's
// `--rollback` or the settle route), the older tool's apply and the start-up
// swap each write the journal `.update_journal.json` of the data folder (one
// JSON object, replaced atomically) before their first change to the
// installation, and delete it after their last. A journal found later means
// a step was cut short; the dashboard's next start (and any promotion,
// rollback or apply, before anything else, under the update lock) reads it:
//   promotion  its history entry already in the state: finished (restart
//              flag or VERSION, the candidate's staging folder removed);
//              otherwise undone from its backup, the candidate kept staged,
//              the state's `error` saying so;
//   rollback   finished from the backup it restores;
//   package    (the older tool) VERSION already naming the new version:
//              finished; otherwise undone from its backup;
//   restore    finished from the backup it puts back;
//   swap       renames under way: undone, and the swap runs again; the new
//              program answered: finished; the old version being put back
//              after a program that did not start: put back in full.
//
// A journal is acted on only when every path it names is a place of this
// installation that its step uses: the work folder a direct child of the
// data folder's `staging/`; a backup `.backup_v<version>` directly beside the
// installation (no partial or stale copy); a swapped file, with its `.old`
// and `.new` copies, inside the installation where an update writes (not the
// application folder, `data`, `logs`, a backup or a protected settings
// name). Each is resolved (links followed) and may hold no `..`. A journal
// that names anything else (one an application folder copied from another
// installation brings along) is refused: set aside as
// `.update_journal.json.refused-<time>`, nothing it names touched, the
// state's `error` saying so. A journal that cannot be read is damaged: every
// update refuses, the status says `unsettled` with the reason, and the
// settle route (`settle_update`) checks the installation against its
// backups; a journal settled there is set aside as
// `.update_journal.json.damaged-<time>`. Five set-aside journals of each kind
// are kept.
//
// The start-up swap (only at the dashboard's own start, under the update
// lock): a promotion, rollback or restore that staged the running executable left
// `<file>.new` copies and the restart flag `.restart_required` (new_exe,
// target_exe, skipped_files, timestamp, and the step's version,
// from_version, backup_dir, operation and history entry). Each staged file
// replaces its file by one rename (the previous one linked as `<file>.old`,
// so the target never goes missing), the executable last and made
// executable. The new program must answer `--help` before the renames and
// again after them; then VERSION takes the flag's version and the `.old`
// copies, the flag and the journal go. A program that does not answer puts
// the old one back, and the whole step is undone from the flag's backup
// (the version before it, in full); the state's `error` says so.
//
// What a killed step leaves besides its journal is removed at the next
// start: partial and stale backups beside the installation, work folders in
// it, staging folders no candidate uses, and the temporary files of the
// updater's own files (written only under the update lock, which the start
// holds: whatever pid they name, none has a writer).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "maintenance/install_tree.hpp"
#include "maintenance/updater.hpp"

namespace pelmora::maintenance {

// How every refusal over an unsettled journal begins.
inline constexpr const char* kUnsettled = "An interrupted update is unsettled: ";

// The step a journal records.
enum class UpdateStep { promotion, rollback, package, restore, swap };
std::string_view to_text(UpdateStep step);
std::optional<UpdateStep> update_step_from_text(std::string_view text);

// Where a swap is.
enum class SwapPhase { swapping, swapped, reverting };
std::string_view to_text(SwapPhase phase);
std::optional<SwapPhase> swap_phase_from_text(std::string_view text);

struct UpdateJournal {
  UpdateStep step = UpdateStep::promotion;
  std::string started_at;    // UTC
  std::string version;       // what the step installs
  std::string from_version;  // what it replaces
  // promotion, package: the verified backup of from_version (the undo);
  // rollback, restore: the backup it restores; swap: the undo of the staged
  // step.
  std::string backup_dir;
  // rollback or restore that staged the executable: the verified backup of
  // from_version
  std::string undo_backup;
  Json entry = Json::object();  // promotion: the history entry it adds; rollback: the one it removes
  long long history_size = 0;   // rollback: the history's length before it
  std::string tmpdir;           // promotion: the candidate's staging folder
  SwapPhase phase = SwapPhase::swapping;  // swap only
  std::vector<std::string> files;         // swap: the targets, the executable last
  std::optional<UpdateStep> undo_step;    // swap: the step that staged the files
  std::string reason;                     // swap being put back: why the new program was refused

  Json to_json() const;
  static std::optional<UpdateJournal> from_json(const Json& doc);
};

fs::path journal_path(const UpdaterLayout& l);
// Written durably; raises UpdateError when it cannot be.
void write_journal(const UpdaterLayout& l, const UpdateJournal& journal);
void clear_journal(const UpdaterLayout& l);
// The pending journal; a damaged one reads as `damaged`, with `why`.
struct JournalRead {
  std::optional<UpdateJournal> journal;
  bool damaged = false;
  std::string why;
};
JournalRead read_journal(const UpdaterLayout& l);
// The refusal every update answers while the journal is damaged, with the
// way out (the settle route).
std::string damaged_journal_refusal(const UpdaterLayout& l, const std::string& why);

// Why a journal may not be acted on (a path it names lies outside the places
// above), or absent.
std::optional<std::string> journal_refusal(const UpdaterLayout& l, const UpdateJournal& j);
// The folder beside the installation, where its backups lie (resolved).
fs::path beside_installation(const UpdaterLayout& l);
// Why `backup` is not a backup beside this installation as this updater
// names them (`.backup_v<version>` directly in the installation's parent
// folder, resolved, no link, no `..`, no partial or stale copy), or absent.
// Its content is checked against its record where it is used.
std::optional<std::string> backup_refusal(const UpdaterLayout& l, const fs::path& backup);
// The version a backup's name carries (`.backup_v1.0.15`: "1.0.15").
std::string backup_version(const fs::path& backup);
// The folders beside the installation that backup_refusal accepts, the
// newest version first (their content not yet checked).
std::vector<fs::path> backups_beside(const UpdaterLayout& l);
// Moves the journal aside as `.update_journal.json.<kind>-<time>` (the five
// newest of the kind kept); the new name, or empty when it could not (the
// journal is then removed). `keep_original` makes a second name instead,
// so the journal stays where it is until a new one replaces it.
std::string set_journal_aside(const UpdaterLayout& l, std::string_view kind, bool keep_original = false);

PlanContext plan_context(const UpdaterLayout& l);
// The restart flag a staged executable needs (nothing when `staged`, the
// staged targets, does not hold it), naming the step that staged it with its
// version, the version before it, the backup of that one and its history
// entry, so that a swap that fails can undo the step; raises UpdateError.
void write_restart_flag(const UpdaterLayout& l, const std::vector<std::string>& staged, UpdateStep step,
                        const std::string& version, const std::string& from_version, const std::string& backup_dir,
                        const Json& entry);
bool executable_staged(const std::vector<std::string>& staged, const UpdaterLayout& l);

// The steps after a promotion's or rollback's last rename, each safe to run
// again: the restart flag (when the executable was staged) or VERSION, the
// state, the candidate's staging folder, the journal. Raise UpdateError.
void complete_promotion(const UpdaterLayout& l, const UpdateJournal& j, const std::vector<std::string>& staged);
void complete_rollback(const UpdaterLayout& l, const UpdateJournal& j, const std::vector<std::string>& staged);

// The steps after a restore's last rename (see complete_rollback): the
// restart flag or VERSION, the state's `restart_required`, the journal.
void complete_restore(const UpdaterLayout& l, const UpdateJournal& j, const std::vector<std::string>& staged);

// Undoes a promotion or the older tool's apply from its backup (the
// installation made equal to it, the step's flag removed, VERSION back) and
// clears the journal. The reason when it could not; the journal then stays.
std::optional<std::string> revert_step(const UpdaterLayout& l, const UpdateJournal& j);

// Finishes or undoes the step a journal records (see above). Runs under the
// update lock. The reason when it could not (the journal then stays, and
// promotions, rollbacks and applies refuse), else absent. A journal that
// names a place outside is set aside unused (absent: nothing is pending).
std::optional<std::string> settle_interrupted_update(const UpdaterLayout& l);
// Removes what killed steps left (see above). Runs under the update lock.
void remove_update_leftovers(const UpdaterLayout& l);
// The swap of staged files at the dashboard's start (see above). Runs under
// the update lock. The executable to start in this one's place when a new
// one was swapped in, else absent.
std::optional<fs::path> swap_staged_files(const UpdaterLayout& l);

}  // namespace pelmora::maintenance
