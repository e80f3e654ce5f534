#pragma once
// A file the engine could not write: a fault of the moment (a full disk, a
// folder that refuses writes), never one of the engine. A writer whose caller
// cannot go on without the file throws WriteFailure; a loop that must live
// through the moment (the trading daemon) catches it, refuses what needs the
// file and tries again later.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace pelmora::base {

class WriteFailure : public std::runtime_error {
 public:
  WriteFailure(std::filesystem::path file, const std::string& message)
      : std::runtime_error(message), file_(std::move(file)) {}
  const std::filesystem::path& file() const noexcept { return file_; }

 private:
  std::filesystem::path file_;
};

// True when the file system holding `path` (or its nearest existing folder)
// has no room left for an ordinary writer: no free block or no free inode.
// False when it cannot be asked.
bool no_room_left(const std::filesystem::path& path);

}  // namespace pelmora::base
