#include "base/file_io.hpp"

#include "base/file_look.hpp"
#include "base/thread_syncs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <chrono>
#include <system_error>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/stated_bounds.hpp"
#include "base/text.hpp"

namespace pelmora::base {

namespace {
std::mutex g_hook_mu;
RenameHook g_rename_hook;
std::atomic<std::uint64_t> g_file_replacements{0};

std::atomic<std::uint64_t> g_file_syncs{0};
thread_local std::uint64_t t_file_syncs = 0;
std::atomic<std::uint64_t> g_file_reads{0};

void count_file_replacement() { g_file_replacements.fetch_add(1, std::memory_order_relaxed); }

// Writes all bytes to an open descriptor; returns errno or 0.
int write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}
}  // namespace

namespace {
thread_local StatedBoundReads* t_stated_bounds = nullptr;
}  // namespace

StatedBoundReads::StatedBoundReads(StatedBoundOf bound_of) : bound_of_(bound_of), outer_(t_stated_bounds) {
  t_stated_bounds = this;
}

StatedBoundReads::~StatedBoundReads() { t_stated_bounds = outer_; }

StatedBoundOf current_stated_bound_of() { return t_stated_bounds ? t_stated_bounds->bound_of_ : nullptr; }

bool refuse_past_stated_bound(const fs::path& path, std::uintmax_t size, std::string* error) {
  StatedBoundReads* scope = t_stated_bounds;
  if (!scope || !scope->bound_of_) return false;
  const std::optional<std::uintmax_t> bound = scope->bound_of_(path);
  if (!bound || size <= *bound) return false;
  std::string why = path.string() + ": past its bound of " + std::to_string(*bound) + " bytes (" +
                    std::to_string(size) + " bytes); not read";
  if (scope->refused_.empty()) {
    scope->refused_ = path;
    scope->refused_bound_ = *bound;
    scope->refused_size_ = size;
  }
  log_warning_once("[files] " + why);
  if (error) *error = std::move(why);
  return true;
}

namespace {

// Opens a file for reading without blocking and checks that it is a
// regular file; the descriptor, or -1 with the fault filled in.
int open_regular(const fs::path& path, FileText& out, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    out.fault = e == ENOENT ? FileFault::missing : FileFault::unreadable;
    out.error = path.string() + ": " + std::strerror(e);
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    out.fault = FileFault::unreadable;
    out.error = path.string() + ": " + std::strerror(e);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    out.fault = FileFault::not_regular;
    out.error = path.string() + ": not a regular file";
    return -1;
  }
  count_file_read();
  return fd;
}

}  // namespace

