/*
 * Checks the builders behind the health panels: bridge focus groups, ledger requests, the health
 * centre's verdict and the agent diagnostics. They take their input as arguments, including the
 * current time where ages matter, so the tests need no clock, files or threads. Several
 * expectations index into checks, focus or profileWarnings by position, which makes the order of
 * those lists part of what is tested.
 */
#include "dashboard/status/runtime_health.hpp"

#include <gtest/gtest.h>

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

// A fixed present, so that the ages in the rows below are exact.
constexpr double kNow = 1'800'000'000.0;

// Keeps the order of the groups, so comparing the result also pins that order.
std::vector<std::string> kinds(const Json& focus) {
  std::vector<std::string> out;
  for (const Json& g : focus) out.push_back(g["kind"]);
  return out;
}

TEST(BridgeRuntime, FocusGroups) {
  // One row can belong to two groups: its age of 50 s makes it delayed, and the reason starting
  // with RETRY makes it retrying.
  const Json sent_retry{{"state", "SENT"}, {"latestTs", kNow - 50}, {"reason", "RETRY 2/3"}, {"action", "OPEN"}};
  // At 5 s it is too young to be delayed; its close action, in lower case, puts it under
  // pending_exit.
  const Json closing{{"state", "SENT"}, {"latestTs", kNow - 5}, {"action", "close"}};
  const Json no_time{{"state", "ACKED"}};
  // The same three rows stand in both lists, yet the delayed count below is 2 and not 4, so a row
  // is not counted once per list. The vetoed and TIMEOUT rows come from recent alone and give the
  // blocked and timed_out groups.
  const Json rows{{"active", {sent_retry, closing, no_time}},
                  {"recent", {sent_retry, closing, no_time, {{"state", "vetoed"}}, {{"state", "TIMEOUT"}}}}};
  const Json g = _bridge_focus_groups(rows, kNow);
  EXPECT_EQ(kinds(g["focus"]), (std::vector<std::string>{"blocked", "delayed", "retrying", "timed_out", "pending_exit"}));
  EXPECT_EQ(g["counts"]["delayed"], 2);  // 50 s old and the row without a time
  EXPECT_EQ(g["counts"]["retrying"], 1);
  EXPECT_EQ(g["counts"]["pending_exit"], 1);
  EXPECT_EQ(g["focus"][1]["items"][0]["reason"], "RETRY 2/3");

  // With neither list present the focus is an empty list, not a failure.
  const Json empty = _bridge_focus_groups(Json::object(), kNow);
  EXPECT_TRUE(empty["focus"].empty());
}

TEST(BridgeRuntime, LedgerRequests) {
  // The ticket is a number here and must come out as the string "5".
  std::vector<Json> rows(9, Json{{"status", "filled"}, {"volume", 0.1}, {"strategy_id", "ema_macd"}, {"ticket", 5}});
  rows.push_back(Json{{"status", "INIT_FAILED"}, {"volume", "bad"}, {"message", "no money"}, {"side", "buy"}});
  const Json out = _ledger_request_entries(rows, 2);
  // INIT_FAILED counts as rejected. The 2 under pending is the second argument handed through; no
  // row here is pending. Comparing the whole object also catches an added or a missing counter.
  EXPECT_EQ(out["summary"], (Json{{"acked", 0}, {"filled", 9}, {"rejected", 1}, {"timeout", 0}, {"pending", 2}}));
  ASSERT_EQ(out["requests"].size(), 10u);
  EXPECT_EQ(out["requests"][0]["strategyId"], "ema_macd");
  EXPECT_EQ(out["requests"][0]["ticket"], "5");
  EXPECT_EQ(out["requests"][9]["volume"], 0.0);  // a damaged volume does not fail the panel
  EXPECT_EQ(out["requests"][9]["reason"], "no money");
  EXPECT_EQ(out["requests"][9]["side"], "BUY");
}

