#include "base/ndjson.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/stated_bounds.hpp"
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

namespace {

// Takes the exclusive lock of an open journal, waiting at most `wait_s`
// seconds (a negative wait waits as the system's lock does), and never past
// this thread's bound on lock waits (base/file_lock.hpp).
JournalLock lock_journal_within(int fd, const std::filesystem::path& path, double wait_s) {
  try {
    lock_descriptor(fd, path, {.shared = false, .blocking = wait_s < 0, .timeout = wait_s < 0 ? 0.0 : wait_s});
    return JournalLock::held;
  } catch (const LockTimeout&) {
    return JournalLock::busy;
  } catch (const std::system_error&) {
    return JournalLock::unlocked;
  }
}

// The live file of a journal, open for appending; `locked` when its
// exclusive lock is held. A file renamed away by a rotation between the
// open and the lock is let go and the live file opened again, so an append
// always lands in the file that bears the journal's name.
struct LiveJournal {
  int fd = -1;
  bool locked = false;
  bool busy = false;  // the lock stayed held elsewhere past the wait
  LiveJournal() = default;
  LiveJournal(const LiveJournal&) = delete;
  LiveJournal& operator=(const LiveJournal&) = delete;
  ~LiveJournal() {
    if (fd < 0) return;
    if (locked) ::flock(fd, LOCK_UN);
    ::close(fd);
  }
};

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat open_st {}, named_st {};
  if (::fstat(fd, &open_st) != 0 || ::stat(path.c_str(), &named_st) != 0) return false;
  return open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

void open_live_journal(const std::filesystem::path& path, double lock_wait_s, LiveJournal& live) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Read access lets the last byte be looked at; a file only writable is
    // appended to without that look. Opened without blocking: a named pipe
    // in the journal's place fails at once.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return;
    }
    const JournalLock lock = lock_journal_within(fd, path, lock_wait_s);
    if (lock == JournalLock::busy && lock_wait_s < 0) {
      // Held elsewhere past this thread's bound on lock waits (a thread
      // that answers requests): the journal is left alone.
      ::close(fd);
      live.busy = true;
      return;
    }
    // A wait the caller chose that ran out: on without the lock.
    live.fd = fd;
    live.busy = lock == JournalLock::busy;
    live.locked = lock == JournalLock::held;
    if (!live.locked || same_file(fd, path)) return;
    // Rotated meanwhile: the name now belongs to a new live file.
    ::flock(fd, LOCK_UN);
    ::close(fd);
    live.fd = -1;
    live.locked = false;
  }
}

// Appends under the journal's lock when it is held; the caller's file.
bool append_to_live(int fd, std::string_view text, bool synced) {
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
  return ok;
}

JournalRotation rotate_locked(const std::filesystem::path& path, int fd, const JournalBound& bound);

}  // namespace

bool append_journal_text(const std::filesystem::path& path, std::string_view text, bool synced) {
  return append_journal_text(path, text, kAnyJournalBound, JournalAppend{.synced = synced});
}

