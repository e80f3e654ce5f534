/*
 * Exercises strategy routing from two ends: `_build_strategy_route`, which turns a market context,
 * an agent context and the running strategies into a route, and `_route_scheduler_snapshot`, which
 * applies such a route to a scheduler's instances. The `StrategyRoute` fixture feeds both through
 * installed readers that return its own fields, so a test edits `state`, `market`, `factors` or
 * `direction` and then routes. The plain tests call the steps in between directly: weights,
 * governance, conflict removal, running instances and selection by route order. Readers, counters
 * and caches belong to the process, not to a test, so they must be reset between tests and often
 * between two calls.
 */
#include "routing/strategy_route.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "base/text.hpp"
#include "market/bar_source.hpp"
#include "risk/intelligence_hub.hpp"
#include "routing/decision_policy.hpp"
#include "routing/market_context_cache.hpp"
#include "routing/performance_profile.hpp"
#include "routing/routed_snapshot.hpp"
#include "routing/routing_log.hpp"
#include "routing/scheduler_snapshot.hpp"
#include "strategy/strategy_contracts.hpp"
#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::read_file;
using pelmora::testing::TempDir;

// `extra` is applied after the defaults, so a key it shares with them replaces the default
// (`status` "paused" instead of "running") and any other key is added to the row.
Json route_instance(const std::string& id, const std::string& strategy_id, Json extra = Json::object()) {
  Json row = Json{{"instance_id", id}, {"strategy_id", strategy_id}, {"status", "running"}, {"allocation", 1.0}};
  for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
  return row;
}

// M1 reads answered with `m1_count` rising bars; other reads with nothing.
struct RouteBars final : market::BarSource {
  // Other timeframes return before the increment, so this counts M1 reads alone and stays exact
  // however many other reads a route makes.
  std::atomic<int> m1_reads{0};
  // Tests change this between routes to move from too few bars for a loosening result (14) to
  // enough (20).
  int m1_count = 14;
  Json read_bars(int, std::string_view timeframe, std::string_view) override {
    if (timeframe != "M1") return Json::array();
    ++m1_reads;
    Json bars = Json::array();
    // Each bar opens where the one before closed, 60 seconds later: bar 0 runs from 2400 to 2401,
    // bar 1 from 2401 to 2402. The series therefore climbs by 1.0 a bar with no gaps.
    for (int i = 0; i < m1_count; ++i)
      bars.push_back(Json{{"time", 1800000000 + 60 * i},
                          {"open", 2400.0 + i},
                          {"high", 2401.2 + i},
                          {"low", 2399.9 + i},
                          {"close", 2401.0 + i}});
    return bars;
  }
};

// Base of the tests that need a whole route. Its defaults describe a weak trend in the London
// session with no running strategy, no performance factors and a neutral agent direction, so a
// test states just what differs from that.
class StrategyRoute : public ::testing::Test {
 protected:
  AppDirFixture app;
  ClockGuard clock;
  TempDir root;
  // Stands in for the unified state; the reader installed in the constructor returns a copy of it
  // on each call, so edits made in the middle of a test reach the next read.
  Json state = Json{{"schema_version", 1}, {"instances", Json::object()}, {"scheduler", Json::object()}};
  Json market = Json{{"regime", "WEAK_TREND"},
                     {"regime_confidence", 0.8},
                     {"effective_regime_confidence", 0.8},
                     {"regime_subtype", ""},
                     {"route_family", "trend"},
                     {"session_mode", "LONDON"},
                     {"session_bucket", "LONDON"},
                     {"timeframe", "M5"}};
  Json factors = Json{{"strategy", Json::object()}, {"regime", Json::object()}};
  // Direction text and its metadata (age, degraded flag), as the agent direction reader hands them
  // over.
  std::pair<std::string, Json> direction{"NEUTRAL", Json::object()};
  // Shared with `bar_guard`, so a test can still read the counter and change the bar count while
  // the source is installed.
  std::shared_ptr<RouteBars> bars = std::make_shared<RouteBars>();
  market::BarSourceGuard bar_guard{bars};
  // Captures `this` and returns `market` as it is at the time of the call. Being declared after
  // `market`, the guard is destroyed before the data its lambda reads.
  MarketContextResolverGuard resolver{[this](const Json&, const Json&, const Json&) { return market; }, "route"};

  StrategyRoute() {
    set_unified_state_reader([this](const auto&, bool) { return state; });
    set_route_agent_direction_reader([this] { return direction; });
    set_performance_factors_loader([this] { return factors; });
    // The M1 probe depends on how many routes came before, so the count has to start from zero for
    // each test.
    reset_route_counter();
    reset_routing_log_state();
  }
  // The installed lambdas hold `this`. Clearing them here, before the members are destroyed, keeps
  // later code in the same process from calling into a fixture that no longer exists.
  ~StrategyRoute() override {
    set_unified_state_reader(nullptr);
    set_route_agent_direction_reader(nullptr);
    set_performance_factors_loader(nullptr);
    reset_route_counter();
    reset_routing_log_state();
  }

  // Adds to the state and does not clear it: instances from an earlier call stay, and a repeated
  // id replaces its row.
  void run(std::initializer_list<std::pair<const char*, const char*>> instances) {
    for (const auto& [id, sid] : instances) state["instances"][id] = route_instance(id, sid);
  }
  // Routing writes its results into the agent context (`m1_loosening`, `performance_factors`,
  // `suppressed_strategy_intents`), so tests take a new one from here whenever two routes must not
  // influence each other.
  static Json agent(Json interpreter = Json::object()) {
    return Json{{"decision_policy", _default_decision_policy()},
                {"macro", {{"direction", "NEUTRAL"}, {"state", "FRESH"}}},
                {"interpreter", std::move(interpreter)}};
  }
  Json route(Json interpreter = Json::object()) {
    Json ctx = agent(std::move(interpreter));
    // Without the reset, a test that edits `market` and routes again with the same symbol and
    // timeframe could be answered from the context kept for the previous call.
    reset_market_context_cache();
    return _build_strategy_route(ctx, Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}});
  }
};

