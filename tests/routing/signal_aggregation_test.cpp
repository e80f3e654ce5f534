/*
 * Tests how the signals of several strategy instances are merged into one aggregated signal and an
 * intent that records the reasons. The fixture swaps in an accepting arbitrator and a health
 * source, fixes the clock, and its `run` feeds signals, a scheduler snapshot and an agent policy
 * to `_aggregate_instance_signals`. That call also writes the entry owner and selection back into
 * the snapshot's route, so tests check the signal, the intent and the stored snapshot side by
 * side. The arbitrator's failure count lives outside the fixture and is reset before each test. A
 * last test pins down a property of the decimal rounding.
 */
#include "routing/signal_aggregation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "routing/market_context_cache.hpp"
#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The id is suffixed with the instance while `_base_signal_id` holds it without the suffix; the
// aggregated id is built from the latter. The strategy id is stored twice, under the internal and
// the public key, with the same value.
Json sig(const std::string& iid, const std::string& strategy, const std::string& action, const std::string& side,
         double confidence, double weight) {
  return Json{{"signal_id", "sig-" + iid + "__" + iid},
              {"_base_signal_id", "sig-" + iid},
              {"_instance_id", iid},
              {"_sig_strategy_id", strategy},
              {"strategy_id", strategy},
              {"action", action},
              {"side", side},
              {"instance_weight", weight},
              {"trace", {{"confidence", confidence}, {"evidence", Json::array()}}}};
}

// Accepts every entry with its planned volume.
Json accept_all(const Json& payload, const std::string& regime, const risk::ArbitrationOptions& options) {
  // The payload's `_instance_id` comes back as `strategy_instance_id`, and `_original` is returned
  // untouched. A replacement arbitrator in a test has to answer with the same keys.
  Json accepted = Json::array();
  for (const auto& e : payload)
    accepted.push_back(Json{{"strategy_id", e["strategy_id"]},
                            {"strategy_instance_id", e["_instance_id"]},
                            {"volume_plan", 0.01},
                            {"_original", e["_original"]}});
  return Json{{"accepted", accepted},
              {"rejected", Json::array()},
              {"meta", {{"regime", regime}, {"route_family", options.route_family}}}};
}

// Holds the collaborators and the inputs of one aggregation. A test changes `services` or `health`
// first and then calls `run`, as often as it needs.
class Aggregation : public ::testing::Test {
 protected:
  // The failure count outlives a test, so without the reset a streak from one test would shift the
  // counts and the critical log line of another. The health lambda reads the `health` member when
  // it is called, so a test may fill the map after this set-up.
  void SetUp() override {
    reset_signal_arbitrator_failures();
    services = default_aggregation_services();
    services.arbitrate = accept_all;
    services.refresh_health = [this](const fs::path&, const std::vector<Json>&) { return health; };
  }
  // Policy entry policy and min confidence; the session's override decides
  // the effective minimum.
  Json agent(const std::string& policy, double min_confidence = 0.7) {
    // This minimum is the policy's own, 0.7 by default, and is higher than the session override of
    // 0.62 that `routed` supplies.
    return Json{{"decision_policy", {{"execution", {{"entry_policy", policy}, {"min_confidence", min_confidence}}}}}};
  }
  // Adds the default session policy only where the route brings none, so a test can replace it
  // whole. A replacement must then give its own `min_confidence_override`.
  Json routed(Json route) {
    if (!route.contains("session_current_policy"))
      route["session_current_policy"] = Json{{"entry_mode", "normal"}, {"min_confidence_override", 0.62}};
    return Json{{"route", route}, {"instances", Json::array()}};
  }
  // The snapshot and the agent context are moved into members because the aggregation changes the
  // route in place, and tests read it back afterwards through `last_snapshot`. A second `run`
  // overwrites both. Without `with_root` the root path is empty; tests that rely on files in the
  // app directory or on health records ask for the root.
  std::pair<Json, Json> run(const Json& signals, Json snapshot, Json agent_context, bool with_root = false) {
    last_snapshot = std::move(snapshot);
    last_agent = std::move(agent_context);
    return _aggregate_instance_signals(signals, last_snapshot, last_agent, with_root ? app.app_dir() : fs::path(),
                                       services);
  }
  std::string daemon_log() { return testing::read_file(core::get_logs_dir() / "gold_trader.daemon.log"); }

  testing::AppDirFixture app;
  // Freezes the time, which shows up in generated ids as 1800000000.
  testing::ClockGuard clock;
  AggregationServices services;
  risk::HealthMap health;
  Json last_snapshot;
  Json last_agent;
};

// No signals means a held result with its own reason, and no side effects even though a root is
// given: the trace hook isn't called and the daemon log is not even created. The hook counts
// through a reference to a local, which is fine because it is only used inside this test.
TEST_F(Aggregation, EmptyInputHoldsAndWritesNothing) {
  int traced = 0;
  services.trace_selection_state = [&traced](const fs::path&, std::string_view, const Json&, const Json&,
                                             const Json&) { ++traced; };
  auto [signals, intent] = run(Json::array(), routed(Json::object()), agent("regime_directed"), true);
  EXPECT_EQ(traced, 0);
  ASSERT_EQ(signals.size(), 1u);
  // With no instance signal to take an id from, the id is made of a fixed prefix and the frozen
  // clock.
  EXPECT_EQ(signals[0]["signal_id"], "empty_scheduler_1800000000");
  EXPECT_EQ(signals[0]["reject_reason"], "EMPTY_SCHEDULER_SNAPSHOT");
  EXPECT_EQ(signals[0]["trace"]["risk_flags"], Json::array({"SCHEDULER_EMPTY"}));
  EXPECT_EQ(intent.size(), 8u);
  EXPECT_EQ(intent["blocked_reasons"], Json::array({"EMPTY_SCHEDULER_SNAPSHOT"}));
  EXPECT_FALSE(fs::exists(app.app_dir() / "logs" / "gold_trader.daemon.log"));
}

