// The built executable's runtime observability route: the background
// rebuild fills the cache without a forced request, the payload carries
// every section in order for an empty installation, and a forced request
// builds a fresh one.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

using testing::EngineProcess;
using testing::http_call;

// One engine process serves the whole test, so the order of steps matters. The observability cache
// has to fill before its sections are compared, and the evaluation history has to be empty until
// the POST loop near the end fills it.
TEST(RuntimeRoutesProcess, ObservabilityFillsInTheBackgroundAndAnswersEverySection) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  // The status check is an EXPECT because an ASSERT's bare return does not compile in a lambda
  // that returns a value. A wrong status is therefore recorded, with the engine's log, and the
  // body is still parsed.
  auto get = [&](const char* path) {
    const auto a = http_call(e.port(), "GET", path);
    EXPECT_EQ(a.status, 200) << path << " " << a.body << testing::read_file(e.root() / "engine.stderr.log");
    return Json::parse(a.body);
  };

  Json v = get("/api/runtime/observability");
  // At most 300 polls with 100 ms pauses, about 30 seconds plus the time of the requests. A
  // payload without "warming" counts as filled through the default and ends the loop.
  for (int i = 0; i < 300 && v.value("warming", false); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    v = get("/api/runtime/observability");
  }
  ASSERT_FALSE(v.value("warming", false)) << v;
  // The keys are gathered in iteration order, so the comparison below checks order as well as
  // presence. The expected list is not alphabetical, which means Json has to keep insertion order.
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  const std::vector<std::string> expected{
      "success",         "gateway",          "interpreter",       "adaptiveProfile",     "performance",
      "trainingGate",    "autoGovernance",   "goalTargets",       "evolutionEvidence",   "autonomyLoop",
      "sessionRiskLens", "directionQuality", "macroPolling",      "runtimeGuard",        "positionTier",
      "memory",          "confidenceCalibration", "defenseMetrics", "trailingTelemetry"};
  // The min keeps the end iterator inside a payload that is too short: with 18 keys the head has
  // 18 entries and the comparison fails normally. Keys after the nineteen expected ones are
  // allowed.
  std::vector<std::string> head(keys.begin(), keys.begin() + std::min(keys.size(), expected.size()));
  EXPECT_EQ(head, expected);
  EXPECT_EQ(v["gateway"]["daemonRunning"], false);
  EXPECT_EQ(v["interpreter"]["status"], "MISSING");
  // A real age cannot be negative, so -1 is distinct from a poll that happened 0 seconds ago.
  EXPECT_EQ(v["macroPolling"]["lastMacroPollAgoSec"], -1);
  EXPECT_EQ(v["trainingGate"]["status"], "BLOCKED");
  EXPECT_GT(v["memory"]["processRssMb"].get<double>(), 0.0);

  const Json forced = get("/api/runtime/observability?force_refresh=true");
  EXPECT_EQ(forced["success"], true);
  // The forced payload must lack these two keys altogether; even a "stale" set to false would
  // fail.
  EXPECT_FALSE(forced.contains("stale"));
  EXPECT_FALSE(forced.contains("warming"));
  // This calls http_call directly because get expects a 200. A flag value that is not a boolean is
  // refused, not read as false.
  EXPECT_EQ(http_call(e.port(), "GET", "/api/runtime/observability?force_refresh=maybe").status, 422);

  const Json ops = get("/api/strategy/runtime/instances?force_refresh=true");
  EXPECT_EQ(ops["success"], true);
  EXPECT_TRUE(ops["runtimeInstances"].is_array());
  // An ASSERT, since the next check indexes into this array.
  ASSERT_EQ(ops["healthCenter"]["checks"].size(), 6u);
  EXPECT_EQ(ops["healthCenter"]["checks"][1]["status"], "warn");  // no provider key in a test installation
  // With one check at "warn" the overall status cannot be "ok"; which other value it takes is left
  // open.
  EXPECT_NE(ops["healthCenter"]["overallStatus"], "ok");
  EXPECT_TRUE(ops["runtimeStatus"]["gateway"]["daemonRunning"].is_boolean());
  EXPECT_TRUE(ops["runtimeScheduler"]["summary"].is_object());
  EXPECT_EQ(get("/api/strategy/runtime/instances")["success"], true);
  EXPECT_EQ(ops["snapshot_id"].is_string(), true);

  const Json workbench = get("/api/workbench/strategy?force_refresh=true");
  EXPECT_EQ(workbench["success"], true);
  EXPECT_EQ(workbench["execution"]["summary"]["configuredStrategy"].is_string(), true);
  EXPECT_TRUE(workbench["risk"]["governor"].contains("maxOpenPositions"));
  EXPECT_TRUE(workbench["timeline"].is_object());
  const Json market = get("/api/workbench/strategy/marketplace?force_refresh=true");
  EXPECT_EQ(market["success"], true);
  EXPECT_TRUE(market["marketplace"].is_object());

  // Nine evaluations keep the eight newest; GET answers the stored one.
  const std::string json = "Content-Type: application/json\r\n";
  // Before the first POST the evaluation is an empty object, neither null nor absent. This has to
  // run ahead of the loop.
  EXPECT_EQ(get("/api/strategy/runtime/evaluate")["evaluation"], Json::object());
  Json last;
  for (int i = 0; i < 9; ++i) {
    const auto a = http_call(e.port(), "POST", "/api/strategy/runtime/evaluate", json,
                             Json{{"goal", "goal " + std::to_string(i)}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    last = Json::parse(a.body);
  }
  ASSERT_EQ(last["history"].size(), 8u);
  // The history runs newest first: the posts are "goal 0" to "goal 8", so index 0 holds "goal 8",
  // index 7 holds "goal 1", and "goal 0" has dropped out.
  EXPECT_EQ(last["history"][0]["goal"], "goal 8");
  EXPECT_EQ(last["history"][7]["goal"], "goal 1");
  const Json stored = get("/api/strategy/runtime/evaluate");
  // The text posted as "goal" comes back as "target" in the evaluation, while history entries keep
  // the name "goal".
  EXPECT_EQ(stored["evaluation"]["target"], "goal 8");
  EXPECT_EQ(stored["history"].size(), 8u);
  // A numeric goal is refused, not turned into text.
  EXPECT_EQ(http_call(e.port(), "POST", "/api/strategy/runtime/evaluate", json, R"({"goal": 5})").status, 422);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
