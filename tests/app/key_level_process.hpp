#pragma once
// The built daemon and the advisor stand-in on a temporary folder, trading
// one key-level instance on the rising-flank market at any hour: the
// application folder (PELMORA_APP_DIR) with the shipped rules, the terminal's
// files folder beside it, and the stand-in started on demand.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "core/app_paths.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {

inline constexpr const char* kKeyLevelStrategy = "key_level";

class KeyLevelProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(files());
    fs::create_directories(app() / "config");
    testing::write_file(app() / "app_config.json", Json{{"mt5_data_dir", files().string()}}.dump());
    for (const char* f : {"data_quality_rules.json", "risk_governor_rules.json", "agent_orchestration_rules.json"})
      fs::copy_file(core::code_root() / "resources" / "config" / f, app() / "config" / f,
                    fs::copy_options::overwrite_existing);
    const Json instance = {{"instance_id", "inst-key_level"},
                           {"strategy_id", kKeyLevelStrategy},
                           {"status", "running"},
                           {"allocation", 1.0}};
    testing::write_file(app() / "config" / "unified_strategy_state.json",
                        Json{{"schema_version", 1}, {"instances", {{"inst-key_level", instance}}}}.dump(2));
    testing::write_file(app() / "config" / "strategy_market_state.json",
                        Json{{"decision_policy", testing::permissive_session_policy({kKeyLevelStrategy})}}.dump(2));
    // At the Asian hours the market reads defensive at worst, not noise.
    testing::pin_asian_session_reading(app());
    testing::write_file(root() / "bars.json", testing::rising_flank_bars().dump());
    env = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
           {"HOME", dirs.home().string()},
           {"PELMORA_APP_DIR", app().string()},
           {"PMR_RUNTIME_GATE_PASSED", "1"},
           // Every cycle leaves its ledger line: the tests count cycles by it.
           {"PELMORA_WRITE_HEARTBEAT_SECONDS", "0"}};
  }
  void TearDown() override {
    for (auto* child : {daemon ? &*daemon : nullptr, advisor ? &*advisor : nullptr}) {
      if (child && !child->poll()) {
        child->terminate();
        child->wait();
      }
    }
  }
  // The stand-in on the fixture market, its quote held at the bar's close
  // (the dedup marks name the entry price); `faults` go after the other
  // options.
  void start_advisor(const std::vector<std::string>& faults) {
    std::vector<std::string> argv{ADVISOR_SIM_PATH, "--files", files().string(), "--interval", "0.2",
                                  "--bars-file", (root() / "bars.json").string(), "--volatility", "0",
                                  "--held-quote"};
    argv.insert(argv.end(), faults.begin(), faults.end());
    base::SpawnOptions so;
    so.out = base::Stdio::null();
    so.err = base::Stdio::null();
    advisor.emplace(base::popen(argv, so));
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(bridge() / "market_snapshot.json"); }));
  }

  std::filesystem::path app() const { return dirs.app_dir(); }
  std::filesystem::path root() const { return app().parent_path(); }
  std::filesystem::path files() const { return root() / "terminal" / "Files"; }
  std::filesystem::path bridge() const { return files() / "pelmora" / "bridge"; }

  testing::AppDirFixture dirs;
  base::EnvMap env;
  std::optional<base::Child> advisor;
  std::optional<base::Child> daemon;
};

}  // namespace pelmora::app