bool append_journal_text(const std::filesystem::path& path, std::string_view text, const JournalBound& bound,
                         const JournalAppend& how) {
  LiveJournal live;
  try {
    open_live_journal(path, how.lock_wait_s, live);
  } catch (...) {
    return false;
  }
  if (live.fd < 0) return false;
  if (!append_to_live(live.fd, text, how.synced)) return false;
  if (live.locked && bound.max_bytes > 0) {
    struct stat st {};
    if (::fstat(live.fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > bound.max_bytes) {
      try {
        rotate_locked(path, live.fd, bound);
      } catch (...) {
        // The journal keeps growing past its bound for now; the next append
        // rotates it.
      }
    }
  }
  return true;
}

bool append_ndjson(const std::filesystem::path& path, const Json& record, const JournalBound& bound,
                   const JournalAppend& how) {
  try {
    return append_journal_text(path, dump_line(record) + "\n", bound, how);
  } catch (...) {
    return false;
  }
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
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      refuse_past_stated_bound(path, static_cast<std::uintmax_t>(st.st_size))) {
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

namespace {

// The last `max_bytes` of an open file from its first whole line on, cut to
// its last `max_lines` lines (0: all), every line ended by a line feed.
std::optional<std::string> tail_of(int fd, std::uintmax_t max_bytes, std::size_t max_lines) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  const std::uintmax_t from = size > max_bytes ? size - max_bytes : 0;
  std::string data(static_cast<std::size_t>(size - from), '\0');
  std::size_t used = 0;
  while (used < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + used, data.size() - used, static_cast<off_t>(from + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  std::size_t start = 0;
  if (from > 0) {
    // The first line is whole only when the byte before it ends a line.
    char before = '\0';
    if (::pread(fd, &before, 1, static_cast<off_t>(from - 1)) != 1) return std::nullopt;
    if (before != '\n') {
      const auto nl = data.find('\n');
      start = nl == std::string::npos ? data.size() : nl + 1;
    }
  }
  std::string_view kept(data);
  kept.remove_prefix(start);
  if (max_lines > 0) {
    // Walk back over `max_lines` line ends (a final line feed closes the last
    // line and starts no other).
    std::size_t end = kept.size();
    if (end > 0 && kept[end - 1] == '\n') --end;
    std::size_t seen = 0;
    for (std::size_t i = end; i > 0; --i) {
      if (kept[i - 1] == '\n' && ++seen == max_lines) {
        kept.remove_prefix(i);
        break;
      }
    }
  }
  std::string out(kept);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out;
}

std::string part_name(const std::filesystem::path& path, std::size_t n) {
  return path.filename().string() + "." + std::to_string(n);
}

// `<stem>.` and `.<ext>` of a stamped part's name.
std::pair<std::string, std::string> stamped_affixes(const std::filesystem::path& path) {
  return {path.stem().string() + ".", path.extension().string()};
}

double mtime_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0.0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Moves the live file (or, when it is oversized, its bounded tail) to `to`.
JournalRotation move_live(const std::filesystem::path& path, int fd, const JournalBound& bound,
                          const std::filesystem::path& to) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return JournalRotation::failed;
  if (static_cast<std::uintmax_t>(st.st_size) <= 2 * bound.max_bytes) {
    if (::rename(path.c_str(), to.c_str()) != 0) return JournalRotation::failed;
    return JournalRotation::rotated;
  }
  auto tail = tail_of(fd, bound.max_bytes, bound.max_lines);
  if (!tail || !publish_view_text(to, *tail)) return JournalRotation::failed;
  if (::unlink(path.c_str()) != 0) return JournalRotation::failed;
  return JournalRotation::cut;
}

// Replaces the live file by its own bounded tail.
JournalRotation cut_live(const std::filesystem::path& path, int fd, const JournalBound& bound) {
  auto tail = tail_of(fd, bound.kept_bytes(), bound.max_lines);
  if (!tail) return JournalRotation::failed;
  // Renamed over the live file while its lock is held: appenders waiting for
  // the lock find the name taken by the new file and open that.
  return publish_view_text(path, *tail) ? JournalRotation::cut : JournalRotation::failed;
}

JournalRotation rotate_locked(const std::filesystem::path& path, int fd, const JournalBound& bound) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (bound.generations == 0) return cut_live(path, fd, bound);
  if (bound.naming == JournalBound::Naming::numbered) {
    std::error_code ec;
    std::filesystem::remove(dir / part_name(path, bound.generations), ec);
    for (std::size_t k = bound.generations; k > 1; --k) {
      const std::filesystem::path older = dir / part_name(path, k - 1);
      if (::rename(older.c_str(), (dir / part_name(path, k)).c_str()) != 0 && errno != ENOENT)
        return JournalRotation::failed;
    }
    return move_live(path, fd, bound, dir / part_name(path, 1));
  }
  const auto [prefix, suffix] = stamped_affixes(path);
  const std::string stamp = fmt_utc(now(), "%Y%m%d_%H%M%S");
  std::filesystem::path to = dir / (prefix + stamp + suffix);
  for (int n = 1; std::filesystem::exists(to) && n < 1000; ++n)
    to = dir / (prefix + stamp + "_" + std::to_string(n) + suffix);
  const JournalRotation done = move_live(path, fd, bound, to);
  if (done == JournalRotation::failed) return done;
  const auto parts = journal_parts(path, bound);
  for (std::size_t i = bound.generations; i < parts.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove(parts[i], ec);
  }
  return done;
}

}  // namespace

std::vector<std::filesystem::path> journal_parts(const std::filesystem::path& path, const JournalBound& bound) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (bound.naming == JournalBound::Naming::numbered) {
    // The numbered parts in order, and any beyond the kept ones that a larger
    // bound left (the next rotation drops them).
    for (std::size_t k = 1;; ++k) {
      const std::filesystem::path part = dir / part_name(path, k);
      if (!std::filesystem::exists(part, ec)) {
        if (k > bound.generations) break;
        continue;
      }
      out.push_back(part);
    }
    return out;
  }
  const auto [prefix, suffix] = stamped_affixes(path);
  const std::string live = path.filename().string();
  std::vector<std::pair<double, std::filesystem::path>> found;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == live || name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
      continue;
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    found.emplace_back(mtime_of(it->path()), it->path());
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.filename() > b.second.filename();
  });
  for (auto& [t, p] : found) out.push_back(std::move(p));
  return out;
}

