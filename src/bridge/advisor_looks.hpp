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
// AdvisorFileMemo is base::DerivedFileMemo fed with the look the caller
// has just taken (one `stat` instead of two) and, within a cycle, the
// cycle's shared bytes.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/file_identity.hpp"
#include "base/file_io.hpp"
#include "base/file_memo.hpp"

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
      : memo_(max_files, shared_across_files ? base::SameBytes::shared_across_files : base::SameBytes::per_file),
        reads_(reads) {}

  template <class Derive>
  std::shared_ptr<const T> get(const std::filesystem::path& path, const base::FileProbe& probe, Derive&& derive,
                               std::uintmax_t max_bytes = std::numeric_limits<std::uintmax_t>::max()) {
    return memo_.get_probed(
        path, probe,
        [&]() -> std::shared_ptr<const std::string> {
          if (reads_ == ReadsInCycle::shared) return read_advisor_file(path);
          std::optional<std::string> text = base::read_text(path);
          return text ? std::make_shared<const std::string>(std::move(*text)) : nullptr;
        },
        std::forward<Derive>(derive), max_bytes);
  }

  void clear() { memo_.clear(); }

 private:
  base::DerivedFileMemo<T> memo_;
  ReadsInCycle reads_;
};

}  // namespace pelmora::bridge
