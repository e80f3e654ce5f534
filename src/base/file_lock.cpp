#include "base/file_lock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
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

namespace {

bool would_block(const std::system_error& e) { return e.code().value() == EAGAIN || e.code().value() == 35; }

// The signal that ends a timed wait for a lock: a real-time signal no other
// part of the engine uses, caught by a handler that does nothing, so that
// the waiting `flock` returns EINTR.
int lock_wait_signal() { return SIGRTMIN + 4; }
void on_lock_wait_signal(int) {}

enum class TimedLock { taken, timed_out, unavailable };

// Waits for the lock in the system's own queue of waiters for at most
// `seconds`: a waiter that only tried now and then would find the lock free
// only by chance while another process takes it again and again, and run
// out of time behind it. A timer of this thread's own sends the signal at
// the deadline and every 5 ms after it (so a signal that came just before
// the wait began is followed by another), which interrupts the wait. The
// signal is blocked again and any pending one taken back before returning,
// so nothing of it outlives the wait. `unavailable` when no timer can be
// had (the caller then polls).
TimedLock flock_within(int fd, int native_op, double seconds) {
  static std::once_flag handler_installed;
  std::call_once(handler_installed, [] {
    struct sigaction sa {};
    sa.sa_handler = on_lock_wait_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the interrupted wait must return
    ::sigaction(lock_wait_signal(), &sa, nullptr);
  });
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, lock_wait_signal());
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &only, &before);
  struct sigevent ev {};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = lock_wait_signal();
  ev._sigev_un._tid = ::gettid();  // sigev_notify_thread_id, spelt as glibc stores it
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return TimedLock::unavailable;
  }
  const auto whole = static_cast<time_t>(std::max(seconds, 0.0));
  struct itimerspec when {};
  when.it_value.tv_sec = whole;
  when.it_value.tv_nsec =
      std::min(999'999'999L, static_cast<long>((std::max(seconds, 0.0) - static_cast<double>(whole)) * 1e9) + 1);
  when.it_interval.tv_nsec = 5'000'000;
  ::timer_settime(timer, 0, &when, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  const int rc = ::flock(fd, native_op);
  const int err = errno;
  ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
  ::timer_delete(timer);
  const struct timespec now_only {};
  while (::sigtimedwait(&only, nullptr, &now_only) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (rc == 0) return TimedLock::taken;
  if (err == EINTR) return TimedLock::timed_out;
  throw std::system_error(err, std::generic_category(), "flock");
}

// This thread's bound on lock waits; negative when unbounded.
thread_local double t_lock_wait_bound = -1.0;

}  // namespace

LockWaitBound::LockWaitBound(double seconds) : before_(t_lock_wait_bound) {
  const double mine = std::max(seconds, 0.0);
  t_lock_wait_bound = before_ >= 0.0 ? std::min(before_, mine) : mine;
}

LockWaitBound::~LockWaitBound() { t_lock_wait_bound = before_; }

std::optional<double> lock_wait_bound() {
  if (t_lock_wait_bound < 0.0) return std::nullopt;
  return t_lock_wait_bound;
}

LockOptions bounded_for_this_thread(LockOptions options) {
  const auto bound = lock_wait_bound();
  if (!bound) return options;
  const double asked = options.blocking ? *bound : options.timeout;
  options.blocking = false;
  options.timeout = std::min(asked, *bound);
  return options;
}

void lock_descriptor(int fd, const std::filesystem::path& lock_path, LockOptions options) {
  options = bounded_for_this_thread(options);
  int op = options.shared ? LOCK_SH_ : LOCK_EX_;
  if (!options.blocking) op |= LOCK_NB_;
  const double deadline = monotonic() + options.timeout;
  bool timed_wait = held_clock()->real();  // a test's clock is polled through its sleep
  while (true) {
    try {
      flock(fd, op);
      return;
    } catch (const std::system_error& e) {
      if (!would_block(e)) throw;
      if (monotonic() >= deadline)
        throw LockTimeout("Could not acquire lock on " + lock_path.string() + " within " +
                              shortest_repr(options.timeout) + "s",
                          lock_path);
    }
    if (timed_wait) {
      switch (flock_within(fd, options.shared ? LOCK_SH : LOCK_EX, deadline - monotonic())) {
        case TimedLock::taken: return;
        case TimedLock::timed_out: continue;  // one more try, then the deadline decides
        case TimedLock::unavailable: timed_wait = false; break;
      }
    }
    sleep_for(kLockRetrySeconds);
  }
}

FileLock::FileLock(std::filesystem::path lock_path, LockOptions options) : path_(std::move(lock_path)) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0 && errno == ENOENT && path_.has_parent_path()) {
    // The folder is made when the lock finds it missing, not looked at
    // before every lock.
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  }
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path_.string());
  try {
    lock_descriptor(fd_, path_, options);
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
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
