#pragma once
// Every file the engine keeps under its application folder, with the bound
// it is kept to: one table, which the writers of the journals take their
// bounds from, the daemon's housekeeping sweeps, the long-run check measures
// the folder against, and docs/operations.md lists.
//
// A pattern names a path relative to the application folder with `/`
// between names; `*` stands for any text within one name, a leading `**` for
// any number of folders. A file matches the first entry whose pattern it
// matches (a journal's kept parts match their journal's entry).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/change_gate.hpp"
#include "base/ndjson.hpp"

namespace pelmora::core {

// What kind of file an entry is, which says how its bound is held.
enum class KeptFileKind {
  journal,   // lines appended; cut or rotated past `journal.max_bytes` (see base::JournalBound)
  view,      // rewritten whole from the engine's own state; its size is that of what it shows
  state,     // a record the engine keeps (money state among them); bounded by what it holds
  settings,  // written by the user, the dashboard or the first start; read within a size limit
  database,  // SQLite files; bounded by the rows their stores keep
  record,    // one file per order, trade or day; the count is bounded by pruning
  marker,    // lock files and flags: empty or a line
};

struct KeptFile {
  std::string_view pattern;
  KeptFileKind kind;
  std::uintmax_t max_bytes;     // each matching file (a journal: its live file and each part)
  std::size_t max_files;        // how many files the pattern may match at once
  base::JournalBound journal;   // journals only: how the live file is kept to `max_bytes`
  std::string_view how;         // how the bound is held, in a few words
};

// The table, in the order the documentation lists it.
const std::vector<KeptFile>& kept_files();

// The entry a path relative to the application folder falls under; null
// when no entry names it.
const KeptFile* kept_file_for(std::string_view relative);

// The stated bound (bytes) of a file at `path`, wherever its folders stand:
// the `max_bytes` of the table's entry its last names fall under (a
// journal's kept part under its journal's); absent when no entry names it.
// base::StatedBoundReads takes it.
std::optional<std::uintmax_t> kept_file_bound(const std::filesystem::path& path);

// Files of a day (`<name>.<YYYYMMDD>.<ext>`, `<name>_<YYYYMMDD>.<ext>`) kept
// per kind: the newest, the others pruned by the daemon's housekeeping.
inline constexpr std::size_t kKeptDays = 30;

// The largest record a bounded journal of the table takes in one append,
// counted in the disk bound of each journal.
inline constexpr std::uintmax_t kJournalRecordBytes = 256 * 1024;

// The bound of a journal: the table's entry for the path (matched on its
// last names), else the bound every other journal is kept to.
base::JournalBound journal_bound_for(const std::filesystem::path& path);

// Appends whole lines to a journal of the table, keeping it to its bound
// (the lock waited for as long as it takes). False when the append failed.
bool append_kept_journal(const std::filesystem::path& path, std::string_view text);

// ---- what changed ----

// How often a cycle view (and the cycle's line in the runtime log and the
// decision ledger) is written while only its stamps and figures move: once a
// minute, well inside every reader's limit for its age (the dashboard takes
// the scheduler snapshot as current for 300 s).
inline constexpr double kCycleHeartbeatSeconds = 60.0;
// The heartbeat in use: kCycleHeartbeatSeconds, or the environment's
// PELMORA_WRITE_HEARTBEAT_SECONDS (0 to 3600; 0 writes every cycle, as a
// test that counts the daemon's cycles by its runtime log needs). Read once.
double cycle_heartbeat_seconds();

// The rule of the daemon's cycle views and cycle records: their stamps (the
// times and the per-cycle ids a cycle writes) are no content, and their
// numbers (prices, scores, confidences, counts that follow the market) wait
// for the heartbeat, except an order's ticket; texts, flags, keys and list
// lengths are content and are written at once.
const base::ChangeRule& cycle_change_rule();
// The rule of the views that hold positions (the runtime open guard, the
// trader-state mirror): only the marks of a position (its current price and
// floating profit) and the account's equity wait for the heartbeat; every
// other figure (a ticket, a volume, a count) is content.
const base::ChangeRule& position_view_change_rule();

// What this process last wrote of each cycle view and cycle record (one
// memory for all of them, so a daemon that starts anew forgets it at once).
base::ChangeGate& view_gate();

// Cuts or rotates every journal of the table under `root` that has grown
// past its bound (appended by a writer that does not bound it, or by an
// older build): sizes are looked at, nothing else is read. Returns how many
// it cut or rotated.
std::size_t bound_kept_journals(const std::filesystem::path& root);

}  // namespace pelmora::core