FileText read_regular_file(const fs::path& path, std::uintmax_t max_bytes) {
  FileText out;
  struct stat st {};
  const int fd = open_regular(path, out, st);
  if (fd < 0) return out;
  const auto too_large = [&] {
    out.text.clear();
    out.fault = FileFault::too_large;
    out.error = path.string() + ": larger than " + std::to_string(max_bytes) + " bytes";
  };
  // Past its stated bound first, so a scope hears of a file it refuses
  // even where this reader's own limit would have refused it too.
  if (refuse_past_stated_bound(path, static_cast<std::uintmax_t>(st.st_size), &out.error)) {
    ::close(fd);
    out.fault = FileFault::too_large;
    return out;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    too_large();
    return out;
  }
  // The size is a hint only: a file that grows meanwhile is read on, up to
  // one byte past the limit. The bytes go straight into the text (no second
  // copy through a buffer); room for one byte more than the size shows the
  // end without growing, and a file that tells no size (one of /proc) starts
  // with a page.
  const std::uintmax_t most = max_bytes == std::numeric_limits<std::uintmax_t>::max() ? max_bytes : max_bytes + 1;
  const auto room_for = [&](std::uintmax_t want) {
    return static_cast<std::size_t>(std::min<std::uintmax_t>({want, most, out.text.max_size()}));
  };
  out.text.resize(room_for(st.st_size > 0 ? static_cast<std::uintmax_t>(st.st_size) + 1 : 4096));
  std::size_t used = 0;
  while (true) {
    if (used == out.text.size()) {
      if (used >= most) break;  // one byte past the limit: too large
      out.text.resize(room_for(std::max<std::uintmax_t>(static_cast<std::uintmax_t>(used) * 2, 4096)));
    }
    const ssize_t n = ::read(fd, out.text.data() + used, out.text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      out.text.clear();
      out.fault = FileFault::unreadable;
      out.error = path.string() + ": " + std::strerror(e);
      return out;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.text.resize(used);
  if (out.text.size() > max_bytes) too_large();
  return out;
}

std::optional<std::string> read_text(const fs::path& path) {
  FileText read = read_regular_file(path, std::numeric_limits<std::uintmax_t>::max());
  if (read.fault != FileFault::none) return std::nullopt;
  return std::move(read.text);
}

bool read_text_into(const fs::path& path, std::string& out) {
  FileText refused;
  struct stat st {};
  const int fd = open_regular(path, refused, st);
  if (fd < 0) return false;
  if (refuse_past_stated_bound(path, static_cast<std::uintmax_t>(st.st_size))) {
    ::close(fd);
    return false;
  }
  // Room for the whole file and one byte more, so that the end is seen
  // without growing; a file that grows meanwhile is read on.
  const std::size_t hint = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  out.clear();
  out.resize(hint + 4096);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return true;
}

std::optional<std::string> read_text_capped(const fs::path& path, std::uintmax_t max_bytes) {
  FileText read = read_regular_file(path, max_bytes);
  if (read.fault != FileFault::none) return std::nullopt;
  return std::move(read.text);
}

bool write_text(const fs::path& path, std::string_view text, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return false;
  int err = write_all(fd, text);
  ::close(fd);
  renew_file_look(path);
  return err == 0;
}

int append_whole(int fd, std::string_view text) {
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  const int err = write_all(fd, text);
  // Part of the bytes may be on disk: the file goes back to where it ended,
  // so a reader never meets a cut line.
  if (err != 0 && sized) {
    while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
    }
  }
  return err;
}

bool append_text(const fs::path& path, std::string_view text) {
  // Opened without blocking: a named pipe in the file's place fails at once
  // instead of waiting for a reader; only a regular file is appended to.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  int err = append_whole(fd, text);
  ::close(fd);
  return err == 0;
}

void set_atomic_rename_hook(RenameHook hook) {
  std::lock_guard lk(g_hook_mu);
  g_rename_hook = std::move(hook);
}

int replace_file(const fs::path& from, const fs::path& to) {
  RenameHook hook;
  {
    std::lock_guard lk(g_hook_mu);
    hook = g_rename_hook;
  }
  int err = 0;
  if (hook) err = hook(from, to);
  else if (::rename(from.c_str(), to.c_str()) != 0) err = errno;
  if (err == 0) {
    count_file_replacement();
    renew_file_look(to);
  }
  return err;
}

namespace {
// A cycle view's replacement: the two names are exchanged and the old file,
// now under the temporary name, is removed. -1 where the exchange is not
// possible (no old file, a file system without it, the test seam set): the
// plain rename serves then.
int exchange_cycle_view(const fs::path& from, const fs::path& to) {
  {
    std::lock_guard lk(g_hook_mu);
    if (g_rename_hook) return -1;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) return -1;
  if (::unlink(from.c_str()) != 0 && errno == EISDIR) {
    // The old name held a folder, which a rename would have refused: put it back.
    ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
    return EISDIR;
  }
  count_file_replacement();
  renew_file_look(to);
  return 0;
}
}  // namespace

std::uint64_t file_replacement_count() { return g_file_replacements.load(std::memory_order_relaxed); }

int sync_file(int fd) {
  if (::fsync(fd) != 0) return errno;
  g_file_syncs.fetch_add(1, std::memory_order_relaxed);
  ++t_file_syncs;
  return 0;
}

int sync_data(int fd) {
  if (::fdatasync(fd) != 0) return errno;
  g_file_syncs.fetch_add(1, std::memory_order_relaxed);
  ++t_file_syncs;
  return 0;
}

std::uint64_t file_sync_count() { return g_file_syncs.load(std::memory_order_relaxed); }

std::uint64_t thread_file_sync_count() { return t_file_syncs; }

void count_file_sync() {
  g_file_syncs.fetch_add(1, std::memory_order_relaxed);
  ++t_file_syncs;
}

void count_file_read() { g_file_reads.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t file_read_count() { return g_file_reads.load(std::memory_order_relaxed); }

namespace {
// Eight hex digits that keep one process's temporary names apart: they only
// need to differ (the file is created exclusively, a clash is tried again),
// so a generator seeded once per thread serves instead of the system's
// random source on every write.
std::string temporary_name_tag() {
  thread_local std::mt19937_64 generator{std::random_device{}() ^
                                         static_cast<std::uint64_t>(std::hash<std::thread::id>{}(
                                             std::this_thread::get_id()))};
  static const char* hex = "0123456789abcdef";
  std::uint64_t bits = generator();
  std::string tag(8, '0');
  for (auto& c : tag) {
    c = hex[bits & 0xF];
    bits >>= 4;
  }
  return tag;
}

// The replace shared by every kind; a synced file gets the fsync before the
// rename, a cycle view the exchange.
bool replace_through_temporary(const fs::path& path, std::string_view text, unsigned mode, Durability durability) {
  const bool synced = durability == Durability::synced;
  std::error_code ec;
  // Every target goes through a temporary file: a write straight into the
  // target truncates it first, and a full disk or a read-only remount would
  // then leave it cut or empty. When no try succeeds the old file stays whole.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string tmp_name = path.filename().string() + "." + temporary_name_tag() + "." + std::to_string(::getpid()) + "." +
                           std::to_string(now().time_since_epoch().count()) + ".tmp";
    fs::path tmp = dir / tmp_name;
    int err = 0;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && errno == ENOENT && path.has_parent_path()) {
      // The folder is made when a write finds it missing (removed, or never
      // made), not looked at before every write.
      fs::create_directories(path.parent_path(), ec);
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    }
    if (fd < 0) {
      err = errno;
    } else {
      err = write_all(fd, text);
      if (err == 0 && synced) err = sync_file(fd);
      if (::close(fd) != 0 && err == 0) err = errno;
      if (err == 0 && durability == Durability::cycle_view) {
        const int exchanged = exchange_cycle_view(tmp, path);
        err = exchanged < 0 ? replace_file(tmp, path) : exchanged;
      } else if (err == 0) {
        err = replace_file(tmp, path);
      }
      if (err == 0) return true;
      fs::remove(tmp, ec);
    }
    if (attempt < 2) sleep_for((err == EACCES || err == EPERM) ? 0.2 : 0.1);
  }
  return false;
}
}  // namespace

