/*
 * Turns calendar events into a schedule file of time windows and later answers which window is
 * open now. The writing path loads the keyword lists, asks each economy in turn, grades and times
 * the events in build_macro_schedule and replaces the file. The reading path,
 * get_macro_event_signal, shares no memory with it: the file is the only link, so the tier texts
 * and window fields written by one must stay readable by the other. Names and keywords pass
 * through the same normalisation, which is what lets plain substring search grade an event.
 */
#include "market/macro_calendar.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/lenient_json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "market/context_services.hpp"

namespace pelmora::market {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of MacroTier in both directions, so the order must match the
// enumerators: block is 0 and gives "BLOCK", none is 3 and gives "NONE".
constexpr std::array<std::string_view, 4> kMacroTierTexts{"BLOCK", "ALERT", "IGNORE", "NONE"};
// The order here is the request order, and through the stable sort it also decides which of two
// events at the same minute comes first in the schedule.
constexpr std::array<std::string_view, 5> kEconomies{"US", "EU", "GB", "JP", "CN"};

constexpr std::string_view kKeywordsFile = "macro_calendar_keywords.json";
constexpr std::string_view kScheduleFile = "macro_block_schedule.json";
constexpr std::uintmax_t kKeywordsMaxBytes = 1024 * 1024;
constexpr std::uintmax_t kScheduleMaxBytes = 4 * 1024 * 1024;
constexpr double kScheduleMaxAgeS = 86400.0;
constexpr std::size_t kIgnoredSamples = 15;
// Stands in for a missing or non-text generated_at. It lies far more than kScheduleMaxAgeS in the
// past, so such a schedule counts as stale and gives NONE without a logged failure.
constexpr std::string_view kDefaultGeneratedAt = "2000-01-01T00:00:00";

// Both sides must already be normalised. A keyword made only of punctuation normalises to an empty
// text, and find would report that inside every name, so empty keywords are passed over.
bool contains_any(const std::string& name, const std::vector<std::string>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](const std::string& k) { return !k.empty() && name.find(k) != std::string::npos; });
}

const std::vector<std::string>& economy_list(const std::map<std::string, std::vector<std::string>>& lists,
                                             std::string_view economy) {
  // Static because a reference is returned: an economy without a list gets this shared empty one,
  // which outlives the call.
  static const std::vector<std::string> none;
  auto it = lists.find(std::string(economy));
  return it == lists.end() ? none : it->second;
}

std::vector<std::string> keyword_list(const Json& doc, const char* key, const fs::path& path) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array())
    throw CalendarKeywordsError(path.string() + ": '" + key + "' is not a list of keywords");
  std::vector<std::string> out;
  for (const auto& k : *it) {
    if (!k.is_string()) throw CalendarKeywordsError(path.string() + ": a keyword of '" + key + "' is not a text");
    // Normalised by the same function as event names. A keyword kept as "Non-Farm" could not be
    // found in a name reduced to "nonfarmpayrolls".
    out.push_back(normalize_event_name(k.get<std::string>()));
  }
  return out;
}

std::map<std::string, std::vector<std::string>> keyword_lists_by_economy(const Json& doc, const char* key,
                                                                         const fs::path& path) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_object())
    throw CalendarKeywordsError(path.string() + ": '" + key + "' is not a map of economies");
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [code, list] : it->items()) {
    if (!is_calendar_economy(code)) throw CalendarKeywordsError(path.string() + ": unknown economy '" + code + "'");
    // Wrapping the list in a one-key object lets keyword_list do the shape checks, and its error
    // messages then name the economy code. An economy left out of the map is no error and simply
    // has no list of its own.
    Json holder{{code, list}};
    out[code] = keyword_list(holder, code.c_str(), path);
  }
  return out;
}

