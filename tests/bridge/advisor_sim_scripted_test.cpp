#include <gtest/gtest.h>

#include "advisor_sim.hpp"
#include "base/clock.hpp"
#include "support/test_support.hpp"

namespace pelmora::advisor_sim {
namespace PELMORA_UNITY_ID {

using testing::read_json_file;
using testing::write_file;

// The stand-in with a scripted price path, its stops and its hand closes.
class AdvisorSimScriptTest : public ::testing::Test {
 protected:
  AdvisorSimScriptTest() {
    opt.bridge_dir = tmp.path() / "pelmora" / "bridge";
    fs::create_directories(opt.bridge_dir / "to_ea");
    fs::create_directories(opt.bridge_dir / "from_ea");
    // Two points: the bid is 2000 from the start and 1990 from second 60.
    opt.price_path = {{0.0, 2000.0}, {60.0, 1990.0}};
  }
  // A level of 0 sets none: the buy opened with both at 0 further down stays open until its hand
  // close.
  void open_buy(double sl, double tp = 0.0) {
    write_file(opt.bridge_dir / "to_ea" / "sig_open.request.json",
               Json{{"signal_id", "sig_open"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume", 0.1},
                    {"sl_price", sl}, {"tp_price", tp}}
                   .dump());
  }
  // Counts by ending because from_ea also holds other files, such as the quote snapshot.
  std::size_t reports() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(opt.bridge_dir / "from_ea"))
      if (e.path().filename().string().ends_with(".report.json")) ++n;
    return n;
  }

  testing::TempDir tmp;
  // This is 100 s into a five-minute bar, so a step 60 s later still falls in the same bar.
  testing::ClockGuard clock{base::from_epoch(1'800'000'100)};
  Options opt;
};

TEST_F(AdvisorSimScriptTest, TheQuoteAndTheCurrentBarFollowThePath) {
  AdvisorSim sim(opt);
  // The history leads into the path without a jump.
  EXPECT_DOUBLE_EQ(sim.bars().back().close, 2000.0);
  EXPECT_NEAR(sim.bars()[sim.bars().size() - 2].close, 2000.0, 15.0);
  sim.step();
  EXPECT_DOUBLE_EQ(sim.bid(), 2000.0);
  EXPECT_DOUBLE_EQ(sim.ask(), 2000.2);
  // A point takes effect at its own second with no blending: at 59 s the bid is still 2000, at 60
  // s it is 1990.
  clock.clock().advance(59);
  sim.step();
  EXPECT_DOUBLE_EQ(sim.bid(), 2000.0);
  clock.clock().advance(1);
  sim.step();
  EXPECT_DOUBLE_EQ(sim.bid(), 1990.0);
  const Bar& bar = sim.bars().back();
  EXPECT_DOUBLE_EQ(bar.close, 1990.0);
  // The bar has seen both prices, so its range must cover 1990 and 2000.
  EXPECT_LE(bar.low, 1990.0);
  EXPECT_GE(bar.high, 2000.0);
  Json status = read_json_file(opt.bridge_dir / "terminal_status.json");
  EXPECT_EQ(status["bid"], 1990.0);
  EXPECT_EQ(status["bars"].back()["close"], 1990.0);
  // The price stays at the last point, through later bars too.
  clock.clock().advance(600);
  sim.step();
  EXPECT_DOUBLE_EQ(sim.bid(), 1990.0);
}

// At 60 s the bid of 1990 is under the stop of 1995 and far from the target of 2050, so only the
// stop can close the buy.
TEST_F(AdvisorSimScriptTest, TouchedStopClosesUnlessTheEngineKeepsTheStops) {
  for (bool engine_stops : {false, true}) {
    SCOPED_TRACE(engine_stops);
    opt.engine_stops = engine_stops;
    AdvisorSim sim(opt);
    open_buy(1995.0, 2050.0);
    sim.step();
    ASSERT_EQ(sim.positions().size(), 1u);
    EXPECT_DOUBLE_EQ(sim.positions()[0].sl, 1995.0);
    clock.clock().advance(60);
    sim.step();
    EXPECT_EQ(sim.positions().size(), engine_stops ? 1u : 0u);
    // Winds the minute back so that the second round starts at the same time as the first.
    clock.clock().advance(-60);
  }
}

TEST_F(AdvisorSimScriptTest, ExternalCloseAfterItsTimeWithoutAReport) {
  // Without a path and with both levels at 0, only the hand close can end the position.
  opt.price_path.clear();
  opt.external_close_after_s = 120.0;
  AdvisorSim sim(opt);
  open_buy(0.0);
  sim.step();
  ASSERT_EQ(sim.positions().size(), 1u);
  EXPECT_EQ(reports(), 1u);  // the fill
  clock.clock().advance(119);
  sim.step();
  EXPECT_EQ(sim.positions().size(), 1u);
  clock.clock().advance(1);
  sim.step();
  EXPECT_TRUE(sim.positions().empty());
  EXPECT_EQ(reports(), 1u);  // no report for the hand close
  // The hand close is still kept as a deal, so there are two deals against one report.
  ASSERT_EQ(sim.deals().size(), 2u);
  EXPECT_EQ(sim.deals().back().entry_type, 1);
  EXPECT_EQ(read_json_file(opt.bridge_dir / "terminal_status.json")["positions_count"], 0);
}

TEST(AdvisorSimScriptOptions, CommandLineAndPathFiles) {
  testing::TempDir tmp;
  // The points are out of order on purpose, and the last one has no bid.
  write_file(tmp / "path.json", R"([{"after": 30, "bid": 1990.5}, {"after": 0, "bid": 2000}, {"after": 5}])");
  write_file(tmp / "path.csv", "after,bid\n0,2000\n10,1999.5\n");
  write_file(tmp / "empty.json", "[]");
  auto parse = [](std::vector<std::string> args) {
    // Parsing expects the program's name in front, as in main. The pointers below refer to these
    // strings, so args must not change afterwards.
    args.insert(args.begin(), "advisor-sim");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
  };
  RunConfig cfg = parse({"--bridge", tmp.path().string(), "--price-path", (tmp / "path.json").string(),
                         "--engine-stops", "--external-close-after", "90"});
  ASSERT_EQ(cfg.options.price_path.size(), 2u);  // sorted; the point without a bid is dropped
  EXPECT_EQ(cfg.options.price_path[0].after, 0.0);
  EXPECT_EQ(cfg.options.price_path[1].bid, 1990.5);
  EXPECT_TRUE(cfg.options.engine_stops);
  EXPECT_EQ(cfg.options.external_close_after_s, 90.0);
  EXPECT_EQ(load_price_path(tmp / "path.csv").size(), 2u);
  EXPECT_THROW(parse({"--bridge", tmp.path().string(), "--price-path", (tmp / "empty.json").string()}),
               std::invalid_argument);
  EXPECT_THROW(parse({"--bridge", tmp.path().string(), "--price-path", (tmp / "missing.json").string()}),
               std::invalid_argument);
  EXPECT_THROW(parse({"--bridge", tmp.path().string(), "--external-close-after", "-1"}), std::invalid_argument);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::advisor_sim