TEST_F(Aggregation, LoneInstanceOnATrendRouteOpens) {
  // Routing's single-instance exit carries no selection: the compatible
  // candidate names the owner instead of leaving the entry unowned.
  const Json route = {
      {"route_family", "trend"}, {"regime", "WEAK_TREND"}, {"compatible_candidate_strategy_ids", {"ema_macd"}}};
  auto [signals, intent] =
      run(Json::array({sig("a", "ema_macd", "OPEN", "BUY", 0.75, 1.0)}), routed(route), agent("regime_directed"));
  EXPECT_EQ(signals[0]["action"], "OPEN");
  EXPECT_EQ(signals[0]["side"], "BUY");
  EXPECT_EQ(signals[0]["signal_id"], "sig-a__a");  // one signal: the id stays
  EXPECT_EQ(intent["selection_mode"], "route_order");
  EXPECT_EQ(intent["entry_owner_instance_id"], "a");
  EXPECT_EQ(intent["entry_owner_strategy_id"], "ema_macd");
  // The owner is written back to the route too, but no selection is invented for a route that had
  // none.
  EXPECT_EQ(last_snapshot["route"]["entry_owner_instance_id"], "a");
  EXPECT_FALSE(last_snapshot["route"].contains("selection"));
}

TEST_F(Aggregation, InstanceWordsReadInAnyCaseButUntrimmed) {
  // The instance signal's action and side count in any case; a word with
  // blanks around it is no word, and the entry holds.
  struct Case {
    const char* action;
    const char* side;
    const char* want_action;
    const char* want_side;
    const char* want_raw_action;
  };
  // The raw action is upper-cased but keeps its blanks, so " OPEN" is recorded as it came while
  // the effective action is HOLD. An empty action is recorded as HOLD. A bad side alone is enough
  // to hold: "BUY " leaves the raw action at OPEN.
  const Case cases[] = {
      {"OPEN", "BUY", "OPEN", "BUY", "OPEN"},   {"open", "buy", "OPEN", "BUY", "OPEN"},
      {"Open", "sell", "OPEN", "SELL", "OPEN"}, {" OPEN", "BUY", "HOLD", "NONE", " OPEN"},
      {"OPEN", "BUY ", "HOLD", "NONE", "OPEN"}, {"", "BUY", "HOLD", "NONE", "HOLD"},
  };
  const Json route = {
      {"route_family", "trend"}, {"regime", "WEAK_TREND"}, {"compatible_candidate_strategy_ids", {"ema_macd"}}};
  for (const Case& c : cases) {
    auto [signals, intent] = run(Json::array({sig("a", "ema_macd", c.action, c.side, 0.75, 1.0)}), routed(route),
                                 agent("regime_directed"));
    const std::string label = std::string("'") + c.action + "' '" + c.side + "'";
    EXPECT_EQ(signals[0]["action"], c.want_action) << label;
    EXPECT_EQ(signals[0]["side"], c.want_side) << label;
    EXPECT_EQ(signals[0]["_raw_action"], c.want_raw_action) << label;
    EXPECT_EQ(intent["action"], c.want_action) << label;
  }
}

// The selection says route order but names no winner. The open signal of a is then not taken,
// although the route lists a as both selected and owner: a missing winner means nobody was chosen,
// and the stale names must not survive.
TEST_F(Aggregation, RouteOrderWithoutWinnerHolds) {
  const Json route = {{"route_family", "trend"},
                      {"compatible_candidate_strategy_ids", {"ema_macd"}},
                      {"selected_instance_id", "a"},
                      {"entry_owner_instance_id", "a"},
                      {"selection", {{"selection_mode", "route_order"}}}};
  auto [signals, intent] =
      run(Json::array({sig("a", "ema_macd", "OPEN", "BUY", 0.75, 1.0)}), routed(route), agent("regime_directed"));
  EXPECT_EQ(signals[0]["action"], "HOLD");
  EXPECT_EQ(signals[0]["reject_reason"], "AGGREGATED_HOLD_NO_SELECTED_ENTRY");
  EXPECT_EQ(intent["selected_instance_id"], "");
  EXPECT_EQ(intent["selected_strategy_id"], "");
  EXPECT_EQ(intent["entry_owner_instance_id"], "");
  EXPECT_EQ(intent["execution_decision"]["decision_source"], "route_order_selection");
  // The snapshot's route is cleared to empty strings rather than losing its keys, so a later
  // reader finds the fields present and blank.
  for (const char* key : {"selected_instance_id", "entry_owner_instance_id", "entry_owner_strategy_id"})
    EXPECT_EQ(last_snapshot["route"][key], "") << key;
  EXPECT_EQ(intent["selection"]["reason"], "AGGREGATED_HOLD_NO_SELECTED_ENTRY");
}

// An open position of the same strategy blocks a new entry under the two policies that allow a
// single entry, and not under the health-weighted vote. The position is stored as "wyckoff_v1" and
// the signal says "wyckoff", so the match has to look past the version suffix.
TEST_F(Aggregation, SingleEntryDuplicateBlockByPolicy) {
  fs::create_directories(app.app_dir() / "data");
  testing::write_file(app.app_dir() / "data" / "runtime_open_guard.json",
                      R"({"positions_all": [{"ticket": 7, "strategy_id": "wyckoff_v1"}]})");
  for (const char* policy : {"regime_directed", "selected_strategy_only", "health_weighted_vote"}) {
    SCOPED_TRACE(policy);
    const Json route = {{"route_family", "uncertain"}, {"compatible_candidate_strategy_ids", {"wyckoff"}}};
    // The root is needed here: the guard file with the open position lies in its data directory.
    auto [signals, intent] =
        run(Json::array({sig("w", "wyckoff", "OPEN", "BUY", 0.8, 1.0)}), routed(route), agent(policy), true);
    const std::string reason = intent["contributors"][0]["reason"];
    if (std::string(policy) == "health_weighted_vote")
      EXPECT_EQ(reason, "");
    else
      EXPECT_EQ(reason, "SINGLE_ENTRY_DUPLICATE_STRATEGY_BLOCK:wyckoff");
  }
}

