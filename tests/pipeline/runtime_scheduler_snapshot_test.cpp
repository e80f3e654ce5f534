/*
 * Runs the end-of-cycle sync on a small hand-built context and checks the two JSON files it
 * leaves: the scheduler snapshot under logs and the tenant's runtime state, into which three keys
 * are merged. A test takes a context, changes the part it is about, wraps an execution report in
 * an outcome and calls the sync or a single helper. The sync also writes its decisions back into
 * the context and may take the intent's route out of it, so each cycle starts from a new context.
 * A remembered last record decides whether the snapshot is rewritten, so tests that compare
 * repeated writes clear that memory first.
 */
#include "pipeline/outputs/runtime_scheduler_snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "core/tenant_manager.hpp"
#include "pipeline/daemon/outcome_emission.hpp"
#include "routing/execution_decision.hpp"
#include "strategy/strategy_runtime.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::read_json_file;
using pelmora::testing::write_file;

// Keeps iteration order, so the comparisons below also pin the order in which the keys are
// written.
std::vector<std::string> snap_keys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Supplies a context that leads to an "allow" decision on a hold, which tests then alter. The
// emission memory is not cleared here; a test that needs a first write after an earlier one has to
// reset it itself.
class RuntimeSchedulerSnapshot : public ::testing::Test {
 protected:
  PipelineRunContext context() const {
    PipelineRunContext ctx;
    ctx.project_root = tmp.path();
    // The sync writes nothing without this path, so a context must have it for either file to
    // appear.
    ctx.state_path = tmp / "data/execution_state.json";
    ctx.signal = Json{{"signal_id", "sig1"}, {"action", "HOLD"}, {"side", "NONE"}};
    // Several values are chosen to show a conversion: the blank session_gate_mode becomes
    // "soft_weight", and the confidence 0.123456 is rounded in the tenant's market state. The
    // route has no selected_instance_id of its own, only the selection's winner.
    ctx.scheduler = routing::SchedulerSnapshot::of(Json{
        {"mode", "multi_active"},
        {"config_revision", "rev7"},
        {"route",
         {{"route_family", "trend"},
          {"market_context", {{"regime", "WEAK_TREND"}, {"regime_confidence", 0.123456}, {"session_bucket", "LONDON"}}},
          {"session_scheduler_enabled", true},
          {"session_gate_mode", ""},
          {"session_qualified_strategy_ids", {"ema_macd"}},
          {"selection",
           {{"selection_mode", "single_best"}, {"winner_instance_id", "i1"}, {"winner_strategy_id", "ema_macd"},
            {"reason", "best_fit"}}}}}});
    // Names the same instance and strategy as the route's winner, so a test about a disagreement
    // between the two has to change one side. It holds no route, which makes the scheduler's route
    // the one in use.
    ctx.aggregated = routing::AggregatedDecision::of(Json{{"action", "HOLD"}, {"side", "NONE"}, {"selected_instance_id", "i1"},
                                 {"selected_strategy_id", "ema_macd"}});
    return ctx;
  }
  // Only the execution report is filled in; the rest of the outcome keeps its defaults.
  static PipelineOutcome outcome(Json report) {
    PipelineOutcome out;
    out.execution_report = ExecutionReport::from_json(report);
    return out;
  }
  fs::path snapshot_file() const { return tmp / "logs/runtime_scheduler_snapshot.json"; }
  // This is the path used while the context names no tenant; with a tenant id the path comes from
  // core::tenant_paths.
  fs::path tenant_file() const { return tmp / "ops/runtime_state.json"; }

  pelmora::testing::AppDirFixture app;
  pelmora::testing::TempDir tmp;
  pelmora::testing::ClockGuard clock;
};