// The event's name when it is a text; empty otherwise.
std::string event_name(const Json& event) {
  auto it = event.find("event");
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string event_text(const Json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The local time of now, ISO form without zone, with microseconds.
std::string local_iso_micro(base::SysTime t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  // The count of microseconds is padded on the left to six digits, so 1234 becomes "001234";
  // without the zeros it would read as a larger fraction. The value is at most 999999, so the pad
  // length cannot go below zero.
  std::string frac = std::to_string(us < 0 ? us + 1000000 : us);
  frac.insert(0, 6 - frac.size(), '0');
  return base::fmt_local(t, "%Y-%m-%dT%H:%M:%S") + "." + frac;
}

Json none_signal() { return Json{{"tier", "NONE"}, {"reason", ""}, {"event", nullptr}}; }

// Logs a failure of the schedule reader once: the exit pass reads the
// schedule on every poll.
void log_schedule_failure(const std::string& message) {
  base::log_warning_once("Error reading macro file: " + message);
}

}  // namespace

std::string_view to_text(MacroTier tier) { return kMacroTierTexts[static_cast<std::size_t>(tier)]; }

std::optional<MacroTier> macro_tier_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kMacroTierTexts.size(); ++i)
    if (text == kMacroTierTexts[i]) return static_cast<MacroTier>(i);
  return std::nullopt;
}

const std::array<std::string_view, 5>& calendar_economies() { return kEconomies; }

bool is_calendar_economy(std::string_view code) {
  return std::find(kEconomies.begin(), kEconomies.end(), code) != kEconomies.end();
}

fs::path calendar_keywords_path() {
  const fs::path code = core::code_root();
  fs::path own = code / "config" / kKeywordsFile;
  std::error_code ec;
  // An installed build uses its own config folder alone. Otherwise the resources copy is a
  // fallback for when config has no file. If neither exists, the config path is returned, and the
  // loader's error then names that place.
  if (!core::is_installed_build() && !fs::exists(own, ec)) {
    fs::path shipped = code / "resources" / "config" / kKeywordsFile;
    if (fs::exists(shipped, ec)) return shipped;
  }
  return own;
}

CalendarKeywords load_calendar_keywords(const fs::path& path) {
  auto bytes = base::read_text_capped(path, kKeywordsMaxBytes);
  if (!bytes) throw CalendarKeywordsError("cannot read the calendar keywords " + path.string());
  auto doc = base::parse_lenient_json(*bytes);
  if (!doc || !doc->is_object()) throw CalendarKeywordsError(path.string() + ": not a JSON object");
  // All seven keys are required, even when a list is empty: the first missing or misshapen one
  // throws, so callers never get a partly filled set. The gdp and retail lists serve
  // grade_event_without_economy; grade_event does not consult them.
  CalendarKeywords k;
  k.general_block = keyword_list(*doc, "general_block", path);
  k.general_alert = keyword_list(*doc, "general_alert", path);
  k.deny = keyword_list(*doc, "deny", path);
  k.gdp = keyword_list(*doc, "gdp", path);
  k.retail = keyword_list(*doc, "retail", path);
  k.economy_block = keyword_lists_by_economy(*doc, "economy_block", path);
  k.economy_alert = keyword_lists_by_economy(*doc, "economy_alert", path);
  return k;
}

CalendarKeywords load_calendar_keywords() { return load_calendar_keywords(calendar_keywords_path()); }

// Walks the bytes once, keeping ASCII letters and digits and decoding just enough UTF-8 to
// recognise ideographs. Spaces and punctuation vanish, so "Non-Farm Payrolls (MoM)" becomes
// "nonfarmpayrollsmom" and spelling variants with hyphens or blanks meet the same keyword.
std::string normalize_event_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A three-byte sequence may be a CJK unified ideograph; everything else
    // (other scripts, symbols, broken bytes) is dropped.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off by the end of the text is treated as a broken byte, which keeps the reads
    // of name[i + k] within bounds.
    if (i + len > name.size()) len = 1;
    bool valid = len > 1;
    for (std::size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      // Only the lead byte is skipped, not the length it promised, so an ASCII letter straight
      // after a broken lead byte is still looked at and kept.
      ++i;
      continue;
    }
    if (len == 3) {
      // Four bits come from the lead byte and six from each of the other two. The bytes E4 B8 AD
      // give 0x4000 + 0xE00 + 0x2D = 0x4E2D, which lies in the kept range.
      const unsigned cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(name[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(name[i + 2]) & 0x3Fu);
      if (cp >= 0x4E00 && cp <= 0x9FFF) out.append(name.substr(i, 3));
    }
    i += len;
  }
  return out;
}

