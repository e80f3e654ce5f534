// The control server's dispatch, in process: `GET /health` (open) and
// `GET /runtime` with the control token (a read of the tenant's runtime
// state from a temporary application folder), from the request record to
// the reply text. And `GET /health` over loopback through the server's own
// transport, 32 keep-alive connections from 2 client threads for two seconds
// (the shape of `wrk -t2 -c32`): counters req_per_s, p50_ms and p99_ms
// (goal: at least 5,000 requests a second, p99 at most 10 ms).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "control/auth/accounts.hpp"
#include "control/control_server.hpp"
#include "core/app_paths.hpp"

namespace {

namespace fs = std::filesystem;
using pelmora::control::ControlHandler;
using pelmora::control::ControlSettings;
using pelmora::dashboard::HttpRequest;

struct Fixture {
  Fixture() {
    root = fs::temp_directory_path() / ("control_bench_" + std::to_string(::getpid()));
    fs::create_directories(root / "ops");
    pelmora::base::write_text(root / "ops/runtime_state.json", R"({"kill_switch": false, "promotion_mode": "paper"})");
    pelmora::base::set_env("PELMORA_APP_DIR", root.string());
    pelmora::core::reset_app_dir_cache();
    ControlSettings s;
    s.token = "bench-token-0123456789";
    handler = std::make_unique<ControlHandler>(
        s, root, std::shared_ptr(pelmora::control::auth::make_sqlite_account_store(root / "data/auth/accounts.db")));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::unique_ptr<ControlHandler> handler;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

HttpRequest request(const char* path, bool token) {
  HttpRequest r;
  r.method = "GET";
  r.target = path;
  r.path = path;
  if (token) r.headers["x-api-key"] = "bench-token-0123456789";
  return r;
}

void BM_ControlHealth(benchmark::State& state) {
  auto& f = fixture();
  const HttpRequest r = request("/health", false);
  for (auto _ : state) benchmark::DoNotOptimize(f.handler->handle(r));
}
BENCHMARK(BM_ControlHealth);

void BM_ControlRuntimeWithToken(benchmark::State& state) {
  auto& f = fixture();
  const HttpRequest r = request("/runtime", true);
  for (auto _ : state) benchmark::DoNotOptimize(f.handler->handle(r));
}
BENCHMARK(BM_ControlRuntimeWithToken);

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one whole answer (headers and Content-Length bytes).
bool read_answer(int fd, std::string& buf) {
  buf.clear();
  char chunk[4096];
  std::size_t need = std::string::npos;
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (need == std::string::npos) {
      const auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const auto cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return false;
      need = end + 4 + static_cast<std::size_t>(std::atol(buf.c_str() + cl + 16));
    }
    if (buf.size() >= need) return true;
  }
}

void BM_ControlHealthOverLoopback(benchmark::State& state) {
  constexpr int kThreads = 2, kConnections = 32;
  constexpr double kSeconds = 2.0;
  auto& f = fixture();
  pelmora::dashboard::HttpServer server(
      pelmora::control::control_router(std::shared_ptr<ControlHandler>(f.handler.get(), [](ControlHandler*) {})),
      nullptr, pelmora::control::control_server_options());
  server.listen("127.0.0.1", 0);
  std::thread serving([&] { server.run(); });
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(kThreads);
    std::atomic<long> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        std::vector<int> fds;
        for (int c = 0; c < kConnections / kThreads; ++c) fds.push_back(connect_loopback(server.port()));
        std::vector<Clock::time_point> sent(fds.size());
        std::vector<bool> live(fds.size());
        std::string buf;
        while (std::chrono::duration<double>(Clock::now() - start).count() < kSeconds) {
          for (std::size_t i = 0; i < fds.size(); ++i) {
            sent[i] = Clock::now();
            live[i] = fds[i] >= 0 && ::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) ==
                                         static_cast<ssize_t>(request.size());
          }
          for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!live[i] || !read_answer(fds[i], buf)) {
              ++failures;
              continue;
            }
            latencies[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent[i]).count());
          }
        }
        for (int fd : fds)
          if (fd >= 0) ::close(fd);
      });
    }
    for (auto& c : clients) c.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
    state.counters["req_per_s"] = static_cast<double>(all.size()) / elapsed;
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["failures"] = static_cast<double>(failures.load());
  }
  server.stop();
  serving.join();
}
BENCHMARK(BM_ControlHealthOverLoopback)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
