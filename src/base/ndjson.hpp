#pragma once
// Journals: one JSON object per line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::base {

// Appends one record as one line under an exclusive lock on the journal file
// itself; without the lock when it cannot be taken. Errors are swallowed.
void append_ndjson(const std::filesystem::path& path, const Json& record);
// The same with the record already written as one line (`dump_line`).
void append_ndjson_line(const std::filesystem::path& path, std::string_view line);

// Appends `text` (one or more whole lines) in one locked append: the
// journal's exclusive file lock (`flock` on the journal itself, the lock
// `append_ndjson` and the journal's cut take) is held for the write;
// without the lock when it cannot be taken. Creates the folder. The journal
// is kept to kAnyJournalBound (below). False when the file cannot be opened
// or fully written, or when its lock stays held elsewhere past the thread's
// bound on lock waits (base/file_lock.hpp): nothing is written then.
bool append_journal_text(const std::filesystem::path& path, std::string_view text);
// The same, with the appended bytes forced to the disk (fdatasync, counted
// with the file layer's syncs) before the lock is let go when `synced`: for
// lines that record money (fills and closes). False also when the sync fails.
bool append_journal_text(const std::filesystem::path& path, std::string_view text, bool synced);
// One record appended as one synced line; false when it could not be
// written or synced. Nothing throws.
bool append_ndjson_synced(const std::filesystem::path& path, const Json& record);

// Rewrites a journal in place under its exclusive file lock (the lock
// `append_ndjson` takes), so that no record another process appends while
// the new content is worked out is lost: the appender waits and then writes
// after the new content. `rewrite` receives the whole current text (empty for
// a missing file, which is then created with its folder) and returns the new
// text, or absent to leave the file as it is. The new text is written over
// the old one, the file cut to its length and synced. True when the file was
// rewritten; false when it could not be opened, read or written. Exceptions
// of `rewrite` pass through after the lock is released.
bool rewrite_journal(const std::filesystem::path& path,
                     const std::function<std::optional<std::string>(const std::string& current)>& rewrite);

// One edit of a journal, decided from its whole current text: leave it as
// it is, append `text` (whole lines) at its end, or rewrite it to `text`.
struct JournalEdit {
  enum class Kind { leave, append, rewrite };
  Kind kind = Kind::leave;
  std::string text;
  static JournalEdit leave_as_is() { return {}; }
  static JournalEdit append_lines(std::string lines) { return {Kind::append, std::move(lines)}; }
  static JournalEdit rewrite_to(std::string whole) { return {Kind::rewrite, std::move(whole)}; }
};

// Reads a journal and edits it in one hold of its exclusive file lock (the
// lock `append_ndjson` takes), so a decision taken on its content (a line
// that must be there once) stays true while it is carried out. `decide`
// receives the whole current text (empty for a missing file, which is then
// created with its folder). An append is all or nothing (a write cut short by
// a full disk is taken back) and closes a line an earlier writer left
// unfinished first; a rewrite is written over the old text, cut to its length.
// Either is synced before the lock is let go. True when the edit was done (a
// leave counts as done); false when the journal could not be opened, locked,
// read, written or synced. Exceptions of `decide` pass through after the
// lock is released.
bool edit_journal(const std::filesystem::path& path, const std::function<JournalEdit(const std::string& current)>& decide);

// Every parsable line in file order, under a shared lock (without it once
// the thread's bound on lock waits passes); blank and invalid
// lines are skipped; a missing or unreadable file, or one that is not a
// regular file, gives an empty list.
std::vector<Json> read_ndjson(const std::filesystem::path& path);