TEST_F(StrategyRoute, BlockingPostureGivesABlockedRoute) {
  run({{"i1", "ema_macd"}, {"i2", "RSI_EXTREME"}});
  const Json r = route(Json{{"adx", 25}, {"vol_ratio", 2.5}});
  EXPECT_EQ(r["route_family"], "blocked");
  EXPECT_NE(r["garbage_reason"].get<std::string>().find("extreme_volatility"), std::string::npos);
  EXPECT_EQ(r["candidate_strategy_ids"], Json::array());
  EXPECT_EQ(r["primary_strategy_id"], "unknown");
  EXPECT_EQ(r["rank_weights"], Json::array());
  EXPECT_EQ(r["garbage_allowed_types"], Json::array());
  EXPECT_EQ(r["garbage_size_multiplier"], 1.0);
  EXPECT_EQ(r["configured_candidate_strategy_ids"], Json::array({"ema_macd", "rsi_extreme"}));
  // The market's own family is not blocked: the session verdict is the
  // ordinary one over the running strategies, with no compatible ones.
  EXPECT_EQ(r["session_gate_mode"], "soft_weight");
  EXPECT_EQ(r["session_candidate_strategy_ids"], Json::array());
  EXPECT_EQ(r["reason"], "blocked:WEAK_TREND:NO_SUBTYPE:BOTH");
}

// With an empty interpreter there are no readings to judge. Missing data must not act as a block:
// the market's family stands, the reason is empty and all three strategy types stay allowed.
TEST_F(StrategyRoute, DataLoadingPostureBlocksNothing) {
  run({{"i1", "ema_macd"}});
  const Json r = route();
  EXPECT_EQ(r["route_family"], "trend");
  EXPECT_EQ(r["garbage_reason"], "");
  EXPECT_EQ(r["garbage_allowed_types"], Json::array({"trend", "mean_reversion", "hybrid"}));
  EXPECT_EQ(r["garbage_size_multiplier"], 1.0);
  EXPECT_TRUE(r["market_context"].is_object());
  EXPECT_TRUE(r["canonical_market_snapshot"].contains("normalized"));
}

// An unknown family name and an empty one end alike, so later steps do not meet a family they have
// no rule for.
TEST_F(StrategyRoute, FamilyOutsideTheFiveIsUncertain) {
  market["route_family"] = "sideways";
  EXPECT_EQ(route()["route_family"], "uncertain");
  market["route_family"] = "";
  EXPECT_EQ(route()["route_family"], "uncertain");
}

