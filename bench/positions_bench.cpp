// The trader state as the pipeline daemon pays for it: one `load_state`
// (table read, the position view over the advisor stand-in's status files
// with one open position and 300 bars, the derived values and the
// blackboard mirror) and one `save_state` (one transaction plus the mirror
// file). The daemon loads at least twice per 2-second poll. Also one exit
// evaluation of the open position with the sensor's market context (the
// runtime exit settings read afresh, the GARCH reading from its fresh cache
// file, the peak file read and written), run once per poll while a position
// is open. And the report consumer: one pass with no report waiting (what
// every poll pays) and a close round trip against the stand-in (the close
// request written, the stand-in's fill, the report booked), with the median
// and 95th percentile of the single round trips as counters. The same round
// trip with the learning store installed, without and with its learning
// rings (the close asks the store's worker for a ring run): goal, the
// median with the rings within 1 ms of the median without them. And the
// closes' completion as every poll pays for it once every store holds the
// ledger's last 40 closes (the ledger's and the mirror's identities, the
// trader state's list looked through in memory).
#include <benchmark/benchmark.h>

#include "bench_short.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <string>

#include "advisor_sim.hpp"
#include "app/services.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "bridge/data_hub.hpp"
#include "core/app_paths.hpp"
#include "core/learning_store.hpp"
#include "core/trading_memory.hpp"
#include "learning/trading_brain.hpp"
#include "core/data_layer.hpp"
#include "market/garch_volatility.hpp"
#include "positions/exit_market_sensor.hpp"
#include "positions/close_completion.hpp"
#include "positions/exit_optimizer.hpp"
#include "positions/report_consumer.hpp"
#include "positions/trade_request.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trader_state.hpp"

using namespace pelmora;
namespace fs = std::filesystem;

