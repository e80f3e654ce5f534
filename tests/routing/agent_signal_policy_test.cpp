/*
 * Checks how the agent policy rewrites trade signals in place, given a context with a policy, a
 * macro view and an interpreter view. Each test builds that context and one signal, runs the
 * policy over a one-element list and inspects the amended signal. The macro view scales the
 * weight, the interpreter may scale or block it, and the outcome is recorded in the signal's
 * trace. The last test also fixes the key order, so adding or moving keys in the policy shows up
 * there.
 */
#include "routing/agent_signal_policy.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

using pelmora::testing::AppDirFixture;

class SignalPolicy : public ::testing::Test {
 protected:
  AppDirFixture app;
  // The direction is written both as declared and as effective, so these tests do not cover a
  // guard that has neutralised it.
  static Json context(const std::string& direction, const Json& policy = Json::object(),
                      const Json& interp = Json::object(), const std::string& authority = "SOFT_BIAS") {
    return Json{{"decision_policy", policy},
                {"macro",
                 {{"direction", direction},
                  {"effective_direction", direction},
                  {"bias_weight", 0.8},
                  {"macro_authority", authority},
                  {"state", "FRESH"}}},
                {"interpreter", interp}};
  }
  static Json open(const std::string& side, double weight, double confidence = 0.7) {
    return Json{{"action", "OPEN"}, {"side", side}, {"instance_weight", weight}, {"trace", {{"confidence", confidence}}}};
  }
  // The policy edits a list in place, so the signal is taken by value and wrapped, which leaves
  // the caller's copy unchanged for comparison.
  static Json apply(Json signal, const Json& ctx) {
    Json list = Json::array({std::move(signal)});
    _apply_agent_decision_policy(list, ctx);
    return list[0];
  }
};

