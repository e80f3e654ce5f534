#pragma once
// Position-size tiers: the size of a new position follows the system's
// recent fortune. Four tiers from largest to smallest - NORMAL, DEFENSIVE,
// SURVIVAL, BLOCKED - each with a target lot size. A bad sign moves the tier
// down at once; recovery climbs one step per evaluation and only when its
// conditions are met. The tier lives in the runtime open guard map, which the
// caller reads before and saves after an evaluation.
//
// Parameters come from the effective-parameter lookup; a value that does not
// read as a number takes its default (null counts 0).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::risk {

enum class PositionTier { normal = 0, defensive = 1, survival = 2, blocked = 3 };
std::string_view to_text(PositionTier tier);  // "NORMAL", ...
// Trimmed, any case; an unknown or empty text is NORMAL.
PositionTier position_tier_from_text(std::string_view text);

struct PositionTierContext {
  std::string strategy_id;
  std::string current_tier = "NORMAL";
  std::string regime = "UNKNOWN";
  Json runtime_state = Json::object();  // the runtime open guard; its `recent_closures` is read
  long long consecutive_losses = 0;
  double daily_realized_loss_pct = 0.0;  // a loss as a positive percentage
  double floating_pnl_pct = 0.0;         // carried; no rule reads it
  bool spread_anomaly = false;
  bool circuit_open = false;
  bool execution_degraded = false;
  bool macro_blocked = false;
};

struct PositionTierDecision {
  std::string tier;
  double target_lots = 0.0;
  std::string reason_code;
  std::string reason_text;
  std::vector<std::string> active_rules;
  std::vector<std::string> recovery_needed;
  Json recovery_progress = Json::object();  // progress key -> number

  Json to_json() const;
};

struct PositionTierTargets {
  double normal = 0.05;
  double defensive = 0.03;
  double survival = 0.01;
};
// The targets of the configured parameters (each at least the smallest lot,
// defensive at most normal, survival at most defensive, 2 decimals).
PositionTierTargets position_tier_targets();

PositionTierDecision evaluate_position_tier(const PositionTierContext& context);

// Writes the decision into `runtime_state` (made an empty map when it is not
// one), stamps the times, drops the legacy `_shrink_*` keys and returns it.
Json& apply_position_tier_state(Json& runtime_state, const PositionTierDecision& decision);

}  // namespace pelmora::risk
