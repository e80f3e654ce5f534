#pragma once
// What the order-path suites share: a manual clock that lets the stand-in
// advisor (or a test's script) take its turn whenever the order path pauses,
// and a fixture with the advisor's exchange folders under a temporary
// application folder, the clock installed and the in-memory intent store
// emptied before and after each test.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "advisor_sim.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "bridge/intent.hpp"
#include "support/test_support.hpp"

namespace pelmora::testing {

// `on_sleep` runs after every pause the clock takes (not inside itself).
class SteppingClock : public base::ManualClock {
 public:
  using base::ManualClock::ManualClock;
  std::function<void()> on_sleep;
  void sleep(double seconds) override {
    base::ManualClock::sleep(seconds);
    if (on_sleep && !busy_) {
      busy_ = true;
      auto hook = on_sleep;  // the hook may replace itself
      hook();
      busy_ = false;
    }
  }

 private:
  bool busy_ = false;
};

template <class ClockT>
class AdvisorBridgeFixture : public ::testing::Test {
 protected:
  explicit AdvisorBridgeFixture(double start_epoch = 1'800'000'100) {
    clock_ = std::make_shared<ClockT>(base::from_epoch(start_epoch));
    prev_ = base::set_clock(clock_);
    bridge_ = app.app_dir() / "mt5/pelmora/bridge";
    fs::create_directories(bridge_ / "to_ea");
    fs::create_directories(bridge_ / "from_ea");
    app.env().set("EA_BRIDGE_FILES_DIR", bridge_.string());
    bridge::intent_store().clear();
  }
  ~AdvisorBridgeFixture() override {
    base::set_clock(prev_);
    bridge::intent_store().clear();
  }

  // An OPEN BUY of 0.1 lots of the EMA/MACD strategy at 2650.
  static Json open_signal(const std::string& id = "sig_1") {
    return {{"signal_id", id}, {"strategy_id", "ema_macd"}, {"action", "OPEN"},   {"side", "BUY"},
            {"entry_price", 2650.0}, {"volume_lots", 0.1}, {"sl_price", 0}, {"tp_price", 0}};
  }
  fs::path to_ea(const std::string& name) const { return bridge_ / "to_ea" / name; }
  fs::path from_ea(const std::string& name) const { return bridge_ / "from_ea" / name; }

  AppDirFixture app;
  std::shared_ptr<ClockT> clock_;
  std::shared_ptr<base::Clock> prev_;
  fs::path bridge_;
  std::unique_ptr<advisor_sim::AdvisorSim> sim_;
};

// The fixture whose advisor answers on every pause of the order path.
class SteppingAdvisorFixture : public AdvisorBridgeFixture<SteppingClock> {
 protected:
  advisor_sim::AdvisorSim& start_advisor(advisor_sim::Faults faults = {}) {
    advisor_sim::Options opt;
    opt.bridge_dir = bridge_;
    opt.faults = faults;
    sim_ = std::make_unique<advisor_sim::AdvisorSim>(opt);
    clock_->on_sleep = [this] { sim_->step(); };
    return *sim_;
  }
};

}  // namespace pelmora::testing