TEST_F(RuntimeSchedulerSnapshot, RecordKeysInOrderAndTheTenantKeys) {
  auto ctx = context();
  // The file exists before the sync with keys the sync does not own, so the checks at the end can
  // tell a merge from an overwrite.
  write_file(tenant_file(), R"({"kill_switch": true, "pending_auto_actions": ["pause"]})");
  _sync_runtime_scheduler_snapshot(ctx, outcome(Json{{"status", "HOLD"}, {"reason", "NO_SIGNAL"}}));

  const Json s = read_json_file(snapshot_file());
  EXPECT_EQ(snap_keys(s),
            (std::vector<std::string>{
                "snapshot_id", "generated_at", "trace_id", "signal_id", "mode", "arbiter", "reason",
                "selected_instance_id", "selected_strategy_id", "route_selected_instance_id",
                "route_selected_strategy_id", "entry_owner_instance_id", "entry_owner_strategy_id", "route",
                "selection", "canonical_market_snapshot", "regime_audit", "session_scheduler", "execution_owner",
                "execution_decision", "signal_aggregation", "policy_sources", "risk_decision", "source_versions"}));
  EXPECT_EQ(s["snapshot_id"], "sig1");
  // The signal has no trace_id, so its signal_id stands in for it.
  EXPECT_EQ(s["trace_id"], "sig1");
  EXPECT_EQ(s["generated_at"], base::fmt_iso_utc(base::now()));
  EXPECT_EQ(s["mode"], "multi_active");
  // The scheduler gives neither an arbiter nor a reason, so this value and the next are defaults.
  EXPECT_EQ(s["arbiter"], "allocation-weighted");
  EXPECT_EQ(s["reason"], "runtime_scheduler");
  EXPECT_EQ(s["selected_instance_id"], "i1");
  EXPECT_EQ(s["route_selected_strategy_id"], "ema_macd");
  // Filled in from the selection's winner, because the input route has no such key.
  EXPECT_EQ(s["route"]["selected_instance_id"], "i1");
  EXPECT_FALSE(s["selection"].contains("candidate_pool_winner_instance_id"));
  // The block keeps its full shape whatever the route provides: absent texts become "", lists []
  // and objects {}. The market context's "LONDON" bucket does not fill current_session.
  EXPECT_EQ(s["session_scheduler"],
            (Json{{"enabled", true}, {"mode", "soft_weight"}, {"current_session", ""}, {"current_session_profile", ""},
                  {"current_policy", Json::object()}, {"qualified_strategy_ids", {"ema_macd"}},
                  {"blocked_strategy_ids", Json::array()}, {"candidate_strategy_ids", Json::array()},
                  {"decision", Json::object()}}));
  // The intent came without an execution decision, so the source is the default one.
  EXPECT_EQ(s["execution_decision"]["decision_source"], "runtime_snapshot");
  EXPECT_EQ(s["signal_aggregation"]["action"], "HOLD");
  EXPECT_EQ(s["signal_aggregation"]["materialized_reason"], "best_fit");
  EXPECT_EQ(snap_keys(s["policy_sources"]["params"]).size(), 4u);
  // The report has a reason, "NO_SIGNAL", but a hold whose signal has no reject_reason is still
  // allowed.
  EXPECT_EQ(s["risk_decision"], (Json{{"decision", "allow"},
                                      {"execution_owner",
                                       {{"owner_mode", "pipeline_single_track"},
                                        {"entry_owner_instance_id", "i1"},
                                        {"entry_owner_strategy_id", "ema_macd"}}}}));
  // The revision comes from the scheduler's config_revision.
  EXPECT_EQ(s["source_versions"], (Json{{"effective_params", "rev7"}}));
  // The cycle's aggregated intent now carries both decisions.
  EXPECT_EQ(ctx.aggregated.doc["risk_decision"], s["risk_decision"]);
  EXPECT_EQ(ctx.aggregated.doc["execution_decision"], s["execution_decision"]);

  // Only the three keys changed: the operator's kill switch stays.
  const Json state = read_json_file(tenant_file());
  EXPECT_EQ(state["kill_switch"], true);
  EXPECT_EQ(state["pending_auto_actions"], Json::array({"pause"}));
  EXPECT_EQ(state["last_runtime_scheduler_snapshot_path"], snapshot_file().string());
  EXPECT_EQ(state["market_state"]["regime"], "WEAK_TREND");
  // The market context has no selection_regime, so the plain regime is used.
  EXPECT_EQ(state["market_state"]["selection_regime"], "WEAK_TREND");
  // Rounded to four decimals: 0.123456 becomes 0.1235.
  EXPECT_EQ(state["market_state"]["regime_confidence"], 0.1235);
  EXPECT_EQ(state["market_state"]["route_family"], "trend");
  EXPECT_EQ(state["market_state"]["selected_instance_id"], "i1");
  EXPECT_EQ(state["selection_diagnostics"],
            (Json{{"selected_strategy_id", "ema_macd"}, {"selected_instance_id", "i1"},
                  {"entry_owner_strategy_id", "ema_macd"}, {"entry_owner_instance_id", "i1"},
                  {"route_family", "trend"}, {"route_reason", "best_fit"},
                  {"execution_reason", s["execution_decision"]["reason"]}}));
}

