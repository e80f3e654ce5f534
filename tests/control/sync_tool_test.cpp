// The `strategy_sync` tool of the built executable against the fake data
// server: a parameter pull that keeps the file's other keys, and alerts.
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/subprocess.hpp"
#include "control/fake_data_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::control {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Runs the built executable's strategy_sync tool as a child process in a temporary home and reads
// the JSON it prints. Both server address variables point at the fake server, whose address is
// known before the environment is filled. A test queues an answer, runs one flag, then checks the
// printed result, the parameter file and the request count. Runs of one object share folder and
// server, so a later run sees what an earlier one left.
struct SyncToolRun {
  testing::TempDir tmp;
  testing::FakeDataServer server;
  base::EnvMap env;

  SyncToolRun() {
    env = {{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
           {"HOME", tmp.path().string()},
           {"PELMORA_APP_DIR", (tmp.path() / "app").string()},
           {"DATA_SERVER_URL", server.base_url()},
           {"DATA_PIPELINE_SERVER_URL", server.base_url()}};
  }
  fs::path logs() const { return tmp.path() / "app/logs"; }
  Json run(const std::string& flag) {
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    const auto r = base::run({PELMORA_ENGINE_PATH, "strategy_sync.tool", flag}, o);
    EXPECT_EQ(r.returncode, 0) << r.err;
    // The result follows the journal's lines.
    const auto at = r.out.find("\n{");
    // The match is on the line break, so at + 1 starts at the brace. Output that does not parse
    // becomes a null value.
    return base::parse_json(at == std::string::npos ? r.out : r.out.substr(at + 1)).value_or(Json());
  }
};

TEST(SyncTool, APullLaysCheckedValuesOverTheFileAndKeepsItsScheduler) {
  SyncToolRun t;
  const char* a = "trend_mode.long.min_adx";
  const char* b = "trend_mode.short.min_adx";
  testing::write_file(t.logs() / "effective_params.json",
                      Json{{"params", {{a, 1}, {b, 5}}}, {"runtime_scheduler", {{"mode", "single_best"}}}}.dump(2));
  t.server.queue("/api/data/insights/params", {200, R"({"params": {}})"});
  const Json empty = t.run("--sync");
  EXPECT_EQ(empty["note"], "no_data");

  // The pull moves the first key from 1 to 20, a delta of 19. The second key is not in the answer
  // and stays at 5, and the unknown key stays out of params.
  t.server.queue("/api/data/insights/params",
                 {200, Json{{"params", {{a, 20}, {"risk.unknown_knob", 3}}}, {"baseline", {{a, 1}}}}.dump()});
  const Json r = t.run("--sync");
  EXPECT_EQ(r["applied"], true);
  EXPECT_EQ(r["changes"], Json({{a, {{"from", 1}, {"to", 20}, {"delta", 19}}}}));
  const Json file = testing::read_json_file(t.logs() / "effective_params.json");
  EXPECT_EQ(file["params"], Json({{a, 20}, {b, 5}}));
  EXPECT_EQ(file["suggestions"].size(), 2u);
  EXPECT_EQ(file["runtime_scheduler"], Json({{"mode", "single_best"}}));
  EXPECT_FALSE(file["params"].contains("risk.unknown_knob"));

  // A 503 gives a count of 0 with exit code 0, after a single request.
  t.server.queue("/api/data/risk_alerts", {503, "{}"});
  const Json alerts = t.run("--alerts");
  EXPECT_EQ(alerts["count"], 0);
  EXPECT_EQ(t.server.count("/api/data/risk_alerts"), 1u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::control
