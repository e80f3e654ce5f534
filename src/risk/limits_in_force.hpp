#pragma once
// The risk limits the daemon's next order is held to, read the way the
// daemon reads them: one reading that every page and route shows.
//
// - the per-trade risk limit of the rule engine (`global_limits.
//   max_risk_per_trade_pct` of the user's risk rules, the one the chat's
//   per-trade risk command sets, or its clamp rule's threshold where that
//   is lower);
// - the risk manager's lot limit (`max_position_size`) and the base of its
//   confidence threshold (`min_confidence_threshold`), through the
//   effective-parameter lookup and the auto-applied suggestions;
// - the limit of open positions that the entry guard and the risk manager
//   both hold (`max_open_positions`, else `max_positions`, else 4).

#include "base/json.hpp"

namespace pelmora::risk {

struct RiskLimitsInForce {
  double max_risk_per_trade_pct = 0.0;  // percent of the balance
  double max_position_size = 0.0;       // lots
  long long max_open_positions = 0;
  double min_confidence = 0.0;  // a fraction (0.68)
};

RiskLimitsInForce risk_limits_in_force();

// The limit of open positions; 4 when nothing names one (or it reads as 0).
long long max_open_positions_in_force();

}  // namespace pelmora::risk
