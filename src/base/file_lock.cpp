#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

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

FileLock::FileLock(std::filesystem::path lock_path, LockOptions options) : path_(std::move(lock_path)) {
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path_.string());
  int op = options.shared ? LOCK_SH_ : LOCK_EX_;
  if (!options.blocking) op |= LOCK_NB_;
  const double deadline = monotonic() + options.timeout;
  while (true) {
    try {
      flock(fd_, op);
      return;
    } catch (const std::system_error& e) {
      if ((e.code().value() == EAGAIN || e.code().value() == 35) && monotonic() < deadline) {
        sleep_for(0.05);
        continue;
      }
      ::close(fd_);
      fd_ = -1;
      if (e.code().value() == EAGAIN || e.code().value() == 35)
        throw LockTimeout("Could not acquire lock on " + path_.string() + " within " +
                          shortest_repr(options.timeout) + "s");
      throw;
    }
  }
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileLock::release() noexcept {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  fd_ = -1;
}

std::filesystem::path companion_lock_path(const std::filesystem::path& file) {
  std::filesystem::path lock = file;
  lock += ".lock";
  return lock;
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
