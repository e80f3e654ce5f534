// The engine's readers and writers against the advisor stand-in.
#include <gtest/gtest.h>

#include "advisor_sim.hpp"
#include "bridge/bridge_paths.hpp"
#include "bridge/data_hub.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/ea_live_source.hpp"
#include "bridge/engine_request.hpp"
#include "bridge/price_digits.hpp"
#include "support/test_support.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class AdvisorIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder left in this variable must not stand in for the one the config file names below.
    app.env().unset("EA_BRIDGE_FILES_DIR");
    files = app.home() / "Common/Files";
    fs::create_directories(files);
    testing::write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
    opt.bridge_dir = files / "pelmora/bridge";
    hub().reset();
    reset_precision_cache();
  }
  void TearDown() override {
    // The hub and the precision cache outlive a test, so they are emptied on the way out as well
    // as on the way in.
    hub().reset();
    reset_precision_cache();
  }

  testing::AppDirFixture app;
  testing::ClockGuard clock;
  fs::path files;
  advisor_sim::Options opt;
};

TEST_F(AdvisorIntegrationTest, StatusFeedsTheHubTheLiveSourceAndTheEngineRequest) {
  advisor_sim::AdvisorSim sim(opt);
  sim.step();
  EXPECT_TRUE(hub().is_connected());
  HubPrice p = hub().get_price();
  EXPECT_EQ(p.source, "mt5");
  EXPECT_EQ(p.bid, sim.bid());
  EXPECT_EQ(hub().get_account()["login"], "5000001");

  EABridgeLiveSource src("XAUUSD", "M5", app.app_dir());
  ASSERT_TRUE(src.connect());
  auto snap = src.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["market"]["quote_origin"], "instrument:XAUUSD");
  EXPECT_EQ((*snap)["bars"].size(), 300u);
  // The delay is exactly zero because the published times and the reader both follow the held test
  // clock.
  EXPECT_EQ((*snap)["market"]["market_data_delay_ms"], 0.0);
  EXPECT_EQ((*snap)["account"]["equity"], 10000.0);
  Json req = to_engine_request(*snap);
  EXPECT_EQ(req["symbol"], "XAUUSD");
  EXPECT_EQ(req["account_metrics"]["equity"], 10000.0);
  EXPECT_EQ(req["ai_trade_plan"], (*snap)["ai_trade_plan"]);

  // A stale advisor: the hub sees the terminal as gone, the source falls back to bar and file times.
  opt.faults.stale_s = 150;
  advisor_sim::AdvisorSim stale(opt);
  // Writes over the same files with times 150 s back. The source connected earlier must notice
  // this without connecting again.
  stale.step();
  EXPECT_FALSE(hub().is_connected());
  auto late = src.snapshot();
  ASSERT_TRUE(late);
  EXPECT_GT((*late)["market"]["market_data_delay_ms"].get<double>(), 0.0);
}

TEST_F(AdvisorIntegrationTest, OrderExchangeThroughTheFiles) {
  advisor_sim::Options o = opt;
  // The report's own ticket field is then 0, so report_ticket has to find the number elsewhere in
  // the report.
  o.faults.ticket_zero = true;
  advisor_sim::AdvisorSim sim(o);
  auto paths = ea_bridge_paths(app.app_dir());
  Json signal{{"signal_id", "sig_20270115_080000"}, {"action", "OPEN"}, {"side", "BUY"}, {"volume_lots", 0.02},
              {"sl_price", 1.0}, {"tp_price", 99999.0}};
  Json payload = build_ea_bridge_request_payload("sig_20270115_080000", "intent-1", "XAUUSD", signal);
  ASSERT_TRUE(write_request_file(request_path(paths.to_ea, "sig_20270115_080000"), payload, WriteMode::atomic));
  ASSERT_TRUE(archive_request_copy(paths.archive, "sig_20270115_080000", payload));
  sim.step();
  fs::path report = response_path(paths.from_ea, "sig_20270115_080000", "report");
  auto r = read_advisor_report(report);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "FILLED");
  EXPECT_EQ(report_ticket(*r), sim.positions().at(0).ticket);
  // The report is moved only after it has been read, since the move takes it away from from_ea.
  ASSERT_TRUE(archive_move_report(report, paths.archive));
  EXPECT_TRUE(fs::exists(paths.archive / "sig_20270115_080000.report.json"));
  EXPECT_EQ(hub().refresh()["positions"].size(), 1u);
}

TEST_F(AdvisorIntegrationTest, HalfWrittenStatusIsNoContentUntilComplete) {
  opt.faults.half_written = true;
  advisor_sim::AdvisorSim sim(opt);
  sim.step();
  EABridgeLiveSource src("XAUUSD", "M5", app.app_dir());
  // The first step leaves the status file cut short, and both readers must treat that as nothing
  // to read.
  EXPECT_FALSE(src.snapshot());
  EXPECT_EQ(hub().get_price().source, "error");
  clock.clock().advance(3);
  sim.step();
  // The same source object is asked again: a failed read must not leave it unusable.
  EXPECT_TRUE(src.snapshot());
  EXPECT_EQ(hub().get_price().source, "mt5");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
