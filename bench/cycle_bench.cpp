// The cost of one decision cycle as the daemon pays it every 2 seconds.
//
// HOLD cycles: `run_once` against the advisor stand-in's files (`ea_feed`,
// paper trading with the mock order path) with 1, 4 and 8 running strategy
// instances in the unified strategy state, every stage of this build in
// place, each with the stand-in learning store (`store:0`), the real store
// empty (`store:1`) and the real store holding 20,000 closed trades and
// 5,000 judgments (`store:2`); the stand-in publishes a fresh snapshot before each cycle, as the
// terminal's timer does. Each case reports the median and 99th percentile of
// the cycle's wall time (`p50_ms`, `p99_ms`), the time spent in the clock's
// pauses apart (`wait_ms_per_cycle`, not inside the cycle figures), the
// whole-file replacements one cycle makes through the file layer
// (`replacements_per_cycle`) and `hold_share`, the share of cycles that
// ended without an order.
//
// Dispatching cycles: `run_once` as the live daemon runs it (`ea_feed`,
// `live_trade`, `ea_bridge`, the engine's services installed) against the
// advisor-sim program answering each request as soon as it lands. The
// loading is the real one; the cycle's signals are then one OPEN of the
// running instance (BUY, or SELL where the structure, the binding macro
// direction or a hard falling knife forbids a BUY), so every cycle goes
// through verification, the
// entry guards and dispatch to the advisor and back. The fixture's settings widen
// the position caps (positions are left open between cycles), so each cycle
// dispatches. The time the order path waits for the advisor's report
// (`report_wait_ms`) is not inside `p50_ms`/`p99_ms`; the other pauses of
// the cycle are (`other_pause_ms` shows them); `dispatched_share` is the
// share of cycles that ended FILLED, and the label says how many did: a case
// in which any cycle ended without an order fails with the endings named, so
// a refusal never passes as a dispatch figure. `replacements_per_cycle` as
// above. The signal names its own instance and strategy as the selection,
// and the aggregated intent selects that instance, as after an aggregation
// that chose it: the risk manager's regime rules judge the strategy it
// trades (a stale intent naming the route's primary strategy had the
// ranging-market rule of `ema_macd` refuse the `composite` order).
// Three verifier cases: /0 the rule path (no model bound to the risk
// manager); /1 the risk manager bound to a loopback fake that answers at
// once (CONFIRM, ALIGNED); /2 a loopback fake that takes the request and
// never answers, with `llm_verifier.timeout_ms` 1000 and `model_pause_sec` 10
// (so that a run of 100 cycles asks the model several times). `max_ms` is the
// slowest cycle; in /2 `model_cycles` counts the cycles that asked the model,
// `model_max_ms` is the slowest of them and `paused_p99_ms` the 99th
// percentile of the cycles inside a pause. Each case starts on a folder of
// its own and forgets the process memory of the case before (its answered
// orders above all), so the cases of one run measure alike.
//
// The live tick: what the daemon runs every 2 s with a position open, the
// exit pass over the loaded trader state and then `run_once`, with the
// shipped `ema_macd` instance, the engine's services installed, the
// advisor-sim program answering at once and publishing every 0.2 s, and a
// public quote feed that takes the connection and never answers (the tick
// must not wait for it). /0 runs the ticks back to back, so most of them read
// the publish the tick before read; /1 waits (outside the figures) before
// each tick until the stand-in's forming bar has moved, as it has at every
// 2-second tick of the real daemon, so the work that depends on the bars
// (the session reading, the regime classification and its stored row) runs
// at every tick.
//
// The clock: every case runs on one fixed week-day clock, whatever the day
// and hour of the run. The program starts itself again under faketime with
// its wall clock (and that of the advisor-sim it starts) shifted so that it
// reads kBenchStart, a Tuesday 09:00:30 UTC in the London session, when the
// program starts, and runs on in real time from there; file times are
// shifted alike and the monotonic clock is left alone, so the figures are
// the machine's. The dispatching cycles' advisor holds its quote at the bar's
// close (`--held-quote`): with the seeded walk and the fixed clock, every run
// sees the same market. A case that fails (in a dispatching case, any cycle
// that ends without an order) makes the program exit with status 1.
//
// Every case also reports the process CPU time per cycle (`cpu_ms`, the
// stand-in's own steps apart) and its split into user and kernel time
// (`user_ms`, `sys_ms`: the kernel's share is mostly the cycle's system calls), the files synced to disk (`syncs`), the
// whole-file replacements (`replacements_per_cycle`), the files read
// through the file layer (`reads`) and, of those, the settings and rule
// files the settings memo had to read (`settings_reads`: an unchanged file
// is not read again), each per cycle.
#include <benchmark/benchmark.h>