// The emission lets the record take the intent's route instead of a copy:
// the file is the same either way, and only then does the intent give up
// its route.
TEST_F(RuntimeSchedulerSnapshot, RecordTakesTheIntentRouteOnlyWhenTheEmissionEndsTheContext) {
  // Differs from the scheduler's route in family, reason and regime, so the checks below can tell
  // which of the two reached the record.
  const Json intent_route = Json{{"route_family", "range"},
                                 {"reason", "from_intent"},
                                 {"market_context", {{"regime", "RANGING"}, {"session_bucket", "ASIA"}}},
                                 {"selection", {{"selection_mode", "route_order"}, {"winner_instance_id", "i1"}}}};
  std::string written[2];
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken" : "copied");
    // Both passes produce the same content, and an unchanged record is not rewritten. Without the
    // reset the second pass would leave the first file in place and the comparison at the end
    // would prove nothing.
    reset_outcome_emission_memory();
    // The context is built anew because a pass with the flag set removes the route from it.
    auto ctx = context();
    ctx.aggregated.doc["route"] = intent_route;
    ctx.intent_route_to_snapshot = taken;
    _sync_runtime_scheduler_snapshot(ctx, outcome(Json{{"status", "HOLD"}, {"reason", "NO_SIGNAL"}}));
    // Index 0 holds the copied form and index 1 the taken one.
    written[taken ? 1 : 0] = pelmora::testing::read_file(snapshot_file());
    EXPECT_EQ(ctx.aggregated.doc.contains("route"), !taken);
    if (!taken) EXPECT_EQ(ctx.aggregated.doc["route"], intent_route);
    const Json s = read_json_file(snapshot_file());
    EXPECT_EQ(s["route"]["reason"], "from_intent");
    // The selection's winner is added to the record's route even when that route was moved out of
    // the intent.
    EXPECT_EQ(s["route"]["selected_instance_id"], "i1");
  }
  EXPECT_EQ(written[0], written[1]);
}

