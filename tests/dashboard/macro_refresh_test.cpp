// The forced macro refresh: one at a time with its running time in the
// refusal, a dead `running` file repaired on reading, and the watchdog's
// gap between its own triggers.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "dashboard/server/macro_refresh.hpp"
#include "positions/trader_adapters.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

using testing::AppDirFixture;

struct Release {
  std::atomic<bool> go{false};
  ~Release() { go = true; }
};

TEST(MacroRefresh, OneAtATimeAndTheTimeOutMessage) {
  AppDirFixture app;
  // Starts at the real time and then stands still, so the second request reports exactly 0 s and
  // the later one exactly 200 s.
  testing::ClockGuard clock(base::now());
  // Shared with the callback, so the flag stays valid for a worker that still reads it when the
  // test body has ended.
  auto release = std::make_shared<Release>();
  set_macro_analysis([release](bool, const std::string&) {
    while (!release->go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  const Json first = macro_refresh_answer();
  EXPECT_EQ(first["success"], true);
  EXPECT_EQ(first["message"], "宏观方向强制刷新已触发");
  EXPECT_EQ(first["refresh_status"]["status"], "running");
  const Json second = macro_refresh_answer();
  EXPECT_EQ(second["success"], false);
  EXPECT_EQ(second["message"], "宏观刷新任务正在运行（已运行 0s）");
  clock.clock().advance(200.0);
  // Past the time limit a new request is still refused: the old thread is alive, and a second one
  // beside it would run the analysis twice.
  EXPECT_EQ(macro_refresh_answer()["message"], "宏观刷新线程已超时 200s，已阻止重复拉起");
  release->go = true;  // the thread went on and now ends
  // The worker finishes on its own thread, so the test polls for the result, for at most 10 s.
  ASSERT_TRUE(testing::wait_until([] { return read_macro_refresh_status()["status"] == "completed"; }, 10.0));
  EXPECT_EQ(read_macro_refresh_status()["message"], "宏观方向刷新完成");
  // A finished run leaves no pid file behind.
  EXPECT_FALSE(std::filesystem::exists(app.app_dir() / "logs" / "macro_refresh.pid"));
  set_macro_analysis({});
}

// Eight simultaneous requests: exactly one starts the refresh and is told
// so; the others see it running.
TEST(MacroRefresh, OfSimultaneousRequestsExactlyOneIsTriggered) {
  AppDirFixture app;
  auto release = std::make_shared<Release>();
  // Captured by reference, so no worker may outlive this function; the waits at the end of each
  // round see to that.
  std::atomic<int> runs{0};
  set_macro_analysis([release, &runs](bool, const std::string&) {
    ++runs;
    while (!release->go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Must be reset before the gate opens, or this round's analysis would end at once and a late
    // caller could start another.
    release->go = false;
    // Holds the callers back until all eight threads exist, so that their requests fall together
    // as closely as possible.
    std::atomic<bool> gate{false};
    // Sized in advance: each thread writes its own element, so no lock is needed, and the vector
    // never moves its storage.
    std::vector<Json> answers(8);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < answers.size(); ++i)
      callers.emplace_back([&, i] {
        while (!gate.load()) std::this_thread::yield();
        answers[i] = macro_refresh_answer();
      });
    gate = true;
    for (auto& t : callers) t.join();
    int triggered = 0;
    for (const Json& a : answers)
      if (a["success"] == true && a["message"] == "宏观方向强制刷新已触发") ++triggered;
    EXPECT_EQ(triggered, 1);
    release->go = true;
    ASSERT_TRUE(testing::wait_until([] { return read_macro_refresh_status()["status"] == "completed"; }, 10.0));
    // The status can read completed while the worker thread is still ending. Without this second
    // wait the next round could meet the old thread and have all its requests refused.
    ASSERT_TRUE(testing::wait_until(
        [] { return !base::ThreadRegistry::instance().find_alive("macro-refresh-worker"); }, 10.0));
  }
  // One run for each of the five rounds: the refused requests did not start an analysis either.
  EXPECT_EQ(runs.load(), 5);
  set_macro_analysis({});
}

TEST(MacroRefresh, ADeadRunningFileReadsFailedAndTheWatchdogKeepsItsGap) {
  AppDirFixture app;
  testing::ClockGuard clock(base::now());
  const auto status = app.app_dir() / "logs" / "macro_refresh_status.json";
  // A pid no process has.
  testing::write_file(status, Json{{"status", "running"}, {"pid", 999999999}, {"message", "宏观方向强制刷新已触发"}}.dump());
  const Json repaired = read_macro_refresh_status();
  EXPECT_EQ(repaired["status"], "failed");
  EXPECT_EQ(repaired["message"], "宏观方向强制刷新已触发");
  EXPECT_EQ(repaired["stale_pid"], 999999999);
  // The repair is written to the file and not just shown in the answer.
  EXPECT_EQ(testing::read_json_file(status)["status"], "failed");

  set_macro_analysis([](bool, const std::string&) {});
  const Json payload = Json{{"agent_direction_data", {{"macro_age_sec", 1000}}}};
  // The direction is old enough for a refresh, but the last trigger is just 100 s ago, so the step
  // must leave both last and the status alone.
  double last = base::now_epoch() - 100.0;
  const double before = last;
  run_macro_watchdog_step(payload, last);
  EXPECT_EQ(last, before);
  EXPECT_EQ(read_macro_refresh_status()["status"], "failed");  // nothing started
  clock.clock().advance(200.0);  // 300 s after the last trigger
  run_macro_watchdog_step(payload, last);
  // The step writes the time of its trigger back through last, which the caller has to keep for
  // the next step.
  EXPECT_EQ(last, base::now_epoch());
  ASSERT_TRUE(testing::wait_until([] { return read_macro_refresh_status()["status"] == "completed"; }, 10.0));
  // A fresh, healthy direction starts nothing.
  double later = 0.0;
  // A last trigger at 0 rules out the gap as the reason, so the direction's age of 10 s is what
  // prevents the start.
  run_macro_watchdog_step(Json{{"agent_direction_data", {{"macro_age_sec", 10}}}}, later);
  EXPECT_EQ(later, 0.0);
  set_macro_analysis({});
}

TEST(MacroRefresh, OneShotModeForcesOnlyOnOne) {
  AppDirFixture app;
  struct Case {
    std::optional<std::string> env;
    bool force;
  };
  // The value must be exactly "1": neither "true" nor a 1 with a blank in front forces the
  // refresh.
  const std::vector<Case> cases = {{"1", true}, {"true", false}, {std::nullopt, false}, {" 1", false}};
  for (const auto& c : cases) {
    if (c.env)
      app.env().set("FORCE_MACRO_REFRESH", *c.env);
    else
      app.env().unset("FORCE_MACRO_REFRESH");
    // Optional, so that an analysis that was never called is told apart from one called with
    // false.
    std::optional<bool> seen;
    std::string reason;
    // The references to locals of the loop hold because run_macro_once calls the analysis before
    // it returns; the next pass or the code after the loop replaces the callback.
    set_macro_analysis([&](bool force, const std::string& r) { seen = force, reason = r; });
    EXPECT_TRUE(run_macro_once());
    EXPECT_EQ(seen, c.force) << c.env.value_or("(unset)");
    EXPECT_EQ(reason, "cold_start");
    const Json st = read_macro_refresh_status();
    EXPECT_EQ(st["status"], "completed");
    EXPECT_EQ(st["force"], c.force);
  }
  // A finished run's entry on the runtime board makes the next run hourly.
  Json seen_reason;
  // Has to come after the loop, whose cases expect cold_start; with this entry on the board the
  // reason becomes hourly.
  positions::_runtime_blackboard_update_many({{"Macro_Commander", "bias", "LONG"}, {"Macro_Commander", "status", "DONE"}});
  set_macro_analysis([&](bool, const std::string& r) { seen_reason = r; });
  EXPECT_TRUE(run_macro_once());
  EXPECT_EQ(seen_reason, "hourly");
  set_macro_analysis([](bool, const std::string&) { throw std::runtime_error("no model"); });
  // The exception does not reach the caller: the run returns false, and the exception's text ends
  // up in the status message.
  EXPECT_FALSE(run_macro_once());
  EXPECT_EQ(read_macro_refresh_status()["message"], "宏观方向刷新失败: no model");
  set_macro_analysis({});
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
