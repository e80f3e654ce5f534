/*
 * Checks how the trading terminal is recognised among processes, ended, started and judged alive.
 * The fixture replaces the list, kill and start hooks with recorders, so a restart runs its full
 * path while the test only reads what was recorded. Whether a restart succeeds depends on the
 * advisor's status file, which the start hook can publish through the simulator. The tests without
 * the fixture use the restored real hooks, once with the process list reader of core replaced.
 */
#include "positions/terminal_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "advisor_sim.hpp"
#include "core/process_list.hpp"
#include "positions/positions_fixture.hpp"

namespace pelmora::positions {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing_world::PositionsTest;

class TerminalProcess : public PositionsTest {
 protected:
  // The hooks capture this and read processes, start_publishes and bridge_dir when called, so a
  // test may still change them after SetUp.
  void SetUp() override {
    PositionsTest::SetUp();
    TerminalProcessOps ops;
    ops.list_processes = [this] { return processes; };
    ops.kill_process = [this](pid_t pid) {
      killed.push_back(pid);
      return true;
    };
    ops.start_program = [this](const std::vector<std::string>& args, const fs::path& cwd) {
      started.push_back(args);
      started_in = cwd;
      // One simulator step stands for a terminal that came up; without it no status file appears
      // and the restart reports false.
      if (start_publishes) {
        advisor_sim::Options o;
        o.bridge_dir = bridge_dir;
        advisor_sim::AdvisorSim(o).step();
      }
    };
    previous = set_terminal_process_ops(std::move(ops));
  }
  // The installed hooks point into this fixture, so they must be gone before it is destroyed, or a
  // later test would call through a dangling pointer.
  void TearDown() override {
    set_terminal_process_ops(previous);
    PositionsTest::TearDown();
  }
  void launch_command(const std::string& command) {
    pelmora::testing::write_file(app.app_dir() / "app_config.json",
                                 Json{{"mt5_data_dir", files.string()}, {"mt5_launch_command", command}}.dump());
  }

  // Entries 101 to 103 match the pattern; 104 mentions mt5 only in a file name and must survive.
  std::vector<ProcessEntry> processes{
      {101, "/usr/bin/wine64 C:/Program Files/MT5/terminal64.exe /portable"},
      {102, "/opt/MetaTrader 5/terminal64.exe"},
      {103, "/usr/bin/python3 metaquotes_helper.py"},
      {104, "/usr/bin/vim notes-about-mt5.txt"},
      {105, "/usr/bin/bash"},
  };
  std::vector<pid_t> killed;
  std::vector<std::vector<std::string>> started;
  fs::path started_in;
  bool start_publishes = true;
  TerminalProcessOps previous;
};

// A vendor word in a path is enough by itself, but mt5 with wine64, or terminal64.exe alone, is
// not.
TEST(TerminalProcessPattern, NarrowMatchInAnyCase) {
  struct Case {
    const char* line;
    bool match;
  } cases[] = {
      {"C:/Program Files/MetaTrader 5/terminal64.exe", true},
      {"/home/u/.wine/drive_c/METAQUOTES/x", true},
      {"wine64-preloader /x/MT5/terminal64.exe", true},
      {"mt5 wine64", false},
      {"terminal64.exe", false},
      {"wetrade ftmo", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_terminal_process(c.line), c.match);
  }
}

TEST_F(TerminalProcess, ForcedRestartEndsOnlyTheTerminalProcessesFoundThenStartsTheCommand) {
  // Its text would match, so its absence from killed shows that the pid is compared too.
  processes.push_back({::getpid(), "metatrader test runner"});  // never this process
  advisor_sim::Options o;
  o.bridge_dir = bridge_dir;
  advisor_sim::AdvisorSim(o).step();  // the terminal looks alive
  // Double quotes protect the blank in the program path and single quotes the one in the last
  // argument, giving three arguments.
  launch_command("\"/opt/MetaTrader 5/start.sh\" --portable 'a b'");
  EXPECT_TRUE(restart_mt5(/*force_kill=*/true));
  EXPECT_EQ(killed, (std::vector<pid_t>{101, 102, 103}));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"/opt/MetaTrader 5/start.sh", "--portable", "a b"}));
  EXPECT_EQ(started_in, app_root());
  EXPECT_DOUBLE_EQ(clock.clock().slept_total(), 10.0);  // 2 s after ending, 8 s after starting
}

TEST_F(TerminalProcess, UnforcedOrDeadTerminalEndsNothing) {
  launch_command("/opt/mt5/start");
  start_publishes = false;
  EXPECT_FALSE(restart_mt5(/*force_kill=*/true));  // nothing alive: nothing ended, started, still not alive
  EXPECT_TRUE(killed.empty());
  EXPECT_EQ(started.size(), 1u);
  EXPECT_FALSE(restart_mt5(false));
  EXPECT_TRUE(killed.empty());
}

TEST_F(TerminalProcess, NothingToStartOrABadCommandGivesFalse) {
  EXPECT_FALSE(restart_mt5());
  EXPECT_TRUE(started.empty());
  // The split error is caught and logged, so the caller sees only false.
  launch_command("\"unclosed");
  EXPECT_FALSE(restart_mt5());
  EXPECT_TRUE(started.empty());
  EXPECT_NE(daemon_log().find("restart_mt5 failed: No closing quotation"), std::string::npos);
}

TEST_F(TerminalProcess, LivenessFollowsTheAdvisorStatusFile) {
  EXPECT_FALSE(is_mt5_running());
  advisor_sim::Options o;
  o.bridge_dir = bridge_dir;
  advisor_sim::AdvisorSim(o).step();
  EXPECT_TRUE(is_mt5_running());
  // Moving the clock ages the status without touching the file.
  clock.clock().advance(121.0);
  EXPECT_FALSE(is_mt5_running());
}

TEST(TerminalProcessReal, TheProcessListHoldsThisProcess) {
  bool self = false;
  for (const auto& p : terminal_process_ops().list_processes()) {
    if (p.pid != ::getpid()) continue;
    self = true;
    EXPECT_FALSE(p.command_line.empty());
  }
  EXPECT_TRUE(self);
  // The finder leaves out its own process whatever the command line says.
  for (const auto& p : find_terminal_processes()) EXPECT_NE(p.pid, ::getpid());
}

// The terminal finder reads the one process list of core: pid and the parts
// joined by blanks.
TEST(TerminalProcessReal, FindsTerminalsInTheSharedProcessList) {
  core::ProcessInfo mt5;
  mt5.pid = 77;
  mt5.name = "wine64";
  mt5.args = {"wine64", "C:/Program Files/MetaTrader 5/terminal64.exe"};
  core::ProcessInfo other;
  other.pid = 78;
  other.name = "bash";
  auto prev = core::set_process_list_reader(
      [&] { return std::optional<std::vector<core::ProcessInfo>>({mt5, other}); });
  auto found = find_terminal_processes();
  // The reader refers to locals of this test, so it is put back before the ASSERT below can leave
  // early.
  core::set_process_list_reader(prev);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, 77);
  EXPECT_EQ(found[0].command_line, "wine64 C:/Program Files/MetaTrader 5/terminal64.exe");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::positions