// A reject reason on the signal goes before the report's own reason: "SPREAD" is the risk code
// although the report says "X". The status is matched in lower case too. Without a reason on
// either side the decision is still "block", but risk_code is left out, as in the last case.
TEST_F(RuntimeSchedulerSnapshot, RiskDecisionCases) {
  struct Case {
    const char* name;
    Json signal;
    Json report;
    Json want;
  } cases[] = {
      {"timeout report", Json{{"signal_id", "a"}, {"action", "OPEN"}, {"side", "BUY"}},
       Json{{"status", "timeout"}, {"reason", "EA_BRIDGE_TIMEOUT"}},
       Json{{"decision", "block"}, {"risk_code", "EA_BRIDGE_TIMEOUT"}}},
      {"hold with reject reason", Json{{"signal_id", "b"}, {"action", "HOLD"}, {"reject_reason", "SPREAD"}},
       Json{{"status", "HOLD"}, {"reason", "X"}}, Json{{"decision", "block"}, {"risk_code", "SPREAD"}}},
      {"hold without reject reason", Json{{"signal_id", "c"}, {"action", "HOLD"}}, Json{{"status", "HOLD"}},
       Json{{"decision", "allow"}}},
      {"structural guard", Json{{"signal_id", "d"}, {"action", "HOLD"}, {"reject_reason", "S"},
                                {"structural_conflict_guard", {{"blocked", true}, {"note", ""}}}},
       Json::object(), Json{{"decision", "block"}, {"risk_code", "S"}, {"guard_snapshot", {{"blocked", true}}}}},
      {"binding direction", Json{{"signal_id", "e"}, {"action", "OPEN"}, {"binding_direction", "LONG"}},
       Json{{"status", "REJECTED"}}, Json{{"decision", "block"}, {"guard_snapshot", {{"binding_direction", "LONG"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context();
    ctx.signal = c.signal;
    Json got = _derive_runtime_risk_decision(ctx, outcome(c.report));
    // The owner block does not vary with the inputs these cases are about and is checked in full
    // in the record test, so it is removed before comparing.
    got.erase("execution_owner");
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(RuntimeSchedulerSnapshot, FloatingLossStopWritesTheIdleSignal) {
  auto ctx = context();
  // The signal and the report come from the pipeline's own builders and share the id "idle_1", so
  // the check covers their real shape, including where the stop reason is stored.
  ctx.signal = _build_idle_signal("idle_1", "XAUUSD", "CIRCUIT_BREAKER_FLOATING_LOSS", {"floating_loss"}, {});
  _sync_runtime_scheduler_snapshot(
      ctx, outcome(_build_execution_report("idle_1", "REJECTED", "CIRCUIT_BREAKER_FLOATING_LOSS")));
  const Json s = read_json_file(snapshot_file());
  EXPECT_EQ(s["snapshot_id"], "idle_1");
  EXPECT_EQ(s["risk_decision"]["decision"], "block");
  EXPECT_EQ(s["risk_decision"]["risk_code"], "CIRCUIT_BREAKER_FLOATING_LOSS");
}

TEST_F(RuntimeSchedulerSnapshot, GuardRejectionStaysAnExecuteDecision) {
  auto ctx = context();
  // The guard block mixes values that must vanish from the record, "state" and the empty note,
  // with a false and a 0 that must survive.
  ctx.signal = Json{{"signal_id", "g1"}, {"action", "OPEN"}, {"side", "BUY"}, {"reject_reason", "OPEN_GUARD_BLOCK"},
                    {"open_guard", {{"allow_open", false}, {"reason", "POST_CLOSE_COOLDOWN"}, {"state", {{"x", 1}}},
                                    {"note", ""}, {"cooldown_remaining_sec", 0}}}};
  // The execution decision follows the intent's action and side, so both are set to an open here.
  // With the default HOLD there would be no EXECUTE to keep.
  ctx.aggregated.doc["action"] = "OPEN";
  ctx.aggregated.doc["side"] = "BUY";
  _sync_runtime_scheduler_snapshot(ctx, outcome(Json{{"status", "REJECTED"}, {"reason", "OPEN_GUARD_BLOCK"}}));
  const Json s = read_json_file(snapshot_file());
  // The two decisions answer separate questions: the intent was to execute, and the risk side
  // blocked it. The rejection must not turn the first into a hold.
  EXPECT_EQ(s["execution_decision"]["decision"], "EXECUTE");
  EXPECT_EQ(s["risk_decision"]["decision"], "block");
  EXPECT_EQ(s["risk_decision"]["risk_code"], "OPEN_GUARD_BLOCK");
  // Only empty values and "state" are dropped. The false and the zero carry meaning and stay.
  EXPECT_EQ(s["risk_decision"]["guard_snapshot"],
            (Json{{"allow_open", false}, {"reason", "POST_CLOSE_COOLDOWN"}, {"cooldown_remaining_sec", 0}}));
}

TEST_F(RuntimeSchedulerSnapshot, SelectionModesAndIdentities) {
  {
    SCOPED_TRACE("candidate pool keeps its winner");
    auto ctx = context();
    // The pool winner's instance is already given as i9, while its strategy is missing. The first
    // is kept and the second is filled from winner_strategy_id, which gives i9 with s2.
    ctx.aggregated.doc["selection"] = Json{{"selection_mode", "candidate_pool"}, {"winner_instance_id", "i2"},
                                              {"winner_strategy_id", "s2"},
                                              {"candidate_pool_winner_instance_id", "i9"}};
    const Json route = _build_runtime_route_snapshot(ctx);
    EXPECT_EQ(route["selection"]["candidate_pool_winner_instance_id"], "i9");
    EXPECT_EQ(route["selection"]["candidate_pool_winner_strategy_id"], "s2");
  }
  {
    SCOPED_TRACE("single best loses the pool keys");
    auto ctx = context();
    // Pool keys left over from another mode are present here and must be removed, not just left
    // unfilled.
    ctx.aggregated.doc["selection"] = Json{{"selection_mode", "single_best"},
                                              {"candidate_pool_winner_instance_id", "i9"},
                                              {"candidate_pool_winner_strategy_id", "s9"}};
    const Json route = _build_runtime_route_snapshot(ctx);
    EXPECT_FALSE(route["selection"].contains("candidate_pool_winner_instance_id"));
    EXPECT_FALSE(route["selection"].contains("candidate_pool_winner_strategy_id"));
  }
  {
    SCOPED_TRACE("trace id only");
    auto ctx = context();
    // Without a signal_id the trace id names the snapshot, and signal_id itself stays empty.
    ctx.signal = Json{{"trace_id", "t1"}, {"action", "HOLD"}};
    _sync_runtime_scheduler_snapshot(ctx, outcome(Json::object()));
    const Json s = read_json_file(snapshot_file());
    EXPECT_EQ(s["snapshot_id"], "t1");
    EXPECT_EQ(s["trace_id"], "t1");
    EXPECT_EQ(s["signal_id"], "");
  }
  {
    SCOPED_TRACE("executed open by another instance");
    auto ctx = context();
    ctx.signal = Json{{"signal_id", "x1"}, {"action", "OPEN"}, {"side", "BUY"}};
    // The instance that executed, i7, is not the route's winner, i1. The record must keep the
    // intent's decision_source and still report i1 as the route's choice.
    ctx.aggregated.doc["execution_decision"] =
        Json{{"executed_instance_id", "i7"}, {"executed_strategy_id", "s7"}, {"decision_source", "route_order_selection"}};
    _sync_runtime_scheduler_snapshot(ctx, outcome(Json{{"status", "ACKED"}}));
    const Json s = read_json_file(snapshot_file());
    EXPECT_EQ(s["execution_decision"]["decision"], "EXECUTE");
    EXPECT_EQ(s["execution_decision"]["decision_source"], "route_order_selection");
    EXPECT_EQ(s["route_selected_instance_id"], "i1");
  }
  {
    SCOPED_TRACE("route order without winners");
    auto ctx = context();
    // A selection without a winner must leave the route's selected instance empty. It must not
    // borrow "agg_i" from the intent, which would credit the route with a choice it did not make.
    ctx.scheduler.doc["route"]["selection"] = Json{{"selection_mode", "route_order"}, {"reason", "none"}};
    ctx.aggregated.doc["selected_instance_id"] = "agg_i";
    _sync_runtime_scheduler_snapshot(ctx, outcome(Json{{"status", "HOLD"}}));
    const Json s = read_json_file(snapshot_file());
    EXPECT_EQ(s["route_selected_instance_id"], "");
    EXPECT_EQ(s["signal_aggregation"]["selected_instance_id"], s["selected_instance_id"]);
  }
}

// The route snapshot's canonical market snapshot is the resolver's answer
// whether the intent's route holds the same one already (kept, not copied),
// one written otherwise, another one or none, and when the scheduler's is
// stale.
TEST_F(RuntimeSchedulerSnapshot, RouteCanonicalSnapshotIsTheResolvedOne) {
  // Stamped with the current time so that it counts as fresh; the stale variant differs from it
  // only in its stamp.
  const Json fresh = Json{{"generated_at", base::fmt_iso_utc(base::now())}, {"regime", "WEAK_TREND"}, {"fit", 70}};
  Json written_otherwise = fresh;
  // 70 and 70.0 are equal as Json values but are written differently, so only a comparison of text
  // can tell them apart.
  written_otherwise["fit"] = 70.0;
  Json other = fresh;
  other["regime"] = "RANGING";
  Json stale = fresh;
  stale["generated_at"] = "2001-01-01T00:00:00Z";
  struct Case {
    const char* name;
    Json scheduler;  // null: the scheduler's route has none
    Json intent;     // null: the intent's route has none
  };
  const std::vector<Case> cases = {{"same", fresh, fresh},
                                   {"written otherwise", fresh, written_otherwise},
                                   {"another", fresh, other},
                                   {"intent without one", fresh, Json()},
                                   {"stale scheduler, fresh intent", stale, other},
                                   {"neither", Json(), Json()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool taken : {false, true}) {
      auto ctx = context();
      if (!c.scheduler.is_null()) ctx.scheduler.doc["route"]["canonical_market_snapshot"] = c.scheduler;
      // The intent starts with the scheduler's route without the canonical snapshot, so the two
      // sides differ only in what the case puts back.
      ctx.aggregated.doc["route"] = ctx.scheduler.doc["route"];
      ctx.aggregated.doc["route"].erase("canonical_market_snapshot");
      if (!c.intent.is_null()) {
        ctx.aggregated.doc["route"]["canonical_market_snapshot"] = c.intent;
        ctx.aggregated.doc["canonical_market_snapshot"] = c.intent;
      }
      // Resolved before the sync, because the sync may take the route out of the context and
      // change what the resolver would see.
      const Json resolved = routing::_resolve_runtime_canonical_market_snapshot(
          routing::RuntimeDecisionInputs{ctx.signal, ctx.aggregated.doc, ctx.scheduler.doc, ctx.agent_context,
                                         ctx.engine_request});
      ctx.intent_route_to_snapshot = taken;
      _sync_runtime_scheduler_snapshot(ctx, outcome(Json{{"status", "HOLD"}}));
      const Json record = read_json_file(snapshot_file());
      ASSERT_TRUE(record["route"].contains("canonical_market_snapshot"));
      // Compares the dumped text, since plain equality would accept 70.0 in place of 70.
      EXPECT_EQ(record["route"]["canonical_market_snapshot"].dump(), resolved.dump());
    }
  }
}

// A cycle whose record says what the last written one said (stamps and
// figures aside) leaves the file as it is until the heartbeat; any other
// change is written at once, the record whole (its canonical market snapshot
// the route's), as a first write would make it.
TEST_F(RuntimeSchedulerSnapshot, RecordIsRewrittenWhenItsContentChanged) {
  // Stamped when called, so the second cycle's snapshot has a later generated_at than the first.
  // Even the "nothing" case therefore shows that stamps do not count as a change.
  const auto canonical = [] {
    return Json{{"generated_at", base::fmt_iso_utc(base::now())}, {"regime", "WEAK_TREND"}, {"fit", 70}};
  };
  struct Case {
    const char* name;
    std::function<void(PipelineRunContext&)> change;
    double later_s;  // the second cycle this long after the first
    bool rewritten;
  };
  // A delay of 5 s falls within the heartbeat and 61 s is past it, so a rewrite after 5 s can only
  // come from the content. Changed figures and stamps leave the file alone, while a changed word
  // or a new key rewrites it.
  const std::vector<Case> cases = {
      {"nothing", [](PipelineRunContext&) {}, 5.0, false},
      {"a figure in the canonical snapshot",
       [](PipelineRunContext& c) { c.scheduler.doc["route"]["canonical_market_snapshot"]["fit"] = 71; }, 5.0, false},
      {"a stamp in the canonical snapshot",
       [](PipelineRunContext& c) {
         c.scheduler.doc["route"]["canonical_market_snapshot"]["generated_at"] = base::fmt_iso_utc(base::now());
       },
       5.0, false},
      {"a word in the canonical snapshot",
       [](PipelineRunContext& c) { c.scheduler.doc["route"]["canonical_market_snapshot"]["regime"] = "RANGING"; },
       5.0, true},
      {"a key in the canonical snapshot",
       [](PipelineRunContext& c) { c.scheduler.doc["route"]["canonical_market_snapshot"]["bias"] = "LONG"; }, 5.0,
       true},
      {"a word elsewhere in the route", [](PipelineRunContext& c) { c.scheduler.doc["route"]["route_family"] = "range"; },
       5.0, true},
      {"the signal's action", [](PipelineRunContext& c) { c.signal["reject_reason"] = "GUARD"; }, 5.0, true},
      {"the heartbeat", [](PipelineRunContext&) {}, 61.0, true},
  };
  for (const bool taken : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (taken ? " (route taken)" : ""));
      // Runs one full cycle on a new context and returns the file's text afterwards, whether or
      // not that cycle wrote it. The change is applied last, so it acts on the finished context.
      const auto cycle = [&](bool changed) {
        auto ctx = context();
        ctx.scheduler.doc["route"]["canonical_market_snapshot"] = canonical();
        ctx.intent_route_to_snapshot = taken;
        if (changed) c.change(ctx);
        _sync_runtime_scheduler_snapshot(ctx, outcome(Json{{"status", "HOLD"}, {"reason", "NO_SIGNAL"}}));
        return pelmora::testing::read_file(snapshot_file());
      };
      // Clears what the previous case left, so that the first cycle is certain to write.
      reset_outcome_emission_memory();
      const std::string first = cycle(false);
      clock.clock().advance(c.later_s);
      const std::string second = cycle(true);
      // The comparison is on the whole text, so a rewrite caused by the heartbeat alone still
      // shows through its newer stamps.
      EXPECT_EQ(second != first, c.rewritten);
      // What a first write of the second cycle's record makes.
      reset_outcome_emission_memory();
      // The clock has not moved since the second cycle, so a rewritten record and this first write
      // carry the same stamps and can be compared exactly.
      const std::string fresh = cycle(true);
      EXPECT_EQ(second, c.rewritten ? fresh : first);
      const Json record = read_json_file(snapshot_file());
      ASSERT_TRUE(record["canonical_market_snapshot"].is_object());
      EXPECT_EQ(record["canonical_market_snapshot"], record["route"]["canonical_market_snapshot"]);
      // By now the file is the one from the fresh write after the reset. In the figure case the
      // second cycle left 70 on disk, but this last write puts 71 there. The std::string makes the
      // comparison one of text, not of pointers.
      EXPECT_EQ(record["canonical_market_snapshot"]["fit"], c.name == std::string("a figure in the canonical snapshot") ? 71 : 70);
    }
  }
}

// An absent selection_regime falls back to the regime, while one that is present but empty is kept
// as it is. The key count stays at 19 even with empty route inputs.
TEST_F(RuntimeSchedulerSnapshot, MarketStateSelectionRegime) {
  const Json without = {{"market_context", {{"regime", "RANGING"}}}};
  const Json empty = {{"market_context", {{"regime", "RANGING"}, {"selection_regime", ""}}}};
  EXPECT_EQ(_build_runtime_market_state_snapshot(without, Json::object(), Json::object(), "", "")["selection_regime"],
            "RANGING");
  EXPECT_EQ(_build_runtime_market_state_snapshot(empty, Json::object(), Json::object(), "", "")["selection_regime"], "");
  EXPECT_EQ(snap_keys(_build_runtime_market_state_snapshot(empty, Json::object(), Json::object(), "", "")).size(), 19u);
}

TEST_F(RuntimeSchedulerSnapshot, CompactDropsStateAndEmptyValues) {
  // "state" goes by its name, whatever it holds, and the next four for being null or empty. False
  // and 0 are values and remain.
  EXPECT_EQ(_compact_runtime_snapshot(Json{{"state", "x"}, {"a", nullptr}, {"b", ""}, {"c", Json::array()},
                                           {"d", Json::object()}, {"e", false}, {"f", 0}}),
            (Json{{"e", false}, {"f", 0}}));
  // Anything that is not an object, such as this array, gives an empty object.
  EXPECT_EQ(_compact_runtime_snapshot(Json::array({1})), Json::object());
}

TEST_F(RuntimeSchedulerSnapshot, UnreadableTenantStateIsMovedAsideAndRewritten) {
  auto ctx = context();
  // With a tenant id the state file lies at that tenant's path and not at tenant_file().
  ctx.tenant_id = "t1";
  const fs::path state = core::tenant_paths(tmp.path(), "t1").at("runtime");
  write_file(state, "{not json");
  _sync_runtime_scheduler_snapshot(ctx, outcome(Json{{"status", "HOLD"}}));
  // Nothing can be merged from the unreadable text, so the new file holds just the three keys the
  // sync writes.
  EXPECT_EQ(snap_keys(read_json_file(state)),
            (std::vector<std::string>{"market_state", "selection_diagnostics", "last_runtime_scheduler_snapshot_path"}));
  bool moved = false;
  // The rest of the moved file's name is not fixed here, so the folder is searched for the prefix.
  // The old content is kept under that name, not lost.
  for (const auto& e : fs::directory_iterator(state.parent_path()))
    moved = moved || e.path().filename().string().rfind("runtime_state.corrupt.", 0) == 0;
  EXPECT_TRUE(moved);
}

TEST_F(RuntimeSchedulerSnapshot, StrategyRuntimeTakesASnapshotThatNamesASelection) {
  auto ctx = context();
  // recover_scheduler is given no folder, so the snapshot has to be written under the application
  // folder for the strategy runtime to find it.
  ctx.project_root = app.app_dir();
  _sync_runtime_scheduler_snapshot(ctx, outcome(Json{{"status", "HOLD"}}));
  const Json taken = strategy::get_strategy_runtime().recover_scheduler(Json::object());
  EXPECT_EQ(taken["snapshot_id"], "sig1");
  EXPECT_EQ(taken["selected_instance_id"], "i1");
}

TEST_F(RuntimeSchedulerSnapshot, WithoutLoadedContextNothingIsWritten) {
  auto ctx = context();
  // An empty state_path stands for a cycle that ended before its context was loaded. The sync must
  // then return before touching either file.
  ctx.state_path.reset();
  _sync_runtime_scheduler_snapshot(ctx, outcome(Json::object()));
  EXPECT_FALSE(fs::exists(snapshot_file()));
  EXPECT_FALSE(fs::exists(tenant_file()));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
