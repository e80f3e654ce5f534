/*
 * Turns a command line into one role: the watchdog, a one-shot job, or the web dashboard. The jobs
 * behind --advisor, --train, --analyze and evolution are callables kept in function-local slots,
 * so they must be installed before dashboard_main runs; an empty slot ends its mode through
 * base::ExitRequest. The dashboard path takes the single-instance lock, passes the updater step
 * and the health check, starts the browser opener on its own thread and then blocks in the serve
 * function. A role ends by returning for success or by throwing, and the lock is let go when
 * dashboard_main is left.
 */
#include "dashboard/dashboard_main.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/process_exit.hpp"
#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "dashboard/server/access_policy.hpp"
#include "dashboard/server/daemon_control.hpp"
#include "dashboard/server/dashboard_app.hpp"
#include "dashboard/server/dashboard_files.hpp"
#include "dashboard/server/http_transport.hpp"
#include "dashboard/server/live_channel.hpp"
#include "dashboard/server/macro_refresh.hpp"
#include "dashboard/status/runtime_observability.hpp"
#include "dashboard/status/trading_safety.hpp"
#include "maintenance/agent_notify.hpp"
#include "maintenance/updater.hpp"

namespace pelmora::dashboard {

namespace {

// Refused connections return quickly, so the pauses dominate: 450 x 0.1 s is about 45 s of
// waiting. If each attempt on a single address uses its full 500 ms, the loop lasts up to 450 x
// 0.6 s = 270 s.
constexpr int kBrowserAttempts = 450;
constexpr int kConnectTimeoutMs = 500;
constexpr double kAttemptPauseS = 0.1;
constexpr std::size_t kTracedIssues = 8;
// How long shutdown waits for the dashboard's threads to see their stop event
// or finish what they are building (a view build does not look at it).
constexpr double kThreadStopGraceS = 5.0;
// The observability refresh the patrol starts every few seconds reads many
// files; the stop waits for it rather than exit under it.
constexpr double kObservabilityStopWaitS = 15.0;

// Compares whole arguments at any position: "--train=x" does not count as "--train", and a flag
// standing among another flag's words is still found.
bool has(const std::vector<std::string>& argv, std::string_view flag) {
  return std::find(argv.begin(), argv.end(), flag) != argv.end();
}

// A job mode whose job is not part of this build: say so and end with a
// failure code, so that no caller takes the job for done.
[[noreturn]] void job_not_built(const char* flag, const char* job) {
  throw base::ExitRequest(1, std::string(flag) + ": " + job + " is not available in this build");
}

// The slot is built on first use, so installing does not depend on the order in which static
// objects are initialised. Returning a reference lets the installer and dashboard_main share one
// object; an unset function tests false.
std::function<int()>& advisor_console() {
  static std::function<int()> console;
  return console;
}

JobMain& training_job() {
  static JobMain job;
  return job;
}

JobMain& analysis_job() {
  static JobMain job;
  return job;
}

JobMain& evolution_job() {
  static JobMain job;
  return job;
}

}  // namespace

// A blank GUI_PORT counts as unset and gives the default. A malformed one throws instead of
// falling back, so the dashboard does not quietly listen on a port nobody asked for.
std::uint16_t gui_port_from_env() {
  auto v = base::get_env_nonblank("GUI_PORT");
  if (!v) return DEFAULT_GUI_PORT;
  auto n = base::integer_from_text(*v);
  // Both tests are needed: the range refuses "70000" before the cast could wrap it to 4464, and
  // the digits-only test refuses spellings such as "+80", whatever the integer parser accepts.
  if (!n || *n < 0 || *n > 65535 || v->find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("GUI_PORT is not a port number: '" + *v + "'");
  return static_cast<std::uint16_t>(*n);
}

namespace {

// Ties the lock to a scope, so it is released on a normal return and when an exception unwinds.
// Keep a single instance per descriptor: a copy would release the same one twice.
struct HeldLock {
  int fd;
  ~HeldLock() { base::release_held_lock(fd); }
};

// Becomes the executable an update swapped in, with the same arguments (the
// dashboard's lock closes on exec and the new start takes it again). Back
// here only when that failed.
[[noreturn]] void start_in_place(const std::filesystem::path& executable, const std::vector<std::string>& argv) {
  // execv takes pointers to mutable characters, so the arguments are copied. The pointers in raw
  // point into these strings, so args must not change once raw is being filled.
  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(executable.string());
  args[0] = executable.string();
  std::vector<char*> raw;
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  // A successful exec discards the process's memory, including text still buffered in the C++ and
  // C streams, so both are flushed first.
  std::cout << std::flush;
  std::fflush(nullptr);
  ::execv(executable.c_str(), raw.data());
  // errno is read before anything else, since building the message could overwrite it.
  const std::string why = std::strerror(errno);
  throw base::ExitRequest(1, "The updated executable " + executable.string() + " could not be started (" + why +
                                 "); start the dashboard again");
}

// One TCP connection attempt with a time limit; true when it was accepted.
bool port_answers(const std::string& host, std::uint16_t port) {
  // A host may resolve to several addresses; they are tried in turn until one accepts. A name that
  // does not resolve counts as no answer. The time limit applies to each connection, not to the
  // lookup.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    // Non-blocking makes connect return at once, so that poll can set the limit. Close-on-exec
    // keeps the probe's descriptor out of child processes.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      // A pending connection becomes writable when it fails as well as when it succeeds, so only
      // SO_ERROR being 0 proves that it was accepted. A timeout or an interrupted poll gives
      // false, and the opener's loop tries again.
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::poll(&p, 1, kConnectTimeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

// Waits for the xdg-open process to end, so it belongs on the opener's thread and not on the one
// that serves.
void xdg_open(const std::string& url) {
  if (!base::get_env_nonblank("DISPLAY") && !base::get_env_nonblank("WAYLAND_DISPLAY")) {
    base::log_info("no graphical session (DISPLAY, WAYLAND_DISPLAY unset); open " + url + " in a browser");
    return;
  }
  base::SpawnOptions o;
  o.in = base::Stdio::null();
  o.out = base::Stdio::null();
  o.err = base::Stdio::null();
  try {
    base::Child child = base::popen({"xdg-open", url}, o);
    child.wait();
  } catch (const std::exception& e) {
    // Silent by design beyond this line: the browser is a convenience.
    base::log_info(std::string("browser not opened: ") + e.what());
  }
}

void start_browser_opener(const std::string& host, std::uint16_t port,
                          const std::function<void(const std::string&)>& open) {
  const std::string probe_host = (host == "0.0.0.0" || host.empty()) ? "127.0.0.1" : host == "::" ? "::1" : host;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // Everything is captured by value because the thread outlives this call. Starting it through the
  // registry lets stop_all in serve_dashboard end it; the stop event is checked before each probe
  // and also cuts the pause short.
  base::ThreadRegistry::instance().start("gui-browser-opener", [probe_host, port, url, open](base::StopEvent& stop) {
    for (int i = 0; i < kBrowserAttempts; ++i) {
      if (stop.is_set()) return;
      if (port_answers(probe_host, port)) break;
      if (stop.wait_for(kAttemptPauseS)) return;
    }
    open(url);
  });
}

// Neither a bad report nor a standard exception thrown here stops the start: both end up in the
// trace and on the console, and dashboard_main goes on.
void run_health_check_step(const std::vector<StartupCheck>& checks) {
  try {
    HealthReport report = run_health_check(checks, base::now());
    if (!base::atomic_write_text(health_report_path(), report.text))
      throw std::runtime_error("cannot write " + health_report_path().string());
    Json issues = Json::array();
    // Only the trace is shortened: of 12 issues it gets the first 8, while the report file and the
    // console get the whole text.
    for (std::size_t i = 0; i < report.issues.size() && i < kTracedIssues; ++i) issues.push_back(report.issues[i]);
    append_startup_trace("health_check_done", Json{{"issues", issues}, {"ok", report.ok()}});
    std::cout << report.text << std::flush;
  } catch (const std::exception& e) {
    append_startup_trace("health_check_failed", Json{{"error", base::utf8_truncate(e.what(), 500)}});
    std::cout << "[HEALTH_CHECK] startup check failed: " << e.what() << std::endl;
  }
}

// The folder goes last, so commands already found through PATH keep precedence. A folder already
// listed is not added again, and an empty PATH becomes the folder alone, since a leading colon
// would mean the current directory.
void append_executable_dir_to_path() {
  const std::string dir = core::executable_dir().string();
  if (dir.empty()) return;
  const std::string path = base::get_env("PATH").value_or("");
  for (const auto& part : base::split(path, ':'))
    if (part == dir) return;
  base::set_env("PATH", path.empty() ? dir : path + ":" + dir);
}

}  // namespace

// Blocks until the server stops. The start-up hooks get the router and return before the port is
// opened; the access policy is built from server.port(), so it is set after listen and before run.
void serve_dashboard(const std::string& host, std::uint16_t port) {
  const std::string token = load_or_create_gui_token(core::get_config_dir());
  auto live = std::make_shared<LiveChannel>();
  ServerOptions options;
  options.worker_threads = worker_threads_from_env();
  HttpServer server(assemble_dashboard_routes(live), nullptr, options);
  run_startup_sequence(server.router(), default_startup_hooks(), background_autopilot_enabled());
  server.listen(host, port);
  server.set_policy(std::make_shared<AccessPolicy>(token, host, server.port()));
  std::printf("Dashboard serving on http://%s:%u (Ctrl+C stops it)\n", host.c_str(), unsigned(server.port()));
  std::printf("Dashboard token (needed from other machines): %s\n", token.c_str());
  std::printf("  open http://<this machine>:%u/?token=<token> once, or send it as 'Authorization: Bearer <token>'\n",
              unsigned(server.port()));
  std::fflush(stdout);
  base::log_info("dashboard listening on " + host + ":" + std::to_string(server.port()));
  const int sig = server.run(/*stop_on_signals=*/true);
  // The patrol stops first because it is what starts observability refreshes; otherwise a new one
  // could begin during the waits. The two waits after it can together take about 5 + 15 = 20 s.
  stop_trading_safety_patrol();
  const bool threads_done = base::ThreadRegistry::instance().stop_all(kThreadStopGraceS);
  const bool observability_done = _wait_runtime_observability_refresh(kObservabilityStopWaitS);
  base::log_info(std::string("dashboard stopped") + (sig == SIGINT ? " (SIGINT)" : sig == SIGTERM ? " (SIGTERM)" : ""));
  if (!threads_done || !observability_done) {
    // A view build still running reads process-wide state that the exit's
    // clean-up destroys under it (a crash at stop): leave without that
    // clean-up. Every file such a build writes is replaced whole, so it
    // leaves nothing half-written.
    base::log_warning("[dashboard] background work still running at stop; leaving without clean-up");
    base::leave_process(0);
  }
}

// Installing again replaces the earlier callable, and an empty one makes the mode unavailable. No
// lock guards these slots, so fill them before another thread could read them.
void install_advisor_console(std::function<int()> console) { advisor_console() = std::move(console); }
void install_training_job(JobMain job) { training_job() = std::move(job); }
void install_analysis_job(JobMain job) { analysis_job() = std::move(job); }
void install_evolution_job(JobMain job) { evolution_job() = std::move(job); }

// Building the default DashboardDeps also builds the default start-up checks, even when a job mode
// then leaves them unused.
void dashboard_main(const std::vector<std::string>& argv) { dashboard_main(argv, DashboardDeps{}); }

void dashboard_main(const std::vector<std::string>& argv_in, const DashboardDeps& deps) {
  // Two lists are kept on purpose: argv loses --engine-instance so the jobs do not see it, while
  // argv_in stays whole so that a swapped-in executable starts in the same role.
  std::vector<std::string> argv = argv_in;
  // The watchdog and the adviser are decided before install_dashboard_role, so neither process
  // takes on the dashboard's role.
  if (has(argv, "--watchdog")) {
    const int code = watchdog_main(deps.watchdog);
    if (code != 0) throw base::ExitRequest(code);
    return;
  }
  if (has(argv, "--advisor")) {
    if (!advisor_console()) job_not_built("--advisor", "the console adviser");
    const int code = advisor_console()();
    if (code != 0) throw base::ExitRequest(code);
    return;
  }
  const bool engine_instance = has(argv, "--engine-instance");
  install_dashboard_role(argv_in, engine_instance);
  argv.erase(std::remove(argv.begin(), argv.end(), "--engine-instance"), argv.end());
  if (has(argv, "--daemon-pipeline")) job_not_built("--daemon-pipeline", "the in-dashboard pipeline launch");
  if (has(argv, "--run-macro")) {
    if (!run_macro_once()) throw base::ExitRequest(1, "--run-macro: the macro-direction refresh failed");
    return;
  }
  if (has(argv, "--run-notify")) {
    // `--run-notify --text <words...>` writes a plain notice (words may be none).
    const auto text = std::find(argv.begin(), argv.end(), "--text");
    // All that follows --text is message, even words that look like flags: "--run-notify --text a
    // b" sends "a b".
    if (text != argv.end()) {
      maintenance::run_text_notify(base::join(std::vector<std::string>(text + 1, argv.end()), " "), std::cout);
    } else {
      maintenance::review_notify_run(std::cout);
    }
    return;
  }
  if (has(argv, "--run-briefing")) {
    maintenance::generate_morning_briefing(std::cout);
    return;
  }
  // Tested before --analyze, so "--model --analyze" goes to the evolution job. The flag picked
  // here only names the mode in the error; the job reads argv itself.
  if (has(argv, "--run-evo") || has(argv, "--model") || has(argv, "--analyze-only")) {
    const char* flag = has(argv, "--run-evo") ? "--run-evo" : has(argv, "--model") ? "--model" : "--analyze-only";
    if (!evolution_job()) job_not_built(flag, "strategy evolution");
    const int code = evolution_job()(argv);
    if (code != 0) throw base::ExitRequest(code);
    return;
  }
  if (has(argv, "--train")) {
    if (!training_job()) job_not_built("--train", "offline training");
    const int code = training_job()(argv);
    if (code != 0) throw base::ExitRequest(code);
    return;
  }
  if (has(argv, "--analyze")) {
    if (!analysis_job()) job_not_built("--analyze", "the strategy analysis");
    const int code = analysis_job()(argv);
    if (code != 0) throw base::ExitRequest(code);
    return;
  }

  std::filesystem::path lock_path = core::get_logs_dir() / "dashboard.lock";
  // The job modes above returned without this lock, so they can run beside a live dashboard.
  // Finding it held ends with code 0, so a second start does not look like a failure to its
  // caller.
  int fd = base::try_hold_exclusive(lock_path);
  if (fd < 0) {
    throw base::ExitRequest(0, "Another Pelmora dashboard is already running (" + lock_path.string() +
                                   " is held); this one exits.");
  }
  HeldLock held{fd};
  append_startup_trace("main_enter", Json{{"argv", argv}});
  // The updater's start-up step runs before any update request is served.
  if (const auto swapped = maintenance::first_run_init()) {
    append_startup_trace("swapped_executable", Json{{"executable", swapped->string()}});
    if (deps.start_swapped) {
      deps.start_swapped(*swapped, argv_in);
      return;
    }
    start_in_place(*swapped, argv_in);
  }
  // Comes after the swap, so the checks run in the executable that goes on to serve.
  run_health_check_step(deps.checks);
  append_executable_dir_to_path();

  const std::string host = base::get_env_nonblank("GUI_HOST").value_or("0.0.0.0");
  // A bad GUI_PORT throws here, before the opener's thread exists and outside the try below, so it
  // is not traced as a server failure.
  const std::uint16_t port = gui_port_from_env();
  const Json address{{"host", host}, {"port", port}};
  append_startup_trace("pre_lock", address);
  append_startup_trace("lock_acquired", address);
  // Must come before serve, which blocks; the opener copes with a port that is not open yet by
  // probing repeatedly.
  if (!engine_instance) start_browser_opener(host, port, deps.open_browser ? deps.open_browser : xdg_open);
  append_startup_trace("server_run_begin", address);
  try {
    deps.serve(host, port);
  } catch (const std::exception& e) {
    // The trace keeps a shortened message, while the bare rethrow passes the original exception on
    // with its type intact.
    append_startup_trace("server_run_exception", Json{{"error", base::utf8_truncate(e.what(), 800)}});
    throw;
  }
}

}  // namespace pelmora::dashboard
