// The market-data tools run through the built executable, end to end.

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Starts the engine executable once per tool call and checks exit codes and printed answers. All
// calls in a test share one temporary home and application folder.
class BridgeToolRun : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Built from `tmp`, so it must stay declared after it: members are initialised in declaration
  // order.
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", (tmp / "app").string()},
                   {"PMR_SUBPROCESS", "1"}};

  void SetUp() override {
    fs::create_directories(tmp / "app");
    fs::create_directories(tmp / "home");
  }

  // Puts the engine's path before `args`, so the tool's name comes first among its arguments, and
  // returns once the process has ended.
  base::CompletedProcess tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PELMORA_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    return base::run(argv, o);
  }
};

TEST_F(BridgeToolRun, TickFeedStreamFeaturesAndLegacyClientAnswerFromTheTable) {
  auto status = tool({"tick_feed.tool", "--status"});
  EXPECT_EQ(status.returncode, 0) << status.err;
  // Compared as parsed JSON, so spacing doesn't matter, and text that fails to parse fails the
  // check. The parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(base::parse_json(status.out), (Json{{"is_running", false}})) << status.out;

  auto ready = tool({"stream_features.tool"});
  EXPECT_EQ(ready.returncode, 0) << ready.err;
  EXPECT_EQ(ready.out, "StreamFeatureEngine ready. Use get_feature_engine() in your code.\n");
  auto stats = tool({"stream_features.tool", "--latency-stats"});
  EXPECT_EQ(base::parse_json(stats.out), (Json{{"error", "no metrics file"}})) << stats.out;

  auto usage = tool({"mt5_client.tool", "help"});
  EXPECT_EQ(usage.returncode, 0);
  EXPECT_EQ(usage.out, "Usage: mt5_client [ping|status|buy [volume]|sell [volume]|close|quote]\n");

  // A negative interval must be refused with exit code 2; the message is left unchecked.
  auto bad = tool({"bridge_watcher.tool", "--poll-seconds", "-1"});
  EXPECT_EQ(bad.returncode, 2);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
