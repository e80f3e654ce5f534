// The decision cycle with real instance rendering and aggregation: the
// scheduler's running instances speak, their signals become the cycle's one
// aggregated signal, and an OPEN goes on to the gates.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "pipeline/daemon/decision_cycle.hpp"
#include "pipeline/daemon/outcome_emission.hpp"
#include "pipeline/daemon/run_context.hpp"
#include "pipeline/pipeline_main.hpp"
#include "routing/scheduler_snapshot.hpp"
#include "routing/signal_aggregation.hpp"
#include "routing/snapshot_bars.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Bars rising steadily to the clock's time, with shallow pullbacks.
Json rising_bars(int n, long long newest) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) {
    const double c = 2000.0 + i * 0.9 + (i % 5) * 0.25;
    out.push_back(Json{{"time", newest - 300LL * (n - 1 - i)},
                       {"open", c - 0.5},
                       {"high", c + 1.0},
                       {"low", c - 1.0},
                       {"close", c},
                       {"tick_volume", 120 + i % 11}});
  }
  return out;
}

Json running(const std::string& id, const std::string& strategy) {
  return Json{{"instance_id", id}, {"strategy_id", strategy}, {"status", "running"}, {"allocation", 1.0}};
}

class AggregatedCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_run_context_memory();
    routing::reset_signal_arbitrator_failures();
    routing::set_snapshot_bar_reader([](int, const std::string&, const std::string&) { return Json::array(); });
    fs::create_directories(tmp / "config");
    for (const char* f : {"data_quality_rules.json", "risk_governor_rules.json", "agent_orchestration_rules.json"})
      fs::copy_file(core::code_root() / "resources" / "config" / f, tmp / "config" / f);
    base::write_text(input(), snapshot().dump());
  }
  void TearDown() override {
    routing::set_snapshot_bar_reader(nullptr);
    routing::set_unified_state_reader(nullptr);
    reset_run_context_memory();
  }
  void run_instances(const std::vector<Json>& rows) {
    Json instances = Json::object();
    for (const auto& r : rows) instances[r["instance_id"].get<std::string>()] = r;
    const Json state = {{"schema_version", 1}, {"scheduler", Json::object()}, {"instances", instances}};
    routing::set_unified_state_reader([state](const std::optional<fs::path>&, bool) { return state; });
  }
  Json snapshot() const {
    return Json{{"symbol", "XAUUSD"},
                {"timeframe", "M5"},
                {"bars", rising_bars(200, base::now_epoch_s())},
                {"market", {{"market_data_delay_ms", 150}, {"spread_points", 25}, {"bid", 2179.5}, {"ask", 2179.8}}},
                {"account", {{"equity", 10000}}},
                {"ai_trade_plan",
                 {{"signal_id", "sig-base"},
                  {"symbol", "XAUUSD"},
                  {"action", "OPEN"},
                  {"side", "BUY"},
                  {"regime", "WEAK_TREND"},
                  {"confidence", 0.72},
                  {"risk_per_trade_pct", 0.5},
                  {"volume_lots", 0.05},
                  {"entry_price", 2179.8},
                  {"sl_price", 2174.8},
                  {"tp_price", 2189.8},
                  {"evidence", {"ema9_gt_ema21", "macd_gt_signal"}}}}};
  }
  fs::path input() const { return tmp / "req.json"; }
  CycleArgs args() const {
    CycleArgs a;
    a.project_root = tmp.path();
    a.code_root = core::code_root();  // the shipped incident runbook
    a.source = "file";
    a.runtime_intent = "offline_train";
    a.execution_mode = "mock";
    a.input_path = input();
    a.output_path = tmp / "data/outbox/signal.json";
    return a;
  }

  testing::AppDirFixture app;
  testing::TempDir tmp;
  testing::ClockGuard clock;  // 2027-01-15 08:00 UTC: the London session
};

TEST_F(AggregatedCycle, ThreeInstancesGiveOneAggregatedSignal) {
  run_instances({running("i-ema", "ema_macd"), running("i-rsi", "rsi_extreme"), running("i-comp", "composite")});
  const Json env = run_once(args(), nullptr);
  const Json& signal = env["signal"];
  const std::string id = signal["signal_id"];
  const std::string base_id = signal["_base_signal_id"];
  EXPECT_EQ(id, base_id + "__agg_" + base::sha1_hex("i-comp|i-ema|i-rsi").substr(0, 8));
  const Json& aggregation = signal["trace"]["aggregation"];
  for (const char* key : {"net_score", "raw_net_score", "eligible_count", "eligible_weight_total",
                          "eligible_weight_floor", "materialized_action", "contributors", "multi_dispatch"})
    EXPECT_TRUE(aggregation.contains(key)) << key;
  EXPECT_EQ(aggregation["eligible_weight_floor"], 0.18);
  ASSERT_EQ(aggregation["contributors"].size(), 3u);
  EXPECT_EQ(aggregation["contributors"][0]["instance_id"], "i-ema");
}

