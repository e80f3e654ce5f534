// A preloaded library for the kill tests: counts the calls that change
// names on disk or make data durable (rename, renameat, renameat2, link,
// linkat, unlink, unlinkat, remove, fsync, fdatasync) on paths below
// PELMORA_KILL_ROOT, and kills its own process with SIGKILL just before the
// call numbered PELMORA_KILL_AT (1 is the first; 0 or unset: never). With
// PELMORA_KILL_FOLDERS=1 the calls that make or remove folders and links
// (mkdir, mkdirat, rmdir, symlink, symlinkat) count too; with
// PELMORA_KILL_OPENS=1 every open for writing (open, open64, openat,
// openat64, creat), so each append to a journal is a point of its own. With
// PELMORA_KILL_AFTER=<text> nothing counts until the first counted call whose
// path contains that text (numbered 0: call 1 is the one right after it), so
// the points of a long-running process start at a file it writes once. The
// count a process reached is written to PELMORA_KILL_COUNT_FILE when it
// exits normally; PELMORA_KILL_TRACE names a file that gets one line per
// counted call ("<n> <call> <path>"). With PELMORA_FILL_AT and
// PELMORA_FILL_FILE the process fills the file system of that file just
// before the call numbered PELMORA_FILL_AT (writing it until the file system
// refuses), as a disk that becomes full at that moment, and goes on. Test
// code only: it is loaded into a test's own child process through LD_PRELOAD.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> g_calls{0};
std::atomic<bool> g_armed{false};

long kill_at() {
  static const long at = [] {
    const char* s = std::getenv("PELMORA_KILL_AT");
    return s ? std::atol(s) : 0L;
  }();
  return at;
}

bool below_root(const char* path) {
  const char* root = std::getenv("PELMORA_KILL_ROOT");
  if (!root || !*root || !path) return false;
  char full[4096];
  if (path[0] != '/') {
    if (!::getcwd(full, sizeof full)) return false;
    const std::size_t n = std::strlen(full);
    std::snprintf(full + n, sizeof full - n, "/%s", path);
    path = full;
  }
  return std::strncmp(path, root, std::strlen(root)) == 0;
}

bool fd_below_root(int fd) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return below_root(target);
}

