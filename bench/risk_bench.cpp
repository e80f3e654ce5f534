// The rule engine and the arbitration of one decision cycle:
//  - one `run_engine` of a sound plan with the shipped rule files (the
//    pipeline runs it once per strategy instance and cycle), split into the
//    reading of the five files and the governing of the plan over files
//    already read, so the share spent on reading shows;
//  - one `arbitrate` of nine signals (the nine built-in strategies, buys and
//    sells, in a weak trend);
//  - one risk-manager `evaluate` of an opening signal whose context already
//    holds the session information, the live performance factors and the
//    runtime rules (the per-signal cost at dispatch: parameter lookups, the
//    pre-trade profile, policy, threshold, nine checks and sizing);
//  - the same `evaluate` with an approved parameter suggestion on disk, the
//    runtime parameter payload read once in its least form and once in the
//    parameter flow's full form (the flat map with suggested values filled);
//  - the same `evaluate` with the runtime rules left to the risk manager and
//    a derived rules file on disk, read once by core's stand-in loader and
//    once by the briefing layer's loader;
//  - one intelligence-hub `refresh_all` of nine instances over a 200-line
//    trading ledger (read, ingest, health; run every cycle);
//  - one `resolve_live_open_guard` over a runtime open guard holding an open
//    position, ticket map, per-strategy close times and 40 closures;
//  - one load of the live performance factors over a 10,000-row trading
//    ledger without a usable close (remembered by the ledger's identity),
//    and with usable closes (the stored file while fresh), and one refresh
//    that reads the whole ledger.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_short.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "core/runtime_open_guard.hpp"
#include "core/runtime_rules.hpp"
#include "evolution/param_flow.hpp"
#include "evolution/runtime_rules_derivation.hpp"
#include "risk/intelligence_hub.hpp"
#include "risk/live_performance_factors.hpp"
#include "risk/live_volume.hpp"
#include "risk/risk_manager.hpp"
#include "risk/rule_engine.hpp"
#include "risk/signal_arbitrator.hpp"

using namespace pelmora;
namespace fs = std::filesystem;

