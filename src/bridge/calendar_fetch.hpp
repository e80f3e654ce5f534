#pragma once
// The economic-calendar exchange with the advisor: a GET_CALENDAR request per
// country, answered by a report whose `retcode` holds the events.

#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "market/session_analyzer.hpp"  // SessionContextServices

namespace pelmora::bridge {

// The bridge folder the calendar uses: the configured layout's (under the
// terminal files folder of the settings layer), unless APPDATA is set and
// `%APPDATA%/MetaQuotes/Terminal/Common/Files` exists, whose
// `pelmora/bridge` is then taken.
std::filesystem::path calendar_bridge_root();

// Writes `to_ea/calendar_<country>_<epoch s>.request.json`, polls
// `from_ea/<id>.report.json` once a second for up to 10 s and deletes it; the
// events when its status is SUCCESS, else an empty list. Only the five
// economies US, EU, GB, JP and CN are asked (any other code gives an empty
// list and writes nothing); a report above kCalendarReportMaxBytes or of the
// wrong shape counts no events (see read_calendar_report). Never throws.
Json fetch_calendar_via_ea(const std::string& country, const std::filesystem::path& bridge_root);
Json fetch_calendar_via_ea(const std::string& country);

// Market-context services of the running engine: the real session reading
// and recommendation, and the calendar from the advisor.
class AdvisorCalendarServices : public market::SessionContextServices {
 public:
  Json fetch_single_country_calendar(const std::string& country) override;
};

}  // namespace pelmora::bridge
