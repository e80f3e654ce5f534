// The built executable over loopback: the live status carries the compact
// blackboard read from the runtime's file, the timeline shows the forced
// macro refresh's status, and the
// review queue lists and moves a record while ids that are not plain names
// (encoded too) match nothing.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::http_call;

Json call_json(const EngineProcess& e, const std::string& method, const std::string& path) {
  const auto reply = http_call(e.port(), method, path);
  return reply.status == 200 ? base::parse_json(reply.body).value_or(Json()) : Json{{"status", reply.status}};
}

TEST(ReviewRoutesProcess, BlackboardTimelineAndReviewQueue) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  testing::write_file(e.app() / "blackboard_state.json",
                      Json{{"Risk_Commissar", {{"position_multiplier", 0.25}}},
                           {"Macro_Commander", {{"bias", "bull"}}}}
                          .dump());
  const fs::path review = e.app() / "logs" / "review_pending";
  testing::write_file(e.app() / "logs" / "macro_refresh_status.json",
                      Json{{"status", "completed"}, {"force", true}, {"pid", 4242},
                           {"started_at", "2026-01-05T10:00:00"}, {"message", "宏观方向刷新完成"}}
                          .dump());
  testing::write_file(review / "stable-1.review.json",
                      Json{{"stable_id", "stable-1"}, {"signal_id", "sig-1"}, {"confidence", 0.5}}.dump());

  ASSERT_TRUE(testing::wait_until(
      [&] {
        const Json s = call_json(e, "GET", "/api/status");
        return s["blackboard"].size() == 8 && s["blackboard"]["Risk_Commissar"]["position_multiplier"] == 0.25;
      },
      40.0));
  const Json status = call_json(e, "GET", "/api/status");
  EXPECT_EQ(status["blackboard"]["Macro_Commander"]["bias"], "LONG");
  EXPECT_TRUE(status["technical_trend_bias"].is_string());

  // The timeline is cached for 2 s, and the start-up's pre-warm may have
  // read it before the files above were written.
  Json timeline;
  testing::wait_until(
      [&] {
        timeline = call_json(e, "GET", "/api/timeline");
        for (const Json& ev : timeline["events"])
          if (ev["source"] == "macro_refresh") return true;
        return false;
      },
      20.0, 200);
  EXPECT_EQ(timeline["success"], true);
  EXPECT_GE(timeline["totalEvents"].get<long long>(), 1);
  // The forced macro refresh's status file stands in the timeline.
  const Json* macro = nullptr;
  for (const Json& ev : timeline["events"])
    if (ev["source"] == "macro_refresh") macro = &ev;
  ASSERT_NE(macro, nullptr) << timeline.dump();
  EXPECT_EQ((*macro)["title"], "宏观刷新状态: completed");
  EXPECT_EQ((*macro)["content"], "宏观方向刷新完成");
  EXPECT_EQ((*macro)["data"]["Pid"], 4242);

  const Json pending = call_json(e, "GET", "/api/pending_signals");
  ASSERT_EQ(pending["signalReviewPendingCount"], 1) << pending.dump();
  EXPECT_EQ(pending["signals"][0]["reason"], "低置信度需复核");

  for (const char* target : {"/api/signals/%2E%2E/approve", "/api/signals/..%2Fstable-1/approve",
                             "/api/signals/stable-1/hold"}) {
    const Json r = call_json(e, "POST", target);
    EXPECT_NE(r["success"], true) << target << " " << r.dump();
  }
  EXPECT_TRUE(fs::exists(review / "stable-1.review.json"));
  const Json moved = call_json(e, "POST", "/api/signals/sig-1/approve");
  EXPECT_EQ(moved["id"], "stable-1") << moved.dump();
  EXPECT_TRUE(fs::exists(review / "approve" / "stable-1.json"));
  EXPECT_EQ(call_json(e, "POST", "/api/signals/sig-1/approve")["message"], "信号已过期或不存在");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