TEST_F(AggregatedCycle, LoneTrendInstanceOpensAndReachesTheGates) {
  run_instances({running("i-ema", "ema_macd")});
  // The routed snapshot of routing's single-instance exit on a trend route:
  // no selection record.
  RunContextServices services = default_run_context_services();
  services.route_scheduler_snapshot = [](const fs::path&, const Json& scheduler, Json& agent_context, const Json&) {
    Json routed = scheduler;
    routed["route"] = Json{{"route_family", "trend"},
                           {"regime", "WEAK_TREND"},
                           {"regime_confidence", 0.8},
                           {"session_bucket", "LONDON"},
                           {"allowed_side", "BOTH"},
                           {"compatible_candidate_strategy_ids", {"ema_macd"}},
                           {"session_current_policy", {{"entry_mode", "normal"}, {"min_confidence_override", 0.6}}},
                           {"session_decision", {{"allow_entry", true}, {"allow_add_position", true}}}};
    (void)agent_context;
    return routed;
  };
  std::vector<std::string> calls;
  CycleStages stages = default_cycle_stages();
  const CycleStages inner = stages;
  stages.load_run_context = [&](PipelineRunContext& ctx, const fs::path& in, LiveSource* live) {
    _load_run_context(ctx, in, live, inner, services);
  };
  stages.apply_llm_verification = [&](PipelineRunContext& ctx) -> std::optional<PipelineOutcome> {
    calls.push_back("verify:" + ctx.signal_id + ":" + ctx.signal.value("action", ""));
    return std::nullopt;
  };
  stages.evaluate_guard_outcome = [&](PipelineRunContext&) -> std::optional<PipelineOutcome> { return std::nullopt; };
  stages.dispatch_signal = [&](PipelineRunContext& ctx) -> std::optional<Json> {
    return _build_execution_report(ctx.signal_id, "ACKED", "MOCK_EXECUTION");
  };
  const Json env = run_once(args(), nullptr, stages);
  ASSERT_EQ(calls.size(), 1u) << env.dump();
  EXPECT_EQ(calls[0], "verify:sig-base:OPEN");
  EXPECT_NE(env["signal"].value("reject_reason", ""), "AGGREGATED_HOLD_NO_SELECTED_ENTRY");
}

TEST_F(AggregatedCycle, NoRunningInstanceHoldsWithTheEmptySchedulerSignal) {
  run_instances({});
  const Json env = run_once(args(), nullptr);
  EXPECT_EQ(env["signal"]["signal_id"], "empty_scheduler_" + std::to_string(base::now_epoch_s()));
  EXPECT_EQ(env["signal"]["reject_reason"], "EMPTY_SCHEDULER_SNAPSHOT");
}

// The daemon's own command line, once, on the file source: the three
// running instances come from the unified strategy state under the runtime
// root and the envelope carries the aggregated signal.
TEST_F(AggregatedCycle, OnceOnTheFileSourceWritesTheAggregatedEnvelope) {
  const fs::path root = app.app_dir();
  fs::create_directories(root / "config");
  for (const char* f : {"data_quality_rules.json", "risk_governor_rules.json", "agent_orchestration_rules.json"})
    fs::copy_file(core::code_root() / "resources" / "config" / f, root / "config" / f,
                  fs::copy_options::overwrite_existing);
  Json instances = Json::object();
  for (const auto& r : {running("i-ema", "ema_macd"), running("i-rsi", "rsi_extreme"), running("i-comp", "composite")})
    instances[r["instance_id"].get<std::string>()] = r;
  testing::write_file(root / "config" / "unified_strategy_state.json",
                      Json{{"schema_version", 1}, {"instances", instances}, {"scheduler", Json::object()}}.dump(2));
  const fs::path out = root / "data/outbox/signal.json";
  pipeline_main(
      {"pipeline", "--input-path", input().string(), "--output-path", out.string(), "--source", "file", "--once"});
  const Json env = testing::read_json_file(out);
  const std::string id = env["signal"]["signal_id"];
  EXPECT_EQ(id, env["signal"]["_base_signal_id"].get<std::string>() + "__agg_" +
                    base::sha1_hex("i-comp|i-ema|i-rsi").substr(0, 8));
  EXPECT_EQ(env["signal"]["trace"]["aggregation"]["contributors"].size(), 3u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
