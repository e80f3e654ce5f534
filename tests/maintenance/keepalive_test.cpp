// The terminal keep-alive tools against a scripted desktop on the manual clock.
#include "maintenance/keepalive.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/clock.hpp"
#include "base/file_time.hpp"
#include "support/test_support.hpp"

namespace pelmora::maintenance {
namespace PELMORA_UNITY_ID {

// A desktop with one terminal application: a kill stops it, a start runs it
// under a new process id; every call is listed.
class ScriptedTerminal : public TerminalController {
 public:
  // 0 means the terminal is not running; kill_terminal sets it and tests assign it directly.
  long pid = 4242;
  bool events = true;
  bool start_fails = false;
  std::vector<std::string> calls;

  // The argument is ignored, so the answer is immediate and uses no time on the manual clock.
  long terminal_pid(double) override { return pid; }
  void kill_terminal(long p) override {
    calls.push_back("kill " + std::to_string(p));
    pid = 0;
  }
  void start_terminal() override {
    // Recorded before the possible throw, so failed attempts count as restarts too, and the
    // process id then stays as it was.
    calls.push_back("start");
    if (start_fails) throw std::runtime_error("open failed");
    // The call list grows with each start, so successive starts get different ids: a kill and a
    // start as the first two calls give 5002.
    pid = 5000 + static_cast<long>(calls.size());
  }
  void activate_terminal() override { calls.push_back("activate"); }
  void type_empty_keystroke() override { calls.push_back("keystroke"); }
  bool key_events_available() override { return events; }
  void post_key(long p, int keycode, bool down) override {
    calls.push_back((down ? "down " : "up ") + std::to_string(keycode) + " @" + std::to_string(p));
  }
};

// Holds the scripted terminal, the folders and the captured output that each ReloadLoop runs on.
// The loop finds requests by looking at the files, so request() prepares what it will see, and
// restarts() and printed() read what it did.
class ReloadLoopTest : public ::testing::Test {
 protected:
  testing::ClockGuard clock;
  testing::TempDir tmp;
  ScriptedTerminal terminal;
  std::ostringstream out;

