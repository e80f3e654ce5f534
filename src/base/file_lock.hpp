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

// How a FileLock waits for a lock held elsewhere. The blocking form waits
// as the system's lock does, without a time limit. The non-blocking form
// waits at most `timeout` seconds: in the system's queue of waiters (so a
// process that takes the lock again and again cannot keep it from this one;
// the wait is ended by a timer signal of the waiting thread), or, under a
// test's clock or without a timer, by trying again every kLockRetrySeconds.
// Written with designated initialisers: `{.blocking = false, .timeout = 5.0}`.
inline constexpr double kLockRetrySeconds = 0.05;
struct LockOptions {
  bool shared = false;
  bool blocking = true;
  double timeout = 30.0;
};

// A held lock on a lock file: the constructor takes the lock or throws, the
// destructor releases it, so an object of this type is always a held lock.
// The lock file is created when missing (with its folder) and never
// deleted. Throws LockTimeout("Could not acquire lock on <path> within
// 30.0s") when the non-blocking form runs out of time, std::system_error
// when the file cannot be opened or locked. Movable, so that an
// std::optional or a member can hold a lock taken later.
class FileLock {
 public:
  explicit FileLock(std::filesystem::path lock_path, LockOptions options = {});
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void release() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
};

// The companion lock file of a shared file, the one every writer of that
// file locks: its full name plus ".lock" (`effective_params.json.lock`).
std::filesystem::path companion_lock_path(const std::filesystem::path& file);

// Tries to take an exclusive lock without waiting; on success the descriptor
// stays open (and locked) until `release_held_lock`. Returns -1 when the lock
// is held elsewhere or cannot be opened. Used for single-instance locks.
int try_hold_exclusive(const std::filesystem::path& lock_path);
void release_held_lock(int fd);

}  // namespace pelmora::base
