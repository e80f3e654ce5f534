#pragma once
// A journal kept to a size: one JSON object per line (the one-line form,
// non-ASCII kept), and before an append would take the file past its limit
// the file is renamed to `<name>.1` (replacing the previous one) and a new
// file begun. At most about twice the limit stays on disk.

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "base/json.hpp"

namespace pelmora::base {

class BoundedJournal {
 public:
  BoundedJournal(std::filesystem::path path, std::uintmax_t max_bytes);

  // Appends one record as one line in one write, creating the folder when
  // needed; false when the write failed (nothing is thrown). Safe to call
  // from several threads; lines never interleave.
  bool append(const Json& record);

  const std::filesystem::path& path() const { return path_; }
  std::uintmax_t max_bytes() const { return max_bytes_; }
  // `<name>.1`, where the previous part of the journal goes.
  std::filesystem::path rotated_path() const;

 private:
  std::mutex mu_;
  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
};

}  // namespace pelmora::base
