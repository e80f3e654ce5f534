// The extreme-market breaker on the bars the bar feed reads from the advisor
// stand-in: the path dispatch takes before it sends an order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "advisor_sim.hpp"
#include "bridge/bar_feed.hpp"
#include "market/market_analyzer.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

TEST(ExtremeMarketFeed, FivePercentDayIsElevatedAndDispatchMayProceed) {
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  app.env().unset("EA_BRIDGE_FILES_DIR");
  const fs::path files = app.home() / "Common/Files";
  fs::create_directories(files);
  testing::write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
  reset_bar_feed_cache();

  // 300 M5 bars: twelve at 2000, then 288 closes rising 5 % to 2100.
  Json rows = Json::array();
  for (int i = 0; i < 300; ++i) {
    const double c = i < 12 ? 2000.0 : 2000.0 + 100.0 * (i - 12) / 287.0;
    rows.push_back(Json{{"open", c}, {"high", c + 0.5}, {"low", c - 0.5}, {"close", c}, {"tick_volume", 120}});
  }
  const fs::path bar_file = app.home() / "rising.json";
  testing::write_file(bar_file, rows.dump());

  // The stand-in as started with --bars-file, stepped in-process.
  std::vector<std::string> args = {"advisor-sim", "--files", files.string(), "--bars-file", bar_file.string(),
                                   "--history-bars", "300"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  const advisor_sim::RunConfig cfg = advisor_sim::parse_command_line(static_cast<int>(argv.size()), argv.data());
  advisor_sim::AdvisorSim sim(cfg.options);
  sim.step();

  const Json bars = read_bars_from_ea(300, 30, "M5", "XAUUSD");
  ASSERT_EQ(bars.size(), 300u);
  std::vector<double> closes;
  for (const auto& b : bars) closes.push_back(b["close"].get<double>());
  EXPECT_EQ(closes.back(), 2100.0);
  EXPECT_EQ(closes[closes.size() - 288], 2000.0);

  const market::BreakerResult breaker = market::detect_extreme_market(bars, closes);
  EXPECT_TRUE(breaker.circuit_break);
  EXPECT_EQ(breaker.level, market::BreakerLevel::elevated);
  EXPECT_EQ(breaker.day_change_pct, 5.0);
  ASSERT_TRUE(breaker.safe_mode_actions);
  const Json actions = breaker.to_json()["safe_mode_actions"];
  EXPECT_EQ(actions["max_position_size"], 0.05);
  EXPECT_EQ(actions["require_confidence"], 0.6);
  EXPECT_EQ(actions["reduce_only_mode"], false);
  EXPECT_EQ(actions["block_countertrend"], true);
  // Only EXTREME stops an order; ELEVATED lets dispatch send it in safe mode.
  EXPECT_NE(breaker.level, market::BreakerLevel::extreme);
  reset_bar_feed_cache();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