bool atomic_write_text(const fs::path& path, std::string_view text, unsigned mode) {
  return replace_through_temporary(path, text, mode, Durability::synced);
}

bool publish_view_text(const fs::path& path, std::string_view text, unsigned mode) {
  return replace_through_temporary(path, text, mode, Durability::view);
}

bool replace_whole_file(const fs::path& path, std::string_view text, Durability durability, unsigned mode) {
  return replace_through_temporary(path, text, mode, durability);
}

bool publish_view_json(const fs::path& path, const Json& data, int indent, unsigned mode) {
  std::string text = dump_pretty(data, indent, false);
  return publish_view_text(path, text, mode);
}

bool atomic_write_text_backoff(const fs::path& path, std::string_view text, const BackoffWrite& policy,
                               std::string* last_error) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int err = 0;
  for (int attempt = 0; attempt < std::max(1, policy.attempts); ++attempt) {
    const fs::path tmp = dir / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                                std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   now().time_since_epoch())
                                                   .count()) +
                                "." + random_hex(4) + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(0644));
    if (fd < 0) {
      err = errno;
    } else {
      err = write_all(fd, text);
      if (err == 0) err = sync_file(fd);
      if (::close(fd) != 0 && err == 0) err = errno;
      if (err == 0) err = replace_file(tmp, path);
      if (err == 0) return true;
      fs::remove(tmp, ec);
    }
    sleep_for(policy.first_pause_s * static_cast<double>(1LL << std::min(attempt, 30)));
  }
  if (last_error) *last_error = std::error_code(err, std::generic_category()).message();
  return false;
}

