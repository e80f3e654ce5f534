#include "support/engine_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "base/env.hpp"
#include "support/socket_clients.hpp"

namespace pelmora::testing {

namespace {

// The first port the kernel hands out for outgoing connections and for a
// bind to port 0 (32768 where the file cannot be read).
int ephemeral_floor() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > 12000 ? low : 32768;
}

bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// A port below the ephemeral range: the port a test hands to a server it
// starts is not taken meanwhile by one of the many outgoing connections the
// tests beside it make (a port from a bind to 0 was, now and then, before the
// server bound it). Random from a per-process seed, so tests in parallel
// processes rarely try the same one; each is checked free when chosen.
std::uint16_t free_port() {
  static std::mutex mu;
  static std::mt19937 rng(static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
                          static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const int high = ephemeral_floor() - 1;
  const int low = std::max(10000, high - 20000);
  std::lock_guard<std::mutex> lock(mu);
  std::uniform_int_distribution<int> pick(low, high);
  for (int tries = 0; tries < 200; ++tries) {
    const auto port = static_cast<std::uint16_t>(pick(rng));
    if (bindable(port)) return port;
  }
  // Every try taken: the kernel's choice, as before.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

EngineProcess::EngineProcess() : port_(free_port()) {
  for (const auto& d : {app(), home(), work()}) fs::create_directories(d);
  env_ = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
          {"HOME", home().string()},
          {"PELMORA_APP_DIR", app().string()},
          {"GUI_HOST", "127.0.0.1"},
          {"GUI_PORT", std::to_string(port_)},
          // The start-up checks probe the model service: a closed loopback
          // port keeps that probe off the network.
          {"PMR_DIAG_MODELS_BASE_URL", "http://127.0.0.1:9"}};
}

EngineProcess::~EngineProcess() {
  if (child_) earlier_.push_back(std::move(*child_));
  for (auto& c : earlier_) {
    if (!c.poll()) {
      c.kill();
      c.wait();
    }
  }
}

void EngineProcess::start(const std::vector<std::string>& args, const std::string& tag) {
  std::vector<std::string> argv{PELMORA_ENGINE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  base::EnvMap env = env_;
  base::SpawnOptions o;
  o.env = &env;
  o.cwd = work();
  o.in = base::Stdio::null();
  o.out = base::Stdio::to_file(root() / (tag + ".stdout.log"));
  o.err = base::Stdio::to_file(root() / (tag + ".stderr.log"));
  if (child_) earlier_.push_back(std::move(*child_));
  child_.emplace(base::popen(argv, o));
}

bool EngineProcess::wait_ready(double seconds) {
  return wait_until(
      [&] {
        if (!running()) return true;
        return http_call(port_, "GET", "/ws/status").status == 200;
      },
      seconds, 50) &&
         running();
}

bool EngineProcess::running() { return child_ && !child_->poll(); }

pid_t EngineProcess::pid() const { return child_ ? child_->pid() : -1; }

std::optional<int> EngineProcess::wait(double seconds) {
  if (!child_) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    if (auto rc = child_->poll()) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return child_->poll();
}

std::optional<int> EngineProcess::stop(double seconds) {
  if (!child_) return std::nullopt;
  if (!child_->poll()) child_->send_signal(SIGTERM);
  return wait(seconds);
}

std::string EngineProcess::output(const std::string& tag) const {
  return read_file(root() / (tag + ".stdout.log"));
}

}  // namespace pelmora::testing
