/*
 * Runs the calendar exchange over a bridge folder: a fetch writes a request into to_ea, waits, and
 * takes the matching report from from_ea. The other side is played by an advisor simulator or a
 * small lambda, called from the bridge wait hook, so an answer can appear only while the fetch is
 * waiting. Waiting uses the test clock, and slept_total shows how long a fetch held on. A fetch
 * needs a fresh terminal_status.json before it asks anything, so the tests provide one first. The
 * hook and the context services are shared state and must be put back after use.
 */
#include <gtest/gtest.h>

#include "advisor_sim.hpp"
#include "bridge/calendar_fetch.hpp"
#include "bridge/ea_files.hpp"
#include "base/file_time.hpp"
#include "market/macro_calendar.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class CalendarFetchTest : public ::testing::Test {
 protected:
  // APPDATA points below the temporary home, but the terminal folder under it is not created here.
  // Each test decides that, because the existence of the folder selects the route.
  void SetUp() override {
    app.env().set("APPDATA", (app.home() / "roaming").string());
    bridge = app.home() / "roaming/MetaQuotes/Terminal/Common/Files/pelmora/bridge";
  }
  // The hooks capture locals of the test body by reference, so none may outlive its test.
  void TearDown() override { set_bridge_wait_hook(nullptr); }
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  fs::path bridge;
};

TEST_F(CalendarFetchTest, TheApplicationDataRouteOnlyWhenItsFolderExists) {
  const fs::path files = app.home() / "Files";
  fs::create_directories(files);
  testing::write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
  // APPDATA set, but no terminal folder under it: the configured layout.
  EXPECT_EQ(calendar_bridge_root(), files / "pelmora" / "bridge");
  // The root is worked out again at each call: creating the folder changes the answer with no
  // reset in between.
  fs::create_directories(app.home() / "roaming/MetaQuotes/Terminal/Common/Files");
  EXPECT_EQ(calendar_bridge_root(), bridge);
  // The folder still exists, but without the variable it is not considered and the configured
  // layout returns.
  app.env().unset("APPDATA");
  EXPECT_EQ(calendar_bridge_root(), files / "pelmora" / "bridge");
}

TEST_F(CalendarFetchTest, EventsFromAGbkAnswerOfTheAdvisor) {
  fs::create_directories(app.home() / "roaming/MetaQuotes/Terminal/Common/Files");
  // Without this fresh status file the fetch would return at once and the simulator would never be
  // stepped.
  testing::advisor_heartbeat(bridge);
  EXPECT_EQ(calendar_bridge_root(), bridge);
  testing::write_file(app.home() / "cal.json", R"([{"name": "非农就业", "country": "US", "importance": 3}])");
  advisor_sim::Options o;
  o.bridge_dir = bridge;
  o.calendar_file = app.home() / "cal.json";
  o.calendar_gbk = true;
  o.faults.no_status = true;
  advisor_sim::AdvisorSim sim(o);
  set_bridge_wait_hook([&] { sim.step(); });
  market::set_context_services(std::make_shared<AdvisorCalendarServices>());
  Json events = market::fetch_single_country_calendar("US");
  // Taken out before the assertions, since a failing ASSERT leaves the test at once and would keep
  // the services installed for later tests.
  market::set_context_services(nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "非农就业");
  // The report is removed once it has been read.
  EXPECT_TRUE(fs::is_empty(bridge / "from_ea"));
  // The answer ended the wait after one second; an unanswered request waits ten.
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 1.0);
}

// Without a running advisor nobody would answer: no request, no wait.
TEST_F(CalendarFetchTest, WithoutAnAdvisorNothingIsAskedOrWaitedFor) {
  // Also creates the Common/Files parent, which makes this bridge the chosen root. The folder has
  // to exist for the is_empty check at the end, which throws on a missing path.
  fs::create_directories(bridge / "to_ea");
  int waits = 0;
  set_bridge_wait_hook([&] { ++waits; });
  EXPECT_EQ(fetch_calendar_via_ea("US"), Json::array());
  testing::write_file(bridge / "terminal_status.json", "{}");  // an advisor that stopped an hour ago
  // The age is set against the test clock, not the real time at which the file was written.
  base::set_file_mtime(bridge / "terminal_status.json", base::now() - std::chrono::hours(1));
  EXPECT_EQ(fetch_calendar_via_ea("US"), Json::array());
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(clock.clock().slept_total(), 0.0);
  EXPECT_TRUE(fs::is_empty(bridge / "to_ea"));
}

