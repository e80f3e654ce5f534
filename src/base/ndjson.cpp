#include "base/ndjson.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/text.hpp"

namespace pelmora::base {

namespace {

// Writes all of `text` at the descriptor's position; false on a failed write.
bool ndjson_write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The whole content from the start; absent on a failed read.
std::optional<std::string> ndjson_read_all(int fd) {
  std::string data;
  char buf[65536];
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// How a journal's lock went: held, not to be had (a file system without
// locks: the journal is used without it, as before locks existed), or held
// elsewhere past the thread's bound on lock waits (the journal is left
// alone).
enum class JournalLock { held, unlocked, busy };

JournalLock lock_journal(int fd, const std::filesystem::path& path, bool shared) {
  try {
    lock_descriptor(fd, path, {.shared = shared});
    return JournalLock::held;
  } catch (const LockTimeout&) {
    return JournalLock::busy;
  } catch (const std::system_error&) {
    return JournalLock::unlocked;
  }
}

}  // namespace

bool append_journal_text(const std::filesystem::path& path, std::string_view text) {
  return append_journal_text(path, text, false);
}

bool append_journal_text(const std::filesystem::path& path, std::string_view text, bool synced) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // Read access lets the last byte be looked at; a file only writable is
  // appended to without that look.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const JournalLock lock = lock_journal(fd, path, false);
  if (lock == JournalLock::busy) {
    ::close(fd);
    return false;
  }
  const bool locked = lock == JournalLock::held;
  // A line left unfinished by an earlier writer (killed half-way) is closed
  // first, so the new lines stand whole on their own.
  std::string whole;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    whole.reserve(text.size() + 1);
    whole.push_back('\n');
    whole.append(text);
    text = whole;
  }
  // All or nothing: a write cut short (a full disk) is taken back.
  bool ok = append_whole(fd, text) == 0;
  if (ok && synced) ok = sync_data(fd) == 0;
  if (locked) ::flock(fd, LOCK_UN);
  ::close(fd);
  return ok;
}

void append_ndjson(const std::filesystem::path& path, const Json& record) {
  try {
    append_ndjson_line(path, dump_line(record));
  } catch (...) {
    // Silent by design: a record that cannot be written is lost without a report.
  }
}

void append_ndjson_line(const std::filesystem::path& path, std::string_view line) {
  try {
    std::string text(line);
    text += '\n';
    append_journal_text(path, text);
  } catch (...) {
    // Silent by design: an append that cannot open or write the journal is
    // lost without a report; a journal never stops its writer.
  }
}

bool append_ndjson_synced(const std::filesystem::path& path, const Json& record) {
  try {
    return append_journal_text(path, dump_line(record) + "\n", true);
  } catch (...) {
    return false;
  }
}

bool trim_journal_lines(const std::filesystem::path& path, std::size_t max_lines) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool cut = false;
  if (::flock(fd, LOCK_EX) == 0) {
    if (auto data = ndjson_read_all(fd)) {
      // Line starts; a final line feed closes the last line.
      std::vector<std::size_t> starts;
      for (std::size_t i = 0; i < data->size(); ++i)
        if (i == 0 || (*data)[i - 1] == '\n') starts.push_back(i);
      if (starts.size() > max_lines) {
        std::string kept;
        kept.reserve(data->size() - starts[starts.size() - max_lines]);
        for (std::size_t k = starts.size() - max_lines; k < starts.size(); ++k) {
          const std::size_t from = starts[k];
          const std::size_t to = k + 1 < starts.size() ? starts[k + 1] : data->size();
          std::string_view line(data->data() + from, to - from);
          if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
          kept.append(line);
          kept.push_back('\n');
        }
        if (::lseek(fd, 0, SEEK_SET) == 0 && ndjson_write_all(fd, kept) &&
            ::ftruncate(fd, static_cast<off_t>(kept.size())) == 0) {
          sync_file(fd);
          cut = true;
        }
      }
    }
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return cut;
}

bool rewrite_journal(const std::filesystem::path& path,
                     const std::function<std::optional<std::string>(const std::string& current)>& rewrite) {
  bool declined = false;
  const bool done = edit_journal(path, [&](const std::string& current) {
    std::optional<std::string> next = rewrite(current);
    if (!next) {
      declined = true;
      return JournalEdit::leave_as_is();
    }
    return JournalEdit::rewrite_to(std::move(*next));
  });
  return done && !declined;
}

bool edit_journal(const std::filesystem::path& path, const std::function<JournalEdit(const std::string& current)>& decide) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct Held {
    int fd;
    bool locked;
    ~Held() {
      if (locked) ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } held{fd, lock_journal(fd, path, false) == JournalLock::held};
  if (!held.locked) return false;
  auto data = ndjson_read_all(fd);
  if (!data) return false;
  const JournalEdit edit = decide(*data);
  switch (edit.kind) {
    case JournalEdit::Kind::leave:
      return true;
    case JournalEdit::Kind::append: {
      if (edit.text.empty()) return true;
      std::string text = edit.text;
      if (!data->empty() && data->back() != '\n') text.insert(text.begin(), '\n');
      if (::lseek(fd, 0, SEEK_END) < 0) return false;
      return append_whole(fd, text) == 0 && sync_data(fd) == 0;
    }
    case JournalEdit::Kind::rewrite:
      if (::lseek(fd, 0, SEEK_SET) != 0 || !ndjson_write_all(fd, edit.text) ||
          ::ftruncate(fd, static_cast<off_t>(edit.text.size())) != 0)
        return false;
      return sync_file(fd) == 0;
  }
  return false;
}

std::vector<Json> read_ndjson(const std::filesystem::path& path) {
  std::vector<Json> out;
  // Opened without blocking and read only from a regular file: a named pipe
  // in the journal's place reads as an empty journal.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  // A lock held elsewhere past the thread's bound on lock waits: read without it
  // (a line being written shows as an unfinished line and is skipped).
  const bool locked = lock_journal(fd, path, true) == JournalLock::held;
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

std::filesystem::path ndjson_lock_path(const std::filesystem::path& path) { return companion_lock_path(path); }

}  // namespace pelmora::base
