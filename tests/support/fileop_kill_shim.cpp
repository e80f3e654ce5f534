// A preloaded library for the kill tests: counts the calls that change
// names on disk or make data durable (rename, renameat, renameat2, link,
// linkat, unlink, unlinkat, remove, fsync, fdatasync) on paths below
// PELMORA_KILL_ROOT, and kills its own process with SIGKILL just before the
// call numbered PELMORA_KILL_AT (1 is the first; 0 or unset: never). With
// PELMORA_KILL_FOLDERS=1 the calls that make or remove folders and links
// (mkdir, mkdirat, rmdir, symlink, symlinkat) count too. The
// count a process reached is written to PELMORA_KILL_COUNT_FILE when it
// exits normally. Test code only: it is loaded into a test's own child
// process through LD_PRELOAD.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> g_calls{0};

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

void count_call() {
  const long n = ++g_calls;
  const long at = kill_at();
  if (at > 0 && n == at) ::kill(::getpid(), SIGKILL);
}

bool folders_count() {
  static const bool on = [] {
    const char* s = std::getenv("PELMORA_KILL_FOLDERS");
    return s && std::strcmp(s, "1") == 0;
  }();
  return on;
}

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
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
  if (below_root(from) || below_root(to)) count_call();
  return fn(from, to);
}

int renameat(int fa, const char* from, int fb, const char* to) {
  static auto fn = real<int (*)(int, const char*, int, const char*)>("renameat");
  if (at_below_root(fa, from) || at_below_root(fb, to)) count_call();
  return fn(fa, from, fb, to);
}

int renameat2(int fa, const char* from, int fb, const char* to, unsigned flags) {
  static auto fn = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (at_below_root(fa, from) || at_below_root(fb, to)) count_call();
  return fn(fa, from, fb, to, flags);
}

int link(const char* from, const char* to) {
  static auto fn = real<int (*)(const char*, const char*)>("link");
  if (below_root(from) || below_root(to)) count_call();
  return fn(from, to);
}

int linkat(int fa, const char* from, int fb, const char* to, int flags) {
  static auto fn = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (at_below_root(fa, from) || at_below_root(fb, to)) count_call();
  return fn(fa, from, fb, to, flags);
}

int unlink(const char* path) {
  static auto fn = real<int (*)(const char*)>("unlink");
  if (below_root(path)) count_call();
  return fn(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto fn = real<int (*)(int, const char*, int)>("unlinkat");
  if (at_below_root(dirfd, path)) count_call();
  return fn(dirfd, path, flags);
}

int remove(const char* path) {
  static auto fn = real<int (*)(const char*)>("remove");
  if (below_root(path)) count_call();
  return fn(path);
}

int fsync(int fd) {
  static auto fn = real<int (*)(int)>("fsync");
  if (fd_below_root(fd)) count_call();
  return fn(fd);
}

int fdatasync(int fd) {
  static auto fn = real<int (*)(int)>("fdatasync");
  if (fd_below_root(fd)) count_call();
  return fn(fd);
}

int mkdir(const char* path, mode_t mode) {
  static auto fn = real<int (*)(const char*, mode_t)>("mkdir");
  if (folders_count() && below_root(path)) count_call();
  return fn(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static auto fn = real<int (*)(int, const char*, mode_t)>("mkdirat");
  if (folders_count() && at_below_root(dirfd, path)) count_call();
  return fn(dirfd, path, mode);
}

int rmdir(const char* path) {
  static auto fn = real<int (*)(const char*)>("rmdir");
  if (folders_count() && below_root(path)) count_call();
  return fn(path);
}

int symlink(const char* target, const char* path) {
  static auto fn = real<int (*)(const char*, const char*)>("symlink");
  if (folders_count() && below_root(path)) count_call();
  return fn(target, path);
}

int symlinkat(const char* target, int dirfd, const char* path) {
  static auto fn = real<int (*)(const char*, int, const char*)>("symlinkat");
  if (folders_count() && at_below_root(dirfd, path)) count_call();
  return fn(target, dirfd, path);
}

}  // extern "C"
