// The control server's dispatch, in process: `GET /health` (open) and
// `GET /runtime` with the control token (a read of the tenant's runtime
// state from a temporary application folder), from the request record to
// the reply text.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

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

}  // namespace
