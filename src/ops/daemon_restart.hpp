#pragma once
// The one restart of the pipeline daemon shared by the self-healer, the
// health watchdog and the health monitor.
//
// A restart first asks whether the user wants the daemon stopped: while the
// manual-stop marker `logs/.daemon_manual_stop.json` exists, or the default
// tenant's runtime state holds an active kill switch, nothing is stopped or
// started and the reason is returned. Otherwise the daemon named by the pid
// file (`core::gold_trader_pid_path()`) is stopped, but only when that pid
// is a live process whose command line is the daemon role's (an element
// `--daemon-pipeline`): SIGTERM, then SIGKILL after a grace. A pid file that
// names anything else is left alone, and no process is ever looked up by a
// pattern. Then the starter is called once.
//
// The real starter runs this executable's daemon role (`--auto
// --daemon-pipeline`) detached in a session of its own, without
// PMR_RUNTIME_GATE_PASSED so the start-up gate runs in the child, its
// standard output and error appended to the daemon log, and writes the
// child's pid to the pid file. Tests swap in a recording starter.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::ops {

// Starts the daemon; the started pid, or absent when nothing could start
// (the reason in `error`).
using DaemonStarter = std::function<std::optional<pid_t>(std::string& error)>;

// The executable's own daemon role, as described above.
DaemonStarter real_daemon_starter();

// Why a restart must not happen now: "manual_stop" or "kill_switch"; absent
// when restarts are allowed.
std::optional<std::string> daemon_restart_blocker();

// The daemon role's command line: an element `--daemon-pipeline`.
bool is_daemon_role_command_line(const std::vector<std::string>& parts);

// What stopping the pid file's daemon did.
enum class DaemonStop { no_pid_file, not_running, not_daemon, stopped, still_running };

// Stops the pid file's daemon as described above, waiting `grace_s` seconds
// after SIGTERM before SIGKILL. The pid file is left in place.
DaemonStop stop_pid_file_daemon(double grace_s = 5.0);

struct DaemonRestart {
  bool restarted = false;              // the starter was called and gave a pid
  std::optional<std::string> skipped;  // "manual_stop" or "kill_switch"
  DaemonStop stop = DaemonStop::no_pid_file;
  std::optional<pid_t> started;
  std::string error;                   // the starter's error
};

DaemonRestart restart_daemon(const DaemonStarter& starter, double grace_s = 5.0);

}  // namespace pelmora::ops
