// The console tools' loops and terminal calls, in process: the position
// watch over a status file that comes and goes, the history export against
// the fake terminal.

#include "maintenance/console_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/json.hpp"
#include "support/fake_terminal.hpp"
#include "support/test_support.hpp"

namespace pelmora::maintenance {
namespace PELMORA_UNITY_ID {

// Runs the tools with their surroundings replaced, so that nothing waits and no real terminal is
// needed. The watch takes its pause as a callback, which here also changes the status file between
// looks and ends the loop by returning false. position_state is checked directly as a mapping from
// a status document to flat fields. The export reads bars from the fake terminal, stamped relative
// to the guarded clock, and its CSV is read back from the application folder.
TEST(PositionWatch, ReportsEachCountChangeAndTheVanishedFile) {
  testing::AppDirFixture app;
  const fs::path bridge = app.home() / "bridge";
  fs::create_directories(bridge / "from_ea");
  app.env().set("EA_BRIDGE_FILES_DIR", bridge.string());
  const fs::path status = bridge / "terminal_status.json";
  testing::write_file(status, R"({"updated": "10:00", "positions": []})");  // no count: 0

  std::ostringstream out;
  int polls = 0;
  // The second call deletes the file and the third stops the loop, so a look between the two finds
  // it gone.
  watch_positions(5, out, [&](double seconds) {
    EXPECT_EQ(seconds, 5);
    ++polls;
    if (polls == 2) fs::remove(status);
    return polls < 3;
  });
  const std::string text = out.str();
  EXPECT_NE(text.find("[10:00] 持仓数变化: 0\n=== MT5 真实持仓 ==="), std::string::npos) << text;
  EXPECT_NE(text.find("\r[10:00] XAUUSD持仓: 0个"), std::string::npos) << text;
  // A missing file counts as -1, which keeps it apart from a readable status with 0 positions, and
  // its unknown time shows as a question mark.
  EXPECT_NE(text.find("[?] 持仓数变化: 0 → -1\n[FAIL] terminal_status.json 不存在"), std::string::npos) << text;
}

TEST(PositionWatch, StateTakesTheFirstListedPosition) {
  EXPECT_EQ(position_state(std::nullopt)["position_open"], false);
  const Json open = position_state(Json::parse(
      R"({"count": 1, "positions": [{"ticket": 9, "side": "SELL", "volume": 0.02, "entry": 4500.5, "tp": 4490}]})"));
  EXPECT_EQ(open["position_ticket"], 9);
  EXPECT_EQ(open["position_price"], 4500.5);
  // The listed position has no stop loss, so the field falls back to 0.0 and is still present.
  EXPECT_EQ(open["position_sl"], 0.0);
  EXPECT_EQ(open["position_tp"], 4490.0);
  // The count decides whether a position is open: a listed ticket without a count still reads as
  // closed.
  EXPECT_EQ(position_state(Json::parse(R"({"positions": [{"ticket": 9}]})"))["position_open"], false);
}

TEST(HistoryExport, AsksThreeHundredBarsADayAndWritesUnderTheDataFolder) {
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  platform::FakeTerminalGuard guard;
  auto& term = guard.fake();
  const long long now = static_cast<long long>(base::now_epoch());
  for (int i = 700; i > 0; --i) {
    // Bars are 300 s apart to match M5 and are pushed oldest first, the newest starting 300 s
    // before now.
    term.rates["XAUUSD"].push_back(platform::Rate{now - i * 300, 1.0, 2.0, 0.5, 1.5, 10.0, 3.0, 0.0});
  }
  std::ostringstream out;
  const auto file = fetch_history_to_csv("XAUUSD", platform::TIMEFRAME_M5, 2, out);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, app.app_dir() / "data" / "offline" / "mt5_XAUUSD_2d_m5.csv");
  const std::string csv = testing::read_file(*file);
  // 2 days at 300 bars make 600 rows, and the header brings the newlines to 601. The fake holds
  // 700 bars, so the limit really cuts.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 601);
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "time,Open,High,Low,Close,Volume,spread,real_volume");
  EXPECT_NE(out.str().find("(600 bars)"), std::string::npos);
  EXPECT_EQ(term.shutdown_calls, 1);

  // A terminal that cannot initialise yields an empty result and this one message.
  term.init_ok = false;
  std::ostringstream failed;
  EXPECT_FALSE(fetch_history_to_csv("XAUUSD", platform::TIMEFRAME_M5, 2, failed));
  EXPECT_EQ(failed.str(), "initialize() failed\n");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::maintenance
