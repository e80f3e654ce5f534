#pragma once
// One look at a file per FileLookScope round for the readers that ask
// `stat` about the same file several times a cycle (settings and rule files,
// the parameter files, the decision contract, the runtime board, the
// terminal's folders).
//
// Within an open scope the first look at a path is kept for the round and
// handed to every later look of the same round; a new round looks again, so
// what another process changed is seen by the next cycle at the latest.
// Outside any scope every call looks. This process's own whole-file writes
// through base (replace_file and the writers built on it, write_text,
// move_aside_corrupt) drop the kept look of their path, so the next look
// after an own write is a fresh one; a writer that changes a file any other
// way calls `renew_file_look`. Appends are not seen: no reader of this table
// reads a journal.
//
// Bound: at most kFileLooksPerRound paths are kept (the oldest look is
// dropped first); a change of round drops them all. Thread-safe: the cycle's
// workers share the round's looks.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/file_identity.hpp"

namespace pelmora::base {

inline constexpr std::size_t kFileLooksPerRound = 64;

// What `stat` says of `path`, once per round (see above).
FileProbe look_at_file(const std::filesystem::path& path);

// Whether `path` is a folder (links followed). Only a folder found is kept
// for the round: a path found missing, or not a folder, is looked at again
// on the next call, so a folder this process makes is seen at once.
bool look_at_folder(const std::filesystem::path& path);

// Drops the round's look of `path`: the next look asks `stat` again.
void renew_file_look(const std::filesystem::path& path);

// Calls to `stat` the table made in this process so far (tests, benches).
std::uint64_t file_look_stat_count();

}  // namespace pelmora::base
