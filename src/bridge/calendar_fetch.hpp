#pragma once
// The economic-calendar exchange with the advisor: a GET_CALENDAR request per
// country, answered by a report whose `retcode` holds the events.

#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "market/context_services.hpp"

namespace pelmora::bridge {

// The bridge folder the calendar uses: `%APPDATA%/MetaQuotes/Terminal/Common/
// Files/pelmora/bridge` where APPDATA is set, else the one under the
// terminal files folder of the settings layer.
std::filesystem::path calendar_bridge_root();

// Writes `to_ea/calendar_<country>_<epoch s>.request.json`, polls
// `from_ea/<id>.report.json` once a second for up to 10 s and deletes it; the
// events when its status is SUCCESS, else an empty list. Never throws.
Json fetch_calendar_via_ea(const std::string& country, const std::filesystem::path& bridge_root);
Json fetch_calendar_via_ea(const std::string& country);

// Market-context services whose calendar comes from the advisor.
class AdvisorCalendarServices : public market::MarketContextServices {
 public:
  Json fetch_single_country_calendar(const std::string& country) override;
};

}  // namespace pelmora::bridge
