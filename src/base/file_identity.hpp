#pragma once
// Who a file is, to reuse what was read from it while it stays the same
// file: device, inode, size and modification time in nanoseconds. A file
// replaced through the atomic writer always gets a new inode; one rewritten
// in place a new size or modification time, except within one tick of the
// file system's coarse clock, which is why only a settled file (modified more
// than a second ago) may be trusted without reading it (as git treats racily
// clean files).

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace pelmora::base {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What `stat` says of a path: the identity, or that nothing is there
// (`missing`), or neither (another failure: the caller reads and sees).
struct FileProbe {
  std::optional<FileIdentity> identity;
  bool missing = false;
  bool regular = false;  // a regular file (links followed)
  bool folder = false;   // a folder (links followed)
};
FileProbe probe_file(const std::filesystem::path& path);

// The identity of an open file; absent when `fstat` fails.
std::optional<FileIdentity> identity_of_open_file(int fd);

// True when the file was last modified more than a second away from now
// (real time, either way), so an unchanged identity means unchanged bytes.
bool identity_settled(const FileIdentity& id);

}  // namespace pelmora::base
