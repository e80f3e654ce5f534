#pragma once
// A test world for the macro direction files: temporary application folder
// and home, the manual clock, the machine's local zone set to UTC+8 (so the
// local day of a day file differs from the UTC day for part of the clock),
// and the folder caches forgotten before and after.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "market/direction_registry.hpp"
#include "support/test_support.hpp"

namespace pelmora::market::macro_world {

namespace fs = std::filesystem;

class MacroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TZ", "Asia/Shanghai");
    ::tzset();
    core::reset_app_dir_cache();
    core::refresh_config_cache();
    base::forget_logged_warnings();
  }
  void TearDown() override {
    core::reset_app_dir_cache();
    core::refresh_config_cache();
  }
  fs::path data() const { return app.app_dir() / "data"; }
  fs::path logs() const { return app.app_dir() / "logs"; }
  fs::path contract_file() const { return data() / "agent_decision_contract.json"; }
  fs::path mirror_file() const { return data() / "bridge/state/agent_state.json"; }
  fs::path day_file(int days_back = 0) const {
    return direction_day_file(base::local_day(base::now() - std::chrono::hours(24 * days_back)));
  }
  void write(const fs::path& p, const Json& j) const { pelmora::testing::write_file(p, j.dump(2)); }
  Json read(const fs::path& p) const { return pelmora::testing::read_json_file(p); }
  double now() const { return base::now_epoch(); }

  // Re-reads the zone once the environment guard has put TZ back.
  struct ZoneReset {
    ~ZoneReset() { ::tzset(); }
  } zone_reset;
  pelmora::testing::AppDirFixture app;
  pelmora::testing::ClockGuard clock;
  pelmora::testing::EnvGuard env;
};

}  // namespace pelmora::market::macro_world
