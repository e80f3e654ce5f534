// The control server's dispatch, in process: `GET /health` (open) and
// `GET /runtime` with the control token (a read of the tenant's runtime
// state from a temporary application folder), from the request record to
// the reply text. And `GET /health` over loopback through the server's own
// transport, 32 keep-alive connections from 2 client threads for two seconds
// (the shape of `wrk -t2 -c32`): counters req_per_s, p50_ms and p99_ms
// (goal: at least 5,000 requests a second, p99 at most 10 ms).
//
// Under load, over loopback: `POST /runtime/stop` (the kill switch) while 64
// clients hammer wrong logins, 8 send 1 MiB bodies to `/auth/login` and 16
// read `/health/full` for four seconds,
// counters stop_p50_ms, stop_p99_ms, stop_max_ms, the login answers by
// kind, and stop_alone_p50_ms without the load (goal: p99 at most 100 ms); and `/health/full` from 128 keep-alive
// connections (goal: no failures, p99 at most 200 ms).
//
// Under slow clients, over loopback: the kill switch while 256 connections
// send their headers a byte every half second for eight seconds, counters
// stop_p50_ms, stop_p99_ms, stop_max_ms and stop_failures (goal: p99 at most
// 100 ms, no failure).
//
// The kill switch on a slow disk: every fsync of this program delayed by
// 100 ms (a shim over fsync and fdatasync), `POST /runtime/stop` in process,
// counters stop_p50_ms, stop_p99_ms, stop_max_ms and syncs_per_stop (the
// synced writes the answer waited on; goal: 1, so p50 about one delay).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include "bench_short.hpp"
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
#include "base/thread_syncs.hpp"
#include "control/auth/accounts.hpp"
#include "control/control_server.hpp"
#include "core/app_paths.hpp"
#include "loopback_load.hpp"

// The slow disk: while g_sync_delay_us is set, every fsync and fdatasync of
// this program waits that long before it syncs.
std::atomic<int> g_sync_delay_us{0};

