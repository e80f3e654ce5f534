#include "dashboard/dashboard_main.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "core/app_paths.hpp"
#include "base/env.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/process_exit.hpp"
#include "dashboard/http_server.hpp"
#include "dashboard/routes.hpp"
#include "strategy/unified_state_migration.hpp"

namespace pelmora::dashboard {

namespace {

bool has(const std::vector<std::string>& argv, std::string_view flag) {
  return std::find(argv.begin(), argv.end(), flag) != argv.end();
}

// A job mode whose job is not part of this build: say so and end with a
// failure code, so that no caller takes the job for done.
[[noreturn]] void job_not_built(const char* flag, const char* job) {
  throw base::ExitRequest(1, std::string(flag) + ": " + job + " is not available in this build");
}

std::uint16_t gui_port_from_env() {
  auto v = base::get_env_nonblank("GUI_PORT");
  if (!v) return DEFAULT_GUI_PORT;
  std::string t = *v;
  bool digits = !t.empty() && t.size() <= 5 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoul(t) > 65535) throw std::runtime_error("GUI_PORT is not a port number: '" + t + "'");
  return static_cast<std::uint16_t>(std::stoul(t));
}

struct HeldLock {
  int fd;
  ~HeldLock() { base::release_held_lock(fd); }
};

}  // namespace

void serve_dashboard(const std::string& host, std::uint16_t port) {
  // The strategy state moves to its unified file once; until that succeeds
  // the loaders keep answering from the older files.
  try {
    strategy::ensure_unified_state();
  } catch (const std::exception& e) {
    // The loaders keep answering from the older files until it succeeds.
    base::log_warning(std::string("unified strategy state migration failed: ") + e.what());
  }
  HttpServer server(build_dashboard_routes());
  server.listen(host, port);
  std::printf("Dashboard serving on http://%s:%u (Ctrl+C stops it)\n", host.c_str(), unsigned(server.port()));
  std::fflush(stdout);
  base::log_info("dashboard listening on " + host + ":" + std::to_string(server.port()));
  int sig = server.run(/*stop_on_signals=*/true);
  base::log_info(std::string("dashboard stopped") + (sig == SIGINT ? " (SIGINT)" : sig == SIGTERM ? " (SIGTERM)" : ""));
}

void dashboard_main(const std::vector<std::string>& argv) { dashboard_main(argv, serve_dashboard); }

void dashboard_main(const std::vector<std::string>& argv_in, const ServeFn& serve) {
  std::vector<std::string> argv = argv_in;
  if (has(argv, "--watchdog")) job_not_built("--watchdog", "the watchdog");
  // An engine instance (started by the watchdog or the restart route) is a
  // dashboard that opens no browser; no browser is opened by this build.
  argv.erase(std::remove(argv.begin(), argv.end(), "--engine-instance"), argv.end());
  if (has(argv, "--advisor")) job_not_built("--advisor", "the console adviser");
  if (has(argv, "--daemon-pipeline")) job_not_built("--daemon-pipeline", "the in-dashboard pipeline launch");
  if (has(argv, "--run-macro")) job_not_built("--run-macro", "the macro-direction refresh");
  if (has(argv, "--run-notify")) job_not_built("--run-notify", "the review notifier");
  if (has(argv, "--run-briefing")) job_not_built("--run-briefing", "the morning briefing");
  if (has(argv, "--run-evo")) job_not_built("--run-evo", "strategy evolution");
  if (has(argv, "--model") && !has(argv, "--analyze")) job_not_built("--model", "strategy evolution");
  if (has(argv, "--train")) job_not_built("--train", "offline training");
  if (has(argv, "--analyze")) job_not_built("--analyze", "the strategy analysis");

  std::filesystem::path lock_path = core::get_logs_dir() / "dashboard.lock";
  int fd = base::try_hold_exclusive(lock_path);
  if (fd < 0) {
    throw base::ExitRequest(0, "Another Pelmora dashboard is already running (" + lock_path.string() +
                                   " is held); this one exits.");
  }
  HeldLock held{fd};
  std::string host = base::get_env_nonblank("GUI_HOST").value_or("0.0.0.0");
  std::uint16_t port = gui_port_from_env();
  serve(host, port);
}

}  // namespace pelmora::dashboard
