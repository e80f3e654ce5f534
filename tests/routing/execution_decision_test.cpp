/*
 * Checks how the parts of one runtime cycle are condensed into an execution decision record. The
 * tests start with the plain builder, go on to the resolvers that choose the selected instance,
 * the entry owner and the market snapshot, and then cover the synthesis that merges a fresh
 * decision with one already stored in the intent. Most resolvers read a Cycle through view(), and
 * the cases are mainly about which source wins when several name a value. The last test reads
 * policy limits from config files.
 */
#include "routing/execution_decision.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

using pelmora::testing::AppDirFixture;
using pelmora::testing::ClockGuard;
using pelmora::testing::write_file;

// A run context's parts, kept alive for the inputs view.
struct Cycle {
  Json signal = Json::object();
  Json intent = Json::object();
  Json scheduler = Json::object();
  Json agent = Json::object();
  Json request = Json::object();
  // The parts are passed by position and all have the same type, so a swapped pair would still
  // compile. Keep this order in step with RuntimeDecisionInputs.
  RuntimeDecisionInputs view() const { return {signal, intent, scheduler, agent, request}; }
};

TEST(ExecutionDecision, Build) {
  Json d = _build_execution_decision("open", "buy", "s1", "i1", "s2", "i2", "why", -0.5,
                                     Json{{"route_family", "trend"}},
                                     Json{{"normalized", {{"market_family", "TREND"}, {"entry_family", "PULLBACK"}}}},
                                     Json{{"reason", "fit"}});
  EXPECT_EQ(d["decision"], "EXECUTE");
  EXPECT_EQ(d["action"], "OPEN");
  EXPECT_EQ(d["side"], "BUY");
  EXPECT_EQ(d["executed_strategy_id"], "s2");
  EXPECT_EQ(d["executed_instance_id"], "i2");
  // A negative confidence is raised to 0.
  EXPECT_DOUBLE_EQ(d["confidence"].get<double>(), 0.0);
  EXPECT_EQ(d["market_family"], "TREND");
  EXPECT_EQ(d["fit_reason"], "fit");
  EXPECT_EQ(d.size(), 15u);
  // The record keeps insertion order: with sorted keys, action would come first.
  EXPECT_EQ(d.begin().key(), "decision");

  // Side NONE turns even an OPEN into a HOLD, and a HOLD has no executed instance although i2 was
  // passed in. Confidence is rounded to four decimals.
  Json hold = _build_execution_decision("OPEN", "NONE", "s1", "i1", "s2", "i2", "", 0.123456);
  EXPECT_EQ(hold["decision"], "HOLD");
  EXPECT_EQ(hold["executed_instance_id"], "");
  EXPECT_DOUBLE_EQ(hold["confidence"].get<double>(), 0.1235);
}

