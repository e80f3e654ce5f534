// The market tools run through the built executable against the advisor's
// stand-in, end to end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "market/session_clock.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class MarketToolRun : public ::testing::Test {
 protected:
  // `tmp` must stay the first member: the initialisers of `files` and `env` use it, and members
  // are initialised in the order of declaration.
  testing::TempDir tmp;
  fs::path files = tmp / "Files";
  // APPDATA is not passed on: the tools find the terminal's folder through
  // the settings.
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", (tmp / "app").string()},
                   {"PMR_SUBPROCESS", "1"}};

  void SetUp() override {
    fs::create_directories(tmp / "home");
    fs::create_directories(files);
    // No public quote can be had: the reading takes the last close.
    testing::write_file(tmp / "app" / "app_config.json",
                        Json{{"mt5_data_dir", files.string()}, {"public_quote_base_url", "http://127.0.0.1:9"}}.dump());
  }

  // The program's path becomes the first element of `argv`, ahead of the arguments.
  base::CompletedProcess run(const char* program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    return base::run(argv, o);
  }
  base::CompletedProcess sim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--files", files.string(), "--once"});
    return run(ADVISOR_SIM_PATH, args);
  }
  base::CompletedProcess tool(const std::vector<std::string>& args) { return run(PELMORA_ENGINE_PATH, args); }
};

TEST_F(MarketToolRun, CorrelationEngineUsesTheProxyOfTheCommonSnapshot) {
  // The number after the colon is the count of bars to publish, as the sizes checked below show:
  // 40 for `DXY.f` and 60 for `USDJPY`.
  auto s = sim({"--instrument", "DXY.f:40", "--instrument", "USDJPY:60", "--common-snapshot"});
  ASSERT_EQ(s.returncode, 0) << s.err;
  const Json snapshot = testing::read_json_file(files / "market_snapshot.json");
  EXPECT_EQ(snapshot["instruments"]["DXY.f"]["bars"].size(), 40u);
  EXPECT_EQ(snapshot["instruments"]["USDJPY"]["bars"].size(), 60u);

  auto r = tool({"correlation_engine.tool"});
  ASSERT_EQ(r.returncode, 0) << r.err;
  auto signal = base::parse_json(r.out);
  ASSERT_TRUE(signal) << r.out;
  EXPECT_EQ((*signal)["proxy_used"], "USDJPY") << r.out;
  EXPECT_EQ((*signal)["source"], "correlation_engine");
  EXPECT_EQ((*signal)["symbol"], "XAUUSD");
  // Parsing drops the layout, so the indentation is looked for in the raw text.
  EXPECT_NE(r.out.find("\n  \"source\""), std::string::npos);  // two-space indentation
}

TEST_F(MarketToolRun, SessionAnalyzerPrintsTheReportWithTheActiveSession) {
  auto s = sim({});
  ASSERT_EQ(s.returncode, 0) << s.err;
  auto r = tool({"session_analyzer.tool"});
  ASSERT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("=== 多时段市场分析 ===\n", 0), 0u) << r.out;
  const auto marker = r.out.find("◀");
  ASSERT_NE(marker, std::string::npos) << r.out;
  // The text between the last line break before the marker and the marker itself is the active
  // session's line; a session named on another line does not count.
  const auto line_start = r.out.rfind('\n', marker);
  // The expected name comes from the session clock at run time, since the active session changes
  // with the hour.
  const std::string active(market::to_text(market::get_current_session()));
  EXPECT_NE(r.out.substr(line_start, marker - line_start).find("[" + active + "]"), std::string::npos) << r.out;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
