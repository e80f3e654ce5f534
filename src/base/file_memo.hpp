#pragma once
// What the one owner of a file last read from it or wrote to it, kept in
// memory and handed out again while the file keeps its identity (device,
// inode, size, modification time), so a file the engine rewrites every cycle
// is parsed again only when someone else changed it.
//
// A value the owner wrote itself is trusted as soon as the file still has
// the identity it had right after the write (the write replaced the file, so
// the inode is new). A value read from a file someone else wrote is trusted
// only once that file has settled (modified more than a second ago): an
// in-place rewrite within one tick of the file system's clock may keep size
// and time. Each memo keeps a few files (one per root the process uses); the
// oldest is dropped first.

#include <cstddef>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/file_identity.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"

namespace pelmora::base {

// One look at a file per decision cycle. While a scope is open (the decision
// cycle opens one; scopes nest), a JsonFileMemo's `probe` of a path gives
// the look the memo took or made of it earlier in the same scope instead of
// asking the file system again, and folders made for the scope are not
// looked at again (core::get_logs_dir and its kind). Each new outermost scope
// looks again, so what another process changed, created or removed is seen
// by the next cycle at the latest. Outside any scope every probe looks.
// Process-wide and thread-safe: the cycle's workers share its looks.
class FileLookScope {
 public:
  FileLookScope();
  ~FileLookScope();
  FileLookScope(const FileLookScope&) = delete;
  FileLookScope& operator=(const FileLookScope&) = delete;
};
// The number of the open outermost scope (a new one each time); 0 when no
// scope is open.
std::uint64_t file_look_round();

class JsonFileMemo {
 public:
  explicit JsonFileMemo(std::size_t max_files = 8) : max_files_(max_files) {}

  // The kept value of `path` when `probe` (taken now) still shows the file it
  // came from; absent otherwise (read the file, then `keep_read`).
  std::optional<Json> find(const std::filesystem::path& path, const FileProbe& probe);
  // The same without a copy: the kept value is shared, never changed in
  // place (a later keep replaces it), so a reader may hold it as long as it
  // likes; null when `find` would give nothing.
  std::shared_ptr<const Json> find_shared(const std::filesystem::path& path, const FileProbe& probe);
  // The kept value handed over for a change, when `find` would give it: the
  // memo forgets it (the caller writes the changed value and keeps that, or
  // gives this one back unchanged with `give_back`). Moved out, not copied,
  // unless a reader still shares it.
  struct Taken {
    Json value;
    FileIdentity identity;
    bool written_here = false;
  };
  std::optional<Taken> take(const std::filesystem::path& path, const FileProbe& probe);
  // A taken value that was not changed, kept again as it was (when the file
  // still has the identity it was taken with).
  void give_back(const std::filesystem::path& path, Taken&& taken);
  // The value read from `path`, with the probe taken before the read: a file
  // replaced between the probe and the read is read again next time.
  void keep_read(const std::filesystem::path& path, const FileProbe& probe, const Json& value);
  // The value the owner has just written to `path` (probed after the write);
  // a moved value is kept without a copy.
  void keep_written(const std::filesystem::path& path, const Json& value);
  void keep_written(const std::filesystem::path& path, Json&& value);
  // The same with the probe the caller took right after its write (one
  // probe for several memos of one file).
  void keep_written(const std::filesystem::path& path, const FileProbe& after_write, Json&& value);
  // What `stat` says of `path` now; within an open FileLookScope, the look
  // this memo took of it there (by `probe`, `keep_read` or `keep_written`),
  // so the memo's file is looked at once per cycle however many readers ask.
  // A file found missing drops its kept value. The owner's own writes go
  // through `keep_written` (or `forget`), which renew the look.
  FileProbe probe(const std::filesystem::path& path);
  // A fresh probe whatever the scope's look, noted as the new look: for a
  // read that a change is made from under the file's lock.
  FileProbe look_again(const std::filesystem::path& path);
  void forget(const std::filesystem::path& path);
  void clear();

 private:
  struct Look {
    std::string path;
    FileProbe probe;
    std::uint64_t round = 0;
  };
  // Notes `probe` as the look at `key` in `round` (when a scope is open);
  // looks of earlier rounds are dropped, at most `max_files_` are kept.
  void note_look_locked(const std::string& key, const FileProbe& probe, std::uint64_t round);
  struct Entry {
    std::string path;
    FileIdentity identity;
    bool written_here = false;
    std::shared_ptr<Json> value;
  };
  // The entry of `key` when `probe` still shows its file (a stale one is dropped).
  std::deque<Entry>::iterator valid_locked(const std::string& key, const FileProbe& probe);
  void keep(const std::filesystem::path& path, const FileIdentity& identity, bool written_here,
            std::shared_ptr<Json> value);

  std::size_t max_files_;
  std::mutex mu_;
  std::deque<Entry> entries_;
  std::deque<Look> looks_;
};

// What this process last wrote to each of a few files: the bytes, whether
// they were synced, and the file's identity right after the write. A rewrite
// of the very same bytes to a file that still has that identity (nobody
// replaced or touched it since: a replacement always brings a new inode)
// would change nothing on disk, and is skipped; a rewrite that asks for a
// sync is skipped only when the bytes were synced when written. (A rewrite
// in place by another program to the same size within one tick of the file
// system's clock keeps the identity: meant for files every writer replaces.)
class WrittenFileMemo {
 public:
  explicit WrittenFileMemo(std::size_t max_files = 8) : max_files_(max_files) {}