#include "bench_short.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "advisor_sim.hpp"
#include "learning_seed.hpp"
#include "app/services.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/settings_file.hpp"
#include "base/simd_json.hpp"
#include "bridge/intent.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"
#include "llm/signal_verifier.hpp"
#include "core/app_paths.hpp"
#include "core/app_seed.hpp"
#include "core/blackboard.hpp"
#include "core/data_layer.hpp"
#include "core/learning_store.hpp"
#include "core/runtime_open_guard.hpp"
#include "pipeline/daemon/decision_cycle.hpp"
#include "pipeline/daemon/entry_guards.hpp"
#include "pipeline/daemon/exit_monitor.hpp"
#include "positions/trader_state.hpp"
#include "pipeline/daemon/live_source.hpp"
#include "pipeline/daemon/pipeline_daemon.hpp"
#include "pipeline/daemon/run_context.hpp"
#include "pipeline/outputs/runtime_blackboard.hpp"
#include "routing/macro_authority.hpp"
#include "routing/routing_log.hpp"
#include "routing/scheduler_snapshot.hpp"
#include "routing/structural_guard.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

extern char** environ;

using namespace pelmora;
namespace fs = std::filesystem;

namespace {

// Tuesday 2027-01-12 09:00:30 UTC: the London session of a week day.
constexpr long long kBenchStart = 1'799'744'430;
// Set in the program started again under the fixed clock.
constexpr const char* kFixedClock = "PELMORA_BENCH_FIXED_CLOCK";

// Whether any case failed: the program's exit status says so.
bool g_case_failed = false;

// A case that cannot measure what it is for: skipped with its reason, and
// the program fails.
void fail_case(benchmark::State& state, const std::string& why) {
  g_case_failed = true;
  state.SkipWithError(why.c_str());
}

// The real clock that also adds up the time spent pausing: `paused` in all,
// `watched` the part spent waiting for a file to arrive in a watched folder
// (the order path's wait for the advisor's report).
class PausesCountingClock : public base::Clock {
 public:
  explicit PausesCountingClock(std::shared_ptr<base::Clock> real_clock) : real(std::move(real_clock)) {}
  base::SysTime now() override { return real->now(); }
  double monotonic() override { return real->monotonic(); }
  void sleep(double seconds) override {
    const double start = monotonic();
    real->sleep(seconds);
    paused += monotonic() - start;
  }
  bool sleep_unless_readable(int fd, double seconds) override {
    const double start = monotonic();
    const bool woken = real->sleep_unless_readable(fd, seconds);
    const double spent = monotonic() - start;
    paused += spent;
    watched += spent;
    return woken;
  }
  std::shared_ptr<base::Clock> real;
  double paused = 0.0;
  double watched = 0.0;
};

// The application folder `app` and the advisor's files in the terminal files
// folder the settings name by default (`<parent of app>/bridge/Files`), where
// the bar feed and the position book look as well as the order path.
struct BenchFolder {
  fs::path root;
  BenchFolder() {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-cycle-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    base::set_env("HOME", (root / "home").string());
    base::set_env("PELMORA_APP_DIR", (root / "app").string());
    base::set_env("EA_BRIDGE_FILES_DIR", (root / "bridge/Files").string());
    fs::create_directories(root / "home");
    // The application folder as an installed build's first run leaves it:
    // the shipped settings and rule files (the rule engine reads them for
    // every instance's signal), then the runtime folders.
    core::seed_first_run(core::code_root() / "resources", root / "app");
    core::create_runtime_tree(root / "app");
    fs::create_directories(root / "app/config");
    fs::create_directories(root / "bridge/Files/pelmora/bridge");
    // The folder caches and the routing log's paths (kept for the process)
    // start over: a case must not write into the folder of the case before it.
    core::reset_app_dir_cache();
    core::refresh_config_cache();
    routing::reset_routing_log_state();
    // The process's memory of the case before starts over too, as in a
    // daemon started on this folder: the answered orders (a signal id of
    // this case would otherwise be answered with the last case's fill, a
    // ticket this folder's advisor never opened, read next cycle as a close),
    // the boards and the cycle's remembered regime.
    bridge::intent_store().clear();
    pipeline::reset_runtime_blackboard_memory();
    pipeline::reset_run_context_memory();
  }
  ~BenchFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The unified strategy state with `count` running instances of the built-in
// strategies, equal allocations; the first of `first_strategy` when given.
void write_running_instances(const fs::path& app, int count, const char* first_strategy = nullptr) {
  static const char* const kStrategies[] = {"ema_macd",      "adx_breakout", "wyckoff",   "composite",
                                            "pullback_fade", "rsi_extreme",  "boll_band", "key_level"};
  Json instances = Json::object();
  for (int i = 0; i < count; ++i) {
    const std::string id = "inst_bench_" + std::to_string(i + 1);
    instances[id] = Json{{"instance_id", id},
                         {"strategy_id", i == 0 && first_strategy ? first_strategy : kStrategies[i % 8]},
                         {"strategy_version", "1.0.0"},
                         {"status", "running"},
                         {"allocation", 1.0 / count},
                         {"role", i == 0 ? "live_primary" : "live_support"},
                         {"param_overrides", Json::object()}};
  }
  const Json state = {{"schema_version", 1},
                      {"strategies", Json::object()},
                      {"instances", instances},
                      {"scheduler", Json::object()},
                      {"decision_policy", Json::object()},
                      {"custom_workspace", Json::object()}};
  base::atomic_write_json(app / "config" / "unified_strategy_state.json", state);
}

// The cycle's arguments as the daemon passes them, on the advisor feed.
pipeline::CycleArgs feed_cycle_args(const fs::path& app, const char* intent, const char* mode) {
  pipeline::CycleArgs args;
  args.project_root = app;
  args.code_root = core::code_root();  // the shipped incident runbook
  args.source = "ea_feed";
  args.runtime_intent = intent;
  args.execution_mode = mode;
  args.symbol = "XAUUSD";
  args.output_path = app / "data/outbox/signal.json";
  return args;
}

// The engine's services installed and the advisor feed connected, as the
// live daemon starts; null (the case skipped) without the advisor's files.
std::unique_ptr<pipeline::LiveSource> connect_with_services(benchmark::State& state, const fs::path& app) {
  app::install_services();
  auto live = pipeline::make_ea_feed_source("XAUUSD", "M5", app);
  if (live->connect()) return live;
  fail_case(state, "the live source found no advisor files");
  return nullptr;
}

double process_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The process's user and kernel CPU time so far (the kernel samples the split
// at its clock tick, so it is a share over many cycles, not one cycle's).
std::pair<double, double> process_user_sys_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
  return {ms(ru.ru_utime), ms(ru.ru_stime)};
}

// What one measured stretch of cycles cost: CPU and the file layer's counts.
struct CycleCosts {
  double cpu_ms = 0.0, user_ms = 0.0, sys_ms = 0.0;
  std::uint64_t syncs = 0, replacements = 0, reads = 0, settings_reads = 0;
  struct Mark {
    double cpu, user, sys;
    std::uint64_t syncs, replacements, reads, settings_reads;
  };
  static Mark mark() {
    const auto [user, sys] = process_user_sys_ms();
    return {process_cpu_ms(), user, sys, base::file_sync_count(), base::file_replacement_count(), base::file_read_count(),
            base::settings_file_read_count()};
  }
  void add_since(const Mark& m) {
    cpu_ms += process_cpu_ms() - m.cpu;
    const auto [user, sys] = process_user_sys_ms();
    user_ms += user - m.user;
    sys_ms += sys - m.sys;
    syncs += base::file_sync_count() - m.syncs;
    replacements += base::file_replacement_count() - m.replacements;
    reads += base::file_read_count() - m.reads;
    settings_reads += base::settings_file_read_count() - m.settings_reads;
  }
  void report(benchmark::State& state, double cycles) const {
    if (cycles <= 0) return;
    state.counters["cpu_ms"] = cpu_ms / cycles;
    state.counters["user_ms"] = user_ms / cycles;
    state.counters["sys_ms"] = sys_ms / cycles;
    state.counters["syncs"] = static_cast<double>(syncs) / cycles;
    state.counters["replacements_per_cycle"] = static_cast<double>(replacements) / cycles;
    state.counters["reads"] = static_cast<double>(reads) / cycles;
    state.counters["settings_reads"] = static_cast<double>(settings_reads) / cycles;
  }
};

double percentile_of(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto idx = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(idx, values.size() - 1)];
}

