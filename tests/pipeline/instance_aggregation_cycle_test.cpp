// The decision cycle with real instance rendering and aggregation: the
// scheduler's running instances speak, their signals become the cycle's one
// aggregated signal, and an OPEN goes on to the gates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
#include "pipeline/daemon/verification_gate.hpp"
#include "pipeline/pipeline_main.hpp"
#include "routing/decision_policy.hpp"
#include "routing/routing_log.hpp"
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

// Bars swinging around 2400 by 5 dollars, to the clock's time: no trend, so
// the route admits the range and hybrid strategies together.
Json swinging_bars(int n, long long newest) {
  Json out = Json::array();
  double close = 2400.0;
  for (int i = 0; i < n; ++i) {
    const double open = close;
    close = 2400.0 + 5.0 * std::sin(i / 2.0);
    out.push_back(Json{{"time", newest - 300LL * (n - 1 - i)},
                       {"open", open},
                       {"high", std::max(open, close) + 0.5},
                       {"low", std::min(open, close) - 0.5},
                       {"close", close},
                       {"tick_volume", 100 + i}});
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
    routing::reset_routing_log_state();  // the selection trace goes under this test's root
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
    routing::reset_routing_log_state();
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
  // The snapshot on swinging bars, its plan naming the range.
  Json swinging_snapshot() const {
    Json snap = snapshot();
    snap["bars"] = swinging_bars(200, base::now_epoch_s());
    snap["market"]["bid"] = snap["bars"].back()["close"];
    snap["market"]["ask"] = snap["bars"].back()["close"].get<double>() + 0.3;
    snap["ai_trade_plan"]["regime"] = "RANGING";
    return snap;
  }
  fs::path input() const { return tmp / "req.json"; }
  // The cycle's run context alone, as the daemon loads it.
  PipelineRunContext load() const {
    PipelineRunContext ctx;
    ctx.project_root = tmp.path();
    ctx.source = "file";
    ctx.symbol = "XAUUSD";
    _load_run_context(ctx, input(), nullptr);
    return ctx;
  }
  // The stages of the selection trace under the test's root, in order.
  std::vector<std::string> trace_stages(const fs::path& root) const {
    std::vector<std::string> out;
    for (const std::string& line : base::split(base::read_text(root / "logs/selection_trace.ndjson").value_or(""), '\n'))
      if (!base::trim(line).empty()) out.push_back(base::parse_json(line).value_or(Json::object()).value("stage", ""));
    return out;
  }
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

// Three strategies that the same route admits (range and hybrid styles in
// a market without a trend); a trend strategy routes apart from them.
TEST_F(AggregatedCycle, ThreeInstancesGiveOneAggregatedSignal) {
  base::write_text(input(), swinging_snapshot().dump());
  run_instances({running("i-rsi", "rsi_extreme"), running("i-boll", "boll_band"), running("i-comp", "composite")});
  Json signal;
  CycleStages cycle_stages = default_cycle_stages();
  cycle_stages.load_run_context = [&](PipelineRunContext& ctx, const fs::path& in, LiveSource* live) {
    _load_run_context(ctx, in, live);
    signal = ctx.signal;
  };
  const Json env = run_once(args(), nullptr, cycle_stages);
  const std::string id = signal["signal_id"];
  const std::string base_id = signal["_base_signal_id"];
  EXPECT_EQ(id, base_id + "__agg_" + base::sha1_hex("i-boll|i-comp|i-rsi").substr(0, 8));
  // No verifier is installed here: the envelope shows the idle signal the
  // verification put in the aggregated OPEN's place, and why.
  EXPECT_EQ(env["signal"]["signal_id"], id + "__verify_error");
  EXPECT_EQ(env["signal"]["reject_reason"], "LLM_VERIFICATION_ERROR");
  const Json& aggregation = signal["trace"]["aggregation"];
  for (const char* key : {"net_score", "raw_net_score", "eligible_count", "eligible_weight_total",
                          "eligible_weight_floor", "materialized_action", "contributors", "multi_dispatch"})
    EXPECT_TRUE(aggregation.contains(key)) << key;
  EXPECT_EQ(aggregation["eligible_weight_floor"], 0.18);
  ASSERT_EQ(aggregation["contributors"].size(), 3u);
  std::vector<std::string> contributors;
  for (const Json& c : aggregation["contributors"]) contributors.push_back(c["instance_id"]);
  std::sort(contributors.begin(), contributors.end());
  EXPECT_EQ(contributors, (std::vector<std::string>{"i-boll", "i-comp", "i-rsi"}));
  // The selection trace follows the cycle: the route, then the aggregation's
  // two stages, then the published runtime snapshot.
  const std::vector<std::string> stages = trace_stages(tmp.path());
  const std::vector<std::string> aggregation_stages = {"aggregate_entry_policy_applied",
                                                       "aggregate_single_dispatch_return"};
  auto at = std::search(stages.begin(), stages.end(), aggregation_stages.begin(), aggregation_stages.end());
  ASSERT_NE(at, stages.end()) << testing::read_file(tmp / "logs/selection_trace.ndjson");
  EXPECT_EQ(stages.front(), "route_scheduler_snapshot");
  EXPECT_LT(std::find(stages.begin(), stages.end(), "route_scheduler_snapshot"), at);
}

TEST_F(AggregatedCycle, LoneTrendInstanceOpensAndReachesTheGates) {
  run_instances({running("i-ema", "ema_macd")});
  // The routed snapshot of routing's single-instance exit on a trend route:
  // no selection record.
  RunContextServices services = default_run_context_services();
  services.route_scheduler_snapshot = [](const fs::path&, const routing::SchedulerSnapshot& scheduler,
                                         Json& agent_context, const Json&) {
    Json routed = scheduler.doc;
    routed["route"] = Json{{"route_family", "trend"},
                           {"regime", "WEAK_TREND"},
                           {"regime_confidence", 0.8},
                           {"session_bucket", "LONDON"},
                           {"allowed_side", "BOTH"},
                           {"compatible_candidate_strategy_ids", {"ema_macd"}},
                           {"session_current_policy", {{"entry_mode", "normal"}, {"min_confidence_override", 0.6}}},
                           {"session_decision", {{"allow_entry", true}, {"allow_add_position", true}}}};
    (void)agent_context;
    return routing::SchedulerSnapshot::of(std::move(routed));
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
  stages.dispatch_signal = [&](PipelineRunContext& ctx) -> std::optional<DispatchOutcome> {
    return DispatchOutcome::of_report(_build_execution_report(ctx.signal_id, "ACKED", "MOCK_EXECUTION"));
  };
  const Json env = run_once(args(), nullptr, stages);
  ASSERT_EQ(calls.size(), 1u) << env.dump();
  EXPECT_EQ(calls[0], "verify:sig-base:OPEN");
  EXPECT_NE(env["signal"].value("reject_reason", ""), "AGGREGATED_HOLD_NO_SELECTED_ENTRY");
}

// The same lone instance through the real route: at 08:00 UTC (London, the
// session key ASIA_LONDON_OVERLAP) the rising bars route as a trend,
// routing's single-instance exit leaves no selection, and the instance's
// OPEN goes on to the gates.
TEST_F(AggregatedCycle, LoneEmaMacdInLondonOpensThroughTheRealRoute) {
  run_instances({running("i-ema", "ema_macd")});
  Json route;
  std::vector<std::string> calls;
  CycleStages stages = default_cycle_stages();
  const CycleStages inner = stages;
  stages.load_run_context = [&](PipelineRunContext& ctx, const fs::path& in, LiveSource* live) {
    _load_run_context(ctx, in, live, inner);
    route = ctx.aggregated.doc.value("route", Json::object());
  };
  stages.apply_llm_verification = [&](PipelineRunContext& ctx) -> std::optional<PipelineOutcome> {
    calls.push_back("verify:" + ctx.signal_id + ":" + ctx.signal.value("action", ""));
    return std::nullopt;
  };
  stages.evaluate_guard_outcome = [&](PipelineRunContext&) -> std::optional<PipelineOutcome> { return std::nullopt; };
  stages.dispatch_signal = [&](PipelineRunContext& ctx) -> std::optional<DispatchOutcome> {
    calls.push_back("dispatch:" + ctx.signal_id);
    return DispatchOutcome::of_report(_build_execution_report(ctx.signal_id, "ACKED", "MOCK_EXECUTION"));
  };
  const Json env = run_once(args(), nullptr, stages);
  EXPECT_EQ(route["route_family"], "trend") << route.dump();
  EXPECT_EQ(route["session_mode"], "ASIA_LONDON_OVERLAP");
  EXPECT_EQ(route["session_bucket"], "OVERLAP");
  EXPECT_EQ(route["compatible_candidate_strategy_ids"], Json::array({"ema_macd"}));
  EXPECT_FALSE(route.contains("selection"));
  EXPECT_EQ(route["entry_owner_instance_id"], "i-ema");
  ASSERT_EQ(calls.size(), 2u) << env.dump();
  EXPECT_EQ(calls[0], "verify:sig-base:OPEN");
  EXPECT_EQ(calls[1], "dispatch:sig-base");
  EXPECT_EQ(env["signal"]["action"], "OPEN");
  EXPECT_EQ(env["signal"]["side"], "BUY");
}

// The route reads the session of the engine clock: a trend strategy, whose
// contract lists London, New York and their overlap, is compatible there and
// refused in the Asian session.
TEST_F(AggregatedCycle, TheRouteReadsTheSessionOfTheEngineClock) {
  run_instances({running("i-ema", "ema_macd")});
  struct Case {
    const char* name;
    long long epoch;
    const char* mode;
    const char* bucket;
    bool compatible;
  } cases[] = {
      {"Asia, 02:00 UTC", 1'800'000'000LL - 6 * 3600, "ASIA", "ASIA", false},
      {"London, 08:00 UTC", 1'800'000'000LL, "ASIA_LONDON_OVERLAP", "OVERLAP", true},
      {"London and New York, 14:00 UTC", 1'800'000'000LL + 6 * 3600, "LONDON_NY_OVERLAP", "OVERLAP", true},
      {"New York, 18:00 UTC", 1'800'000'000LL + 10 * 3600, "NEW_YORK", "NEW_YORK", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run_context_memory();
    clock.clock().set(base::from_epoch(static_cast<double>(c.epoch)));
    base::write_text(input(), snapshot().dump());
    const PipelineRunContext ctx = load();
    EXPECT_EQ(ctx.agent_context["session_profile"], (Json{{"mode", c.mode}}));
    const Json& route = ctx.scheduler.doc["route"];
    EXPECT_EQ(route["route_family"], "trend") << route.dump();
    EXPECT_EQ(route["session_mode"], c.mode);
    EXPECT_EQ(route["session_bucket"], c.bucket);
    EXPECT_EQ(route["market_context"]["session_bucket"], c.bucket);
    const Json& compatible = route["regime_compatible_candidate_strategy_ids"];
    EXPECT_EQ(std::find(compatible.begin(), compatible.end(), Json("ema_macd")) != compatible.end(), c.compatible)
        << route.dump();
    if (!c.compatible) {
      EXPECT_EQ(ctx.signal["action"], "HOLD");
      ASSERT_EQ(ctx.aggregated.doc["contributors"].size(), 1u);
      EXPECT_NE(ctx.aggregated.doc["contributors"][0]["reason"].get<std::string>().find(
                    "runtime_session_mismatch:ASIA"),
                std::string::npos)
          << ctx.aggregated.doc["contributors"].dump();
    } else {
      EXPECT_EQ(ctx.signal["action"], "OPEN") << ctx.signal.dump();
    }
  }
}

// A session profile the agent context already carries is the one the route
// reads; the engine clock fills only a missing mode.
TEST_F(AggregatedCycle, AGivenSessionProfileIsKept) {
  run_instances({running("i-ema", "ema_macd")});
  RunContextServices services = default_run_context_services();
  const auto real = services.load_agent_decision_context;
  services.load_agent_decision_context = [real](const fs::path& root, const routing::SchedulerSnapshot& scheduler) {
    Json context = real(root, scheduler);
    context["session_profile"] = Json{{"mode", "NEW_YORK"}, {"entry_style", "MARKET"}};
    return context;
  };
  PipelineRunContext ctx;
  ctx.project_root = tmp.path();
  ctx.source = "file";
  ctx.symbol = "XAUUSD";
  _load_run_context(ctx, input(), nullptr, default_cycle_stages(), services);
  EXPECT_EQ(ctx.agent_context["session_profile"], (Json{{"mode", "NEW_YORK"}, {"entry_style", "MARKET"}}));
  EXPECT_EQ(ctx.scheduler.doc["route"]["session_bucket"], "NEW_YORK");
}

// A cycle that holds or drops its signal says why, in the envelope and in
// its runtime log line: the idle signal the verification put in place of a
// weak entry, the tenant's kill switch at the entry guards, and the Asian
// session, in which the trend instance is held before the aggregation.
TEST_F(AggregatedCycle, EveryHoldSaysWhyInTheEnvelopeAndTheRuntimeLog) {
  run_instances({running("i-ema", "ema_macd")});
  const std::string minimum = base::shortest_repr(routing::default_execution_min_confidence());
  struct Case {
    const char* name;
    long long epoch;
    bool kill_switch;
    double calibrated;          // the verifier's answer
    const char* where;          // the reason's place in the envelope
    std::string reason;
    const char* action;         // the envelope signal's
    const char* report_status;  // the cycle's execution report
    const char* report_reason;
  } cases[] = {
      {"low confidence", 1'800'000'000LL, false, 0.62, "/signal/reject_reason", "CONFIDENCE_TOO_LOW:0.62<" + minimum,
       "HOLD", "HOLD", "MULTI_DISPATCH_NO_OPEN_SIGNALS"},
      {"tenant kill switch", 1'800'000'000LL, true, 0.9, "/signal/reject_reason", "KILL_SWITCH_HARD_BLOCK", "OPEN",
       "REJECTED", "KILL_SWITCH_HARD_BLOCK"},
      {"Asian session, 02:00 UTC", 1'800'000'000LL - 6 * 3600, false, 0.9, "/signal/contributors/0/reason",
       "regime_gate:STRONG_TREND:runtime_session_mismatch:ASIA", "HOLD", "HOLD", "MULTI_DISPATCH_NO_OPEN_SIGNALS"},
  };
  struct VerifierReset {
    ~VerifierReset() { set_signal_verifier(nullptr); }
  } verifier_reset;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run_context_memory();
    clock.clock().set(base::from_epoch(static_cast<double>(c.epoch)));
    base::write_text(input(), snapshot().dump());
    fs::remove(tmp / "data/execution_state.json");
    set_signal_verifier([&c](const std::string&, double confidence, const Json&, const Json&) {
      return Json{{"original_confidence", confidence}, {"calibrated_confidence", c.calibrated},
                  {"final_verdict", "GO"}, {"stage2_llm_verdict", "CONFIRM"}, {"stage4_gate_passed", true},
                  {"adjustment_reason", "ok"}, {"latency_total_ms", 0.5}};
    });
    CycleStages stages = default_cycle_stages();
    stages.consume_pending_auto_actions = [&c](const fs::path&, const std::string&, bool) {
      ConsumedAutoActions consumed;
      consumed.runtime_state = TenantRuntimeState::from_json(Json{{"kill_switch", c.kill_switch}});
      return consumed;
    };
    std::vector<std::string> dispatched;
    stages.dispatch_signal = [&](PipelineRunContext& ctx) -> std::optional<DispatchOutcome> {
      dispatched.push_back(ctx.signal_id);
      return DispatchOutcome::of_report(_build_execution_report(ctx.signal_id, "ACKED", "MOCK_EXECUTION"));
    };
    const Json env = run_once(args(), nullptr, stages);
    EXPECT_TRUE(dispatched.empty());
    const Json::json_pointer where(c.where);
    EXPECT_EQ(env.value(where, Json()), c.reason) << env["signal"].dump();
    EXPECT_EQ(env["signal"]["action"], c.action);
    EXPECT_EQ(env["execution_report"]["status"], c.report_status);
    EXPECT_EQ(env["execution_report"]["reason"], c.report_reason);
    // The cycle's line in the runtime log is the envelope it wrote.
    const std::vector<std::string> lines =
        base::split(base::trim(base::read_text(tmp / "logs/runtime.log").value_or("")), '\n');
    const Json logged = base::parse_json(lines.empty() ? "" : lines.back()).value_or(Json::object());
    EXPECT_EQ(logged["timestamp"], env["timestamp"]);
    EXPECT_EQ(logged.value(where, Json()), c.reason);
    EXPECT_EQ(logged["execution_report"]["reason"], c.report_reason);
  }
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
  base::write_text(input(), swinging_snapshot().dump());
  Json instances = Json::object();
  for (const auto& r :
       {running("i-rsi", "rsi_extreme"), running("i-boll", "boll_band"), running("i-comp", "composite")})
    instances[r["instance_id"].get<std::string>()] = r;
  testing::write_file(root / "config" / "unified_strategy_state.json",
                      Json{{"schema_version", 1}, {"instances", instances}, {"scheduler", Json::object()}}.dump(2));
  // A verifier that lets the aggregated OPEN pass, so the envelope shows it.
  set_signal_verifier([](const std::string&, double confidence, const Json&, const Json&) {
    return Json{{"original_confidence", confidence}, {"calibrated_confidence", 0.9}, {"final_verdict", "GO"},
                {"stage2_llm_verdict", "CONFIRM"}, {"stage4_gate_passed", true}, {"adjustment_reason", "ok"},
                {"latency_total_ms", 0.5}};
  });
  struct VerifierReset {
    ~VerifierReset() { set_signal_verifier(nullptr); }
  } verifier_reset;
  const fs::path out = root / "data/outbox/signal.json";
  pipeline_main(
      {"pipeline", "--input-path", input().string(), "--output-path", out.string(), "--source", "file", "--once"});
  const Json env = testing::read_json_file(out);
  const std::string id = env["signal"]["signal_id"];
  EXPECT_EQ(id, env["signal"]["_base_signal_id"].get<std::string>() + "__agg_" +
                    base::sha1_hex("i-boll|i-comp|i-rsi").substr(0, 8));
  const Json& aggregation = env["signal"]["trace"]["aggregation"];
  for (const char* key : {"net_score", "eligible_weight_floor", "contributors"})
    EXPECT_TRUE(aggregation.contains(key)) << key;
  EXPECT_EQ(aggregation["contributors"].size(), 3u);
  const std::vector<std::string> stages = trace_stages(root);
  for (const char* stage : {"route_scheduler_snapshot", "aggregate_entry_policy_applied",
                            "aggregate_single_dispatch_return"})
    EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << stage;

  // One running instance: the aggregation keeps the instance signal's id.
  instances = Json::object();
  instances["i-comp"] = running("i-comp", "composite");
  testing::write_file(root / "config" / "unified_strategy_state.json",
                      Json{{"schema_version", 1}, {"instances", instances}, {"scheduler", Json::object()}}.dump(2));
  pipeline_main(
      {"pipeline", "--input-path", input().string(), "--output-path", out.string(), "--source", "file", "--once"});
  const Json single = testing::read_json_file(out);
  const std::string single_id = single["signal"]["signal_id"];
  EXPECT_FALSE(single_id.empty());
  EXPECT_EQ(single_id, single["signal"]["_base_signal_id"]);
  EXPECT_EQ(single_id.find("__agg_"), std::string::npos);
  EXPECT_EQ(single["signal"]["trace"]["aggregation"]["contributors"].size(), 1u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