bool atomic_write_json(const fs::path& path, const Json& data, int indent, unsigned mode) {
  // Serialisation happens before anything touches the disk.
  std::string text = dump_pretty(data, indent, false);
  return atomic_write_text(path, text, mode);
}

std::optional<Json> read_json(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto text = read_text(path);
  if (!text) return std::nullopt;
  std::string_view sv = *text;
  if (sv.size() >= 3 && sv.substr(0, 3) == "\xEF\xBB\xBF") sv.remove_prefix(3);
  return parse_json(sv);
}

void write_json_atomic(const fs::path& path, const Json& data) {
  try {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // A temporary name of this writer's own: two writers of one target (two
    // threads, or the daemon and the dashboard) would otherwise write into one
    // temporary file and the rename could publish a mix of both.
    const fs::path tmp = fs::path(path.string() + "." + random_hex(8) + "." + std::to_string(::getpid()) + ".tmp");
    const std::string text = dump_pretty(data, 2, false);
    // Synced before the rename, so a crash cannot put an empty file in the
    // target's place; a temporary file that failed half-way is removed.
    int err = 0;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    err = write_all(fd, text);
    if (err == 0) err = sync_file(fd);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0) err = replace_file(tmp, path);
    if (err != 0) fs::remove(tmp, ec);
  } catch (...) {
    // Silent by design: this writer swallows operating-system errors and its
    // callers treat the file as best effort.
  }
}

std::optional<Json> read_view_json(const fs::path& path, std::uintmax_t max_bytes) {
  try {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    std::optional<Json> value;
    if (auto text = read_text_capped(path, max_bytes)) {
      std::string_view sv = *text;
      if (sv.size() >= 3 && sv.substr(0, 3) == "\xEF\xBB\xBF") sv.remove_prefix(3);
      value = parse_json(sv);
      if (value && value->is_object()) return value;
    } else if (!fs::exists(path, ec)) {
      return std::nullopt;  // replaced or removed between the two looks
    } else if (const auto size = fs::file_size(path, ec); !ec && refuse_past_stated_bound(path, size)) {
      return std::nullopt;  // past its stated bound: the reader's refusal, not damage to set aside
    }
    // Empty (a view that was not synced before a power loss), cut or not an
    // object: set aside for inspection, so it is reported once, and read as
    // absent; the owner writes the view again on its next cycle.
    const auto moved = move_aside_corrupt(path);
    log_warning_once("[view] damaged or empty view read as absent: " + path.string() +
                     (moved ? " (moved to " + moved->string() + ")" : std::string(" (could not be moved aside)")));
  } catch (...) {
    // Silent by design: a view that cannot be read is absent.
  }
  return std::nullopt;
}

std::optional<fs::path> move_aside_corrupt(const fs::path& path) {
  // A second damaged copy within the same second gets a counter instead of
  // replacing the first: link() refuses an existing name, rename() would not.
  const std::string base = path.stem().string() + ".corrupt." + std::to_string(now_epoch_s());
  for (int n = 0; n < 100; ++n) {
    const fs::path target =
        path.parent_path() / (base + (n == 0 ? std::string() : "." + std::to_string(n)) + path.extension().string());
    if (::link(path.c_str(), target.c_str()) == 0) {
      ::unlink(path.c_str());
      renew_file_look(path);
      return target;
    }
    if (errno != EEXIST) break;
  }
  return std::nullopt;
}

}  // namespace pelmora::base
