// The agent's reply text and the gateway's session message, in process.

#include "maintenance/agent_notify.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::maintenance {
namespace PELMORA_UNITY_ID {

// Pins down how reply text is drawn from an agent's raw output, when a gateway call counts as
// delivered, and what a notice shows for absent fields. The reply and notice tests call pure text
// functions. The gateway test first points the environment at a loopback fake server, then gives
// it one canned answer per case and reads back the request it received.
TEST(AgentReply, TakesTheFirstPayloadTextElseTheWholeOutput) {
  struct Case {
    const char* output;
    const char* reply;
    bool parse_error;
  } cases[] = {
      {"[gateway] ready\n{\"result\": {\"payloads\": [{\"text\": \"Hello\"}]}}", "Hello", false},
      {"no brace at all", "no brace at all", false},
      {"{\"result\": {\"payloads\": []}}", "{\"result\": {\"payloads\": []}}", false},
      {"log {not json", "log {not json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::ostringstream out;
    EXPECT_EQ(agent_reply_text(c.output, out), c.reply);
    // The rfind call with position 0 is a starts-with test. Output without a brace is returned
    // whole and reports nothing, while a brace followed by bad JSON returns the whole output and
    // reports the failure on the stream.
    EXPECT_EQ(out.str().rfind("Failed to parse JSON: ", 0) == 0, c.parse_error) << out.str();
  }
}

TEST(Gateway, SendsTheSessionMessageWithTheToken) {
  testing::AppDirFixture app;
  testing::FakeHttpServer gateway;
  app.env().set("OPENCLAW_GATEWAY_HOST", "127.0.0.1:" + std::to_string(gateway.port()));
  app.env().set("OPENCLAW_GATEWAY_TOKEN", "tok");
  struct Case {
    int status;
    const char* body;
    // Success needs both status 200 and a body whose ok is true: an empty object fails, and so
    // does a 500 that says ok.
    bool ok;
  } cases[] = {{200, R"({"ok": true})", true},
               {200, R"({"ok": false})", false},
               {200, "{}", false},
               {500, R"({"ok": true})", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Without this, requests left by earlier cases would break the count of one and make index 0
    // an old request.
    gateway.clear_requests();
    gateway.set_fallback({c.status, c.body});
    std::ostringstream out;
    EXPECT_EQ(notify_via_gateway("agent:main", "复核", out), c.ok);
    ASSERT_EQ(gateway.requests().size(), 1u);
    const auto req = gateway.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/");
    EXPECT_EQ(req.header("authorization"), "Bearer tok");
    EXPECT_EQ(Json::parse(req.body),
              Json::parse(R"({"method": "session.send", "params": {"sessionKey": "agent:main", "message": "复核"}})"));
  }
  // The host now names a port the fake does not serve, so the call has to turn a failed connection
  // into false and a printed line, not an exception.
  app.env().set("OPENCLAW_GATEWAY_HOST", "127.0.0.1:9");
  std::ostringstream out;
  EXPECT_FALSE(notify_via_gateway("agent:main", "x", out));
  EXPECT_EQ(out.str().rfind("[review_notify] Gateway通知失败: ", 0), 0u);
}

TEST(ReviewNotice, MissingFieldsShowAsMarksOrZero) {
  const std::string text = build_notify_message(Json{{"signal_id", "s1"}, {"_age_secs", 90.0}});
  // 90 seconds divided by 60 gives the 1.5 minutes shown.
  EXPECT_NE(text.find("[TIME] 到期时间：1.5分钟前"), std::string::npos) << text;
  EXPECT_NE(text.find("  操作：? ?\n  置信度：0.0%\n  格局：?\n  入场：0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  RSI=? | ADX=?\n"), std::string::npos);
  EXPECT_NE(text.find("Reject  → 写入 logs/review_pending/reject/s1.json"), std::string::npos);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::maintenance
