#pragma once
// The opportunity model: every instance signal restated as what it offers
// (StrategyOpportunity), the one execution constraint of the cycle
// (ExecutionConstraint: the interpreter's advice with its row of the
// decision policy's advice matrix, the allowed side, the session's entry
// mode) and the opportunity materialised under that constraint
// (MaterializedOpportunity: one of NO_SETUP, BLOCKED, ARM_WAIT_CONFIRMATION,
// OPEN_PROBE, OPEN_LIMIT, OPEN_MARKET, with the final action, side, entry
// style and size scale).
//
// Pure functions of their arguments: no file is read, nothing is kept, any
// thread may call them. Missing or null fields take their defaults.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/trading_types.hpp"

namespace pelmora::routing {

struct StrategyOpportunity {
  std::string strategy_id;
  std::string instance_id;
  std::string directional_view{to_text(Side::none)};  // BUY, SELL, NONE
  std::string setup_quality = "INVALID";          // STRONG, VALID, WEAK, INVALID
  std::string entry_style_preference = "MARKET";  // MARKET, LIMIT, PULLBACK_LIMIT, CONFIRMATION_ONLY
  double long_opportunity_score = 0.0;            // 0..1
  double short_opportunity_score = 0.0;           // 0..1
  std::string urgency = "LOW";                    // HIGH, MEDIUM, LOW
  double confidence = 0.0;
  bool actionable = false;  // an OPEN with a side
  std::string source_action{to_text(Action::hold)};
  std::string source_side{to_text(Side::none)};
  std::vector<std::string> notes;
};

struct ExecutionConstraint {
  std::string advice = "ALLOW_FOLLOW";
  std::string allowed_side = "BOTH";  // BUY, SELL, BOTH (other texts act as BOTH)
  std::vector<std::string> allowed_entry_styles{"MARKET", "LIMIT"};
  bool confirmation_required = false;
  double probe_size_scale = 0.5;  // 0.1..1.0
  std::string structural_side{to_text(Side::none)};
  std::string macro_direction = "NEUTRAL";
  bool block_new_open = false;  // the session admits no new position
  std::string reason;
};

struct MaterializedOpportunity {
  std::string materialized_action = "NO_SETUP";
  std::string final_action{to_text(Action::hold)};  // OPEN or HOLD
  std::string final_side{to_text(Side::none)};
  std::string entry_style = "MARKET";  // MARKET, LIMIT, PULLBACK_LIMIT
  double size_scale = 1.0;
  bool eligible_for_aggregation = false;
  std::string reason;
};

// Map forms: the keys in the order of the records above, the scores,
// confidence, probe scale and size scale at 4 decimals.
Json _strategy_opportunity_to_dict(const StrategyOpportunity& opportunity);
Json _execution_constraint_to_dict(const ExecutionConstraint& constraint);
Json _materialized_opportunity_to_dict(const MaterializedOpportunity& materialized);

// confidence (of the trace) x +1 BUY / -1 SELL x max(0, weight), 6
// decimals; 0 for a HOLD or a side other than BUY and SELL.
double _signal_signed_score(const Json& signal, double instance_weight);
// The score on the side of the view (0 without a view).
double _opportunity_primary_score(const StrategyOpportunity& opportunity);
// The primary score signed by the view and scaled by max(0, weight), 6 decimals.
double _opportunity_signed_score(const StrategyOpportunity& opportunity, double instance_weight);

// The signal's own `entry_style` when it has one, else from the interpreter's
// advice and entry timing hint.
std::string _resolve_entry_style_preference(const Json& signal, const Json& interpreter_context);
// STRONG >= 0.8, VALID >= 0.5, WEAK >= 0.25 for an OPEN with a side; else INVALID.
std::string _opportunity_setup_quality(std::string_view action, std::string_view side, double confidence);
std::string _opportunity_urgency(std::string_view setup_quality, std::string_view entry_style_preference,
                                 double confidence);

StrategyOpportunity _build_strategy_opportunity(const Json& signal, const Json& interpreter_context);
// `agent_context` supplies `macro` and `interpreter`, `route` its
// `allowed_side` and `session_current_policy.entry_mode`, `decision_policy`
// (normalised) its `execution.advice_matrix`.
ExecutionConstraint _resolve_execution_constraint(const Json& agent_context, const Json& route,
                                                  const Json& decision_policy);
MaterializedOpportunity _materialize_opportunity(const StrategyOpportunity& opportunity,
                                                 const ExecutionConstraint& constraint, double min_confidence);

}  // namespace pelmora::routing