template <class Fn>
int delayed_sync(const char* name, int fd) {
  static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
  if (const int us = g_sync_delay_us.load(); us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
  return real ? real(fd) : 0;
}

extern "C" int fsync(int fd) { return delayed_sync<int (*)(int)>("fsync", fd); }
extern "C" int fdatasync(int fd) { return delayed_sync<int (*)(int)>("fdatasync", fd); }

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

void BM_ControlHealthOverLoopback(benchmark::State& state) {
  constexpr int kThreads = 2, kConnections = 32;
  const double kSeconds = pelmora::bench::scaled(2.0, 0.3);
  auto& f = fixture();
  const std::shared_ptr<ControlHandler> handler(f.handler.get(), [](ControlHandler*) {});
  pelmora::dashboard::HttpServer server(pelmora::control::control_router(handler), nullptr,
                                        pelmora::control::control_server_options(handler));
  server.listen("127.0.0.1", 0);
  std::thread serving([&] { server.run(); });
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  pelmora::bench::measure_keep_alive(state, server.port(), request, kThreads, kConnections, kSeconds);
  server.stop();
  serving.join();
}
BENCHMARK(BM_ControlHealthOverLoopback)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The control server of the fixture on a loopback port, served by its own
// thread for the life of the object.
struct ServedControl {
  ServedControl()
      : handler(fixture().handler.get(), [](ControlHandler*) {}),
        server(pelmora::control::control_router(handler), nullptr, pelmora::control::control_server_options(handler)) {
    server.listen("127.0.0.1", 0);
    serving = std::thread([this] { server.run(); });
  }
  ~ServedControl() {
    server.stop();
    serving.join();
  }
  std::shared_ptr<ControlHandler> handler;
  pelmora::dashboard::HttpServer server;
  std::thread serving;
};

std::string post_text(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The status of one answer on a fresh connection and its time in ms;
// status 0 when it failed.
std::pair<int, double> exchange_once(std::uint16_t port, const std::string& request) {
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = pelmora::bench::connect_loopback(port);
  std::string buf;
  int status = 0;
  if (fd >= 0 && pelmora::bench::send_request(fd, request) && pelmora::bench::read_answer(fd, buf) &&
      buf.size() > 12)
    status = std::atoi(buf.c_str() + 9);
  if (fd >= 0) ::close(fd);
  return {status, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()};
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_ControlKillSwitchUnderLoginFlood(benchmark::State& state) {
  constexpr int kLoginClients = 64, kHealthClients = 16, kLargeBodyClients = 8;
  // A 1 MiB JSON body, the shared limit, sent to the open login route.
  const std::string large_login =
      post_text("/auth/login", "", R"({"email": "bench@example.org", "pad": ")" + std::string((1 << 20) - 64, 'x') + "\"}");
  const double kSeconds = pelmora::bench::scaled(4.0, 0.6);
  ServedControl served;
  const std::uint16_t port = served.server.port();
  exchange_once(port, post_text("/auth/register", "", R"({"email": "bench@example.org", "password": "bench-password"})"));
  const std::string stop = post_text("/runtime/stop", "X-Api-Key: bench-token-0123456789\r\n", "");
  std::vector<double> alone;
  for (int i = 0; i < 30; ++i) alone.push_back(exchange_once(port, stop).second);
  state.counters["stop_alone_p50_ms"] = percentile(alone, 0.50);
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::atomic<long> throttled{0}, refused{0}, failed{0}, health_ok{0}, large_refused{0};
    std::vector<std::thread> load;
    for (int i = 0; i < kLoginClients; ++i) {
      load.emplace_back([&, i] {
        const std::string req = post_text(
            "/auth/login", "", R"({"email": "bench@example.org", "password": "wrong-)" + std::to_string(i) + "\"}");
        while (!done) {
          const int status = exchange_once(port, req).first;
          (status == 429 ? throttled : status == 401 ? refused : failed)++;
        }
      });
    }
    for (int i = 0; i < kLargeBodyClients; ++i) {
      load.emplace_back([&] {
        while (!done) (exchange_once(port, large_login).first == 413 ? large_refused : failed)++;
      });
    }
    for (int i = 0; i < kHealthClients; ++i) {
      load.emplace_back([&] {
        const std::string req = "GET /health/full HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        while (!done) (exchange_once(port, req).first == 200 ? health_ok : failed)++;
      });
    }
    std::vector<double> stops;
    long stop_failures = 0;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < kSeconds) {
      const auto [status, ms] = exchange_once(port, stop);
      if (status == 200)
        stops.push_back(ms);
      else
        ++stop_failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
    for (auto& t : load) t.join();
    state.counters["stop_p50_ms"] = percentile(stops, 0.50);
    state.counters["stop_p99_ms"] = percentile(stops, 0.99);
    state.counters["stop_max_ms"] = percentile(stops, 1.0);
    state.counters["stops"] = static_cast<double>(stops.size());
    state.counters["stop_failures"] = static_cast<double>(stop_failures);
    state.counters["logins_429"] = static_cast<double>(throttled.load());
    state.counters["logins_401"] = static_cast<double>(refused.load());
    state.counters["health_200"] = static_cast<double>(health_ok.load());
    state.counters["large_logins_413"] = static_cast<double>(large_refused.load());
    state.counters["other_failures"] = static_cast<double>(failed.load());
    if (stops.empty()) state.SkipWithError("no stop was answered under the flood");
  }
}
BENCHMARK(BM_ControlKillSwitchUnderLoginFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_ControlKillSwitchUnderSlowHeaders(benchmark::State& state) {
  constexpr int kSlowClients = 256;
  constexpr auto kByteEvery = std::chrono::milliseconds(500);
  const double kSeconds = pelmora::bench::scaled(8.0, 1.0);
  ServedControl served;
  const std::uint16_t port = served.server.port();
  const std::string stop = post_text("/runtime/stop", "X-Api-Key: bench-token-0123456789\r\n", "");
  // A request that never ends: its headers go on a byte at a time.
  const std::string slow_head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread slow([&] {
      std::vector<int> fds;
      for (int i = 0; i < kSlowClients; ++i) fds.push_back(pelmora::bench::connect_loopback(port));
      std::size_t at = 0;
      while (!done) {
        for (int& fd : fds) {
          if (fd < 0) continue;
          const char byte = at < slow_head.size() ? slow_head[at] : 'x';
          if (::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
            // Cut by the server: the client comes back at once.
            ::close(fd);
            fd = pelmora::bench::connect_loopback(port);
          }
        }
        ++at;
        const auto next = std::chrono::steady_clock::now() + kByteEvery;
        while (!done && std::chrono::steady_clock::now() < next)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    });
    std::vector<double> stops;
    long stop_failures = 0;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < kSeconds) {
      const auto [status, ms] = exchange_once(port, stop);
      if (status == 200)
        stops.push_back(ms);
      else
        ++stop_failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
    slow.join();
    state.counters["stop_p50_ms"] = percentile(stops, 0.50);
    state.counters["stop_p99_ms"] = percentile(stops, 0.99);
    state.counters["stop_max_ms"] = percentile(stops, 1.0);
    state.counters["stops"] = static_cast<double>(stops.size());
    state.counters["stop_failures"] = static_cast<double>(stop_failures);
    if (stops.empty()) state.SkipWithError("no stop was answered under the slow clients");
  }
}
BENCHMARK(BM_ControlKillSwitchUnderSlowHeaders)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_ControlKillSwitchSlowSync(benchmark::State& state) {
  constexpr int kDelayMs = 100;
  auto& f = fixture();
  HttpRequest stop;
  stop.method = "POST";
  stop.target = stop.path = "/runtime/stop";
  stop.headers["host"] = "127.0.0.1:8787";
  stop.headers["x-api-key"] = "bench-token-0123456789";
  const int stops = pelmora::bench::scaled(20, 3);
  for (auto _ : state) {
    f.handler->wait_for_records();
    g_sync_delay_us = kDelayMs * 1000;
    std::vector<double> ms;
    std::uint64_t synced = 0;
    long failures = 0;
    for (int i = 0; i < stops; ++i) {
      const std::uint64_t before = pelmora::base::thread_file_sync_count();
      const auto t0 = std::chrono::steady_clock::now();
      const auto answer = f.handler->handle(stop);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      synced += pelmora::base::thread_file_sync_count() - before;
      if (answer.status != 200) ++failures;
    }
    f.handler->wait_for_records();
    g_sync_delay_us = 0;
    state.counters["stop_p50_ms"] = percentile(ms, 0.50);
    state.counters["stop_p99_ms"] = percentile(ms, 0.99);
    state.counters["stop_max_ms"] = percentile(ms, 1.0);
    state.counters["syncs_per_stop"] = static_cast<double>(synced) / static_cast<double>(stops);
    state.counters["sync_delay_ms"] = kDelayMs;
    if (failures > 0) state.SkipWithError("a stop was not answered 200");
  }
}
BENCHMARK(BM_ControlKillSwitchSlowSync)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ControlFullHealthAt128Connections(benchmark::State& state) {
  ServedControl served;
  const std::string request = "GET /health/full HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  pelmora::bench::measure_keep_alive(state, served.server.port(), request, 4, 128, pelmora::bench::scaled(4.0, 0.3));
}
BENCHMARK(BM_ControlFullHealthAt128Connections)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