// The learning store a HOLD case runs with: the stand-in (no store), or the
// real store on the case's folder, empty or holding 20,000 closed trades and
// 5,000 judgments.
enum class HoldStore { stand_in, empty, seeded };

void BM_HoldCycle(benchmark::State& state) {
  const int instances = static_cast<int>(state.range(0));
  const auto store_kind = static_cast<HoldStore>(state.range(1));
  BenchFolder folder;
  const fs::path app = folder.root / "app";
  write_running_instances(app, instances);
  std::shared_ptr<core::LearningStore> store = std::make_shared<core::UnavailableLearningStore>();
  if (store_kind != HoldStore::stand_in) {
    auto brain = std::make_shared<learning::TradingBrain>();
    if (store_kind == HoldStore::seeded) bench_support::seed_learning_store(*brain, 20'000, 5'000);
    store = brain;
  }
  core::LearningStoreGuard store_guard(store);
  advisor_sim::Options opt;
  opt.bridge_dir = folder.root / "bridge/Files/pelmora/bridge";
  opt.history_bars = 300;
  advisor_sim::AdvisorSim sim(opt);
  sim.step();

  const Json scheduler = routing::_load_scheduler_snapshot(app, Json::object());
  const auto loaded = scheduler.value("active_instance_ids", Json::array()).size();
  if (loaded != static_cast<std::size_t>(instances)) {
    fail_case(state, "the scheduler sees " + std::to_string(loaded) + " running instances");
    return;
  }

  auto live = pipeline::make_ea_feed_source("XAUUSD", "M5", app);
  if (!live->connect()) {
    fail_case(state, "the live source found no advisor files");
    return;
  }
  const pipeline::CycleArgs args = feed_cycle_args(app, "paper_trade", "mock");

  auto clock = std::make_shared<PausesCountingClock>(nullptr);
  auto previous = base::set_clock(clock);
  clock->real = previous;
  // One cycle first: folders, caches and the first seeding are not a cycle's cost.
  pipeline::run_once(args, live.get());

  std::vector<double> cycle_ms;
  double paused_total = 0.0;
  CycleCosts costs;
  long long holds = 0;
  for (auto _ : state) {
    // The advisor publishes a fresh snapshot every cycle, as the terminal's
    // timer does; an old one would end the cycle at the market-data gate.
    state.PauseTiming();
    sim.step();
    state.ResumeTiming();
    const double paused_before = clock->paused;
    const auto mark = CycleCosts::mark();
    const auto start = std::chrono::steady_clock::now();
    const Json envelope = pipeline::run_once(args, live.get());
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    costs.add_since(mark);
    const double paused_ms = (clock->paused - paused_before) * 1000.0;
    paused_total += paused_ms;
    cycle_ms.push_back(wall - paused_ms);
    if (envelope.value("execution_report", Json::object()).value("status", "") == "HOLD") ++holds;
  }
  const double cycles = static_cast<double>(cycle_ms.size());
  state.counters["p50_ms"] = percentile_of(cycle_ms, 0.50);
  state.counters["p99_ms"] = percentile_of(cycle_ms, 0.99);
  state.counters["wait_ms_per_cycle"] = cycles > 0 ? paused_total / cycles : 0.0;
  costs.report(state, cycles);
  state.counters["hold_share"] = cycles > 0 ? static_cast<double>(holds) / cycles : 0.0;
  live->close();
  base::set_clock(previous);
}
BENCHMARK(BM_HoldCycle)
    ->ArgNames({"instances", "store"})
    ->ArgsProduct({{1, 4, 8}, {static_cast<int>(HoldStore::stand_in), static_cast<int>(HoldStore::empty),
                               static_cast<int>(HoldStore::seeded)}})
    ->Iterations(pelmora::bench::iterations(300))
    ->Unit(benchmark::kMillisecond);

