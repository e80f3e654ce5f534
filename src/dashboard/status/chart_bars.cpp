#include "dashboard/status/chart_bars.hpp"

#include <exception>
#include <string>

#include "base/log.hpp"
#include "bridge/bar_feed.hpp"
#include "core/trading_types.hpp"

namespace pelmora::dashboard {

Json _chart_bars_payload() {
  const std::string timeframe(core::to_text(core::Timeframe::m5));
  Json bars = Json::array();
  try {
    bars = bridge::read_bars_from_snapshot_cache(static_cast<int>(kChartBarCount), timeframe);
  } catch (const std::exception& e) {
    // The chart stays empty until the next poll reads a usable file.
    base::log_warning_once(std::string("[chart] bars unreadable: ") + e.what());
  }
  if (!bars.is_array()) bars = Json::array();
  return Json{{"timeframe", timeframe}, {"bars", bars}};
}

}  // namespace pelmora::dashboard
