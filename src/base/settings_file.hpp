#pragma once
// Settings and rule files (edited by hand or by the dashboard, read by many
// readers on every cycle: the rule files, the parameter files, the unified
// strategy state, a tenant's runtime state, the runbooks) parsed once while
// they are unchanged. One memo for the whole process, keyed by the file's
// path and limits, holds the file's identity (device, inode, size,
// modification time in nanoseconds), its bytes and the bounded reader's
// answer for them:
//   - a file with the identity it had when read, modified more than a second
//     away from now, is not read at all;
//   - any other file is read; the kept answer serves again when the bytes are
//     the very same (a rewrite in place within one tick of the file system's
//     clock may keep the identity), else the bytes are parsed anew, so an
//     edited file is seen by the very next read;
//   - a file this process has just replaced under the lock every writer of it
//     takes is kept as written (`keep_written_settings_file`), without reading
//     it back.
// Answers are shared and never change: a reader that changes the value copies
// it first. Thread-safe. The memo keeps the most recently used few dozen
// files; the oldest is dropped first.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/bounded_json.hpp"
#include "base/json.hpp"

namespace pelmora::base {

// A settings file as read: the bounded reader's answer (a missing file gives
// fault `missing`) and the bytes it came from (empty when none were read).
struct SettingsFile {
  BoundedJson parsed;
  std::string bytes;
  // The value when the file held a JSON map; null otherwise.
  const Json* object() const { return parsed.value && parsed.value->is_object() ? &*parsed.value : nullptr; }
  // Whole JSON that the reader refused for its shape alone (nested too deep,
  // too many keys or values, a string too long), not for being cut or
  // damaged: waiting for a writer to finish changes nothing.
  bool whole_past_limits() const;
};

// The file at `path` through the memo. Never null, never throws for bad input.
std::shared_ptr<const SettingsFile> read_settings_file(const std::filesystem::path& path,
                                                        const JsonLimits& limits = {});

// The bytes this process has just written to `path` by replacing the file,
// while it still holds the lock every writer of the file takes (so the
// identity probed now is the one the write gave): kept, with their reading,
// for later reads with `limits` without reading the file back. The bytes are
// parsed here (a small file): the kept answer is the one a reader of the
// file gets, whatever the written value held that its text does not show.
void keep_written_settings_file(const std::filesystem::path& path, const JsonLimits& limits, std::string bytes);

// Settings files whose bytes the memo read (each miss), in this process so
// far; the benchmarks print it per cycle.
std::uint64_t settings_file_read_count();
// Settings files the memo parsed (bytes it had not kept).
std::uint64_t settings_file_parse_count();

// Files kept now (never more than a few dozen).
std::size_t settings_files_kept();
// Forgets every kept file (tests).
void forget_settings_files();

}  // namespace pelmora::base
