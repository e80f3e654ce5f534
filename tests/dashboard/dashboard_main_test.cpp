#include "dashboard/dashboard_main.hpp"

#include <gtest/gtest.h>

#include "base/file_lock.hpp"
#include "base/process_exit.hpp"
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

ServeFn recording(Served& s, const fs::path& lock) {
  return [&s, lock](const std::string& host, std::uint16_t port) {
    s.called = true;
    s.host = host;
    s.port = port;
    int fd = base::try_hold_exclusive(lock);
    s.lock_was_held = fd < 0;
    if (fd >= 0) base::release_held_lock(fd);
  };
}

TEST(DashboardMain, JobModesThatDidNotRunEndWithFailureAndTheirFlag) {
  AppDirFixture fx;
  struct Case {
    std::vector<std::string> argv;
    std::string flag;
  };
  const std::vector<Case> cases = {
      {{"x", "--watchdog", "--advisor"}, "--watchdog"},
      {{"x", "--engine-instance", "--advisor"}, "--advisor"},
      {{"x", "--auto", "--daemon-pipeline"}, "--daemon-pipeline"},
      {{"x", "--run-macro"}, "--run-macro"},
      {{"x", "--run-notify", "--text"}, "--run-notify"},
      {{"x", "--run-briefing"}, "--run-briefing"},
      {{"x", "--run-evo"}, "--run-evo"},
      {{"x", "--auto", "--model", "m1"}, "--model"},
      {{"x", "--auto", "--train", "--epochs", "3"}, "--train"},
      {{"x", "--auto", "--model", "m1", "--analyze"}, "--analyze"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    Served s;
    try {
      dashboard_main(c.argv, recording(s, fx.app_dir() / "logs/dashboard.lock"));
      FAIL() << "expected the job mode to end the process";
    } catch (const base::ExitRequest& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.message().rfind(c.flag + ": ", 0), 0u) << e.message();
      EXPECT_NE(e.message().find("not available in this build"), std::string::npos);
    }
    EXPECT_FALSE(s.called);
  }
}

TEST(DashboardMain, ServesOnConfiguredAddressHoldingTheLock) {
  AppDirFixture fx;
  fx.env().unset("GUI_HOST").unset("GUI_PORT");
  Served s;
  fs::path lock = fx.app_dir() / "logs/dashboard.lock";
  dashboard_main({"x"}, recording(s, lock));
  EXPECT_TRUE(s.called);
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.port, 18790);
  EXPECT_TRUE(s.lock_was_held);
  // Released when the server stopped.
  int fd = base::try_hold_exclusive(lock);
  EXPECT_GE(fd, 0);
  base::release_held_lock(fd);

  fx.env().set("GUI_HOST", "127.0.0.1").set("GUI_PORT", " 8080 ");
  Served engine_instance;
  dashboard_main({"x", "--engine-instance"}, recording(engine_instance, lock));
  EXPECT_EQ(engine_instance.host, "127.0.0.1");
  EXPECT_EQ(engine_instance.port, 8080);
}

TEST(DashboardMain, SecondDashboardExitsWithZeroWithoutServing) {
  AppDirFixture fx;
  fs::path lock = fx.app_dir() / "logs/dashboard.lock";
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
}

TEST(DashboardMain, PortThatIsNotANumberStopsTheStart) {
  AppDirFixture fx;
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
