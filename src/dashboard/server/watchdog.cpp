/*
 * Supervises one child process at a time: under an exclusive lock it starts the child, waits for
 * its exit, logs the outcome, sleeps and starts the next. The manual-stop marker is read at two
 * points, before a start and right after an exit, and the loop clears it before leaving. The
 * back-off carries over from round to round, and the deps can replace the start and the console.
 */
#include "dashboard/server/watchdog.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/process_exit.hpp"
#include "base/subprocess.hpp"
#include "core/app_paths.hpp"
#include "dashboard/status/daemon_files.hpp"
#include "dashboard/status/runtime_artifacts.hpp"

namespace pelmora::dashboard {

namespace {

// The destructor frees the lock on the normal return and when a throw from start_child or log_line
// unwinds watchdog_main. Build it only from a non-negative descriptor.
struct WatchdogLock {
  int fd;
  ~WatchdogLock() { base::release_held_lock(fd); }
};

// Appends one line; a line that cannot be written ends the watchdog.
void log_line(const fs::path& log, const std::string& event) {
  if (!base::append_text(log, "[" + base::fmt_local_micros(base::now()) + "] " + event + "\n"))
    throw std::runtime_error("cannot write " + log.string());
}

std::string whole_seconds(double seconds) { return std::to_string(static_cast<long long>(std::llround(seconds))); }

SupervisedChild popen_child(const std::vector<std::string>& argv) {
  base::SpawnOptions o;
  o.in = base::Stdio::null();
  o.out = base::Stdio::null();
  o.err = base::Stdio::null();
  // std::function may copy its target, so the child sits behind a shared_ptr: copies of the wait
  // share one base::Child and keep it alive.
  auto child = std::make_shared<base::Child>(base::popen(argv, o));
  return SupervisedChild{child->pid(), [child] { return child->wait(); }};
}

}  // namespace

int watchdog_main(const WatchdogDeps& deps) {
  std::ostream& out = deps.out ? *deps.out : std::cout;
  const fs::path logs = runtime_folders().logs_dir;
  fs::create_directories(logs);
  const int fd = base::try_hold_exclusive(logs / "watchdog.lock");
  if (fd < 0) {
    out << "Watchdog lock already held — another watchdog is running" << std::endl;
    return 0;
  }
  WatchdogLock held{fd};
  base::write_text(logs / "watchdog.lock.owner", "pid=" + std::to_string(::getpid()) + "\n");

  const fs::path exe = deps.executable.empty() ? core::executable_path() : deps.executable;
  std::error_code ec;
  if (exe.empty() || !fs::exists(exe, ec)) {
    out << "Cannot determine executable path for watchdog" << std::endl;
    throw base::ExitRequest(1);
  }
  const auto start_child = deps.start_child ? deps.start_child : popen_child;
  const fs::path log = logs / "watchdog.log";

  double backoff = 1.0;
  while (true) {
    if (_is_manual_stop_requested()) {
      _set_manual_stop(false);
      break;
    }
    SupervisedChild child = start_child({exe.string(), "--engine-instance"});
    log_line(log, "Engine started PID=" + std::to_string(child.pid));
    const double started = base::monotonic();
    const int code = child.wait();
    // Asked before the exit code counts, so a child that ends badly during a manual stop is
    // neither logged as a crash nor restarted.
    if (_is_manual_stop_requested()) {
      _set_manual_stop(false);
      log_line(log, "Clean exit (manual stop)");
      break;
    }
    const double uptime = base::monotonic() - started;
    if (uptime >= kWatchdogStableRunS) backoff = 1.0;
    if (code == 0) {
      log_line(log, "Engine exited cleanly exit_code=0 uptime=" + whole_seconds(uptime) + "s — restarting in " +
                        whole_seconds(backoff) + "s");
      base::sleep_for(backoff);
      backoff = std::min(backoff, kWatchdogCleanExitCapS);
      continue;
    }
    log_line(log, "Engine crashed exit_code=" + std::to_string(code) + " uptime=" + whole_seconds(uptime) +
                      "s restarting in " + whole_seconds(backoff) + "s");
    base::sleep_for(backoff);
    // Quick crashes in a row wait 1, 2, 4, 8, 16, 30 and 30 s; a clean exit then still waits 30 s
    // and leaves 5.
    backoff = std::min(backoff * 2, kWatchdogMaxBackoffS);
  }
  return 0;
}

}  // namespace pelmora::dashboard
