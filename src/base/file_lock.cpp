#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace pelmora::base {

void flock(int fd, int op) {
  int native = 0;
  if (op & LOCK_UN_) native = LOCK_UN;
  else if (op & LOCK_EX_) native = LOCK_EX;
  else if (op & LOCK_SH_) native = LOCK_SH;
  if (op & LOCK_NB_) native |= LOCK_NB;
  while (::flock(fd, native) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    if (e == EWOULDBLOCK) e = EAGAIN;
    throw std::system_error(e, std::generic_category(), "flock");
  }
}

FileLock::FileLock(std::filesystem::path lock_path, bool shared, bool blocking, double timeout)
    : path_(std::move(lock_path)), shared_(shared), blocking_(blocking), timeout_(timeout) {}

FileLock::~FileLock() { release(); }

void FileLock::acquire() {
  if (owned_) return;
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path_.string());
  int op = shared_ ? LOCK_SH_ : LOCK_EX_;
  if (!blocking_) op |= LOCK_NB_;
  double deadline = monotonic() + timeout_;
  while (true) {
    try {
      flock(fd_, op);
      owned_ = true;
      return;
    } catch (const std::system_error& e) {
      if (e.code().value() == EAGAIN || e.code().value() == 35) {
        if (monotonic() >= deadline) {
          ::close(fd_);
          fd_ = -1;
          throw LockTimeout("Could not acquire lock on " + path_.string() + " within " + shortest_repr(timeout_) +
                            "s");
        }
        sleep_for(0.05);
        continue;
      }
      ::close(fd_);
      fd_ = -1;
      throw;
    }
  }
}

void FileLock::release() noexcept {
  if (fd_ >= 0) {
    if (owned_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  fd_ = -1;
  owned_ = false;
}

int try_hold_exclusive(const std::filesystem::path& lock_path) {
  std::error_code ec;
  if (lock_path.has_parent_path()) std::filesystem::create_directories(lock_path.parent_path(), ec);
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void release_held_lock(int fd) {
  if (fd >= 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
}

}  // namespace pelmora::base
