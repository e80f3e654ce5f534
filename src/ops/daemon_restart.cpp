/*
 * Stops the daemon named by the pid file and starts a new one, unless the user wants it stopped.
 * restart_daemon sets the order: ask the blocker, stop the old process, then call the starter.
 * Whether a process runs is read anew from the process list at each check, and the pid file is the
 * only link between one start and the next stop.
 */
#include "ops/daemon_restart.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "core/process_list.hpp"
#include "core/tenant_manager.hpp"

namespace pelmora::ops {

namespace fs = std::filesystem;

namespace {

constexpr double kStopPollS = 0.1;

std::optional<pid_t> pid_file_pid() {
  auto text = base::read_text_capped(core::gold_trader_pid_path(), 64);
  if (!text) return std::nullopt;
  auto n = base::integer_from_text(base::trim(*text));
  // Values of 1 and below are refused because kill() gives 0 and negative numbers a group meaning
  // and 1 is the init process. The upper bound keeps the cast to pid_t in range.
  if (!n || *n <= 1 || *n > 0x3fffffff) return std::nullopt;
  return static_cast<pid_t>(*n);
}

std::optional<core::ProcessInfo> listed(pid_t pid) {
  auto list = core::read_process_list();
  if (!list) return std::nullopt;
  for (auto& p : *list)
    if (p.pid == pid) return p;
  return std::nullopt;
}

bool alive(pid_t pid) {
  auto p = listed(pid);
  // A process that is still listed but marked as ended counts as gone, so the waits below do not
  // run to their deadline for it.
  return p && !p->ended;
}

bool kill_switch_on() {
  const Json state = core::load_runtime_state(core::get_app_dir(), "default");
  const Json* kill = base::json_find(state, "kill_switch");
  return kill && !base::json_blank(kill) && base::json_truthy(*kill);
}

}  // namespace

bool is_daemon_role_command_line(const std::vector<std::string>& parts) {
  return std::find(parts.begin(), parts.end(), "--daemon-pipeline") != parts.end();
}

std::optional<std::string> daemon_restart_blocker() {
  std::error_code ec;
  if (fs::exists(core::logs_dir() / ".daemon_manual_stop.json", ec)) return std::string("manual_stop");
  try {
    if (kill_switch_on()) return std::string("kill_switch");
  } catch (const std::exception& e) {
    // An unreadable runtime state holds no kill switch we could honour.
    base::log_warning_once(std::string("[restart] runtime state unreadable: ") + e.what());
  }
  return std::nullopt;
}

DaemonStop stop_pid_file_daemon(double grace_s) {
  std::error_code ec;
  if (!fs::exists(core::gold_trader_pid_path(), ec)) return DaemonStop::no_pid_file;
  const auto pid = pid_file_pid();
  // The caller's own pid is refused, so a process can't signal itself through the pid file.
  if (!pid || *pid == ::getpid()) return DaemonStop::not_running;
  const auto p = listed(*pid);
  if (!p || p->ended) return DaemonStop::not_running;
  if (!is_daemon_role_command_line(p->args)) return DaemonStop::not_daemon;
  ::kill(*pid, SIGTERM);
  // The monotonic clock keeps the wait independent of changes to the system time. With the default
  // grace the two waits take about 5 + 2 seconds at most.
  const double deadline = base::monotonic() + grace_s;
  while (alive(*pid) && base::monotonic() < deadline) base::sleep_for(kStopPollS);
  if (!alive(*pid)) return DaemonStop::stopped;
  ::kill(*pid, SIGKILL);
  const double hard_deadline = base::monotonic() + 2.0;
  while (alive(*pid) && base::monotonic() < hard_deadline) base::sleep_for(kStopPollS);
  return alive(*pid) ? DaemonStop::still_running : DaemonStop::stopped;
}

DaemonStarter real_daemon_starter() {
  return [](std::string& error) -> std::optional<pid_t> {
    try {
      base::EnvMap env = base::current_environment();
      env.erase("PMR_RUNTIME_GATE_PASSED");
      const fs::path log = core::gold_trader_daemon_log_path();
      fs::create_directories(log.parent_path());
      base::SpawnOptions o;
      o.env = &env;
      o.in = base::Stdio::null();
      o.out = base::Stdio::to_file(log, true);
      // Standard error follows standard output, so both end up in the daemon log.
      o.err = base::Stdio::to_stdout();
      o.new_session = true;
      base::Child child = base::popen({core::executable_path().string(), "--auto", "--daemon-pipeline"}, o);
      const pid_t pid = child.pid();
      // The child already runs here, so a failed write only sets `error` and the pid is still
      // returned. A caller can therefore see `restarted` true together with an error text.
      if (!base::atomic_write_text(core::gold_trader_pid_path(), std::to_string(pid)))
        error = "pid file not written: " + core::gold_trader_pid_path().string();
      return pid;
    } catch (const std::exception& e) {
      error = e.what();
      return std::nullopt;
    }
  };
}

DaemonRestart restart_daemon(const DaemonStarter& starter, double grace_s) {
  DaemonRestart r;
  r.skipped = daemon_restart_blocker();
  if (r.skipped) return r;
  r.stop = stop_pid_file_daemon(grace_s);
  // Starting now would leave two daemons running. The other outcomes, a pid that belongs to
  // something else included, go on to the starter.
  if (r.stop == DaemonStop::still_running) {
    r.error = "the daemon did not end";
    return r;
  }
  r.started = starter(r.error);
  r.restarted = r.started.has_value();
  return r;
}

}  // namespace pelmora::ops