// Starting from 0.5, an aligned BUY grows to 0.54 (factor 1.08) and an opposed SELL shrinks to
// 0.24, or to 0.2 under the hard block role. Even that role only scales: the action stays OPEN. A
// DISABLED authority or an unlisted role leaves the weight alone, and neutral scaling changes it
// without listing an effect.
TEST_F(SignalPolicy, MacroScaling) {
  struct Case {
    const char* what;
    Json ctx;
    Json signal;
    double weight;
    const char* effect;  // "" for none
    bool penalty;
  };
  const Case cases[] = {
      {"aligned boost", context("LONG"), open("BUY", 0.5), 0.54, "macro_aligned_boost", false},
      {"countertrend", context("LONG"), open("SELL", 0.5), 0.24, "macro_countertrend_scaled", true},
      {"hard block role", context("LONG", Json{{"macro", {{"role", "directional_hard_block"}}}}), open("SELL", 0.5),
       0.2, "macro_countertrend_scaled", true},
      {"neutral scale", context("NEUTRAL", Json{{"macro", {{"neutral_scale", 0.5}}}}), open("BUY", 0.5), 0.25, "",
       false},
      {"disabled", context("LONG", Json::object(), Json::object(), "DISABLED"), open("SELL", 0.5), 0.5, "", false},
      {"other role", context("LONG", Json{{"macro", {{"role", "advisory"}}}}), open("SELL", 0.5), 0.5, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json s = apply(c.signal, c.ctx);
    EXPECT_NEAR(s["instance_weight"].get<double>(), c.weight, 1e-9);
    // The incoming weight is kept beside the scaled one, so the effect of the policy can be worked
    // out afterwards.
    EXPECT_DOUBLE_EQ(s["raw_instance_weight"].get<double>(), 0.5);
    EXPECT_EQ(s["_policy_effects"], *c.effect ? Json::array({c.effect}) : Json::array());
    // A missing penalty flag is read as false here, so the policy need not write it for
    // unpenalised signals.
    EXPECT_EQ(s.value("_counter_direction_penalty", false), c.penalty);
    EXPECT_EQ(s["action"], "OPEN");
  }
  Json disabled = apply(open("BUY", 0.5), context("LONG", Json::object(), Json::object(), "DISABLED"));
  EXPECT_FALSE(disabled.contains("interpreter_position_multiplier"));
}

TEST_F(SignalPolicy, InterpreterAndBlocking) {
  const Json block = {{"structural_side", "BUY"}, {"execution_advice", "BLOCK_COUNTER_TREND"}};
  // SELL against a structural BUY under BLOCK_COUNTER_TREND turns the signal into a HOLD with no
  // side, and the cause is added to the evidence.
  Json blocked = apply(open("SELL", 0.5), context("NEUTRAL", Json::object(), block));
  EXPECT_EQ(blocked["action"], "HOLD");
  EXPECT_EQ(blocked["side"], "NONE");
  EXPECT_EQ(blocked["reject_reason"], "AGENT_POLICY_BLOCKED");
  EXPECT_EQ(blocked["trace"]["evidence"], Json::array({"interpreter_block_countertrend"}));

  Json kept_signal = open("SELL", 0.5);
  // A signal that already carries a reject reason is not turned into a HOLD. It stays OPEN with
  // weight 0, so the action alone does not tell whether it may trade.
  kept_signal["reject_reason"] = "EARLIER_BLOCK";
  Json kept = apply(kept_signal, context("NEUTRAL", Json::object(), block));
  EXPECT_EQ(kept["action"], "OPEN");
  EXPECT_DOUBLE_EQ(kept["instance_weight"].get<double>(), 0.0);

  Json limited = apply(open("SELL", 0.5), context("NEUTRAL", Json::object(),
                                                   Json{{"structural_side", "BUY"}, {"execution_advice", "limit_only"}}));
  // LIMIT_ONLY against the structural side halves the weight, 0.5 to 0.25, instead of blocking.
  EXPECT_DOUBLE_EQ(limited["instance_weight"].get<double>(), 0.25);

  Json tiny = apply(open("BUY", 0.5), context("NEUTRAL", Json::object(), Json{{"buy_multiplier", 0.02}}));
  // The requested 0.02 is raised to a lower limit of 0.05.
  EXPECT_DOUBLE_EQ(tiny["interpreter_position_multiplier"].get<double>(), 0.05);

  // A signal that arrives with zero weight is rejected as well, even though no counter-trend rule
  // applies to it.
  Json zero = apply(open("BUY", 0.0), context("NEUTRAL"));
  EXPECT_EQ(zero["reject_reason"], "AGENT_POLICY_BLOCKED");
}

TEST_F(SignalPolicy, HoldAndTrace) {
  // A HOLD keeps its weight of 0.3 and gets no reject reason, but its trace is still completed and
  // its confidence is still clamped, here from 1.2 to 0.99.
  Json hold = {{"action", "HOLD"}, {"instance_weight", 0.3}, {"trace", {{"confidence", 1.2}, {"evidence", {"x"}}}}};
  Json s = apply(hold, context("LONG"));
  EXPECT_EQ(s["action"], "HOLD");
  EXPECT_FALSE(s.contains("reject_reason"));
  EXPECT_DOUBLE_EQ(s["instance_weight"].get<double>(), 0.3);
  EXPECT_DOUBLE_EQ(s["trace"]["confidence"].get<double>(), 0.99);
  EXPECT_EQ(s["trace"]["evidence"], Json::array({"x"}));
  const Json& trace = s["trace"]["policy"];
  EXPECT_EQ(trace["profile"], "agent_guided_multi_strategy");
  EXPECT_EQ(trace["macro_direction"], "LONG");
  EXPECT_EQ(trace["macro_authority"], "SOFT_BIAS");
  EXPECT_DOUBLE_EQ(trace["macro_bias_weight"].get<double>(), 0.8);
  EXPECT_EQ(trace["execution_advice"], "ALLOW_FOLLOW");

  // The lower end of the clamp is 0, so -0.4 becomes 0.0.
  Json negative = apply(open("BUY", 0.5, -0.4), context("LONG"));
  EXPECT_DOUBLE_EQ(negative["trace"]["confidence"].get<double>(), 0.0);
  EXPECT_GT(negative["_effective_min_confidence"].get<double>(), 0.0);
}

// The policy amends a signal's trace and evidence where they stand: the
// signal's keys, the trace's and the evidence keep their order, the keys the
// policy adds come last, and a trace that is not a map is replaced in place.
TEST_F(SignalPolicy, AmendsTheTraceInItsPlace) {
  // The evidence already holds macro_aligned_boost, the very effect that a BUY under a LONG macro
  // view produces, so appending without a check would list it twice.
  Json signal = Json::parse(
      R"({"action":"OPEN","trace":{"evidence":["x","macro_aligned_boost"],"note":"n","confidence":0.5},)"
      R"("side":"BUY","instance_weight":0.4,"extra":{"k":1}})");
  Json s = apply(signal, context("LONG"));
  EXPECT_EQ(s["trace"]["evidence"], Json::array({"x", "macro_aligned_boost"})) << "an effect is listed once";
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "trace", "side", "instance_weight", "extra",
                                            "interpreter_position_multiplier", "raw_instance_weight", "_policy_effects",
                                            "_effective_min_confidence"}));
  std::vector<std::string> trace_keys;
  for (auto it = s["trace"].begin(); it != s["trace"].end(); ++it) trace_keys.push_back(it.key());
  EXPECT_EQ(trace_keys, (std::vector<std::string>{"evidence", "note", "confidence", "policy"}));

  Json odd = {{"action", "HOLD"}, {"trace", "text"}, {"instance_weight", 0.2}};
  Json h = apply(odd, context("LONG"));
  std::vector<std::string> odd_keys;
  for (auto it = h.begin(); it != h.end(); ++it) odd_keys.push_back(it.key());
  // Index 1 is where the text trace stood; erasing the key and adding it again would move it to
  // the end.
  EXPECT_EQ(odd_keys.at(1), "trace");
  EXPECT_TRUE(h["trace"].is_object());
  EXPECT_EQ(h["trace"]["evidence"], Json::array());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