MacroTier grade_event(std::string_view name, std::string_view economy, const CalendarKeywords& k) {
  const std::string n = normalize_event_name(name);
  if (n.empty()) return MacroTier::ignore;
  if (contains_any(n, k.deny)) return MacroTier::ignore;
  // The economy's own lists come before the general ones, so an economy can soften a general rule:
  // a name in its alert list is ALERT even when a general block keyword also matches. An economy
  // without lists falls through to the general ones.
  if (contains_any(n, economy_list(k.economy_block, economy))) return MacroTier::block;
  if (contains_any(n, economy_list(k.economy_alert, economy))) return MacroTier::alert;
  if (contains_any(n, k.general_block)) return MacroTier::block;
  if (contains_any(n, k.general_alert)) return MacroTier::alert;
  return MacroTier::ignore;
}

MacroTier grade_event_without_economy(std::string_view name, const CalendarKeywords& k) {
  const std::string n = normalize_event_name(name);
  if (n.empty()) return MacroTier::ignore;
  if (contains_any(n, k.deny)) return MacroTier::ignore;
  // A GDP name is settled here either way and never reaches the general lists. A sales name is
  // different: it is dropped without a retail keyword, but with one it still has to match a
  // general list to count.
  if (n.find("gdp") != std::string::npos || n.find("国内生产总值") != std::string::npos)
    return contains_any(n, k.gdp) ? MacroTier::block : MacroTier::ignore;
  if (n.find("销售") != std::string::npos && !contains_any(n, k.retail)) return MacroTier::ignore;
  if (contains_any(n, k.general_block)) return MacroTier::block;
  if (contains_any(n, k.general_alert)) return MacroTier::alert;
  return MacroTier::ignore;
}

// Text comparison gives time order because HH:MM is zero-padded. Both ends are included. For the
// window 23:55 to 00:10 the start is the later text, so 23:58 passes by the first test and 00:05
// by the second, while 12:00 fails both.
bool macro_window_contains(std::string_view now, std::string_view start, std::string_view end) {
  if (start <= end) return start <= now && now <= end;
  return now >= start || now <= end;
}

fs::path macro_schedule_path() { return core::get_logs_dir() / kScheduleFile; }

