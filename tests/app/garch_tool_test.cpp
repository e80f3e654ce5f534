// The GARCH volatility tool through the built executable, its bars from the
// advisor stand-in's published files.

#include <gtest/gtest.h>

#include "advisor_sim.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/subprocess.hpp"
#include "core/active_symbol.hpp"
#include "core/data_layer.hpp"
#include "core/app_paths.hpp"
#include "app/services.hpp"
#include "market/context_services.hpp"
#include "market/garch_volatility.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

TEST(GarchToolRun, RefreshFitsTheStandInsBarsInUtcPlusEightWhateverTheZone) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "app");
  fs::create_directories(tmp / "home");
  const fs::path files = tmp / "files";
  testing::write_file(tmp / "app/app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
  advisor_sim::Options opt;
  opt.bridge_dir = files / "pelmora/bridge";
  fs::create_directories(opt.bridge_dir);
  advisor_sim::AdvisorSim sim(opt);
  sim.step();

  for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    SCOPED_TRACE(tz);
    base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                     {"HOME", (tmp / "home").string()},
                     {"PELMORA_APP_DIR", (tmp / "app").string()},
                     {"PMR_SUBPROCESS", "1"},
                     {"TZ", tz}};
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    const std::string before = base::fmt_utc8(base::now());
    auto r = base::run({PELMORA_ENGINE_PATH, "garch_volatility.tool", "--refresh"}, o);
    const std::string after = base::fmt_utc8(base::now());
    ASSERT_EQ(r.returncode, 0) << r.err;
    auto result = base::parse_json(r.out);
    ASSERT_TRUE(result) << r.out;
    EXPECT_EQ((*result)["status"], "ok") << r.out << r.err;
    EXPECT_EQ((*result)["n_bars"], 199);
    EXPECT_EQ((*result)["from_cache"], false);
    const std::string at = (*result)["updated_at"].get<std::string>();
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    EXPECT_TRUE(fs::exists(tmp / "app/logs/garch_volatility_cache.json"));
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

// The engine's volatility lookup over a bridge that publishes and answers
// nothing: the old cache comes back as stale, and the process waits for bars
// only once a minute.
TEST(GarchService, SilentBridgeServesTheCacheAsStaleAndAsksOncePerMinute) {
  testing::AppDirFixture fx;
  testing::ClockGuard clock;
  core::RunEnvironment run;
  run.kind = core::RunKind::installed;
  run.platform = core::Platform::Linux;
  run.executable_dir = fx.home() / "install";
  run.resource_dir = fx.home() / "install/resources";
  core::set_run_environment(run);
  fx.env().unset("EA_BRIDGE_FILES_DIR").unset("APPDATA");
  const fs::path files = fx.home() / "files";
  testing::write_file(fx.app_dir() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
  core::reset_app_dir_cache();
  core::refresh_config_cache();
  core::reset_active_symbol_cache();
  install_services();
  market::process_garch_volatility().forget_failure_pause();

  advisor_sim::Options opt;
  opt.bridge_dir = files / "pelmora/bridge";
  opt.faults.silent = true;
  opt.faults.no_status = true;
  fs::create_directories(opt.bridge_dir);
  advisor_sim::AdvisorSim sim(opt);
  sim.step();
  testing::advisor_heartbeat(opt.bridge_dir);  // running, but answering nothing

  const Json stored = {{"status", "ok"},    {"regime", "HIGH"},
                       {"multiplier", 0.5},  {"updated_at", base::fmt_utc8(base::now())},
                       {"age_seconds", 0},   {"from_cache", false}};
  ASSERT_TRUE(base::atomic_write_json(market::garch_cache_path(), stored));
  ASSERT_TRUE(base::set_file_mtime(market::garch_cache_path(), base::now() - std::chrono::seconds(400)));

  Json first = market::get_vol_multiplier();
  EXPECT_EQ(first["status"], "stale");
  EXPECT_EQ(first["regime"], "HIGH");
  EXPECT_EQ(first["from_cache"], false);
  EXPECT_NEAR(clock.clock().slept_total(), 30.0, 0.5);  // one GET_BARS round trip waited out
  // The file's age, moved on by the wait.
  EXPECT_NEAR(first["age_seconds"].get<double>(), 400 + clock.clock().slept_total(), 1.0);

  clock.clock().advance(20);
  Json second = market::get_vol_multiplier(true);
  EXPECT_EQ(second["status"], "stale");
  EXPECT_NEAR(clock.clock().slept_total(), 30.0, 0.5);  // no bars asked for
  EXPECT_EQ(second["age_seconds"], first["age_seconds"].get<long long>() + 20);

  // Without a running advisor the fit's bars are not waited for at all.
  fs::remove(opt.bridge_dir / "terminal_status.json");
  market::process_garch_volatility().forget_failure_pause();
  const double slept = clock.clock().slept_total();
  EXPECT_EQ(market::get_vol_multiplier(true)["status"], "stale");
  EXPECT_EQ(clock.clock().slept_total(), slept);

  market::process_garch_volatility().forget_failure_pause();
  core::set_run_environment(std::nullopt);
  core::reset_app_dir_cache();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
