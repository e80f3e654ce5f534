// The order path's waits while the user's file-change notification instances
// are nearly all taken (another process holds all but 16): the engine and
// the advisor stand-in each wait on one instance, however many orders wait
// at once, and every wait is still woken by its report.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/intent.hpp"
#include "support/notification_limit.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::bridge;

// The real clock, noting at every wait on a descriptor how many
// notification instances the process holds, and whether the wait was woken.
class InstanceCountingClock : public base::Clock {
 public:
  explicit InstanceCountingClock(std::shared_ptr<base::Clock> real) : real_(std::move(real)) {}
  base::SysTime now() override { return real_->now(); }
  double monotonic() override { return real_->monotonic(); }
  void sleep(double seconds) override { real_->sleep(seconds); }
  bool sleep_unless_readable(int fd, double seconds) override {
    const int held = pelmora::testing::notification_instances_in();
    for (int seen = most_instances.load(); held > seen && !most_instances.compare_exchange_weak(seen, held);) {
    }
    const bool woken = real_->sleep_unless_readable(fd, seconds);
    ++waits;
    if (woken) ++wakes;
    return woken;
  }

  std::atomic<int> most_instances{0};
  std::atomic<int> waits{0};
  std::atomic<int> wakes{0};

 private:
  std::shared_ptr<base::Clock> real_;
};

#ifdef ADVISOR_SIM_PATH
// Fifty orders at once against the stand-in program on a 30 s cycle: only
// a woken stand-in answers them before the 20 s wait of the order path ends,
// and only woken waits take the reports without a poll interval.
TEST(OrderWaitsUnderANearlyFullLimit, EveryOrderIsAnsweredAndEachProcessHoldsOneInstance) {
  constexpr int kOrders = 50;
  pelmora::testing::NotificationLimitHold hold(16);
  RecordProperty("held_instances", hold.held());
  pelmora::testing::AppDirFixture app;
  const fs::path bridge = app.app_dir() / "mt5/pelmora/bridge";
  fs::create_directories(bridge / "to_ea");
  fs::create_directories(bridge / "from_ea");
  app.env().set("EA_BRIDGE_FILES_DIR", bridge.string());
  intent_store().clear();

  std::vector<std::string> args{ADVISOR_SIM_PATH, "--bridge", bridge.string(), "--interval", "30"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t sim = -1;
  ASSERT_EQ(posix_spawn(&sim, ADVISOR_SIM_PATH, nullptr, nullptr, argv.data(), environ), 0);
  const bool started = pelmora::testing::wait_until([&] { return fs::exists(bridge / "terminal_status.json"); });

  auto counting = std::make_shared<InstanceCountingClock>(base::set_clock(nullptr));
  base::set_clock(counting);
  std::vector<std::string> statuses(kOrders);
  if (started) {
    std::vector<std::thread> orders;
    for (int n = 0; n < kOrders; ++n) {
      orders.emplace_back([&, n] {
        Json signal{{"signal_id", "lim_" + std::to_string(n)},
                    {"strategy_id", "ema_macd"},
                    {"action", "OPEN"},
                    {"side", "BUY"},
                    {"entry_price", 2650.0},
                    {"volume_lots", 0.01},
                    {"sl_price", 0},
                    {"tp_price", 0}};
        statuses[n] = base::json_str(dispatch_execution(signal, "ea_bridge", "XAUUSD", std::nullopt), "status");
      });
    }
    for (auto& t : orders) t.join();
  }
  base::set_clock(nullptr);
  const int sim_instances = pelmora::testing::notification_instances_in("/proc/" + std::to_string(sim) + "/fd");
  ::kill(sim, SIGTERM);
  int st = 0;
  ::waitpid(sim, &st, 0);
  intent_store().clear();

  ASSERT_TRUE(started) << "advisor-sim did not start";
  for (int n = 0; n < kOrders; ++n) EXPECT_EQ(statuses[n], "FILLED") << "order " << n;
  EXPECT_EQ(counting->most_instances.load(), 1);
  EXPECT_EQ(sim_instances, 1);
  EXPECT_GT(counting->wakes.load(), 0);
}
#endif

}  // namespace PELMORA_UNITY_ID
