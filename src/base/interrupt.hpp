#pragma once
// Console interrupts for the programs that run until stopped (Ctrl+C or
// SIGTERM), and waits that end early when a stop is asked for.

#include <functional>
#include <string>

namespace pelmora::base {

// Installs SIGINT and SIGTERM handlers that only note the signal, for its
// lifetime; the previous handlers come back on destruction. The note is
// cleared when a guard is created. One guard at a time.
//
// Interrupted system calls are restarted (SA_RESTART), so a signal never
// makes a read, write or lock of the running step fail; the step goes on and
// the program looks at `requested()` where it may stop.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // True once an interrupt arrived.
  static bool requested();
  // The number of the first signal that arrived (SIGINT or SIGTERM); 0 before.
  static int signal_number();
};

// Waits `seconds` on the process clock in slices of at most 0.1 s; true as
// soon as `stop` answers true (checked before every slice), false when the
// whole time passed.
bool wait_unless_stopped(double seconds, const std::function<bool()>& stop);

// Waits `seconds` on the process clock; true at once when an interrupt has
// already arrived under the installed guard, and as soon as one arrives (the
// real clock wakes on the signal), false when the whole time passed. A test's
// manual clock sleeps the whole time. Without a guard it is a plain sleep.
bool wait_unless_interrupted(double seconds);

// True when the code runs on a thread the registry started
// (base/named_thread.hpp) and that thread's stop event is set: a wait deep
// inside a thread's work (a reply awaited from the advisor) looks at it, so
// stopping the process never waits such a wait out. False on any other
// thread.
bool this_thread_stop_requested();
// True on a thread the registry started: one whose stop can be asked for.
bool this_thread_stoppable();

// The name of an interrupt signal for messages: "SIGINT", "SIGTERM", else
// "signal <n>".
std::string interrupt_signal_name(int signal_number);

}  // namespace pelmora::base
