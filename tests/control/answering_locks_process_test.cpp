// The kill switch and the health check answer whatever another process
// holds. Each lock a route of the control server or the dashboard takes is
// held by another process while a flood of requests that take it arrives;
// the kill switch (`POST /runtime/stop`, the dashboard's panic) and the
// health check (`GET /health`, `GET /ws/status`) must still be answered
// within their budget, and the flood itself answered once the lock goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "support/control_process.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"

namespace pelmora::control {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::HttpReply;

// What the kill switch and the health check may take at most while another
// process holds a lock. Measured on an idle machine they answer in a few
// milliseconds, and the kill switch facing its own locked file in its
// bound (0.2 s); a loaded two-core machine stays well inside this.
constexpr double kAnswerBudgetSeconds = 0.5;
// Requests sent at once for the held lock: more than either server has
// threads that answer, and more than the workers the test gives them.
constexpr int kFlood = 8;

constexpr const char* kToken = "control-token-0123456789";
const std::string kAuth = std::string("X-Api-Key: ") + kToken + "\r\n";
const std::string kJson = "Content-Type: application/json\r\n";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A lock another process holds: a child forked before the test starts its
// threads takes it (a `flock` on the file, or an exclusive SQLite
// transaction on the database) and keeps it until released.
class HeldElsewhere {
 public:
  enum class Kind { flock, sqlite };
  HeldElsewhere(const fs::path& path, Kind kind) {
    fs::create_directories(path.parent_path());
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      bool held = false;
      sqlite3* db = nullptr;
      if (kind == Kind::flock) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
      } else {
        held = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
               sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
      }
      const char mark = held ? 'y' : 'n';
      if (::write(ready[1], &mark, 1) != 1) ::_exit(2);
      char ignored = 0;
      while (::read(go[0], &ignored, 1) > 0) {
      }
      ::_exit(held ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(go[0]);
    release_ = go[1];
    pollfd p{ready[0], POLLIN, 0};
    char mark = 0;
    held_ = ::poll(&p, 1, 10'000) == 1 && ::read(ready[0], &mark, 1) == 1 && mark == 'y';
    ::close(ready[0]);
  }
  ~HeldElsewhere() { release(); }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

  bool held() const { return held_; }
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int release_ = -1;
  bool held_ = false;
};

struct Request {
  std::string method, target, headers, body;
};

// One probe: its answer and how long it took.
struct Probe {
  HttpReply reply;
  double seconds = 0.0;
};

Probe probe(std::uint16_t port, const Request& r) {
  const auto t0 = std::chrono::steady_clock::now();
  Probe p;
  p.reply = testing::http_call(port, r.method, r.target, r.headers, r.body);
  p.seconds = seconds_since(t0);
  return p;
}

enum class Server { control, dashboard };

// A lock a route of one server takes, the requests that take it, and what
// that server's kill switch answers meanwhile.
struct HeldLockCase {
  Server server;
  const char* what;
  fs::path lock;  // under the application folder
  HeldElsewhere::Kind kind = HeldElsewhere::Kind::flock;
  Request flood;
  std::set<int> flood_statuses;  // what the flood may be answered
  int kill_switch_status = 200;
};

// Holds the case's lock, sends the flood, and sends each probe three times
// while the flood waits: each must be answered with its status within the
// budget. The slowest probe's time.
double slowest_answer_while_held(std::uint16_t port, const fs::path& app, const HeldLockCase& c,
                                 const std::vector<std::pair<Request, int>>& probes) {
  HeldElsewhere held(app / c.lock, c.kind);
  EXPECT_TRUE(held.held()) << c.lock;
  std::vector<HttpReply> flooded(kFlood);
  std::vector<std::thread> flood;
  for (int i = 0; i < kFlood; ++i)
    flood.emplace_back([&, i] {
      flooded[i] = testing::http_call(port, c.flood.method, c.flood.target, c.flood.headers, c.flood.body);
    });
  // The flood takes the threads it can before the probes come.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double slowest = 0.0;
  for (int round = 0; round < 3; ++round)
    for (const auto& [request, status] : probes) {
      const Probe p = probe(port, request);
      SCOPED_TRACE(request.method + " " + request.target + " " + request.body);
      EXPECT_EQ(p.reply.status, status) << p.reply.body;
      EXPECT_LT(p.seconds, kAnswerBudgetSeconds);
      slowest = std::max(slowest, p.seconds);
    }
  held.release();
  for (auto& t : flood) t.join();
  for (const HttpReply& r : flooded) EXPECT_TRUE(c.flood_statuses.contains(r.status)) << r.status << " " << r.body;
  return slowest;
}

TEST(AnsweringLocks, KillSwitchAndHealthAnswerWhileAnotherProcessHoldsEachLock) {
  // The control server, with a rules file for `/tune`.
  testing::TempDir tmp;
  const fs::path app = tmp / "app";
  testing::write_file(app / "ops/chat_command_rules.json", R"({
    "channels": ["feishu"], "roles": {"ops": ["TUNE_HIGH", "TUNE_LOW"]},
    "commands": [{"intent": "SET_MAX_RISK_PER_TRADE", "target_path": "risk_governor_rules.max_risk_pct",
                  "allowed_range": [0.1, 2.0]}]})");
  testing::write_file(app / "config/risk_governor_rules.json", R"({"max_risk_pct": 1.0})");
  testing::ControlProcess control;
  ASSERT_TRUE(control.start({{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                             {"HOME", (tmp / "home").string()},
                             {"PELMORA_APP_DIR", app.string()},
                             {"EA_BRIDGE_FILES_DIR", (tmp / "files").string()},
                             {"CONTROL_API_TOKEN", kToken}},
                            tmp.path()));
  // The dashboard, with fewer workers than the flood: a route waiting on a
  // lock never keeps the panic or the status waiting behind it.
  testing::EngineProcess dashboard;
  dashboard.env()["GUI_WORKER_THREADS"] = "4";
  dashboard.start();
  ASSERT_TRUE(dashboard.wait_ready()) << testing::read_file(dashboard.root() / "engine.stderr.log");

  // The files the locked routes use exist before their locks are held.
  const Request tune{"POST", "/tune", kAuth + kJson,
                     R"({"tenant_id": "default", "role": "ops", "text": "把单笔风险调到0.5%"})"};
  const HttpReply registered =
      control.call("POST", "/auth/register", "", R"({"email": "v@y.z", "password": "12345678"})");
  ASSERT_EQ(registered.status, 201);
  const std::string session = base::json_text(base::parse_json(registered.body).value_or(Json())["session"]["token"]);
  ASSERT_FALSE(session.empty()) << registered.body;
  ASSERT_EQ(control.call(tune.method, tune.target, tune.headers, tune.body).status, 200);

  const Request stop_default{"POST", "/runtime/stop", kAuth + kJson, "{}"};
  const Request stop_other{"POST", "/runtime/stop", kAuth + kJson, R"({"tenant_id": "t9"})"};
  const Request health{"GET", "/health", "", ""};
  const Request panic{"POST", "/api/action/panic", "", ""};
  const Request status{"GET", "/ws/status", "", ""};
  const HeldLockCase cases[] = {
      {Server::control, "the kill switch's own runtime state", "ops/runtime_state.json.lock",
       HeldElsewhere::Kind::flock, stop_default, {503}, 503},
      {Server::control, "the provider key store", "config/llm_providers.json.lock", HeldElsewhere::Kind::flock,
       {"POST", "/config/api-key", kAuth + kJson, R"({"api_key": "sk-0123456789abcdef"})"}, {200, 503}},
      {Server::control, "the close claims", "data/bridge/state/pending_close.json.lock", HeldElsewhere::Kind::flock,
       {"POST", "/positions/close", kAuth + kJson, R"({"ticket": 5})"}, {200, 409, 503}},
      {Server::control, "the tenant's rules", "tenants/default/config/risk_governor_rules.json.lock",
       HeldElsewhere::Kind::flock, tune, {200, 400, 503}},
      {Server::control, "the chat tuning audit journal", "tenants/default/logs/chat_tuning_audit.ndjson",
       HeldElsewhere::Kind::flock, tune, {200, 400, 503}},
      {Server::control, "the accounts database", "data/auth/accounts.db", HeldElsewhere::Kind::sqlite,
       {"GET", "/auth/me", "Authorization: Bearer " + session + "\r\n", ""}, {200, 401, 500, 503}},
      {Server::dashboard, "the provider key store", "config/llm_providers.json.lock", HeldElsewhere::Kind::flock,
       {"POST", "/api/settings/apikey", kJson, R"({"provider": "deepseek", "api_key": "sk-0123456789abcdef"})"},
       {200, 503}},
      {Server::dashboard, "the strategy market state", "config/strategy_market_state.lock", HeldElsewhere::Kind::flock,
       {"POST", "/api/strategy/decision_policy", kJson, "{}"}, {200, 500, 503}},
      {Server::dashboard, "the panic's runtime state", "tenants/default/ops/runtime_state.json.lock",
       HeldElsewhere::Kind::flock, status, {200}},
  };
  for (const HeldLockCase& c : cases) {
    const bool on_control = c.server == Server::control;
    SCOPED_TRACE(std::string(on_control ? "control server: " : "dashboard: ") + c.what);
    // The kill switch of the tenant whose state is locked says so at once;
    // another tenant's, the panic and the health checks answer as always.
    std::vector<std::pair<Request, int>> probes = {{stop_other, 200}, {health, 200}};
    if (c.kill_switch_status != 200) probes.push_back({stop_default, c.kill_switch_status});
    if (!on_control) probes = {{panic, 200}, {status, 200}};
    const double slowest = slowest_answer_while_held(on_control ? control.port() : dashboard.port(),
                                                     on_control ? app : dashboard.app(), c, probes);
    std::printf("[ figure ] %s, %s held: slowest kill switch or health answer %.1f ms\n",
                on_control ? "control server" : "dashboard", c.what, slowest * 1000.0);
  }
  // Once the lock is free the kill switch is set.
  const HttpReply stopped = control.call(stop_default.method, stop_default.target, stop_default.headers, stop_default.body);
  EXPECT_EQ(base::parse_json(stopped.body).value_or(Json())["runtime"]["kill_switch"], true) << stopped.body;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control
