/*
 * Follows a strategy signal through the steps that turn it into an order decision. A signal and
 * the interpreter's advice become an opportunity, the agent context, route and policy become an
 * execution constraint, and materialisation combines the two with a minimum score into an action,
 * a reason and a size. The early tests pin each input on its own, and the table tests then run the
 * whole chain. Confidences sit close on either side of the limits, so a small change to a
 * threshold shows up as a changed action.
 */
#include "routing/opportunity_model.hpp"

#include <gtest/gtest.h>

#include "routing/decision_policy.hpp"

namespace pelmora::routing {
namespace PELMORA_UNITY_ID {

Json open_signal(const char* side, double confidence) {
  return Json{{"action", "OPEN"}, {"side", side}, {"trace", {{"confidence", confidence}}}};
}

// Uses the policy that normalising an empty map produces, so the expected values in these tests
// depend on the default policy.
ExecutionConstraint constraint_for(const Json& agent_context, const Json& route = Json::object()) {
  return _resolve_execution_constraint(agent_context, route, _normalize_decision_policy(Json::object()));
}

TEST(OpportunityModel, HoldAndCloseSignals) {
  const Json hold = {{"action", "HOLD"}, {"side", "NONE"}, {"trace", {{"confidence", 0.9}}}};
  // The second argument is the interpreter map itself, not an agent context that contains one. A
  // hold keeps its entry style and urgency but has no direction and an INVALID setup.
  StrategyOpportunity o = _build_strategy_opportunity(hold, Json{{"execution_advice", "ALLOW_FOLLOW"}});
  EXPECT_EQ(o.directional_view, "NONE");
  EXPECT_EQ(o.setup_quality, "INVALID");
  EXPECT_EQ(o.entry_style_preference, "MARKET");
  EXPECT_EQ(o.urgency, "HIGH");

  const Json close = {{"action", "CLOSE"}, {"side", "BUY"}, {"trace", {{"confidence", 0.6}}}};
  // A close keeps its side as the directional view, yet it is not actionable and scores zero both
  // ways, so it cannot argue for a new position.
  o = _build_strategy_opportunity(close, Json::object());
  EXPECT_EQ(o.directional_view, "BUY");
  EXPECT_FALSE(o.actionable);
  EXPECT_EQ(o.long_opportunity_score, 0.0);
  EXPECT_EQ(o.short_opportunity_score, 0.0);
  // Confidence times weight: 0.6 * 0.5 = 0.3. The signed score counts a close, although the
  // opportunity scores above leave it at zero.
  EXPECT_DOUBLE_EQ(_signal_signed_score(close, 0.5), 0.3);
  EXPECT_EQ(_signal_signed_score(hold, 1.0), 0.0);
  // A negative weight gives zero; it does not turn a sell into a score for the other side.
  EXPECT_DOUBLE_EQ(_signal_signed_score(open_signal("SELL", 0.7), -2.0), 0.0);
}

TEST(OpportunityModel, EntryStylePreference) {
  // An unknown style such as "stop" and a blank one both fall back to MARKET, and "pullback limit"
  // is accepted with a space. When the signal names no style, the interpreter's advice or its
  // timing hint decides, in either letter case.
  struct Case {
    Json signal;
    Json interpreter;
    std::string want;
  } cases[] = {
      {{{"entry_style", "stop"}}, Json::object(), "MARKET"},
      {{{"entry_style", "pullback limit"}}, Json::object(), "PULLBACK_LIMIT"},
      {Json::object(), {{"execution_advice", "wait_confirmation"}}, "CONFIRMATION_ONLY"},
      {Json::object(), {{"execution_advice", "LIMIT_ONLY"}}, "PULLBACK_LIMIT"},
      {Json::object(), {{"entry_timing_hint", "wait_pullback"}}, "PULLBACK_LIMIT"},
      {{{"entry_style", "  "}}, Json::object(), "MARKET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal.dump() + c.interpreter.dump());
    EXPECT_EQ(_resolve_entry_style_preference(c.signal, c.interpreter), c.want);
  }
}

TEST(OpportunityModel, ConstraintRowsAndScales) {
  ExecutionConstraint c = constraint_for(Json{{"interpreter", {{"execution_advice", "AVOID"}}}});
  EXPECT_EQ(c.advice, "AVOID");
  // AVOID alone does not narrow the entry styles or demand confirmation under the default policy.
  EXPECT_EQ(c.allowed_entry_styles, (std::vector<std::string>{"MARKET", "LIMIT"}));
  EXPECT_FALSE(c.confirmation_required);
  EXPECT_DOUBLE_EQ(c.probe_size_scale, 0.6);
  // The full text is compared, so the order of its parts and the words used for absent inputs
  // (BOTH, NONE, NEUTRAL, normal) are fixed by this line.
  EXPECT_EQ(c.reason, "advice=AVOID allowed_side=BOTH structural_side=NONE macro=NEUTRAL entry_mode=normal");

  // The row's probe scale is clamped, an unreadable one falls back to 0.5.
  for (const auto& [raw, want] : std::vector<std::pair<Json, double>>{{5, 1.0}, {"abc", 0.5}}) {
    SCOPED_TRACE(raw.dump());
    // Handed to the resolver without being normalised first, so the clamp from 5 to 1.0 and the
    // fallback for "abc" must happen in the resolver itself. With no advice in the context, it is
    // the ALLOW_FOLLOW row that applies.
    Json policy = {{"execution", {{"advice_matrix", {{"ALLOW_FOLLOW", {{"probe_size_scale", raw}}}}}}}};
    EXPECT_DOUBLE_EQ(_resolve_execution_constraint(Json::object(), Json::object(), policy).probe_size_scale, want);
  }

  // The route's side wins over the macro's; "aggressive" adds pullback limits.
  c = constraint_for(Json{{"macro", {{"allowed_side", "sell"}, {"effective_direction", "short"}}}},
                     Json{{"allowed_side", "buy"}, {"session_current_policy", {{"entry_mode", "AGGRESSIVE"}}}});
  EXPECT_EQ(c.allowed_side, "BUY");
  // The macro direction is still reported as SHORT although the route's BUY decides the allowed
  // side; the two fields are independent.
  EXPECT_EQ(c.macro_direction, "SHORT");
  EXPECT_EQ(c.allowed_entry_styles, (std::vector<std::string>{"MARKET", "LIMIT", "PULLBACK_LIMIT"}));
  EXPECT_FALSE(c.block_new_open);

  const Json map = _execution_constraint_to_dict(c);
  // The first key is checked because the map keeps insertion order, which makes the order of the
  // fields part of the output.
  EXPECT_EQ(map.begin().key(), "advice");
  EXPECT_EQ(map.size(), 9u);
}

TEST(OpportunityModel, MaterialisationTable) {
  // The table below stores pointers to these constraints, so they are named locals that outlive
  // it.
  const ExecutionConstraint plain = constraint_for(Json::object());
  const ExecutionConstraint observe =
      constraint_for(Json::object(), Json{{"session_current_policy", {{"entry_mode", "observe_only"}}}});
  const ExecutionConstraint buy_only_observe = constraint_for(
      Json::object(), Json{{"allowed_side", "BUY"}, {"session_current_policy", {{"entry_mode", "observe_only"}}}});
  const ExecutionConstraint confirm =
      constraint_for(Json{{"interpreter", {{"execution_advice", "WAIT_CONFIRMATION"}}}});
  // With a minimum of 0.62, a valid setup at 0.58 opens a probe and one at 0.56 does not, so the
  // near-threshold margin lies between 0.04 and 0.06. Weak setups follow a separate limit, passing
  // at 0.47 and failing at 0.46, so a lower score can probe where a higher one is refused. Under
  // the constraint that is both observe-only and buy-only, a sell reports the side as its reason.
  // Waiting for confirmation ends in HOLD yet stays eligible for aggregation.
  struct Case {
    const char* name;
    Json signal;
    const ExecutionConstraint* constraint;
    double min;
    std::string action;
    std::string reason;
    std::string final_action;
    bool eligible;
  } cases[] = {
      {"valid near threshold", open_signal("BUY", 0.58), &plain, 0.62, "OPEN_PROBE", "NEAR_THRESHOLD_PROBE", "OPEN",
       true},
      {"valid below", open_signal("BUY", 0.56), &plain, 0.62, "NO_SETUP", "OPPORTUNITY_SCORE_BELOW_THRESHOLD", "HOLD",
       false},
      {"weak probes", open_signal("SELL", 0.47), &plain, 0.62, "OPEN_PROBE", "WEAK_SETUP_PROBE", "OPEN", true},
      {"weak below", open_signal("SELL", 0.46), &plain, 0.62, "NO_SETUP", "OPPORTUNITY_SCORE_BELOW_THRESHOLD", "HOLD",
       false},
      {"ready", open_signal("BUY", 0.85), &plain, 0.62, "OPEN_MARKET", "READY_TO_EXECUTE", "OPEN", true},
      {"observe only", open_signal("BUY", 0.85), &observe, 0.62, "BLOCKED", "NEW_OPEN_BLOCKED", "HOLD", false},
      {"side first", open_signal("SELL", 0.85), &buy_only_observe, 0.62, "BLOCKED", "SIDE_NOT_ALLOWED:BUY", "HOLD",
       false},
      {"confirmation arms", open_signal("BUY", 0.6), &confirm, 0.62, "ARM_WAIT_CONFIRMATION",
       "WAIT_CONFIRMATION_REQUIRED", "HOLD", true},
      {"no setup", Json{{"action", "HOLD"}}, &plain, 0.62, "NO_SETUP", "NO_ACTIONABLE_SETUP", "HOLD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares addresses to find the confirmation row, so that the opportunity is built from the
    // same advice as its constraint.
    const StrategyOpportunity o = _build_strategy_opportunity(
        c.signal, c.constraint == &confirm ? Json{{"execution_advice", "WAIT_CONFIRMATION"}} : Json::object());
    const MaterializedOpportunity m = _materialize_opportunity(o, *c.constraint, c.min);
    EXPECT_EQ(m.materialized_action, c.action);
    EXPECT_EQ(m.reason, c.reason);
    EXPECT_EQ(m.final_action, c.final_action);
    EXPECT_EQ(m.eligible_for_aggregation, c.eligible);
    // The probe size is the constraint's probe scale, 0.6 under the default policy.
    if (c.action == "OPEN_PROBE") EXPECT_DOUBLE_EQ(m.size_scale, 0.6);
    if (c.action == "ARM_WAIT_CONFIRMATION") EXPECT_EQ(m.entry_style, "LIMIT");
  }
}

TEST(OpportunityModel, LimitStylesGiveOpenLimit) {
  const ExecutionConstraint limit_only = constraint_for(Json{{"interpreter", {{"execution_advice", "LIMIT_ONLY"}}}});
  // The signal asks for MARKET outright, so the LIMIT seen below can only come from the constraint
  // overriding it.
  const StrategyOpportunity o = _build_strategy_opportunity(
      Json{{"action", "OPEN"}, {"side", "BUY"}, {"entry_style", "MARKET"}, {"trace", {{"confidence", 0.9}}}},
      Json::object());
  const MaterializedOpportunity m = _materialize_opportunity(o, limit_only, 0.62);
  EXPECT_EQ(m.entry_style, "LIMIT");
  EXPECT_EQ(m.materialized_action, "OPEN_LIMIT");

  const Json map = _materialized_opportunity_to_dict(m);
  EXPECT_EQ(map.begin().key(), "materialized_action");
  const Json omap = _strategy_opportunity_to_dict(o);
  EXPECT_EQ(omap["long_opportunity_score"], 0.9);
  EXPECT_EQ(omap.size(), 13u);
  // The long score times the weight: 0.9 * 0.5 = 0.45, positive for a buy.
  EXPECT_DOUBLE_EQ(_opportunity_signed_score(o, 0.5), 0.45);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::routing
