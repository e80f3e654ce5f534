#pragma once
// Advisory file locks shared by every process of the engine (POSIX flock:
// whole-file, shared and exclusive distinct).

#include <filesystem>
#include <optional>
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

// A lock that stayed held elsewhere past its wait; `path` names the lock file.
class LockTimeout : public std::runtime_error {
 public:
  explicit LockTimeout(const std::string& what, std::filesystem::path path = {})
      : std::runtime_error(what), path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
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

// A bound on every lock wait of one thread. While a LockWaitBound lives on
// a thread, every lock that thread takes (a FileLock whatever its options, a
// journal's lock) waits at most `seconds` and then fails with LockTimeout;
// bounds nest, the tightest holds. The threads that answer a server's
// requests carry kAnsweringLockWaitSeconds for their whole life, so the kill
// switch and the health check always find a thread whatever another process
// holds: a route that may wait longer runs on a worker, and a LockTimeout
// reaching a server is answered 503 with its reason.
inline constexpr double kAnsweringLockWaitSeconds = 0.2;
class LockWaitBound {
 public:
  explicit LockWaitBound(double seconds);
  ~LockWaitBound();
  LockWaitBound(const LockWaitBound&) = delete;
  LockWaitBound& operator=(const LockWaitBound&) = delete;

 private:
  double before_;
};
// The longest a lock taken on this thread may wait; absent when unbounded.
std::optional<double> lock_wait_bound();
// `options` as this thread may use them: under a bound, a non-blocking wait
// of at most the bound.
LockOptions bounded_for_this_thread(LockOptions options);

// Takes the lock `options` describe on an open descriptor of `lock_path`
// (within the thread's bound, see above). Throws LockTimeout when the
// wait runs out, std::system_error when the descriptor cannot be locked.
void lock_descriptor(int fd, const std::filesystem::path& lock_path, LockOptions options);

// A held lock on a lock file: the constructor takes the lock or throws, the
// destructor releases it, so an object of this type is always a held lock.
// The lock file is created when missing (with its folder) and never
// deleted. Throws LockTimeout("Could not acquire lock on <path> within
// 30.0s") when the non-blocking form (or the thread's bound) runs
// out of time, std::system_error when the file cannot be opened or locked. Movable, so that an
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
