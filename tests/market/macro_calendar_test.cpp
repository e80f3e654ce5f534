/*
 * Checks how economic calendar events become trading windows and how those windows are read back.
 * Events are graded by keyword lists, given a start and end around their time, and written to a
 * schedule file. The signal reader then compares that file with the clock and returns BLOCK, ALERT
 * or NONE. The tests share a temporary application folder, a manual clock and the loaded keyword
 * lists. Those that read a signal set the clock and write the schedule first, because the answer
 * depends on both.
 */
#include "market/macro_calendar.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "market/context_services.hpp"
#include "support/test_support.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// 2027-01-08 13:00 UTC, a Friday.
constexpr long long kFridayNoon = 1799413200;

// Members are built in declaration order, so the application folder and the manual clock are in
// place before the keyword lists load, and they outlive the lists on the way down.
class MacroCalendar : public ::testing::Test {
 protected:
  MacroCalendar() : clock(base::SysTime(std::chrono::seconds(kFridayNoon))) {}
  // The parse result is dereferenced unchecked, so the text must be a valid ISO time.
  void set_utc(const std::string& iso) { clock.clock().set(*base::parse_iso(iso)); }
  void write_schedule(const Json& events, const std::string& generated_at) {
    testing::write_file(macro_schedule_path(),
                        Json{{"generated_at", generated_at}, {"events", events}}.dump());
  }
  // Builds one schedule entry by hand. An empty tier leaves the key out altogether, which makes
  // the signal reader grade the event by its name.
  static Json window(const std::string& name, const std::string& tier, const std::string& start,
                     const std::string& end) {
    Json e{{"event", name}, {"block_start", start}, {"block_end", end}};
    if (!tier.empty()) e["tier"] = tier;
    return e;
  }
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  CalendarKeywords keywords = load_calendar_keywords();
};

TEST_F(MacroCalendar, GradingForAnEconomyAndWithout) {
  // The economy takes part in the match: "Kuroda speech" blocks for JP but is ignored for US, so a
  // speaker's name counts only under the right economy.
  struct Case {
    const char* name;
    const char* economy;
    MacroTier want;
  } cases[] = {
      {"美国12月季调后非农就业人口", "US", MacroTier::block},
      {"欧元区CPI年率", "EU", MacroTier::alert},  // the economy's alert list comes first
      {"美国新屋销售", "US", MacroTier::ignore},
      {"美联储主席鲍威尔讲话", "US", MacroTier::block},
      {"欧洲央行行长拉加德讲话", "EU", MacroTier::block},
      {"BoE Governor Bailey Speaks", "GB", MacroTier::block},
      {"日本央行行长植田和男讲话", "JP", MacroTier::block},
      {"Kuroda speech", "JP", MacroTier::block},
      {"Kuroda speech", "US", MacroTier::ignore},
      {"中国12月官方制造业PMI", "CN", MacroTier::alert},
      {"美国ADP就业人数", "US", MacroTier::alert},
      {"!!!", "US", MacroTier::ignore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grade_event(c.name, c.economy, keywords), c.want);
  }
  // Without an economy only the name decides. The GDP deflator must stay IGNORE although real GDP
  // blocks, so a bare "GDP" in the name is not enough.
  struct Plain {
    const char* name;
    MacroTier want;
  } plain[] = {
      {"美国第三季度实际GDP年化季率", MacroTier::block},
      {"GDP平减指数", MacroTier::ignore},
      {"美国批发销售月率", MacroTier::ignore},
      {"核心零售销售月率", MacroTier::alert},
  };
  for (const auto& c : plain) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grade_event_without_economy(c.name, keywords), c.want);
  }
  // Normalising lowers the case and drops spaces, brackets, control characters and bytes that are
  // not valid UTF-8, while Chinese text stays. Keywords and names have to pass through the same
  // form to match.
  EXPECT_EQ(normalize_event_name(" US CPI (YoY) 美国\xff年率\x01 "), "uscpiyoy美国年率");
}

TEST_F(MacroCalendar, WindowsAcrossMidnight) {
  // Both ends belong to the window: 13:25 and 13:40 are inside, 13:41 is out.
  EXPECT_TRUE(macro_window_contains("13:25", "13:25", "13:40"));
  EXPECT_TRUE(macro_window_contains("13:40", "13:25", "13:40"));
  EXPECT_FALSE(macro_window_contains("13:41", "13:25", "13:40"));
  // The end is earlier than the start here, so the window wraps: a time is inside when it is at or
  // after 23:53, or at or before 00:08. An ordinary between-check would reject all five times.
  for (const char* now : {"23:53", "23:59", "00:00", "00:05", "00:08"}) {
    SCOPED_TRACE(now);
    EXPECT_TRUE(macro_window_contains(now, "23:53", "00:08"));
  }
  for (const char* now : {"23:52", "00:09", "12:00"}) {
    SCOPED_TRACE(now);
    EXPECT_FALSE(macro_window_contains(now, "23:53", "00:08"));
  }
}

