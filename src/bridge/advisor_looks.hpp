#pragma once
// The advisor's status and snapshot files as the engine's readers look at
// them: several readers of one decision cycle (the live source, the bar
// feed, the position view) ask `stat` about the same few paths. Within an
// open base::FileLookScope each path is looked at once: the look taken
// first in the round answers every later asker of the same round, and the
// next round looks again, so what the advisor changed, created or removed
// is seen by the next cycle at the latest. Outside any scope every look
// asks the file system. The engine's own change to such a file (removing a
// stale snapshot) drops its look at once.
//
// AdvisorFileMemo keeps what a pure function derived from a file's bytes,
// as base::DerivedFileMemo does, for a caller that has just taken the look
// itself (one `stat` instead of two).

#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/file_identity.hpp"
#include "base/file_io.hpp"

namespace pelmora::bridge {

// What `stat` says of `path`; within an open base::FileLookScope, the look
// taken of it earlier in the same scope. At most a few dozen paths are
// kept, and only those of the open round.
base::FileProbe look_advisor_file(const std::filesystem::path& path);
// The whole bytes of `path` (read as base::read_text reads); within an
// open base::FileLookScope, the bytes read of it earlier in the same scope,
// shared by every reader (not within a base::StatedBoundReads scope, whose
// reads are its own). Null when the file cannot be read.
std::shared_ptr<const std::string> read_advisor_file(const std::filesystem::path& path);
// Drops the round's look at `path` and its bytes (after the engine changed
// or removed it).
void forget_advisor_look(const std::filesystem::path& path);

// A value derived by a pure function from the bytes of an advisor file,
// kept per path (at most `max_files`, the oldest dropped first) and handed
// out again while the file is the same: a settled file (see
// base::identity_settled) with the identity `probe` shows is not read at
// all; any other file is read, and the kept value serves again only for the
// very same bytes. `probe` is the caller's look, taken before the read: a
// file replaced in between is read again next time. A file missing, not
// readable, or larger than `max_bytes` (nothing of it is then read) gives
// null and is forgotten. With `shared_across_files` (a derivation of the
// bytes alone, never of the path) a file holding the very bytes another
// kept file holds takes that file's value without deriving it again. With
// `ReadsInCycle::own` every read asks the file (for a reader that must see
// what the advisor did a moment ago, as the position view confirming an
// order or a close); with `shared` a read within a cycle takes the cycle's
// bytes (read_advisor_file).
enum class ReadsInCycle { shared, own };

template <class T>
class AdvisorFileMemo {
 public:
  explicit AdvisorFileMemo(std::size_t max_files = 8, bool shared_across_files = false,
                           ReadsInCycle reads = ReadsInCycle::shared)
      : max_files_(max_files), shared_across_files_(shared_across_files), reads_(reads) {}

  template <class Derive>
  std::shared_ptr<const T> get(const std::filesystem::path& path, const base::FileProbe& probe, Derive&& derive,
                               std::uintmax_t max_bytes = std::numeric_limits<std::uintmax_t>::max()) {
    const std::string key = path.string();
    if (!probe.identity || static_cast<std::uintmax_t>(probe.identity->size) > max_bytes) {
      forget(key);
      return nullptr;
    }
    {
      std::lock_guard lk(mu_);
      if (Entry* e = find_locked(key); e && e->identity == *probe.identity && base::identity_settled(e->identity))
        return e->value;
    }
    // A file that grew past the limit while it was read is refused as well.
    std::shared_ptr<const std::string> bytes;
    if (reads_ == ReadsInCycle::shared) {
      bytes = read_advisor_file(path);
    } else if (std::optional<std::string> text = base::read_text(path)) {
      bytes = std::make_shared<const std::string>(std::move(*text));
    }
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
      if (shared_across_files_) {
        for (const Entry& e : entries_) {
          if (same(e)) {
            value = e.value;
            break;
          }
        }
      }
    }
    if (!value) value = std::make_shared<const T>(derive(*bytes));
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
    base::FileIdentity identity;
    std::shared_ptr<const std::string> bytes;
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
  bool shared_across_files_;
  ReadsInCycle reads_;
  std::mutex mu_;
  std::deque<Entry> entries_;
};

}  // namespace pelmora::bridge
