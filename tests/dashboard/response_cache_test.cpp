// The stale-while-revalidate view cache, the lightweight status derived from
// a cached status, and the setup checklist.
#include "dashboard/status/response_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/clock.hpp"
#include "base/named_thread.hpp"
#include "dashboard/status/runtime_artifacts.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The steps build on one cache and must keep their order: cold, fresh, stale, then forced. The
// build counter shows after each phase how many rebuilds really ran.
TEST(ResponseCache, FreshStaleAndColdAnswersWithOneRebuild) {
  // The guarded clock lets the cached copy age by a minute without waiting.
  testing::ClockGuard clock;
  AuxResponseCache cache;
  std::atomic<int> builds{0};
  std::atomic<bool> release{false};
  // While release is false the builder spins, which keeps the first rebuild in flight during both
  // cold reads. Release stays true afterwards, so later builds finish at once.
  const ViewBuilder builder = [&] {
    ++builds;
    while (!release) std::this_thread::yield();  // held until the test lets it finish
    // The row count is the build number, so a payload tells which build made it.
    return Json{{"rows", builds.load()}};
  };
  const Json warming{{"rows", 0}};
  // Cold, read twice: the warming payload both times, one rebuild.
  for (int i = 0; i < 2; ++i) {
    const Json a = _get_cached_aux_payload(cache, 60, builder, "test-view-refresh", warming);
    EXPECT_EQ(a, (Json{{"rows", 0}, {"warming", true}, {"stale", true}}));
  }
  release = true;
  ASSERT_TRUE(testing::wait_until(
      [&] { return !_get_cached_aux_payload(cache, 60, builder, "x", warming).contains("stale"); }, 10.0));
  EXPECT_EQ(builds.load(), 1);
  // A fresh copy equals the built payload exactly, with neither the warming nor the stale marker
  // added.
  EXPECT_EQ(_get_cached_aux_payload(cache, 60, builder, "test-view-refresh", warming), (Json{{"rows", 1}}));
  // About 61 s old: a marked copy while one rebuild runs.
  clock.clock().advance(61);
  const Json stale = _get_cached_aux_payload(cache, 60, builder, "test-view-refresh", warming);
  EXPECT_EQ(stale["stale"], true);
  EXPECT_EQ(stale["cacheAgeSec"], 61.0);
  // Waiting for the named thread to disappear makes the count below final and keeps a background
  // build from using the test's locals after they are gone.
  auto rebuild_done = [] { return !base::ThreadRegistry::instance().find_alive("test-view-refresh"); };
  EXPECT_TRUE(testing::wait_until(rebuild_done, 10.0));
  EXPECT_EQ(builds.load(), 2);
  // A forced refresh builds on the caller's thread; its failure reaches the caller.
  EXPECT_EQ(_get_cached_aux_payload(
                cache, 60,
                [] {
                  // The trailing true forces the build: 9 must come back although the cache
                  // already holds a copy from the second build.
                  return Json{{"rows", 9}};
                },
                "t", warming, true)["rows"],
            9);
  // A copy is cached at this point too, yet the exception must not be hidden behind it.
  EXPECT_THROW(_get_cached_aux_payload(
                   cache, 60, []() -> Json { throw std::runtime_error("x"); }, "t", warming, true),
               std::runtime_error);
}

TEST(ResponseCache, LightweightStatusAndSetupChecklist) {
  testing::AppDirFixture app;
  // This folder is never created, so the bridge's files cannot be found whatever the machine
  // running the test has installed.
  app.env().set("EA_BRIDGE_FILES_DIR", (app.home() / "missing").string());
  RuntimeFolders f{app.app_dir(), app.app_dir() / "logs", app.app_dir() / "data", app.app_dir() / "config",
                   app.app_dir()};
  set_runtime_folders(f);
  // No cached status and no age: the answer still has to be complete, with a null age instead of a
  // made-up number.
  const Json cold = _build_lightweight_payload_from_status(nullptr, std::nullopt, false, 5.0);
  EXPECT_EQ(cold["warmingUp"], true);
  EXPECT_EQ(cold["isRunning"], true);
  EXPECT_EQ(cold["light"], "RED");
  EXPECT_TRUE(cold["statusCacheAgeSec"].is_null());
  EXPECT_EQ(cold["startupGuidance"]["actions"][0], "launch_mt5");
  // The arguments are the cached status, its age in seconds and whether a refresh is running. A
  // latency of 0 is reported as -1, while the 350 further down passes unchanged.
  const Json warm = _build_lightweight_payload_from_status(
      Json{{"isRunning", true}, {"mt5Online", true}, {"bridgeOk", false}, {"system_stats", {{"mt5_latency", 0}}}}, 12.0,
      true);
  EXPECT_EQ(warm["statusRefreshing"], true);
  EXPECT_EQ(warm["statusCacheAgeSec"], 12.0);
  EXPECT_EQ(warm["mt5Latency"], -1);
  EXPECT_EQ(warm["light"], "YELLOW");
  EXPECT_EQ(warm["startupGuidance"]["actions"], Json::array({"attach_ea", "configure_mt5_path"}));
  EXPECT_EQ(
      _build_lightweight_payload_from_status(Json{{"system_stats", {{"mt5_latency", 350}}}}, 0.0, false)["mt5Latency"],
      350);

  const Json setup = _setup_status_payload();
  std::vector<std::string> statuses;
  // The statuses are gathered in step order, so the comparison checks the order of the checklist
  // as well.
  for (const auto& s : setup["steps"]) statuses.push_back(s["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"warning", "success", "warning", "success", "pending"}));
  EXPECT_EQ(setup["appVersion"], "1.0.0");
  // The folders are shared by the whole process; left set, they would carry this test's temporary
  // paths into the next one.
  set_runtime_folders(std::nullopt);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
