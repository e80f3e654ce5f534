// The stand-in as a program under another machine zone: the engine reads the
// quote ages it writes as the terminal on this machine means them.

#include <gtest/gtest.h>

#include <ctime>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/subprocess.hpp"
#include "positions/positions_fixture.hpp"
#include "support/build_paths.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

using testing_world::PositionsTest;

class TerminalClockProgram : public PositionsTest {
 protected:
  void SetUp() override {
    PositionsTest::SetUp();
    // The program stamps on the real clock, so the engine reads on it too.
    base::set_clock(nullptr);
  }
  void TearDown() override {
    PositionsTest::TearDown();
    ::tzset();
  }
  // One cycle of the program with `zone` as its machine zone.
  void publish(const char* zone, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{ADVISOR_SIM_PATH, "--files", files.string(), "--once", "--no-state",
                                  "--instrument-key", "none"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    base::EnvMap child{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                       {"HOME", app.home().string()},
                       {"TZ", zone}};
    base::SpawnOptions o;
    o.env = &child;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    auto done = base::run(argv, o);
    ASSERT_EQ(done.returncode, 0) << done.err;
  }
};

TEST_F(TerminalClockProgram, QuoteAgesMatchUnderTheMachineZone) {
  struct Case {
    const char* zone;
    const char* stale_seconds;
    long long age;
    const char* source;
  } cases[] = {
      {"Asia/Shanghai", "0", 0, "mt5"},
      {"Asia/Shanghai", "400", 400, "stale"},
      {"America/New_York", "0", 0, "mt5"},
      {"America/New_York", "400", 400, "stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " stale " + c.stale_seconds);
    env.set("TZ", c.zone);
    ::tzset();
    publish(c.zone, {"--stale-seconds", c.stale_seconds});
    Json r = get_price_truth("XAUUSD");
    ASSERT_TRUE(r["ageSeconds"].is_number()) << r;
    // The read follows the write by the program's start-up at most: the
    // zone's offset (hours) would show far beyond this margin.
    const long long age = r["ageSeconds"].get<long long>();
    EXPECT_GE(age, c.age);
    EXPECT_LE(age, c.age + 30);
    EXPECT_EQ(r["source"], c.source);
    EXPECT_EQ(r["reason"], "");
  }
}

TEST_F(TerminalClockProgram, AnotherTerminalZoneThanTheMachinesReadsAsItsOffset) {
  env.set("TZ", "UTC");
  ::tzset();
  publish("UTC", {"--terminal-zone", "Asia/Shanghai"});
  Json r = get_price_truth("XAUUSD");
  ASSERT_TRUE(r["ageSeconds"].is_number()) << r;
  EXPECT_LE(r["ageSeconds"].get<long long>(), -28'800 + 30);
  EXPECT_EQ(r["source"], "stale");
  EXPECT_EQ(r["reason"], "TERMINAL_CLOCK_AHEAD");
}

TEST_F(TerminalClockProgram, AnUnknownTerminalZoneIsRefused) {
  std::vector<std::string> argv{ADVISOR_SIM_PATH, "--files", files.string(), "--once", "--terminal-zone", "Mars/Olympus"};
  base::SpawnOptions o;
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 60;
  auto done = base::run(argv, o);
  EXPECT_EQ(done.returncode, 2);
  EXPECT_NE(done.err.find("unknown terminal zone: Mars/Olympus"), std::string::npos) << done.err;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