// The count of unhealthy instances reads the score each card shows (the
// runtime score where the risk protocol has one, else the instance's own):
// a card showing "normal · 80.00" is never counted unhealthy beside it.
TEST(HealthCenter, AnInstanceIsUnhealthyByTheScoreItsCardShows) {
  struct Case {
    const char* name;
    Json health;
    bool unhealthy;
  } cases[] = {
      {"no runtime score, own score 80", {{"status", "normal"}, {"score", 80.0}, {"runtimeScore", 0.0}}, false},
      {"no runtime score, own score 40", {{"status", "warn"}, {"score", 40.0}, {"runtimeScore", 0.0}}, true},
      {"a runtime score of 55 over an own 80", {{"status", "normal"}, {"score", 80.0}, {"runtimeScore", 55.0}}, true},
      {"a runtime score of 75", {{"status", "normal"}, {"score", 20.0}, {"runtimeScore", 75.0}}, false},
      {"no score at all", {{"status", "warn"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The risk status is held at normal, so the health block decides. A runtime score of 0.0
    // counts as absent and the own score steps in: 80 is healthy, 40 is not. The status text does
    // not rescue a low score, since "normal" with a runtime score of 55 is unhealthy.
    EXPECT_EQ(_instance_unhealthy(Json{{"health", c.health}, {"risk", {{"status", "normal"}}}}), c.unhealthy);
  }
}

Json all_ok_status() { return Json{{"isRunning", true}, {"mt5Online", true}, {"bridgeOk", true}}; }
// The values are matched by position, so reordering the fields of HealthCenterFacts changes what
// this sets up.
HealthCenterFacts all_ok_facts() { return HealthCenterFacts{true, "index-abc.js", "1.2.3", true}; }
Json one_healthy_card() { return Json::array({{{"health", {{"runtimeScore", 80}}}, {"risk", {{"status", "normal"}}}}}); }
// This one strategy counts twice in the detail text checked below: once as loaded and once as
// awaiting review, because of its stage.
Json marketplace_with_one() { return Json{{"strategies", {{{"id", "a"}, {"_lifecycle_stage", "marketplace"}}}}}; }

TEST(HealthCenter, OverallVerdictAndChecks) {
  struct Case {
    const char* name;
    Json status;
    HealthCenterFacts facts;
    Json cards;
    std::string overall;
    std::string headline;
  };
  // Differs from the good facts in one field, which shows that a missing key alone lowers the
  // verdict to warn and not to danger.
  HealthCenterFacts no_key = all_ok_facts();
  no_key.provider_key_configured = false;
  // The worst finding sets the overall status: a stopped daemon gives danger even beside a healthy
  // card, while one card with a runtime score of 59.9 gives warn.
  const Case cases[] = {
      {"all ok", all_ok_status(), all_ok_facts(), one_healthy_card(), "ok", "系统健康正常"},
      {"daemon down", Json{{"isRunning", false}}, all_ok_facts(), one_healthy_card(), "danger", "系统当前存在阻断"},
      {"only the key missing", all_ok_status(), no_key, one_healthy_card(), "warn", "系统存在待处理风险"},
      {"score 59.9", all_ok_status(), all_ok_facts(),
       Json::array({{{"health", {{"runtimeScore", 59.9}}}, {"risk", {{"status", "normal"}}}}}), "warn", "系统存在待处理风险"},
  };
  for (const Case& c : cases) {
    const Json h = _build_runtime_health_center_payload(c.status, Json::object(), marketplace_with_one(), Json::object(),
                                                        c.cards, c.facts);
    EXPECT_EQ(h["overallStatus"], c.overall) << c.name;
    EXPECT_EQ(h["headline"], c.headline) << c.name;
  }
  // With nothing known, the checks must still be present at their fixed positions and report
  // danger, and the review count must be 0 rather than missing.
  const Json down = _build_runtime_health_center_payload(Json::object(), Json::object(), Json::object(), Json::object(),
                                                         Json::array(), HealthCenterFacts{});
  EXPECT_EQ(down["checks"][0]["code"], "realtime_comm");
  EXPECT_EQ(down["checks"][0]["status"], "danger");
  EXPECT_EQ(down["checks"][3]["code"], "deploy_chain");
  EXPECT_EQ(down["checks"][3]["status"], "danger");
  EXPECT_EQ(down["summary"]["pendingReviewCount"], 0);
  const Json ok = _build_runtime_health_center_payload(all_ok_status(), Json::object(), marketplace_with_one(),
                                                       Json::object(), one_healthy_card(), all_ok_facts());
  EXPECT_EQ(ok["checks"][2]["detail"], "策略集市已加载，共 1 个策略，待处理审核 1 个。");
  // The rank ignores case and surrounding blanks, and a higher number is worse.
  EXPECT_EQ(_health_status_rank(" Danger "), 3);
  EXPECT_EQ(_health_status_rank("warn"), 2);
  EXPECT_EQ(_health_status_rank("ok"), 1);
}

TEST(AgentDiagnostics, WarningsSuppressionsAndOverrides) {
  // The suppressed contributor gives no reason, so the text "suppressed" stands in for it. The
  // second one was not suppressed and must not be counted.
  const Json arbitration{{"contributors",
                          {{{"wasSuppressed", true}, {"instanceId", "i1"}, {"strategyId", "s1"}},
                           {{"wasSuppressed", false}, {"instanceId", "i2"}}}}};
  // The warning count is per card, not per override: i1 with two overrides adds 1, and i2 with no
  // changed key adds nothing.
  const Json cards = Json::array({{{"instanceId", "i1"}, {"templateDiff", {{"summary", {{"overrideCount", 2}}}}}},
                                  {{"instanceId", "i2"}, {"templateDiff", {{"summary", {{"changedKeys", 0}}}}}}});
  const Json d = _build_agent_diagnostics(cards, Json::object(), arbitration, Json::object());
  EXPECT_EQ(d["suppressions"][0]["reason"], "suppressed");
  EXPECT_EQ(d["summary"]["suppressionCount"], 1);
  EXPECT_EQ(d["summary"]["overrideWarningCount"], 1);
  ASSERT_EQ(d["profileWarnings"].size(), 5u);  // scheduler, profile and three lineage keys
  EXPECT_EQ(d["profileWarnings"][1]["message"], "当前 profile 为 `unknown`，未使用多 agent 多策略统一协议");
  EXPECT_EQ(d["profileWarnings"][2]["message"], "统一合同缺少 `macro` 来源，可能仍有旧链路回退");

  // An empty profile is kept apart from a missing one: it is shown as empty where the case above
  // shows `unknown`. The active instance and the three lineage keys silence the other four
  // warnings, so one of the five is left.
  const Json empty_profile = _build_agent_diagnostics(
      Json::array(), Json{{"decisionPolicy", {{"profile", ""}}}, {"current", {{"activeInstanceIds", {"i1"}}}}},
      Json::object(),
      Json{{"gateway", {{"decisionContract", {{"lineage", {{"macro", "m"}, {"interpreter", "i"}, {"decision_policy", "p"}}}}}}}});
  ASSERT_EQ(empty_profile["profileWarnings"].size(), 1u);
  EXPECT_EQ(empty_profile["profileWarnings"][0]["message"], "当前 profile 为 ``，未使用多 agent 多策略统一协议");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
