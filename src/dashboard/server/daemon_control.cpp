// Pages show these texts translated: each Chinese text here is a form under msg of the locales.
#include "dashboard/server/daemon_control.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <system_error>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/lenient_json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "dashboard/status/daemon_files.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/status/system_messages.hpp"
#include "ops/runtime_topology.hpp"
#include "ops/startup_gate.hpp"

namespace pelmora::dashboard {

namespace {

// Starts and stops the pipeline daemon as a child process and answers the two routes with JSON. A
// start runs through a chain of refusals, launches the command, then watches the child briefly
// before calling it running; a stop signals the pid in the pid file and waits for that process to
// go. The pid file, the spawn counter and the manual-stop mark are kept through helpers shared
// with the status code, while `children_` holds the processes this control started. Settings reach
// the process-wide control through the install functions, which publish a rebuilt control instead
// of changing the current one.
constexpr long long kSpawnLimit = 3;
constexpr std::size_t kTracedArgs = 6;
// A UTF-8 character takes at most four bytes, so 2000 bytes cover 500 characters even of the
// widest kind, give or take one cut at the start.
constexpr std::uintmax_t kErrorTailBytes = 2000;
constexpr std::size_t kErrorExcerptChars = 500;
constexpr std::size_t kErrorShownChars = 300;
// Shared by the crash check and the stop wait: 10 s at 0.05 s is about 200 checks at most.
constexpr double kExitPollS = 0.05;
constexpr double kStopWaitS = 10.0;
constexpr const char* kSpawnFailedTitle = "交易引擎启动失败";
constexpr const char* kGateRemedy =
    "mend what the start-up gate names (another live pipeline: stop it or end the stale process; the dashboard's "
    "system messages hold the gate's whole report), then press Start on the dashboard (or POST /api/start)";
constexpr const char* kSpawnRemedy =
    "check that the engine's executable can start (see the dashboard's system messages), then press Start "
    "(or POST /api/start)";

// Called before the refusals, so a refused attempt leaves a trace too. The block is built whole
// and appended in one call. The running state written here is read separately from the one that
// decides the start, so the two can differ.
void trace_spawn_call(const DaemonControlConfig& c, const std::string& caller) {
  try {
    Json first = Json::array();
    for (std::size_t i = 0; i < c.argv.size() && i < kTracedArgs; ++i) first.push_back(c.argv[i]);
    std::string text = "\n[" + base::fmt_local(base::now(), "%Y-%m-%d %H:%M:%S") + "] _spawn_daemon() called\n";
    text += "  argv: " + base::py_repr(first) + "\n";
    text += "  PMR_SUBPROCESS: " + base::get_env(base::SUBPROCESS_MARKER).value_or("NOT SET") + "\n";
    text += std::string("  daemon_running: ") + (_is_daemon_running() ? "True" : "False") + "\n";
    if (!caller.empty()) text += "  called from: " + caller + "\n";
    std::error_code ec;
    fs::create_directories(_spawn_trace_file().parent_path(), ec);
    base::append_text(_spawn_trace_file(), text);
  } catch (const std::exception&) {
    // Silent by design: the trace is kept for troubleshooting only.
  }
}

// A child flag other than --engine-instance (a dashboard started that way
// is still a dashboard).
bool runs_as_child(const DaemonControlConfig& c) {
  // Arguments must equal a flag exactly. With no argument list installed nothing matches and the
  // process counts as a dashboard.
  return std::any_of(c.argv.begin(), c.argv.end(), [](const std::string& a) {
    if (a == "--engine-instance") return false;
    return std::find(base::DAEMON_SUBPROCESS_FLAGS.begin(), base::DAEMON_SUBPROCESS_FLAGS.end(), a) !=
           base::DAEMON_SUBPROCESS_FLAGS.end();
  });
}

// Callers are already on their way to an answer, so a failed write is logged rather than allowed
// to replace that answer with an exception.
void reset_counter() {
  try {
    _write_daemon_spawn_count(::getpid(), 0);
  } catch (const std::exception& e) {
    // A counter that cannot be reset only limits later attempts of this process.
    base::log_warning_once(std::string("[daemon] spawn counter not reset: ") + e.what());
  }
}

void record(const char* kind, const std::string& title, const std::string& desc, const char* color,
            const char* source, Json metadata = Json::object()) {
  SystemMessage m;
  m.kind = kind;
  m.title = title;
  m.desc = desc;
  m.color = color;
  m.source = source;
  m.metadata = std::move(metadata);
  record_system_message(m);
}

// A missing key, a null, a blank text and a result that is no object all come back empty, so
// callers need a single empty() test before they apply their default.
std::string text_field(const Json& result, const char* key) {
  const Json* v = result.is_object() ? base::json_find(result, key) : nullptr;
  if (!v || v->is_null()) return {};
  return base::trim(v->is_string() ? v->get<std::string>() : base::py_str(*v));
}

// The gate's refusal, or nothing when it passed.
std::optional<SpawnResult> check_gate(const DaemonControlConfig& c) {
  Json result;
  try {
    const fs::path app = runtime_folders().app_dir;
    // The app folder serves as both the project root and the app folder. An exception from the
    // gate counts as a refusal, so a gate that cannot finish never lets a start through.
    result = c.startup_gate(app, app, static_cast<long>(::getpid()));
  } catch (const std::exception& e) {
    record("runtime_guard", "交易运行时启动门禁异常", e.what(), "danger", "startup_gate");
    return SpawnResult{false, "Startup gate failed", e.what(), kGateRemedy};
  }
  const Json* ok = result.is_object() ? base::json_find(result, "ok") : nullptr;
  // Only a boolean true passes. A missing `ok`, the text "true" or the number 1 all fall through
  // to the refusal.
  if (ok && ok->is_boolean() && ok->get<bool>()) return std::nullopt;
  std::string mode = text_field(result, "runtime_mode");
  if (mode.empty()) mode = "BOOTSTRAP_REPAIR";
  std::vector<std::string> first;
  if (const Json* f = result.is_object() ? base::json_find(result, "failures") : nullptr; f && f->is_array())
    for (const Json& item : *f) {
      // The message names at most three failures: four of them, a to d, read "a; b; c". The whole
      // result still goes into the system message's metadata under `gate`.
      if (first.size() == 3) break;
      first.push_back(base::py_str(item));
    }
  const std::string reasons = first.empty() ? "startup gate blocked live runtime" : base::join(first, "; ");
  Json meta = Json::object();
  meta["gate"] = result;
  meta["runtime_mode"] = mode;
  const Json* perms = result.is_object() ? base::json_find(result, "permissions") : nullptr;
  meta["permissions"] = perms ? *perms : Json();
  record("runtime_guard", "交易运行时启动被拦截", mode + ": " + reasons, "danger", "startup_gate", meta);
  return SpawnResult{false, "Live runtime blocked by startup gate (" + mode + ")", mode + ": " + reasons, kGateRemedy};
}

// The last characters of the daemon's error log: its last 2,000 bytes,
// undecodable bytes skipped, then the last 500 characters.
std::string error_log_excerpt() {
  std::ifstream in(_pipeline_stderr_file(), std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A log of 5000 bytes is read from offset 3000; one of 800 bytes from 0.
  const std::streamoff from = size > static_cast<std::streamoff>(kErrorTailBytes) ? size - kErrorTailBytes : 0;
  in.seekg(from);
  std::string bytes(static_cast<std::size_t>(size - from), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Keeps only what was really read, so a short read leaves no zero bytes at the end of the text.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // The byte offset may fall inside a multi-byte character; dropping undecodable bytes removes the
  // broken piece at the front.
  const std::string text = base::decode_utf8_lossy(bytes, base::BadUtf8::drop);
  const std::size_t chars = base::utf8_length(text);
  if (chars <= kErrorExcerptChars) return text;
  // Skip the leading characters beyond the last 500.
  std::size_t skip = chars - kErrorExcerptChars, pos = 0;
  // Each round passes one lead byte and then its continuation bytes (10xxxxxx), so the cut always
  // lands between characters. A text of 620 characters skips 120 this way.
  while (skip > 0 && pos < text.size()) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    --skip;
  }
  return text.substr(pos);
}

// The 3 seconds in this text are written out and match the default of `crash_check_s`; they do not
// follow a changed setting.
std::string crash_desc(int code, const std::string& excerpt) {
  return "pipeline 进程在启动 3 秒后退出 (exitcode=" + std::to_string(code) +
         ")。请检查 MT5 是否运行、EA 是否已附加到图表。\n\nstderr 尾部:\n" +
         (excerpt.empty() ? std::string("(无输出)") : base::utf8_truncate(excerpt, kErrorShownChars));
}

// The last line the daemon wrote on its error log before it ended, or a
// note that it wrote none.
std::string crash_reason() {
  // Trimming first matters: without it a log ending in a newline would give an empty last line.
  // "a\nerror b\n" yields "error b".
  const std::string excerpt = base::trim(error_log_excerpt());
  if (excerpt.empty()) return "the daemon wrote nothing on its error log";
  const std::size_t cut = excerpt.rfind('\n');
  return "its error log ends: " + base::utf8_truncate(cut == std::string::npos ? excerpt : excerpt.substr(cut + 1),
                                                       kErrorShownChars);
}

// Every refusal on the dashboard's standard error: the page and the logs are
// not the only place a user looks.
void announce_refusal(const SpawnResult& r) {
  std::string text = "[daemon] start refused: " + r.message + "\n";
  // The reason is left out when the message already contains it, as in "pipeline_spawn_failed:"
  // followed by the same error text.
  if (!r.reason.empty() && r.message.find(r.reason) == std::string::npos) text += "[daemon]   reason: " + r.reason + "\n";
  if (!r.remedy.empty()) text += "[daemon]   what to do: " + r.remedy + "\n";
  std::cerr << text << std::flush;
}

// Guards the pointer, not the control behind it. Callers get their own shared_ptr, so a control
// replaced during a request stays alive until that request is done.
std::mutex g_control_mu;
std::shared_ptr<DaemonControl> g_control;

DaemonControlConfig default_config() {
  DaemonControlConfig c;
  c.startup_gate = [](const fs::path& root, const fs::path& app, long pid) {
    return ops::run_runtime_startup_gate(root, app, pid);
  };
  return c;
}

}  // namespace

DaemonControl::DaemonControl(DaemonControlConfig config) : config_(std::move(config)) {
  // Fills in a missing gate, so check_gate never calls an empty function and a start cannot skip
  // the gate by omission.
  if (!config_.startup_gate) config_.startup_gate = default_config().startup_gate;
}

void DaemonControl::reap_finished() {
  // An ended child that nobody has waited for stays in the process table as a zombie and keeps its
  // pid. Polling collects its exit status; the lock is needed because routes run on several worker
  // threads.
  std::lock_guard lock(children_mu_);
  children_.erase(std::remove_if(children_.begin(), children_.end(), [](base::Child& c) { return c.poll().has_value(); }),
                  children_.end());
}

SpawnResult DaemonControl::spawn_daemon(const std::string& caller) {
  SpawnResult r = attempt_spawn(caller);
  if (!r.ok) announce_refusal(r);
  return r;
}

// Every refusal returns before the counter goes up, so none of them has to reset it. From the
// raise onwards each return, good or bad, must call reset_counter first, or the attempt would go
// on counting against the limit.
SpawnResult DaemonControl::attempt_spawn(const std::string& caller) {
  reap_finished();
  trace_spawn_call(config_, caller);
  if (runs_as_child(config_))
    return {false, "Refusing to spawn daemon from daemon subprocess", "",
            "start the daemon from the dashboard (its Start button or POST /api/start), not from a child job"};
  // The same variable is set to 1 for the daemon below, so a process that inherits the daemon's
  // environment is refused here. Blanks around the value are ignored.
  if (base::trim(base::get_env(base::SUBPROCESS_MARKER).value_or("")) == "1")
    return {false, "Refusing to spawn daemon from subprocess (env guard)", "PMR_SUBPROCESS=1 in this environment",
            "start the dashboard without PMR_SUBPROCESS=1 in its environment"};
  const pid_t own = ::getpid();
  const long long count = _read_daemon_spawn_count(own);
  // Counts 0, 1 and 2 go on; 3 is refused.
  if (count >= kSpawnLimit)
    return {false, "Daemon spawn limit reached (" + std::to_string(count) + " attempts) — refusing to spawn", "",
            "wait until the earlier starts of this dashboard have finished, then press Start (or POST /api/start)"};
  if (_is_daemon_running())
    return {false, "System already running", "", "nothing: the daemon runs (the Stop button stops it)"};
  if (auto blocked = check_gate(config_)) return *blocked;

  // Asked for before the counter goes up, so an exception from it leaves the count as it was.
  std::vector<std::string> command = config_.command ? config_.command() : std::vector<std::string>{};
  _write_daemon_spawn_count(own, count + 1);  // an error here reaches the caller
  try {
    // Thrown inside the try so that a missing command takes the common failure path: counter
    // reset, system message, refusal with a remedy.
    if (command.empty()) throw std::runtime_error("no daemon command is installed");
    base::EnvMap env = base::current_environment();
    env[base::SUBPROCESS_MARKER] = "1";
    // Holds because check_gate has returned no refusal just above; keep this line after the gate.
    env["PMR_RUNTIME_GATE_PASSED"] = "1";
    env["CASKELT_APP_DIR"] = runtime_folders().app_dir.string();
    std::error_code ec;
    fs::create_directories(_pipeline_stdout_file().parent_path(), ec);
    base::SpawnOptions o;
    // The options hold a pointer to the local map, which must stay alive until popen has run.
    o.env = &env;
    o.in = base::Stdio::null();
    o.out = base::Stdio::to_file(_pipeline_stdout_file(), true);
    o.err = base::Stdio::to_file(_pipeline_stderr_file(), true);
    // In its own session the daemon does not receive a Ctrl-C or hang-up meant for the dashboard's
    // terminal.
    o.new_session = true;
    std::optional<base::Child> child;
    try {
      child.emplace(base::popen(command, o));
    } catch (const std::exception& e) {
      reset_counter();
      record("pipeline_spawn_error", kSpawnFailedTitle, std::string("后台进程未能拉起：") + e.what(), "error",
             "pipeline_spawn");
      return {false, std::string("pipeline_spawn_failed:") + e.what(), e.what(), kSpawnRemedy};
    }
    const pid_t pid = child->pid();
    // Written before the crash check, so a stop request that arrives during the wait already finds
    // the pid.
    _write_daemon_pid_file(pid);

    std::optional<int> exit_code;
    const double deadline = base::monotonic() + config_.crash_check_s;
    while (!(exit_code = child->poll()) && base::monotonic() < deadline) base::sleep_for(kExitPollS);
    // The loop polls before it looks at the clock; this last poll catches a child that ended in
    // between.
    if (!exit_code) exit_code = child->poll();
    // Tests whether there is an exit code, not its value: a child that ends with 0 during the wait
    // is reported as crashed too.
    if (exit_code) {
      record("pipeline_crash", kSpawnFailedTitle, crash_desc(*exit_code, error_log_excerpt()), "error",
             "pipeline_health_check");
      _record_engine_lifecycle("start_failed", "exitcode=" + std::to_string(*exit_code));
      reset_counter();
      return {false, "pipeline_crashed_exitcode=" + std::to_string(*exit_code), crash_reason(),
              "read " + _pipeline_stderr_file().string() +
                  "; check that the terminal runs with the advisor attached to its chart, then press Start "
                  "(or POST /api/start)"};
    }
    {
      // Handing the child over lets reap_finished collect it later; the lock covers only this
      // step, not the wait before it.
      std::lock_guard lock(children_mu_);
      children_.push_back(std::move(*child));
    }
    _record_engine_lifecycle("start", "pid=" + std::to_string(pid));
    reset_counter();
    return {true, "Starting gateway..."};
  } catch (const std::exception& e) {
    reset_counter();
    record("pipeline_spawn_error", kSpawnFailedTitle, std::string("后台启动链异常中断：") + e.what(), "error",
           "pipeline_spawn");
    return {false, std::string("pipeline_spawn_failed:") + e.what(), e.what(), kSpawnRemedy};
  }
}

void DaemonControl::ensure_daemon_running(bool force) {
  if (_is_daemon_running()) return;
  // The manual-stop mark is what keeps an automatic start from undoing a user's stop; `force`
  // overrides it.
  if (!force && _is_manual_stop_requested()) return;
  (void)spawn_daemon("ensure_daemon_running");
}

void DaemonControl::ensure_daemon_running_at_startup() {
  if (config_.engine_instance) {
    base::log_info("[daemon] supervised dashboard: no auto-start of the pipeline daemon");
    return;
  }
  ensure_daemon_running(false);
}

void DaemonControl::invalidate_caches() {
  if (!config_.invalidate_status_caches) return;
  try {
    config_.invalidate_status_caches();
  } catch (const std::exception& e) {
    // The caches rebuild on their own schedule; the answer stands.
    base::log_warning_once(std::string("[daemon] status caches not invalidated: ") + e.what());
  }
}

Json DaemonControl::start_system() {
  // A pid that no longer belongs to a daemon is stale, and its file is removed before the spawn.
  // The manual-stop mark is cleared on both paths and stays cleared even if the start is then
  // refused. The answer carries only the message; reason and remedy go to standard error.
  const PidFileRead file = _read_daemon_pid_file();
  if (file.pid) {
    if (_is_daemon_process(*file.pid)) {
      _set_manual_stop(false);
      invalidate_caches();
      return Json{{"success", false}, {"message", "System already running"}};
    }
    _remove_daemon_pid_file();
  }
  _set_manual_stop(false);
  const SpawnResult r = spawn_daemon("POST /api/start");
  invalidate_caches();
  return Json{{"success", r.ok}, {"message", r.message}};
}

Json DaemonControl::stop_gateway() {
  // Set before the signal, so an unforced ensure_daemon_running that looks while the daemon is
  // ending does not start a new one.
  _set_manual_stop(true);
  _record_engine_lifecycle("stop", "manual");
  reap_finished();
  const PidFileRead file = _read_daemon_pid_file();
  if (file.present) {
    // A file without a readable pid is reported and left in place, since there is nothing to
    // signal.
    if (!file.pid) {
      invalidate_caches();
      return Json{{"success", false}, {"error", "invalid pid file: " + _daemon_pid_file().string()}};
    }
    // The system reuses pids, so the process is checked to be the daemon before it gets a signal.
    if (_is_daemon_process(*file.pid)) {
      if (::kill(*file.pid, SIGTERM) != 0) {
        // Copied at once, because the cache invalidation that follows may overwrite errno.
        const std::string error = std::strerror(errno);
        invalidate_caches();
        return Json{{"success", false}, {"error", error}};
      }
      // The answer waits (up to kStopWaitS) for the daemon to end, so the
      // status built after it says stopped rather than catching the daemon
      // on its way out; a daemon still ending then is left to the status's
      // own patching.
      const double deadline = base::monotonic() + kStopWaitS;
      while (base::monotonic() < deadline) {
        // If this control started the daemon, it must also collect it, or the ended process would
        // linger as a zombie under the same pid while the loop waits.
        reap_finished();
        if (!_is_daemon_process(*file.pid)) break;
        base::sleep_for(kExitPollS);
      }
      invalidate_caches();
      return Json{{"success", true}, {"message", "Killed PID " + std::to_string(*file.pid)}};
    }
    _remove_daemon_pid_file();
  }
  invalidate_caches();
  return Json{{"success", true}, {"message", "Not running"}};
}

std::shared_ptr<DaemonControl> daemon_control() {
  std::lock_guard lock(g_control_mu);
  if (!g_control) g_control = std::make_shared<DaemonControl>(default_config());
  return g_control;
}

std::shared_ptr<DaemonControl> set_daemon_control(std::shared_ptr<DaemonControl> control) {
  std::lock_guard lock(g_control_mu);
  // After the swap the parameter holds the previous control, which the caller can pass back later
  // to restore it. Passing null makes the next daemon_control() create a default one.
  std::swap(g_control, control);
  return control;
}

namespace {
// Rebuilds the process-wide control with one change to its configuration.
void reconfigure(const std::function<void(DaemonControlConfig&)>& change) {
  // Copy, change and publish happen under one lock, so two installs cannot lose each other's
  // setting. `change` must not call daemon_control(), which would wait for this same mutex.
  // Building a new control leaves the configuration of one in use untouched.
  std::lock_guard lock(g_control_mu);
  DaemonControlConfig c = g_control ? g_control->config() : default_config();
  change(c);
  g_control = std::make_shared<DaemonControl>(std::move(c));
}
}  // namespace

void install_daemon_command(std::function<std::vector<std::string>()> command) {
  reconfigure([&](DaemonControlConfig& c) { c.command = std::move(command); });
}

void install_status_cache_invalidation(std::function<void()> invalidate) {
  reconfigure([&](DaemonControlConfig& c) { c.invalidate_status_caches = std::move(invalidate); });
}

void install_dashboard_role(const std::vector<std::string>& argv, bool engine_instance) {
  if (engine_instance) base::unset_env(base::SUBPROCESS_MARKER);
  reconfigure([&](DaemonControlConfig& c) {
    c.argv = argv;
    c.engine_instance = engine_instance;
  });
}

void _record_runtime_guard_issues(const std::string& source, const Json& issues) {
  if (!issues.is_array()) return;
  for (const Json& issue : issues) {
    if (!issue.is_object()) continue;
    const std::string message = text_field(issue, "message");
    if (message.empty()) continue;
    // Upper-cased before the comparison, so "error" gives the color `danger`; a missing level
    // becomes WARNING and gives `warning`. The metadata stores this normalized level and the
    // filled-in code.
    std::string level = base::to_upper(text_field(issue, "level"));
    if (level.empty()) level = "WARNING";
    std::string code = text_field(issue, "code");
    if (code.empty()) code = "runtime_guard";
    record("runtime_guard", "交易运行时告警", message, level == "ERROR" ? "danger" : "warning", source.c_str(),
           Json{{"level", level}, {"code", code}});
  }
}

void _emit_runtime_health_warnings() {
  try {
    const fs::path app = runtime_folders().app_dir;
    // Both inspections finish before anything is recorded, so if the second one throws, the issues
    // of the first are not recorded either.
    const Json topology = ops::inspect_runtime_processes(app, ::getpid());
    const Json config = ops::inspect_runtime_config(app);
    _record_runtime_guard_issues("runtime_topology", topology.value("issues", Json::array()));
    _record_runtime_guard_issues("runtime_config", config.value("issues", Json::array()));
  } catch (const std::exception&) {
    // Silent by design: the warnings are advice; start-up goes on without them.
  }
}

void mount_daemon_routes(Router& router) {
  // Both routes need a worker because they wait: a start for the crash check, 3 s by default, and
  // a stop for up to 10 s. The control is looked up on each request, so one installed after
  // mounting is used.
  router.post("/api/start", [](const HttpRequest&) { return HttpResponse::json(daemon_control()->start_system()); },
              BodyShape::none, RouteRun::blocking);
  router.post("/api/stop", [](const HttpRequest&) { return HttpResponse::json(daemon_control()->stop_gateway()); },
              BodyShape::none, RouteRun::blocking);
}

}  // namespace pelmora::dashboard
