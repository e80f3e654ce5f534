#pragma once
// The user's file-change notification instances (inotify) for the tests of
// the watches that share one per process: how many a process holds, and a
// hold on most of the user's limit, so that a test runs as under a small one.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace pelmora::testing {

// Entries of a process's descriptor folder that are notification instances
// (links to `anon_inode:inotify`).
inline int notification_instances_in(const std::filesystem::path& fd_dir = "/proc/self/fd") {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// Instances held by this user's processes (those whose descriptors can be
// read), the count the user's limit applies to.
inline int user_notification_instances() {
  int n = 0;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    struct stat st {};
    if (::stat(proc.path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    n += notification_instances_in(proc.path() / "fd");
  }
  return n;
}

// The user's limit (`max_user_instances`); 128, the usual default, when it
// cannot be read.
inline int notification_instance_limit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_instances");
  int limit = 0;
  return in >> limit && limit > 0 ? limit : 128;
}

// Holds all but `left` of the user's instances in a child process until
// destroyed (a child, so this process's own count stays its own). With a
// limit far above the usual, the hold stops at a few thousand.
class NotificationLimitHold {
 public:
  explicit NotificationLimitHold(int left) {
    struct rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const long long fd_room = static_cast<long long>(files.rlim_cur) - 64;
    const long long want = std::min<long long>({notification_instance_limit() - user_notification_instances() - left,
                                                4096, fd_room});
    int to_child[2], from_child[2];
    if (want <= 0 || ::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child: only system calls from here on.
      ::close(to_child[1]);
      ::close(from_child[0]);
      int fds[4096];
      int held = 0;
      while (held < want) {
        const int fd = ::inotify_init1(IN_CLOEXEC);
        if (fd < 0) {
          // Others took some since the count: `left` stay free all the same.
          for (int k = 0; k < left && held > 0; ++k) ::close(fds[--held]);
          break;
        }
        fds[held++] = fd;
      }
      if (::write(from_child[1], &held, sizeof held) != sizeof held) ::_exit(1);
      char c;
      while (::read(to_child[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    release_fd_ = to_child[1];
    if (pid_ < 0 || ::read(from_child[0], &held_, sizeof held_) != sizeof held_) held_ = 0;
    ::close(from_child[0]);
  }
  ~NotificationLimitHold() {
    if (release_fd_ >= 0) ::close(release_fd_);  // the child ends at end of file
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  NotificationLimitHold(const NotificationLimitHold&) = delete;
  NotificationLimitHold& operator=(const NotificationLimitHold&) = delete;

  int held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  int held_ = 0;
};

}  // namespace pelmora::testing