TEST_F(CalendarFetchTest, SilenceOrFailureGivesNoEvents) {
  fs::create_directories(app.home() / "roaming/MetaQuotes/Terminal/Common/Files");
  testing::advisor_heartbeat(bridge);
  // A hook that does nothing: the advisor looks alive but never answers, so the fetch runs to its
  // full limit of 10 seconds.
  set_bridge_wait_hook([] {});
  EXPECT_EQ(fetch_calendar_via_ea("US"), Json::array());
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 10.0);
  // The one request waiting whose name starts with `prefix` (the time, the
  // process and a count follow: "calendar_us_<s>_<pid>_<n>").
  const auto waiting = [&](const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(bridge / "to_ea"))
      if (e.path().filename().string().starts_with(prefix) && is_request_file_name(e.path().filename().string()))
        found.push_back(e.path());
    return found;
  };
  // The unanswered request is left in to_ea after the timeout. Its name holds the second in which
  // it was made, so the ten seconds waited since do not show in it.
  const auto us = waiting("calendar_us_1800000000_");
  ASSERT_EQ(us.size(), 1u);
  EXPECT_EQ(testing::read_json_file(us[0])["signal"]["action"], "GET_CALENDAR");

  fs::path report;
  set_bridge_wait_hook([&] {
    // Looks the request up by the current second, so this has to run before the clock moves past
    // the second in which the request was made.
    const auto eu = waiting("calendar_eu_" + std::to_string(base::now_epoch_s()) + "_");
    ASSERT_EQ(eu.size(), 1u);
    report = bridge / "from_ea" / (request_id_of(eu[0].filename().string()) + ".report.json");
    // The payload looks like a list of events, but the status is FAILED, so nothing of it may come
    // back.
    testing::write_file(report, R"({"signal_id": "x", "status": "FAILED", "retcode": "{'events': [1]}"})");
  });
  EXPECT_EQ(fetch_calendar_via_ea("EU"), Json::array());
  // An empty path would mean the hook never wrote a report, and the check below would then pass
  // without proving anything.
  ASSERT_FALSE(report.empty());
  EXPECT_FALSE(fs::exists(report));

  // Only the five economies go into request names.
  const double slept = clock.clock().slept_total();
  // Lower case "us" is refused as well: the code must match exactly. The entries with path parts
  // must never become part of a file name.
  for (const char* code : {"DE", "../x", "us", "US/../../x"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(fetch_calendar_via_ea(code), Json::array());
  }
  EXPECT_EQ(clock.clock().slept_total(), slept);
  std::size_t requests = 0;
  for (const auto& e : fs::directory_iterator(bridge / "to_ea")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.rfind("calendar_us_", 0) == 0 || name.rfind("calendar_eu_", 0) == 0) << name;
    ++requests;
  }
  // The US request nobody answered and the EU request, whose hook wrote a report but left the
  // request in place.
  EXPECT_EQ(requests, 2u);
}

// Answers every pending calendar request with `text`.
void answer_calendar_requests(const fs::path& bridge, const std::string& text) {
  for (const auto& e : fs::directory_iterator(bridge / "to_ea")) {
    const std::string name = e.path().filename().string();
    // The part before the suffix is the request id; the report must carry the same id in its name
    // to be found.
    const auto dot = name.find(".request.json");
    if (dot == std::string::npos) continue;
    testing::write_file(bridge / "from_ea" / (name.substr(0, dot) + ".report.json"), text);
    // Removing the request keeps the next round from answering it a second time.
    fs::remove(e.path());
  }
}