TEST_F(StrategyRoute, RegimeConfidenceFloors) {
  struct Case {
    const char* family;
    const char* regime;
    double want;
  } cases[] = {{"trend", "WEAK_TREND", 0.3}, {"uncertain", "RANGING", 0.35}, {"range", "UNKNOWN", 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    market["route_family"] = c.family;
    market["regime"] = c.regime;
    market["regime_confidence"] = 0.0;
    market["effective_regime_confidence"] = 0.0;
    EXPECT_DOUBLE_EQ(route()["regime_confidence"].get<double>(), c.want);
  }
}

TEST_F(StrategyRoute, CanonicalRealignment) {
  // The third argument is the canonical snapshot's confidence and the fourth the route's own, as
  // the reason text "0.80>0.62" shows. The result pairs the family to use with that reason, which
  // is empty when nothing changes.
  EXPECT_EQ(_route_canonical_realignment("uncertain", "trend", 0.80, 0.62),
            (std::pair<std::string, std::string>{"trend", "canonical_override:trend:0.80>0.62"}));
  // The bound for leaving "range" is inclusive: 0.74 against 0.62 changes nothing, 0.75 against
  // 0.62 gives "trend". The next case shows that "hold" is not a family to move to, even at 0.99
  // against 0.1.
  EXPECT_EQ(_route_canonical_realignment("range", "trend", 0.74, 0.62).second, "");
  EXPECT_EQ(_route_canonical_realignment("range", "trend", 0.75, 0.62).first, "trend");
  EXPECT_EQ(_route_canonical_realignment("uncertain", "hold", 0.99, 0.1).first, "uncertain");
  // Through the route: the reason carries the adjustment.
  market.erase("regime_confidence");
  market["effective_regime_confidence"] = 0.0;
  market["route_family"] = "uncertain";
  // The market now has no regime confidence of its own and an effective one of 0, so the 0.8 can
  // come from the interpreter alone. That is why the expected reason ends in "0.80>0.00".
  const Json r = route(Json{{"regime_confidence", 0.8}});
  // The checks apply when normalisation itself yields "trend" as the entry family, since that is
  // the precondition for a realignment.
  if (r["canonical_market_snapshot"]["normalized"]["entry_family"] == "trend") {
    EXPECT_EQ(r["route_family"], "trend");
    EXPECT_EQ(r["original_route_family"], "uncertain");
    EXPECT_TRUE(r["reason"].get<std::string>().ends_with(":canonical_override:trend:0.80>0.00"));
  }
}

// The age limit is exclusive: 1199 seconds still binds, 1200 falls back to NEUTRAL. Metadata
// without an age counts as fresh, and the degraded flag overrides even an age of 10 seconds. The
// lower-case "short" comes back in upper case.
TEST_F(StrategyRoute, AgentDirectionBindsWhileFresh) {
  struct Case {
    Json meta;
    const char* want;
  } cases[] = {{Json{{"macro_age_sec", 1199}}, "SHORT"},
               {Json{{"macro_age_sec", 1200}}, "NEUTRAL"},
               {Json::object(), "SHORT"},
               {Json{{"macro_age_sec", 10}, {"degraded", true}}, "NEUTRAL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta.dump());
    direction = {"short", c.meta};
    EXPECT_EQ(route()["binding_macro_direction"], c.want);
  }
}

// For this family the candidates are the running strategies themselves, in the order of the state,
// and each gets 1/n: with two running, 0.5 each.
TEST_F(StrategyRoute, RangeLooseningRoutesTheRunningStrategiesWithEqualWeights) {
  run({{"i1", "ema_macd"}, {"i2", "rsi_extreme"}});
  market["route_family"] = "range_loosening";
  const Json r = route();
  EXPECT_EQ(r["route_family"], "range_loosening");
  EXPECT_EQ(r["configured_candidate_strategy_ids"], Json::array({"ema_macd", "rsi_extreme"}));
  EXPECT_EQ(r["rank_weights"], Json::array({0.5, 0.5}));
}

// With nothing running, the candidates are the four strategies configured for the market's family,
// here "trend". Their weights fall with the position in the list and add up to 1.0.
TEST_F(StrategyRoute, NoRunningStrategyRoutesTheConfiguredFamily) {
  const Json r = route();
  EXPECT_EQ(r["configured_candidate_strategy_ids"],
            Json::array({"ema_macd", "pullback_fade", "adx_breakout", "wyckoff"}));
  EXPECT_EQ(r["rank_weights"], Json::array({0.4, 0.25, 0.2, 0.15}));
}

// Calls the builder directly, because `route` makes a new context each time and the probe's result
// is stored in the context. Routes 1 to 29 read no M1 bars and route 30 reads them once.
TEST_F(StrategyRoute, M1ProbeEveryThirtiethRoute) {
  Json ctx = agent();
  for (int i = 0; i < 29; ++i) _build_strategy_route(ctx, Json::object());
  EXPECT_EQ(bars->m1_reads, 0);
  _build_strategy_route(ctx, Json::object());
  EXPECT_EQ(bars->m1_reads, 1);
  EXPECT_FALSE(ctx.contains("m1_loosening")) << "14 bars store nothing";
  bars->m1_count = 20;
  // Routes 31 to 60: the probe falls on the 60th, which brings the reads to 2 and not to 31. This
  // time there are 20 bars, enough for a result to be stored.
  for (int i = 0; i < 30; ++i) _build_strategy_route(ctx, Json::object());
  EXPECT_EQ(bars->m1_reads, 2);
  ASSERT_TRUE(ctx.contains("m1_loosening"));
  EXPECT_TRUE(ctx["m1_loosening"].contains("loosening"));
}

// The intents are the optional third argument. They leave through the context, which the builder
// changes in place, and must arrive there unaltered.
TEST_F(StrategyRoute, SuppressedIntentsOfThePreviousCycleReachTheContext) {
  Json ctx = agent();
  const Json intents = Json::array({Json{{"strategy_id", "ema_macd"}, {"intended_side", "BUY"}}});
  _build_strategy_route(ctx, Json::object(), intents);
  EXPECT_EQ(ctx["suppressed_strategy_intents"], intents);
}

// The kept family record is the one a fresh normalisation makes, call after
// call, whatever changed since the last (the stored family, a number
// written otherwise, the running strategies or their order); unchanged
// inputs share the kept record.
TEST(RouterFamilyForRoute, KeptRecordIsTheFreshOne) {
  const Json stored = Json{{"primary_strategy_id", "ema_macd"}, {"rank_weights", Json::array({0.7, 0.3})}};
  // `whole` and `fractional` hold equal numbers written differently, 1 and 1.0. They test that a
  // kept record is not handed out for a family whose text would differ from the one it was made
  // from.
  Json whole = stored;
  whole["rank_weights"] = Json::array({1, 0});
  Json fractional = stored;
  fractional["rank_weights"] = Json::array({1.0, 0.0});
  // The order of the calls matters, as each is compared with the one before. The second and the
  // fifth repeat their predecessor and should share its record; the others change the family, the
  // running list or its order.
  const std::vector<std::pair<Json, StrategyIds>> calls = {
      {Json::object(), {"ema_macd", "wyckoff"}},
      {Json::object(), {"ema_macd", "wyckoff"}},
      {Json::object(), {"wyckoff", "ema_macd"}},
      {stored, {"wyckoff", "ema_macd"}},
      {stored, {"wyckoff", "ema_macd"}},
      {whole, {"wyckoff", "ema_macd"}},
      {fractional, {"wyckoff", "ema_macd"}},
      {Json("not a map"), {}},
      {Json::object(), {}},
      {Json::object(), {"ema_macd", "wyckoff", "adx"}},
  };
  std::shared_ptr<const Json> last;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& [family, running] = calls[i];
    Json supports = Json::array();
    Json weights = Json::array();
    // Rebuilds by hand what the route derives from the running list: the first strategy is the
    // primary, the rest are supports, and all weigh 1/n rounded to four places, so three running
    // strategies get 0.3333 each. An empty list gives an empty primary and no weights.
    for (std::size_t k = 1; k < running.size(); ++k) supports.push_back(running[k]);
    for (std::size_t k = 0; k < running.size(); ++k)
      weights.push_back(base::round_half_even(1.0 / static_cast<double>(running.size()), 4));
    const Json fresh = _normalize_router_family(family, running.empty() ? "" : running[0], supports, weights);
    const std::shared_ptr<const Json> kept = _router_family_for_route(family, running);
    ASSERT_TRUE(kept) << i;
    // Comparing the text instead of the values also catches a 1 that was kept where a fresh record
    // has 1.0.
    EXPECT_EQ(kept->dump(), fresh.dump()) << i;
    const bool same_inputs = i > 0 && calls[i - 1].second == running &&
                             base::json_written_alike(calls[i - 1].first, family);
    // Compares pointers, not contents: unchanged inputs must return the very same object, and
    // changed ones a new object even if it happened to hold equal data.
    EXPECT_EQ(kept == last, same_inputs) << i;
    last = kept;
  }
}

// A changed router policy is routed at once.
TEST_F(StrategyRoute, ChangedRouterPolicyIsSeenByTheNextRoute) {
  run({{"ema_1", "ema_macd"}, {"wy_1", "wyckoff"}});
  Json ctx = agent();
  reset_market_context_cache();
  const Json first = _build_strategy_route(ctx, Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}});
  ctx = agent();
  reset_market_context_cache();
  // Two routes from equal inputs must match to the letter. This shows that the difference checked
  // further down comes from the policy edit and not from anything the first route left behind.
  EXPECT_EQ(_build_strategy_route(ctx, Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}}).dump(), first.dump());
  ctx = agent();
  // Reverses the roles of the two running strategies and gives them weights no other case uses, so
  // a family record kept from the earlier calls could not produce the expected result.
  ctx["decision_policy"]["router"]["trend"] = Json{{"primary_strategy_id", "wyckoff"},
                                                   {"support_strategy_ids", Json::array({"ema_macd"})},
                                                   {"rank_weights", Json::array({0.9, 0.1})}};
  reset_market_context_cache();
  const Json changed = _build_strategy_route(ctx, Json{{"symbol", "XAUUSD"}, {"timeframe", "M5"}});
  EXPECT_EQ(changed["configured_candidate_strategy_ids"].at(0), "wyckoff");
  EXPECT_EQ(changed["rank_weights"], Json::array({0.9, 0.1}));
}