// The advisor-sim program serving the bench folder's bridge, answering a
// request as soon as it lands and publishing its status every 0.2 s; its
// quote moves within each bar, or holds at the bar's close (`held_quote`).
struct AdvisorProcess {
  pid_t pid = -1;
  explicit AdvisorProcess(const fs::path& files, bool held_quote = false) {
    std::vector<std::string> args{ADVISOR_SIM_PATH, "--files", files.string(), "--interval", "0.2"};
    if (held_quote) args.push_back("--held-quote");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, ADVISOR_SIM_PATH, nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    for (int i = 0; i < 300 && !fs::exists(files / "pelmora/bridge/terminal_status.json"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~AdvisorProcess() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
};

enum class VerifierCase { rules = 0, answering = 1, silent = 2 };

// Binds the risk manager to a model of the fake provider.
void bind_risk_manager(const fs::path& app, const testing::FakeHttpServer& provider) {
  base::atomic_write_json(app / "config" / "llm_providers.json",
                          Json{{"providers",
                                {{"benchai", {{"baseUrl", provider.base_url() + "/v1"},
                                              {"api", "openai-completions"},
                                              {"apiKey", "sk-bench-0123456789"},
                                              {"models", Json::array({Json{{"id", "risk"}}})}}}}}});
  base::atomic_write_json(app / "config" / "agent_models.json",
                          Json::array({Json{{"role", std::string(llm::ROLE_RISK_MANAGER)}, {"model", "benchai/risk"}}}));
}

void BM_DispatchCycle(benchmark::State& state) {
  const auto verifier_case = static_cast<VerifierCase>(state.range(0));
  BenchFolder folder;
  const fs::path app = folder.root / "app";
  // A strategy that no regime of the random walk keeps from opening.
  write_running_instances(app, 1, "composite");
  // Positions stay open from cycle to cycle (0.01 lots each): the position
  // counts, the same-side limits and the total exposure are widened so each
  // cycle's order may go out. Each signal asks 0.02 lots, so the size the
  // session's risk multiplier leaves (0.7 in London: 0.014) is still at the
  // minimum lot once rounded down to the lot step; a size cut below it is
  // refused, never rounded up, and would measure a refusal.
  Json rules{{"max_open_positions", 100000},
             {"max_positions", 100000},
             {"max_positions_per_strategy", 100000},
             {"max_same_side_per_strategy", 100000},
             {"max_same_side_positions", 100000},
             {"max_position_size", 100.0}};
  testing::FakeHttpServer provider;
  if (verifier_case == VerifierCase::answering) {
    const std::string text = Json{{"verdict", "CONFIRM"}, {"reasoning", ""}, {"risk_flags", Json::array()},
                                  {"regime_alignment", "ALIGNED"}, {"momentum_signal", "STABLE"},
                                  {"anomaly_detected", false}}
                                 .dump();
    provider.set_fallback(
        {200, Json{{"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", text}}}}})}}.dump()});
  } else if (verifier_case == VerifierCase::silent) {
    provider.set_fallback(testing::FakeResponse{.silent = true});
    rules["llm_verifier"] = Json{{"timeout_ms", 1000}, {"model_pause_sec", 10}};
  }
  if (verifier_case != VerifierCase::rules) bind_risk_manager(app, provider);
  base::atomic_write_json(app / "config" / "risk_governor_rules.json", rules);
  // The verifier reads its settings once: each case starts with a new one.
  llm::forget_llm_verifier();
  llm::forget_model_sync();
  AdvisorProcess advisor(folder.root / "bridge/Files", /*held_quote=*/true);
  if (advisor.pid <= 0 || !fs::exists(folder.root / "bridge/Files/pelmora/bridge/terminal_status.json")) {
    fail_case(state, "advisor-sim did not start");
    return;
  }
  auto live = connect_with_services(state, app);
  if (!live) return;
  const pipeline::CycleArgs args = feed_cycle_args(app, "live_trade", "ea_bridge");

  // The real loading, then one OPEN of the running instance, on the side the
  // market's structure, the binding macro direction and the falling-knife
  // guard allow (the random walk's structure and momentum change with the
  // hour).
  int serial = 0;
  pipeline::CycleStages stages = pipeline::default_cycle_stages();
  const auto real_load = stages.load_run_context;
  stages.load_run_context = [&](pipeline::PipelineRunContext& ctx, const fs::path& in, pipeline::LiveSource* src) {
    real_load(ctx, in, src);
    std::string side = "BUY";
    const Json interpreter = ctx.agent_context.value("interpreter", Json::object());
    const Json structural = interpreter.is_object() ? interpreter.value("hard_conflict_guard", Json::object())
                                                    : Json::object();
    const Json macro = ctx.agent_context.value("macro", Json::object());
    if (routing::_structural_side_conflicts(structural.is_object() ? structural.value("structural_side", Json())
                                                                    : Json(),
                                            Json(side)) ||
        routing::_binding_side_conflicts(Json(routing::_resolve_execution_binding_direction(macro)), Json(side)) ||
        pipeline::_detect_falling_knife_risk(ctx, side).value("should_reject_open", false))
      side = "SELL";
    // The OPEN as the aggregation leaves an instance's signal: it names its
    // instance and strategy as the selection, and the aggregated intent
    // (left by the real loading, whose selection and route may name another
    // strategy) is the one of a cycle that selected this instance. The
    // signal attribution, the guards and the risk manager read the
    // selection from both.
    const Json open{{"signal_id", "bench_open_" + std::to_string(++serial)},
                    {"action", "OPEN"},
                    {"side", side},
                    {"strategy_id", "composite"},
                    {"instance_id", "inst_bench_1"},
                    {"_selected_strategy", "composite"},
                    {"_selected_instance_id", "inst_bench_1"},
                    {"confidence", 0.9},
                    {"volume_lots", 0.02},
                    {"governor_status", "APPROVED"},
                    {"trace", {{"confidence", 0.9}, {"evidence", Json::array()}}}};
    Json& intent = ctx.aggregated.doc;
    for (Json* owner : {&intent, intent.contains("route") && intent["route"].is_object() ? &intent["route"] : nullptr}) {
      if (!owner) continue;
      for (const char* key : {"selected_instance_id", "entry_owner_instance_id"}) (*owner)[key] = "inst_bench_1";
      for (const char* key : {"selected_strategy_id", "entry_owner_strategy_id"}) (*owner)[key] = "composite";
    }
    ctx.signals = routing::SignalBook::of(Json::array({open}));
    ctx.signal = open;
    ctx.signal_id = open["signal_id"].get<std::string>();
  };

  auto clock = std::make_shared<PausesCountingClock>(nullptr);
  auto previous = base::set_clock(clock);
  clock->real = previous;
  // One cycle first: folders, caches and the first seeding are not a cycle's cost.
  const Json first = pipeline::run_once(args, live.get(), stages);
  const std::string first_status = first.value("execution_report", Json::object()).value("status", "");

  std::vector<double> cycle_ms;
  double report_wait_total = 0.0;
  CycleCosts costs;
  double other_pause_total = 0.0;
  long long filled = 0;
  std::map<std::string, int> endings;
  ++endings["first " + first_status];
  std::vector<double> model_cycle_ms, paused_cycle_ms;
  for (auto _ : state) {
    // As between the daemon's cycles, the advisor publishes its status (with
    // the last fill's position) before the next cycle reads it; a position
    // missing from an older status would read as closed.
    // The order guard's dispatch memory (duplicate window, open throttle)
    // starts over, as it would minutes later.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Json guard = core::load_runtime_open_guard_state(app);
    guard.erase("dispatch_state");
    core::save_runtime_open_guard_state(app, guard);
    state.ResumeTiming();
    const double paused_before = clock->paused;
    const double watched_before = clock->watched;
    const auto mark = CycleCosts::mark();
    const std::size_t asked_before = provider.requests().size();
    const auto start = std::chrono::steady_clock::now();
    const Json envelope = pipeline::run_once(args, live.get(), stages);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    costs.add_since(mark);
    const double report_wait_ms = (clock->watched - watched_before) * 1000.0;
    const double other_ms = (clock->paused - paused_before) * 1000.0 - report_wait_ms;
    report_wait_total += report_wait_ms;
    other_pause_total += other_ms;
    cycle_ms.push_back(wall - report_wait_ms);
    (provider.requests().size() > asked_before ? model_cycle_ms : paused_cycle_ms).push_back(cycle_ms.back());
    const Json report = envelope.value("execution_report", Json::object());
    const std::string status = report.value("status", "");
    if (status == "FILLED") ++filled;
    ++endings[status + " " + report.value("reason", "")];
  }
  const double cycles = static_cast<double>(cycle_ms.size());
  state.counters["p50_ms"] = percentile_of(cycle_ms, 0.50);
  state.counters["p99_ms"] = percentile_of(cycle_ms, 0.99);
  state.counters["max_ms"] = cycle_ms.empty() ? 0.0 : *std::max_element(cycle_ms.begin(), cycle_ms.end());
  if (verifier_case == VerifierCase::silent) {
    state.counters["model_cycles"] = static_cast<double>(model_cycle_ms.size());
    state.counters["model_max_ms"] =
        model_cycle_ms.empty() ? 0.0 : *std::max_element(model_cycle_ms.begin(), model_cycle_ms.end());
    state.counters["paused_p99_ms"] = percentile_of(paused_cycle_ms, 0.99);
  }
  state.counters["report_wait_ms"] = cycles > 0 ? report_wait_total / cycles : 0.0;
  state.counters["other_pause_ms"] = cycles > 0 ? other_pause_total / cycles : 0.0;
  costs.report(state, cycles);
  state.counters["dispatched_share"] = cycles > 0 ? static_cast<double>(filled) / cycles : 0.0;
  if (filled < static_cast<long long>(cycles) || cycles == 0) {
    // A cycle that ended without an order measured a refusal, not a dispatch:
    // the case fails and names how its cycles ended.
    std::string label = "dispatched " + std::to_string(filled) + " of " +
                        std::to_string(static_cast<long long>(cycles)) + " cycles: ";
    for (const auto& [ending, count] : endings) label += ending + " x" + std::to_string(count) + "; ";
    fail_case(state, label);
  } else {
    state.SetLabel("dispatched " + std::to_string(filled) + " of " + std::to_string(filled) + " cycles");
  }
  live->close();
  base::set_clock(previous);
  llm::forget_llm_verifier();
}
// At least 100 cycles, so the 99th percentile is not just the slowest one.
BENCHMARK(BM_DispatchCycle)->Arg(0)->Arg(1)->Arg(2)->Iterations(pelmora::bench::iterations(100))->Unit(benchmark::kMillisecond);