// In this subtype the trend strategy is held while the mean-reverting one passes, both with the
// same confidence and weight, so the gate alone decides that m wins. The subtype is given in lower
// case and reported in upper case, and the number of blocked signals is recorded.
TEST_F(Aggregation, SessionNoiseGateHoldsTrendStyles) {
  const Json route = {{"route_family", "uncertain"},
                      {"regime_subtype", "asia_noise"},
                      {"compatible_candidate_strategy_ids", {"rsi_extreme", "ema_macd"}}};
  auto [signals, intent] = run(
      Json::array({sig("t", "ema_macd", "OPEN", "BUY", 0.8, 0.5), sig("m", "rsi_extreme", "OPEN", "BUY", 0.8, 0.5)}),
      routed(route), agent("regime_directed"));
  EXPECT_EQ(intent["contributors"][0]["reason"], "SESSION_NOISE_GATE:ASIA_NOISE:trend_not_allowed");
  EXPECT_EQ(intent["contributors"][1]["reason"], "");
  EXPECT_EQ(intent["signal_arbitrator"]["session_noise_gate"], (Json{{"subtype", "ASIA_NOISE"}, {"blocked", 1}}));
  EXPECT_EQ(signals[0]["_instance_id"], "m");
  EXPECT_EQ(signals[0]["action"], "OPEN");
}

// The route's owner a is compatible but only holds, so ownership passes to b, which has an open
// signal. The result takes over b's side as well, and the intent records why the owner changed.
TEST_F(Aggregation, OwnerFailsOverToTheStrongestOpen) {
  const Json route = {{"route_family", "uncertain"},
                      {"compatible_candidate_strategy_ids", {"rsi_extreme", "boll_band"}},
                      {"entry_owner_instance_id", "a"},
                      {"entry_owner_strategy_id", "rsi_extreme"}};
  auto [signals, intent] = run(
      Json::array({sig("a", "rsi_extreme", "HOLD", "NONE", 0.0, 0.5), sig("b", "boll_band", "OPEN", "SELL", 0.8, 0.5)}),
      routed(route), agent("regime_directed"));
  EXPECT_EQ(intent["entry_failover_reason"], "ENTRY_OWNER_CRASH_FAILOVER");
  EXPECT_EQ(intent["entry_owner_instance_id"], "b");
  EXPECT_EQ(signals[0]["_instance_id"], "b");
  EXPECT_EQ(signals[0]["action"], "OPEN");
  EXPECT_EQ(signals[0]["side"], "SELL");
}

// Three single-signal votes around the thresholds. A weight of 0.1 is below the eligible floor of
// 0.18 and holds even at confidence 0.9. A confidence of 0.65 is under the policy's 0.7 but above
// the session's 0.62, and opens at market. At 0.6 it just misses 0.62 and opens as a probe with a
// reduced size.
TEST_F(Aggregation, HoldDecisions) {
  struct Case {
    const char* name;
    Json signal;
    double min_confidence;
    std::string action;
    std::string reason;
    std::string materialized;
  } cases[] = {
      {"eligible weight under the floor", sig("a", "rsi_extreme", "OPEN", "BUY", 0.9, 0.1), 0.7, "HOLD",
       "AGGREGATED_HOLD_LOW_ELIGIBLE_WEIGHT", "BLOCKED"},
      {"low net score lifted at 0.65", sig("a", "rsi_extreme", "OPEN", "BUY", 0.65, 0.5), 0.7, "OPEN", "",
       "OPEN_MARKET"},
      {"near threshold probes", sig("a", "rsi_extreme", "OPEN", "BUY", 0.6, 0.5), 0.7, "OPEN", "", "OPEN_PROBE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [signals, intent] = run(Json::array({c.signal}), routed(Json{{"route_family", "uncertain"}}),
                                 agent("any_actionable", c.min_confidence));
    const Json& s = signals[0];
    EXPECT_EQ(s["action"], c.action);
    EXPECT_EQ(s.value("reject_reason", ""), c.reason);
    EXPECT_EQ(s["materialized_action"], c.materialized);
    EXPECT_EQ(intent["selected_reason"], c.reason);
    // A hold reason is repeated in the signal, the intent, the end of the blocked reasons and the
    // selection, and these must agree. An open leaves `selected_reason` empty.
    if (!c.reason.empty()) {
      EXPECT_EQ(intent["blocked_reasons"].back(), c.reason);
      EXPECT_EQ(intent["selection"]["reason"], c.reason);
    }
    // The probe is scaled down to 0.6 of the entry size; the other cases are not checked for a
    // scale.
    if (c.materialized == "OPEN_PROBE") EXPECT_EQ(s["entry_size_scale"], 0.6);
    EXPECT_EQ(intent["eligible_weight_floor"], 0.18);
    EXPECT_EQ(intent["voting_weights"], Json::object());
    EXPECT_EQ(intent["per_instance_health"], Json::object());
  }
  // The one eligible buy at 0.7 and weight 0.4: raw 0.28, net 0.7.
  auto [signals, intent] = run(Json::array({sig("a", "rsi_extreme", "OPEN", "BUY", 0.7, 0.4)}),
                               routed(Json{{"route_family", "uncertain"}}), agent("any_actionable"));
  EXPECT_EQ(intent["raw_net_score"], 0.28);
  // The net score divides the raw score by the eligible weight, 0.28 / 0.4 = 0.7, so the weight of
  // a lone voter cancels out and its confidence remains.
  EXPECT_EQ(intent["net_score"], 0.7);
  EXPECT_EQ(intent["confidence"], 0.7);
  EXPECT_EQ(signals[0]["trace"]["aggregation"]["net_score"], 0.7);
}

