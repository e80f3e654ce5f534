#include <gtest/gtest.h>

#include "advisor_sim.hpp"
#include "bridge/calendar_fetch.hpp"
#include "bridge/ea_files.hpp"
#include "base/file_time.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class CalendarFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.env().set("APPDATA", (app.home() / "roaming").string());
    bridge = app.home() / "roaming/MetaQuotes/Terminal/Common/Files/pelmora/bridge";
  }
  void TearDown() override { set_bridge_wait_hook(nullptr); }
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  fs::path bridge;
};

TEST_F(CalendarFetchTest, EventsFromAGbkAnswerOfTheAdvisor) {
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
  market::set_context_services(nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "非农就业");
  EXPECT_TRUE(fs::is_empty(bridge / "from_ea"));
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 1.0);
}

TEST_F(CalendarFetchTest, SilenceOrFailureGivesNoEvents) {
  set_bridge_wait_hook([] {});
  EXPECT_EQ(fetch_calendar_via_ea("US"), Json::array());
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 10.0);
  fs::path req = bridge / "to_ea" / "calendar_us_1800000000.request.json";
  ASSERT_TRUE(fs::exists(req));
  EXPECT_EQ(testing::read_json_file(req)["signal"]["action"], "GET_CALENDAR");

  std::string id = "calendar_de_" + std::to_string(base::now_epoch_s());
  set_bridge_wait_hook([&] {
    testing::write_file(bridge / "from_ea" / (id + ".report.json"),
                        R"({"signal_id": "x", "status": "FAILED", "retcode": "{'events': [1]}"})");
  });
  EXPECT_EQ(fetch_calendar_via_ea("DE"), Json::array());
  EXPECT_FALSE(fs::exists(bridge / "from_ea" / (id + ".report.json")));
  EXPECT_EQ(fetch_calendar_via_ea("../x"), Json::array());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
