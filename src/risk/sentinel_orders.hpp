#pragma once
// Sentinel orders: a small stop-limit in the direction opposite to an open
// main position, placed at the main position's take-profit, where a reversal
// is most likely. It is insurance against that reversal, not a second
// position. `should_deploy` decides whether a main position qualifies;
// `deploy_sentinel` builds the order record. Nothing here sends an order.
//
// Inputs are maps the caller read from the trader state; missing, null or
// unreadable numbers count as 0 and never throw.

#include <array>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::risk {

inline constexpr double SENTINEL_VOLUME_RATIO = 0.12;  // share of the main volume
inline constexpr double SENTINEL_SL_ATR = 1.5;         // stop beyond the trigger, in ATR
inline constexpr double SENTINEL_TP_ATR = 0.5;         // target back from the trigger, in ATR
inline constexpr std::array<std::string_view, 5> NO_SENTINEL_REGIMES = {"EXTREME", "UNKNOWN", "FAKE_TREND",
                                                                        "TRANSITION", "VOLATILITY_SPIKE"};
inline constexpr double kSentinelAdxMin = 25.0;
inline constexpr double kSentinelAdxMax = 45.0;

// False for a regime label (compared exactly as given) in
// NO_SENTINEL_REGIMES, a main position that is not a map or has an empty
// `side`, and an ADX outside 25..45; true otherwise.
bool should_deploy(std::string_view regime, double adx, const Json& main_position);

// The sentinel record {type, order_type, side, trigger_price, volume, sl, tp,
// parent_side, parent_entry, reason, _sentinel} for a main position {side,
// entry, tp, sl, volume}; absent when the side (any case) is neither BUY nor
// SELL, or the entry, take-profit or ATR is 0 or below. The volume is the
// main volume (0.01 when absent, null or 0) times the ratio, 3 decimals, no
// minimum lot; stop and target 2 decimals.
std::optional<Json> deploy_sentinel(const Json& main_position, double atr_value,
                                    double volume_ratio = SENTINEL_VOLUME_RATIO);

}  // namespace pelmora::risk
