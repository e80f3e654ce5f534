#pragma once
// Advisory file locks shared by every process of the engine (POSIX flock:
// whole-file, shared and exclusive distinct).

#include <filesystem>
#include <stdexcept>
#include <string>

namespace pelmora::base {

constexpr int LOCK_SH_ = 1;
constexpr int LOCK_EX_ = 2;
constexpr int LOCK_NB_ = 4;
constexpr int LOCK_UN_ = 8;

// Takes or releases a lock on an open descriptor. Throws std::system_error;
// with LOCK_NB_ and the lock held elsewhere the error code is EAGAIN.
void flock(int fd, int op);

class LockTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A scoped lock on a lock file. The lock file is created when missing and
// never deleted. The non-blocking form polls every 0.05 s until `timeout`
// and then throws LockTimeout("Could not acquire lock on <path> within 30.0s").
class FileLock {
 public:
  explicit FileLock(std::filesystem::path lock_path, bool shared = false, bool blocking = true,
                    double timeout = 30.0);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  void acquire();
  void release() noexcept;
  bool owned() const { return owned_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool shared_;
  bool blocking_;
  double timeout_;
  int fd_ = -1;
  bool owned_ = false;
};

// Tries to take an exclusive lock without waiting; on success the descriptor
// stays open (and locked) until `release_held_lock`. Returns -1 when the lock
// is held elsewhere or cannot be opened. Used for single-instance locks.
int try_hold_exclusive(const std::filesystem::path& lock_path);
void release_held_lock(int fd);

}  // namespace pelmora::base
