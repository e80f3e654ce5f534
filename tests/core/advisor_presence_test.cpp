/*
 * Checks how the age of the advisor's bridge files turns into a live-or-waiting verdict and when
 * waiting is logged. One test feeds advisor_presence a folder of files with chosen ages; the other
 * calls advisor_answers repeatedly while a controlled clock moves on. The log memory outlives a
 * single call, so the fixture clears it around each test.
 */
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "core/advisor_presence.hpp"
#include "settings_fixtures.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::core;
using pelmora::testing::LogCapture;
using pelmora::testing::write_file;

class AdvisorPresenceTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_advisor_presence_log(); }
  void TearDown() override { reset_advisor_presence_log(); }
  void stamp(const char* rel, double age) {
    write_file(bridge / rel, "{}");
    // Cut to whole milliseconds; the age counts back from base::now(), and a negative one, as in
    // the -50 case, puts the stamp in the future.
    base::set_file_mtime(bridge / rel, base::now() - std::chrono::milliseconds(static_cast<long long>(age * 1000)));
  }
  pelmora::testing::TempDir tmp;
  pelmora::testing::ClockGuard clock;
  // Built from tmp, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path bridge = tmp.path() / "pelmora/bridge";
};

TEST_F(AdvisorPresenceTest, TheNewestFileOfTheAdvisorDecides) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, double>> files;  // file, age in seconds
    bool live;
    std::string cause;
  };
  const std::string folder = bridge.string();
  const Case cases[] = {
      {"no file", {}, false, "no market_snapshot.json in " + folder},
      {"fresh status", {{"terminal_status.json", 3}}, true, ""},
      {"fresh snapshot in from_ea", {{"from_ea/market_snapshot.json", 119}}, true, ""},
      {"stale status", {{"terminal_status.json", 300.4}}, false,
       "the advisor's files in " + folder + " are 300 s old"},
      {"one fresh among stale", {{"terminal_status.json", 900}, {"market_snapshot.json", 2}}, true, ""},
      {"stamped ahead of this clock", {{"market_snapshot.json", -50}}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a clean folder, the fresh file of one case would keep the next, stale one live.
    fs::remove_all(bridge);
    fs::create_directories(bridge);
    for (const auto& [rel, age] : c.files) stamp(rel, age);
    const AdvisorPresence p = advisor_presence(bridge);
    EXPECT_EQ(p.live, c.live);
    EXPECT_EQ(p.cause, c.cause);
  }
}

// Once per cause, then once a minute while it lasts; a new cause at once.
TEST_F(AdvisorPresenceTest, WaitingIsLoggedOncePerCauseAndOnceAMinute) {
  LogCapture log;
  auto waits = [&] {
    return std::count_if(log.lines().begin(), log.lines().end(),
                         [](const std::string& l) { return l.find("waiting for the advisor: ") != std::string::npos; });
  };
  EXPECT_FALSE(advisor_answers(bridge));
  EXPECT_TRUE(log.contains("waiting for the advisor: no market_snapshot.json in " + bridge.string()));
  // 29 steps of 2 s reach 58 s, still inside the minute; the step after the loop makes 60 s and
  // brings the second line.
  for (int i = 0; i < 29; ++i) {
    clock.clock().advance(2);
    EXPECT_FALSE(advisor_answers(bridge));
  }
  EXPECT_EQ(waits(), 1);
  clock.clock().advance(2);
  EXPECT_FALSE(advisor_answers(bridge));
  EXPECT_EQ(waits(), 2);
  // A stale file is another cause, whatever its age says each time.
  stamp("terminal_status.json", 200);
  EXPECT_FALSE(advisor_answers(bridge));
  clock.clock().advance(2);
  EXPECT_FALSE(advisor_answers(bridge));
  // The age grew from 200 s to 202 s, but only the change of cause added a line.
  EXPECT_EQ(waits(), 3);
  // Back: said once, and a later absence is news again.
  stamp("terminal_status.json", 0);
  EXPECT_TRUE(advisor_answers(bridge));
  EXPECT_TRUE(log.contains("the advisor answers again in " + bridge.string()));
  fs::remove(bridge / "terminal_status.json");
  EXPECT_FALSE(advisor_answers(bridge));
  EXPECT_EQ(waits(), 4);
}

}  // namespace PELMORA_UNITY_ID
