#pragma once
// The dashboard's small file services: the atomic JSON write that also
// sweeps its own old temporary files, the NDJSON append, and the start-up
// trace `logs/startup_trace.log`.

#include <filesystem>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

// Temporary files of an interrupted write older than this are swept.
inline constexpr double kStaleTempFileS = 120.0;

// Replaces `path` atomically with the JSON (two-space indentation, non-ASCII
// kept), then deletes, in its folder, the temporary files of earlier writes
// of that file ("<name>.*.tmp" and ".<name>.*.tmp") last modified more than
// 120 s ago. Returns the path. Throws std::runtime_error when the write
// fails (the old file stays whole); sweep errors are ignored.
fs::path write_json_atomic(const fs::path& path, const Json& payload);

// Appends the payload as one JSON line (non-ASCII kept) in one write,
// creating the folders. Throws std::runtime_error when it cannot.
void append_ndjson_line(const fs::path& path, const Json& payload);

// Appends {ts, pid, stage, meta} to `logs/startup_trace.log` of the storage
// root (`meta` only when not empty); `ts` is UTC ISO 8601 with microseconds
// and "+00:00". Never fails.
void append_startup_trace(std::string_view stage, const Json& meta = Json::object());

}  // namespace pelmora::dashboard