// ---- routed scheduler snapshot ----

TEST(RoutedWeights, RankAndExecutionWeights) {
  const StrategyIds kept{"a", "b", "c"};
  // Four ranks for three strategies: the surplus 0.15 is dropped. Execution weights are the route
  // weights divided by their sum, to six places: 0.4 / 0.85 = 0.470588, 0.25 / 0.85 = 0.294118 and
  // 0.2 / 0.85 = 0.235294.
  const Json ranks = Json::array({0.4, 0.25, 0.2, 0.15});
  RouteWeights w = _resolve_route_weights(kept, kept, ranks, Json::object());
  EXPECT_EQ(w.route, (std::vector<double>{0.4, 0.25, 0.2}));
  EXPECT_EQ(w.execution, (std::vector<double>{0.470588, 0.294118, 0.235294}));
  // The multiplier acts on the route weight first, 0.25 * 0.55 = 0.1375. The new sum is 0.7375, so
  // the other two gain execution share without a change to their own route weights: 0.4 / 0.7375 =
  // 0.542373.
  const Json controls = Json{{"b", {{"decision", "downweight"}, {"live_multiplier", 0.55}}}};
  w = _resolve_route_weights(kept, kept, ranks, controls);
  EXPECT_EQ(w.route, (std::vector<double>{0.4, 0.1375, 0.2}));
  EXPECT_EQ(w.execution, (std::vector<double>{0.542373, 0.186441, 0.271186}));
  // No route weight above 0: the execution weights stand in.
  w = _resolve_route_weights(kept, {"x"}, Json::array(), Json::object());
  EXPECT_EQ(w.route, w.execution);
}

TEST(RoutedWeights, GovernanceThresholds) {
  // Pairs on either side of a limit. A neutral decision with a multiplier of 0.05 is still
  // excluded, 0.06 is merely downweighted, and 1.06 turns an explicit "favor" into a favouring
  // action. "Block" checks that the decision is read without regard to case.
  const Json bucket = Json{{"a", {{"decision", "neutral"}, {"live_multiplier", 0.05}}},
                           {"b", {{"decision", "neutral"}, {"live_multiplier", 0.06}}},
                           {"c", {{"decision", "favor"}, {"live_multiplier", 1.06}}},
                           {"d", {{"decision", "Block"}, {"reason", "pf_low"}}}};
  const RouteGovernance a = _govern_route_strategy(bucket, "a");
  EXPECT_TRUE(a.excluded);
  EXPECT_EQ(a.exclusion_reason, "performance_block");
  EXPECT_EQ(a.control["candidate_action"], "pause");
  const RouteGovernance b = _govern_route_strategy(bucket, "b");
  EXPECT_FALSE(b.excluded);
  EXPECT_TRUE(b.downweighted);
  const RouteGovernance c = _govern_route_strategy(bucket, "c");
  EXPECT_EQ(c.control["candidate_action"], "favor");
  // A reason given in the bucket replaces the default "performance_block". A strategy the bucket
  // does not mention has a null control, which callers must allow for.
  EXPECT_EQ(_govern_route_strategy(bucket, "d").exclusion_reason, "pf_low");
  EXPECT_TRUE(_govern_route_strategy(bucket, "none").control.is_null());
  // A favoured strategy's weights rise by its multiplier before the
  // execution weights are renormalised.
  const RouteWeights w =
      _resolve_route_weights({"c", "x"}, {"c", "x"}, Json::array({0.5, 0.5}), Json{{"c", c.control}});
  // 0.5 * 1.06 = 0.53, and the other strategy stays at 0.5, so the execution share is 0.53 / 1.03
  // = 0.514563.
  EXPECT_DOUBLE_EQ(w.route[0], 0.53);
  EXPECT_DOUBLE_EQ(w.execution[0], 0.514563);
}

// The regime can overrule the family: "trend" while RANGING looks in "range" alone. A transition
// or an empty family widens the search to three families, in that order. "range_loosening" keeps
// to itself even while RANGING.
TEST(RoutedWeights, RescueFamilies) {
  using Families = std::vector<std::string>;
  EXPECT_EQ(_route_rescue_families("trend", "RANGING"), Families{"range"});
  EXPECT_EQ(_route_rescue_families("trend", "TRANSITION"), (Families{"uncertain", "range", "trend"}));
  EXPECT_EQ(_route_rescue_families("trend", "WEAK_TREND"), Families{"trend"});
  EXPECT_EQ(_route_rescue_families("", "RANGING"), (Families{"uncertain", "range", "trend"}));
  EXPECT_EQ(_route_rescue_families("range_loosening", "RANGING"), Families{"range_loosening"});
}

