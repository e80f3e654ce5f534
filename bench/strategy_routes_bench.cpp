// The dashboard's strategy routes through the route table over a temporary
// application folder: the strategy list (a full load of the market state)
// and one deploy (transaction, load, save of the three files, the switch
// and the system message), goal under 50 ms each; and the marketplace list
// (the whole marketplace payload: nine rows, eight running instances, their
// health, risk and survival verdicts), goal under 100 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "base/named_thread.hpp"
#include "core/app_paths.hpp"
#include "core/process_list.hpp"
#include "dashboard/server/router.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "dashboard/strategies/lifecycle_routes.hpp"
#include "dashboard/strategies/review_routes.hpp"
#include "strategy/unified_state.hpp"

namespace fs = std::filesystem;
using namespace pelmora;

namespace {

struct Scene {
  fs::path root;
  dashboard::Router router;

  Scene() {
    char tmpl[] = "/tmp/pelmora-strategy-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    const fs::path app = root / "app";
    for (const char* d : {"logs", "data", "config"}) fs::create_directories(app / d);
    ::setenv("PELMORA_APP_DIR", app.c_str(), 1);
    core::reset_app_dir_cache();
    core::set_process_list_reader(
        [] { return std::optional<std::vector<core::ProcessInfo>>(std::vector<core::ProcessInfo>{}); });
    dashboard::set_runtime_folders(dashboard::RuntimeFolders{app, app / "logs", app / "data", app / "config", root});
    reset();
    dashboard::mount_strategy_lifecycle_routes(router);
    dashboard::mount_strategy_review_routes(router, true);
    // The live status is the status views' cost (dashboard_status_bench);
    // here it is a fixed record without positions.
    dashboard::StatusSources status;
    status.build = [] { return Json{{"positions", Json::array()}, {"todayTrades", 0}}; };
    dashboard::set_status_sources(status);
  }
  ~Scene() {
    // The live status refreshes on a named thread: it ends before the
    // folder goes.
    base::ThreadRegistry::instance().stop_all(30.0);
    dashboard::set_status_sources({});
    core::set_process_list_reader(nullptr);
    dashboard::set_runtime_folders(std::nullopt);
    ::unsetenv("PELMORA_APP_DIR");
    core::reset_app_dir_cache();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // An approved strategy at paper beside a running instance.
  void reset() const {
    const Json state = {
        {"schema_version", 1},
        {"strategies", {{"wyckoff", {{"lifecycle_stage", "paper"}, {"review_status", "approved"}}}}},
        {"instances",
         {{"ema_macd_main", {{"instance_id", "ema_macd_main"}, {"strategy_id", "ema_macd"}, {"allocation", 1.0}}}}}};
    std::ofstream(root / "app/config/unified_strategy_state.json") << state.dump(2);
    strategy::invalidate_cache();
  }
  // Every built-in strategy at paper, eight of them with a running instance,
  // and a few paper trades each.
  void reset_marketplace() const {
    Json rows = Json::object(), instances = Json::object();
    std::ofstream ledger(root / "app/logs/paper_trading_ledger.ndjson");
    int n = 0;
    for (const char* id : {"ema_macd", "wyckoff", "composite", "rsi_extreme", "boll_band", "adx_breakout",
                           "pullback_fade", "grid_osc", "key_level"}) {
      rows[id] = {{"lifecycle_stage", "paper"}, {"review_status", "approved"}};
      for (int t = 0; t < 12; ++t)
        ledger << Json{{"strategy_id", id}, {"pnl", t % 3 ? 2.5 : -1.5}, {"confidence", 0.7}}.dump() << "\n";
      if (++n > 8) continue;
      const std::string iid = std::string(id) + "_main";
      instances[iid] = {{"instance_id", iid}, {"strategy_id", id}, {"allocation", 0.125}, {"status", "running"}};
    }
    const Json state = {{"schema_version", 1}, {"strategies", rows}, {"instances", instances}};
    std::ofstream(root / "app/config/unified_strategy_state.json") << state.dump(2);
    strategy::invalidate_cache();
  }
  dashboard::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    dashboard::HttpRequest r;
    r.method = method;
    r.target = path;
    r.body = body;
    dashboard::parse_target(r);
    return router.dispatch(r);
  }
};

void BM_StrategyList(benchmark::State& state) {
  Scene scene;
  for (auto _ : state) {
    auto r = scene.call("GET", "/api/strategy/list");
    if (r.status != 200) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(r.body);
  }
}
BENCHMARK(BM_StrategyList)->Unit(benchmark::kMillisecond);

void BM_StrategyDeploy(benchmark::State& state) {
  Scene scene;
  const std::string body = R"({"strategy_id": "wyckoff", "allocation": 0.5})";
  for (auto _ : state) {
    state.PauseTiming();
    scene.reset();
    state.ResumeTiming();
    auto r = scene.call("POST", "/api/strategy/deploy", body);
    if (r.status != 200 || r.body.find("\"success\":true") == std::string::npos) state.SkipWithError("deploy failed");
    benchmark::DoNotOptimize(r.body);
  }
}
BENCHMARK(BM_StrategyDeploy)->Unit(benchmark::kMillisecond);

void BM_StrategyMarketplace(benchmark::State& state) {
  // One folder for every run: the trading memory the live performance
  // factors open keeps the first folder it saw for the whole process.
  static Scene scene;
  scene.reset_marketplace();
  for (auto _ : state) {
    auto r = scene.call("GET", "/api/strategy/marketplace");
    if (r.status != 200 || r.body.find("\"ok\":true") == std::string::npos) state.SkipWithError("marketplace failed");
    benchmark::DoNotOptimize(r.body);
  }
}
BENCHMARK(BM_StrategyMarketplace)->Unit(benchmark::kMillisecond);

}  // namespace
