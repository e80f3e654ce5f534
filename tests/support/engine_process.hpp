#pragma once
// The built PelmoraEngine run as a dashboard process for tests: a temporary
// folder with `app` (PELMORA_APP_DIR), `home` (HOME) and `work` (the working
// folder), a free loopback port (GUI_HOST 127.0.0.1, GUI_PORT), standard
// output and error in `stdout.log` and `stderr.log`, the start-up checks'
// model probe sent to a closed loopback port, and a SIGTERM stop.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/subprocess.hpp"
#include "support/test_support.hpp"

namespace pelmora::testing {

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t free_port();

class EngineProcess {
 public:
  EngineProcess();
  ~EngineProcess();  // kills every launch still running

  // The child's whole environment (PATH, HOME, PELMORA_APP_DIR, GUI_HOST,
  // GUI_PORT); change it before start().
  base::EnvMap& env() { return env_; }
  std::uint16_t port() const { return port_; }
  fs::path root() const { return tmp_.path(); }
  fs::path app() const { return tmp_ / "app"; }
  fs::path home() const { return tmp_ / "home"; }
  fs::path work() const { return tmp_ / "work"; }

  // Starts the engine with the extra arguments; `tag` names its output files
  // (`<tag>.stdout.log`), so a second launch keeps its own. An earlier launch
  // keeps running (pid(), stop() and wait() follow the newest one) until
  // the destructor ends it.
  void start(const std::vector<std::string>& args = {}, const std::string& tag = "engine");
  // Until GET /ws/status answers 200 from loopback (false after `seconds`
  // or when the process ended).
  bool wait_ready(double seconds = 30.0);
  // SIGTERM, then the exit code (absent when it did not end in `seconds`).
  std::optional<int> stop(double seconds = 10.0);
  // The exit code once it ends within `seconds`.
  std::optional<int> wait(double seconds);
  pid_t pid() const;
  bool running();
  std::string output(const std::string& tag = "engine") const;  // standard output

 private:
  TempDir tmp_;
  base::EnvMap env_;
  std::uint16_t port_ = 0;
  std::optional<base::Child> child_;
  std::vector<base::Child> earlier_;  // launches before the last one
};

}  // namespace pelmora::testing
