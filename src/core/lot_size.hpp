#pragma once
// Lot sizes as the broker takes them, from a size the limits set: a whole
// number of the lot step and whole hundredths, always rounded DOWN, so a
// rounded size never exceeds the size it came from (a per-trade risk limit,
// a cap, a scale). A positive size that rounds below the minimum lot cannot
// be traded within its limits and is refused, never raised to the minimum.
//
// The step and the minimum are the effective parameters `lot_step` (0.01
// when 0, empty or unreadable) and `min_lot` (the step when 0, empty or
// unreadable). The division by the step is done in decimal arithmetic on
// the shortest text of each number, so 0.07 with step 0.01 is exactly 7
// steps.

#include <string>

#include "base/json.hpp"

namespace pelmora::core {

struct LotSize {
  double lots = 0.0;       // the size rounded down; 0 when it is below the minimum lot
  bool below_min = false;  // a positive size below the minimum lot: refused
  double min_lot = 0.0;    // the minimum it was held against
};

// The size rounded down with the given step and minimum (a step of 0 or
// below leaves the size as it is before the hundredths).
LotSize round_lots_down(double value, double lot_step, double min_lot);
// The same with the effective `lot_step` and `min_lot`.
LotSize round_lots_down(double value);

// The effective `lot_step` and `min_lot` as the rounding reads them (an
// unreadable setting is logged once).
double effective_lot_step();
double effective_min_lot();

// ":<step>:<size> < <min_lot>", the detail that follows the reason code
// VOLUME_BELOW_MIN_LOT when a step (`volume_plan`, `session_risk_scale`,
// `risk_manager`, ...) cut a size below the minimum lot.
std::string volume_below_min_lot_detail(const std::string& step, double size, double min_lot);

}  // namespace pelmora::core
