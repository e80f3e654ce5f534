// The grid proposer's zones, bounds, cooldown and request writing, in
// process over a temporary application folder and bridge folder.

#include "maintenance/grid_proposer.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "market/direction_registry.hpp"
#include "support/test_support.hpp"

namespace pelmora::maintenance {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class Grid : public ::testing::Test {
 protected:
  testing::AppDirFixture app;
  fs::path bridge = app.home() / "bridge";
  std::ostringstream log;
  const Json ranging = Json{{"regime", "RANGING"}};

  void SetUp() override {
    fs::create_directories(bridge / "to_ea");
    fs::create_directories(bridge / "from_ea");
    app.env().set("EA_BRIDGE_FILES_DIR", bridge.string());
  }
  void agent_zones(const Json& grid) {
    testing::write_file(market::direction_day_file(base::fmt_local(base::now(), "%Y%m%d")),
                        Json{{"direction", "NEUTRAL"}, {"trade_plan", {{"grid_zones", grid}}}}.dump());
  }
};

TEST_F(Grid, ZonesFromTheAgentFileElseTheDefaults) {
  agent_zones({{"sell_zone", "4440-4452"}, {"buy_zone", "4350-4362"}});
  auto zones = GridProposer(log).load_zones();
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].name, "short_zone");
  EXPECT_EQ(zones[0].sl, 4470);
  EXPECT_EQ(zones[0].tp1, 4370);
  EXPECT_EQ(zones[0].tp2, 4340);
  EXPECT_EQ(zones[1].sl, 4320);
  EXPECT_EQ(zones[1].tp1, 4402);
  EXPECT_EQ(zones[1].tp2, 4422);

  agent_zones({{"sell_zone", "4440 to 4452"}, {"buy_zone", "4350-4362"}});
  zones = GridProposer(log).load_zones();
  EXPECT_EQ(zones[0].enter_max, 4450);
  EXPECT_EQ(zones[1].enter_max, 4360);
  EXPECT_NE(GridProposer(log).format_summary().find("  buy_zone: 入4350-4360 SL=4330 TP=4390/4410"), std::string::npos);
}

TEST_F(Grid, BoundsDirectionsAndRegimes) {
  struct Case {
    const char* name;
    double ask;
    Json state;
    const char* direction;
    std::size_t orders;
  } cases[] = {
      {"ask 4360 is inside", 4360.0, ranging, "NEUTRAL", 1},
      {"ask 4360.01 is outside", 4360.01, ranging, "NEUTRAL", 0},
      {"a trend suspends", 4355.0, Json{{"regime", "STRONG_TREND"}}, "NEUTRAL", 0},
      {"a spike suspends", 4355.0, Json{{"regime", "VOLATILITY_SPIKE"}}, "NEUTRAL", 0},
      {"short only sells", 4355.0, ranging, "SHORT", 0},
      {"long buys", 4355.0, ranging, "LONG", 1},
      {"a position stops it", 4355.0, Json{{"regime", "RANGING"}, {"position_open", true}}, "NEUTRAL", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GridProposer grid(log);
    const auto orders = grid.check_grid_signals(4000.0, c.ask, c.state, c.direction, "XAUUSD");
    ASSERT_EQ(orders.size(), c.orders) << log.str();
    if (c.orders == 1) {
      EXPECT_EQ(orders[0]["side"], "BUY");
      EXPECT_EQ(orders[0]["enter_zone"], "4350-4360");
      EXPECT_EQ(orders[0]["tp2_price"], 4410.0);
    }
  }
}

TEST_F(Grid, AFilledGridOpenInTheArchiveCoolsTheZoneDown) {
  const fs::path archive = app.app_dir() / "data" / "bridge" / "archive";
  struct Case {
    int age_s;
    std::size_t orders;
  } cases[] = {{179, 0}, {181, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_s);
    const fs::path report = archive / "grid_buy_zone_1.report.json";
    testing::write_file(report,
                        R"({"signal_id": "grid_buy_zone_1", "action": "open", "side": "BUY", "status": "FILLED"})");
    fs::last_write_time(report, fs::file_time_type::clock::now() - std::chrono::seconds(c.age_s));
    GridProposer grid(log);
    EXPECT_EQ(grid.check_grid_signals(4000.0, 4355.0, ranging, "NEUTRAL", "XAUUSD").size(), c.orders);
  }
  EXPECT_NE(log.str().find("Grid cooldown active: buy_zone BUY"), std::string::npos);
}

TEST_F(Grid, ThePipelineOwnsEntriesSoTheWriterRefusesAndAGridRequestCoolsItsZone) {
  GridProposer grid(log);
  const auto orders = grid.check_grid_signals(4445.0, 4000.0, ranging, "NEUTRAL", "XAUUSD");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["side"], "SELL");
  EXPECT_EQ(orders[0]["reason"], "grid_short_zone");
  EXPECT_FALSE(grid.write_grid_order(orders[0]));
  EXPECT_TRUE(fs::is_empty(bridge / "to_ea"));
  // A grid request of the same zone and side waiting in the request folder.
  testing::write_file(bridge / "to_ea" / "g.request.json",
                      R"({"action": "OPEN", "side": "sell", "reason": "grid_short_zone"})");
  EXPECT_TRUE(grid.check_grid_signals(4445.0, 4000.0, ranging, "NEUTRAL", "XAUUSD").empty());
  EXPECT_EQ(grid.check_grid_signals(4000.0, 4355.0, ranging, "NEUTRAL", "XAUUSD").size(), 1u);  // the other zone
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::maintenance
