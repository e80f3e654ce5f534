#include "dashboard/status/runtime_operations.hpp"

#include <gtest/gtest.h>

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

Json card(const Json& row, const Json& risk_protocol = Json::object(), const Json& arbitration = Json::object(),
          const Json& requests = Json::array()) {
  return _build_instance_runtime_view(row, Json::object(), risk_protocol, arbitration, Json::object(), requests);
}

TEST(InstanceCard, SignalAllocationAndTimeline) {
  const Json row{{"instance_id", "i1"}, {"strategy_id", "ema_macd"}, {"allocation", 0.35},
                 {"deployed_at", "2026-12-01T00:00:00Z"}, {"updated_at", "2026-12-02T00:00:00Z"}, {"orders", Json::object()}};
  const Json c = card(row, Json::object(), Json{{"contributors", {{{"instanceId", "other"}, {"action", "OPEN"}}}}});
  EXPECT_EQ(c["signal"]["action"], "HOLD");
  EXPECT_EQ(c["signal"]["side"], "NONE");
  EXPECT_EQ(c["signal"]["confidence"], 0.0);
  EXPECT_EQ(c["signal"]["contributionScore"], 0.0);
  EXPECT_EQ(c["risk"]["blockedReason"], "");
  EXPECT_EQ(c["allocationPct"], 35.0);
  EXPECT_EQ(c["strategyName"], "ema_macd");
  EXPECT_EQ(c["strategyVersion"], "legacy");
  EXPECT_EQ(c["active"], true);
  ASSERT_EQ(c["timeline"].size(), 2u);
  EXPECT_EQ(c["timeline"][0]["label"], "deployed");
  EXPECT_EQ(c["timeline"][1]["label"], "updated");
  EXPECT_EQ(c["health"]["status"], "warn");
  EXPECT_EQ(c["health"]["suggestedScale"], 1.0);
  EXPECT_EQ(c["agentProfile"]["macroRole"], "unknown");

  EXPECT_EQ(card(Json{{"instance_id", "i2"}, {"allocation", -0.2}})["allocationPct"], 0.0);
}

TEST(InstanceCard, RiskBridgeAndContributor) {
  const Json protocol{{"risk_budget_usage", {{"global", {{"state", "blocked"}}}}},
                      {"instance_risk_state", {{"i1", "danger"}}},
                      {"instance_health_score", {{"i1", 72.456}}},
                      {"per_instance_health_details", {{"i1", {{"grade", "B"}, {"win_rate_score", 61.25}}}}}};
  Json requests = Json::array();
  for (int i = 0; i < 5; ++i) requests.push_back({{"strategyId", "ema_macd"}, {"n", i}});
  requests.insert(requests.begin(), Json{{"strategyId", "x"}, {"instanceId", "y"}});
  const Json arbitration{{"contributors",
                          {{{"instanceId", "i1"}, {"action", "OPEN"}, {"rawRejectReason", "spread"}, {"signedScore", 0.4}}}},
                         {"summary", {{"selectedInstanceId", "i1"}}}};
  const Json c = card(Json{{"instance_id", "i1"}, {"strategy_id", "ema_macd"}}, protocol, arbitration, requests);
  EXPECT_EQ(c["risk"]["globalBlocked"], true);
  EXPECT_EQ(c["risk"]["status"], "danger");
  EXPECT_EQ(c["risk"]["blockedReason"], "spread");
  EXPECT_EQ(c["health"]["runtimeScore"], 72.46);
  EXPECT_EQ(c["health"]["grade"], "B");
  EXPECT_EQ(c["health"]["factorScores"]["winRate"], 61.2);
  EXPECT_EQ(c["signal"]["action"], "OPEN");
  EXPECT_EQ(c["selected"], true);
  ASSERT_EQ(c["bridge"]["recentRequests"].size(), 4u);
  EXPECT_EQ(c["bridge"]["recentRequests"][0]["n"], 0);
  EXPECT_EQ(card(Json{{"instance_id", "i9"}}, protocol)["risk"]["globalBlocked"], true);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