JournalRotation rotate_journal_if_over(const std::filesystem::path& path, const JournalBound& bound,
                                       double lock_wait_s) {
  try {
    if (bound.max_bytes == 0) return JournalRotation::none;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) <= bound.max_bytes)
      return JournalRotation::none;
    LiveJournal live;
    open_live_journal(path, lock_wait_s, live);
    if (live.busy) return JournalRotation::busy;
    if (live.fd < 0) return JournalRotation::failed;
    if (!live.locked) return JournalRotation::busy;
    if (::fstat(live.fd, &st) != 0 || static_cast<std::uintmax_t>(st.st_size) <= bound.max_bytes)
      return JournalRotation::none;
    return rotate_locked(path, live.fd, bound);
  } catch (...) {
    return JournalRotation::failed;  // the journal stays as it is; the next look tries again
  }
}

std::size_t rotate_redirected_output(
    const std::function<std::optional<JournalBound>(const std::filesystem::path&)>& bound_of) {
  std::size_t rotated = 0;
  try {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::error_code ec;
      const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      if (ec || path.empty() || !path.is_absolute()) continue;
      struct stat named {};
      if (::stat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) continue;
      const std::optional<JournalBound> bound = bound_of(path);
      if (!bound || bound->generations == 0 || bound->max_bytes == 0 ||
          static_cast<std::uintmax_t>(st.st_size) <= bound->max_bytes)
        continue;
      const JournalRotation done = rotate_journal_if_over(path, *bound, 1.0);
      if (done != JournalRotation::rotated && done != JournalRotation::cut) continue;
      const int fresh = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fresh < 0) continue;
      // Every standard descriptor on the rotated file follows it to the new one.
      for (const int other : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat o {};
        if (::fstat(other, &o) == 0 && o.st_ino == st.st_ino && o.st_dev == st.st_dev) ::dup2(fresh, other);
      }
      ::close(fresh);
      ++rotated;
    }
  } catch (...) {
    // The output keeps going to the file it goes to; the next look tries again.
  }
  return rotated;
}

std::optional<std::string> read_journal_tail(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                             std::size_t max_lines) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return tail_of(fd, max_bytes, max_lines);
}

std::filesystem::path ndjson_lock_path(const std::filesystem::path& path) { return companion_lock_path(path); }

}  // namespace pelmora::base
