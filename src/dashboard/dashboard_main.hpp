#pragma once
// The dashboard process's main, and the command-line switch of the child
// roles the executable plays apart from the pipeline daemon.
//
// Mode flags, tested by membership in this order (the first one decides):
// --watchdog (the watchdog, watchdog.hpp; exit code 0 when it returns);
// --engine-instance (removed, then the tests go on; such a dashboard opens
// no browser, clears PMR_SUBPROCESS from its environment and does not start
// the pipeline daemon by itself, though POST /api/start may); --advisor; --daemon-pipeline; --run-macro;
// --run-notify (the review notifier; with --text the words after it as a
// plain notice); --run-briefing (the morning briefing); --run-evo; --model (without --analyze);
// --train (the installed training job, its exit code the process's); --analyze.
// A job mode whose job is not in this build ends the
// process through base::ExitRequest with code 1 and "<flag>: ... is not
// available in this build".
//
// Without a mode flag the process becomes the dashboard:
//   1. the single-instance lock `logs/dashboard.lock` (a second dashboard
//      exits with code 0 before anything else);
//   2. trace `main_enter`; the updater's start-up step (a new executable an
//      update staged is swapped in, and this process becomes it: the
//      executable started in its place with the same arguments); the health check (report in
//      `Pelmora/logs/health_check.log` of the per-user folder, printed on the
//      console, traced as `health_check_done` with at most 8 issue lines);
//   3. the executable's folder appended to PATH; traces `pre_lock` and
//      `lock_acquired`;
//   4. unless an engine instance, the browser opener: once the port answers,
//      `xdg-open http://127.0.0.1:<port>` when DISPLAY or WAYLAND_DISPLAY is
//      set;
//   5. trace `server_run_begin`, then serve on GUI_HOST (default 0.0.0.0) and
//      GUI_PORT (default 18790) until SIGINT or SIGTERM (exit code 0). A
//      failure of the server is traced (`server_run_exception`) and thrown.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dashboard/server/health_check.hpp"
#include "dashboard/server/watchdog.hpp"

namespace pelmora::dashboard {

inline constexpr std::uint16_t DEFAULT_GUI_PORT = 18790;

// The port the dashboard listens on: GUI_PORT, else DEFAULT_GUI_PORT.
// Throws std::runtime_error for a GUI_PORT that is no port number.
std::uint16_t gui_port_from_env();

// Runs the dashboard's web server until it is stopped.
using ServeFn = std::function<void(const std::string& host, std::uint16_t port)>;
void serve_dashboard(const std::string& host, std::uint16_t port);

struct DashboardDeps {
  ServeFn serve = serve_dashboard;
  std::vector<StartupCheck> checks = default_startup_checks();
  // Opens the address in the user's browser (default: xdg-open).
  std::function<void(const std::string& url)> open_browser;
  // The watchdog mode's child starter and console.
  WatchdogDeps watchdog;
  // Starts the executable the start-up swap brought in, in this process's
  // place (default: exec with the same arguments, returning only when that
  // failed). A replacement that returns ends this dashboard's start.
  std::function<void(const std::filesystem::path& executable, const std::vector<std::string>& argv)> start_swapped;
};

// The `--advisor` console, installed by the entry point (the adviser lives in
// a higher area); without one the mode says it is not available.
void install_advisor_console(std::function<int()> console);

void dashboard_main(const std::vector<std::string>& argv);
void dashboard_main(const std::vector<std::string>& argv, const DashboardDeps& deps);

// The job behind --train (the offline training child), installed by the
// application at start-up; it gets the whole argument list and returns the
// process's exit code. Without one, --train ends as a job not in this build.
using JobMain = std::function<int(const std::vector<std::string>& argv)>;
void install_training_job(JobMain job);
// The job behind --analyze (the parallel analysis and the parameter adviser),
// installed the same way.
void install_analysis_job(JobMain job);
// The job behind --run-evo and --model (the anti-overfitting evolution, with
// or without --analyze) and --analyze-only (its model analysis alone).
void install_evolution_job(JobMain job);

}  // namespace pelmora::dashboard
