// The dashboard's HTTP transport under load: `GET /ws/status` over 64
// keep-alive connections from 8 client threads for two seconds, alone and
// while every worker of the pool sleeps in a blocking route. Counters:
// requests per second and the 50th/99th percentile latency in milliseconds.
// The same load on the dashboard's own routes: `GET /api/lightweight-status`
// and `GET /api/status` from a warm cache, with the trading-safety patrol
// rebuilding the status every 6 s beside them (storage in a temporary folder,
// no terminal folder); and `GET /api/runtime/observability` from its warm
// cache, the patrol rebuilding it too.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include "bench_short.hpp"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/named_thread.hpp"
#include "base/env.hpp"
#include "dashboard/server/access_policy.hpp"
#include "dashboard/server/dashboard_app.hpp"
#include "dashboard/server/http_transport.hpp"
#include "dashboard/server/live_channel.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/status/runtime_observability.hpp"
#include "dashboard/status/trading_safety.hpp"
#include "loopback_load.hpp"

namespace {

using namespace pelmora::dashboard;

constexpr int kConnections = 64;
constexpr int kClientThreads = 8;
const double kRunSeconds = pelmora::bench::scaled(2.0, 0.3);
constexpr int kWorkers = 32;

class BenchServer {
 public:
  explicit BenchServer(bool dashboard_routes = false) : live_(std::make_shared<LiveChannel>()) {
    Router router = dashboard_routes ? assemble_dashboard_routes(live_) : Router();
    if (!dashboard_routes) LiveChannel::mount(router, live_);
    router.get("/bench/sleep", [this](const HttpRequest&) {
      ++sleeping_;
      release_.wait_for(60.0);
      return HttpResponse::json(pelmora::Json{{"slept", true}});
    }, {}, RouteRun::blocking);
    ServerOptions o;
    o.worker_threads = kWorkers;
    server_ = std::make_unique<HttpServer>(std::move(router), nullptr, o);
    server_->listen("127.0.0.1", 0);
    server_->set_policy(std::make_shared<AccessPolicy>("bench-token", "127.0.0.1", server_->port()));
    thread_ = std::thread([this] { server_->run(); });
  }
  ~BenchServer() {
    release_.set();
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  int sleeping() const { return sleeping_; }
  void wake_sleepers() { release_.set(); }

 private:
  std::shared_ptr<LiveChannel> live_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::atomic<int> sleeping_{0};
  pelmora::base::StopEvent release_;
};

using pelmora::bench::connect_loopback;
using pelmora::bench::read_answer;
using pelmora::bench::send_request;

void measure(benchmark::State& state, BenchServer& server, const std::string& path = "/ws/status") {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
  pelmora::bench::measure_keep_alive(state, server.port(), request, kClientThreads, kConnections, kRunSeconds);
}

void BM_WsStatusKeepAlive(benchmark::State& state) {
  BenchServer server;
  measure(state, server);
}
BENCHMARK(BM_WsStatusKeepAlive)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_WsStatusWhileThePoolSleeps(benchmark::State& state) {
  BenchServer server;
  std::vector<std::thread> sleepers;
  for (int i = 0; i < kWorkers; ++i)
    sleepers.emplace_back([&] {
      int fd = connect_loopback(server.port());
      std::string buf;
      const std::string req = "GET /bench/sleep HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      if (fd >= 0 && send_request(fd, req)) read_answer(fd, buf);
      if (fd >= 0) ::close(fd);
    });
  while (server.sleeping() < kWorkers) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  measure(state, server);
  state.counters["workers_sleeping"] = server.sleeping();
  server.wake_sleepers();
  for (auto& s : sleepers) s.join();
}
BENCHMARK(BM_WsStatusWhileThePoolSleeps)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The status routes with a warm cache and the patrol running.
void measure_status_route(benchmark::State& state, const std::string& path, bool observability = false) {
  // One storage folder for the whole run: the views fix their folders on first use.
  static char folder[] = "/tmp/pelmora-status-bench-XXXXXX";
  static const bool made = ::mkdtemp(folder) != nullptr;
  std::error_code made_ec;
  if (!made || !std::filesystem::create_directories(std::string(folder) + "/app", made_ec) && made_ec) {
    state.SkipWithError("no temporary folder");
    return;
  }
  pelmora::base::set_env("PELMORA_APP_DIR", std::string(folder) + "/app");
  pelmora::base::set_env("HOME", std::string(folder) + "/home");
  BenchServer server(true);
  _schedule_status_cache_refresh();
  for (int i = 0; i < 600 && !status_refresh_marked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  while (status_refresh_marked()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  PatrolHooks hooks{[] { _schedule_status_cache_refresh(); }, {}};
  if (observability) {
    get_runtime_observability(true);  // warm
    hooks.schedule_observability_refresh = [] { _schedule_runtime_observability_refresh(); };
  }
  set_trading_safety_patrol_hooks(hooks);
  _ensure_trading_safety_patrol_thread();
  measure(state, server, path);
  stop_trading_safety_patrol();
  while (status_refresh_marked()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  _wait_runtime_observability_refresh(30.0);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

void BM_LightweightStatusWithPatrol(benchmark::State& state) { measure_status_route(state, "/api/lightweight-status"); }
BENCHMARK(BM_LightweightStatusWithPatrol)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_WarmStatusWithPatrol(benchmark::State& state) { measure_status_route(state, "/api/status"); }
BENCHMARK(BM_WarmStatusWithPatrol)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_WarmObservabilityWithPatrol(benchmark::State& state) {
  measure_status_route(state, "/api/runtime/observability", true);
}
BENCHMARK(BM_WarmObservabilityWithPatrol)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