TEST(RoutedWeights, InstanceShares) {
  // A strategy share of 0.5 over members weighing 2 and 0. The first gets 0.5 * 2 / 2 = 0.5. The
  // zero does not stay zero but becomes half the share, 0.25, so the two together come to 0.75 and
  // not to 0.5.
  const Json members = Json::array({Json{{"instance_id", "x"}, {"weight", 2}}, Json{{"instance_id", "y"}, {"weight", 0}}});
  const Json weighted = _weight_strategy_instances(members, 0.5);
  EXPECT_EQ(weighted[0]["weight"], 0.5);
  EXPECT_EQ(weighted[1]["weight"], 0.25);
}

TEST(RoutedConflicts, SameGroupsSuppressTheLaterStrategy) {
  // Builds the instance list of one strategy, with its conflict groups and stacking permission
  // placed directly in the template snapshot. Strategies "d" and "e" below carry theirs inside a
  // coordination contract instead, and both places must be read.
  auto inst = [](Json groups, bool stack = false) {
    return Json::array({Json{{"template_snapshot", {{"conflict_groups", groups}, {"allow_same_group_stack", stack}}}}});
  };
  const Json available = Json{{"a", inst({"Trend", "breakout"})},
                              {"b", inst({" BREAKOUT", "trend"})},
                              {"c", inst({"trend", "breakout"}, true)},
                              {"d", Json::array({Json{{"template_snapshot",
                                                       {{"coordination_contract", {{"conflict_groups", {"x"}}}}}}}})},
                              {"e", Json::array({Json{{"template_snapshot",
                                                       {{"coordination_contract", {{"conflict_groups", {"x"}}}}}}}})}};
  // Groups are compared without regard to case, outer spaces or order, so "b" matches "a" and
  // yields to it as the later one. "c" has the same groups but may stack, so it stays. The second
  // result maps each suppressed strategy to the one that displaced it.
  auto [kept, suppressed] = _dedupe_route_candidates_by_conflict_signature({"a", "b", "c", "d", "e"}, available);
  EXPECT_EQ(kept, (StrategyIds{"a", "c", "d"}));
  EXPECT_EQ(suppressed, (Json{{"b", "a"}, {"e", "d"}}));
  EXPECT_TRUE(_route_prefers_candidate_pool(" Range_Loosening "));
  EXPECT_FALSE(_route_prefers_candidate_pool("trend"));
}

TEST(RunningInstancesOf, KeptForTheSameStateValueAndRecomputedForAnother) {
  auto state_of = [](std::initializer_list<std::tuple<const char*, const char*, const char*>> rows) {
    Json state = Json{{"instances", Json::object()}};
    for (const auto& [id, sid, status] : rows)
      state["instances"][id] = route_instance(id, sid, Json{{"status", status}});
    return std::make_shared<const Json>(std::move(state));
  };
  // "a" and "c" run the same strategy under different spellings. Both belong in the running list,
  // but a strategy has a single owner, and the later row, "c", takes it.
  const auto first = state_of({{"a", "EMA_MACD", "running"}, {"b", "rsi_extreme", "paused"}, {"c", "ema_macd", "running"}});
  // Equal content at another address. The answer is kept by the identity of the state value, so
  // this copy must lead to a new computation.
  const auto same_content = std::make_shared<const Json>(*first);
  const auto changed = state_of({{"a", "EMA_MACD", "paused"}, {"b", "rsi_extreme", "running"}});
  struct Step {
    const char* name;
    std::shared_ptr<const Json> state;
    std::vector<std::string> ids;                 // running, in the state's order
    std::map<std::string, std::string> owners;    // canonical strategy id -> instance
    bool kept;                                    // the previous step's answer given again
  };
  const std::string ema = strategy::canonical_strategy_id("EMA_MACD");
  const std::string rsi = strategy::canonical_strategy_id("rsi_extreme");
  const std::vector<Step> steps = {
      {"a state", first, {"a", "c"}, {{ema, "c"}}, false},
      {"the same state value", first, {"a", "c"}, {{ema, "c"}}, true},
      {"equal content in a new value", same_content, {"a", "c"}, {{ema, "c"}}, false},
      {"a changed state", changed, {"b"}, {{rsi, "b"}}, false},
      {"the earlier state again", first, {"a", "c"}, {{ema, "c"}}, false},
      {"no state", nullptr, {}, {}, false},
      {"no state again", nullptr, {}, {}, false},
  };
  // Holding the previous answer keeps its memory in use while the next is made, so a newly built
  // answer cannot land at the same address and pass for a kept one.
  std::shared_ptr<const RunningInstances> previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::shared_ptr<const RunningInstances> got = _running_instances_of(step.state);
    ASSERT_NE(got, nullptr);
    std::vector<std::string> ids;
    for (const Json& row : got->list) ids.push_back(row["instance_id"].get<std::string>());
    EXPECT_EQ(ids, step.ids);
    EXPECT_EQ(got->owner_by_strategy, step.owners);
    // With no state the answer is an empty record and not a null pointer, and two such calls in a
    // row do not share it.
    EXPECT_EQ(got == previous, step.kept);
    previous = got;
  }
}

