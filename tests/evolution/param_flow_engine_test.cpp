// The engine end to end: --analyze writes the suggestion from the advisor's
// files, and an approved value reaches the risk manager's sizing.
#include <gtest/gtest.h>

#include <sstream>

#include "base/file_io.hpp"
#include "base/subprocess.hpp"
#include "core/app_paths.hpp"
#include "evolution/param_flow.hpp"
#include "support/build_paths.hpp"
#include "support/engine_process.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

TEST(ParamFlowEngine, AnalyzeWritesTheSuggestionAndApprovalReachesSizing) {
  testing::EngineProcess engine;
  const fs::path bridge = engine.root() / "bridge";
  fs::create_directories(bridge / "to_ea");
  testing::write_file(bridge / "terminal_status.json",
                      Json{{"symbol", "XAUUSD"}, {"spread", 75}, {"balance", 1000.0}, {"positions", Json::array()}}.dump());
  engine.env()["EA_BRIDGE_FILES_DIR"] = bridge.string();
  engine.env()["PMR_ANALYSIS_CHILD_TIMEOUT_S"] = "20";
  engine.start({"--analyze"}, "analyze");
  ASSERT_EQ(engine.wait(90), 0) << engine.output("analyze");
  EXPECT_NE(engine.output("analyze").find("--- 参数建议 ---"), std::string::npos);
  const std::string config_copy = testing::read_file(engine.app() / "config/params_suggestion.json");
  EXPECT_EQ(config_copy, testing::read_file(engine.app() / "logs/params_suggestion.json"));
  const Json suggestion = Json::parse(config_copy);
  EXPECT_EQ(suggestion["suggestions"][0]["id"], "P05_KILL");
  EXPECT_EQ(suggestion["rules_applied"].size(), 8u);
  const Json report = testing::read_json_file(engine.app() / "logs/parallel_analysis_latest.json");
  EXPECT_EQ(report["results"].size(), 5u);
  EXPECT_EQ(report["results"]["technical"]["status"], "ok");

  // Approval in this process over the engine's folder, then the risk tool.
  testing::EnvGuard env;
  env.set("PELMORA_APP_DIR", engine.app().string());
  env.set("HOME", engine.home().string());
  core::reset_app_dir_cache();
  testing::write_file(engine.app() / "config/params_suggestion.json",
                      Json{{"suggestions", Json::array({Json{{"id", "P02"}, {"param", "max_position_size"},
                                                             {"suggested_value", 0.01}, {"auto_apply", false}}})}}
                          .dump());
  promote_suggestion_to_effective();
  // Without the advisor's folder: the self-test then sizes without waiting
  // for bars.
  base::EnvMap child_env = engine.env();
  child_env.erase("EA_BRIDGE_FILES_DIR");
  base::SpawnOptions options;
  options.env = &child_env;
  options.cwd = engine.work();
  options.out = base::Stdio::pipe();
  options.err = base::Stdio::pipe();
  options.timeout = 60;
  const auto done = base::run({PELMORA_ENGINE_PATH, "risk_manager.tool", "--test"}, options);
  ASSERT_EQ(done.returncode, 0) << done.err;
  // The first document the self-test prints is the sized signal.
  std::istringstream first(done.out.substr(done.out.find('{')));
  Json out;
  first >> out;
  EXPECT_EQ(out["payload"]["lots"], 0.01);
  core::reset_app_dir_cache();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