// The session bias is added to each contributor in full, not scaled by its weight of 0.3: three
// holds give 3 x 0.12 = 0.36. With no eligible signal there is no division by weight, so net
// equals raw. The view leans to BUY, yet the result holds, since a bias alone is no opportunity.
TEST_F(Aggregation, SessionBiasCountsForHoldsToo) {
  Json route = {{"route_family", "uncertain"},
                {"session_current_policy", {{"soft_score_bias", 0.12}, {"min_confidence_override", 0.62}}}};
  auto [signals, intent] =
      run(Json::array({sig("a", "rsi_extreme", "HOLD", "NONE", 0, 0.3), sig("b", "boll_band", "HOLD", "NONE", 0, 0.3),
                       sig("c", "key_level", "HOLD", "NONE", 0, 0.3)}),
          routed(route), agent("any_actionable"));
  EXPECT_EQ(intent["contributors"][0]["signed_score"], 0.12);
  EXPECT_EQ(intent["raw_net_score"], 0.36);
  EXPECT_EQ(intent["net_score"], 0.36);
  EXPECT_EQ(intent["aggregated_opportunity"]["directional_view"], "BUY");
  EXPECT_EQ(signals[0]["reject_reason"], "AGGREGATED_HOLD_NO_ELIGIBLE_OPPORTUNITY");
}

// One health record is reused for several instances; the map stores copies, so a keeps its 60
// after the score is changed to 40 for b and c. The first run sets a buy against a sell, the
// second has three buys.
TEST_F(Aggregation, CorrelationAdjustments) {
  risk::InstanceHealth h;
  h.score = 60;
  health["a"] = h;
  h.score = 40;
  health["b"] = h;
  health["c"] = h;
  auto [d_signals, divergent] = run(
      Json::array({sig("a", "rsi_extreme", "OPEN", "BUY", 0.8, 0.5), sig("b", "boll_band", "OPEN", "SELL", 0.6, 0.5)}),
      routed(Json{{"route_family", "uncertain"}}), agent("any_actionable"), true);
  // Opposite directions cut confidence and volume and lengthen the cooldown. The confidence factor
  // of 0.6 also goes into the net score.
  EXPECT_EQ(divergent["correlation"]["consensus"], "DIVERGENT");
  EXPECT_EQ(divergent["correlation"]["confidence_adjustment"], 0.6);
  EXPECT_EQ(divergent["correlation"]["volume_adjustment"], 0.4);
  EXPECT_EQ(divergent["correlation"]["cooldown_adjustment_sec"], 120);
  EXPECT_EQ(divergent["net_score"], 0.06);  // (0.4 - 0.3) / 1.0 x 0.6
  EXPECT_EQ(divergent["per_instance_health"]["a"]["score"], 60.0);

  auto [a_signals, aligned] =
      run(Json::array({sig("a", "rsi_extreme", "OPEN", "BUY", 0.8, 0.3), sig("b", "boll_band", "OPEN", "BUY", 0.8, 0.3),
                       sig("c", "key_level", "OPEN", "BUY", 0.8, 0.3)}),
          routed(Json{{"route_family", "uncertain"}}), agent("any_actionable"), true);
  // Agreement of all three works the other way: the volume factor rises above 1 and the cooldown
  // becomes shorter, hence the negative seconds.
  EXPECT_EQ(aligned["correlation"]["consensus"], "ALIGNED_BUY");
  EXPECT_EQ(aligned["correlation"]["volume_adjustment"], 1.15);
  EXPECT_EQ(aligned["correlation"]["cooldown_adjustment_sec"], -30);
}

// Both instances have a health score of 80, but the suggested action takes a's vote away. `h` is
// changed only after b got its copy, so b is unaffected. The votes are normalised over what is
// left, 0.0 and 1.0, while the contributor still reports its configured weight of 0.5.
TEST_F(Aggregation, HealthVoteZeroWeightHoldsTheOpen) {
  risk::InstanceHealth h;
  h.score = 80;
  health["b"] = h;
  h.suggested_action = "shadow_only";
  health["a"] = h;
  auto [signals, intent] = run(
      Json::array({sig("a", "rsi_extreme", "OPEN", "BUY", 0.8, 0.5), sig("b", "boll_band", "OPEN", "BUY", 0.8, 0.5)}),
      routed(Json{{"route_family", "uncertain"}}), agent("health_weighted_vote"), true);
  EXPECT_EQ(intent["contributors"][0]["reason"], "HEALTH_VOTE_ZERO_WEIGHT");
  EXPECT_EQ(intent["contributors"][0]["weight"], 0.5);
  EXPECT_EQ(intent["voting_weights"], (Json{{"a", 0.0}, {"b", 1.0}}));
  EXPECT_EQ(signals[0]["_instance_id"], "b");
}

