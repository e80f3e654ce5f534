#pragma once
// The economic calendar and its macro blocks: the terminal's calendar of
// five economies (US, EU, GB, JP, CN), asked through the expert advisor,
// graded by keywords into BLOCK, ALERT or IGNORE, and written as a schedule
// of time windows around the graded events. The exit pass asks
// get_macro_event_signal on every pass and closes an open position while a
// BLOCK window is open.
//
// Files: the schedule `macro_block_schedule.json` in the storage root's
// `logs` folder, replaced atomically (the calendar tool writes it, the
// pipeline reads it); the keyword lists `config/macro_calendar_keywords.json`
// of the installation's code folder (`resources/config` of a source tree).
//
// The advisor's answers are outside input: an economy whose answer is
// missing, failed or of the wrong shape counts no events, an event that is
// not a map or lacks a readable time is skipped, and the schedule is still
// written with the other economies. An unreadable or stale schedule reads as
// NONE, never an error.

#include <array>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::market {

// The grade of a calendar event, and the tier of the event signal.
enum class MacroTier { block, alert, ignore, none };
// "BLOCK", "ALERT", "IGNORE", "NONE".
std::string_view to_text(MacroTier tier);
// Exact upper-case text; absent for any other.
std::optional<MacroTier> macro_tier_from_text(std::string_view text);

// The economies asked, in request order: US, EU, GB, JP, CN.
const std::array<std::string_view, 5>& calendar_economies();
bool is_calendar_economy(std::string_view code);

// The keyword file cannot be read or is not of its form.
class CalendarKeywordsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The keyword lists, every keyword in its normalised form.
struct CalendarKeywords {
  std::vector<std::string> general_block;
  std::vector<std::string> general_alert;
  std::vector<std::string> deny;  // always ignored
  std::vector<std::string> gdp;
  std::vector<std::string> retail;
  std::map<std::string, std::vector<std::string>> economy_block;  // by economy code
  std::map<std::string, std::vector<std::string>> economy_alert;
};

// The installation's keyword file.
std::filesystem::path calendar_keywords_path();
// Reads a keyword file {general_block, general_alert, deny, gdp, retail:
// [text...], economy_block, economy_alert: {code: [text...]}}; throws
// CalendarKeywordsError when it is missing, unreadable or not of that form.
CalendarKeywords load_calendar_keywords(const std::filesystem::path& path);
CalendarKeywords load_calendar_keywords();

// Lower case, with every character other than a-z, 0-9 and the CJK unified
// ideographs (U+4E00 to U+9FFF) deleted; invalid UTF-8 is deleted too.
std::string normalize_event_name(std::string_view name);

// Grading for an economy, first match: a deny keyword IGNORE; the economy's
// block list BLOCK; its alert list ALERT; the general block list BLOCK; the
// general alert list ALERT; else IGNORE. An empty normalised name is IGNORE.
MacroTier grade_event(std::string_view name, std::string_view economy, const CalendarKeywords& keywords);
// Grading without an economy, first match: a deny keyword IGNORE; a name with
// "gdp" or "国内生产总值" BLOCK when it holds a GDP keyword, else IGNORE; a
// name with "销售" but no retail keyword IGNORE; the general block list
// BLOCK; the general alert list ALERT; else IGNORE.
MacroTier grade_event_without_economy(std::string_view name, const CalendarKeywords& keywords);

// Whether the HH:MM text `now` lies in the window [start, end]; a window
// whose start is later than its end runs across midnight (active from its
// start through midnight to its end).
bool macro_window_contains(std::string_view now, std::string_view start, std::string_view end);

// `macro_block_schedule.json` in the storage root's logs folder.
std::filesystem::path macro_schedule_path();

// The schedule from the events of each economy (in request order): each
// event graded for its economy; BLOCK windows from 5 minutes before to 10
// after the event, ALERT windows from 3 before to 5 after; ignored events
// with a name listed as "[<country>] <name>" (the first 15). Events are
// sorted by their HH:MM time. Messages for skipped events go to `out`.
Json build_macro_schedule(const std::vector<std::pair<std::string, Json>>& events_by_economy,
                          const CalendarKeywords& keywords, std::ostream& out);

// The schedule could not be written.
class MacroScheduleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Asks the five economies through the market-context services, builds the
// schedule, replaces the schedule file atomically and returns the schedule.
// Progress lines go to `out`. Throws CalendarKeywordsError when the keyword
// lists cannot be read and MacroScheduleError when the file cannot be
// written.
Json fetch_mt5_calendar(std::ostream& out);

// {tier, reason, event}: the first active BLOCK of the schedule, else the
// first active ALERT, else NONE (reason empty, event null). The schedule's
// `generated_at` is read as the local time it was written in; a schedule
// more than 86400 s old, missing or unreadable gives NONE.
Json get_macro_event_signal();
// (true, reason) while a BLOCK window is open.
std::pair<bool, std::string> is_macro_blocked();

// The tool `macro_calendar`: writes the schedule; exit code 0, 1 when the
// keyword lists or the schedule file fail.
int macro_calendar_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::market
