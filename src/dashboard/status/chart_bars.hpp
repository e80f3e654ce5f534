#pragma once
// The bars of the main page's chart: the last M5 bars the advisor publishes
// in its status and snapshot files (the bar feed's snapshot reader, nothing
// requested from the advisor and nothing written), clock-corrected and oldest
// first. No fresh file, or one without bars, gives an empty list.

#include <cstddef>

#include "base/json.hpp"

namespace pelmora::dashboard {

inline constexpr std::size_t kChartBarCount = 120;

// GET /api/chart/bars: {"timeframe": "M5", "bars": [{time, open, high, low,
// close, tick_volume}, ...]} with at most kChartBarCount bars.
Json _chart_bars_payload();

}  // namespace pelmora::dashboard
