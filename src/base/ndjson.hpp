#pragma once
// Journals: one JSON object per line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/json.hpp"

namespace pelmora::base {

// Appends one record as one line under an exclusive lock on the journal file
// itself; without the lock when it cannot be taken. Errors are swallowed.
void append_ndjson(const std::filesystem::path& path, const Json& record);

// Every parsable line in file order, under a shared lock; blank and invalid
// lines are skipped; a missing or unreadable file gives an empty list.
std::vector<Json> read_ndjson(const std::filesystem::path& path);

// Keeps a journal bounded: once the file is larger than `max_bytes` it is
// replaced (atomically) by its last `max_lines` lines. True when it was cut.
// A file that cannot be read or written is left as it is; nothing throws.
bool trim_journal_tail(const std::filesystem::path& path, std::uintmax_t max_bytes, std::size_t max_lines);

// The companion lock file of a journal: its full name plus ".lock".
std::filesystem::path ndjson_lock_path(const std::filesystem::path& path);

}  // namespace pelmora::base
