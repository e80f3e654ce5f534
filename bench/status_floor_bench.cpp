// The dashboard's polled views against the floor of this machine: a minimal
// hello-world server built on the same HTTP library (Boost.Beast, as many
// I/O threads as the dashboard), loaded the same way in the same minute.
// Each benchmark runs the floor for three seconds, then the view for three
// seconds, 16 keep-alive connections from 4 client threads. Counters:
// req_per_s, p50_ms and p99_ms of the view, floor_req_per_s, floor_p99_ms,
// and of_floor (the view's requests per second over the floor's).
//
// The views: `GET /api/status` with no position and with one open (the
// terminal's status file, 68 KB like the advisor's, rewritten four times a
// second as the stand-in's moving quote does, the trading-safety patrol
// rebuilding the status every 6 s beside the load), also with the daemon
// stopped from the page (its lock's owner record naming a process that has
// ended, no pid file) and with it running (a stand-in process with the
// daemon's command line, named by the pid file and the owner record), and
// `GET /api/strategy/runtime/instances` from its warm cache; `GET /api/ping`
// beside them shows the dashboard transport's own ceiling. Storage in a
// temporary folder. The daemon-running check costs the most on a machine
// with many processes: run it where a few hundred are.
#include <benchmark/benchmark.h>

#include "bench_short.hpp"
#include <stdlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/named_thread.hpp"
#include "base/subprocess.hpp"
#include "dashboard/server/access_policy.hpp"
#include "dashboard/server/dashboard_app.hpp"
#include "dashboard/server/http_transport.hpp"
#include "dashboard/server/live_channel.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/status/runtime_operations.hpp"
#include "dashboard/status/trading_safety.hpp"
#include "loopback_load.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using namespace pelmora::dashboard;

constexpr int kConnections = 16;
constexpr int kClientThreads = 4;
const double kRunSeconds = pelmora::bench::scaled(3.0, 0.3);
const int kIoThreads = ServerOptions{}.io_threads;

// The floor: answers every request with a small JSON body, keep-alive.
class FloorServer {
 public:
  FloorServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    for (int i = 0; i < kIoThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~FloorServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(asio::ip::tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
    void read() {
      request = {};
      http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->response = {http::status::ok, self->request.version()};
        self->response.set(http::field::content_type, "application/json");
        self->response.keep_alive(self->request.keep_alive());
        self->response.body() = R"({"hello": "world"})";
        self->response.prepare_payload();
        http::async_write(self->stream, self->response, [self](beast::error_code wec, std::size_t) {
          if (!wec) self->read();
        });
      });
    }
  };
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) std::make_shared<Session>(std::move(s))->read();
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// The storage folder, the terminal folder and the dashboard, once per run
// (the views fix their folders on first use).
struct Scene {
  fs::path root;
  fs::path status_file;
  std::shared_ptr<LiveChannel> live = std::make_shared<LiveChannel>();
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  std::atomic<int> positions{0};
  std::atomic<bool> writing{true};
  std::thread advisor;

