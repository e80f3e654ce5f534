#pragma once
// Fixtures for the folder and settings tests: a fake installation (executable
// folder with its `resources/`), a fake home and APPDATA, and a log capture.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app_paths.hpp"
#include "base/log.hpp"
#include "support/test_support.hpp"

namespace pelmora::testing {

// Collects log lines while alive.

// No environment override; HOME and APPDATA point into a temporary folder; the
// run environment is chosen per test and restored afterwards.
class RunEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = tmp / "install";
    resources = install / "resources";
    home = tmp / "home";
    appdata = tmp / "appdata";
    source = tmp / "source";
    for (const auto& d : {install, home, appdata}) fs::create_directories(d);
    env.unset("PELMORA_APP_DIR").unset("PELMORA_STORAGE_ROOT").unset("LOCALAPPDATA").unset("ProgramData");
    env.set("HOME", home.string()).set("APPDATA", appdata.string());
    env.set("ProgramFiles", (tmp / "nowhere-pf").string()).set("ProgramFiles(x86)", (tmp / "nowhere-pf86").string());
    use_development();
  }
  void TearDown() override { core::set_run_environment(std::nullopt); }

  void use_installed(core::Platform platform, const fs::path& exe_dir = {}) {
    core::RunEnvironment e;
    e.kind = core::RunKind::installed;
    e.platform = platform;
    e.executable_dir = exe_dir.empty() ? install : exe_dir;
    e.resource_dir = e.executable_dir / "resources";
    e.source_dir = source;
    core::set_run_environment(e);
  }
  void use_development(core::Platform platform = core::Platform::Linux) {
    core::RunEnvironment e;
    e.kind = core::RunKind::development;
    e.platform = platform;
    e.executable_dir = tmp / "build";
    e.source_dir = source;
    core::set_run_environment(e);
  }
  // A resource folder with every template.
  void make_resources(const fs::path& res) {
    write_file(res / "VERSION", "2.0.0\n");
    write_file(res / "app_config.json", R"({"gui_port": 18790})");
    write_file(res / "config/risk_governor_rules.json", R"({"max_positions_per_strategy": 2})");
    write_file(res / "data/seed.json", "{}");
    write_file(res / "ops/runtime_state.json", "{}");
    write_file(res / "tenants/default/ops/runtime_state.json", "{}");
  }

  TempDir tmp;
  EnvGuard env;
  fs::path install, resources, home, appdata, source;
};

}  // namespace pelmora::testing