namespace {

struct PositionsFolder {
  fs::path root;
  PositionsFolder() {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    base::set_env("HOME", (root / "home").string());
    base::set_env("PELMORA_APP_DIR", (root / "app").string());
    base::unset_env("EA_BRIDGE_FILES_DIR");
    fs::create_directories(root / "home");
    fs::create_directories(root / "app");
    fs::create_directories(root / "files/pelmora/bridge/to_ea");
    base::write_text(root / "app/app_config.json",
                     Json{{"mt5_data_dir", (root / "files").string()}}.dump());
    core::reset_app_dir_cache();
    core::refresh_config_cache();
  }
  ~PositionsFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The stand-in with one open position, its files published once.
std::unique_ptr<advisor_sim::AdvisorSim> holding_advisor(const fs::path& files) {
  advisor_sim::Options opt;
  opt.bridge_dir = files / "pelmora/bridge";
  auto sim = std::make_unique<advisor_sim::AdvisorSim>(opt);
  base::write_text(opt.bridge_dir / "to_ea/b1.request.json",
                   Json{{"signal_id", "b1"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.02}}.dump());
  sim->step();
  return sim;
}

}  // namespace

static void BM_LoadStateOpenPosition(benchmark::State& state) {
  PositionsFolder folder;
  auto sim = holding_advisor(folder.root / "files");
  Json first = positions::load_state();  // creates the table and saves the adopted position
  if (!first.value("position_open", false)) {
    state.SkipWithError("the load found no open position in the stand-in's files");
    return;
  }
  std::size_t keys = 0;
  for (auto _ : state) {
    Json s = positions::load_state();
    keys = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["keys"] = static_cast<double>(keys);
  bridge::hub().reset();
}
BENCHMARK(BM_LoadStateOpenPosition)->Unit(benchmark::kMicrosecond);

static void BM_SaveStateOpenPosition(benchmark::State& state) {
  PositionsFolder folder;
  auto sim = holding_advisor(folder.root / "files");
  Json loaded = positions::load_state();
  for (auto _ : state) {
    Json s = loaded;
    positions::save_state(s);
    benchmark::DoNotOptimize(s);
  }
  state.counters["keys"] = static_cast<double>(loaded.size());
  bridge::hub().reset();
}
BENCHMARK(BM_SaveStateOpenPosition)->Unit(benchmark::kMicrosecond);

// The part of a load that reads the advisor's files: the position view alone.
static void BM_PositionViewRead(benchmark::State& state) {
  PositionsFolder folder;
  auto sim = holding_advisor(folder.root / "files");
  for (auto _ : state) {
    Json v = positions::get_mt5_position_state();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PositionViewRead)->Unit(benchmark::kMicrosecond);

static void BM_EvaluateExitWithMarketContext(benchmark::State& state) {
  PositionsFolder folder;
  // An installed build, so that the fixed per-user folders (peak file, GARCH
  // cache) lie in the temporary home, never in the source tree.
  core::RunEnvironment run;
  run.kind = core::RunKind::installed;
  run.platform = core::Platform::Linux;
  run.executable_dir = folder.root / "install";
  run.resource_dir = folder.root / "install/resources";
  core::set_run_environment(run);
  app::install_services();
  auto sim = holding_advisor(folder.root / "files");
  base::atomic_write_json(market::garch_cache_path(),
                          Json{{"status", "ok"}, {"regime", "NORMAL"}, {"multiplier", 1.0}, {"vol_ratio", 1.0}});
  Json bars = Json::array();
  for (const auto& b : sim->bars())
    bars.push_back({{"time", b.time}, {"open", b.open}, {"high", b.high}, {"low", b.low}, {"close", b.close},
                    {"tick_volume", b.tick_volume}});
  while (bars.size() > 120) bars.erase(bars.begin());
  const double bid = sim->bid(), ask = sim->ask();
  const auto& p = sim->positions().front();
  positions::MarketContext ctx =
      positions::get_exit_market_sensor().sense(bars, bid, ask, ask - bid, "UNKNOWN", 1.0);
  Json trader = {{"position_open", true},  {"position_side", "BUY"},      {"position_entry", p.entry},
                 {"position_sl", p.entry - 10}, {"position_tp", p.entry + 30}, {"position_vol", 0.02},
                 {"position_ticket", p.ticket}, {"position_time", base::now_epoch() - 900}};
  Json indicators = {{"atr", 2.0}, {"adx", 25.0}, {"rsi", 50.0}, {"macd_hist", 0.1}, {"macd_hist_prev", 0.12},
                     {"macd_divergence", "NONE"}, {"bars", bars}};
  std::size_t actions = 0;
  for (auto _ : state) {
    auto d = positions::evaluate_exit(bid, ask, trader, indicators, 2.0, "", "", &ctx);
    actions = d.detail ? (*d.detail)["actions"].size() : 0;
    benchmark::DoNotOptimize(d);
  }
  state.counters["actions"] = static_cast<double>(actions);
  core::set_run_environment(std::nullopt);
  bridge::hub().reset();
}
BENCHMARK(BM_EvaluateExitWithMarketContext)->Unit(benchmark::kMicrosecond);

// The runtime exit settings alone, read afresh as every evaluation does.
static void BM_LoadRuntimeExitParams(benchmark::State& state) {
  PositionsFolder folder;
  for (auto _ : state) benchmark::DoNotOptimize(positions::load_runtime_exit_params());
}
BENCHMARK(BM_LoadRuntimeExitParams)->Unit(benchmark::kMicrosecond);

namespace {

// Median and 95th percentile (nearest rank) of per-iteration times, in µs.
void percentile_counters(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p95_us"] = us[std::min(us.size() - 1, (us.size() * 95 + 99) / 100 - 1)];
}

double elapsed_us(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

// One report pass with nothing in from_ea: the pending-open checks and the
// folder listing, paid on every poll while a position is watched.
static void BM_ProcessEaReportsIdle(benchmark::State& state) {
  PositionsFolder folder;
  fs::create_directories(folder.root / "files/pelmora/bridge/from_ea");
  Json trader = Json::object();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    positions::process_ea_reports(trader);
    us.push_back(elapsed_us(t0));
    benchmark::DoNotOptimize(trader);
  }
  percentile_counters(state, us);
}
BENCHMARK(BM_ProcessEaReportsIdle)->Unit(benchmark::kMicrosecond);

// A stop-loss close of a position the pipeline does not own: the request
// written, the stand-in's answer, and the report booked (ledger row, recent
// closure, lifecycle close, decision state, state saved). Reopening the
// position between rounds is not timed.
static void close_round_trips(benchmark::State& state, PositionsFolder& folder) {
  const fs::path files = folder.root / "files";
  fs::create_directories(files / "pelmora/bridge/from_ea");
  base::write_text(folder.root / "app/app_config.json",
                   Json{{"mt5_data_dir", files.string()}, {"public_quote_base_url", "http://127.0.0.1:9"}}.dump());
  core::refresh_config_cache();
  advisor_sim::Options opt;
  opt.bridge_dir = files / "pelmora/bridge";
  advisor_sim::AdvisorSim sim(opt);
  sim.step();
  std::vector<double> us;
  long long round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string open_id = "b_open_" + std::to_string(++round);
    base::write_text(opt.bridge_dir / "to_ea" / (open_id + ".request.json"),
                     Json{{"signal_id", open_id}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.02}}.dump());
    sim.answer_arrivals();
    fs::remove(opt.bridge_dir / "from_ea" / (open_id + ".report.json"));
    sim.step();
    Json trader = positions::load_state();
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    positions::TradeRequest close;
    close.action = "CLOSE";
    close.side = "BUY";
    close.vol = 0.02;
    close.sig_id = "b_close_" + std::to_string(round);
    close.request_origin = "pipeline_sltp";
    if (!positions::write_trade_request(close)) {
      state.SkipWithError("the close request was not written");
      break;
    }
    sim.answer_arrivals();
    positions::process_ea_reports(trader);
    us.push_back(elapsed_us(t0));
    if (trader.value("position_open", true)) {
      state.SkipWithError("the close was not booked");
      break;
    }
  }
  percentile_counters(state, us);
  bridge::hub().reset();
}

static void BM_CloseRoundTrip(benchmark::State& state) {
  PositionsFolder folder;
  close_round_trips(state, folder);
}
BENCHMARK(BM_CloseRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(pelmora::bench::iterations(40));

// The learning store with every call the close makes going to the real
// store, except the request for a learning-ring run.
class StoreWithoutRings final : public core::LearningStore {
 public:
  explicit StoreWithoutRings(std::shared_ptr<learning::TradingBrain> brain) : brain_(std::move(brain)) {}
  std::optional<long long> record_regime_transition(std::string_view from, std::string_view to, double c) override {
    return brain_->record_regime_transition(from, to, c);
  }
  std::optional<long long> record_trade(const Json& e, const Json& o) override { return brain_->record_trade(e, o); }
  Json extract_trade_features(const Json& f, const Json& s, const Json& c) override {
    return brain_->extract_trade_features(f, s, c);
  }
  bool auto_validate_latest_judgment(const Json& t) override { return brain_->auto_validate_latest_judgment(t); }
  void write_trade_note(const Json& e, const Json& o) override { brain_->write_trade_note(e, o); }
  using core::LearningStore::query_composite_win_rate;
  Json query_composite_win_rate(const Json& c, int n) override { return brain_->query_composite_win_rate(c, n); }
  std::optional<double> get_threshold(std::string_view name) override { return brain_->get_threshold(name); }
  void record_outcome(std::string_view name, bool a, bool c) override { brain_->record_outcome(name, a, c); }

 private:
  std::shared_ptr<learning::TradingBrain> brain_;
};

// The same close round trip with the learning store installed: without the
// rings (0) and with them (1: each booked close asks the store's learning
// worker for a ring run, ring 2 every 20 closes).
static void BM_CloseRoundTripLearningStore(benchmark::State& state) {
  PositionsFolder folder;
  auto brain = std::make_shared<learning::TradingBrain>();
  std::shared_ptr<core::LearningStore> store = brain;
  if (state.range(0) == 0) store = std::make_shared<StoreWithoutRings>(brain);
  core::LearningStoreGuard guard(store);
  close_round_trips(state, folder);
  brain->wait_learning_idle(120.0);
}
BENCHMARK(BM_CloseRoundTripLearningStore)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(pelmora::bench::iterations(60));

// One look of the closes' completion over a ledger whose last 40 closes every
// store holds already (the first look wrote them there).
static void BM_CompleteBookedClosesWhole(benchmark::State& state) {
  PositionsFolder folder;
  // The completion's learning rows ask for no ring run.
  core::LearningStoreGuard guard(std::make_shared<learning::TradingBrain>());
  Json initial{{"total_pnl", 0.0}};
  positions::save_state(initial);
  core::TradingMemory memory = core::TradingMemory::from_environment();
  for (int i = 0; i < 40; ++i) {
    core::TradeRow row;
    row.ticket = 100000 + i;
    row.side = "BUY";
    row.entry = 2650.0;
    row.exit_price = 2650.0 + (i % 3 - 1);
    row.pnl = (i % 3 - 1) * 1.0;
    row.strategy = "key_level";
    row.extra = Json{{"strategy_id", "key_level"}, {"instance_id", "inst-key_level"}};
    memory.book_close(row, CloseFigureSource::advisor_report);
  }
  positions::reset_close_completion_for_tests();
  Json loaded = positions::load_state();
  positions::complete_booked_closes(loaded);
  loaded = positions::load_state();
  positions::CloseCompletion look = positions::complete_booked_closes(loaded);
  if (look.written != 0 || look.pending != 0) {
    state.SkipWithError("the stores were not whole after the first look");
    return;
  }
  for (auto _ : state) {
    look = positions::complete_booked_closes(loaded);
    benchmark::DoNotOptimize(look);
  }
  state.counters["written"] = look.written;
  positions::reset_close_completion_for_tests();
  bridge::hub().reset();
}
BENCHMARK(BM_CompleteBookedClosesWhole)->Unit(benchmark::kMicrosecond);