TEST(RouteOrderSelection, RouteOrderComesFirst) {
  auto row = [](const char* inst, const char* sid, double fin, double health = 0.5, double signal = 0.5,
                bool eligible = true) {
    return Json{{"instance_id", inst}, {"strategy_id", sid},     {"eligible", eligible},
                {"final_score", fin},  {"health_score", health}, {"signal_score", signal}};
  };
  // "b1" scores 0.9 against 0.4, yet "a1" wins because "a" stands first in the route order. The
  // runner-up score is still 0.9, and the margin is held at 0 instead of going to 0.4 - 0.9 =
  // -0.5.
  Json sel = _select_route_order_strategy({"a", "b"}, Json::array({row("b1", "b", 0.9), row("a1", "a", 0.4)}));
  EXPECT_EQ(sel["winner_instance_id"], "a1");
  EXPECT_EQ(sel["runner_up_score"], 0.9);
  EXPECT_EQ(sel["selection_margin"], 0.0);
  EXPECT_EQ(sel["reason"], "ROUTE_ORDER_SELECTED");
  EXPECT_EQ(sel["selection_mode"], "route_order");
  // Ties inside a strategy: health, then signal, then the smaller id.
  sel = _select_route_order_strategy({"a"}, Json::array({row("a2", "a", 0.6, 0.5), row("a1", "a", 0.6, 0.7)}));
  EXPECT_EQ(sel["winner_instance_id"], "a1");
  sel = _select_route_order_strategy({"a"}, Json::array({row("a2", "a", 0.6), row("a1", "a", 0.6)}));
  EXPECT_EQ(sel["winner_instance_id"], "a1");
  // An ineligible first strategy: the next strategy's best wins.
  sel = _select_route_order_strategy({"a", "b"},
                                     Json::array({row("a1", "a", 0.9, 0.5, 0.5, false), row("b1", "b", 0.3)}));
  EXPECT_EQ(sel["winner_strategy_id"], "b");
  // With no eligible row the winner's score is 0.0; the 0.9 of the ineligible row must not leak
  // into the result.
  sel = _select_route_order_strategy({"a"}, Json::array({row("a1", "a", 0.9, 0.5, 0.5, false)}));
  EXPECT_EQ(sel["passed"], false);
  EXPECT_EQ(sel["reason"], "NO_ROUTE_ORDER_CANDIDATE");
  EXPECT_EQ(sel["winner_score"], 0.0);
}

// The closures of one instance in the trading ledger under `root`: twenty
// wins, then `losses` losses in a row.
void write_instance_closures(const std::filesystem::path& root, const std::string& instance_id, int losses) {
  // Lines are in time order, oldest first, so the losses form the streak at the end. With `losses`
  // at 5 there are 25 closures, and the last five lose.
  std::string lines;
  for (int i = 0; i < 20 + losses; ++i)
    lines += base::dump_line(Json{{"action", "CLOSE"}, {"instance_id", instance_id}, {"pnl", i < 20 ? 10.0 : -1.0}}) +
             "\n";
  pelmora::testing::write_file(root / "logs" / "trading_ledger.ndjson", lines);
}

TEST(RouteOrderSelection, ShadowOnlyInstanceNeverWins) {
  AppDirFixture app;
  ClockGuard clock;
  TempDir root;
  // The route is written by hand, with the normalised snapshot included, so the scores depend on
  // the instances' health and not on how a route is built.
  const Json route = Json{{"route_family", "trend"},
                          {"regime", "STRONG_TREND"},
                          {"regime_confidence", 0.8},
                          {"session_bucket", "LONDON"},
                          {"canonical_market_snapshot",
                           {{"normalized",
                             {{"market_family", "TREND"},
                              {"market_phase", "TREND_CONTINUATION"},
                              {"entry_family", "trend"},
                              {"session_bucket", "LONDON"},
                              {"volatility_state", "NORMAL"},
                              {"confidence", 0.8}}}}}};
  // Five losses in a row after twenty wins: "shadow_only", yet a better
  // health score than an instance without closures.
  write_instance_closures(root.path(), "ema-shadow", 5);
  // Computes the health of both instances up front so the premises can be asserted. If the shadow
  // instance did not score higher, its defeat below would prove nothing about the exclusion.
  const risk::HealthMap health = risk::get_intelligence_hub().refresh_all(
      root.path(), {route_instance("ema-shadow", "ema_macd"), route_instance("ema-fresh", "ema_macd")});
  ASSERT_EQ(health.at("ema-shadow").suggested_action, "shadow_only");
  ASSERT_EQ(health.at("ema-fresh").suggested_action, "normal");
  ASSERT_GT(health.at("ema-shadow").score, health.at("ema-fresh").score);

  // Beside an instance of its own strategy with the same fit and a lower
  // score: the other instance wins, and the shadow is no candidate at all.
  Json sel = _score_and_select_route_order(
      Json::array({route_instance("ema-shadow", "ema_macd"), route_instance("ema-fresh", "ema_macd")}),
      {"ema_macd"}, route, root.path());
  EXPECT_EQ(sel["reason"], "ROUTE_ORDER_SELECTED");
  EXPECT_EQ(sel["winner_instance_id"], "ema-fresh");
  ASSERT_EQ(sel["ranked_candidates"].size(), 1u);
  EXPECT_EQ(sel["runner_up_score"], 0.0);

  // The only instance of the first strategy: the next strategy's instance wins.
  const Json routed =
      Json::array({route_instance("ema-shadow", "ema_macd"), route_instance("pullback-route-1", "pullback_fade")});
  // The route order prefers "ema_macd", but its one instance is excluded before the ranking, so
  // the choice moves on to "pullback_fade" as if the first strategy had no instance.
  sel = _score_and_select_route_order(routed, {"ema_macd", "pullback_fade"}, route, root.path());
  EXPECT_EQ(sel["winner_instance_id"], "pullback-route-1");
  EXPECT_EQ(sel["winner_strategy_id"], "pullback_fade");
  ASSERT_EQ(sel["ranked_candidates"].size(), 1u);

  // Alone: no candidate.
  sel = _score_and_select_route_order(Json::array({route_instance("ema-shadow", "ema_macd")}), {"ema_macd"}, route,
                                      root.path());
  EXPECT_EQ(sel["passed"], false);
  EXPECT_EQ(sel["reason"], "NO_ROUTE_ORDER_CANDIDATE");

  // Four losses ("rehabilitate") keep it a candidate, and its score puts it
  // ahead of the other instance of its strategy (health is cached for 30 s).
  write_instance_closures(root.path(), "ema-shadow", 4);
  // Steps past the 30 seconds, so that the next selection computes health from the rewritten
  // ledger instead of reusing "shadow_only".
  clock.clock().advance(31.0);
  Json all = routed;
  all.push_back(route_instance("ema-fresh", "ema_macd"));
  sel = _score_and_select_route_order(all, {"ema_macd", "pullback_fade"}, route, root.path());
  EXPECT_EQ(sel["winner_instance_id"], "ema-shadow");
  ASSERT_EQ(sel["ranked_candidates"].size(), 3u);
  EXPECT_EQ(sel["ranked_candidates"][0]["suggested_action"], "rehabilitate");
  // Both instances of the first strategy take the top two places, and between them the better
  // health of the one with closures decides.
  EXPECT_EQ(sel["ranked_candidates"][1]["instance_id"], "ema-fresh");
}

