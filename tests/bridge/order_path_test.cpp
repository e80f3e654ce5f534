// One order-path interface for the four execution modes: a path built once
// keeps its own intents, and a request it gave up on can be taken back.
#include <gtest/gtest.h>

#include <functional>

#include "advisor_sim.hpp"
#include "base/clock.hpp"
#include "bridge/ea_order_path.hpp"
#include "bridge/intent.hpp"
#include "bridge/order_path.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::bridge;

// A manual clock on which the advisor acts whenever a path pauses.
class AdvisorClock : public base::ManualClock {
 public:
  using base::ManualClock::ManualClock;
  std::function<void()> on_sleep;
  void sleep(double seconds) override {
    base::ManualClock::sleep(seconds);
    if (on_sleep) on_sleep();
  }
};

class OrderPathTest : public ::testing::Test {
 protected:
  OrderPathTest() {
    clock_ = std::make_shared<AdvisorClock>(base::from_epoch(1'800'000'000));
    prev_ = base::set_clock(clock_);
    bridge_ = app.app_dir() / "mt5/pelmora/bridge";
    fs::create_directories(bridge_ / "to_ea");
    fs::create_directories(bridge_ / "from_ea");
    app.env().set("EA_BRIDGE_FILES_DIR", bridge_.string());
    intent_store().clear();
  }
  ~OrderPathTest() override {
    clock_->on_sleep = nullptr;
    base::set_clock(prev_);
    intent_store().clear();
  }

  void advisor(bool silent) {
    advisor_sim::Options opt;
    opt.bridge_dir = bridge_;
    opt.faults.silent = silent;
    sim_ = std::make_unique<advisor_sim::AdvisorSim>(opt);
    clock_->on_sleep = [this] { sim_->step(); };
  }

  static Json open_buy(const std::string& id) {
    return {{"signal_id", id}, {"strategy_id", "ema_macd"}, {"action", "OPEN"}, {"side", "BUY"},
            {"entry_price", 2650.0}, {"volume_lots", 0.1}};
  }
  fs::path request(const std::string& id) const { return bridge_ / "to_ea" / (id + ".request.json"); }

  pelmora::testing::AppDirFixture app;
  std::shared_ptr<AdvisorClock> clock_;
  std::shared_ptr<base::Clock> prev_;
  fs::path bridge_;
  std::unique_ptr<advisor_sim::AdvisorSim> sim_;
};

TEST_F(OrderPathTest, OnePathPerModeAnsweringInItsOwnWay) {
  const fs::path inbox = app.app_dir() / "data/inbox/execution_report.json";
  pelmora::testing::write_file(inbox, R"({"signal_id": "s1", "status": "FILLED", "ticket": 3})");
  struct Case {
    ExecutionMode mode;
    Json signal;
    std::optional<ReportStatus> status;
    std::string reason;
  } cases[] = {
      {ExecutionMode::file, Json{{"signal_id", "s1"}}, ReportStatus::filled, ""},
      {ExecutionMode::file, Json{{"signal_id", "s2"}}, ReportStatus::timeout, "REPORT_FILE_NOT_READY"},
      {ExecutionMode::mock, Json{{"signal_id", "s3"}, {"action", "CLOSE"}}, ReportStatus::acked, "MOCK_EXECUTION"},
      {ExecutionMode::ea_bridge, Json{{"signal_id", "s4"}, {"action", "HOLD"}}, ReportStatus::reconciled,
       "HOLD_NO_ORDER"},
      {ExecutionMode::direct, Json{{"signal_id", "s5"}, {"action", "PANIC"}}, ReportStatus::rejected,
       "UNSUPPORTED_ACTION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.mode)) + " " + c.signal.dump());
    auto path = make_order_path(c.mode, OrderPathConfig{inbox});
    OrderOutcome out = path->send(c.signal, "XAUUSD");
    EXPECT_EQ(out.report.status_value(), c.status);
    EXPECT_EQ(out.report.reason_text(), c.reason);
    EXPECT_FALSE(out.param_snapshot);
    EXPECT_FALSE(path->take_back(c.signal));  // nothing of these waits anywhere
  }
  // Paths built once keep their intents to themselves.
  EXPECT_EQ(intent_store().completed_count(), 0u);
}

TEST_F(OrderPathTest, EachPathObjectSendsAnIntentOnce) {
  advisor(false);
  EaBridgeOrderPath daemon_path;
  const Json signal = open_buy("sig_once");
  OrderOutcome first = daemon_path.send(signal, "XAUUSD");
  ASSERT_EQ(first.report.status_value(), ReportStatus::filled) << first.report.to_json().dump();
  ASSERT_TRUE(first.param_snapshot);
  EXPECT_EQ(*first.report.effective_param_snapshot, *first.param_snapshot);
  EXPECT_FALSE(signal.contains("effective_param_snapshot"));  // the caller's signal is its own

  OrderOutcome again = daemon_path.send(signal, "XAUUSD");
  EXPECT_EQ(again.report.effective_ticket(), first.report.effective_ticket());
  EXPECT_EQ(sim_->answered().size(), 1u);
  EXPECT_EQ(intent_store().completed_count(), 0u);
}

TEST_F(OrderPathTest, ARequestGivenUpOnIsTakenBackAndNeverFills) {
  advisor(/*silent=*/true);
  const fs::path inbox = app.app_dir() / "data/inbox/execution_report.json";
  pelmora::testing::write_file(app.app_dir() / "data/inbox/execution_report.timeout", "1");  // a short wait
  EaBridgeOrderPath path(inbox);
  const Json signal = open_buy("sig_back");
  OrderOutcome late = path.send(signal, "XAUUSD");
  EXPECT_EQ(late.report.reason_text(), "EA_BRIDGE_TIMEOUT");
  // The timeout itself took the untaken request back.
  EXPECT_EQ(late.report.extra.value("request_withdrawn", false), true);
  EXPECT_FALSE(fs::exists(request("sig_back")));
  EXPECT_FALSE(path.take_back(signal));  // nothing left to take back

  // A request written again by hand (as a caller giving up would find it)
  // is taken back by the path.
  pelmora::testing::write_file(request("sig_back"), R"({"signal_id": "sig_back", "action": "OPEN"})");
  EXPECT_TRUE(path.take_back(signal));
  EXPECT_FALSE(fs::exists(request("sig_back")));

  // The advisor comes back: nothing of the withdrawn request fills.
  advisor(false);
  sim_->step();
  EXPECT_TRUE(sim_->positions().empty());

  // The same intent again is a new order with a new request, not a resumed wait.
  OrderOutcome again = path.send(signal, "XAUUSD");
  EXPECT_EQ(again.report.status_value(), ReportStatus::filled);
  EXPECT_EQ(sim_->positions().size(), 1u);
  EXPECT_FALSE(path.take_back(signal));  // the advisor already took it
}

}  // namespace PELMORA_UNITY_ID
