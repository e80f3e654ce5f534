/*
 * Runs trade plans through the rule engine and checks the signal that comes back, the error
 * thrown, or the plan as it stands in the request afterwards. Cases start from one sound plan and
 * request, change a few fields, and then either run the whole engine on a temporary root holding
 * copies of the shipped rule files or call a single stage on a RuleContext with rules built in
 * memory. The engine writes its result into the request it is handed, so a run that must not
 * depend on an earlier one needs a fresh request. The guarded clock makes exact timestamps and
 * retry waits checkable.
 */
#include "risk/rule_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "core/app_paths.hpp"
#include "support/test_support.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The shipped files of the source tree.
fs::path shipped(const std::string& rel) { return core::code_root() / "resources" / rel; }

// A sound OPEN plan: stop, two pieces of evidence, risk within the limit.
Json open_plan() {
  // The figures lie just inside the shipped rules, so changing one field is enough to cross one of
  // them: two evidence items pass where one is held, and 0.6 % risk is under the 0.8 % limit.
  // Later volumes are worked out from this 0.6 % and 0.1 lots, so changing either moves expected
  // results in several tests.
  return Json{{"signal_id", "sig-1"},        {"symbol", "XAUUSD"},       {"action", "OPEN"},
              {"side", "BUY"},               {"regime", "WEAK_TREND"},   {"confidence", 0.72},
              {"risk_per_trade_pct", 0.6},   {"volume_lots", 0.1},       {"entry_price", 2650.5},
              {"sl_price", 2645.0},          {"tp_price", 2660.0},       {"evidence", {"ema9_gt_ema21", "macd_gt_signal"}},
              {"risk_flags", {"EA_LIVE"}}};
}

// Surrounds the plan with metrics that pass the shipped checks and an account without losses or
// open positions, so a hold or reject in a case comes from what that case changed. The plan is
// copied in; edits by the engine land in the request and not in the caller's plan.
Json request_with(const Json& plan) {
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
              {"ai_trade_plan", plan}};
}

// GoogleTest builds a new fixture for each test, so every test gets its own root and may overwrite
// or delete rule files there without touching the source tree.
class RuleEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // copy_file does not create parent folders, so the config folder has to exist first.
    fs::create_directories(root.path() / "config");
    for (const char* f : {"data_quality_rules.json", "risk_governor_rules.json", "agent_orchestration_rules.json"})
      fs::copy_file(shipped(std::string("config/") + f), root.path() / "config" / f);
  }
  // Replaces one rule file under the root. The next plain run picks it up, while a RuleFilesScope
  // opened earlier goes on using what it read.
  void write_rules(const char* name, const Json& content) {
    testing::write_file(root.path() / "config" / name, content.dump(2));
  }
  // Takes the request by non-const reference because the engine changes it: a forced hold or a
  // scaled volume can be read from it after the call.
  Json run(Json& request) { return run_engine(request, root.path()); }

  testing::TempDir root;
  // Time stands still until a test advances it, and retry waits are read from its running slept
  // total.
  testing::ClockGuard clock;
};

TEST_F(RuleEngineTest, SoundPlanIsApprovedWithTheSignalFieldsInOrder) {
  Json req = request_with(open_plan());
  Json sig = run(req);
  std::vector<std::string> keys;
  // Iterates instead of looking keys up, because the order of the fields is part of what is
  // checked.
  for (auto it = sig.begin(); it != sig.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"signal_id", "timestamp", "symbol", "action", "side", "mode",
                                            "governor_status", "trace", "volume_lots", "entry_price", "sl_price",
                                            "tp_price"}));
  EXPECT_EQ(sig["governor_status"], "APPROVED");
  EXPECT_EQ(sig["action"], "OPEN");
  // The mode is taken from the plan's regime; no other field of the request holds WEAK_TREND.
  EXPECT_EQ(sig["mode"], "WEAK_TREND");
  EXPECT_EQ(sig["timestamp"], "2027-01-15T08:00:00+00:00");
  EXPECT_EQ(sig["trace"], (Json{{"confidence", 0.72}, {"evidence", {"ema9_gt_ema21", "macd_gt_signal"}},
                                {"risk_flags", {"EA_LIVE"}}}));
  EXPECT_EQ(sig["volume_lots"], 0.1);
  EXPECT_FALSE(sig.contains("reject_reason"));
  EXPECT_FALSE(sig.contains("clamp_changes"));

  // A whole second is printed without a fraction, a part of a second with six digits: 0.25 s more
  // gives .250000.
  clock.clock().advance(0.25);
  Json again = request_with(open_plan());
  EXPECT_EQ(run(again)["timestamp"], "2027-01-15T08:00:00.250000+00:00");
}

