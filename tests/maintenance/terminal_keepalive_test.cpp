// The reload loop and the wake tool over a scripted terminal controller, on
// the manual clock.

#include "maintenance/terminal_keepalive.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.hpp"

namespace pelmora::maintenance {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Stands in for the terminal and writes each action down as text, in call order, so tests can
// compare what was done to it. ReloadLoop is driven one cycle() at a time over request files in a
// scratch bridge folder, and mt5_wake_main runs over the same fake. All waiting happens on the
// manual clock, which lets the tests state cooldowns and heartbeats to the second. A pid of 0
// plays a terminal that is not running.
struct FakeController : TerminalController {
  bool events = true;
  int pid = 4242;
  std::vector<std::string> calls;
  bool events_available() const override { return events; }
  int terminal_pid() override { return pid; }
  std::optional<std::string> kill_terminal(int p) override {
    calls.push_back("kill " + std::to_string(p));
    return std::nullopt;
  }
  std::optional<std::string> start_terminal() override {
    calls.push_back("start");
    return std::nullopt;
  }
  void bring_to_front() override { calls.push_back("front"); }
  void type_empty_keystroke() override { calls.push_back("keystroke"); }
  void post_key(int p, int key) override { calls.push_back("key " + std::to_string(p) + " " + std::to_string(key)); }
};

class KeepAlive : public ::testing::Test {
 protected:
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  fs::path bridge = app.home() / "bridge";
  fs::path requests = bridge / "to_ea";
  fs::path archive = app.app_dir() / "data" / "bridge" / "archive";
  FakeController terminal;
  std::ostringstream out;

  // The variable points the bridge at the scratch folder, so it has to be set before a test makes
  // its ReloadLoop.
  void SetUp() override {
    fs::create_directories(requests);
    fs::create_directories(bridge / "from_ea");
    fs::create_directories(archive);
    app.env().set("EA_BRIDGE_FILES_DIR", bridge.string());
  }
  // The age is given through the file's modification time, counted back from the file clock; the
  // manual clock of the fixture does not move it.
  void request(const std::string& name, int age_s) {
    testing::write_file(requests / name, "{}");
    fs::last_write_time(requests / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }
  // Counts starts, so a reload (kill, then start) and the plain start of a stopped terminal both
  // add one.
  int restarts() const { return static_cast<int>(std::count(terminal.calls.begin(), terminal.calls.end(), "start")); }
};

TEST_F(KeepAlive, TheNewestRequestDecidesAndAnArchivedOneTriggersNothing) {
  ReloadLoop loop(terminal, out);
  request("old.request.json", 100);
  request("new.request.json", 10);
  // The older request has no archived copy and would be pending by itself; that nothing restarts
  // shows that the newest file alone is looked at.
  testing::write_file(archive / "new.request.json", "{}");
  loop.cycle();
  EXPECT_EQ(restarts(), 0);
  EXPECT_NE(out.str().find("Cycle 1: no pending requests, sleeping 30s"), std::string::npos) << out.str();

  fs::remove(archive / "new.request.json");
  loop.cycle();
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(terminal.calls.front(), "kill 4242");
  EXPECT_NE(out.str().find("Found request: new.request.json (age="), std::string::npos);
  EXPECT_NE(out.str().find("Cycle 2: request pending → reloading MT5"), std::string::npos);
}

TEST_F(KeepAlive, ReloadsAtMostOnceAMinute) {
  ReloadLoop loop(terminal, out);
  request("a.request.json", 5);
  loop.cycle();  // reloads: 3 + 8 + 5 + 30 s pass
  EXPECT_EQ(restarts(), 1);
  loop.cycle();  // starts 46 s after the reloading cycle
  EXPECT_EQ(restarts(), 1);
  // 3 + 8 + 5 + 30 = 46 seconds have passed since the reload, which leaves 60 - 46 = 14.
  EXPECT_NE(out.str().find("Cycle 2: request pending but cooldown 14s, skipping"), std::string::npos) << out.str();
  loop.cycle();  // 76 s after it
  EXPECT_EQ(restarts(), 2);

  terminal.pid = 0;  // not running: started, 10 s wait
  terminal.calls.clear();
  // The third cycle reloaded 46 seconds ago, inside the minute, yet the start goes ahead: the
  // cooldown holds back reloads of a running terminal. With no pid there is nothing to kill, and
  // no key is sent.
  loop.cycle();
  EXPECT_EQ(terminal.calls, std::vector<std::string>{"start"});
  EXPECT_NE(out.str().find("MT5 not running, attempting restart..."), std::string::npos);
}

TEST_F(KeepAlive, WakeToolPostsKeysOnlyToARunningTerminal) {
  // Never asks the wake tool to stop, so the single pass has to end through --once alone.
  auto never = [] { return false; };
  EXPECT_EQ(mt5_wake_main({"mt5_wake", "--once"}, terminal, out, never), 0);
  EXPECT_EQ(terminal.calls, (std::vector<std::string>{"key 4242 124", "key 4242 124"}));

  terminal.calls.clear();
  terminal.pid = 0;
  std::ostringstream down;
  EXPECT_EQ(mt5_wake_main({"mt5_wake", "--once"}, terminal, down, never), 1);
  EXPECT_EQ(down.str(), "[FAIL] MT5 not running. Start MT5 first.\n");
  EXPECT_TRUE(terminal.calls.empty());

  terminal.pid = 4242;
  int waits = 0;
  const double start = base::monotonic();
  std::ostringstream loop;
  // The callback is asked once per wait and ends the loop at the twentieth, which makes twenty
  // waits of two seconds.
  EXPECT_EQ(mt5_wake_main({"mt5_wake", "--interval", "2"}, terminal, loop, [&] { return ++waits == 20; }), 0);
  // An exact comparison is possible because the manual clock moves only by the requested waits: 1
  // + 40 = 41 seconds.
  EXPECT_EQ(base::monotonic() - start, 1.0 + 20 * 2.0);
  const std::string text = loop.str();
  EXPECT_NE(text.find("[MT5Wake] Heartbeat #10 at "), std::string::npos) << text;
  EXPECT_NE(text.find("[MT5Wake] Heartbeat #20 at "), std::string::npos);
  // The blank after the 9 keeps the search to that very heartbeat; the log names the tenth and the
  // twentieth.
  EXPECT_EQ(text.find("Heartbeat #9 "), std::string::npos);
  EXPECT_NE(text.find("\n[MT5Wake] Stopped.\n"), std::string::npos);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::maintenance
