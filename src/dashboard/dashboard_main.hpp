#pragma once
// The dashboard process's main, and the command-line switch of the child
// roles the executable plays apart from the pipeline daemon.
//
// Mode flags, tested by membership in this order (the first one decides):
// --watchdog; --engine-instance (removed, then the tests go on); --advisor;
// --daemon-pipeline; --run-macro; --run-notify; --run-briefing; --run-evo;
// --model (without --analyze); --train; --analyze. A job mode ends the
// process through base::ExitRequest. Without a mode flag the process takes
// the single-instance lock `logs/dashboard.lock` (a second dashboard exits
// with code 0 and a message) and serves HTTP on GUI_HOST (default 0.0.0.0)
// and GUI_PORT (default 18790) until SIGINT or SIGTERM; a failure of the
// server is thrown to the caller.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelmora::dashboard {

inline constexpr std::uint16_t DEFAULT_GUI_PORT = 18790;

// Runs the dashboard's web server until it is stopped.
using ServeFn = std::function<void(const std::string& host, std::uint16_t port)>;
void serve_dashboard(const std::string& host, std::uint16_t port);

void dashboard_main(const std::vector<std::string>& argv);
// The same with another server (tests).
void dashboard_main(const std::vector<std::string>& argv, const ServeFn& serve);

}  // namespace pelmora::dashboard