TEST(ExecutionDecision, SelectedIdentity) {
  // In route_order mode without a winner both ids stay empty; neither r1 nor the fallbacks are
  // used.
  Json empty_order = {{"selection", {{"selection_mode", "route_order"}}}, {"selected_instance_id", "r1"}};
  EXPECT_EQ(_resolve_route_selected_identity(empty_order, "fs", "fi"), std::make_pair(std::string(), std::string()));
  Json pool = {{"selection", {{"selection_mode", "candidate_pool"}, {"winner_strategy_id", "ws"}}},
               {"selected_instance_id", " r1 "}};
  EXPECT_EQ(_resolve_route_selected_identity(pool, "fs", "fi"), std::make_pair(std::string("r1"), std::string("ws")));
  Json bare = {{"selection", {{"selection_mode", "candidate_pool"}, {"winner_strategy_id", "ws"}}}};
  // Mind the order: the fallbacks go in as strategy, instance, but the result comes back as
  // instance, strategy. Each half falls back by itself, so fi can stand beside the winner ws.
  EXPECT_EQ(_resolve_route_selected_identity(bare, "fs", "fi"), std::make_pair(std::string("fi"), std::string("ws")));

  Cycle c;
  c.signal = {{"_selected_instance_id", "sig_i"}, {"selected_strategy_id", "sig_s"}};
  EXPECT_EQ(_resolve_runtime_selected_identity(c.view(), empty_order), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(_resolve_runtime_selected_identity(c.view(), Json::object()),
            std::make_pair(std::string("sig_i"), std::string("sig_s")));
}

TEST(ExecutionDecision, EntryOwner) {
  struct Case {
    const char* what;
    const char* action;
    const char* owner_instance;
    const char* selected_instance;
    const char* want_instance;
    const char* want_strategy;
  };
  // Instance and strategy are resolved separately. On a HOLD the strategy stays with the owner
  // even when a generated instance id gives way to the selected one, which yields the mixed pair
  // sel and own_s. On an OPEN the selected strategy wins, also where no instance is selected.
  const Case cases[] = {
      {"hold keeps a differing owner", "HOLD", "other", "sel", "other", "own_s"},
      {"hold replaces a generated id", "HOLD", "inst_x_1", "sel", "sel", "own_s"},
      {"open replaces any differing owner", "OPEN", "other", "sel", "sel", "sel_s"},
      {"nothing selected keeps the owner", "OPEN", "inst_x_1", "", "inst_x_1", "sel_s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cycle cy;
    cy.signal = {{"action", c.action}, {"selected_strategy_id", "sel_s"}};
    if (*c.selected_instance) cy.signal["selected_instance_id"] = c.selected_instance;
    cy.intent = {{"entry_owner_instance_id", c.owner_instance}, {"entry_owner_strategy_id", "own_s"}};
    EXPECT_EQ(_resolve_runtime_execution_owner(cy.view()),
              std::make_pair(std::string(c.want_instance), std::string(c.want_strategy)));
  }
}

TEST(ExecutionDecision, CanonicalSnapshotFreshness) {
  ClockGuard clk;
  const auto at = [](double age) { return base::fmt_utc_z(base::from_epoch(base::now_epoch() - age)); };
  struct Case {
    const char* what;
    Json route_snapshot;
    bool used;
  };
  // The limit lies between 1799 and 1801 seconds. A route snapshot whose age cannot be told counts
  // as too old, and the intent's snapshot, ten seconds old, takes over.
  const Case cases[] = {
      {"1799 s", Json{{"snapshot_id", "r"}, {"generated_at", at(1799)}}, true},
      {"1801 s", Json{{"snapshot_id", "r"}, {"generated_at", at(1801)}}, false},
      {"unparsable", Json{{"snapshot_id", "r"}, {"generated_at", "soon"}}, false},
      {"no offset", Json{{"snapshot_id", "r"}, {"generated_at", "2027-01-15T08:00:00"}}, false},
      {"no time", Json{{"snapshot_id", "r"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cycle cy;
    cy.scheduler = {{"route", {{"canonical_market_snapshot", c.route_snapshot}}}};
    cy.intent = {{"canonical_market_snapshot", {{"snapshot_id", "intent"}, {"generated_at", at(10)}}}};
    EXPECT_EQ(_resolve_runtime_canonical_market_snapshot(cy.view())["snapshot_id"], c.used ? "r" : "intent");
  }
  // An empty object is not stale, unlike a snapshot that has an id but no time.
  EXPECT_FALSE(_canonical_snapshot_is_stale(Json::object()));

  // With no snapshot in either place one is built from the request. Its empty symbol leads to
  // XAUUSD, not to the EURUSD of the route's market context.
  Cycle fresh;
  fresh.request = {{"symbol", ""}, {"interval", "m15"}};
  fresh.scheduler = {{"route", {{"market_context", {{"symbol", "EURUSD"}}}}}};
  Json built = _resolve_runtime_canonical_market_snapshot(fresh.view());
  EXPECT_EQ(built["symbol"], "XAUUSD");
  EXPECT_EQ(built["timeframe"], "M15");
}

TEST(ExecutionDecision, Synthesis) {
  ClockGuard clk;
  Cycle cy;
  cy.signal = {{"action", "OPEN"}, {"side", "BUY"}, {"reject_reason", "MACRO_DIRECTION_BINDING_BLOCK"},
               {"selected_instance_id", "i1"}, {"selected_strategy_id", "s1"}};
  cy.intent = {{"confidence", 0.8}};
  // The signal's reject reason beats the FALLBACK text, and an OPEN BUY still reads EXECUTE
  // despite that reason.
  Json fresh = _synthesize_runtime_execution_decision(cy.view(), "binding_rejection", "FALLBACK");
  EXPECT_EQ(fresh["decision"], "EXECUTE");
  EXPECT_EQ(fresh["reason"], "MACRO_DIRECTION_BINDING_BLOCK");
  EXPECT_EQ(fresh["decision_source"], "binding_rejection");
  EXPECT_EQ(fresh["executed_instance_id"], "i1");
  EXPECT_DOUBLE_EQ(fresh["confidence"].get<double>(), 0.8);

  // Stored fields win over computed ones, including a confidence of 0, which counts as a value and
  // not as missing. The decision itself is the exception: it is worked out again, so the stored
  // HOLD becomes EXECUTE.
  cy.intent["execution_decision"] = {{"reason", "kept"}, {"confidence", 0}, {"decision_source", "route_order_selection"},
                                     {"extra", 7}, {"decision", "HOLD"}};
  Json over = _synthesize_runtime_execution_decision(cy.view(), "open_guard_rejection");
  EXPECT_EQ(over["reason"], "kept");
  EXPECT_DOUBLE_EQ(over["confidence"].get<double>(), 0.0);
  EXPECT_EQ(over["decision_source"], "route_order_selection");
  EXPECT_EQ(over["extra"], 7);
  EXPECT_EQ(over["decision"], "EXECUTE");
}

TEST(ExecutionDecision, PolicySources) {
  AppDirFixture app;
  write_file(app.app_dir() / "config/strategy_rules_v3.json", "{}");
  write_file(app.app_dir() / "config/risk_governor_rules.json", R"({"max_positions_per_strategy": 2})");
  Json sources = _build_runtime_policy_sources();
  EXPECT_EQ(sources["params"]["max_positions_per_strategy"], (Json{{"value", 2}, {"source", "override_config"}}));
  EXPECT_EQ(sources["params"].size(), 4u);
  EXPECT_EQ(sources["override_config_path"], (app.app_dir() / "config/risk_governor_rules.json").string());
  // Parameters that neither config file sets must name a source as well.
  for (const auto& [name, entry] : sources["params"].items()) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(entry["source"].get<std::string>().empty());
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