// The composite signal arrives held, with the action and side it first wanted kept under the raw
// keys. When nothing else can open, the "range" family restores them; "range_loosening" must not,
// so the family has to match exactly and not by prefix.
TEST_F(Aggregation, CompositeFallbackInRangeOnly) {
  Json held = sig("c", "composite", "HOLD", "NONE", 0.7, 0.5);
  held["reject_reason"] = "SOMETHING";
  held["_raw_action"] = "OPEN";
  held["_raw_side"] = "BUY";
  for (const char* family : {"range", "range_loosening"}) {
    SCOPED_TRACE(family);
    auto [signals, intent] = run(Json::array({sig("r", "rsi_extreme", "HOLD", "NONE", 0.0, 0.5), held}),
                                 routed(Json{{"route_family", family}}), agent("any_actionable"));
    const Json& s = signals[0];
    if (std::string(family) == "range") {
      EXPECT_EQ(s["_instance_id"], "c");
      EXPECT_EQ(s["action"], "OPEN");
      EXPECT_EQ(s["side"], "BUY");
      EXPECT_EQ(s["materialized_action"], "OPEN");
      EXPECT_EQ(s["materialized_reason"], "COMPOSITE_FALLBACK_OPEN");
      EXPECT_EQ(s["fallback_reason"], "COMPOSITE_FALLBACK_OPEN");
      // The restored open must lose the old reject reason, otherwise the signal would say both
      // open and rejected.
      EXPECT_FALSE(s.contains("reject_reason"));
      EXPECT_EQ(intent["entry_owner_instance_id"], "c");
      // The confidence is the composite signal's own 0.7, since the vote itself found nothing to
      // be confident about.
      EXPECT_EQ(intent["confidence"], 0.7);
      EXPECT_EQ(intent["aggregated_materialized_opportunity"]["materialized_action"], "NO_SETUP");
      // The signal's opportunity maps still describe the vote that held.
      EXPECT_EQ(s["opportunity"], intent["aggregated_opportunity"]);
      EXPECT_EQ(s["materialized_opportunity"], intent["aggregated_materialized_opportunity"]);
    } else {
      EXPECT_EQ(s["action"], "HOLD");
      EXPECT_EQ(s["reject_reason"], "AGGREGATED_HOLD_NO_ELIGIBLE_OPPORTUNITY");
    }
  }
}

// A throwing arbitrator must not let an entry through: every open is held, and the failure is
// counted and logged. The compatible signal is held for the same reason as the incompatible one,
// which shows that the failure overrides the ordinary gates.
TEST_F(Aggregation, ArbitratorFailuresFailClosedAndCount) {
  services.arbitrate = [](const Json&, const std::string&, const risk::ArbitrationOptions&) -> Json {
    throw std::runtime_error("boom");
  };
  const Json route = {{"route_family", "uncertain"}, {"compatible_candidate_strategy_ids", {"rsi_extreme"}}};
  const Json signals_in =
      Json::array({sig("a", "rsi_extreme", "OPEN", "BUY", 0.9, 0.5), sig("b", "boll_band", "OPEN", "BUY", 0.9, 0.5)});
  // The set-up starts the count at zero, so after each run it equals the cycle number.
  for (int cycle = 1; cycle <= 3; ++cycle) {
    auto [signals, intent] = run(signals_in, routed(route), agent("regime_directed"));
    EXPECT_EQ(signals[0]["action"], "HOLD");
    for (const auto& c : intent["contributors"]) EXPECT_EQ(c["reason"], "SIGNAL_ARBITRATOR_FAILURE_CLOSED");
    EXPECT_EQ(intent["signal_arbitrator"], Json::object());
    EXPECT_EQ(signal_arbitrator_failure_count(), cycle);
  }
  // The three escaped bytes are a long dash in UTF-8. The space after them matters, because a hex
  // escape would swallow any hex digit that followed it.
  const std::vector<std::string> lines = base::split(daemon_log(), '\n');
  int errors = 0;
  int criticals = 0;
  for (const auto& l : lines) {
    if (l.find("[ERROR] [REGIME_GATE] signal_arbitrator failed: boom \xE2\x80\x94 forcing HOLD on 2 signals") !=
        std::string::npos)
      ++errors;
    if (l.find("[CRITICAL] [REGIME_GATE] FAILED 3 consecutive times") != std::string::npos) ++criticals;
  }
  // Each failure logs one error, but the critical line appears once, at the third failure in a
  // row.
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(criticals, 1);

  // One success is enough to end the streak: the count returns to zero and the same signals open
  // again.
  services.arbitrate = accept_all;
  auto [signals, intent] = run(signals_in, routed(route), agent("regime_directed"));
  EXPECT_EQ(signal_arbitrator_failure_count(), 0);
  EXPECT_EQ(signals[0]["action"], "OPEN");
}

// The aggregated id is the winner's base id plus eight hex digits of a hash over the instance ids.
// The signals come in the order b, a, c but the hash is over "a|b|c", so the order of arrival
// doesn't change the id.
TEST_F(Aggregation, AggregatedIdentity) {
  auto [signals, intent] = run(
      Json::array({sig("b", "rsi_extreme", "OPEN", "BUY", 0.8, 0.3), sig("a", "boll_band", "HOLD", "NONE", 0.0, 0.3),
                   sig("c", "key_level", "HOLD", "NONE", 0.0, 0.3)}),
      routed(Json{{"route_family", "uncertain"}}), agent("any_actionable"));
  const std::string want = "sig-b__agg_" + base::sha1_hex("a|b|c").substr(0, 8);
  EXPECT_EQ(signals[0]["signal_id"], want);
  EXPECT_EQ(intent["selected_instance_id"], "b");
  EXPECT_EQ(intent["entry_owner_instance_id"], "b");
  EXPECT_EQ(last_snapshot["route"]["entry_owner_instance_id"], "b");
  EXPECT_EQ(intent["selection"]["winner_instance_id"], "b");
  // Recorded from the winner the selection had before this cycle's write-back.
  EXPECT_EQ(intent["selection"]["candidate_pool_winner_instance_id"], "");
  EXPECT_EQ(intent["selection"]["selection_mode"], "candidate_pool");
  // Three instances contribute, yet only one signal is dispatched; the holds are kept as
  // contributors in both the intent and the trace.
  EXPECT_EQ(intent["dispatch_count"], 1);
  EXPECT_EQ(intent["contributors"].size(), 3u);
  EXPECT_EQ(signals[0]["trace"]["aggregation"]["contributors"].size(), 3u);

  // Without any id of its own, the winner's base falls back to "sig_" and the frozen clock.
  Json bare = sig("z", "rsi_extreme", "OPEN", "BUY", 0.8, 0.3);
  bare.erase("signal_id");
  bare.erase("_base_signal_id");
  auto [one, one_intent] = run(Json::array({bare, sig("y", "boll_band", "HOLD", "NONE", 0, 0.3)}),
                               routed(Json{{"route_family", "uncertain"}}), agent("any_actionable"));
  // Only the prefix is compared: `rfind` with position 0 returns 0 exactly when the text starts
  // with it.
  EXPECT_EQ(one[0]["signal_id"].get<std::string>().rfind("sig_1800000000__agg_", 0), 0u);
}

