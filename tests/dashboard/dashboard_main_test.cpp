/*
 * Runs dashboard_main in-process with its server replaced by a recorder, and checks what it
 * decides and leaves on disk around serving. Each test passes in the dependencies built by
 * recording(), whose serve function returns at once, so dashboard_main comes back to the test or
 * throws. Refusals arrive as base::ExitRequest with a code and a message, an unusable port as
 * std::runtime_error. The lock path handed to recording() has to be the file dashboard_main itself
 * locks, or the lock check proves nothing.
 */
#include "dashboard/dashboard_main.hpp"

#include <gtest/gtest.h>

#include "base/file_lock.hpp"
#include "base/ndjson.hpp"
#include "base/process_exit.hpp"
#include "base/text.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

using testing::AppDirFixture;
namespace fs = std::filesystem;

struct Served {
  bool called = false;
  std::string host;
  std::uint16_t port = 0;
  bool lock_was_held = false;
};

DashboardDeps recording(Served& s, const fs::path& lock, std::vector<StartupCheck> checks = {}) {
  DashboardDeps d;
  // Holds s by reference, so the Served must outlive the dashboard_main call, and copies the lock
  // path because this lambda outlives recording().
  d.serve = [&s, lock](const std::string& host, std::uint16_t port) {
    s.called = true;
    s.host = host;
    s.port = port;
    // Probes from inside the serving phase: a negative result means the lock is already taken. If
    // the probe does win the lock, it gives it back, so later attempts in the same test are not
    // blocked by it.
    int fd = base::try_hold_exclusive(lock);
    s.lock_was_held = fd < 0;
    if (fd >= 0) base::release_held_lock(fd);
  };
  d.checks = std::move(checks);
  d.open_browser = [](const std::string&) {};
  return d;
}

std::vector<std::string> trace_stages(const fs::path& app) {
  std::vector<std::string> out;
  for (const auto& line : base::read_ndjson(app / "logs/startup_trace.log")) out.push_back(line["stage"]);
  return out;
}

TEST(DashboardMain, JobModesThatDidNotRunEndWithFailureAndTheirFlag) {
  AppDirFixture fx;
  struct Case {
    std::vector<std::string> argv;
    std::string flag;
  };
  // The flag is the one the message must name. --auto or --engine-instance in front does not hide
  // a job flag, and with both --model and --analyze given, --model is reported.
  const std::vector<Case> cases = {
      {{"x", "--engine-instance", "--advisor"}, "--advisor"},
      {{"x", "--auto", "--daemon-pipeline"}, "--daemon-pipeline"},
      {{"x", "--run-evo"}, "--run-evo"},
      {{"x", "--auto", "--model", "m1"}, "--model"},
      {{"x", "--auto", "--model", "m1", "--analyze"}, "--model"},
      {{"x", "--analyze-only"}, "--analyze-only"},
      {{"x", "--auto", "--train", "--epochs", "3"}, "--train"},
      {{"x", "--auto", "--analyze"}, "--analyze"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    Served s;
    try {
      dashboard_main(c.argv, recording(s, fx.app_dir() / "logs/dashboard.lock"));
      FAIL() << "expected the job mode to end the process";
    } catch (const base::ExitRequest& e) {
      EXPECT_EQ(e.code(), 1);
      // rfind with position 0 matches only at the start, so the message has to begin with the
      // flag, as in "--run-evo: ".
      EXPECT_EQ(e.message().rfind(c.flag + ": ", 0), 0u) << e.message();
      EXPECT_NE(e.message().find("not available in this build"), std::string::npos);
    }
    EXPECT_FALSE(s.called);
  }
}

TEST(DashboardMain, ServesOnConfiguredAddressHoldingTheLockAndTracesItsStages) {
  AppDirFixture fx;
  fx.env().unset("GUI_HOST").unset("GUI_PORT").unset("APPDATA");
  Served s;
  fs::path lock = fx.app_dir() / "logs/dashboard.lock";
  dashboard_main({"x"}, recording(s, lock));
  EXPECT_TRUE(s.called);
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.port, 18790);
  EXPECT_TRUE(s.lock_was_held);
  int fd = base::try_hold_exclusive(lock);  // released when the server stopped
  EXPECT_GE(fd, 0);
  base::release_held_lock(fd);
  EXPECT_EQ(trace_stages(fx.app_dir()), (std::vector<std::string>{"main_enter", "health_check_done", "pre_lock",
                                                                   "lock_acquired", "server_run_begin"}));

  // The blanks around 8080 are deliberate: the port text is accepted with surrounding spaces.
  fx.env().set("GUI_HOST", "127.0.0.1").set("GUI_PORT", " 8080 ");
  Served engine_instance;
  dashboard_main({"x", "--engine-instance"}, recording(engine_instance, lock));
  EXPECT_EQ(engine_instance.host, "127.0.0.1");
  EXPECT_EQ(engine_instance.port, 8080);
}