  // True when `path` still is the file this process last wrote with exactly
  // `text`, at least as durably as `durability` asks.
  bool holds(const std::filesystem::path& path, std::string_view text, Durability durability);
  // The bytes this process has just written to `path` (probed now).
  void keep(const std::filesystem::path& path, std::string_view text, Durability durability);
  void forget(const std::filesystem::path& path);

 private:
  struct Entry {
    std::string path;
    FileIdentity identity;
    std::string bytes;
    bool synced = false;
  };
  std::size_t max_files_;
  std::mutex mu_;
  std::deque<Entry> entries_;
};

// replace_whole_file, unless `memo` shows the file already holds `text` as
// this process wrote it (true then, the file untouched); the written bytes
// are kept in `memo`, a failed write forgets them.
bool replace_whole_file_unless_held(WrittenFileMemo& memo, const std::filesystem::path& path, std::string_view text,
                                    Durability durability, unsigned mode = 0644);

// A value derived by a pure function from the bytes of a file someone else
// writes (the advisor's status and snapshot files), kept per path and handed
// out again while the file is the same: a settled file with an unchanged
// identity is not read at all; any other file is read, and the kept value
// serves again only when the bytes are the very same, so a file that changed
// without changing its identity never hands out what another content gave.
// A file that cannot be read, or holds more than `max_bytes` bytes (nothing
// of it is then read), gives null and forgets the path. With
// `SameBytes::shared_across_files` (for a derivation that depends on the bytes
// alone, never on the path) a file holding the very bytes another kept file
// holds takes that file's value without deriving it again.
enum class SameBytes { per_file, shared_across_files };

template <class T>
class DerivedFileMemo {
 public:
  explicit DerivedFileMemo(std::size_t max_files = 8, SameBytes same_bytes = SameBytes::per_file)
      : max_files_(max_files), same_bytes_(same_bytes) {}

  template <class Derive>
  std::shared_ptr<const T> get(const std::filesystem::path& path, Derive&& derive,
                               std::uintmax_t max_bytes = std::numeric_limits<std::uintmax_t>::max()) {
    // Probed before the read: a file replaced in between is read again.
    const FileProbe probe = probe_file(path);
    return get_probed(
        path, probe,
        [&]() -> std::shared_ptr<const std::string> {
          std::optional<std::string> read = read_text_capped(path, max_bytes);
          return read ? std::make_shared<const std::string>(std::move(*read)) : nullptr;
        },
        std::forward<Derive>(derive), max_bytes);
  }

  // The same with the caller's look at the file (`probe`, taken before the
  // read) and its way to the bytes (`read`: null when they cannot be had),
  // for a caller that has looked already or shares the bytes of a cycle.
  template <class Read, class Derive>
  std::shared_ptr<const T> get_probed(const std::filesystem::path& path, const FileProbe& probe, Read&& read,
                                      Derive&& derive,
                                      std::uintmax_t max_bytes = std::numeric_limits<std::uintmax_t>::max()) {
    const std::string key = path.string();
    if (!probe.identity || static_cast<std::uintmax_t>(probe.identity->size) > max_bytes) {
      forget(key);
      return nullptr;
    }
    {
      std::lock_guard lk(mu_);
      if (Entry* e = find_locked(key); e && e->identity == *probe.identity && identity_settled(e->identity))
        return e->value;
    }
    // A file that grew past the limit while it was read is refused as well.
    std::shared_ptr<const std::string> bytes = read();
    if (!bytes || static_cast<std::uintmax_t>(bytes->size()) > max_bytes) {
      forget(key);
      return nullptr;
    }
    const auto same = [&](const Entry& e) { return e.bytes == bytes || *e.bytes == *bytes; };
    std::shared_ptr<const T> value;
    {
      std::lock_guard lk(mu_);
      if (Entry* e = find_locked(key); e && same(*e)) {
        e->identity = *probe.identity;
        return e->value;
      }
      if (same_bytes_ == SameBytes::shared_across_files) {
        for (const Entry& e : entries_) {
          if (same(e)) {
            value = e.value;
            break;
          }
        }
      }
    }
    if (!value) value = std::make_shared<const T>(derive(static_cast<const std::string&>(*bytes)));
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == key; });
    entries_.push_back(Entry{key, *probe.identity, std::move(bytes), value});
    while (entries_.size() > max_files_) entries_.pop_front();
    return value;
  }

  void clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    std::string path;
    FileIdentity identity;
    std::shared_ptr<const std::string> bytes;  // never null
    std::shared_ptr<const T> value;
  };
  Entry* find_locked(const std::string& key) {
    for (auto& e : entries_)
      if (e.path == key) return &e;
    return nullptr;
  }
  void forget(const std::string& key) {
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == key; });
  }

  std::size_t max_files_;
  SameBytes same_bytes_;
  std::mutex mu_;
  std::deque<Entry> entries_;
};

}  // namespace pelmora::base
