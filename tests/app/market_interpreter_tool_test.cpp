// The market interpreter tool through the built executable, against the
// running advisor stand-in and without a language model.

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

TEST(MarketInterpreterTool, PublishesTheLocalStructureAfterThreeFailedModelCalls) {
  testing::TempDir tmp;
  const fs::path files = tmp / "Common/Files";
  fs::create_directories(files);
  fs::create_directories(tmp / "app");
  fs::create_directories(tmp / "home");
  testing::write_file(tmp / "app/app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());

  base::SpawnOptions sim_opts;
  sim_opts.out = base::Stdio::null();
  sim_opts.err = base::Stdio::null();
  base::Child sim = base::popen({ADVISOR_SIM_PATH, "--files", files.string(), "--interval", "0.1"}, sim_opts);
  // The stand-in publishes its status file on its first step.
  for (int i = 0; i < 100 && !fs::exists(files / "pelmora/bridge/terminal_status.json"); ++i) ::usleep(50'000);

  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", (tmp / "app").string()},
                   {"PMR_SUBPROCESS", "1"}};
  base::SpawnOptions o;
  o.env = &env;
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 90;
  auto run = base::run({PELMORA_ENGINE_PATH, "market_interpreter.tool"}, o);
  sim.terminate();
  sim.wait();

  EXPECT_EQ(run.returncode, 0) << run.err;
  EXPECT_NE(run.out.find("Gathering data for Market Interpreter..."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Market Interpreter attempt 3/3 failed: LLM call degraded"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Market Interpreter all 3 attempts failed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Successfully saved signal override: "), std::string::npos) << run.out;
  Json snap = testing::read_json_file(tmp / "app/data/market_structure_snapshot.json");
  EXPECT_EQ(snap["source"], "local_structure_rule");
  EXPECT_EQ(snap["valid_until"].get<double>() - snap["timestamp"].get<double>(), 30.0);
  EXPECT_TRUE(snap.contains("market_structure"));
  EXPECT_TRUE(snap.contains("macro_direction"));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
