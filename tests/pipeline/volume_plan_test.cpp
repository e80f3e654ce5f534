#include "pipeline/dispatch/volume_plan.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

using pelmora::testing::AppDirFixture;
using pelmora::testing::write_file;

void volume_settings(const AppDirFixture& app, const std::string& json) {
  write_file(app.app_dir() / "config" / "risk_governor_rules.json", json);
}

// A size is rounded down to the lot step and to hundredths, never up: a
// limit is never exceeded by rounding. Below the minimum lot nothing can be
// traded: 0.0, whatever `enforce_min` says.
TEST(QuantizeOpenLots, DecimalDownToTheLotStepNeverUp) {
  struct Case {
    const char* settings;
    double value;
    bool enforce_min;
    double expected;
  } cases[] = {
      {"{}", 0.125, false, 0.12},
      {"{}", 0.129, true, 0.12},
      {"{}", 0.004, false, 0.0},
      {"{}", 0.004, true, 0.0},
      {"{}", 0.0, true, 0.0},
      {"{}", -0.5, true, 0.0},
      {"{}", 0.07, false, 0.07},
      {"{}", 0.0100000000001, true, 0.01},
      {"{\"lot_step\": 0.001}", 0.0155, false, 0.01},
      {"{\"lot_step\": 0.02}", 0.05, false, 0.04},
      {"{\"lot_step\": 0.01, \"min_lot\": 0.05}", 0.02, true, 0.0},
      {"{\"lot_step\": 0.01, \"min_lot\": 0.05}", 0.051, true, 0.05},
      {"{\"lot_step\": \"many\"}", 0.125, false, 0.12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " " + std::to_string(c.value));
    AppDirFixture app;
    volume_settings(app, c.settings);
    EXPECT_DOUBLE_EQ(_quantize_open_lots(c.value, c.enforce_min), c.expected);
  }
  AppDirFixture app;
  EXPECT_DOUBLE_EQ(_quantize_open_lots(Json("not a lot"), true), 0.0);
  EXPECT_DOUBLE_EQ(_quantize_open_lots(Json(nullptr), true), 0.0);
}

// The plan's steps on a request: the refusal a step that cut the size below
// the minimum lot leaves (absent when the size stands).
std::optional<std::string> plan_refusal(Json& signal, const std::filesystem::path& root, const Json& intent) {
  DispatchRequest request = DispatchRequest::read(signal);
  apply_live_volume_plan(request, signal, root, intent);
  return request.volume_refusal;
}

Json volume_open_signal(double lots) {
  return Json{{"action", "OPEN"}, {"side", "BUY"}, {"volume_lots", lots}, {"_instance_id", "i-1"}};
}

TEST(LiveVolumePlan, FactorsInOrder) {
  AppDirFixture app;
  const auto root = app.app_dir();

  // Session 0.5 then entry size 0.1: 0.02 (0.025 down), then 0.002: below
  // the minimum lot, the signal is refused there; the later steps do not run.
  Json s = volume_open_signal(0.05);
  s["_session_risk_scale"] = 0.5;
  s["entry_size_scale"] = 0.1;
  s["interpreter_position_multiplier"] = 2.0;
  EXPECT_EQ(plan_refusal(s, root, Json{{"correlation", {{"volume_adjustment", 0.5}}}}),
            ":entry_size_scale:0.002 < 0.01");
  EXPECT_DOUBLE_EQ(s["volume_lots"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(s["volume_plan"].get<double>(), 0.05);
  EXPECT_DOUBLE_EQ(s["session_risk_scale_applied"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(s["entry_size_scale_applied"].get<double>(), 0.1);
  EXPECT_FALSE(s.contains("correlation_volume_applied"));
  EXPECT_FALSE(s.contains("interpreter_bias_applied"));
  for (const char* key : {"requested_volume_lots", "configured_base_lots", "rule_cap_lots", "final_volume_lots",
                          "rule_cap_reasons"})
    EXPECT_TRUE(s.contains(key)) << key;
}

TEST(LiveVolumePlan, HealthScale) {
  AppDirFixture app;
  const auto root = app.app_dir();
  const Json shadow = Json{{"per_instance_health", {{"i-1", {{"suggested_scale", 0}}}}},
                           {"correlation", {{"volume_adjustment", 0.5}}}};
  Json s = volume_open_signal(0.05);
  _apply_live_volume_plan(s, root, shadow);
  EXPECT_EQ(s["action"], "HOLD");
  EXPECT_EQ(s["side"], "NONE");
  EXPECT_EQ(s["reject_reason"], "HEALTH_SHADOW_ONLY");
  EXPECT_DOUBLE_EQ(s["health_scale_applied"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(s["volume_lots"].get<double>(), 0.0);
  EXPECT_FALSE(s.contains("correlation_volume_applied"));

  // An instance without a health entry keeps its size.
  Json other = volume_open_signal(0.05);
  other["_instance_id"] = "i-2";
  _apply_live_volume_plan(other, root, shadow);
  EXPECT_EQ(other["action"], "OPEN");
  EXPECT_DOUBLE_EQ(other["volume_lots"].get<double>(), 0.02);  // 0.05 x 0.5 correlation, rounded down
  EXPECT_DOUBLE_EQ(other["correlation_volume_applied"].get<double>(), 0.5);

  // A size cut below the minimum lot before the health step is refused
  // there, not turned into a shadow-only HOLD.
  Json zero = volume_open_signal(0.05);
  zero["entry_size_scale"] = 0.01;
  EXPECT_EQ(plan_refusal(zero, root, shadow), ":entry_size_scale:0.0005 < 0.01");
  EXPECT_EQ(zero["action"], "OPEN");
  EXPECT_FALSE(zero.contains("health_scale_applied"));

  // A health scale that cuts the size below the minimum lot refuses it.
  Json small = volume_open_signal(0.05);
  EXPECT_EQ(plan_refusal(small, root, Json{{"per_instance_health", {{"i-1", {{"suggested_scale", 0.1}}}}}}),
            ":health_scale:0.005 < 0.01");
}

TEST(LiveVolumePlan, RiskBudgetCapAndUntouchedActions) {
  AppDirFixture app;
  volume_settings(app, R"({"base_lots": 1.0, "max_open_lots": 1.0})");
  Json s = volume_open_signal(0.3);
  _apply_live_volume_plan(s, app.app_dir(), Json::object());
  EXPECT_DOUBLE_EQ(s["volume_lots"].get<double>(), 0.2);
  EXPECT_DOUBLE_EQ(s["risk_budget_cap_applied"].get<double>(), 0.2);

  Json budget = volume_open_signal(0.3);
  _apply_live_volume_plan(budget, app.app_dir(),
                          Json{{"decision_policy", {{"risk", {{"risk_budget", {{"max_lot_per_instance", 0.1}}}}}}}});
  EXPECT_DOUBLE_EQ(budget["volume_lots"].get<double>(), 0.1);

  // A budget below the minimum lot refuses the signal; it is never raised.
  Json tiny = volume_open_signal(0.3);
  EXPECT_EQ(plan_refusal(tiny, app.app_dir(),
                         Json{{"decision_policy", {{"risk", {{"risk_budget", {{"max_lot_per_instance", 0.005}}}}}}}}),
            ":risk_budget_cap:0.005 < 0.01");

  for (const char* action : {"HOLD", "CLOSE"}) {
    Json held = Json{{"action", action}, {"volume_lots", 0.3}};
    const Json before = held;
    _apply_live_volume_plan(held, app.app_dir(), Json::object());
    EXPECT_EQ(held, before) << action;
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