// The route pairs instance a with ema_macd, but a's signal comes from rsi_extreme. The instance
// decides, and the strategy is corrected in the intent and in the route. Both strategies are
// compatible, so the correction comes from the mismatch and not from a filter.
TEST_F(Aggregation, OwnerStrategyRealignedToItsInstance) {
  const Json route = {{"route_family", "uncertain"},
                      {"compatible_candidate_strategy_ids", {"rsi_extreme", "ema_macd"}},
                      {"entry_owner_instance_id", "a"},
                      {"entry_owner_strategy_id", "ema_macd"}};
  auto [signals, intent] = run(Json::array({sig("a", "rsi_extreme", "OPEN", "BUY", 0.8, 0.5)}), routed(route),
                               agent("selected_strategy_only"));
  EXPECT_EQ(intent["selected_strategy_id"], "rsi_extreme");
  EXPECT_EQ(intent["entry_owner_strategy_id"], "rsi_extreme");
  EXPECT_EQ(last_snapshot["route"]["entry_owner_strategy_id"], "rsi_extreme");
  const Json& evidence = signals[0]["trace"]["evidence"];
  // The correction leaves a mark in the evidence, so a changed owner strategy can be traced later.
  EXPECT_NE(std::find(evidence.begin(), evidence.end(), Json("selected_strategy_instance_realigned")), evidence.end());
}

// Both signals are equal in confidence and weight, so the performance record of rsi_extreme
// decides: its block holds a, and b, which has no record, passes untouched. The hold reason joins
// the strategy and the record's own reason. The guard fixes the resolved market context to the
// same regime as the route.
TEST_F(Aggregation, UnderperformingStrategyHoldsThroughItsProfile) {
  MarketContextResolverGuard resolver(
      [](const Json&, const Json&, const Json&) {
        return Json{{"regime", "WEAK_TREND"}, {"session_mode", "LONDON"}};
      },
      "fixed");
  // The other factor groups are present but empty, so the strategy entry is the only one that can
  // influence the result.
  Json context = agent("any_actionable");
  context["performance_factors"] = Json{{"available", true},
                                        {"quality", {{"ready", true}, {"usable_trade_count", 12}}},
                                        {"strategy",
                                         {{"rsi_extreme",
                                           {{"usable", true},
                                            {"decision", "block"},
                                            {"block", true},
                                            {"live_multiplier", 0.1},
                                            {"confidence_bias", -0.1},
                                            {"reason", "pf=0.40"}}}}},
                                        {"regime", Json::object()},
                                        {"session", Json::object()},
                                        {"interpreter", Json::object()},
                                        {"entry", Json::object()}};
  auto [signals, intent] = run(
      Json::array({sig("a", "rsi_extreme", "OPEN", "BUY", 0.8, 0.5), sig("b", "boll_band", "OPEN", "BUY", 0.8, 0.5)}),
      routed(Json{{"route_family", "uncertain"}, {"regime", "WEAK_TREND"}}), context);
  EXPECT_EQ(intent["contributors"][0]["reason"], "STRATEGY_UNDERPERFORMING:rsi_extreme:pf=0.40");
  EXPECT_EQ(intent["contributors"][0]["performance_block"], true);
  EXPECT_EQ(intent["contributors"][0]["performance_live_multiplier"], 0.1);
  EXPECT_EQ(intent["strategy_quality"]["rsi_extreme"]["block"], true);
  EXPECT_EQ(intent["contributors"][1]["reason"], "");
  EXPECT_EQ(signals[0]["_instance_id"], "b");
}

