#pragma once
// A test world for the position book: temporary application folder and home
// (an installed build, so the fixed per-user root lies in the home folder),
// a terminal files folder named in app_config.json, the manual clock, and
// every cache of the position book forgotten before and after.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "bridge/data_hub.hpp"
#include "core/active_symbol.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"
#include "positions/state_db.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trader_adapters.hpp"
#include "positions/trader_state.hpp"
#include "support/test_support.hpp"

namespace pelmora::positions::testing_world {

namespace fs = std::filesystem;

class PositionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::RunEnvironment run;
    run.kind = core::RunKind::installed;
    run.platform = core::Platform::Linux;
    run.executable_dir = app.home() / "install";
    run.resource_dir = app.home() / "install" / "resources";
    core::set_run_environment(run);
    env.unset("EA_BRIDGE_FILES_DIR").unset("APPDATA").set("XDG_DATA_HOME", (app.home() / "xdg").string());
    files = app.home() / "Common" / "Files";
    bridge_dir = files / "pelmora" / "bridge";
    fs::create_directories(bridge_dir / "to_ea");
    fs::create_directories(bridge_dir / "from_ea");
    pelmora::testing::write_file(app.app_dir() / "app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());
    forget_caches();
  }
  void TearDown() override {
    forget_caches();
    core::set_run_environment(std::nullopt);
  }
  static void forget_caches() {
    core::reset_app_dir_cache();
    core::refresh_config_cache();
    core::reset_active_symbol_cache();
    bridge::hub().reset();
    reset_terminal_view_caches();
    reset_trading_state_machine();
  }

  // Settings for the report consumer's tests: the terminal folder, and no
  // public quote service (a closed local port answers at once).
  void without_quote_service() {
    pelmora::testing::write_file(
        app.app_dir() / "app_config.json",
        Json{{"mt5_data_dir", files.string()}, {"public_quote_base_url", "http://127.0.0.1:9"}}.dump());
    core::refresh_config_cache();
  }

  fs::path data() const { return app.app_dir() / "data"; }
  fs::path logs() const { return app.app_dir() / "logs"; }
  // The folder the modules share with the daemon (the application folder).
  fs::path app_root() const { return app.app_dir(); }
  std::string daemon_log() const { return base::read_text(logs() / "gold_trader.daemon.log").value_or(""); }
  std::string daily_log() const {
    return base::read_text(logs() / ("gold_trader." + base::local_day(base::now()) + ".log")).value_or("");
  }
  // key -> stored value text of every `state_kv` row.
  std::map<std::string, std::string> stored_rows() const {
    std::map<std::string, std::string> out;
    StateDb db(data() / "bridge/state/agent_state.db", 1.0);
    auto stmt = db.prepare("SELECT key, value FROM state_kv");
    while (stmt.step()) out[*stmt.column_text(0)] = stmt.column_text(1).value_or("<NULL>");
    return out;
  }
  Json mirror() const { return pelmora::testing::read_json_file(data() / "bridge/state/agent_state.json"); }

  pelmora::testing::AppDirFixture app;
  pelmora::testing::ClockGuard clock;
  pelmora::testing::EnvGuard env;
  fs::path files;
  fs::path bridge_dir;
};

}  // namespace pelmora::positions::testing_world
