#pragma once
// The built executable's control server (`control_api.tool`) as a process on
// a free loopback port, with the environment the test gives it; its standard
// output and error go to files beside the application folder. Ended by
// SIGTERM when the object goes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/subprocess.hpp"
#include "base/text.hpp"
#include "support/build_paths.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::testing {

class ControlProcess {
 public:
  ControlProcess() = default;
  ~ControlProcess() { stop(); }
  ControlProcess(const ControlProcess&) = delete;
  ControlProcess& operator=(const ControlProcess&) = delete;

  // Starts the server with `env` (PMR_SUBPROCESS is added) and waits until
  // /health answers; false when it did not.
  bool start(base::EnvMap env, const std::filesystem::path& logs, const std::vector<std::string>& extra = {}) {
    port_ = free_port();
    env_ = std::move(env);
    env_["PMR_SUBPROCESS"] = "1";
    std::vector<std::string> argv{PELMORA_ENGINE_PATH, "control_api.tool", "--host",
                                  "127.0.0.1",         "--port",           std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    base::SpawnOptions o;
    o.env = &env_;
    o.cwd = logs;
    o.out = base::Stdio::to_file(logs / "control.stdout.log");
    o.err = base::Stdio::to_file(logs / "control.stderr.log");
    child_.emplace(base::popen(argv, o));
    return wait_until([&] { return !child_->poll() ? call("GET", "/health").status == 200 : true; }, 30.0, 50) &&
           !child_->poll();
  }
  void stop() {
    if (child_ && !child_->poll()) {
      child_->terminate();
      child_->wait();
    }
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // A body is sent as JSON unless `headers` name another Content-Type.
  HttpReply call(const std::string& method, const std::string& target, const std::string& headers = "",
                 const std::string& body = "") const {
    const bool typed = base::to_lower(headers).find("content-type:") != std::string::npos;
    return http_call(port_, method, target,
                     body.empty() || typed ? headers : headers + "Content-Type: application/json\r\n", body);
  }

 private:
  std::uint16_t port_ = 0;
  base::EnvMap env_;
  std::optional<base::Child> child_;
};

}  // namespace pelmora::testing
