#pragma once
// Console interrupts for the tools that run until stopped (Ctrl+C or
// SIGTERM), and a wait that ends early when a stop is asked for.

#include <functional>

namespace pelmora::base {

// Installs SIGINT and SIGTERM handlers that only set a flag, for its
// lifetime; the previous handlers come back on destruction. The flag is
// cleared when a guard is created.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // True once an interrupt arrived.
  static bool requested();
};

// Waits `seconds` on the process clock in slices of at most 0.1 s; true as
// soon as `stop` answers true (checked before every slice), false when the
// whole time passed.
bool wait_unless_stopped(double seconds, const std::function<bool()>& stop);

}  // namespace pelmora::base