TEST_F(MacroCalendar, ScheduleFromTheEconomies) {
  // The input mixes good events with an unreadable time, an entry that is no object, a numeric
  // name and an economy whose answer is no list. Each bad item must drop out without costing the
  // good ones.
  std::vector<std::pair<std::string, Json>> by_economy{
      {"US", Json::array({Json{{"event", "美国12月季调后非农就业人口"}, {"time", "2027.01.08 13:30:00"}},
                          Json{{"event", "美国新屋销售"}, {"time", "2027.01.08 15:00:00"}},
                          Json{{"event", "美联储会议纪要"}, {"time", "2027.01.08 23:58:00"}},
                          Json{{"event", "美国CPI月率"}, {"time", "tomorrow"}}, Json("not an event"),
                          Json{{"event", 42}, {"time", "2027.01.08 10:00:00"}}})},
      {"EU", Json::array({Json{{"event", "欧元区CPI年率"}, {"time", "2027.01.08 10:00:00"}}})},
      {"GB", Json::object()},
  };
  std::ostringstream out;
  const Json s = build_macro_schedule(by_economy, keywords, out);
  // The event with the unreadable time is reported on the stream and appears in none of the three
  // counts below.
  EXPECT_NE(out.str().find("Error parsing event tomorrow (美国CPI月率)"), std::string::npos);
  // The covered list is fixed: JP and CN appear although the input holds only US, EU and GB.
  EXPECT_EQ(s["countries_covered"], Json::array({"US", "EU", "GB", "JP", "CN"}));
  ASSERT_EQ(s["events"].size(), 3u);
  EXPECT_EQ(s["events"][0]["event"], "欧元区CPI年率");  // sorted by time
  EXPECT_EQ(s["events"][0]["tier"], "ALERT");
  // An ALERT window runs from 3 minutes before to 5 minutes after: 10:00 gives 09:57 to 10:05. A
  // BLOCK window is wider, 5 before and 10 after, so 13:30 gives 13:25 to 13:40.
  EXPECT_EQ(s["events"][0]["block_start"], "09:57");
  EXPECT_EQ(s["events"][0]["block_end"], "10:05");
  EXPECT_EQ(s["events"][0]["description"], "MT5 EU Impact Event - Alert Only");
  EXPECT_EQ(s["events"][1],
            (Json{{"event", "美国12月季调后非农就业人口"}, {"time", "13:30"}, {"time_full", "2027-01-08 13:30"},
                  {"impact", "HIGH"}, {"currency", "US"}, {"country", "US"}, {"tier", "BLOCK"},
                  {"block_start", "13:25"}, {"block_end", "13:40"},
                  {"description", "MT5 US Impact Event - Auto Blocked"}}));
  // 23:58 plus 10 minutes passes midnight. Only the time of day is stored, so the end reads as
  // earlier than the start and the reader has to wrap.
  EXPECT_EQ(s["events"][2]["block_start"], "23:53");
  EXPECT_EQ(s["events"][2]["block_end"], "00:08");
  EXPECT_EQ(s["block_event_count"], 2);
  EXPECT_EQ(s["alert_event_count"], 1);
  EXPECT_EQ(s["ignored_event_count"], 1);  // the event without a text name is not counted
  EXPECT_EQ(s["ignored_event_samples"], Json::array({"[US] 美国新屋销售"}));
}