Json build_macro_schedule(const std::vector<std::pair<std::string, Json>>& events_by_economy,
                          const CalendarKeywords& keywords, std::ostream& out) {
  Json events = Json::array();
  Json ignored = Json::array();
  long long blocks = 0, alerts = 0, ignored_count = 0;
  for (const auto& [country, list] : events_by_economy) {
    if (!list.is_array()) continue;
    for (const auto& event : list) {
      if (!event.is_object()) continue;
      const std::string name = event_name(event);
      const MacroTier tier = grade_event(name, country, keywords);
      // Grading comes before the time is parsed, so an ignored event with an unreadable time is
      // counted as ignored and prints no error. Events without a name are also graded IGNORE, but
      // are left out of the count and the samples.
      if (tier == MacroTier::ignore) {
        if (!name.empty()) {
          ++ignored_count;
          ignored.push_back("[" + country + "] " + name);
        }
        continue;
      }
      const std::string when = event_text(event, "time");
      const auto t = base::parse_terminal(when);
      if (!t) {
        out << "Error parsing event " << when << " (" << name << "): not a time of the form YYYY.MM.DD HH:MM:SS"
            << std::endl;
        continue;
      }
      const bool block = tier == MacroTier::block;
      // The windows are built on the full time and only then cut to HH:MM. A BLOCK event at 23:58
      // therefore gets 23:53 to 00:08, a start later than its end, which macro_window_contains
      // reads as crossing midnight.
      const auto before = std::chrono::minutes(block ? 5 : 3);
      const auto after = std::chrono::minutes(block ? 10 : 5);
      Json e = Json::object();
      e["event"] = name;
      e["time"] = base::fmt_utc(*t, "%H:%M");
      e["time_full"] = base::fmt_utc(*t, "%Y-%m-%d %H:%M");
      e["impact"] = "HIGH";
      e["currency"] = country;
      e["country"] = country;
      e["tier"] = to_text(tier);
      e["block_start"] = base::fmt_utc(*t - before, "%H:%M");
      e["block_end"] = base::fmt_utc(*t + after, "%H:%M");
      e["description"] = "MT5 " + country + " Impact Event - " + (block ? "Auto Blocked" : "Alert Only");
      events.push_back(std::move(e));
      if (block) ++blocks;
      else ++alerts;
    }
  }
  // This order matters to the reader, which returns the first open window of the winning tier.
  // Events with equal times keep the order in which the economies were asked.
  std::stable_sort(events.begin(), events.end(), [](const Json& a, const Json& b) {
    return a["time"].get<std::string>() < b["time"].get<std::string>();
  });
  Json samples = Json::array();
  for (std::size_t i = 0; i < ignored.size() && i < kIgnoredSamples; ++i) samples.push_back(ignored[i]);
  Json countries = Json::array();
  for (auto code : kEconomies) countries.push_back(code);
  Json schedule = Json::object();
  schedule["generated_at"] = local_iso_micro(base::now());
  schedule["countries_covered"] = countries;
  schedule["events"] = events;
  schedule["block_event_count"] = blocks;
  schedule["alert_event_count"] = alerts;
  schedule["ignored_event_count"] = ignored_count;
  schedule["ignored_event_samples"] = samples;
  return schedule;
}

Json fetch_mt5_calendar(std::ostream& out) {
  // Loaded before any economy is asked, so a bad keyword file ends the run early and leaves the
  // existing schedule file as it was.
  const CalendarKeywords keywords = load_calendar_keywords();
  std::vector<std::pair<std::string, Json>> by_economy;
  Json counts = Json::object();
  for (auto code : kEconomies) {
    const std::string country(code);
    Json events = Json::array();
    try {
      Json got = context_services().fetch_single_country_calendar(country);
      // An answer of the wrong shape counts no events.
      if (got.is_array()) events = std::move(got);
    } catch (const std::exception& e) {
      // A failing economy counts no events; the schedule is still written
      // with the others, and the run's output names the failure.
      out << "Error fetching " << country << " calendar: " << e.what() << std::endl;
    }
    // The count must be taken before the events are moved into by_economy on the next line. A
    // failed economy is still entered, with 0 events, so the printed counts name every economy.
    counts[country] = events.size();
    by_economy.emplace_back(country, std::move(events));
  }
  out << "[" << base::fmt_local(base::now(), "%H:%M:%S") << "] Calendar fetch: " << base::py_repr(counts)
      << std::endl;
  Json schedule = build_macro_schedule(by_economy, keywords, out);
  const fs::path path = macro_schedule_path();
  if (!base::atomic_write_json(path, schedule, 2))
    throw MacroScheduleError("cannot write the macro schedule " + path.string());
  out << "[OK] Macro schedule generated from MT5 Calendar (US, EU, GB, JP, CN). block="
      << schedule["block_event_count"].get<long long>() << " alert=" << schedule["alert_event_count"].get<long long>()
      << " ignored=" << schedule["ignored_event_count"].get<long long>() << std::endl;
  return schedule;
}

