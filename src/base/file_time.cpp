#include "base/file_time.hpp"

namespace pelmora::base {

namespace fs = std::filesystem;

std::optional<double> file_mtime_epoch(const fs::path& path) {
  std::error_code ec;
  auto ft = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(ft);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

std::optional<double> file_age_seconds(const fs::path& path) {
  auto m = file_mtime_epoch(path);
  if (!m) return std::nullopt;
  return now_epoch() - *m;
}

bool set_file_mtime(const fs::path& path, SysTime t) {
  std::error_code ec;
  auto ft = std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  fs::last_write_time(path, std::chrono::time_point_cast<fs::file_time_type::duration>(ft), ec);
  return !ec;
}

}  // namespace pelmora::base