TEST_F(MacroCalendar, EventSignalFromTheSchedule) {
  // Stamped at the fixture's 13:00, so the schedules that use it are half an hour old once the
  // clock moves to 13:30.
  const std::string fresh = base::fmt_local_iso(base::now()) + ".000000";
  EXPECT_EQ(get_macro_event_signal(), (Json{{"tier", "NONE"}, {"reason", ""}, {"event", nullptr}}));

  // An active ALERT listed first still yields the BLOCK.
  set_utc("2027-01-08T13:30:00Z");
  write_schedule(Json::array({window("美国ADP就业人数", "ALERT", "13:27", "13:35"),
                              window("美国非农就业人口", "BLOCK", "13:25", "13:40")}),
                 fresh);
  const Json b = get_macro_event_signal();
  EXPECT_EQ(b["tier"], "BLOCK");
  EXPECT_EQ(b["reason"], "美国非农就业人口 (13:25 - 13:40)");
  EXPECT_EQ(is_macro_blocked(), (std::pair<bool, std::string>{true, "美国非农就业人口 (13:25 - 13:40)"}));

  // Events without a tier are graded without an economy.
  write_schedule(Json::array({window("核心零售销售月率", "", "13:27", "13:35"),
                              window("美国批发销售月率", "", "13:25", "13:40")}),
                 fresh);
  // Both windows contain 13:30, but wholesale sales grade as IGNORE and give no signal. The ALERT
  // that remains does not count as blocked.
  EXPECT_EQ(get_macro_event_signal()["tier"], "ALERT");
  EXPECT_EQ(is_macro_blocked().first, false);

  // The 23:58 event blocks across midnight.
  const Json late = Json::array({window("美联储会议纪要", "BLOCK", "23:53", "00:08")});
  for (const char* now : {"2027-01-08T23:59:00Z", "2027-01-09T00:05:00Z"}) {
    SCOPED_TRACE(now);
    set_utc(now);
    // Written anew for each time, so that the schedule's age cannot decide the result, only the
    // window.
    write_schedule(late, base::fmt_local_iso(base::now()) + ".000000");
    EXPECT_EQ(get_macro_event_signal()["tier"], "BLOCK");
  }

  // 25 hours old: NONE even inside a window.
  set_utc("2027-01-08T13:30:00Z");
  write_schedule(Json::array({window("美国非农就业人口", "BLOCK", "13:25", "13:40")}),
                 base::fmt_local_iso(base::now() - std::chrono::hours(25)));
  EXPECT_EQ(get_macro_event_signal()["tier"], "NONE");

  // Damaged schedules read as NONE.
  testing::write_file(macro_schedule_path(), "{\"generated_at\": \"2027-01-08T");
  EXPECT_EQ(get_macro_event_signal()["tier"], "NONE");
  // Valid JSON with the wrong types: a number for the stamp and an object for the event list. It
  // must not throw either.
  testing::write_file(macro_schedule_path(), R"({"generated_at": 5, "events": {"a": 1}})");
  EXPECT_EQ(get_macro_event_signal()["tier"], "NONE");
}

// Stands in for the calendar source and records the order of the requests. US gives one event, JP
// throws, CN answers with an object instead of a list, and the others give empty lists.
struct CalendarServices : MarketContextServices {
  std::vector<std::string> asked;
  Json fetch_single_country_calendar(const std::string& country) override {
    asked.push_back(country);
    if (country == "US")
      return Json::array({Json{{"event", "美国12月季调后非农就业人口"}, {"time", "2027.01.08 13:30:00"}}});
    if (country == "JP") throw std::runtime_error("advisor gone");
    if (country == "CN") return Json{{"events", "wrong shape"}};
    return Json::array();
  }
};

TEST_F(MacroCalendar, FetchWritesTheScheduleWhole) {
  auto services = std::make_shared<CalendarServices>();
  // The services are shared by the whole process, so the previous ones are kept and put back after
  // the fetch.
  auto prev = set_context_services(services);
  std::ostringstream out;
  const Json s = fetch_mt5_calendar(out);
  set_context_services(prev);
  EXPECT_EQ(services->asked, (std::vector<std::string>{"US", "EU", "GB", "JP", "CN"}));
  // One failing economy must not end the fetch: JP is reported and counted as 0, and CN is still
  // asked after it.
  EXPECT_NE(out.str().find("Error fetching JP calendar: advisor gone"), std::string::npos);
  EXPECT_NE(out.str().find("Calendar fetch: {'US': 1, 'EU': 0, 'GB': 0, 'JP': 0, 'CN': 0}"), std::string::npos);
  EXPECT_NE(out.str().find("[OK] Macro schedule generated from MT5 Calendar (US, EU, GB, JP, CN). block=1 alert=0 "
                           "ignored=0"),
            std::string::npos);
  EXPECT_EQ(macro_schedule_path(), app.app_dir() / "logs" / "macro_block_schedule.json");
  EXPECT_EQ(testing::read_json_file(macro_schedule_path()), s);
  // No temporary file may be left beside the finished schedule.
  for (const auto& e : fs::directory_iterator(macro_schedule_path().parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(MacroCalendar, KeywordFileOfTheWrongFormIsAClearError) {
  const fs::path bad = app.home() / "kw.json";
  // A plain string where a list belongs is refused, not taken as a list of one. A missing file
  // raises the same error type.
  testing::write_file(bad, R"({"general_block": ["非农"], "general_alert": "adp"})");
  EXPECT_THROW(load_calendar_keywords(bad), CalendarKeywordsError);
  EXPECT_THROW(load_calendar_keywords(app.home() / "missing.json"), CalendarKeywordsError);
  // The shipped lists hold every economy's lists, keywords normalised.
  EXPECT_EQ(keywords.economy_block.size(), 4u);
  EXPECT_EQ(keywords.economy_alert.size(), 4u);
  EXPECT_EQ(keywords.general_block.front(), "非农");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
