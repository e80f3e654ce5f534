#include "bridge/calendar_fetch.hpp"
#include "core/advisor_presence.hpp"
#include "core/mt5_discovery.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "bridge/bridge_paths.hpp"
#include "bridge/ea_files.hpp"
#include "base/env.hpp"
#include "base/log.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

namespace {
constexpr std::array<std::string_view, 5> kCalendarCountries{"US", "EU", "GB", "JP", "CN"};
}  // namespace

fs::path calendar_bridge_root() {
  if (core::bridge_files_override()) return core::terminal_bridge_dir();
  if (auto appdata = base::get_env_nonblank("APPDATA")) {
    const fs::path files = fs::path(*appdata) / "MetaQuotes" / "Terminal" / "Common" / "Files";
    std::error_code ec;
    if (fs::is_directory(files, ec)) return bridge_root_of(files);
  }
  return core::terminal_bridge_dir();
}

Json fetch_calendar_via_ea(const std::string& country, const fs::path& bridge_root) {
  // The code becomes part of a file name: only the five economies pass.
  if (std::find(kCalendarCountries.begin(), kCalendarCountries.end(), country) == kCalendarCountries.end())
    return Json::array();
  try {
    // Nobody answers a request without an advisor: no events, at once.
    if (!core::advisor_answers(bridge_root)) return Json::array();
    std::string id = calendar_request_id(country);
    fs::path request = request_path(bridge_root / "to_ea", id);
    fs::path report = response_path(bridge_root / "from_ea", id, "report");
    if (!publish_new_request(bridge_root / "to_ea", id, make_calendar_request(id, country))) return Json::array();
    for (int i = 0; i < 10; ++i) {
      std::error_code ec;
      if (fs::exists(report, ec)) {
        // A report caught half written is read again at the next poll.
        std::error_code size_ec;
        if (fs::file_size(report, size_ec) > kCalendarReportMaxBytes && !size_ec) {
          // An oversized answer is not read: no events from this economy.
          base::log_warning_once("[calendar] oversized calendar report ignored: " + report.string());
          fs::remove(report, ec);
          return Json::array();
        }
        if (auto parsed = read_calendar_report(report)) {
          fs::remove(report, ec);
          return calendar_events_from_report(*parsed);
        }
      }
      if (bridge_wait(1.0)) break;  // this thread is stopping: as a timeout
    }
    std::error_code ec;
    if (fs::exists(report, ec)) fs::remove(report, ec);
    return Json::array();
  } catch (const std::exception& e) {
    // The calendar is advisory: a failed fetch is no events.
    base::log_warning_once(std::string("[calendar] fetch through the advisor failed: ") + e.what());
    return Json::array();
  }
}

Json fetch_calendar_via_ea(const std::string& country) {
  try {
    return fetch_calendar_via_ea(country, calendar_bridge_root());
  } catch (const std::exception& e) {
    // The calendar is advisory: no bridge folder is no events.
    base::log_warning_once(std::string("[calendar] no bridge folder for the calendar: ") + e.what());
    return Json::array();
  }
}

Json AdvisorCalendarServices::fetch_single_country_calendar(const std::string& country) {
  return fetch_calendar_via_ea(country);
}

}  // namespace pelmora::bridge
