/*
 * Records the first SIGINT or SIGTERM while a guard exists and lets waits end early because of it.
 * The handler, the guard and the waits share process-wide atomics: the signal number, the two pipe
 * ends and an installed flag. The guard sets up the pipe before the handlers and removes them in
 * the opposite order.
 */
#include "base/interrupt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>

#include "base/clock.hpp"

namespace pelmora::base {

namespace {
std::atomic<int> g_interrupt_signal{0};
// The self-pipe a waiting loop watches: the handler writes one byte, so a
// wait on the real clock ends at the signal. -1 while no guard is installed.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
// Kept apart from the pipe ends because the guard works without a pipe when pipe2 fails.
std::atomic<bool> g_guard_installed{false};

// One slot per signal: a second guard would overwrite these with the first guard's handler.
struct sigaction g_old_int {};
struct sigaction g_old_term {};

extern "C" void interrupt_flag_handler(int sig) {
  // The write below may change errno, which the interrupted code could be about to read.
  const int saved_errno = errno;
  int none = 0;
  // Stores the number only over 0, so SIGINT followed by SIGTERM still reads as SIGINT.
  g_interrupt_signal.compare_exchange_strong(none, sig);
  const int fd = g_wake_write.load();
  if (fd >= 0) {
    const char byte = 1;
    // Non-blocking: a full pipe already wakes every waiter.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}
}  // namespace

InterruptGuard::InterruptGuard() {
  // The old note is cleared before the handlers go in; clearing it later could lose a fresh
  // signal.
  g_interrupt_signal.store(0);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_wake_read.store(fds[0]);
    g_wake_write.store(fds[1]);
  }
  struct sigaction sa {};
  sa.sa_handler = interrupt_flag_handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
  g_guard_installed.store(true);
}

InterruptGuard::~InterruptGuard() {
  g_guard_installed.store(false);
  // The previous handlers return before the pipe closes, so a later signal does not write to a
  // closed descriptor.
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
  for (auto* fd : {&g_wake_write, &g_wake_read}) {
    const int old = fd->exchange(-1);
    if (old >= 0) ::close(old);
  }
}

bool InterruptGuard::requested() { return g_interrupt_signal.load() != 0; }

int InterruptGuard::signal_number() { return g_interrupt_signal.load(); }

bool wait_unless_stopped(double seconds, const std::function<bool()>& stop) {
  double left = seconds;
  while (true) {
    // For 0.25 s the slices are 0.1, 0.1 and 0.05; `stop` is asked before each and once more at
    // the end, so a stop during the last slice still counts.
    if (stop && stop()) return true;
    if (left <= 0) return false;
    double slice = std::min(left, 0.1);
    sleep_for(slice);
    left -= slice;
  }
}

bool wait_unless_interrupted(double seconds) {
  if (!g_guard_installed.load()) {
    sleep_for(seconds);
    return false;
  }
  if (InterruptGuard::requested()) return true;
  const int fd = g_wake_read.load();
  // Without the pipe the wait looks at the note every 0.1 s.
  if (fd < 0) return wait_unless_stopped(seconds, [] { return InterruptGuard::requested(); });
  sleep_unless_readable(fd, seconds);
  // The answer comes from the noted signal, not from how the sleep ended.
  return InterruptGuard::requested();
}

std::string interrupt_signal_name(int signal_number) {
  if (signal_number == SIGINT) return "SIGINT";
  if (signal_number == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(signal_number);
}

}  // namespace pelmora::base