// A local address that takes connections and never answers them.
struct SilentServer {
  int fd = -1;
  int port = 0;
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (fd >= 0) ::close(fd);
  }
};

// The last (forming) bar of the stand-in's published status, null when none.
Json forming_bar(const fs::path& bridge) {
  const Json status = base::read_json(bridge / "terminal_status.json").value_or(Json::object());
  const Json* bars = base::json_find(status, "bars");
  return bars && bars->is_array() && !bars->empty() ? bars->back() : Json();
}

void BM_LiveTick(benchmark::State& state) {
  const bool moving_bar = state.range(0) == 1;
  BenchFolder folder;
  const fs::path app = folder.root / "app";
  write_running_instances(app, 1, "ema_macd");
  SilentServer quotes;
  if (quotes.port == 0) {
    fail_case(state, "no local socket for the silent quote feed");
    return;
  }
  base::atomic_write_json(app / "app_config.json",
                          Json{{"public_quote_base_url", "http://127.0.0.1:" + std::to_string(quotes.port)}});
  core::refresh_config_cache();
  core::reset_quote_cache();
  // The stand-in program, answering every request (the exit pass asks for
  // M1 bars) as a terminal would; its work is not in this process's CPU.
  AdvisorProcess advisor(folder.root / "bridge/Files");
  const fs::path bridge = folder.root / "bridge/Files/pelmora/bridge";
  if (advisor.pid <= 0 || !fs::exists(bridge / "terminal_status.json")) {
    fail_case(state, "advisor-sim did not start");
    return;
  }
  // One position open, as an order by hand would leave it.
  base::atomic_write_json(bridge / "to_ea" / "bench_hand.request.json",
                          Json{{"signal_id", "bench_hand"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.01}});
  const auto open_positions = [&] {
    const Json status = base::read_json(bridge / "terminal_status.json").value_or(Json::object());
    const Json* list = base::json_find(status, "positions");
    return list && list->is_array() ? list->size() : 0;
  };
  for (int i = 0; i < 300 && open_positions() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (open_positions() != 1) {
    fail_case(state, "the stand-in opened no position");
    return;
  }
  auto live = connect_with_services(state, app);
  if (!live) return;
  const pipeline::CycleArgs args = feed_cycle_args(app, "paper_trade", "mock");

  auto clock = std::make_shared<PausesCountingClock>(nullptr);
  auto previous = base::set_clock(clock);
  clock->real = previous;
  const auto tick = [&] {
    // As the daemon's loop does: one session reading for the tick, its
    // regime rows written at its end, and the runtime board published once
    // for the tick (exit pass and cycle).
    pipeline::DaemonTick tick_scope;
    const core::BlackboardCycleWrites board_writes;
    if (auto held = pipeline::exit_pass_state(positions::load_state()))
      pipeline::_run_exit_monitoring_cycle(std::move(*held));
    return pipeline::run_once(args, live.get());
  };
  tick();  // folders, caches and the first seeding are not a tick's cost

  std::vector<double> tick_ms;
  CycleCosts costs;
  Json last_bar = forming_bar(bridge);
  long long unmoved = 0;
  for (auto _ : state) {
    if (moving_bar) {
      // The next tick reads a forming bar other than the one the tick
      // before read (the stand-in publishes every 0.2 s).
      // The status is read again only once its file changed, so the
      // waiting stays out of the process's profile.
      state.PauseTiming();
      std::error_code ec;
      auto seen = fs::last_write_time(bridge / "terminal_status.json", ec);
      Json bar = forming_bar(bridge);
      for (int i = 0; i < 400 && bar == last_bar; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto written = fs::last_write_time(bridge / "terminal_status.json", ec);
        if (written == seen) continue;
        seen = written;
        bar = forming_bar(bridge);
      }
      if (bar == last_bar) ++unmoved;
      last_bar = std::move(bar);
      // The tick parses the status itself, not the document this read kept.
      base::forget_kept_simd_parses();
      state.ResumeTiming();
    }
    const auto mark = CycleCosts::mark();
    const auto start = std::chrono::steady_clock::now();
    tick();
    tick_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    costs.add_since(mark);
  }
  const double ticks = static_cast<double>(tick_ms.size());
  state.counters["p50_ms"] = percentile_of(tick_ms, 0.50);
  state.counters["p99_ms"] = percentile_of(tick_ms, 0.99);
  state.counters["open_positions"] = static_cast<double>(open_positions());
  if (moving_bar) state.counters["unmoved_ticks"] = static_cast<double>(unmoved);
  costs.report(state, ticks);
  live->close();
  base::set_clock(previous);
  core::reset_quote_cache();
}
BENCHMARK(BM_LiveTick)->Arg(0)->Arg(1)->Iterations(pelmora::bench::iterations(100))->Unit(benchmark::kMillisecond);

// Starts the program again under the fixed clock (see the top): libfaketime,
// preloaded, shifts the wall clock by kBenchStart minus the real time now.
// The real time is read from the kernel itself, so an outer faketime (a run
// "at another hour") does not move the start either. The library is
// preloaded directly rather than through the `faketime` wrapper: the
// wrapper keeps a semaphore and a shared-memory segment named after its pid
// in /dev/shm, leaves them behind when it is killed, and refuses to start
// when a later process gets that pid. A fixed offset needs neither.
int run_under_fixed_clock(int argc, char** argv) {
  timespec real{};
  if (::syscall(SYS_clock_gettime, CLOCK_REALTIME, &real) != 0) {
    std::perror("cycle_bench: the real time");
    return 2;
  }
  const fs::path library = pelmora::testing::faketime_library();
  if (library.empty()) {
    std::fprintf(stderr, "cycle_bench: libfaketime fixes the clock of every case (scripts/install-deps installs it)\n");
    return 2;
  }
  const long long offset = kBenchStart - static_cast<long long>(real.tv_sec);
  base::set_env(kFixedClock, "1");
  // An outer faketime's settings give way to this one; the advisor-sim the
  // program starts inherits the same clock.
  base::set_env("LD_PRELOAD", library.string());
  base::set_env("FAKETIME", (offset >= 0 ? "+" : "") + std::to_string(offset));
  base::set_env("FAKETIME_DONT_FAKE_MONOTONIC", "1");
  base::unset_env("FAKETIME_SHARED");
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  std::vector<std::string> args{ec ? std::string(argv[0]) : self};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  ::execv(c_args[0], c_args.data());
  std::perror("cycle_bench: starting again under the fixed clock");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!base::env_is_one(kFixedClock)) return run_under_fixed_clock(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_case_failed ? 1 : 0;
}