  Scene() {
    char tmpl[] = "/tmp/pelmora-floor-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "app");
    const fs::path files = root / "mt5" / "MQL5" / "Files";
    status_file = files / "pelmora" / "bridge" / "from_ea" / "terminal_status.json";
    fs::create_directories(status_file.parent_path());
    pelmora::base::set_env("PELMORA_APP_DIR", (root / "app").string());
    pelmora::base::set_env("HOME", (root / "home").string());
    pelmora::base::set_env("EA_BRIDGE_FILES_DIR", files.string());
    write_status(0);
    // The stand-in rewrites its status file four times a second (replacing it).
    advisor = std::thread([this] {
      for (long n = 1; writing; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        write_status(n);
      }
    });
    server = std::make_unique<HttpServer>(assemble_dashboard_routes(live), nullptr, ServerOptions{});
    server->listen("127.0.0.1", 0);
    server->set_policy(std::make_shared<AccessPolicy>("bench-token", "127.0.0.1", server->port()));
    thread = std::thread([this] { server->run(); });
    _schedule_status_cache_refresh();
    wait_builds();
    set_trading_safety_patrol_hooks(PatrolHooks{[] { _schedule_status_cache_refresh(); }, {}});
    _ensure_trading_safety_patrol_thread();
  }
  ~Scene() {
    if (daemon) {
      daemon->kill();
      daemon->wait();
    }
    stop_trading_safety_patrol();
    writing = false;
    advisor.join();
    server->stop();
    thread.join();
    wait_builds();
    pelmora::base::ThreadRegistry::instance().stop_all(30.0);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The daemon's files as the dashboard finds them: none; stopped from the
  // page (the lock's owner record names a process that has ended); running
  // (the pid file and the owner record name a living stand-in).
  enum class Daemon { none, stopped, running };
  std::optional<pelmora::base::Child> daemon;
  void set_daemon(Daemon d) {
    const fs::path logs = root / "app" / "logs";
    fs::create_directories(logs);
    const fs::path owner = logs / "pipeline.live_trade.ea_feed.ea_bridge.lock.owner";
    std::error_code ec;
    fs::remove(logs / "gold_trader.pid", ec);
    fs::remove(owner, ec);
    if (d == Daemon::none) return;
    pid_t pid = 0;
    if (d == Daemon::stopped) {
      pelmora::base::Child ended = pelmora::base::popen({"/bin/true"});
      pid = ended.pid();
      ended.wait();
    } else {
      if (!daemon) {
        // One process (no child of its own) whose command line is the daemon's.
        pelmora::base::SpawnOptions quiet;
        quiet.in = pelmora::base::Stdio::null();
        quiet.out = pelmora::base::Stdio::null();
        quiet.err = pelmora::base::Stdio::null();
        daemon.emplace(pelmora::base::popen(
            {"python3", "-c", "import time; time.sleep(600)", "--daemon-pipeline"}, std::move(quiet)));
      }
      pid = daemon->pid();
      std::ofstream(logs / "gold_trader.pid") << pid;
    }
    std::ofstream(owner) << "pid=" << pid << " runtime_intent=live_trade source=ea_feed execution_mode=ea_bridge\n";
    // The status rebuilt with the daemon as the files now show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    _invalidate_runtime_status_caches(true);
    wait_builds();
  }
  static void wait_builds() {
    for (int i = 0; i < 600 && !status_refresh_marked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (status_refresh_marked()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A status file of about 68 KB: the account, the open positions and the
  // advisor's recent deals and symbol table.
  void write_status(long n) {
    pelmora::Json doc = pelmora::Json::object();
    doc["ts"] = 1'800'000'000 + n;
    doc["symbol"] = "XAUUSD";
    doc["account"] = {{"login", 1234567}, {"balance", 10000.0}, {"equity", 10012.5}, {"margin", 120.0}};
    pelmora::Json rows = pelmora::Json::array();
    for (int i = 0; i < positions.load(); ++i)
      rows.push_back({{"ticket", 900001 + i}, {"side", "BUY"}, {"volume", 0.1}, {"entry", 2345.5},
                      {"sl", 2330.0}, {"tp", 2370.0}, {"profit", 12.5}, {"comment", "pelmora"}});
    doc["positions_count"] = positions.load();
    doc["positions_all"] = rows;
    pelmora::Json deals = pelmora::Json::array();
    for (int i = 0; i < 330; ++i)
      deals.push_back({{"deal", 800000 + i}, {"order", 700000 + i}, {"side", i % 2 ? "SELL" : "BUY"},
                       {"volume", 0.05}, {"price", 2300.0 + i * 0.25}, {"profit", (i % 7) - 3.0},
                       {"time", "2026.12.15 10:00:00"}, {"comment", "pelmora"}});
    doc["recent_deals"] = deals;
    const std::string text = doc.dump();
    // The stand-in's thread and a benchmark setting its positions both write
    // it: one at a time through the one staging name.
    const std::lock_guard lk(status_mu);
    const fs::path next = status_file.string() + ".tmp";
    std::ofstream(next, std::ios::binary) << text;
    fs::rename(next, status_file);
  }
  std::mutex status_mu;
};

Scene* g_scene = nullptr;
Scene& scene() {
  if (!g_scene) {
    // Ended by main before it returns: the views' caches and memos are
    // statics made after the scene, which the exit destroys first while the
    // scene's refresh threads would still read them.
    g_scene = new Scene();
  }
  return *g_scene;
}

void side_by_side(benchmark::State& state, const std::string& path) {
  FloorServer floor;
  const auto request = [](std::uint16_t port, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  };
  for (auto _ : state) {
    const auto f = pelmora::bench::run_keep_alive(floor.port(), request(floor.port(), "/"), kClientThreads,
                                                  kConnections, kRunSeconds);
    const std::uint16_t port = scene().server->port();
    const auto v = pelmora::bench::run_keep_alive(port, request(port, path), kClientThreads, kConnections, kRunSeconds);
    state.counters["req_per_s"] = v.req_per_s;
    state.counters["p50_ms"] = v.p50_ms;
    state.counters["p99_ms"] = v.p99_ms;
    state.counters["failures"] = static_cast<double>(v.failures + f.failures);
    state.counters["floor_req_per_s"] = f.req_per_s;
    state.counters["floor_p99_ms"] = f.p99_ms;
    state.counters["of_floor"] = f.req_per_s > 0 ? v.req_per_s / f.req_per_s : 0.0;
    if (f.req_per_s <= 0.0 || v.req_per_s <= 0.0) state.SkipWithError("a load had no request answered");
  }
}

// The dashboard's own ceiling: its lightest route through the same transport.
void BM_Ping(benchmark::State& state) {
  scene();
  side_by_side(state, "/api/ping");
}
BENCHMARK(BM_Ping)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_StatusNoPosition(benchmark::State& state) {
  scene().positions = 0;
  scene().write_status(0);
  side_by_side(state, "/api/status");
}
BENCHMARK(BM_StatusNoPosition)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_StatusOnePosition(benchmark::State& state) {
  scene().positions = 1;
  scene().write_status(0);
  side_by_side(state, "/api/status");
}
BENCHMARK(BM_StatusOnePosition)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_StatusDaemonStopped(benchmark::State& state) {
  scene().positions = 0;
  scene().write_status(0);
  scene().set_daemon(Scene::Daemon::stopped);
  side_by_side(state, "/api/status");
  scene().set_daemon(Scene::Daemon::none);
}
BENCHMARK(BM_StatusDaemonStopped)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_StatusDaemonRunning(benchmark::State& state) {
  scene().positions = 1;
  scene().write_status(0);
  scene().set_daemon(Scene::Daemon::running);
  side_by_side(state, "/api/status");
  scene().set_daemon(Scene::Daemon::none);
}
BENCHMARK(BM_StatusDaemonRunning)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_RuntimeInstances(benchmark::State& state) {
  list_runtime_instances(true);  // warm
  side_by_side(state, "/api/strategy/runtime/instances");
}
BENCHMARK(BM_RuntimeInstances)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_scene;
  g_scene = nullptr;
  return 0;
}