bool at_below_root(int dirfd, const char* path) {
  if (!path) return false;
  if (path[0] == '/' || dirfd == AT_FDCWD) return below_root(path);
  char link[64];
  char dir[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  const ssize_t n = ::readlink(link, dir, sizeof dir - 1);
  if (n <= 0) return false;
  dir[n] = '\0';
  char full[4096];
  std::snprintf(full, sizeof full, "%s/%s", dir, path);
  return below_root(full);
}

long env_number(const char* name) {
  const char* s = std::getenv(name);
  return s ? std::atol(s) : 0L;
}

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// The shim's own file calls are never counted.
thread_local bool t_inside = false;

// Writes PELMORA_FILL_FILE until its file system is full.
void fill_disk() {
  const char* file = std::getenv("PELMORA_FILL_FILE");
  if (!file || !*file) return;
  static auto open_fn = real<int (*)(const char*, int, ...)>("open");
  const int fd = open_fn(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static char block[65536];
  for (std::size_t size = sizeof block; size > 0; size /= 2)
    while (::write(fd, block, size) == static_cast<ssize_t>(size)) {
    }
  ::close(fd);
}

void trace_call(long n, const char* what, const char* path) {
  const char* file = std::getenv("PELMORA_KILL_TRACE");
  if (!file || !*file) return;
  static auto open_fn = real<int (*)(const char*, int, ...)>("open");
  const int fd = open_fn(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[4200];
  const int len = std::snprintf(line, sizeof line, "%ld %s %s\n", n, what, path ? path : "");
  if (len > 0) (void)!::write(fd, line, static_cast<std::size_t>(std::min<int>(len, sizeof line - 1)));
  ::close(fd);
}

void count_call(const char* what = "", const char* path = nullptr) {
  if (t_inside) return;
  t_inside = true;
  static const char* const after = std::getenv("PELMORA_KILL_AFTER");
  if (after && *after && !g_armed.load()) {
    if (path && std::strstr(path, after) && !g_armed.exchange(true)) trace_call(0, what, path);
    t_inside = false;
    return;
  }
  const long n = ++g_calls;
  trace_call(n, what, path);
  static const long fill_at = env_number("PELMORA_FILL_AT");
  if (fill_at > 0 && n == fill_at) fill_disk();
  t_inside = false;
  const long at = kill_at();
  if (at > 0 && n == at) ::kill(::getpid(), SIGKILL);
}

// The path an open descriptor names ("" when unknown).
const char* fd_path(int fd, char* buffer, std::size_t size) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, buffer, size - 1);
  buffer[n > 0 ? n : 0] = '\0';
  return buffer;
}

bool opens_count() {
  static const bool on = [] {
    const char* s = std::getenv("PELMORA_KILL_OPENS");
    return s && std::strcmp(s, "1") == 0;
  }();
  return on;
}

bool opens_for_writing(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

bool folders_count() {
  static const bool on = [] {
    const char* s = std::getenv("PELMORA_KILL_FOLDERS");
    return s && std::strcmp(s, "1") == 0;
  }();
  return on;
}

struct CountWriter {
  ~CountWriter() {
    const char* file = std::getenv("PELMORA_KILL_COUNT_FILE");
    if (!file) return;
    if (FILE* out = std::fopen(file, "w")) {
      std::fprintf(out, "%ld\n", g_calls.load());
      std::fclose(out);
    }
  }
} g_count_writer;

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static auto fn = real<int (*)(const char*, const char*)>("rename");
  if (below_root(from) || below_root(to)) count_call("rename", to);
  return fn(from, to);
}

int renameat(int fa, const char* from, int fb, const char* to) {
  static auto fn = real<int (*)(int, const char*, int, const char*)>("renameat");
  if (at_below_root(fa, from) || at_below_root(fb, to)) count_call("renameat", to);
  return fn(fa, from, fb, to);
}

int renameat2(int fa, const char* from, int fb, const char* to, unsigned flags) {
  static auto fn = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (at_below_root(fa, from) || at_below_root(fb, to)) count_call("renameat2", to);
  return fn(fa, from, fb, to, flags);
}

int link(const char* from, const char* to) {
  static auto fn = real<int (*)(const char*, const char*)>("link");
  if (below_root(from) || below_root(to)) count_call("link", to);
  return fn(from, to);
}

int linkat(int fa, const char* from, int fb, const char* to, int flags) {
  static auto fn = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (at_below_root(fa, from) || at_below_root(fb, to)) count_call("linkat", to);
  return fn(fa, from, fb, to, flags);
}

int unlink(const char* path) {
  static auto fn = real<int (*)(const char*)>("unlink");
  if (below_root(path)) count_call("unlink", path);
  return fn(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto fn = real<int (*)(int, const char*, int)>("unlinkat");
  if (at_below_root(dirfd, path)) count_call("unlinkat", path);
  return fn(dirfd, path, flags);
}

int remove(const char* path) {
  static auto fn = real<int (*)(const char*)>("remove");
  if (below_root(path)) count_call("remove", path);
  return fn(path);
}

int fsync(int fd) {
  static auto fn = real<int (*)(int)>("fsync");
  char path[4096];
  if (fd_below_root(fd)) count_call("fsync", fd_path(fd, path, sizeof path));
  return fn(fd);
}

int fdatasync(int fd) {
  static auto fn = real<int (*)(int)>("fdatasync");
  char path[4096];
  if (fd_below_root(fd)) count_call("fdatasync", fd_path(fd, path, sizeof path));
  return fn(fd);
}

int mkdir(const char* path, mode_t mode) {
  static auto fn = real<int (*)(const char*, mode_t)>("mkdir");
  if (folders_count() && below_root(path)) count_call("mkdir", path);
  return fn(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static auto fn = real<int (*)(int, const char*, mode_t)>("mkdirat");
  if (folders_count() && at_below_root(dirfd, path)) count_call("mkdirat", path);
  return fn(dirfd, path, mode);
}

int rmdir(const char* path) {
  static auto fn = real<int (*)(const char*)>("rmdir");
  if (folders_count() && below_root(path)) count_call("rmdir", path);
  return fn(path);
}

int symlink(const char* target, const char* path) {
  static auto fn = real<int (*)(const char*, const char*)>("symlink");
  if (folders_count() && below_root(path)) count_call("symlink", path);
  return fn(target, path);
}

int symlinkat(const char* target, int dirfd, const char* path) {
  static auto fn = real<int (*)(const char*, int, const char*)>("symlinkat");
  if (folders_count() && at_below_root(dirfd, path)) count_call("symlinkat", path);
  return fn(target, dirfd, path);
}

// The mode argument is there only when the flags create a file.
#define PELMORA_OPEN_MODE(flags)                                                \
  mode_t mode = 0;                                                              \
  if (((flags) & O_CREAT) == O_CREAT || ((flags) & O_TMPFILE) == O_TMPFILE) {   \
    va_list args;                                                               \
    va_start(args, flags);                                                      \
    mode = static_cast<mode_t>(va_arg(args, unsigned));                         \
    va_end(args);                                                               \
  }

int open(const char* path, int flags, ...) {
  static auto fn = real<int (*)(const char*, int, ...)>("open");
  PELMORA_OPEN_MODE(flags)
  if (opens_count() && opens_for_writing(flags) && below_root(path)) count_call("open", path);
  return fn(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static auto fn = real<int (*)(const char*, int, ...)>("open64");
  PELMORA_OPEN_MODE(flags)
  if (opens_count() && opens_for_writing(flags) && below_root(path)) count_call("open64", path);
  return fn(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  static auto fn = real<int (*)(int, const char*, int, ...)>("openat");
  PELMORA_OPEN_MODE(flags)
  if (opens_count() && opens_for_writing(flags) && at_below_root(dirfd, path)) count_call("openat", path);
  return fn(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  static auto fn = real<int (*)(int, const char*, int, ...)>("openat64");
  PELMORA_OPEN_MODE(flags)
  if (opens_count() && opens_for_writing(flags) && at_below_root(dirfd, path)) count_call("openat64", path);
  return fn(dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  static auto fn = real<int (*)(const char*, mode_t)>("creat");
  if (opens_count() && below_root(path)) count_call("creat", path);
  return fn(path, mode);
}

}  // extern "C"
