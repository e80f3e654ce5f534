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
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/file_identity.hpp"
#include "base/json.hpp"

namespace pelmora::base {

class JsonFileMemo {
 public:
  explicit JsonFileMemo(std::size_t max_files = 8) : max_files_(max_files) {}

  // The kept value of `path` when `probe` (taken now) still shows the file it
  // came from; absent otherwise (read the file, then `keep_read`).
  std::optional<Json> find(const std::filesystem::path& path, const FileProbe& probe);
  // The value read from `path`, with the probe taken before the read: a file
  // replaced between the probe and the read is read again next time.
  void keep_read(const std::filesystem::path& path, const FileProbe& probe, const Json& value);
  // The value the owner has just written to `path` (probed after the write).
  void keep_written(const std::filesystem::path& path, const Json& value);
  void forget(const std::filesystem::path& path);
  void clear();

 private:
  struct Entry {
    std::string path;
    FileIdentity identity;
    bool written_here = false;
    Json value;
  };
  void keep(const std::filesystem::path& path, const FileIdentity& identity, bool written_here, const Json& value);

  std::size_t max_files_;
  std::mutex mu_;
  std::deque<Entry> entries_;
};

}  // namespace pelmora::base