TEST(DashboardMain, HealthReportHoldsEveryIssueAndTheTraceTheFirstEight) {
  AppDirFixture fx;
  fx.env().unset("APPDATA");
  std::vector<StartupCheck> checks;
  for (int i = 0; i < 10; ++i) checks.push_back({"check" + std::to_string(i), [] { return false; }, "fix it"});
  // A check that throws counts as an issue too: its exception text lands in an [ERR] line and
  // dashboard_main still returns normally.
  checks.push_back({"thrower", []() -> bool { throw std::runtime_error("probe broke"); }, ""});
  Served s;
  dashboard_main({"x"}, recording(s, fx.app_dir() / "logs/dashboard.lock", checks));
  const std::string report = testing::read_file(fx.home() / "Pelmora/logs/health_check.log");
  auto lines = base::split(report, '\n');
  ASSERT_EQ(lines.size(), 13u) << report;  // head, 10 FAIL, 1 ERR, final newline
  EXPECT_EQ(lines[0].rfind("Health Check ", 0), 0u);
  EXPECT_EQ(lines[1], "[FAIL] check0: fix it");
  EXPECT_EQ(lines[11], "[ERR] thrower: probe broke");
  Json done;
  for (const auto& l : base::read_ndjson(fx.app_dir() / "logs/startup_trace.log"))
    if (l["stage"] == "health_check_done") done = l["meta"];
  // Eleven issues went in, ten failures and one throw; the trace keeps eight while the report
  // lists them all.
  EXPECT_EQ(done["issues"].size(), 8u);
  EXPECT_EQ(done["ok"], false);

  // Passing checks: one line, replaced on the next start.
  Served again;
  dashboard_main({"x"}, recording(again, fx.app_dir() / "logs/dashboard.lock", {{"ok", [] { return true; }, ""}}));
  const std::string ok = testing::read_file(fx.home() / "Pelmora/logs/health_check.log");
  // One line plus the empty piece after its newline; appending to the earlier report would give
  // more.
  EXPECT_EQ(base::split(ok, '\n').size(), 2u);
  EXPECT_NE(ok.find(": ALL OK\n"), std::string::npos) << ok;
}

TEST(DashboardMain, SecondDashboardExitsWithZeroWithoutServing) {
  AppDirFixture fx;
  fs::path lock = fx.app_dir() / "logs/dashboard.lock";
  // The test plays the first dashboard by holding the lock itself, which conflicts even within one
  // process.
  int first = base::try_hold_exclusive(lock);
  ASSERT_GE(first, 0);
  Served s;
  try {
    dashboard_main({"x"}, recording(s, lock));
    FAIL() << "expected the second dashboard to end";
  } catch (const base::ExitRequest& e) {
    EXPECT_EQ(e.code(), 0);
    EXPECT_NE(e.message().find("already running"), std::string::npos);
  }
  base::release_held_lock(first);
  EXPECT_FALSE(s.called);
  EXPECT_FALSE(fs::exists(fx.home() / "Pelmora/logs/health_check.log"));
}

TEST(DashboardMain, PortThatIsNotANumberStopsTheStart) {
  AppDirFixture fx;
  // Not numeric, above 65535, negative, and digits with a trailing letter: the whole text must be
  // a valid port, not just its beginning.
  for (const char* bad : {"abc", "70000", "-1", "18790x"}) {
    SCOPED_TRACE(bad);
    fx.env().set("GUI_PORT", bad);
    Served s;
    EXPECT_THROW(dashboard_main({"x"}, recording(s, fx.app_dir() / "logs/dashboard.lock")), std::runtime_error);
    EXPECT_FALSE(s.called);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
