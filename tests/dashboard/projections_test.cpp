// The strategy and session-scheduler projections: every source layer side
// by side, the effective answer and where it came from.
#include "dashboard/status/projections.hpp"

#include <gtest/gtest.h>

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

// Both keys together mark a scheduler payload as a snapshot. In the cases below the same selected
// id resolves to the runtime layer with this stamp and to blackboard_scheduler without it.
const Json kSnapshotStamp{{"snapshot_id", "snap-1"}, {"generated_at", "2027-01-15T08:00:00Z"}};

// Takes the base by value, so the shared stamp stays unchanged. The merge is shallow: a key in
// `more` replaces the whole value in the base, and a null is stored as a present key, which the
// router_weights input below depends on.
Json with(Json base, const Json& more) {
  for (auto it = more.begin(); it != more.end(); ++it) base[it.key()] = it.value();
  return base;
}

// Neighbouring cases differ by one thing, so a failure points at one rule. The second and third
// share the selected id but not the stamp; the third and fourth differ only in whether the
// fallback selects. An unstamped payload still names the runtime source, yet does not supply the
// effective layer.
TEST(Projections, TheEffectiveStrategyComesFromTheFirstLayerThatSaysEnough) {
  struct Case {
    const char* name;
    StrategyProjectionInputs in;
    const char* layer;
    const char* runtime_source;
  } cases[] = {
      {"a fresh snapshot with a route",
       {.runtime_scheduler = with(kSnapshotStamp, {{"route", {{"route_family", "trend"}}}})},
       "runtime",
       "runtime_scheduler_snapshot"},
      {"a fresh snapshot with only a selected id",
       {.runtime_scheduler = with(kSnapshotStamp, {{"selected_strategy_id", "ema_macd"}})},
       "runtime",
       "runtime_scheduler_snapshot"},
      {"the same content from the blackboard, nothing in the fallback",
       {.runtime_scheduler = Json{{"selected_strategy_id", "ema_macd"}}},
       "configured",
       "blackboard_scheduler"},
      {"the same content from the blackboard, the fallback selects",
       {.runtime_scheduler = Json{{"selected_strategy_id", "ema_macd"}},
        .scheduler_fallback = Json{{"selected_strategy_id", "breakout"}}},
       "fallback",
       "blackboard_scheduler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json p = _normalize_strategy_projection(c.in);
    EXPECT_EQ(p["effective"]["sourceLayer"], c.layer);
    EXPECT_EQ(p["runtime"]["source"], c.runtime_source);
    // When the runtime or the fallback wins, every reported field must name that same layer. The
    // configured case is left out because its fields can have mixed sources, as the next test
    // shows with default, configured and none.
    for (const auto& [k, v] : p["effective"]["fieldSources"].items())
      if (std::string(c.layer) != "configured") EXPECT_EQ(v, c.layer) << k;
  }
}

// A configured strategy counts as active but not as selected: ema_macd fills activeStrategyIds
// while selectedStrategyId stays empty, and the name falls back to a fixed placeholder.
TEST(Projections, NoSchedulerAtAllFallsToTheConfiguredStrategy) {
  const Json p = _normalize_strategy_projection({.effective_payload = Json{{"strategy_type", "ema_macd"}}});
  EXPECT_EQ(p["effective"]["sourceLayer"], "configured");
  EXPECT_EQ(p["effective"]["activeStrategyIds"], Json::array({"ema_macd"}));
  EXPECT_EQ(p["effective"]["selectedStrategyId"], "");
  EXPECT_EQ(p["effective"]["selectedStrategyName"], "未知策略");
  EXPECT_EQ(p["configured"]["source"], "effective_params");
  EXPECT_EQ(p["effective"]["fieldSources"]["mode"], "default");
  EXPECT_EQ(p["effective"]["fieldSources"]["activeStrategyIds"], "configured");
  EXPECT_EQ(p["effective"]["fieldSources"]["route"], "none");
  EXPECT_EQ(p["current"]["executionDecision"]["decision"], "HOLD");
  EXPECT_EQ(p["effective"]["mode"], "multi_active");
  EXPECT_EQ(p["effective"]["canonicalMarket"]["timeframe"], "M5");

  // With no effective payload the configured id is taken from the runtime status instead, and the
  // source label changes with it.
  const Json from_runtime = _normalize_strategy_projection({.runtime_active = Json{{"strategy_id", "breakout"}}});
  EXPECT_EQ(from_runtime["configured"]["strategyId"], "breakout");
  EXPECT_EQ(from_runtime["configured"]["source"], "strategy_runtime_status");
}

TEST(Projections, RuntimeLayerValues) {
  // Each field here is present but unhelpful: an empty id list, a selection that did not pass, a
  // null weight map. The empty list gives way to x and y from runtime_active.
  const Json r = with(kSnapshotStamp, {{"active_strategy_ids", Json::array()},
                                       {"selection", {{"passed", false}, {"winner_strategy_id", "W"}}},
                                       {"route", {{"weights", {{"a", 1}}}}},
                                       {"router_weights", nullptr}});
  const Json p =
      _normalize_strategy_projection({.runtime_active = Json{{"strategy_ids", {"x", "y"}}}, .runtime_scheduler = r});
  EXPECT_EQ(p["runtime"]["selectedStrategyId"], "W");    // the selected resolver takes the winner
  EXPECT_EQ(p["runtime"]["routeWinnerStrategyId"], "");  // but it did not pass
  EXPECT_EQ(p["runtime"]["activeStrategyIds"], Json::array({"x", "y"}));
  EXPECT_EQ(p["runtime"]["strategyWeights"], Json::object());
  EXPECT_EQ(p["runtime"]["routerWeights"], (Json{{"a", 1}}));  // present but not a map: the route's weights
  // Here the router_weights key is missing rather than null, and there is no stamp; the route's
  // weights are then not borrowed and the result is an empty map.
  const Json absent = _normalize_strategy_projection({.runtime_scheduler = Json{{"route", {{"weights", {{"a", 1}}}}}}});
  EXPECT_EQ(absent["runtime"]["routerWeights"], Json::object());
  // The configured id is found in the loaded set, so it counts as loaded even with no scheduler
  // input.
  const Json loaded = _normalize_strategy_projection(
      {.effective_payload = Json{{"strategy_type", "ema_macd"}}, .loaded_set = Json::array({"ema_macd"})});
  EXPECT_EQ(loaded["current"]["runtimeLoaded"], true);
}

TEST(Projections, SessionSchedulerLayers) {
  const Json policy{{"session_scheduler", {{"enabled", true}, {"allowed_sessions", {"LONDON"}}}}};
  struct Case {
    const char* name;
    Json runtime, fallback;
    const char* source;
    // Json rather than bool, so that null can stand for a decision that was not stated, as
    // distinct from false. The first case expects false for entry and null for exit.
    Json allow_entry;
    Json allow_exit;
  } cases[] = {
      {"decision with allow_entry only", Json{{"session_scheduler", {{"decision", {{"allow_entry", false}}}}}},
       Json::object(), "runtime_scheduler_snapshot", false, nullptr},
      {"runtime empty, fallback filled", Json::object(), Json{{"session_scheduler", {{"current_session", "ASIA"}}}},
       "effective_runtime_scheduler", nullptr, nullptr},
      {"both empty", Json::object(), Json::object(), "configured", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json p = _build_session_scheduler_projection(policy, c.runtime, c.fallback);
    EXPECT_EQ(p["effective"]["source"], c.source);
    EXPECT_EQ(p["summary"]["sourceLayer"], c.source);
    EXPECT_EQ(p["effective"]["decision"]["allowEntry"], c.allow_entry);
    EXPECT_EQ(p["effective"]["decision"]["allowExit"], c.allow_exit);
    EXPECT_EQ(p["summary"]["allowEntry"], c.allow_entry);
  }
  // With only the policy given, its enabled flag and sessions reach the effective view, while the
  // runtime side reports source none and no runtime state.
  const Json empty = _build_session_scheduler_projection(policy, Json::object(), Json::object());
  EXPECT_EQ(empty["effective"]["enabled"], true);
  EXPECT_EQ(empty["effective"]["allowedSessions"], Json::array({"LONDON"}));
  EXPECT_EQ(empty["effective"]["hasRuntimeState"], false);
  EXPECT_EQ(empty["runtime"]["source"], "none");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
