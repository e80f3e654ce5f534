// The shipped rule files against the requests the pipeline will build: the
// advisor stand-in publishes its files, the live source reads them, the
// bridge builds the engine request, and the rule engine governs its plan
// with the files seeded into a fresh application folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "advisor_sim.hpp"
#include "bridge/data_hub.hpp"
#include "bridge/ea_live_source.hpp"
#include "bridge/engine_request.hpp"
#include "bridge/price_digits.hpp"
#include "core/app_paths.hpp"
#include "core/app_seed.hpp"
#include "risk/rule_engine.hpp"
#include "support/test_support.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class GovernedAdvisorPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.env().unset("EA_BRIDGE_FILES_DIR");
    // The installation's files, as the first start of the installed build copies them.
    core::seed_first_run(core::code_root() / "resources", app.app_dir());
    files = app.home() / "Common/Files";
    fs::create_directories(files);
    testing::write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
    opt.bridge_dir = files / "pelmora/bridge";
    bridge::hub().reset();
    bridge::reset_precision_cache();
  }
  void TearDown() override {
    bridge::hub().reset();
    bridge::reset_precision_cache();
  }

  // One published cycle turned into the engine request the pipeline builds.
  Json request_from_advisor(const advisor_sim::Options& o) {
    advisor_sim::AdvisorSim sim(o);
    sim.step();
    bridge::EABridgeLiveSource src("XAUUSD", "M5", app.app_dir());
    EXPECT_TRUE(src.connect());
    auto snap = src.snapshot();
    EXPECT_TRUE(snap);
    return snap ? bridge::to_engine_request(*snap) : Json::object();
  }

  testing::AppDirFixture app;
  testing::ClockGuard clock;
  fs::path files;
  advisor_sim::Options opt;
};

TEST_F(GovernedAdvisorPlanTest, SoundPlanOnARisingMarketIsApproved) {
  // A steady rise: every indicator vote says buy, so the plan opens.
  Json bars = Json::array();
  for (int i = 0; i < 300; ++i) {
    const double c = 2600.0 + 0.5 * i;
    bars.push_back(Json{{"open", c - 0.3}, {"high", c + 0.6}, {"low", c - 0.6}, {"close", c}, {"tick_volume", 100}});
  }
  opt.bars_file = app.home() / "rise.json";
  testing::write_file(opt.bars_file, bars.dump());

  Json req = request_from_advisor(opt);
  ASSERT_EQ(req["ai_trade_plan"]["action"], "OPEN");
  ASSERT_EQ(req["ai_trade_plan"]["side"], "BUY");
  EXPECT_EQ(req["market_metrics"]["spread_p90_30m"].is_number(), true);

  Json sig = run_engine(req, app.app_dir());
  EXPECT_EQ(sig["governor_status"], "APPROVED");
  EXPECT_EQ(sig["action"], "OPEN");
  EXPECT_EQ(sig["side"], "BUY");
  EXPECT_EQ(sig["symbol"], "XAUUSD");
  EXPECT_EQ(sig["volume_lots"], 0.1);
  EXPECT_TRUE(sig["sl_price"].is_number());
  EXPECT_EQ(sig["signal_id"], req["ai_trade_plan"]["signal_id"]);
}

TEST_F(GovernedAdvisorPlanTest, EveryPublishedPlanComesBackGoverned) {
  // Random walks: whatever the fallback plan says, the shipped files govern
  // it, and an entry the plan opens is approved.
  int opened = 0;
  for (unsigned long long seed : {1ULL, 2ULL, 3ULL, 7ULL, 11ULL}) {
    SCOPED_TRACE(seed);
    advisor_sim::Options o = opt;
    o.seed = seed;
    Json req = request_from_advisor(o);
    const Json plan = req["ai_trade_plan"];
    Json sig = run_engine(req, app.app_dir());
    EXPECT_EQ(sig["action"], plan["action"]);
    EXPECT_EQ(sig["governor_status"], "APPROVED");
    if (plan["action"] == "OPEN") ++opened;
  }
  EXPECT_GT(opened, 0);  // the walks publish entries, not only holds
}

TEST_F(GovernedAdvisorPlanTest, StaleAdvisorDataHoldsTheEntry) {
  Json bars = Json::array();
  for (int i = 0; i < 300; ++i) {
    const double c = 2600.0 + 0.5 * i;
    bars.push_back(Json{{"open", c - 0.3}, {"high", c + 0.6}, {"low", c - 0.6}, {"close", c}, {"tick_volume", 100}});
  }
  opt.bars_file = app.home() / "rise.json";
  testing::write_file(opt.bars_file, bars.dump());
  opt.faults.stale_s = 150;
  Json req = request_from_advisor(opt);
  ASSERT_EQ(req["ai_trade_plan"]["action"], "OPEN");
  ASSERT_GT(req["market_metrics"]["market_data_delay_ms"].get<double>(), 2000.0);
  Json sig = run_engine(req, app.app_dir());
  EXPECT_EQ(sig["action"], "HOLD");
  EXPECT_EQ(sig["side"], "NONE");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