  // The request folder lies inside files_dir and must match the path request() writes to, or the
  // loop would find nothing.
  ReloadLoopOptions options(long cycles) {
    ReloadLoopOptions o;
    o.files_dir = tmp / "files";
    o.request_dir = tmp / "files/pelmora/bridge/to_ea";
    o.archive_dir = tmp / "archive";
    o.log_file = tmp / "logs/reload_loop.log";
    o.max_cycles = cycles;
    return o;
  }
  // The age is set through the modification time, measured from the manual clock. A file of the
  // same name in the archive marks the request as handled.
  void request(const std::string& name, double age_s, bool archived = false) {
    const fs::path p = tmp / "files/pelmora/bridge/to_ea" / name;
    testing::write_file(p, "{}");
    base::set_file_mtime(p, base::from_epoch(base::now_epoch() - age_s));
    if (archived) testing::write_file(tmp / "archive" / name, "{}");
  }
  int restarts() const { return static_cast<int>(std::count(terminal.calls.begin(), terminal.calls.end(), "start")); }
  bool printed(const std::string& text) const { return out.str().find(text) != std::string::npos; }
};

TEST_F(ReloadLoopTest, OnlyAnUnhandledNewestRequestReloads) {
  struct Case {
    const char* name;
    bool older_pending;
    bool newest_archived;
    int want_restarts;
  } cases[] = {
      {"archived request", false, true, 0},
      {"older pending behind a handled newest", true, true, 0},
      {"newest pending", false, false, 1},
  };
  // Folders, calls and output are emptied and a new loop is built for each case, so no earlier
  // request or cooldown carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "files");
    fs::remove_all(tmp / "archive");
    terminal.calls.clear();
    out.str("");
    // At 120 s this one is older than the 12 s request. Only the newest is looked at, so an
    // archived newest hides an older one that is still pending.
    if (c.older_pending) request("old.request.json", 120);
    request("new.request.json", 12, c.newest_archived);
    ReloadLoop loop(terminal, options(1), out);
    EXPECT_EQ(loop.main(), 0);
    EXPECT_EQ(restarts(), c.want_restarts) << out.str();
    if (c.want_restarts == 0) {
      EXPECT_TRUE(printed("Cycle 1: no pending requests, sleeping 30s")) << out.str();
    } else {
      EXPECT_TRUE(printed("Found request: new.request.json (age=12s)")) << out.str();
      EXPECT_TRUE(printed("Cycle 1: request pending \xE2\x86\x92 reloading MT5")) << out.str();
      EXPECT_TRUE(printed("[OK] MT5 restarted, EA OnInit will process requests")) << out.str();
    }
  }
}

TEST_F(ReloadLoopTest, APendingRequestWaitsOutTheCooldownFromTheReloadingCycle) {
  request("sig_1.request.json", 5);
  ReloadLoop loop(terminal, options(3), out);
  loop.main();
  // Cycle 1 reloads (3 s + 8 s restart, 5 s settle, 30 s timer): cycle 2
  // starts 46 s after it, cycle 3 76 s after it.
  EXPECT_TRUE(printed("Cycle 1: request pending \xE2\x86\x92 reloading MT5")) << out.str();
  // 46 s have passed and 14 s remain, so the cooldown is 60 s, counted from the start of the
  // reloading cycle. At 76 s the third cycle is past it.
  EXPECT_TRUE(printed("Cycle 2: request pending but cooldown 14s, skipping")) << out.str();
  EXPECT_TRUE(printed("Cycle 3: request pending \xE2\x86\x92 reloading MT5")) << out.str();
  // The request is never archived here, so it stays pending and is reloaded for again as soon as
  // the cooldown allows.
  EXPECT_EQ(restarts(), 2);
  EXPECT_EQ(terminal.calls.front(), "kill 4242");
  EXPECT_TRUE(printed("MT5 killed (PID 4242)"));
  // Every line printed is in the log too.
  EXPECT_EQ(testing::read_file(tmp / "logs/reload_loop.log"), out.str());
}

TEST_F(ReloadLoopTest, ATerminalThatIsNotRunningIsStartedEachCycle) {
  // The failing start leaves the process id at 0, so the second cycle finds the terminal down
  // again.
  terminal.pid = 0;
  terminal.start_fails = true;
  request("sig_1.request.json", 5);
  ReloadLoop loop(terminal, options(2), out);
  loop.main();
  // One attempt per cycle: the exception is caught and printed, and the loop goes on.
  EXPECT_EQ(restarts(), 2);
  EXPECT_TRUE(printed("[WARN]\xEF\xB8\x8F  MT5 not running, attempting restart...")) << out.str();
  EXPECT_TRUE(printed("MT5 start failed: open failed")) << out.str();
  // A cycle that finds the terminal down does not get as far as looking at requests.
  EXPECT_FALSE(printed("Found request")) << out.str();
}

TEST(MT5Wake, OnceNeedsKeyEventsAndARunningTerminal) {
  testing::ClockGuard clock;
  struct Case {
    const char* name;
    bool events;
    long pid;
    int want_code;
    const char* want_line;
    std::vector<std::string> want_calls;
  } cases[] = {
      {"no event services", false, 7, 1, "[FAIL] Quartz not available.", {}},
      {"no terminal", true, 0, 1, "[FAIL] MT5 not running. Start MT5 first.", {}},
      {"running terminal",
       true,
       7,
       0,
       "[OK] Wake signal sent",
       {"down 124 @7", "up 124 @7", "down 124 @7", "up 124 @7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTerminal t;
    t.events = c.events;
    t.pid = c.pid;
    std::ostringstream out;
    EXPECT_EQ(mt5_wake_run({"mt5_wake", "--once"}, t, out), c.want_code);
    EXPECT_NE(out.str().find(c.want_line), std::string::npos) << out.str();
    // The whole list is compared, so a failed check must send nothing, and a single wake is
    // exactly two presses of key 124 with no activation before them.
    EXPECT_EQ(t.calls, c.want_calls);
  }
}

TEST(MT5Wake, KeepsTheTerminalAwakeAtItsInterval) {
  testing::ClockGuard clock;
  ScriptedTerminal t;
  std::ostringstream out;
  // The last argument ends the run after ten signals. With nine gaps between them the total is 1 +
  // 18 + 1.5 = 20.5 s, so no wait follows the tenth.
  ASSERT_EQ(mt5_wake_run({"mt5_wake", "--interval", "2"}, t, out, 10), 0);
  // One second after bringing it forward, then 2 s between ten signals of
  // 0.15 s each.
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 1.0 + 9 * 2.0 + 10 * 0.15);
  EXPECT_EQ(t.calls.front(), "activate");
  EXPECT_EQ(std::count(t.calls.begin(), t.calls.end(), "keystroke"), 10);
  EXPECT_NE(out.str().find("[MT5Wake] Activating MT5 (PID 4242) every 2.0s"), std::string::npos) << out.str();
  // The heartbeat line appears at the tenth signal and not at the ninth, so it is not printed for
  // every signal.
  EXPECT_NE(out.str().find("[MT5Wake] Heartbeat #10 at "), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("Heartbeat #9 "), std::string::npos);

  std::ostringstream bad;
  // An interval that is not a number exits with 2, distinct from the 1 returned when the terminal
  // or key events are missing.
  EXPECT_EQ(mt5_wake_run({"mt5_wake", "--interval", "soon"}, t, bad), 2);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::maintenance