TEST_F(CalendarFetchTest, OversizedOrWronglyShapedAnswersGiveNoEvents) {
  fs::create_directories(app.home() / "roaming/MetaQuotes/Terminal/Common/Files");
  testing::advisor_heartbeat(bridge);
  // The filler alone reaches the limit and the text around it takes the file over. The content is
  // otherwise well formed, so size is the reason for the refusal.
  const std::string huge = R"({"status": "SUCCESS", "retcode": "{'events': [{'event': ')" +
                           std::string(kCalendarReportMaxBytes, 'x') + R"(', 'time': '2027.01.08 10:00:00'}]}"})";
  // After the oversized one: a number where text is expected, events that are not a list, no
  // retcode at all, and an array at the top level.
  const std::vector<std::string> answers{huge,
                                         R"({"status": "SUCCESS", "retcode": 17})",
                                         R"({"status": "SUCCESS", "retcode": "{'events': 'x'}"})",
                                         R"({"status": "SUCCESS"})",
                                         R"([1, 2])"};
  for (const auto& text : answers) {
    SCOPED_TRACE(text.substr(0, 60));
    set_bridge_wait_hook([&] { answer_calendar_requests(bridge, text); });
    EXPECT_EQ(fetch_calendar_via_ea("GB"), Json::array());
  }
  // The oversized answer was taken away unread.
  EXPECT_TRUE(fs::is_empty(bridge / "from_ea"));
  // A missing report reads as nullopt rather than as an error.
  EXPECT_EQ(read_calendar_report(bridge / "nothing.json"), std::nullopt);
}

// Uses no fixture class, so the app folder, clock, services and hook are set up and put back in
// the body. With APPDATA unset, the bridge lies under the configured mt5_data_dir, and the
// simulator must be given that same folder.
TEST(MacroCalendarTool, ScheduleFromTheStandInAnsweringPerEconomy) {
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  app.env().unset("APPDATA");
  const fs::path files = app.home() / "Files";
  fs::create_directories(files);
  testing::write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
  testing::write_file(app.home() / "cal.json", Json{{"US", Json::array({Json{{"event", "美国12月季调后非农就业人口"},
                                                                             {"time", "2027.01.08 13:30:00"}},
                                                                        Json{{"event", "美国新屋销售"},
                                                                             {"time", "2027.01.08 15:00:00"}}})},
                                                    {"EU", Json::array({Json{{"event", "欧元区CPI年率"},
                                                                             {"time", "2027.01.08 10:00:00"}}})}}
                                                  .dump());
  advisor_sim::Options o;
  o.bridge_dir = files / "pelmora" / "bridge";
  o.calendar_file = app.home() / "cal.json";
  o.calendar_gbk = true;
  o.calendar_control_char = true;
  advisor_sim::AdvisorSim sim(o);
  // One step before any request, so that the advisor already counts as running when the tool makes
  // its first fetch.
  sim.step();
  set_bridge_wait_hook([&] { sim.step(); });
  auto prev = market::set_context_services(std::make_shared<AdvisorCalendarServices>());
  ::testing::internal::CaptureStdout();
  const int rc = market::macro_calendar_tool_main({});
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Services and hook are restored before the first ASSERT, which could otherwise leave them
  // pointing at this test's simulator.
  market::set_context_services(prev);
  set_bridge_wait_hook(nullptr);
  ASSERT_EQ(rc, 0) << out;
  // Economies without an entry in the calendar file still appear, with a count of 0.
  EXPECT_NE(out.find("Calendar fetch: {'US': 2, 'EU': 1, 'GB': 0, 'JP': 0, 'CN': 0}"), std::string::npos) << out;

  const Json schedule = testing::read_json_file(app.app_dir() / "logs" / "macro_block_schedule.json");
  // Three events were fetched; the home sales one is only listed among the ignored samples. The
  // rest are in order of time, so EU at 10:00 comes before US at 13:30.
  ASSERT_EQ(schedule["events"].size(), 2u);
  const Json& alert = schedule["events"][0];
  EXPECT_EQ(alert["event"], "欧\x01元区CPI年率");  // the raw control character came through
  EXPECT_EQ(alert["tier"], "ALERT");
  EXPECT_EQ(alert["country"], "EU");
  const Json& block = schedule["events"][1];
  EXPECT_EQ(block["event"], "美\x01国12月季调后非农就业人口");
  EXPECT_EQ(block["tier"], "BLOCK");
  // The release is at 13:30: the block opens 5 minutes before it and closes 10 minutes after.
  EXPECT_EQ(block["block_start"], "13:25");
  EXPECT_EQ(block["block_end"], "13:40");
  EXPECT_EQ(schedule["ignored_event_samples"], Json::array({"[US] 美\x01国新屋销售"}));
  // Every answer was taken.
  for (const auto& e : fs::directory_iterator(o.bridge_dir / "from_ea"))
    EXPECT_EQ(e.path().filename().string().find("calendar_"), std::string::npos) << e.path();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