// Each case breaks one rule of the plan contract. A null stop and an absent one report the same
// code, and an absent stop is reported as OPEN_WITHOUT_SL, not as a missing required field.
TEST_F(RuleEngineTest, ContractCheckForcesHoldsWithTheCodeLastInTheEvidence) {
  struct Case {
    const char* name;
    // Fields to overwrite in the sound plan. The text "drop" is a marker of this test that erases
    // the key, which keeps an absent key apart from one set to null.
    Json changes;
    const char* code;
  } cases[] = {
      {"hold with a side", Json{{"action", "HOLD"}, {"side", "BUY"}}, "HOLD_SIDE_MUST_BE_NONE"},
      {"open with a null stop", Json{{"sl_price", nullptr}}, "OPEN_WITHOUT_SL"},
      {"open without a stop", Json{{"sl_price", "drop"}}, "OPEN_WITHOUT_SL"},
      {"required key missing", Json{{"confidence", "drop"}}, "MISSING_REQUIRED_FIELDS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json plan = open_plan();
    for (auto it = c.changes.begin(); it != c.changes.end(); ++it) {
      if (it.value() == "drop") plan.erase(it.key());
      else plan[it.key()] = it.value();
    }
    Json req = request_with(plan);
    Json sig = run(req);
    EXPECT_EQ(sig["action"], "HOLD");
    EXPECT_EQ(sig["side"], "NONE");
    // The plan's own two evidence items stay in front, so the code is looked for at the end and
    // not as the only entry.
    EXPECT_EQ(sig["trace"]["evidence"].back(), c.code);
    // The caller's own request carries the forced hold.
    EXPECT_EQ(req["ai_trade_plan"]["action"], "HOLD");
    EXPECT_EQ(req["ai_trade_plan"]["evidence"].back(), c.code);
  }
}

// Pins the edges of the shipped orchestration rules: two evidence items are enough and a missing
// list counts as too few, 15000 ms still passes while 15001 ms holds, and only a real boolean true
// counts as a side conflict, so the number 1 does not hold the plan.
TEST_F(RuleEngineTest, OrchestrationHoldsThinOrConflictedPlans) {
  struct Case {
    const char* name;
    Json plan;
    // Null keeps the harmless agent outputs of the base request.
    Json outputs;
    double timeout_ms;
    const char* action;
  } cases[] = {
      {"one evidence item", Json{{"evidence", {"only_one"}}}, nullptr, 0, "HOLD"},
      {"two evidence items", Json{{"evidence", {"a", "b"}}}, nullptr, 0, "OPEN"},
      {"no evidence list", Json{{"evidence", "drop"}}, nullptr, 0, "HOLD"},
      {"risk agent HIGH", Json::object(), Json{{"risk_agent", {{"risk_level", "HIGH"}}}}, 0, "HOLD"},
      {"side conflict", Json::object(), Json{{"strategy_agent", {{"side_conflict_with_regime", true}}}}, 0, "HOLD"},
      {"side conflict must be exactly true", Json::object(),
       Json{{"strategy_agent", {{"side_conflict_with_regime", 1}}}}, 0, "OPEN"},
      {"agent past the time-out", Json::object(), nullptr, 15001, "HOLD"},
      {"agent at the time-out", Json::object(), nullptr, 15000, "OPEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json plan = open_plan();
    for (auto it = c.plan.begin(); it != c.plan.end(); ++it) {
      if (it.value() == "drop") plan.erase(it.key());
      else plan[it.key()] = it.value();
    }
    Json req = request_with(plan);
    // The merge is shallow: a case that gives risk_agent replaces that whole entry and leaves
    // strategy_agent as request_with set it.
    if (!c.outputs.is_null()) req["agent_outputs"].update(c.outputs);
    req["agent_runtime"]["agent_timeout_ms"] = c.timeout_ms;
    Json sig = run(req);
    EXPECT_EQ(sig["action"], c.action);
    // A hold made by this stage is not a rejection. The governor still approves the held plan, so
    // the hold shows in the action and not in the status.
    EXPECT_EQ(sig["governor_status"], "APPROVED");
  }
}

// The shipped limit is inclusive: a delay of exactly 2000 ms still opens, and 2000.5 ms holds.
TEST_F(RuleEngineTest, ShippedFreshnessCheckHoldsStaleData) {
  Json req = request_with(open_plan());
  req["market_metrics"]["market_data_delay_ms"] = 2000.5;
  EXPECT_EQ(run(req)["action"], "HOLD");
  Json ok = request_with(open_plan());
  ok["market_metrics"]["market_data_delay_ms"] = 2000.0;
  EXPECT_EQ(run(ok)["action"], "OPEN");
  // A delay the snapshot could not measure (null) reads as an absent one.
  Json unknown = request_with(open_plan());
  unknown["market_metrics"]["market_data_delay_ms"] = nullptr;
  EXPECT_EQ(run(unknown)["action"], "OPEN");
  // A value that is no number at all is still a damaged request.
  unknown["market_metrics"]["market_data_delay_ms"] = "soon";
  EXPECT_THROW(run(unknown), RuleValueError);
}

// A failed check adds the actions its mode allows to one list, and the plan keeps OPEN only if
// that list contains it. In the union case 20 < 5 fails and gives HOLD, then 0 > 3 fails and gives
// CLOSE, HOLD, OPEN; the repeated HOLD is dropped, leaving HOLD, CLOSE, OPEN, so the plan stays
// open.
TEST_F(RuleEngineTest, DegradePolicyCases) {
  struct Case {
    const char* name;
    // The figures meet request_with's metrics: spread_points 20, spread_p90_30m 1.0, missing_bars
    // 0. A check without on_fail uses the HOLD_ONLY mode, as the unknown operator case shows.
    Json checks;
    Json policy;
    const char* action;
    // An empty array differs from null: a check did fail, but its mode is not in the policy and so
    // allows nothing, which holds the plan.
    Json degrade;  // null: no check failed
  } cases[] = {
      {"unknown operator fails the check", Json::array({{{"metric", "spread_points"}, {"operator", "!="}, {"threshold", 1}}}),
       Json{{"HOLD_ONLY", {"HOLD"}}}, "HOLD", Json{"HOLD"}},
      {"no threshold at all: skipped", Json::array({{{"metric", "spread_points"}, {"operator", "<"}}}),
       Json{{"HOLD_ONLY", {"HOLD"}}}, "OPEN", nullptr},
      {"mode missing from the policy", Json::array({{{"metric", "spread_points"}, {"operator", "<"}, {"threshold", 5}, {"on_fail", "GHOST"}}}),
       Json{{"HOLD_ONLY", {"HOLD"}}}, "HOLD", Json::array()},
      {"mode that keeps OPEN", Json::array({{{"metric", "spread_points"}, {"operator", "<"}, {"threshold", 5}, {"on_fail", "REDUCED"}}}),
       Json{{"REDUCED", {"OPEN", "HOLD"}}}, "OPEN", Json{"OPEN", "HOLD"}},
      {"expression on an absent metric gives 0", Json::array({{{"metric", "spread_points"}, {"operator", "<="}, {"threshold_expr", "absent_metric * 3"}}}),
       Json{{"HOLD_ONLY", {"HOLD"}}}, "HOLD", Json{"HOLD"}},
      {"expression with a factor passes", Json::array({{{"metric", "spread_points"}, {"operator", "<="}, {"threshold", nullptr}, {"threshold_expr", " spread_p90_30m *  25 "}}}),
       Json{{"HOLD_ONLY", {"HOLD"}}}, "OPEN", nullptr},
      {"union of two failed modes", Json::array({{{"metric", "spread_points"}, {"operator", "<"}, {"threshold", 5}, {"on_fail", "A"}},
                                                 {{"metric", "missing_bars"}, {"operator", ">"}, {"threshold", 3}, {"on_fail", "B"}}}),
       Json{{"A", {"HOLD"}}, {"B", {"CLOSE", "HOLD", "OPEN"}}}, "OPEN", Json{"HOLD", "CLOSE", "OPEN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Threshold expressions are worked out from the same metrics. " spread_p90_30m *  25 " gives
    // 1.0 * 25 = 25, and 20 <= 25 passes in spite of the stray blanks; "absent_metric * 3" gives
    // 0, and 20 <= 0 fails.
    Json rules{{"pre_trade_checks", c.checks}, {"degrade_policy", c.policy}};
    Json req = request_with(open_plan());
    // The context works on req and does not keep a plan of its own, so req has to outlive it.
    RuleContext ctx(req);
    apply_data_quality(ctx, rules);
    EXPECT_EQ(ctx.plan()["action"], c.action);
    if (c.degrade.is_null()) {
      EXPECT_FALSE(ctx.degrade_actions);
    } else {
      ASSERT_TRUE(ctx.degrade_actions);
      // Copied into an array so that the comparison covers the order in which the actions were
      // added as well as the actions themselves.
      Json got = Json::array();
      for (const auto& a : *ctx.degrade_actions) got.push_back(a);
      EXPECT_EQ(got, c.degrade);
    }
  }
  // The same cases through the files: a fixture file with its own policy.
  write_rules("data_quality_rules.json",
              Json{{"pre_trade_checks", Json::array({{{"metric", "tick_bar_deviation_bps"}, {"operator", "<="}, {"threshold", 0.1}, {"on_fail", "WIDE"}}})},
                   {"degrade_policy", {{"WIDE", {"OPEN"}}}}});
  Json req = request_with(open_plan());
  // The check fails, as 0.4 is above 0.1, yet the plan opens because the WIDE mode lists OPEN. A
  // failed check alone does not hold a plan.
  EXPECT_EQ(run(req)["action"], "OPEN");
  write_rules("data_quality_rules.json",
              Json{{"pre_trade_checks", Json::array({{{"metric", "tick_bar_deviation_bps"}, {"operator", "<="}, {"threshold", 0.1}}})},
                   {"degrade_policy", Json::object()}});
  Json held = request_with(open_plan());
  // The same failing check, now without a mode and with an empty policy, finds no allowed action,
  // so the plan is held.
  EXPECT_EQ(run(held)["action"], "HOLD");
}

// The governor stage alone, with clamp and reject rules of our own.
struct GovernorCase {
  const char* name;
  // Merged over open_plan, so fields not named here keep their sound values.
  Json plan_changes;
  Json rules;
  const char* status;
  // Expected both in the signal and in the request's plan, since the scaling is written back to
  // the plan.
  Json volume;
  Json clamp_changes;  // null: not in the signal
  Json reject_reason;  // null: not in the signal
};

// A scaling clamp multiplies the volume by limit / risk, never by more than 1, and rounds to four
// decimals. With the default limit of 0.8, a risk of 1.6 gives 0.5 and turns 0.1 lots into 0.05.
// The plan's risk figure is not lowered, so a second clamp applies 0.5 again and gives 0.025. A
// threshold of 0.5 with a risk of 0.7 gives 0.7143 and 0.0714 lots.
TEST_F(RuleEngineTest, GovernorCases) {
  const Json clamp{{"when", {{"action", "OPEN"}}}, {"result", "CLAMPED"}, {"reason", "RISK"},
                   {"clamp", {{"volume_lots", "scale_to_risk_limit"}}}};
  const Json reject{{"when", Json::object()}, {"result", "REJECTED"}, {"reason", "NO"}};
  const GovernorCase cases[] = {
      {"no rule matches", Json::object(), Json{{"decision_rules", {{{"when", {{"regime", "RANGING"}}}, {"result", "REJECTED"}}}}},
       "APPROVED", 0.1, nullptr, nullptr},
      {"1.6 % and 0.1 lots under the default limit", Json{{"risk_per_trade_pct", 1.6}}, Json{{"decision_rules", {clamp}}},
       "CLAMPED", 0.05, Json{"volume_lots_scaled:0.5000"}, nullptr},
      {"a plan within the limit is never enlarged", Json{{"risk_per_trade_pct", 0.4}}, Json{{"decision_rules", {clamp}}},
       "CLAMPED", 0.1, Json::array(), nullptr},
      {"risk 0: clamped without a change", Json{{"risk_per_trade_pct", 0}}, Json{{"decision_rules", {clamp}}},
       "CLAMPED", 0.1, Json::array(), nullptr},
      {"two clamps scale one after the other", Json{{"risk_per_trade_pct", 1.6}}, Json{{"decision_rules", {clamp, clamp}}},
       "CLAMPED", 0.025, Json{"volume_lots_scaled:0.5000", "volume_lots_scaled:0.5000"}, nullptr},
      {"the file's own limit", Json{{"risk_per_trade_pct", 1.6}},
       Json{{"decision_rules", {clamp}}, {"global_limits", {{"max_risk_per_trade_pct", 1.2}}}}, "CLAMPED", 0.075,
       Json{"volume_lots_scaled:0.7500"}, nullptr},
      {"clamp then reject keeps the scaled volume", Json{{"risk_per_trade_pct", 1.6}},
       Json{{"decision_rules", {clamp, reject}}}, "REJECTED", 0.05, nullptr, "NO"},
      {"reject without a reason", Json::object(), Json{{"decision_rules", {{{"result", "REJECTED"}}}}}, "REJECTED", 0.1,
       nullptr, "REJECTED_BY_GOVERNOR"},
      {"a reject stops the stage", Json{{"risk_per_trade_pct", 1.6}}, Json{{"decision_rules", {reject, clamp}}},
       "REJECTED", 0.1, nullptr, "NO"},
      {"other results do nothing", Json::object(), Json{{"decision_rules", {{{"result", "WARN"}}}}}, "APPROVED", 0.1,
       nullptr, nullptr},
      // A clamp naming a threshold: the threshold reads as the limit in force,
      // the rule's other conditions still decide.
      {"threshold above the limit reads as the limit", Json{{"risk_per_trade_pct", 1.6}},
       Json{{"decision_rules",
             {{{"when", {{"action", "OPEN"}, {"risk_per_trade_pct_gt", 2.0}}}, {"result", "CLAMPED"},
               {"clamp", {{"volume_lots", "scale_to_risk_limit"}}}}}}},
       "CLAMPED", 0.05, Json{"volume_lots_scaled:0.5000"}, nullptr},
      {"threshold with a condition that fails", Json{{"risk_per_trade_pct", 1.6}},
       Json{{"decision_rules",
             {{{"when", {{"risk_per_trade_pct_gt", 0.5}, {"regime", "RANGING"}}}, {"result", "CLAMPED"},
               {"clamp", {{"volume_lots", "scale_to_risk_limit"}}}}}}},
       "APPROVED", 0.1, nullptr, nullptr},
      {"threshold below the risk of a plan within the limit", Json{{"risk_per_trade_pct", 0.7}},
       Json{{"decision_rules",
             {{{"when", {{"risk_per_trade_pct_gt", 0.5}}}, {"result", "CLAMPED"},
               {"clamp", {{"volume_lots", "scale_to_risk_limit"}}}}}}},
       "CLAMPED", 0.0714, Json{"volume_lots_scaled:0.7143"}, nullptr},
      {"a scaling word under another result does not scale", Json{{"risk_per_trade_pct", 1.6}},
       Json{{"decision_rules",
             {{{"when", {{"risk_per_trade_pct_gt", 2.0}}}, {"result", "clamped"},
               {"clamp", {{"volume_lots", "scale_to_risk_limit"}}}}}}},
       "CLAMPED", 0.05, Json{"volume_lots_scaled:0.5000"}, nullptr},  // held to the limit by the file-wide rule
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json plan = open_plan();
    plan.update(c.plan_changes);
    Json req = request_with(plan);
    RuleContext ctx(req);
    apply_governor(ctx, c.rules);
    // Built only after the governor has run, because the status, the reason and the list of
    // changes are read from the context it filled in.
    Json sig = build_signal(ctx);
    EXPECT_EQ(sig["governor_status"], c.status);
    EXPECT_EQ(sig["volume_lots"], c.volume);
    EXPECT_EQ(req["ai_trade_plan"]["volume_lots"], c.volume);
    // The list is present exactly when the plan ends as CLAMPED: empty if a clamp changed nothing,
    // and absent once a later rule rejects the plan, even though the scaled volume stays.
    EXPECT_EQ(sig.contains("clamp_changes"), !c.clamp_changes.is_null());
    if (!c.clamp_changes.is_null()) EXPECT_EQ(sig["clamp_changes"], c.clamp_changes);
    EXPECT_EQ(sig.contains("reject_reason"), !c.reject_reason.is_null());
    if (!c.reject_reason.is_null()) EXPECT_EQ(sig["reject_reason"], c.reject_reason);
    // The governor never changes the action or the side.
    EXPECT_EQ(sig["action"], "OPEN");
    EXPECT_EQ(sig["side"], "BUY");
  }
}

// The condition under test is the only one on a rejecting rule, so the rejected status tells
// whether it matched. The _gt comparisons are strict: a daily loss of 2.0 does not pass a limit of
// 2.0. Loss streaks are cut to whole numbers on both sides, so 4.2 against 4.9 compares 4 with 4
// and matches.
TEST_F(RuleEngineTest, DecisionRuleConditions) {
  struct Case {
    const char* name;
    Json when;
    Json plan_changes;
    Json account;
    bool matches;
  } cases[] = {
      {"empty when matches everything", Json::object(), Json::object(), Json::object(), true},
      {"stop present", Json{{"sl_price_present", true}}, Json::object(), Json::object(), true},
      {"stop absent asked", Json{{"sl_price_present", false}}, Json::object(), Json::object(), false},
      {"confidence below", Json{{"confidence_lt", 0.8}}, Json::object(), Json::object(), true},
      {"confidence absent counts 0", Json{{"confidence_lt", 0.1}}, Json{{"confidence", "drop"}}, Json::object(), true},
      {"regime differs", Json{{"regime", "RANGING"}}, Json::object(), Json::object(), false},
      {"daily loss past", Json{{"daily_realized_loss_pct_gt", 2.0}}, Json::object(), Json{{"daily_realized_loss_pct", 2.1}}, true},
      {"daily loss at the limit", Json{{"daily_realized_loss_pct_gt", 2.0}}, Json::object(), Json{{"daily_realized_loss_pct", 2.0}}, false},
      {"streak taken whole", Json{{"consecutive_losses_gte", 4.9}}, Json::object(), Json{{"consecutive_losses", 4.2}}, true},
      {"streak short", Json{{"consecutive_losses_gte", 4}}, Json::object(), Json{{"consecutive_losses", 3}}, false},
      {"numeric text converts", Json{{"risk_per_trade_pct_gt", "0.5"}}, Json::object(), Json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json plan = open_plan();
    for (auto it = c.plan_changes.begin(); it != c.plan_changes.end(); ++it) {
      if (it.value() == "drop") plan.erase(it.key());
      else plan[it.key()] = it.value();
    }
    Json req = request_with(plan);
    // Replaces the whole account section, so with an empty object the account figures are absent,
    // not zero.
    req["account_metrics"] = c.account;
    RuleContext ctx(req);
    apply_governor(ctx, Json{{"decision_rules", {{{"when", c.when}, {"result", "REJECTED"}, {"reason", "R"}}}}});
    // Compares with rejected alone, so that any status other than a reject counts as no match.
    EXPECT_EQ(ctx.governor_status == GovernorStatus::rejected, c.matches);
  }
}

TEST_F(RuleEngineTest, ShippedLimitsClampAndReject) {
  Json big = open_plan();
  big["risk_per_trade_pct"] = 1.6;
  Json req = request_with(big);
  Json sig = run(req);
  EXPECT_EQ(sig["governor_status"], "CLAMPED");
  // 0.8 / 1.6 halves the 0.1 lots. The halved volume is now in req, which is why the next checks
  // start from new requests.
  EXPECT_EQ(sig["volume_lots"], 0.05);
  EXPECT_EQ(sig["clamp_changes"], Json{"volume_lots_scaled:0.5000"});

  Json losing = request_with(open_plan());
  losing["account_metrics"]["daily_realized_loss_pct"] = 2.5;
  Json s1 = run(losing);
  EXPECT_EQ(s1["governor_status"], "REJECTED");
  EXPECT_EQ(s1["reject_reason"], "DAILY_LOSS_LIMIT_REACHED");
  EXPECT_EQ(s1["action"], "OPEN");  // consumers read governor_status themselves

  Json streak = request_with(open_plan());
  streak["account_metrics"]["consecutive_losses"] = 4;
  // A streak of exactly 4 already rejects, unlike the daily loss limit, which must be exceeded.
  EXPECT_EQ(run(streak)["reject_reason"], "CONSECUTIVE_LOSS_LIMIT_REACHED");
}

// Setting the per-trade limit moves the scale-to-limit rule's threshold with
// it (or adds the rule when none scales), so a plan above the new limit is
// clamped to it; other rules and keys stay as they were.
TEST_F(RuleEngineTest, APerTradeLimitSetLowerClampsEveryPlanAboveIt) {
  const Json shipped_rules = testing::read_json_file(shipped("config/risk_governor_rules.json"));
  Json without_clamp = shipped_rules;
  // The scale-to-limit rule is addressed by its position in the shipped file. Moving the rules
  // there would make this test and the next one edit a different rule.
  without_clamp["decision_rules"].erase(2);
  struct Case {
    const char* name;
    Json rules;
  } cases[] = {{"shipped rules", shipped_rules}, {"no clamp rule", without_clamp}};
  // Not const, because set_per_trade_risk_limit edits the case's rules in place.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_per_trade_risk_limit(c.rules, 0.5);
    EXPECT_EQ(per_trade_risk_limit(c.rules), 0.5);
    // Keys and rules that have nothing to do with the per-trade limit must come through the edit
    // unchanged.
    EXPECT_EQ(c.rules["max_positions_per_strategy"], 1);
    EXPECT_EQ(c.rules["decision_rules"][0]["id"], "daily_loss_limit");
    write_rules("risk_governor_rules.json", c.rules);
    Json plan = open_plan();  // 0.6 % at 0.1 lots
    Json req = request_with(plan);
    const Json sig = run(req);
    EXPECT_EQ(sig["governor_status"], "CLAMPED");
    // 0.5 / 0.6 = 0.8333, and 0.1 lots times that rounds to 0.0833. Both cases must agree, whether
    // the rule was adjusted or had to be added.
    EXPECT_EQ(sig["volume_lots"], 0.0833);
  }
  // Rules that name no limit at all fall back to the built-in default.
  EXPECT_EQ(per_trade_risk_limit(Json::object()), kDefaultMaxRiskPerTradePct);
}

// A file edited by hand so its two figures disagree is held to the lower one:
// a plan above it is scaled to it whatever threshold the clamp rule names,
// and the limit shown (`per_trade_risk_limit`) is the one the plan is held to.
TEST_F(RuleEngineTest, TheLowerOfTheFilesTwoPerTradeFiguresGovernsAndIsTheOneShown) {
  const Json shipped_rules = testing::read_json_file(shipped("config/risk_governor_rules.json"));
  // Makes the two figures disagree on purpose. With keep_rule false the clamp rule is removed and
  // rule_threshold is ignored, so those cases pass 0.
  auto with = [&](double global_limit, double rule_threshold, bool keep_rule) {
    Json rules = shipped_rules;
    rules["global_limits"]["max_risk_per_trade_pct"] = global_limit;
    if (keep_rule)
      rules["decision_rules"][2]["when"]["risk_per_trade_pct_gt"] = rule_threshold;
    else
      rules["decision_rules"].erase(2);
    return rules;
  };
  struct Case {
    const char* name;
    Json rules;
    double risk;  // the plan's, at 0.01 lots
    // The limit per_trade_risk_limit must report, which is the lower of the two figures, or the
    // global one when no clamp rule is left.
    double shown;
    const char* status;
    // The volume after scaling: 0.02 / 0.06 * 0.01 rounds to 0.0033, and 0.3 / 0.6 * 0.01 is
    // 0.005.
    double volume;
  } cases[] = {
      {"global limit below the rule's threshold", with(0.02, 0.8, true), 0.06, 0.02, "CLAMPED", 0.0033},
      {"rule's threshold below the global limit", with(0.8, 0.3, true), 0.6, 0.3, "CLAMPED", 0.005},
      {"no clamp rule: the global limit still holds", with(0.02, 0, false), 0.06, 0.02, "CLAMPED", 0.0033},
      {"a plan within the lower figure is approved", with(0.8, 0.3, true), 0.2, 0.3, "APPROVED", 0.01},
      {"no clamp rule and a plan within the limit", with(0.5, 0, false), 0.4, 0.5, "APPROVED", 0.01},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(per_trade_risk_limit(c.rules), c.shown);
    write_rules("risk_governor_rules.json", c.rules);
    Json plan = open_plan();
    plan["risk_per_trade_pct"] = c.risk;
    plan["volume_lots"] = 0.01;
    Json req = request_with(plan);
    const Json sig = run(req);
    EXPECT_EQ(sig["governor_status"], c.status);
    EXPECT_DOUBLE_EQ(sig["volume_lots"].get<double>(), c.volume);
    // One entry means the plan was scaled once, not by the clamp rule and then again by the
    // file-wide limit; a second pass would take 0.005 down to 0.0025.
    if (std::string(c.status) == "CLAMPED") EXPECT_EQ(sig["clamp_changes"].size(), 1u) << sig.dump();
  }
}

TEST_F(RuleEngineTest, PlanWithoutSignalIdAndAbsentPlan) {
  Json plan = open_plan();
  plan.erase("signal_id");
  Json req = request_with(plan);
  // The shipped signal contract requires the key, which the engine always sets.
  EXPECT_TRUE(run(req)["signal_id"].is_null());

  // The delay of 0 keeps the freshness check out of the way, so the missing plan is the only cause
  // of the hold.
  Json bare{{"market_metrics", {{"market_data_delay_ms", 0}}}};
  Json sig = run(bare);
  EXPECT_EQ(sig["action"], "HOLD");
  // The request names no symbol or regime, so XAUUSD and UNCERTAIN are the engine's fallbacks.
  EXPECT_EQ(sig["symbol"], "XAUUSD");
  EXPECT_EQ(sig["mode"], "UNCERTAIN");
  EXPECT_EQ(sig["trace"]["evidence"], Json{"MISSING_REQUIRED_FIELDS"});
  // The engine puts a plan into a request that came without one, so the caller finds the forced
  // hold there too.
  EXPECT_TRUE(bare["ai_trade_plan"].is_object());
}

// A plan held apart from its request (and given up) is governed as the
// request's own plan would be: the same signal, while the shared request
// (whose own plan is another) is left as it was.
TEST_F(RuleEngineTest, APlanHeldApartIsGovernedAsTheRequestsOwn) {
  Json stale = request_with(open_plan());
  stale["market_metrics"]["market_data_delay_ms"] = 60000.0;
  Json risky = request_with(open_plan());
  risky["agent_outputs"]["risk_agent"]["risk_level"] = "HIGH";
  Json big = open_plan();
  big["risk_per_trade_pct"] = 3.0;
  Json no_stop = open_plan();
  no_stop.erase("sl_price");
  Json thin = open_plan();
  thin["evidence"] = Json::array({"one"});
  const struct {
    const char* name;
    Json request;
    Json plan;
  } cases[] = {
      {"sound", request_with(Json()), open_plan()},
      {"stale data", stale, open_plan()},
      {"high risk", risky, open_plan()},
      {"above the limit", request_with(Json()), big},
      {"no stop", request_with(Json()), no_stop},
      {"thin evidence", request_with(Json()), thin},
      {"not a map", request_with(Json()), Json("x")},
      {"no request", Json("x"), open_plan()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A request that is not an object counts as an empty one, which is what the "no request" case
    // expects of the held-apart call.
    Json whole = c.request.is_object() ? c.request : Json::object();
    whole["ai_trade_plan"] = c.plan;
    const Json expected = run(whole);

    Json shared = c.request;
    // The decoy plan is a hold, so a run that read it instead of the plan passed in would show up
    // as a different signal.
    if (shared.is_object()) shared["ai_trade_plan"] = Json{{"action", "HOLD"}, {"side", "NONE"}};
    const Json before = shared;
    Json plan = c.plan;
    // The plan is moved in and must not be used afterwards. The shared request is compared with
    // its earlier copy to show that nothing was written to it.
    EXPECT_EQ(run_engine(std::move(plan), shared, root.path()), expected);
    EXPECT_EQ(shared, before);
  }
}

TEST_F(RuleEngineTest, SignalContractFailureIsAnErrorNotAHold) {
  testing::TempDir contracts;
  // An empty list of required keys lets the plan through, so the failure can only come from the
  // signal contract, which asks for reject_reason, a field an approved signal does not carry.
  testing::write_file(contracts / "ai_trade_plan.schema.json", R"({"required": []})");
  testing::write_file(contracts / "signal.schema.json", R"({"required": ["signal_id", "reject_reason"]})");
  Json req = request_with(open_plan());
  EXPECT_THROW(govern_plan(req, load_rules(root.path(), contracts.path())), SignalContractError);
  // Runs a second time because EXPECT_THROW does not hand over the exception whose text is checked
  // here.
  try {
    Json again = request_with(open_plan());
    govern_plan(again, load_rules(root.path(), contracts.path()));
  } catch (const SignalContractError& e) {
    EXPECT_STREQ(e.what(), "SIGNAL_MISSING_REQUIRED_FIELDS");
  }
  // A required key only has to be present; a null value satisfies it.
  EXPECT_EQ(validate_signal(Json{{"signal_id", nullptr}}, Json{{"required", {"signal_id"}}}).first, true);
}

// A blank or cut-off file is read again, as it may still be in the middle of being written, and
// fails only after 1.5 s of waits. Valid JSON of the wrong kind fails at once, since reading it
// again would not help.
TEST_F(RuleEngineTest, RuleFilesAreRetriedOnTheClockThenFail) {
  const fs::path dq = root.path() / "config/data_quality_rules.json";
  struct Case {
    const char* name;
    const char* text;
    const char* message_part;
  } cases[] = {
      {"blank", "  \n", "empty file after retries"},
      {"cut in half", "{\"pre_trade_checks\": [", "parse_error"},
      {"not an object", "[1, 2]", "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dq, c.text);
    // The slept total keeps growing over the cases, so each one measures its own wait as a
    // difference.
    const double slept = clock.clock().slept_total();
    Json req = request_with(open_plan());
    try {
      run(req);
      // Without this a run that throws nothing would slip through the try block unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const RuleFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    const double waited = clock.clock().slept_total() - slept;
    EXPECT_NEAR(waited, std::string(c.name) == "not an object" ? 0.0 : 1.5, 1e-9);
  }
  fs::remove(dq);
  const double slept = clock.clock().slept_total();
  Json req = request_with(open_plan());
  EXPECT_THROW(run(req), RuleFileError);
  EXPECT_EQ(clock.clock().slept_total(), slept);  // a missing file is not retried

  // A byte-order mark is allowed.
  testing::write_file(dq, "\xEF\xBB\xBF{\"pre_trade_checks\": []}");
  // The file holds no checks and no degrade policy, so OPEN also shows that the policy may be left
  // out.
  Json ok = request_with(open_plan());
  EXPECT_EQ(run(ok)["action"], "OPEN");
}

// A scope governs its runs, on any thread, with the one look it made: a
// file rewritten meanwhile counts from the next scope (or plain run) on; a
// run for another root reads its own files; a failed look fails every run
// of the scope with the error a plain run meets, without retrying again.
TEST_F(RuleEngineTest, AScopeGovernsItsRunsWithItsOneLookAtTheFiles) {
  // The empty when matches any plan, so the status reveals which governor file a run used:
  // APPROVED for the shipped one, REJECTED for this one.
  const Json reject_all{{"decision_rules", {{{"when", Json::object()}, {"result", "REJECTED"}, {"reason", "NO"}}}}};
  // Builds its own request on each call, so calls, including the one on the worker thread, share
  // no plan.
  const auto status_of = [&](const fs::path& where) {
    Json req = request_with(open_plan());
    return run_engine(req, where)["governor_status"].get<std::string>();
  };
  testing::TempDir other;
  fs::create_directories(other.path() / "config");
  for (const char* f : {"data_quality_rules.json", "agent_orchestration_rules.json"})
    fs::copy_file(shipped(std::string("config/") + f), other.path() / "config" / f);
  testing::write_file(other.path() / "config/risk_governor_rules.json", reject_all.dump());
  {
    // The files are read here, in the constructor. The rewrite on the next line comes too late for
    // runs on this root until the scope ends.
    RuleFilesScope scope(root.path());
    write_rules("risk_governor_rules.json", reject_all);
    EXPECT_EQ(status_of(root.path()), "APPROVED");
    std::string on_a_worker;
    // Joined at once, so the result is complete before it is read and the captured locals are
    // still alive while the thread runs.
    std::thread([&] { on_a_worker = status_of(root.path()); }).join();
    EXPECT_EQ(on_a_worker, "APPROVED");
    EXPECT_EQ(status_of(other.path()), "REJECTED");
  }
  // With the scope gone, a plain run reads the files again and meets the rewritten one.
  EXPECT_EQ(status_of(root.path()), "REJECTED");

  const fs::path dq = root.path() / "config/data_quality_rules.json";
  // Returns the error's text, so that a run inside a scope can be compared word for word with a
  // plain one.
  const auto error_of = [&] {
    Json req = request_with(open_plan());
    try {
      run(req);
    } catch (const RuleFileError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  fs::remove(dq);
  const std::string alone = error_of();
  EXPECT_NE(alone.find("rule file not found"), std::string::npos) << alone;
  {
    RuleFilesScope scope(root.path());
    // Opening a scope on a missing file does not throw; the stored error comes out of the runs.
    EXPECT_EQ(error_of(), alone);
  }
  testing::write_file(dq, "  \n");
  // Taken before the scope opens, because the retries happen in its constructor.
  const double slept = clock.clock().slept_total();
  {
    RuleFilesScope scope(root.path());
    EXPECT_NEAR(clock.clock().slept_total() - slept, 1.5, 1e-9);  // the scope's look waited once
    EXPECT_NE(error_of().find("empty file after retries"), std::string::npos);
    EXPECT_NE(error_of().find("empty file after retries"), std::string::npos);
    EXPECT_NEAR(clock.clock().slept_total() - slept, 1.5, 1e-9);  // its runs did not wait again
  }
}

// The text form of each status must read back as the same status. Reading ignores case and
// surrounding blanks, and an unknown word such as HOLD, which is an action, gives no value instead
// of a default.
TEST(RuleEngineText, GovernorStatusTable) {
  for (auto s : {GovernorStatus::approved, GovernorStatus::clamped, GovernorStatus::rejected}) {
    EXPECT_EQ(governor_status_from_text(to_text(s)), s);
  }
  EXPECT_EQ(governor_status_from_text(" clamped "), GovernorStatus::clamped);
  EXPECT_EQ(governor_status_from_text("HOLD"), std::nullopt);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