// The record of every instance's quality and the aggregated identity read
// the instance signals as they stood, whether the market family may still
// fall back to a composite signal or not.
TEST_F(Aggregation, QualityAndIdentityReadEveryInstanceSignalInEachFamily) {
  MarketContextResolverGuard resolver(
      [](const Json&, const Json&, const Json&) {
        return Json{{"regime", "WEAK_TREND"}, {"session_mode", "LONDON"}};
      },
      "fixed");
  for (const char* family : {"trend", "uncertain", "range", "blocked"}) {
    SCOPED_TRACE(family);
    Json context = agent("any_actionable");
    // One strategy is blocked, one is boosted and key_level has no entry, so the quality record
    // has to cover all three situations.
    context["performance_factors"] =
        Json{{"available", true},
             {"quality", {{"ready", true}, {"usable_trade_count", 12}}},
             {"strategy",
              {{"rsi_extreme", {{"usable", true}, {"decision", "block"}, {"block", true}, {"reason", "pf=0.40"}}},
               {"boll_band", {{"usable", true}, {"decision", "boost"}, {"live_multiplier", 1.2}}}}},
             {"regime", Json::object()},
             {"session", Json::object()},
             {"interpreter", Json::object()},
             {"entry", Json::object()}};
    auto [signals, intent] = run(Json::array({sig("a", "rsi_extreme", "OPEN", "BUY", 0.8, 0.5),
                                              sig("b", "boll_band", "OPEN", "BUY", 0.8, 0.5),
                                              sig("c", "key_level", "HOLD", "NONE", 0.0, 0.5)}),
                                 routed(Json{{"route_family", family}, {"regime", "WEAK_TREND"}}), context);
    // An assertion that stops the test, because the checks below describe b's signal and would
    // mislead for another winner.
    ASSERT_EQ(signals[0]["_instance_id"], "b");
    EXPECT_EQ(signals[0]["signal_id"], "sig-b__agg_" + base::sha1_hex("a|b|c").substr(0, 8));
    const Json& quality = intent["strategy_quality"];
    // One entry for each strategy that sent a signal, held ones included. A strategy without
    // performance data gets an empty object, not a missing key.
    ASSERT_EQ(quality.size(), 3u);
    EXPECT_EQ(quality["rsi_extreme"]["block"], true);
    EXPECT_EQ(quality["rsi_extreme"]["strategy_id"], "rsi_extreme");
    EXPECT_EQ(quality["boll_band"]["strategy_id"], "boll_band");
    EXPECT_EQ(quality["key_level"], Json::object());
    // The selected signal keeps its own profile, the same the record shows.
    EXPECT_EQ(signals[0]["performance_profile"], quality["boll_band"]);
    EXPECT_EQ(intent["selected_strategy_id"], "boll_band");
  }
}

// Regime-directed in a range: the candidate pool, but still one entry,
// owned by the first signal of a compatible strategy when the route's
// owner strategy is not compatible.
TEST_F(Aggregation, IncompatibleRouteOwnerPassesToTheFirstCompatibleSignal) {
  const Json route = {{"route_family", "range"},
                      {"compatible_candidate_strategy_ids", {"rsi_extreme"}},
                      {"entry_owner_instance_id", "e"},
                      {"entry_owner_strategy_id", "ema_macd"}};
  // The route's owner e runs a strategy that isn't on the compatible list. Of the two compatible
  // signals r1 comes first with 0.7, r2 second with 0.9, so a choice by strength would show up as
  // r2.
  auto [signals, intent] =
      run(Json::array({sig("e", "ema_macd", "OPEN", "BUY", 0.9, 0.3), sig("r1", "rsi_extreme", "OPEN", "BUY", 0.7, 0.3),
                       sig("r2", "rsi_extreme", "OPEN", "BUY", 0.9, 0.3)}),
          routed(route), agent("regime_directed"));
  EXPECT_EQ(intent["selection_mode"], "candidate_pool");
  EXPECT_EQ(intent["entry_owner_instance_id"], "r1");
  EXPECT_EQ(intent["entry_owner_strategy_id"], "rsi_extreme");
  EXPECT_EQ(last_snapshot["route"]["entry_owner_instance_id"], "r1");
  EXPECT_EQ(signals[0]["_instance_id"], "r1");  // not the stronger r2: one entry, its owner's
  EXPECT_EQ(signals[0]["action"], "OPEN");
}

// The arbitrator's verdict on signals it neither accepts nor rejects: the
// meta's reason, else "SIGNAL_ARBITRATOR_NOT_ACCEPTED"; accepted entries
// without a volume get the arbitrator's planned 0.01 lots.
TEST_F(Aggregation, SignalsTheArbitratorLeavesOutAreHeld) {
  for (const Json& meta : {Json::object(), Json{{"reason", "RISK_BUDGET_FULL"}}}) {
    SCOPED_TRACE(meta.dump());
    // The metadata is captured by value because the fixture's `services` keeps the lambda after
    // the loop has finished. Only the first payload entry is accepted; b appears in neither list.
    services.arbitrate = [meta](const Json& payload, const std::string&, const risk::ArbitrationOptions&) {
      const Json& a = payload[0];
      return Json{{"accepted",
                   {{{"strategy_id", a["strategy_id"]},
                     {"strategy_instance_id", a["_instance_id"]},
                     {"volume_plan", 0.01},
                     {"_original", a["_original"]}}}},
                  {"rejected", Json::array()},
                  {"meta", meta}};
    };
    const Json route = {{"route_family", "uncertain"}, {"compatible_candidate_strategy_ids", {"rsi_extreme"}}};
    auto [signals, intent] = run(
        Json::array({sig("a", "rsi_extreme", "OPEN", "BUY", 0.8, 0.5), sig("b", "boll_band", "OPEN", "BUY", 0.8, 0.5)}),
        routed(route), agent("regime_directed"));
    EXPECT_EQ(intent["contributors"][0]["reason"], "");
    // The fallback text is used only when the metadata has no reason, which is the first pass of
    // the loop.
    EXPECT_EQ(intent["contributors"][1]["reason"], meta.value("reason", "SIGNAL_ARBITRATOR_NOT_ACCEPTED"));
    EXPECT_EQ(signals[0]["_instance_id"], "a");
    // The planned volume is written under both keys, so a reader of either finds the same lots.
    EXPECT_EQ(signals[0]["volume_plan"], 0.01);
    EXPECT_EQ(signals[0]["volume_lots"], 0.01);
  }
}

