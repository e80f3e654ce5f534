#pragma once
// Plain file reading and writing, and the durable writers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::base {

namespace fs = std::filesystem;

// A state file read within bounds. The file is opened without blocking (a
// named pipe or a device put in its place never hangs the reader), refused
// unless `fstat` finds a regular file, and refused when it holds more than
// `max_bytes` bytes (never more than one byte past that is read, whatever
// the file does meanwhile). `error` says why in a sentence naming the path:
// "<path>: not a regular file", "<path>: larger than N bytes", or the
// system's reason.
enum class FileFault { none, missing, not_regular, too_large, unreadable };
struct FileText {
  std::string text;
  FileFault fault = FileFault::none;
  std::string error;
};
FileText read_regular_file(const fs::path& path, std::uintmax_t max_bytes);

// Whole file as bytes; absent when missing, unreadable or not a regular
// file (opened as read_regular_file opens, without a size limit).
std::optional<std::string> read_text(const fs::path& path);
// The whole file into `out`, reusing its storage (for a file read again
// and again); false when it cannot be opened or read (`out` then undefined).
bool read_text_into(const fs::path& path, std::string& out);
// The same for files other programs write: absent also when the file holds
// more than `max_bytes` bytes (nothing beyond that is read); read_regular_file
// says why.
std::optional<std::string> read_text_capped(const fs::path& path, std::uintmax_t max_bytes);
// Writes bytes directly (truncating); false on failure. `mode` is the
// permission of a newly created file (an existing file keeps its own).
bool write_text(const fs::path& path, std::string_view text, unsigned mode = 0644);
// Appends bytes, all or none: a write cut short (a full disk, the file-size
// limit) is taken back to the file's size before it, so no part of `text`
// stays. False on failure, and for anything but a regular file (opened
// without blocking: a named pipe in its place does not hang the writer).
bool append_text(const fs::path& path, std::string_view text);
// The same on a descriptor opened for appending (the caller holds whatever
// lock the file needs): the bytes go on in full or the file is cut back to
// its size before the call. 0 or the error number.
int append_whole(int fd, std::string_view text);

// Durable replace: writes `<name>.<random>.<pid>.<micros>.tmp` in the same
// folder, flushes, fsyncs and renames it over the target. Up to 3 attempts
// (0.2 s after an access-denied error, 0.1 s after others). The target is
// never written in place: when every attempt fails (a full disk, a read-only
// remount) the result is false, the old file stays as it was and no
// temporary file is left. The temporary file is created with `mode` (0600
// for files that hold secrets).
bool atomic_write_text(const fs::path& path, std::string_view text, unsigned mode = 0644);
// The same for JSON (non-ASCII kept, `indent` spaces).
bool atomic_write_json(const fs::path& path, const Json& data, int indent = 2, unsigned mode = 0644);

// Files come in two kinds. Money state (order intents, requests, the
// execution state, the position book, the trader-state database, the fill
// and close lines of the trading ledger) is synced before it replaces the old
// file: it survives a power loss. A published view (the envelope, the
// scheduler snapshot, the blackboard, the tenant runtime state, the decision
// contract, the trader-state mirror) is rewritten from the engine's own state
// every cycle, so it is replaced by rename without a sync: a crashed process
// never tears it, but after a power loss it may come back empty or stale.
// Every reader of a view takes an empty or damaged file as absent
// (`read_view_json`).
//
// A cycle view is a view that holds nothing but what the daemon works out
// again every cycle (the envelope, the scheduler snapshot, the blackboard):
// its new file trades names with the old one, which is then removed, so the
// file system does not start writing out a version the next cycle replaces
// 2 s later (ext4 does, for a file renamed over another). After a power loss
// such a view comes back empty, read as absent until the next cycle.
enum class Durability { synced, view, cycle_view };

// Replaces a published view: `<name>.<random>.<pid>.<micros>.tmp` in the same
// folder, written and renamed over the target without a sync. Same attempts
// and failure rules as atomic_write_text (the old file stays whole on failure).
bool publish_view_text(const fs::path& path, std::string_view text, unsigned mode = 0644);
bool publish_view_json(const fs::path& path, const Json& data, int indent = 2, unsigned mode = 0644);
// One of the two writers by kind.
bool replace_whole_file(const fs::path& path, std::string_view text, Durability durability, unsigned mode = 0644);

// A published view as a JSON object: absent when the file is missing; an
// empty, unreadable or damaged file (not a JSON object, or larger than
// `max_bytes`) is moved aside once as `<stem>.corrupt.<epoch><suffix>`,
// logged once, and read as absent. Never throws.
std::optional<Json> read_view_json(const fs::path& path, std::uintmax_t max_bytes = std::uintmax_t{64} << 20);

// The one place a file's content is replaced whole: renames `from` over `to`
// (a temporary file in the target's folder). Returns 0, or the errno value of
// the failed rename. Every replacement that succeeds is counted. Writers
// that replace a file never rename on their own.
int replace_file(const fs::path& from, const fs::path& to);
// Whole-file replacements of this process so far.
std::uint64_t file_replacement_count();

// The one way a file's bytes are forced to the disk (fsync): 0, or the errno
// value of the failure. Every sync that succeeds is counted.
int sync_file(int fd);
// The same for the file's data only (fdatasync), for appended journal lines
// whose size is all the metadata that matters; counted with the syncs.
int sync_data(int fd);
// Syncs of this process so far.
std::uint64_t file_sync_count();
// Counts a sync made outside this layer (a database commit with full
// synchronous mode), so the benchmarks see every wait for the disk.
void count_file_sync();
// Files opened for reading through the file layer (the text readers here and
// the bounded JSON reader), counted for the benchmarks.
void count_file_read();
std::uint64_t file_read_count();

// The durable replace with a doubling back-off, for files another program
// picks up as soon as they appear (a request the expert advisor reads must
// never be seen half written): up to `attempts`
// tries of the temporary file `.<name>.<pid>.<epoch ns>.tmp`, pausing
// first_pause_s x 2^k after the k-th failure (0.15, 0.3, 0.6, 1.2 s for the
// defaults). False when every try failed; `last_error` (when given) then
// names the last operating-system error.
struct BackoffWrite {
  int attempts = 4;
  double first_pause_s = 0.15;
};
bool atomic_write_text_backoff(const fs::path& path, std::string_view text, const BackoffWrite& policy = {},
                               std::string* last_error = nullptr);

// Tolerant JSON reader: absent when missing, unreadable or not valid JSON.
std::optional<Json> read_json(const fs::path& path);
// Small writer: `<path>.tmp` (synced) then rename; errors swallowed, no
// lock. A failed write leaves the target as it was and no `<path>.tmp`.
void write_json_atomic(const fs::path& path, const Json& data);

// Test seam: replaces the rename step of replace_file (returns an errno
// value, 0 for success). nullptr restores the real rename.
using RenameHook = std::function<int(const fs::path& from, const fs::path& to)>;
void set_atomic_rename_hook(RenameHook hook);

// Moves a damaged file aside as `<stem>.corrupt.<epoch><suffix>`; returns the
// new path, or absent when the rename failed.
std::optional<fs::path> move_aside_corrupt(const fs::path& path);

}  // namespace pelmora::base
