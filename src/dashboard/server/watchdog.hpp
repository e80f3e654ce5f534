#pragma once
// The watchdog mode (`--watchdog`): a small supervisor that keeps one
// headless dashboard alive, the executable started with --engine-instance
// (no browser, no auto-start of the pipeline daemon), and restarts it after
// every exit until the user stops it by hand.
//
// Files in the logs folder of the storage root:
//   watchdog.lock        held exclusively (flock, non-blocking) for life; a
//                        second watchdog prints "Watchdog lock already held —
//                        another watchdog is running" and ends with code 0
//   watchdog.lock.owner  "pid=<watchdog pid>"
//   watchdog.log         "[<local date time with microseconds>] <event>"
// The manual-stop marker (`.daemon_manual_stop.json`, written by POST
// /api/stop) ends the watchdog: present at start, it is removed and nothing
// starts; present when the child exits, it is removed, "Clean exit (manual
// stop)" is logged and the watchdog ends.
//
// Back-off before a restart: 1 s at first, doubled after each crash up to
// 30 s; after a clean exit (code 0) the wait is the current back-off, which
// then drops to at most 5 s; a run of 300 s or more starts again at 1 s.
// Sleeps and run times go through the process clock. A child that cannot be
// started, or a log line that cannot be written, ends the watchdog with the
// error.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace pelmora::dashboard {

// A started child: its pid, and a wait for its exit code.
struct SupervisedChild {
  pid_t pid = 0;
  std::function<int()> wait;
};

struct WatchdogDeps {
  // The running executable (default: /proc/self/exe).
  std::filesystem::path executable;
  // Starts `<executable> --engine-instance` (default: through base::popen,
  // output discarded; the child carries PMR_SUBPROCESS=1).
  std::function<SupervisedChild(const std::vector<std::string>& argv)> start_child;
  std::ostream* out = nullptr;  // console (standard output when null)
};

inline constexpr double kWatchdogMaxBackoffS = 30.0;
inline constexpr double kWatchdogCleanExitCapS = 5.0;
inline constexpr double kWatchdogStableRunS = 300.0;

// Runs until a manual stop; 0 then, and 0 when another watchdog holds the
// lock. Raises base::ExitRequest(1) when the executable cannot be found.
int watchdog_main(const WatchdogDeps& deps = {});

}  // namespace pelmora::dashboard
