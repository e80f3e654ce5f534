// The grid proposer over its own folders, on the manual clock.
#include "maintenance/grid_proposer.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "support/test_support.hpp"

namespace pelmora::maintenance {
namespace PELMORA_UNITY_ID {

// Drives a GridProposer whose inputs are all under the test's control: three temporary folders,
// prices and state passed to at(), and a callback that reads the direction member at the moment of
// the call. direction_file supplies the day's zones, which the proposer caches, so a test that
// changes the file must also advance the clock to see the effect. Members are built in declaration
// order: direction and out have to come before grid, which refers to both.
class GridTest : public ::testing::Test {
 protected:
  testing::ClockGuard clock;
  testing::AppDirFixture app;
  testing::TempDir tmp;
  std::string direction = "NEUTRAL";
  std::ostringstream out;
  GridProposer grid{GridConfig{}, GridFolders{tmp / "to_ea", tmp / "archive", tmp / "agent_decisions"},
                    [this] { return direction; }, out};

  // The file name carries the guarded clock's local day, so it is the file looked up for today,
  // and the zones sit under trade_plan.
  void direction_file(const Json& grid_zones) {
    testing::write_file(tmp / "agent_decisions" / ("direction_" + base::local_day(base::now()) + ".json"),
                        Json{{"trade_plan", {{"grid_zones", grid_zones}}}}.dump());
  }
  std::vector<Json> at(double bid, double ask, const Json& state = Json::object()) {
    return grid.check_grid_signals(bid, ask, state, "XAUUSD");
  }
};

TEST_F(GridTest, ZonesComeFromTheAgentFileOrTheDefaults) {
  direction_file({{"sell_zone", "4440-4452"}, {"buy_zone", "4350-4362"}});
  GridZones z = grid.load_grid_zones_from_agent();
  // Stops and targets follow the loaded bounds. For buying at 4350-4362 the stop 4320 lies 30
  // below the bottom, and the targets 4402 and 4422 lie 40 and 60 above the top; the default zone
  // has 4330, 4390 and 4410.
  EXPECT_EQ(z["short_zone"].enter_max, 4452);
  EXPECT_EQ(z["short_zone"].sl, 4470);
  EXPECT_EQ(z["short_zone"].tp1, 4370);
  EXPECT_EQ(z["short_zone"].tp2, 4340);
  EXPECT_EQ(z["buy_zone"].sl, 4320);
  EXPECT_EQ(z["buy_zone"].tp1, 4402);
  EXPECT_EQ(z["buy_zone"].tp2, 4422);
  EXPECT_NE(out.str().find("网格区域从Agent决策加载: SHORT=4440-4452 BUY=4350-4362"), std::string::npos) << out.str();

  struct Case {
    const char* name;
    Json zones;
    const char* file_text;
    bool warned;
  } cases[] = {
      {"zone written with words", {{"sell_zone", "4440 to 4452"}, {"buy_zone", "4350-4362"}}, nullptr, false},
      {"unreadable buying zone", {{"sell_zone", "4440-4452"}, {"buy_zone", "low"}}, nullptr, true},
      {"damaged file", nullptr, "{\"trade_plan\": ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied so that a warning from an earlier case cannot satisfy this one.
    out.str("");
    if (c.file_text)
      testing::write_file(tmp / "agent_decisions" / ("direction_" + base::local_day(base::now()) + ".json"),
                          c.file_text);
    else
      direction_file(c.zones);
    // The cache lasts 300 s, so without this step the zones of the previous load would come back
    // and the new file would go unread.
    clock.clock().advance(301);  // past the zone cache
    z = grid.load_grid_zones_from_agent();
    // One bad zone discards both: the selling zone 4440-4452 is readable in the second case, yet
    // its top is the default 4450. The zone written in words falls back without a warning, the
    // other two cases with one.
    EXPECT_EQ(z["short_zone"].enter_max, 4450);
    EXPECT_EQ(z["buy_zone"].tp2, 4410);
    EXPECT_EQ(out.str().find("加载Agent网格区域失败") != std::string::npos, c.warned) << out.str();
  }
  // Within 300 s the cached zones stand even when the file changes.
  direction_file({{"sell_zone", "4400-4410"}, {"buy_zone", "4300-4310"}});
  // The file now says 4400, but no time has passed since the last load. The defaults that load
  // fell back to are cached like loaded zones.
  EXPECT_EQ(grid.load_grid_zones_from_agent()["short_zone"].enter_min, 4440);
}

TEST_F(GridTest, ProposesInsideTheZonesBoundsIncluded) {
  // Buying is judged by the ask and selling by the bid, with bounds included: an ask of 4360.00
  // proposes and 4360.01 does not. An agent direction removes the opposite side, and in the
  // TRANSITION case it stops even its own side.
  struct Case {
    const char* name;
    double bid, ask;
    Json state;
    std::string dir;
    std::vector<std::string> want_zones;
  } cases[] = {
      {"ask at the buying zone's top", 4359.8, 4360.0, Json::object(), "NEUTRAL", {"buy_zone"}},
      {"ask a cent above", 4359.8, 4360.01, Json::object(), "NEUTRAL", {}},
      {"bid in the selling zone", 4440.0, 4440.3, Json::object(), "NEUTRAL", {"short_zone"}},
      {"agent LONG keeps only buying", 4440.0, 4440.3, Json::object(), "LONG", {}},
      {"agent SHORT in a range", 4440.0, 4440.3, Json{{"regime", "RANGE"}}, "SHORT", {"short_zone"}},
      {"trend regime suspends", 4359.8, 4360.0, Json{{"regime", "TRENDING"}}, "NEUTRAL", {}},
      {"spike suspends", 4359.8, 4360.0, Json{{"regime", "SHOCK_REPRICING"}}, "NEUTRAL", {}},
      {"agent LONG outside a range", 4359.8, 4360.0, Json{{"regime", "TRANSITION"}}, "LONG", {}},
      {"open position", 4359.8, 4360.0, Json{{"position_open", true}}, "NEUTRAL", {}},
      {"three grid positions", 4359.8, 4360.0, Json{{"positions_all", {1, 2, 3}}}, "NEUTRAL", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    direction = c.dir;
    // A proposal writes nothing to the folders, so it starts no cooldown and the cases cannot
    // block one another.
    const auto orders = at(c.bid, c.ask, c.state);
    std::vector<std::string> zones;
    for (const auto& o : orders) zones.push_back(o["grid_zone"]);
    EXPECT_EQ(zones, c.want_zones);
  }
  direction = "NEUTRAL";
  const Json o = at(4359.8, 4360.0).at(0);
  EXPECT_EQ(o["side"], "BUY");
  // The buy enters at the ask, not at the bid of 4359.8.
  EXPECT_EQ(o["entry_price"], 4360.0);
  EXPECT_EQ(o["sl_price"], 4330.0);
  EXPECT_EQ(o["tp_price"], 4390.0);
  EXPECT_EQ(o["tp2_price"], 4410.0);
  EXPECT_EQ(o["volume"], 0.05);
  EXPECT_EQ(o["reason"], "grid_buy_zone");
  EXPECT_EQ(o["enter_zone"], "4350-4360");
  // The id ends in the clock's whole seconds, which can be predicted because the manual clock
  // stands still between the two calls.
  EXPECT_EQ(o["signal_id"], "grid_buy_zone_" + std::to_string(base::now_epoch_s()));
}

TEST_F(GridTest, RecentGridActivityHoldsTheZoneForTheCooldown) {
  // With a cooldown of 180 s, 179 blocks and 181 does not. A report counts if it is a filled open
  // of the same zone, in either letter case; a waiting request counts by its reason even when its
  // id does not name the zone. Rejected opens and unreadable files block nothing.
  struct Case {
    const char* name;
    const char* folder;
    const char* file;
    Json doc;
    double age_s;
    bool blocks;
  } cases[] = {
      {"filled grid open 179 s ago", "archive", "grid_buy_zone_1.report.json",
       Json{{"action", "open"}, {"status", "FILLED"}, {"side", "buy"}, {"signal_id", "grid_buy_zone_1"}}, 179, true},
      {"filled grid open 181 s ago", "archive", "grid_buy_zone_1.report.json",
       Json{{"action", "OPEN"}, {"status", "FILLED"}, {"side", "BUY"}, {"signal_id", "grid_buy_zone_1"}}, 181, false},
      {"rejected grid open", "archive", "grid_buy_zone_1.report.json",
       Json{{"action", "OPEN"}, {"status", "REJECTED"}, {"side", "BUY"}, {"signal_id", "grid_buy_zone_1"}}, 10, false},
      {"the other zone's open", "archive", "grid_short_zone_1.report.json",
       Json{{"action", "OPEN"}, {"status", "FILLED"}, {"side", "BUY"}, {"signal_id", "grid_short_zone_1"}}, 10, false},
      {"waiting request by reason", "to_ea", "x.request.json",
       Json{{"action", "OPEN"}, {"side", "BUY"}, {"reason", "grid_buy_zone"}, {"signal_id", "x"}}, 100, true},
      {"unreadable request", "to_ea", "y.request.json", nullptr, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must see only its own file. The folder it does not use is then absent, which the
    // check has to tolerate.
    fs::remove_all(tmp / "archive");
    fs::remove_all(tmp / "to_ea");
    const fs::path p = tmp / c.folder / c.file;
    testing::write_file(p, c.doc.is_null() ? std::string("{oops") : c.doc.dump());
    // Age is taken from the file's modification time, so it is set back from the manual clock, and
    // only after the write, which would reset it.
    base::set_file_mtime(p, base::from_epoch(base::now_epoch() - c.age_s));
    EXPECT_EQ(grid.has_recent_grid_activity("BUY", "buy_zone", 180), c.blocks);
    out.str("");
    // The same activity must hold back the proposal itself, with a price that would otherwise give
    // a buy order.
    EXPECT_EQ(at(4359.8, 4360.0).empty(), c.blocks);
    EXPECT_EQ(out.str().find("Grid cooldown active: buy_zone BUY") != std::string::npos, c.blocks) << out.str();
  }
}

TEST_F(GridTest, ThePositionBookRefusesGridOpensWhileThePipelineOwnsEntries) {
  const Json o = at(4359.8, 4360.0).at(0);
  // The proposal itself is well formed; the refusal comes at writing, so callers must look at the
  // returned value before treating an order as placed.
  EXPECT_FALSE(grid.write_grid_order(o));
  EXPECT_EQ(out.str().find("Grid order written"), std::string::npos);
  EXPECT_EQ(grid.format_grid_summary(),
            "=== 网格配置 ===\n启用: True\n  short_zone: 入4440-4450 SL=4470 TP=4370/4350\n"
            "  buy_zone: 入4350-4360 SL=4330 TP=4390/4410\n  每笔: 0.05手 | 最多3笔 | 冷却180s");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::maintenance