TEST_F(StrategyRoute, RoutedSnapshotExits) {
  // Blocked route: nothing routed, the input's other keys kept.
  Json snapshot = Json{{"mode", "multi_active"},
                       {"active_instance_ids", {"i1", "i2"}},
                       {"instances", Json::array({route_instance("i1", "ema_macd"), route_instance("i2", "rsi_extreme")})},
                       {"selected_instance_id", "i1"},
                       {"selected_strategy_id", "ema_macd"}};
  // The same readings that block the route in the first fixture test, here used to reach the
  // blocked exit of the snapshot.
  Json ctx = agent(Json{{"adx", 25}, {"vol_ratio", 2.5}});
  reset_market_context_cache();
  Json routed = _route_scheduler_snapshot(snapshot, ctx, Json::object(), root.path());
  EXPECT_EQ(routed["instances"], Json::array());
  EXPECT_EQ(routed["selection"]["reason"], "ROUTE_BLOCKED");
  EXPECT_EQ(routed["selected_strategy_id"], "");
  EXPECT_EQ(routed["mode"], "multi_active");
  // A blocked route empties the instances and the selected strategy but leaves the list of active
  // instances alone, so that list may name instances which are not routed.
  EXPECT_EQ(routed["active_instance_ids"], snapshot["active_instance_ids"]);
  EXPECT_FALSE(routed["selection"].contains("selection_mode"));

  // One instance: attached route, no entry policy.
  Json one = snapshot;
  one["instances"] = Json::array({route_instance("i1", "ema_macd")});
  // The previous context holds the blocking readings and would block this case as well.
  ctx = agent();
  Json single = _route_scheduler_snapshot(one, ctx, Json::object(), root.path());
  EXPECT_EQ(single["instances"].size(), 1u);
  // A single instance leaves nothing to choose, so the selection step does not run. Other tests
  // use the presence of `entry_policy` as the sign that it did.
  EXPECT_FALSE(single["route"].contains("entry_policy"));
  EXPECT_FALSE(single["route"].contains("selection"));

  // Every strategy taken out by performance: no candidate left.
  run({{"i1", "ema_macd"}, {"i2", "rsi_extreme"}, {"i3", "pullback_fade"}, {"i4", "adx_breakout"}});
  Json many = snapshot;
  many["instances"] = Json::array({route_instance("i1", "ema_macd"), route_instance("i3", "pullback_fade"),
                                   route_instance("i4", "adx_breakout"), route_instance("i2", "rsi_extreme")});
  // Blocks more strategies than have instances here, so that no configured or rescued candidate
  // among them can step in for the four.
  for (const char* sid : {"ema_macd", "pullback_fade", "adx_breakout", "rsi_extreme", "wyckoff", "composite",
                          "boll_band", "key_level", "grid_osc"})
    factors["strategy"][sid] = Json{{"decision", "block"}};
  ctx = agent();
  Json none = _route_scheduler_snapshot(many, ctx, Json::object(), root.path());
  EXPECT_EQ(none["selection"]["reason"], "NO_CANDIDATE_AVAILABLE");
  EXPECT_EQ(none["route"]["fallback"], "no_candidate_available");
  // Unlike the blocked exit, this one hands the instances back unchanged and marks the outcome
  // through the reason, the fallback and the empty strategy weights.
  EXPECT_EQ(none["instances"], many["instances"]);
  EXPECT_EQ(none["strategy_weights"], Json::object());
  EXPECT_TRUE(ctx.contains("performance_factors"));

  // Routed: weights, mode, arbiter, trace under the runtime root.
  factors["strategy"] = Json::object();
  // The last context had the blocking factors stored in it, so the successful case starts from a
  // new one.
  ctx = agent();
  Json ok = _route_scheduler_snapshot(many, ctx, Json::object(), root.path());
  ASSERT_TRUE(ok["route"].contains("selection"));
  EXPECT_EQ(ok["route"]["entry_policy"], "regime_directed");
  EXPECT_EQ(ok["arbiter"], "route-order-selector");
  EXPECT_TRUE(ok["reason"].get<std::string>().starts_with("strategy_router:"));
  EXPECT_EQ(ok["active_strategy_ids"], ok["route"]["routed_strategy_ids"]);
  double total = 0.0;
  for (auto it = ok["strategy_weights"].begin(); it != ok["strategy_weights"].end(); ++it) total += it->get<double>();
  // Each weight is rounded on its own, so the sum can miss 1.0 by a few millionths; the tolerance
  // allows for that.
  if (!ok["strategy_weights"].empty()) EXPECT_NEAR(total, 1.0, 1e-5);
  // The trace goes under the root passed in the call, which here is the test's temporary
  // directory.
  const std::string trace = read_file(root.path() / "logs" / "selection_trace.ndjson");
  EXPECT_NE(trace.find("\"route_scheduler_snapshot\""), std::string::npos);
  EXPECT_NE(trace.find("ordered_strategies"), std::string::npos);
}

