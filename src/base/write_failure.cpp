#include "base/write_failure.hpp"

#include <sys/statvfs.h>

namespace pelmora::base {

bool no_room_left(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  std::error_code ec;
  while (!at.empty() && !std::filesystem::exists(at, ec)) {
    if (at == at.parent_path()) return false;
    at = at.parent_path();
  }
  if (at.empty()) return false;
  struct statvfs fs {};
  if (::statvfs(at.c_str(), &fs) != 0) return false;
  // A file system without inode counts (some report 0 of 0) is judged by its blocks alone.
  const bool no_inodes = fs.f_files > 0 && fs.f_favail == 0;
  return fs.f_bavail == 0 || no_inodes;
}

}  // namespace pelmora::base
