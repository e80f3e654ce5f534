/*
 * Gathers the limits for the next order into one snapshot: per-trade risk from the override
 * config, lot and confidence limits from a risk manager built for the call, and the position count
 * from parameter lookups.
 */
#include "risk/limits_in_force.hpp"

#include <cmath>
#include <exception>

#include "base/log.hpp"
#include "core/effective_params.hpp"
#include "risk/risk_manager.hpp"
#include "risk/rule_engine.hpp"

namespace pelmora::risk {

namespace {

constexpr long long kDefaultMaxOpenPositions = 4;

// A parameter through the effective lookup, absent when it names no number.
std::optional<double> limits_param(const char* name) {
  try {
    const Json v = core::get_effective_param(name);
    if (v.is_null()) return std::nullopt;
    auto n = core::param_to_number(v);
    if (n && std::isfinite(*n)) return n;
  } catch (const std::exception& e) {
    // A settings file that cannot be read: the default limit holds.
    base::log_warning_once(std::string("[risk] limit unreadable: ") + name + ": " + e.what());
  }
  return std::nullopt;
}

}  // namespace

long long max_open_positions_in_force() {
  std::optional<double> n = limits_param("max_open_positions");
  if (!n) n = limits_param("max_positions");
  // The size check must precede the cast, since converting a double outside the range of long long
  // is undefined.
  if (!n || std::fabs(*n) >= 1e15) return kDefaultMaxOpenPositions;
  // Truncates towards zero: 2.9 gives 2, while 0.5 becomes 0 and so the default.
  const long long whole = static_cast<long long>(*n);
  return whole == 0 ? kDefaultMaxOpenPositions : whole;
}

RiskLimitsInForce risk_limits_in_force() {
  RiskLimitsInForce out;
  out.max_risk_per_trade_pct = per_trade_risk_limit(core::load_override_config());
  GoldRiskManager manager;
  out.max_position_size = manager.lot_limit();
  out.min_confidence = manager.base_confidence_threshold();
  out.max_open_positions = max_open_positions_in_force();
  return out;
}

}  // namespace pelmora::risk
