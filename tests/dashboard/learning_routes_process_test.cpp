// The built executable's learning routes: the learning page's payload from
// the dashboard's own learning store, and the lesson actions.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

using testing::EngineProcess;
using testing::http_call;

TEST(LearningRoutesProcess, ServesThePayloadAndTheLessonActions) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  const auto answer = http_call(e.port(), "GET", "/api/learning/dashboard");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json payload = Json::parse(answer.body);
  EXPECT_EQ(payload["available"], false);
  EXPECT_EQ(payload["brain"]["table_sizes"]["trade_events"], 0);
  EXPECT_NE(payload["brain"]["db_path"].get<std::string>().find("trading_brain.db"), std::string::npos);
  EXPECT_EQ(payload["recent_events"][0]["detail"], "Overall WR: 0% (0 trades)");
  const std::string json = "Content-Type: application/json\r\n";
  const auto applied = http_call(e.port(), "POST", "/api/learning/lessons/apply", json, R"({"lesson_type": "X"})");
  EXPECT_EQ(applied.status, 200);
  // No pending lesson of the type: the store's update still ran.
  EXPECT_EQ(Json::parse(applied.body), (Json{{"success", true}, {"error", ""}}));
  const auto refused = http_call(e.port(), "POST", "/api/learning/lessons/dismiss", json, R"({"lesson_type": "  "})");
  EXPECT_EQ(Json::parse(refused.body), (Json{{"success", false}, {"error", "lesson_type 不能为空"}}));
  EXPECT_EQ(e.stop(30.0), 0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