// Without single entry the aggregated signal's own instance owns the entry,
// in the record and in the route; a candidate-pool selection takes it as its
// winner and records the winner it had, a route-order selection keeps its
// winner and carries no candidate-pool keys.
TEST_F(Aggregation, AnyActionableOwnsTheEntryWithTheAggregatedSignal) {
  for (const char* mode : {"candidate_pool", "route_order"}) {
    SCOPED_TRACE(mode);
    const Json route = {{"route_family", "uncertain"},
                        {"compatible_candidate_strategy_ids", {"rsi_extreme", "boll_band"}},
                        {"entry_owner_instance_id", "x"},
                        {"entry_owner_strategy_id", "boll_band"},
                        {"selection",
                         {{"selection_mode", mode}, {"winner_instance_id", "x"}, {"winner_strategy_id", "boll_band"}}}};
    // The route names x as owner and winner, but x holds and only a can open. The selected
    // instance therefore differs from the stored winner in both modes, which makes it visible
    // whether the winner is replaced or kept.
    auto [signals, intent] = run(
        Json::array({sig("x", "boll_band", "HOLD", "NONE", 0.0, 0.5), sig("a", "rsi_extreme", "OPEN", "BUY", 0.8, 0.5)}),
        routed(route), agent("any_actionable"));
    EXPECT_EQ(signals[0]["_instance_id"], "a");
    EXPECT_EQ(intent["entry_owner_instance_id"], "a");
    EXPECT_EQ(intent["entry_owner_strategy_id"], "rsi_extreme");
    EXPECT_EQ(last_snapshot["route"]["entry_owner_instance_id"], "a");
    EXPECT_EQ(last_snapshot["route"]["entry_owner_strategy_id"], "rsi_extreme");
    const Json& selection = intent["selection"];
    if (std::string(mode) == "candidate_pool") {
      EXPECT_EQ(selection["winner_instance_id"], "a");
      EXPECT_EQ(selection["winner_strategy_id"], "rsi_extreme");
      // The earlier winner x is saved under the candidate-pool keys before a takes its place.
      EXPECT_EQ(selection["candidate_pool_winner_instance_id"], "x");
      EXPECT_EQ(selection["candidate_pool_winner_strategy_id"], "boll_band");
    } else {
      EXPECT_EQ(selection["winner_instance_id"], "x");
      EXPECT_EQ(selection["winner_strategy_id"], "boll_band");
      EXPECT_FALSE(selection.contains("candidate_pool_winner_instance_id"));
      EXPECT_FALSE(selection.contains("candidate_pool_winner_strategy_id"));
    }
    // The route receives the same selection as the intent, so the two records can't disagree in
    // either mode.
    EXPECT_EQ(last_snapshot["route"]["selection"], selection);
  }
}

// The selected signal leaves with the maps its scoring gave it, in their
// places: a map it arrived with keeps its place, the others follow the
// aggregation's own keys in the order of the scoring; the intent's selected
// opportunity is the selected signal's own (whichever way it was selected).
TEST_F(Aggregation, SelectedSignalKeepsItsScoredMapsInTheirPlaces) {
  Json carrying = sig("a", "rsi_extreme", "OPEN", "BUY", 0.8, 0.5);
  // `Json` keeps the order of insertion, and assigning to a key that exists changes its value but
  // not its place. Starting with the id and a stale opportunity therefore fixes that map at index
  // 1, and the copy loop appends the rest behind it.
  Json reordered = Json{{"signal_id", carrying["signal_id"]}, {"opportunity", {{"stale", true}}}};
  for (auto it = carrying.begin(); it != carrying.end(); ++it) reordered[it.key()] = it.value();
  const Json route = {{"route_family", "uncertain"}, {"compatible_candidate_strategy_ids", {"rsi_extreme"}}};
  auto [signals, intent] =
      run(Json::array({sig("x", "boll_band", "HOLD", "NONE", 0.0, 0.5), reordered}), routed(route),
          agent("any_actionable"));
  ASSERT_EQ(signals[0]["_instance_id"], "a");
  std::vector<std::string> keys;
  for (auto it = signals[0].begin(); it != signals[0].end(); ++it) keys.push_back(it.key());
  // Gives the index of a key in the signal, or the number of keys when it is absent.
  auto place = [&keys](const std::string& key) {
    return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
  };
  EXPECT_EQ(place("opportunity"), 1u);
  // The maps the signal did not bring are appended in a chain, each directly after the one before.
  // The stale opportunity is replaced by the scored one but stays at index 1.
  EXPECT_EQ(place("execution_constraint"), place("performance_profile") + 1);
  EXPECT_EQ(place("materialized_opportunity"), place("execution_constraint") + 1);
  EXPECT_EQ(place("entry_style"), place("materialized_opportunity") + 1);
  EXPECT_EQ(signals[0]["execution_constraint"], intent["execution_constraint"]);
  EXPECT_EQ(signals[0]["opportunity"], intent["aggregated_opportunity"]);
  EXPECT_EQ(intent["selected_opportunity"]["instance_id"], "a");
  EXPECT_EQ(intent["selected_opportunity"]["directional_view"], "BUY");
}

// The aggregation keeps a whole number as its own rounding (most of the
// figures it rounds are 0 or 1): the decimal rounding gives that same value,
// bit for bit, to any number of places.
TEST(AggregationRounding, WholeNumbersAreTheirOwnRounding) {
  // The cases include a negative zero and values from 2^53 upwards, where neighbouring doubles are
  // 2 apart, so any detour through scaling that lost a bit would be seen.
  const double cases[] = {0.0, -0.0, 1.0, -1.0, 7.0, 250.0, -3.0e4, 1.0e15, 9007199254740992.0, 9007199254740994.0,
                          1.0e300, -1.0e300};
  // Bits are compared instead of values because -0.0 == 0.0 is true, and a lost sign would go
  // unnoticed.
  for (double x : cases)
    for (int digits : {0, 1, 2, 4, 6, 8})
      EXPECT_EQ(std::bit_cast<std::uint64_t>(base::round_half_even(x, digits)), std::bit_cast<std::uint64_t>(x))
          << x << " " << digits;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