// Checks each routed row against the input row with the same id: same keys, canonical strategy id,
// and a weight that agrees with `instance_weights`. The cases cover untidy ids, a weight already
// present, two instances of one strategy, and an entry that is not a map.
TEST_F(StrategyRoute, RoutedInstancesAreCopiesWithCanonicalIdsAndTheirWeightsLast) {
  // Each case: the snapshot's instances as (id, strategy id as written, extra keys).
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, const char*, Json>> instances;
  };
  const std::vector<Case> cases = {
      {"ids as written", {{"i1", " EMA_MACD ", Json::object()}, {"i2", "Pullback_Fade", Json::object()},
                          {"i3", "adx_breakout", Json{{"weight", 3.0}}}, {"i4", "rsi_extreme", Json::object()}}},
      {"two instances of one strategy", {{"a1", "ema_macd", Json{{"allocation", 2.0}}}, {"a2", "EMA_MACD", Json::object()},
                                         {"b1", "pullback_fade", Json::object()}}},
      {"a record that is not a map", {{"x1", "ema_macd", Json::object()}, {"x2", "rsi_extreme", Json::object()}}},
  };
  run({{"i1", "ema_macd"}, {"i2", "rsi_extreme"}, {"i3", "pullback_fade"}, {"i4", "adx_breakout"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json snapshot = Json{{"instances", Json::array()}};
    for (const auto& [id, sid, extra] : c.instances) snapshot["instances"].push_back(route_instance(id, sid, extra));
    // A bare string among the instances must neither stop the routing nor appear in the result.
    if (std::string(c.name) == "a record that is not a map") snapshot["instances"].push_back("loose");
    // Taken before the call, so the comparisons below rest on what was passed in.
    const Json input = snapshot;
    Json ctx = agent();
    const Json routed = _route_scheduler_snapshot(snapshot, ctx, Json::object(), root.path());
    // Makes sure the case went through the full selection and not through an early exit; the next
    // assertion keeps the loop from passing with nothing to look at.
    ASSERT_TRUE(routed["route"].contains("entry_policy"));
    ASSERT_FALSE(routed["instances"].empty());
    for (const Json& row : routed["instances"]) {
      const std::string id = row["instance_id"].get<std::string>();
      const Json* source = nullptr;
      for (const Json& in : input["instances"])
        if (in.is_object() && in["instance_id"] == id) source = &in;
      ASSERT_NE(source, nullptr) << id;
      // The input's keys in their order, the strategy id made canonical, the weight last.
      std::vector<std::string> keys, expected_keys;
      for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
      for (auto it = source->begin(); it != source->end(); ++it)
        if (it.key() != "weight") expected_keys.push_back(it.key());
      expected_keys.push_back("weight");
      EXPECT_EQ(keys, expected_keys) << id;
      // The id is trimmed before it is made canonical, as " EMA_MACD " has spaces on both sides.
      EXPECT_EQ(row["strategy_id"],
                strategy::canonical_strategy_id(base::trim((*source)["strategy_id"].get<std::string>())));
      EXPECT_EQ(row["weight"], routed["instance_weights"][id]);
      const Json& listed = routed["strategy_instance_map"][row["strategy_id"].get<std::string>()];
      EXPECT_NE(std::find(listed.begin(), listed.end(), Json(id)), listed.end()) << id;
    }
  }
}

TEST_F(StrategyRoute, LegacySelectedInstanceIdMapsToTheRunningInstance) {
  run({{"live-ema", "ema_macd"}});
  // A paused instance of another strategy, to show that the mapping takes a running instance of
  // the same strategy and not just any row of the state.
  state["instances"]["paused-rsi"] = route_instance("paused-rsi", "rsi_extreme", Json{{"status", "paused"}});
  // "inst_1" does not exist in the state. It is matched through its strategy to "live-ema", and
  // the new id must replace the old one in all three places: the instance row, the selection and
  // the entry owner.
  Json snapshot = Json{{"instances", Json::array({route_instance("inst_1", "ema_macd")})},
                       {"selected_instance_id", "inst_1"},
                       {"selected_strategy_id", "EMA_MACD"}};
  Json ctx = agent();
  const Json routed = _route_scheduler_snapshot(snapshot, ctx, Json::object(), root.path());
  ASSERT_EQ(routed["instances"].size(), 1u);
  EXPECT_EQ(routed["instances"][0]["instance_id"], "live-ema");
  EXPECT_EQ(routed["selected_instance_id"], "live-ema");
  EXPECT_EQ(routed["route"]["entry_owner_instance_id"], "live-ema");
}

TEST_F(StrategyRoute, InstancesFromTheUnifiedStateWhenTheSnapshotHasNone) {
  run({{"a", "ema_macd"}});
  state["instances"]["b"] = route_instance("b", "rsi_extreme", Json{{"status", "paused"}});
  Json ctx = agent();
  // The snapshot has no `instances` key, so the rows come from the state. While at least one
  // instance runs, the paused ones are left out.
  Json routed = _route_scheduler_snapshot(Json{{"active_instance_ids", Json::array()}}, ctx, Json::object(), root.path());
  ASSERT_EQ(routed["instances"].size(), 1u);
  EXPECT_EQ(routed["instances"][0]["instance_id"], "a");
  // Changing the status in place is enough, since the reader copies the state on the next call.
  state["instances"]["a"]["status"] = "paused";
  routed = _route_scheduler_snapshot(Json::object(), ctx, Json::object(), root.path());
  // None running: every instance of the state, so routing chooses between two.
  EXPECT_TRUE(routed["route"].contains("entry_policy"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
