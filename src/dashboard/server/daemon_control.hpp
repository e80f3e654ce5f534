#pragma once
// The dashboard starts and stops the pipeline daemon: the spawner with its
// refusals, spawn counter, start-up gate and 3-second crash check, the
// start-up auto-spawn, the runtime guard warnings recorded at start-up, and
// the routes `POST /api/start` and `POST /api/stop`. Detection and the files
// the dashboard keeps about the daemon live in status/daemon_files.hpp.
//
// The spawner, in order (each refusal answers (false, message) at once):
//   trace in spawn_trace.log; the process role (a child of the executable
//   refuses: "Refusing to spawn daemon from daemon subprocess"; a dashboard
//   started with --engine-instance counts as a dashboard); the environment
//   guard (PMR_SUBPROCESS=1: "... (env guard)"); the spawn counter (3 or more
//   attempts under way: "Daemon spawn limit reached (<n> attempts) —
//   refusing to spawn"); a running daemon ("System already running"); the
//   start-up gate ("Live runtime blocked by startup gate (<mode>)", "Startup
//   gate failed"); then the counter goes up, the daemon command starts in a
//   session of its own with PMR_SUBPROCESS=1, PMR_RUNTIME_GATE_PASSED=1 and
//   CASKELT_APP_DIR, input /dev/null and output appended to
//   logs/pipeline_stdout.log and logs/pipeline_stderr.log, its pid goes into
//   logs/gold_trader.pid, and after the crash check the answer is
//   "Starting gateway..." or "pipeline_crashed_exitcode=<code>" (a start
//   that fails: "pipeline_spawn_failed:<error>"). Every attempt that counted
//   ends with the counter back at 0. Failures leave a system message.
//
// The daemon outlives the dashboard; stopping it never closes a position.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

// A start's answer. A refusal also carries why in full (the gate's failures,
// the error) and what the user can do about it; every refusal is printed on
// the dashboard's standard error with both, so the console never hides it.
struct SpawnResult {
  bool ok = false;
  std::string message;
  std::string reason;   // empty when the message says it all
  std::string remedy;   // what to do; empty on success
};

struct DaemonControlConfig {
  // The daemon's command line (the executable with `--auto
  // --daemon-pipeline`); the application installs it, tests give stand-ins.
  std::function<std::vector<std::string>()> command;
  // The start-up gate (default: ops::run_runtime_startup_gate).
  std::function<Json(const fs::path& project_root, const fs::path& app_dir, long current_pid)> startup_gate;
  // This process's argument list as it started, and whether it carried
  // --engine-instance.
  std::vector<std::string> argv;
  bool engine_instance = false;
  // The wait after the start before the child is taken as running.
  double crash_check_s = 3.0;
  // Empties the status caches and schedules their rebuild (the live status
  // installs it); nothing when not given.
  std::function<void()> invalidate_status_caches;
};

class DaemonControl {
 public:
  explicit DaemonControl(DaemonControlConfig config);

  // The spawner above. `caller` names the calling path in the trace. A
  // refusal is printed on standard error as "[daemon] start refused:
  // <message>" with its reason and a "[daemon] what to do: ..." line.
  SpawnResult spawn_daemon(const std::string& caller = "");
  // Spawns unless a daemon runs or, without `force`, the user stopped it by
  // hand; the result is ignored.
  void ensure_daemon_running(bool force = false);
  // The start-up step: nothing in a dashboard started with --engine-instance
  // (a supervised restart never resumes trading by itself).
  void ensure_daemon_running_at_startup();

  // The two routes' answers.
  Json start_system();
  Json stop_gateway();

  const DaemonControlConfig& config() const { return config_; }

 private:
  void invalidate_caches();
  void reap_finished();
  SpawnResult attempt_spawn(const std::string& caller);
  DaemonControlConfig config_;
  std::mutex children_mu_;
  std::vector<base::Child> children_;  // started daemons, reaped once they end
};

// The process-wide control the routes and the start-up hook use; created on
// first use with the gate and no command. Tests install their own and put
// the previous one back.
std::shared_ptr<DaemonControl> daemon_control();
std::shared_ptr<DaemonControl> set_daemon_control(std::shared_ptr<DaemonControl> control);
// Sets the daemon command of the process-wide control (the application's
// executable with --auto --daemon-pipeline).
void install_daemon_command(std::function<std::vector<std::string>()> command);
// Sets the status-cache invalidation that both routes call (the live status
// installs it).
void install_status_cache_invalidation(std::function<void()> invalidate);
// Records this process's argument list and role for the process-wide
// control. A dashboard started with --engine-instance also clears
// PMR_SUBPROCESS from its own environment, so its POST /api/start may start
// the daemon.
void install_dashboard_role(const std::vector<std::string>& argv, bool engine_instance);

// Each issue ({level, code, message}) as a `runtime_guard` system message:
// title "交易运行时告警", color `danger` for ERROR, else `warning`; blank
// messages skipped.
void _record_runtime_guard_issues(const std::string& source, const Json& issues);
// The process topology and configuration checks, recorded as above; any
// error ends the step silently.
void _emit_runtime_health_warnings();

// POST /api/start and POST /api/stop on the worker pool.
void mount_daemon_routes(Router& router);

}  // namespace pelmora::dashboard
