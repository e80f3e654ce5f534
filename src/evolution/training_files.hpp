#pragma once
// The file forms the training, the quality gate and the training audit
// share: their folders, the writer of their JSON files and the tolerant
// readers of files another process may have left damaged.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace pelmora::evolution {

namespace fs = std::filesystem;

// `<data>/offline` of the storage root: the training's default folder.
fs::path default_training_dir();
// `<app>/data/offline` of the application folder: the gate's and the
// audit's view of the training files.
fs::path app_training_dir();

// A copy in which every number JSON cannot hold (NaN, infinities) is written
// as its text ("nan", "inf", "-inf").
Json json_holdable(const Json& value);

// Writes JSON (two-space indentation, non-ASCII kept, json_holdable) by
// replacing the file: up to 5 attempts, 0.05 x 2^k s apart. False when every
// attempt failed; the old file then stays whole.
bool write_training_json(const fs::path& path, const Json& data);

// The file's JSON object, or {} when it is missing, damaged, too large or
// not an object. A read that fails for a file-system reason is tried up to
// 5 times, 0.05 x 2^k s apart, before it counts as empty.
Json read_object_or_empty(const fs::path& path);
// The same, but absent (instead of {}) when the file is missing or holds no
// JSON object.
std::optional<Json> read_object(const fs::path& path);

// A `last_updated` stamp as local time: its first 19 characters as
// YYYY-MM-DDTHH:MM:SS, else its first 10 as YYYY-MM-DD; absent when neither
// reads.
std::optional<base::SysTime> parse_local_stamp(std::string_view text);
// Whole days from `then` to `now`, rounded down.
long long whole_days_between(base::SysTime then, base::SysTime now);

}  // namespace pelmora::evolution
