#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <functional>

#include "advisor_sim.hpp"
#include "base/clock.hpp"
#include "base/file_arrival_watch.hpp"
#include "base/file_io.hpp"
#include "bridge/ea_files.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/intent.hpp"
#include "support/test_support.hpp"
#include "advisor_bridge_fixture.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::bridge;

// A manual clock whose waits on a file-change notification are real: before
// each wait a script runs (the advisor's turn), then the notification is
// looked at without blocking. A wake costs `wake_cost` of clock time; a wait
// nobody ends passes its whole time on the clock.
class NotifiedClock : public base::ManualClock {
 public:
  using base::ManualClock::ManualClock;
  std::function<void()> before_wait;
  double wake_cost = 0.001;
  int wakes = 0;
  int waits = 0;
  bool sleep_unless_readable(int fd, double seconds) override {
    ++waits;
    if (before_wait) before_wait();
    struct pollfd p {fd, POLLIN, 0};
    if (fd >= 0 && ::poll(&p, 1, 0) > 0) {
      ++wakes;
      advance(wake_cost);
      return true;
    }
    sleep(seconds);
    return false;
  }
};

class EaReportWait : public pelmora::testing::AdvisorBridgeFixture<NotifiedClock> {
 protected:
  advisor_sim::AdvisorSim& advisor(advisor_sim::Faults faults = {}) {
    advisor_sim::Options opt;
    opt.bridge_dir = bridge_;
    opt.status_dir = "from_ea";  // its status files land beside the reports
    opt.faults = faults;
    sim_ = std::make_unique<advisor_sim::AdvisorSim>(opt);
    return *sim_;
  }
};

// The advisor answers during the first wait: the report's arrival ends that
// wait, so the order comes back without a poll interval spent.
TEST_F(EaReportWait, AReportLandingMidWaitIsTakenAtOnce) {
  auto& sim = advisor();
  clock_->before_wait = [&] { sim.answer_arrivals(); };
  Json signal = open_signal("sig_w1");
  Json r = dispatch_execution(signal, "ea_bridge", "XAUUSD", std::nullopt);
  EXPECT_EQ(r["status"], "FILLED") << r.dump();
  EXPECT_EQ(clock_->waits, 1);
  EXPECT_EQ(clock_->wakes, 1);
  EXPECT_EQ(clock_->slept_total(), 0.0);  // no 0.2 s pause taken
  EXPECT_EQ(sim.answered(), std::vector<std::string>{"sig_w1"});
}

// Other files keep arriving (the advisor's status files, another signal's
// report) but this signal's report never does: every wake is followed by a
// look and a new wait, and the order still times out at the usual limit.
TEST_F(EaReportWait, AReportThatNeverLandsStillTimesOut) {
  advisor_sim::Faults faults;
  faults.silent = true;
  auto& sim = advisor(faults);
  clock_->wake_cost = 0.05;
  int turns = 0;
  clock_->before_wait = [&] {
    if (++turns % 2) sim.step();  // publishes its status files into from_ea
  };
  Json signal = open_signal("sig_w2");
  Json r = dispatch_execution(signal, "ea_bridge", "XAUUSD", std::nullopt);
  EXPECT_EQ(r["status"], "TIMEOUT");
  EXPECT_EQ(r["reason"], "EA_BRIDGE_TIMEOUT");
  EXPECT_GE(r["latency_ms"].get<long long>(), 20000);
  EXPECT_GT(clock_->wakes, 10);
  EXPECT_FALSE(fs::exists(bridge_ / "to_ea/sig_w2.request.json"));  // taken back, never to fill
}

TEST(AdvisorSimCommandLine, AnswersAtOnceUnlessTold) {
  auto parse = [](std::vector<std::string> args) {
    args.insert(args.begin(), "advisor-sim");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return advisor_sim::parse_command_line(static_cast<int>(argv.size()), argv.data());
  };
  EXPECT_FALSE(parse({"--files", "/x"}).poll_requests);
  EXPECT_TRUE(parse({"--files", "/x", "--poll-requests"}).poll_requests);
}

#ifdef ADVISOR_SIM_PATH
// The program on a 30 s cycle: a request written after its first cycle is
// answered long before the second, woken by the request's arrival.
TEST(AdvisorSimProgramWoken, ARequestIsAnsweredAsItLands) {
  pelmora::testing::TempDir tmp;
  const fs::path bridge = tmp / "pelmora/bridge";
  fs::create_directories(bridge / "to_ea");
  fs::create_directories(bridge / "from_ea");
  base::FileArrivalWatch status(bridge);
  base::FileArrivalWatch reports(bridge / "from_ea");
  std::vector<std::string> args{ADVISOR_SIM_PATH, "--files", tmp.path().string(), "--interval", "30"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, ADVISOR_SIM_PATH, nullptr, nullptr, argv.data(), environ), 0);
  // The first cycle has published the status (bounded wait, woken by it).
  for (int i = 0; i < 100 && !fs::exists(bridge / "terminal_status.json"); ++i) status.wait(0.1);
  ASSERT_TRUE(fs::exists(bridge / "terminal_status.json"));
  ASSERT_TRUE(base::atomic_write_text(bridge / "to_ea/p9.request.json", bridge::make_ping_request("p9").dump()));
  const fs::path answer = bridge / "from_ea/p9.pong.json";
  for (int i = 0; i < 100 && !fs::exists(answer); ++i) reports.wait(0.1);
  EXPECT_TRUE(fs::exists(answer));
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
}
#endif

}  // namespace PELMORA_UNITY_ID
