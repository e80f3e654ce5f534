#include "base/bounded_journal.hpp"

#include "base/file_io.hpp"

namespace pelmora::base {

BoundedJournal::BoundedJournal(std::filesystem::path path, std::uintmax_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

std::filesystem::path BoundedJournal::rotated_path() const {
  std::filesystem::path p = path_;
  p += ".1";
  return p;
}

bool BoundedJournal::append(const Json& record) {
  std::string line;
  try {
    line = dump_line(record) + "\n";
  } catch (const std::exception&) {
    // A record that cannot be written as JSON is refused; the caller is told.
    return false;
  }
  std::lock_guard lk(mu_);
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  std::uintmax_t size = std::filesystem::file_size(path_, ec);
  if (!ec && size > 0 && size + line.size() > max_bytes_) {
    // A failed rename leaves the file growing rather than losing a line.
    std::filesystem::rename(path_, rotated_path(), ec);
  }
  return append_text(path_, line);
}

}  // namespace pelmora::base