Json get_macro_event_signal() {
  try {
    const fs::path path = macro_schedule_path();
    std::error_code ec;
    // No schedule yet is an ordinary state and gives NONE without a log entry. The throws below
    // are for a file that exists but cannot be used; the handler at the end logs them and also
    // answers NONE.
    if (!fs::exists(path, ec)) return none_signal();
    auto bytes = base::read_text_capped(path, kScheduleMaxBytes);
    if (!bytes) throw std::runtime_error("cannot read " + path.string());
    auto doc = base::parse_lenient_json(*bytes);
    if (!doc || !doc->is_object()) throw std::runtime_error(path.string() + " is not a JSON object");

    const Json& gen = (*doc)["generated_at"];
    const std::string generated = gen.is_string() ? gen.get<std::string>() : std::string(kDefaultGeneratedAt);
    // Written as the local wall time of the run, so read back as such.
    const auto at = base::parse_iso(generated, /*naive_is_local=*/true);
    if (!at) throw std::runtime_error("generated_at is not a time: " + generated);
    const double age = base::to_epoch(base::now()) - base::to_epoch(*at);
    if (age > kScheduleMaxAgeS) return none_signal();

    // Formatted with fmt_utc like block_start and block_end in build_macro_schedule; the
    // comparison below works only while both sides use the same clock and form.
    const std::string now = base::fmt_utc(base::now(), "%H:%M");
    const Json& events = (*doc)["events"];
    if (!events.is_array()) return none_signal();
    // Loaded at most once per call, and only when an event without a tier turns up. The failure
    // flag keeps later such events from trying the file again.
    std::optional<CalendarKeywords> keywords;
    bool keywords_failed = false;
    Json first_alert;
    for (const auto& event : events) {
      if (!event.is_object()) continue;
      std::optional<MacroTier> tier;
      const std::string stated = event_text(event, "tier");
      if (!stated.empty()) {
        // A stated tier that is not one of the known texts yields no tier, and the event is
        // skipped; it is not graded by keywords instead.
        tier = macro_tier_from_text(stated);
      } else {
        if (!keywords && !keywords_failed) {
          try {
            keywords = load_calendar_keywords();
          } catch (const CalendarKeywordsError& e) {
            // Events without a tier cannot be graded; those with one still count.
            keywords_failed = true;
            log_schedule_failure(e.what());
          }
        }
        if (keywords) tier = grade_event_without_economy(event_name(event), *keywords);
      }
      if (!tier || (*tier != MacroTier::block && *tier != MacroTier::alert)) continue;
      const std::string start = event_text(event, "block_start");
      const std::string end = event_text(event, "block_end");
      // Empty bounds are refused first because an empty text sorts before any time: with no start,
      // the window would seem open from midnight until its end.
      if (start.empty() || end.empty() || !macro_window_contains(now, start, end)) continue;
      Json signal{{"tier", to_text(*tier)},
                  {"reason", event_name(event) + " (" + start + " - " + end + ")"},
                  {"event", event}};
      // A BLOCK ends the search at once, while an ALERT is only remembered, since a later event
      // may still be a BLOCK. With an ALERT open from 13:27 and a BLOCK from 13:30, the answer at
      // 13:31 is the BLOCK.
      if (*tier == MacroTier::block) return signal;
      if (first_alert.is_null()) first_alert = std::move(signal);
    }
    return first_alert.is_null() ? none_signal() : first_alert;
  } catch (const std::exception& e) {
    // Documented: an unreadable schedule is NONE for this pass.
    log_schedule_failure(e.what());
    return none_signal();
  }
}

// Reads the schedule afresh on each call. An open ALERT gives false with an empty reason, just as
// NONE does.
std::pair<bool, std::string> is_macro_blocked() {
  const Json signal = get_macro_event_signal();
  if (base::json_str(signal, "tier") == "BLOCK") return {true, base::json_str(signal, "reason")};
  return {false, ""};
}

// An economy that fails to answer does not change the exit code, because fetch_mt5_calendar
// handles that failure itself; only what it throws leads to 1.
int macro_calendar_tool_main(const std::vector<std::string>&) {
  try {
    fetch_mt5_calendar(std::cout);
    return 0;
  } catch (const std::exception& e) {
    // The tool's edge: the failure becomes its message and exit code.
    std::cout << "[ERROR] " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace pelmora::market
