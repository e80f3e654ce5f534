// The watchdog in-process: scripted children on the manual clock, so the
// back-off waits are read from its log and cost no real time.
#include "dashboard/server/watchdog.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/file_lock.hpp"
#include "base/text.hpp"
#include "dashboard/status/daemon_files.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Drives watchdog_main with a list of ChildRun entries, where an entry gives the exit code of a
// child and the seconds it seems to live. The fixture's supervise() turns the list into a
// start_child callback that records the argument vector and hands back a wait function, which
// moves the clock and returns the scripted code. The tests then compare the waits parsed from
// watchdog.log, the recorded arguments and the manual-stop marker. State shared through the
// fixture (log file, argvs, console) outlives a supervise() call, so a test that calls it
// repeatedly has to reset what it compares.
struct ChildRun {
  int exit_code;
  double seconds;
};

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeFolders f;
    f.app_dir = fx.app_dir();
    f.logs_dir = fx.app_dir() / "logs";
    set_runtime_folders(f);
  }
  // Drops the folders set for this test, so that later tests do not resolve paths inside its
  // directory.
  void TearDown() override { set_runtime_folders(std::nullopt); }

  // Runs the watchdog over the scripted runs; the last one ends with the
  // manual-stop marker written (as POST /api/stop in the child would).
  int supervise(const std::vector<ChildRun>& runs) {
    WatchdogDeps d;
    d.executable = "/bin/true";
    d.out = &console;
    d.start_child = [this, runs](const std::vector<std::string>& argv) {
      argvs.push_back(argv);
      // The count of recorded starts doubles as the script index: the first child is run 0 with
      // PID 4000, the second run 1 with PID 4001.
      const std::size_t i = argvs.size() - 1;
      return SupervisedChild{static_cast<pid_t>(4000 + i), [this, runs, i] {
                               time.clock().advance(runs.at(i).seconds);
                               // The marker is written before the exit code is returned, so the
                               // watchdog finds it when it handles the last exit. Without it a
                               // further child would be started and runs.at() would throw.
                               if (i + 1 == runs.size()) _set_manual_stop(true);
                               return runs.at(i).exit_code;
                             }};
    };
    return watchdog_main(d);
  }
  // The waits announced in the log, in order.
  std::vector<std::string> waits() const {
    std::vector<std::string> out;
    for (const auto& line : base::split(testing::read_file(fx.app_dir() / "logs" / "watchdog.log"), '\n')) {
      auto at = line.find("restarting in ");
      // 14 is the length of "restarting in ", so "... restarting in 16s" yields "16s".
      if (at != std::string::npos) out.push_back(line.substr(at + 14));
    }
    return out;
  }

  testing::AppDirFixture fx;
  testing::ClockGuard time;
  std::ostringstream console;
  std::vector<std::vector<std::string>> argvs;
};

TEST_F(WatchdogTest, BacksOffAfterCrashesAndResetsAfterALongOrCleanRun) {
  struct Case {
    std::string name;
    std::vector<ChildRun> runs;
    std::vector<std::string> waits;
  } cases[] = {
      {"crash loop",
       {{1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {-9, 2}, {1, 2}},
       {"1s", "2s", "4s", "8s", "16s", "30s", "30s"}},
      {"a crash after ten minutes", {{1, 1}, {1, 1}, {1, 1}, {1, 600}, {1, 1}}, {"1s", "2s", "4s", "1s"}},
      {"a clean exit after a 16 s back-off",
       {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 3}, {2, 1}, {1, 1}},
       {"1s", "2s", "4s", "8s", "16s", "5s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // waits() reads the whole log, so lines left by the previous case would be counted again.
    fs::remove(fx.app_dir() / "logs" / "watchdog.log", ec);
    // Script indexes come from argvs.size(); without the clear the next case would begin past its
    // first run.
    argvs.clear();
    EXPECT_EQ(supervise(c.runs), 0);
    EXPECT_EQ(waits(), c.waits);
    EXPECT_EQ(argvs.size(), c.runs.size());
    EXPECT_EQ(argvs.front(), (std::vector<std::string>{"/bin/true", "--engine-instance"}));
    // The watchdog must consume the marker, or the next case would end before starting a child.
    EXPECT_FALSE(_is_manual_stop_requested());
    const std::string log = testing::read_file(fx.app_dir() / "logs" / "watchdog.log");
    EXPECT_TRUE(log.ends_with("] Clean exit (manual stop)\n")) << log;
  }
  const std::string log = testing::read_file(fx.app_dir() / "logs" / "watchdog.log");
  EXPECT_NE(log.find("] Engine started PID=4000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Engine exited cleanly exit_code=0 uptime=3s — restarting in 16s\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Engine crashed exit_code=2 uptime=1s restarting in 5s\n"), std::string::npos) << log;
  EXPECT_EQ(testing::read_file(fx.app_dir() / "logs" / "watchdog.lock.owner"), "pid=" + std::to_string(::getpid()) + "\n");
}

TEST_F(WatchdogTest, TheMarkerAtStartOrAnotherWatchdogEndsItWithoutAChild) {
  _set_manual_stop(true);
  EXPECT_EQ(supervise({{0, 1}}), 0);
  EXPECT_TRUE(argvs.empty());
  EXPECT_FALSE(_is_manual_stop_requested());

  const int held = base::try_hold_exclusive(fx.app_dir() / "logs" / "watchdog.lock");
  ASSERT_GE(held, 0);
  EXPECT_EQ(supervise({{0, 1}}), 0);
  base::release_held_lock(held);
  EXPECT_TRUE(argvs.empty());
  // The console was not cleared between the two calls, so this also checks that the exit caused by
  // the marker printed nothing there.
  EXPECT_EQ(console.str(), "Watchdog lock already held — another watchdog is running\n");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
