#include "base/ndjson.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.hpp"
#include "base/text.hpp"

namespace pelmora::base {

void append_ndjson(const std::filesystem::path& path, const Json& record) {
  try {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::string line = dump_line(record) + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool locked = ::flock(fd, LOCK_EX) == 0;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (locked) ::flock(fd, LOCK_UN);
    ::close(fd);
  } catch (...) {
    // Silent by design: an append that cannot open or write the journal is
    // lost without a report; a journal never stops its writer.
  }
}

std::vector<Json> read_ndjson(const std::filesystem::path& path) {
  std::vector<Json> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  bool locked = ::flock(fd, LOCK_SH) == 0;
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      data.clear();
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (locked) ::flock(fd, LOCK_UN);
  ::close(fd);
  for (const auto& raw : split(data, '\n')) {
    std::string line = trim(raw);
    if (line.empty()) continue;
    if (auto j = parse_json(line)) out.push_back(std::move(*j));
  }
  return out;
}

bool trim_journal_tail(const std::filesystem::path& path, std::uintmax_t max_bytes, std::size_t max_lines) {
  try {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size <= max_bytes) return false;
    auto text = read_text(path);
    if (!text) return false;
    // Walk back from the end over `max_lines` line breaks (a final newline
    // closes the last line and does not start another).
    std::string_view sv = *text;
    std::size_t end = sv.size();
    if (end > 0 && sv[end - 1] == '\n') --end;
    std::size_t start = 0;
    std::size_t seen = 0;
    for (std::size_t i = end; i > 0; --i) {
      if (sv[i - 1] == '\n' && ++seen == max_lines) {
        start = i;
        break;
      }
    }
    if (max_lines == 0) start = sv.size();
    std::string out(sv.substr(start));
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    return atomic_write_text(path, out);
  } catch (...) {
    return false;  // the journal stays as it is; the next append tries again
  }
}

std::filesystem::path ndjson_lock_path(const std::filesystem::path& path) {
  auto p = path;
  p += ".lock";
  return p;
}

}  // namespace pelmora::base
