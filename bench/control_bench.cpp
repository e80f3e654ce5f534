// The control server's dispatch, in process: `GET /health` (open) and
// `GET /runtime` with the control token (a read of the tenant's runtime
// state from a temporary application folder), from the request record to
// the reply text. And `GET /health` over loopback through the server's own
// transport, 32 keep-alive connections from 2 client threads for two seconds
// (the shape of `wrk -t2 -c32`): counters req_per_s, p50_ms and p99_ms
// (goal: at least 5,000 requests a second, p99 at most 10 ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "control/auth/accounts.hpp"
#include "control/control_server.hpp"
#include "core/app_paths.hpp"
#include "loopback_load.hpp"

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
  constexpr double kSeconds = 2.0;
  auto& f = fixture();
  pelmora::dashboard::HttpServer server(
      pelmora::control::control_router(std::shared_ptr<ControlHandler>(f.handler.get(), [](ControlHandler*) {})),
      nullptr, pelmora::control::control_server_options());
  server.listen("127.0.0.1", 0);
  std::thread serving([&] { server.run(); });
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  pelmora::bench::measure_keep_alive(state, server.port(), request, kThreads, kConnections, kSeconds);
  server.stop();
  serving.join();
}
BENCHMARK(BM_ControlHealthOverLoopback)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