// ---- bounded journals ----
//
// A journal's bound: its live file holds at most `max_bytes` (and the one
// append that crossed it). What happens past that depends on `generations`:
//
// - 0 (a cut journal): the live file is replaced by its own tail, its last
//   `keep_bytes` (half of `max_bytes` when 0) from the first whole line on
//   and at most its last `max_lines` lines (when that is not 0). Readers of
//   the journal always find its most recent lines in the one file. Only
//   that tail is read, however large the file is.
// - N > 0 (a rotated journal): the live file is renamed into the newest of
//   N kept parts and the oldest part is dropped; nothing is read. Numbered
//   parts are `<name>.1` (the newest) ... `<name>.N`; stamped parts are
//   `<stem>.<YYYYmmdd_HHMMSS>.<ext>` (UTC time of the rotation, `_<n>` added
//   when that name is taken), the N with the latest modification times
//   kept. A live file more than twice its bound (written by an older build,
//   or planted) is not renamed whole: its last `max_bytes` (at most
//   `max_lines` lines) become the newest part and the rest is dropped.
//
// Either way the journal's bound is looked at through its size alone, and
// the cut or rotation runs under the journal's exclusive lock, the one its
// appends take: an appender that opened the live file before it was
// replaced writes into the new live file, so no line is lost.
struct JournalBound {
  enum class Naming { numbered, stamped };
  std::uintmax_t max_bytes = 0;  // 0: no bound
  std::size_t generations = 0;
  std::uintmax_t keep_bytes = 0;
  std::size_t max_lines = 0;
  Naming naming = Naming::numbered;
  // What a cut keeps of the live file.
  std::uintmax_t kept_bytes() const { return keep_bytes > 0 ? std::min(keep_bytes, max_bytes) : max_bytes / 2; }
  // The most the journal holds on disk: the live file and its kept parts,
  // each at most `max_bytes` plus one append of up to `record_bytes`.
  std::uintmax_t disk_bytes(std::uintmax_t record_bytes) const {
    return (static_cast<std::uintmax_t>(generations) + 1) * (max_bytes + record_bytes);
  }
};

// The bound of a journal appended to without one of its own (the plain
// appends above): cut to its last 32 MiB once past 64 MiB.
inline constexpr JournalBound kAnyJournalBound{.max_bytes = std::uintmax_t{64} << 20,
                                               .keep_bytes = std::uintmax_t{32} << 20};

// The kept parts of a journal as they are now, newest first.
std::vector<std::filesystem::path> journal_parts(const std::filesystem::path& path, const JournalBound& bound);

// What bounding a journal did: nothing (within its bound, or no file),
// renamed the live file into the newest part, cut the live file (or an
// oversized one into its newest part), nothing because the journal's lock
// stayed taken for `lock_wait_s` (the next append tries again), or failed
// (the file is left as it is).
enum class JournalRotation { none, rotated, cut, busy, failed };

// Cuts or rotates the journal when its live file is larger than
// `bound.max_bytes`, under the journal's exclusive lock, waiting at most
// `lock_wait_s` seconds for it (a negative wait waits as long as it takes).
// Nothing throws.
JournalRotation rotate_journal_if_over(const std::filesystem::path& path, const JournalBound& bound,
                                       double lock_wait_s = -1.0);

// How a bounded append waits and syncs.
struct JournalAppend {
  bool synced = false;       // the appended bytes forced to disk before the lock is let go
  double lock_wait_s = -1.0;  // the longest wait for the journal's lock; past it the
                              // append goes on without the lock (and without rotating).
                              // Negative: as long as the thread's bound on lock waits
                              // allows (none: as the system's lock waits); past that
                              // bound nothing is written.
};

// Appends `text` (whole lines) as append_journal_text does, then cuts or
// rotates the journal while still holding its lock when the append took it
// past its bound: the size is looked at through the open file. False when
// the append failed (a failed cut leaves the journal growing; the next
// append tries again).
bool append_journal_text(const std::filesystem::path& path, std::string_view text, const JournalBound& bound,
                         const JournalAppend& how = {});
// One record as one line of a bounded journal; false when it was not written.
bool append_ndjson(const std::filesystem::path& path, const Json& record, const JournalBound& bound,
                   const JournalAppend& how = {});

// The process's standard output and error, where they are regular files a
// redirection opened (the daemon started with its output appended to a log):
// such a file past the bound `bound_of` gives it (absent: not ours to keep)
// is rotated as rotate_journal_if_over does (its bound must keep parts: a
// cut would leave the descriptor on the old file) and the descriptors are
// pointed at the new file of the same name, so the process's next lines
// land there. Returns how many files it rotated; nothing throws.
std::size_t rotate_redirected_output(
    const std::function<std::optional<JournalBound>(const std::filesystem::path&)>& bound_of);

// The last `max_bytes` of a file from its first whole line on, at most its
// last `max_lines` lines when that is not 0, each ended by a line feed: read
// from the end, never more than `max_bytes` however large the file is.
// Absent when the file cannot be opened or read.
std::optional<std::string> read_journal_tail(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                             std::size_t max_lines = 0);

// The companion lock file of a journal: its full name plus ".lock".
std::filesystem::path ndjson_lock_path(const std::filesystem::path& path);

}  // namespace pelmora::base
