#pragma once
// Journals: one JSON object per line.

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
// `append_ndjson` and `trim_journal_lines` take) is held for the write;
// without the lock when it cannot be taken. Creates the folder. False when
// the file cannot be opened or fully written, or when its lock stays held
// elsewhere past the thread's bound on lock waits (base/file_lock.hpp):
// nothing is written then.
bool append_journal_text(const std::filesystem::path& path, std::string_view text);
// The same, with the appended bytes forced to the disk (fdatasync, counted
// with the file layer's syncs) before the lock is let go when `synced`: for
// lines that record money (fills and closes). False also when the sync fails.
bool append_journal_text(const std::filesystem::path& path, std::string_view text, bool synced);
// One record appended as one synced line; false when it could not be
// written or synced. Nothing throws.
bool append_ndjson_synced(const std::filesystem::path& path, const Json& record);

// Keeps a journal to its last `max_lines` lines. Under the journal's
// exclusive file lock it reads the file and, when it holds more lines than
// that, rewrites it in place (same file, so appenders that already opened it
// write on after the kept lines) with each kept line ended by a line feed.
// Appends made under the lock by other processes are never lost. True when
// the file was cut; a missing or unreadable file is left alone (false).
bool trim_journal_lines(const std::filesystem::path& path, std::size_t max_lines);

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

// Keeps a journal bounded: once the file is larger than `max_bytes` it is
// replaced (atomically) by its last `max_lines` lines. True when it was cut.
// A file that cannot be read or written is left as it is; nothing throws.
bool trim_journal_tail(const std::filesystem::path& path, std::uintmax_t max_bytes, std::size_t max_lines);

// The companion lock file of a journal: its full name plus ".lock".
std::filesystem::path ndjson_lock_path(const std::filesystem::path& path);

}  // namespace pelmora::base