namespace {

// A storage root holding the shipped rule files, under a temporary folder.
struct RiskBenchFolder {
  fs::path root;
  RiskBenchFolder() {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-risk-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "config");
    for (const char* f : {"data_quality_rules.json", "risk_governor_rules.json", "agent_orchestration_rules.json"})
      fs::copy_file(core::code_root() / "resources" / "config" / f, root / "config" / f);
    // The risk manager's parameter lookups read this root's settings.
    ::setenv("PELMORA_APP_DIR", root.c_str(), 1);
    core::reset_app_dir_cache();
  }
  ~RiskBenchFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const RiskBenchFolder& folder() {
  static const RiskBenchFolder f;
  return f;
}

Json bench_request() {
  return Json{{"symbol", "XAUUSD"},
              {"timeframe", "M5"},
              {"market_metrics",
               {{"market_data_delay_ms", 120.0},
                {"missing_bars", 0},
                {"tick_bar_deviation_bps", 0.4},
                {"spread_points", 20.0},
                {"spread_p90_30m", 1.0}}},
              {"account_metrics",
               {{"current_open_positions", 0}, {"daily_realized_loss_pct", 0.0}, {"consecutive_losses", 0}, {"equity", 10000.0}}},
              {"agent_runtime", {{"agent_timeout_ms", 0.0}}},
              {"agent_outputs",
               {{"risk_agent", {{"risk_level", "MEDIUM"}}}, {"strategy_agent", {{"side_conflict_with_regime", false}}}}},
              {"ai_trade_plan",
               {{"signal_id", "bench-1"},
                {"symbol", "XAUUSD"},
                {"action", "OPEN"},
                {"side", "BUY"},
                {"regime", "WEAK_TREND"},
                {"confidence", 0.72},
                {"risk_per_trade_pct", 1.2},
                {"volume_lots", 0.1},
                {"entry_price", 2650.5},
                {"sl_price", 2645.0},
                {"tp_price", 2660.0},
                {"evidence", {"ema9_gt_ema21", "macd_gt_signal", "price_gt_bb_mid"}},
                {"risk_flags", {"EA_LIVE_SOURCE_CONNECTED"}}}}};
}

void BM_RunEngine(benchmark::State& state) {
  const fs::path root = folder().root;
  const Json request = bench_request();
  for (auto _ : state) {
    Json req = request;
    benchmark::DoNotOptimize(risk::run_engine(req, root));
  }
}
BENCHMARK(BM_RunEngine)->Unit(benchmark::kMicrosecond);

void BM_ReadRuleFiles(benchmark::State& state) {
  const fs::path root = folder().root;
  for (auto _ : state) benchmark::DoNotOptimize(risk::load_rules(root));
}
BENCHMARK(BM_ReadRuleFiles)->Unit(benchmark::kMicrosecond);

void BM_GovernPlanOverReadFiles(benchmark::State& state) {
  const risk::RuleFiles rules = risk::load_rules(folder().root);
  const Json request = bench_request();
  for (auto _ : state) {
    Json req = request;
    benchmark::DoNotOptimize(risk::govern_plan(req, rules));
  }
}
BENCHMARK(BM_GovernPlanOverReadFiles)->Unit(benchmark::kMicrosecond);

void BM_ArbitrateNineSignals(benchmark::State& state) {
  Json signals = Json::array();
  // One sell among the signals that pass the gate, so the conflict breaker
  // stays quiet and every stage runs.
  const char* sides[] = {"BUY", "BUY", "BUY", "NONE", "BUY", "SELL", "BUY", "SELL", "BUY"};
  int i = 0;
  for (const auto& [id, style] : risk::STRATEGY_TYPES()) {
    signals.push_back(Json{{"strategy_id", id},
                           {"instance_id", id + "-1"},
                           {"side", sides[i]},
                           {"confidence", 0.55 + 0.04 * i},
                           {"timeframe", "M5"},
                           {"volume_lots", 0.02},
                           {"regime_confidence", 0.8},
                           {"_counter_direction_allowed", style == "mean_reversion"}});
    ++i;
  }
  risk::ArbitrationOptions opt;
  opt.garbage_allowed_types = std::vector<std::string>{"trend", "mean_reversion", "hybrid"};
  opt.garbage_size_multiplier = 0.8;
  for (auto _ : state) benchmark::DoNotOptimize(risk::arbitrate(signals, "WEAK_TREND", opt));
}
BENCHMARK(BM_ArbitrateNineSignals)->Unit(benchmark::kMicrosecond);

// Live performance factors with a few buckets in each of the five groups.
Json bench_performance_factors() {
  auto bucket = [](const std::string& name, const char* decision, double mult, double bias) {
    return Json{{"name", name},       {"trades", 12},         {"sample_size", 12},    {"wins", 7},
                {"losses", 5},        {"breakeven", 0},       {"win_rate_pct", 58.33}, {"avg_pnl", 1.2},
                {"total_pnl", 14.4},  {"profit_factor", 1.3}, {"recent_loss_streak", 1}, {"sharpe", 0.21},
                {"usable", true},     {"decision", decision}, {"block", false},       {"live_multiplier", mult},
                {"confidence_bias", bias}, {"reason", "stable:12"}};
  };
  Json f{{"available", true}, {"quality", {{"ready", true}, {"usable_trade_count", 60}}}};
  for (const char* s : {"ASIA", "LONDON", "NEW_YORK", "LONDON_NY_OVERLAP"}) f["session"][s] = bucket(s, "neutral", 1.0, 0.0);
  for (const char* r : {"TRENDING", "RANGING", "TRANSITION"}) f["regime"][r] = bucket(r, "favor", 1.03, 0.01);
  for (const char* s : {"ema_macd", "rsi_extreme", "boll_band", "adx_breakout"})
    f["strategy"][s] = bucket(s, "downweight", 0.55, -0.06);
  for (const char* i : {"UNKNOWN", "MARKET_OK", "WAIT_PULLBACK"}) f["interpreter"][i] = bucket(i, "neutral", 1.0, 0.0);
  f["entry"]["ema_macd|TRENDING|LONDON|MARKET|BUY"] = bucket("ema_macd|TRENDING|LONDON|MARKET|BUY", "favor", 1.06, 0.03);
  return f;
}

// `with_rules` false leaves the runtime rules to the risk manager's loader.
void evaluate_loop(benchmark::State& state, bool with_rules = true) {
  folder();  // the storage root
  const Json signal{{"signal_id", "bench-1"},
                    {"action", "OPEN"},
                    {"side", "BUY"},
                    {"governor_status", "APPROVED"},
                    {"trace", {{"confidence", 0.78}, {"evidence", Json::array()}, {"risk_flags", Json::array()}}},
                    {"volume_lots", 0.05},
                    {"entry_price", 2650.5},
                    {"sl_price", 2645.0},
                    {"tp_price", 2660.0},
                    {"strategy_id", "ema_macd"},
                    {"indicators", {{"adx", 27.0}, {"regime", "WEAK_TREND"}}}};
  const Json context{
      {"price_bid", 2650.4},
      {"price_ask", 2650.7},
      {"spread", 30.0},
      {"state", {{"consecutive_losses", 1}, {"daily_loss_pct", -0.4}, {"positions_all", Json::array()}}},
      {"session_info",
       {{"session_name", "LONDON"},
        {"session_label", "伦敦时段"},
        {"recommendation", "LONG_WITH_CAUTION"},
        {"current_direction", "BULLISH"},
        {"session_mode", "NORMAL"},
        {"session_profile", {{"mode", "NORMAL"}, {"entry_style", "MARKET"}, {"risk_multiplier", 1.0}}},
        {"entry_style", "MARKET"},
        {"risk_multiplier", 1.0},
        {"reason", ""}}},
      {"performance_factors", bench_performance_factors()},
      {"dozuza_runtime_rules",
       {{"session_rules", {{"LONDON", {{"confidence_delta", 0.02}, {"size_multiplier", 1.0}, {"auto_injected", true}}}}},
        {"regime_rules", Json::object()}}},
      {"interpreter", {{"market_structure", "WEAK_TREND"}, {"execution_advice", "ALLOW_FOLLOW"}}},
      {"agent_direction", "LONG"},
      {"selection_regime", "WEAK_TREND"},
      {"selected_strategy", "ema_macd"}};
  Json ctx = context;
  if (!with_rules) ctx.erase("dozuza_runtime_rules");
  for (auto _ : state) {
    risk::GoldRiskManager manager;  // dispatch makes a fresh one per signal
    benchmark::DoNotOptimize(manager.evaluate(signal, ctx));
  }
}

void BM_RiskManagerEvaluate(benchmark::State& state) { evaluate_loop(state); }
BENCHMARK(BM_RiskManagerEvaluate)->Unit(benchmark::kMicrosecond);

// An approved suggestion of four parameters in the effective file.
void approve_bench_suggestion() {
  folder();
  static const bool done = [] {
    Json entries = Json::array();
    for (auto [name, value] : {std::pair<const char*, double>{"max_position_size", 0.1}, {"min_confidence_threshold", 0.7},
                              {"sl_atr_multiplier", 1.8}, {"tp_atr_multiplier", 2.4}})
      entries.push_back(Json{{"id", "BENCH"}, {"param", name}, {"suggested_value", value}, {"auto_apply", false}});
    base::atomic_write_json(core::get_config_dir() / "params_suggestion.json", Json{{"suggestions", entries}});
    evolution::promote_suggestion_to_effective();
    return true;
  }();
  (void)done;
}

void BM_RiskManagerEvaluateApprovedLeastPayload(benchmark::State& state) {
  approve_bench_suggestion();
  core::set_runtime_param_payload_loader(nullptr);
  risk::reset_risk_params_cache();
  evaluate_loop(state);
}
BENCHMARK(BM_RiskManagerEvaluateApprovedLeastPayload)->Unit(benchmark::kMicrosecond);

void BM_RiskManagerEvaluateApprovedFullPayload(benchmark::State& state) {
  approve_bench_suggestion();
  evolution::install_runtime_param_payload_loader();
  risk::reset_risk_params_cache();
  evaluate_loop(state);
  core::set_runtime_param_payload_loader(nullptr);
  risk::reset_risk_params_cache();
}
BENCHMARK(BM_RiskManagerEvaluateApprovedFullPayload)->Unit(benchmark::kMicrosecond);

// A rules file derived once from performance factors on disk.
void derive_bench_rules() {
  folder();
  static const bool done = [] {
    base::atomic_write_json(core::get_logs_dir() / "performance_factors.json", bench_performance_factors());
    evolution::refresh_runtime_rules(true);
    return true;
  }();
  (void)done;
}

void BM_RiskManagerEvaluateStoredRulesStandIn(benchmark::State& state) {
  derive_bench_rules();
  const auto previous = core::set_runtime_rules_loader(nullptr);
  evaluate_loop(state, false);
  core::set_runtime_rules_loader(previous);
}
BENCHMARK(BM_RiskManagerEvaluateStoredRulesStandIn)->Unit(benchmark::kMicrosecond);

void BM_RiskManagerEvaluateDerivedRulesLoader(benchmark::State& state) {
  derive_bench_rules();
  evolution::install_runtime_rules_loader();
  evaluate_loop(state, false);
  core::set_runtime_rules_loader(nullptr);
}
BENCHMARK(BM_RiskManagerEvaluateDerivedRulesLoader)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

const char* const kBenchStrategies[] = {"ema_macd",  "bollinger", "rsi_reversal", "breakout",  "vwap",
                                        "ichimoku", "supertrend", "donchian",    "momentum"};

// A project root with a 200-line trading ledger: closes of the nine
// strategies between opening rows.
const fs::path& hub_bench_root() {
  static const fs::path root = [] {
    const fs::path r = folder().root / "hub";
    fs::create_directories(r / "logs");
    std::string text;
    for (int i = 0; i < 200; ++i) {
      Json row{{"ts", "2027-01-15T08:00:00+00:00"}, {"action", i % 4 == 0 ? "OPEN" : "CLOSE"},
               {"strategy_id", kBenchStrategies[i % 9]}, {"pnl", (i % 3 == 0) ? -12.5 : 18.0},
               {"regime", "WEAK_TREND"}, {"session", "LONDON"}, {"confidence", 0.72}};
      text += row.dump() + "\n";
    }
    base::atomic_write_text(r / "logs" / "trading_ledger.ndjson", text);
    return r;
  }();
  return root;
}

void BM_HubRefreshAllNineInstances(benchmark::State& state) {
  const fs::path& root = hub_bench_root();
  std::vector<Json> instances;
  for (const char* id : kBenchStrategies) instances.push_back(Json{{"instance_id", std::string(id) + "#1"}, {"strategy_id", id}});
  risk::StrategyIntelligenceHub hub;
  for (auto _ : state) benchmark::DoNotOptimize(hub.refresh_all(root, instances));
}
BENCHMARK(BM_HubRefreshAllNineInstances)->Unit(benchmark::kMicrosecond);

void BM_ResolveLiveOpenGuard(benchmark::State& state) {
  const fs::path root = folder().root / "guard";
  const double now = base::now_epoch();
  Json closures = Json::array();
  for (int i = 0; i < 40; ++i)
    closures.push_back(Json{{"ts", now - 3600 + i}, {"pnl", i % 3 ? 12.0 : -8.0}, {"side", i % 2 ? "BUY" : "SELL"},
                            {"strategy_id", kBenchStrategies[i % 9]}, {"symbol", "XAUUSD"}});
  Json guard{{"position_open", true},
             {"position_ticket", 5001},
             {"positions_all", Json::array({{{"ticket", 5001}, {"side", "BUY"}, {"volume", 0.02}, {"strategy_id", "ema_macd"}}})},
             {"_position_strategy_map", {{"5001", "ema_macd"}}},
             {"_strategy_close_times", {{"bollinger", now - 900}}},
             {"last_close_time", now - 900},
             {"consecutive_losses", 1},
             {"recent_closures", closures}};
  core::save_runtime_open_guard_state(root, guard);
  for (auto _ : state) benchmark::DoNotOptimize(risk::resolve_live_open_guard(root, "SELL", 0, "bollinger", "WEAK_TREND"));
}
BENCHMARK(BM_ResolveLiveOpenGuard)->Unit(benchmark::kMicrosecond);

// A storage root whose 45-day trading ledger holds 10,000 closes of the nine
// strategies, all without a session (no usable close) or all with one, its
// time a minute in the past so it counts as a settled file.
const fs::path& factors_bench_root(bool usable) {
  static std::map<bool, fs::path> roots;
  auto found = roots.find(usable);
  if (found != roots.end()) return found->second;
  const fs::path r = folder().root / (usable ? "factors-usable" : "factors-none");
  fs::create_directories(r / "config");
  fs::create_directories(r / "logs");
  const int rows = bench::scaled(10'000, 300);
  const double now = base::now_epoch();
  std::string text;
  for (int i = 0; i < rows; ++i) {
    Json row{{"ticket", 100000 + i},
             {"side", i % 2 ? "BUY" : "SELL"},
             {"pnl", (i % 3 == 0) ? -12.5 : 18.0},
             {"session", usable ? "LONDON" : "UNKNOWN"},
             {"regime", "WEAK_TREND"},
             {"strategy", kBenchStrategies[i % 9]},
             {"strategy_id", kBenchStrategies[i % 9]},
             {"action", "CLOSE"},
             {"ts", base::fmt_iso_utc(base::from_epoch(now - 86'400.0 * 40.0 * (rows - i) / rows))}};
    text += row.dump() + "\n";
  }
  const fs::path ledger = r / "logs" / "trading_ledger.ndjson";
  base::atomic_write_text(ledger, text);
  fs::last_write_time(ledger, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  return roots.emplace(usable, r).first->second;
}

// Loads the live performance factors the way a poll and the dashboard's
// refresh do, on the given root; the risk benches' root afterwards.
void factors_load_loop(benchmark::State& state, bool usable, bool force) {
  const fs::path& root = factors_bench_root(usable);
  // The stored file under the root's logs, the ledger read from there (the
  // data layer keeps its folders for a minute; the variable names them now).
  ::setenv("PELMORA_APP_DIR", root.c_str(), 1);
  ::setenv("PELMORA_LOGS_DIR", (root / "logs").c_str(), 1);
  core::reset_app_dir_cache();
  const Json first = risk::load_live_performance_factors(force);
  if (base::json_bool(first, "available") != usable) state.SkipWithError("the ledger was not the one meant");
  for (auto _ : state) benchmark::DoNotOptimize(risk::load_live_performance_factors(force));
  ::unsetenv("PELMORA_LOGS_DIR");
  ::setenv("PELMORA_APP_DIR", folder().root.c_str(), 1);
  core::reset_app_dir_cache();
}

// No usable close: the answer is remembered by the ledger's identity.
void BM_PerformanceFactorsLoadNoUsableClose(benchmark::State& state) { factors_load_loop(state, false, false); }
BENCHMARK(BM_PerformanceFactorsLoadNoUsableClose)->Unit(benchmark::kMicrosecond);

// Usable closes: the stored file while it is fresh (20 s), a read of the
// ledger after.
void BM_PerformanceFactorsLoadUsableCloses(benchmark::State& state) { factors_load_loop(state, true, false); }
BENCHMARK(BM_PerformanceFactorsLoadUsableCloses)->Unit(benchmark::kMicrosecond);

// Usable closes, every load a read of the whole ledger (as after a close).
void BM_PerformanceFactorsRefreshUsableCloses(benchmark::State& state) { factors_load_loop(state, true, true); }
BENCHMARK(BM_PerformanceFactorsRefreshUsableCloses)->Unit(benchmark::kMillisecond);

}  // namespace
