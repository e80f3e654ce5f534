// The built executable's dashboard over loopback: the interactive strategy
// builder's state route, its WebSocket frames and idle pings, turns with and
// without a model (a fake OpenAI-style provider on 127.0.0.1), concurrent
// turns from two connections, a damaged state file, and generation.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.hpp"
#include "support/engine_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::WsClient;

// A null body is sent as no body at all, not as the text "null". Refusals the builder reports in
// its JSON still have to arrive with status 200 to pass here.
Json post(const EngineProcess& e, const std::string& path, const Json& body) {
  const auto reply = testing::http_call(e.port(), "POST", path, "Content-Type: application/json\r\n",
                                        body.is_null() ? std::string() : body.dump());
  EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
  return base::parse_json(reply.body).value_or(Json());
}
Json get(const EngineProcess& e, const std::string& path) {
  const auto reply = testing::http_call(e.port(), "GET", path);
  EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
  return base::parse_json(reply.body).value_or(Json());
}

// The next frame of the given type (others skipped); null when none came.
Json next_frame(WsClient& ws, const std::string& type, double timeout_s = 20.0) {
  // The timeout covers one receive, not the whole search: each skipped frame starts it anew.
  for (;;) {
    auto text = ws.receive(timeout_s);
    if (!text) return Json();
    // Text that is not JSON becomes null, which matches no type and is skipped like any other
    // frame.
    Json frame = base::parse_json(*text).value_or(Json());
    if (frame["type"] == type) return frame;
  }
}

Json chat_turn(const EngineProcess& e, const std::string& text) {
  return post(e, "/api/chat", {{"mode", "strategy_builder"}, {"text", text}});
}

// The tests read, overwrite and look for this file while the engine runs, so the path has to be
// the one the engine itself uses.
fs::path state_file(const EngineProcess& e) { return e.app() / "config" / "strategy_interactive_state.json"; }

// Runs the engine as a separate process, with the fake model server living in the test process. A
// test calls start() once, and may change the model's answers at any time afterwards, since the
// engine reaches the server over HTTP.
class StrategyBuilderProcess : public ::testing::Test {
 protected:
  // Configuration files and environment are written before the launch. With a model, the developer
  // role is assigned "fakeai/dev", whose base URL is the fake server. Without one, only a persona
  // with that role exists, so turns take the "No model assigned" path.
  void start(bool with_model) {
    if (with_model) {
      testing::write_file(e_.app() / "config" / "llm_providers.json",
                          Json{{"providers",
                                {{"fakeai",
                                  {{"baseUrl", model_.base_url() + "/v1"},
                                   {"api", "openai-completions"},
                                   {"apiKey", "sk-builder-0123456789"},
                                   {"models", Json::array({{{"id", "dev"}}})}}}}}}
                              .dump(2));
      testing::write_file(e_.app() / "config" / "agent_models.json",
                          Json::array({{{"role", "AI 策略开发师"}, {"model", "fakeai/dev"}}}).dump(2));
    } else {
      testing::write_file(e_.app() / "config" / "personas" / "developer.json", Json{{"role", "AI 策略开发师"}}.dump());
    }
    // One second between pings lets the tests wait for a real idle ping. The 20 s model limit
    // stays well above the time the concurrency test holds its answers back.
    e_.env()["STRATEGY_BUILDER_PING_INTERVAL_S"] = "1";
    e_.env()["STRATEGY_BUILDER_MODEL_TIMEOUT_S"] = "20";
    e_.start();
    ASSERT_TRUE(e_.wait_ready()) << testing::read_file(e_.root() / "engine.stderr.log");
  }
  // Wraps the text as the assistant message of a chat completion. The path is the "/v1" from the
  // provider's base URL plus the completions route, and a later call replaces the earlier answer.
  void model_answers(const std::string& text) {
    model_.set_response(
        "/v1/chat/completions",
        {200, Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}}.dump()});
  }
  EngineProcess e_;
  testing::FakeHttpServer model_;
};

TEST_F(StrategyBuilderProcess, FramesStateAndTurnsWithoutModel) {
  start(false);
  const Json empty = get(e_, "/api/strategy/interactive/state");
  EXPECT_EQ(empty["completeness"], 0.0);
  EXPECT_EQ(empty["draft_name"], "Interactive Strategy");
  EXPECT_EQ(empty["delivery_status"]["stage"], "drafting");
  EXPECT_EQ(empty["delivery_status"]["next_action"], "缺少风控约束，暂时不能进入策略集市审核。");
  EXPECT_EQ(empty["builder_insights"]["candidate_plans"].size(), 2u);
  EXPECT_EQ(empty["builder_insights"]["recommended_plan_id"], "trend_breakout");

  WsClient ws;
  ASSERT_EQ(ws.open(e_.port(), "/ws/strategy-interactive"), 101);
  // The greeting order is fixed by these two calls: a snapshot sent before "connected" would be
  // skipped by the first, and the second would then time out.
  EXPECT_EQ(next_frame(ws, "connected")["transport"], "websocket");
  EXPECT_EQ(next_frame(ws, "snapshot")["draft_name"], "Interactive Strategy");
  struct Case {
    const char* sent;
    const char* type;
    const char* error;
  } cases[] = {{"{\"type\": \" PING \"}", "pong", nullptr},
               {"not json", "error", "invalid_json"},
               {"{\"type\": \"dance\"}", "error", "unsupported_type"}};
  // All cases share one socket, so an error frame must leave the connection usable. The padded
  // upper-case " PING " shows that the type is trimmed and case-folded.
  for (const auto& c : cases) {
    ws.send_text(c.sent);
    const Json frame = next_frame(ws, c.type);
    ASSERT_FALSE(frame.is_null()) << c.sent;
    if (c.error) EXPECT_EQ(frame["error"], c.error);
  }
  // Silence: the server pings after the (shortened) interval.
  EXPECT_FALSE(next_frame(ws, "ping").is_null());

  // A frame past the limits closes only its own connection, with the reason.
  {
    WsClient wide;
    ASSERT_EQ(wide.open(e_.port(), "/ws/strategy-interactive"), 101);
    std::string keys = "{";
    // Builds one flat object with keys k0 to k1999; only the first goes without a leading comma.
    // The JSON is valid, so it is the number of keys that is refused.
    for (int i = 0; i < 2000; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    wide.send_text(keys + "}");
    // The greeting, the snapshot and pings may arrive ahead of the close, so up to ten frames are
    // read until the socket reports its end.
    for (int frames = 0; frames < 10 && wide.receive(10.0);) ++frames;
    EXPECT_TRUE(wide.closed());
    // 1008 is the WebSocket code for a policy violation. The first socket, opened earlier, is used
    // again below, which shows that it was not closed along with this one.
    EXPECT_EQ(wide.close_code(), 1008);
    EXPECT_NE(wide.close_reason().find("keys"), std::string::npos) << wide.close_reason();
  }

  ws.send_text(Json{{"type", "user_message"}, {"content", "/help me"}, {"request_id", "r1"}}.dump());
  const Json ack = next_frame(ws, "ack");
  EXPECT_EQ(ack["request_id"], "r1");
  EXPECT_EQ(ack["message_kind"], "command");
  const Json answer = next_frame(ws, "assistant_message");
  EXPECT_EQ(answer["request_id"], "r1");
  // With no model the turn still completes: the user gets an apology with the reason as an
  // ordinary assistant message, and llm_used tells it apart from a model's answer.
  EXPECT_EQ(answer["llm_used"], false);
  EXPECT_NE(answer["reply"].get<std::string>().find("抱歉，AI 策略开发师暂时不可用（No model assigned"),
            std::string::npos);
  EXPECT_EQ(answer["messages"][0]["kind"], "command");
  const std::string code = "see ```x = 1```";
  // Each turn stores the user's message and then the reply, so the second turn's user message is
  // at index 2.
  EXPECT_EQ(chat_turn(e_, code)["messages"][2]["kind"], "code");

  // 25 turns in all: the last 40 messages stay.
  for (int i = 2; i < 25; ++i) chat_turn(e_, "turn " + std::to_string(i));
  const Json stored = testing::read_json_file(state_file(e_));
  // Counting from turn 0, the user message of turn n was stored at index 2n. Of 50 messages the
  // first 10 are dropped, so index 0 now holds turn 5, and index 38 was 48, which is turn 24.
  ASSERT_EQ(stored["messages"].size(), 40u);
  EXPECT_EQ(stored["messages"][0]["content"], "turn 5");
  EXPECT_EQ(stored["messages"][38]["content"], "turn 24");
  // Mirrored into the custom workspace.
  EXPECT_EQ(get(e_, "/api/strategy/custom/state")["conversation"]["messages"].size(), 40u);

  // A reset over the socket answers an empty snapshot.
  ws.send_text("{\"type\": \"reset\"}");
  const Json snap = next_frame(ws, "snapshot");
  EXPECT_EQ(snap["messages"], Json::array());
  // Checked as soon as the snapshot arrives, so the file must be removed before the frame is sent.
  // A reset deletes the file rather than storing an empty conversation.
  EXPECT_FALSE(fs::exists(state_file(e_)));
  // The first socket is still open on the test's side, so a clean exit code also covers stopping
  // with a client connected.
  EXPECT_EQ(e_.stop(), 0);  // the builder's threads do not hold up the shutdown
}

TEST_F(StrategyBuilderProcess, ModelTurnsConcurrencyRepairAndGeneration) {
  start(true);
  // The answer mixes a thinking block, loose text and a JSON object. Only the object's "reply"
  // reaches the user, and only its "knowledge_update" can change the knowledge.
  model_answers(
      "<think>private reasoning</think>好的，记下了。\n"
      "{\"knowledge_update\": {\"market_hypothesis\": \"伦敦时段趋势突破延续\", \"entry_rule\": \"短\"}, "
      "\"focus_next\": \"entry_rule\", \"reply\": \"市场假设已记录，接下来说说入场。\"}");
  const Json turn = chat_turn(e_, "我想做趋势突破");
  EXPECT_EQ(turn["llm_used"], true);
  EXPECT_EQ(turn["reply"], "市场假设已记录，接下来说说入场。");
  EXPECT_EQ(turn["knowledge_state"]["market_hypothesis"], "伦敦时段趋势突破延续");
  EXPECT_FALSE(turn["knowledge_state"].contains("entry_rule"));  // under 6 characters
  // One of the four dimensions is filled, 1 / 4 = 0.25; the entry rule that was too short does not
  // count.
  EXPECT_EQ(turn["completeness"], 0.25);
  // The thinking block must not be stored either, not just left out of the reply.
  EXPECT_EQ(testing::read_file(state_file(e_)).find("private reasoning"), std::string::npos);
  const Json sent = *base::parse_json(model_.requests().back().body);
  EXPECT_NE(sent["messages"][1]["content"].get<std::string>().find("用户最新消息：我想做趋势突破"), std::string::npos);

  // Risk constraints from a turn: 2% and 最多 2 单 raise no alert, 5% the high-risk one.
  struct Risk {
    const char* text;
    Json alerts;
  } risks[] = {{"单笔风险 2%，最多 2 单，伦敦时段", Json::array()},
               {"单笔风险 5%，最多 2 单，伦敦时段",
                Json::array({"当前单笔风险上限偏高，建议先降到 1% 附近，再进入 Paper 验证。"})}};
  // Both texts name the same position limit and session, so only the percentage can cause the
  // alert. Each turn replaces the risk constraints of the one before.
  for (const auto& r : risks) {
    model_answers(Json{{"knowledge_update", {{"risk_constraints", r.text}}}, {"reply", "好"}}.dump());
    const Json t = chat_turn(e_, r.text);
    EXPECT_EQ(t["knowledge_state"]["risk_constraints"], r.text);
    EXPECT_EQ(t["builder_insights"]["risk_alerts"], r.alerts) << r.text;
  }

  // A slow model: a waiting turn holds up neither another connection's ping
  // nor a second turn's acknowledgement; both turns land in the state.
  std::promise<void> release;
  // Several handler calls may wait at once, so each gets the shared future by copy. If an ASSERT
  // returns early, destroying the promise also makes the future ready, and no handler call stays
  // blocked.
  std::shared_future<void> released = release.get_future().share();
  model_.set_handler([released](const testing::RecordedRequest&) {
    released.wait();
    return testing::FakeResponse{
        200, Json{{"choices", Json::array({{{"message", {{"content", "{\"reply\": \"ok\"}"}}}}})}}.dump()};
  });
  WsClient a, b;
  ASSERT_EQ(a.open(e_.port(), "/ws/strategy-interactive"), 101);
  ASSERT_EQ(b.open(e_.port(), "/ws/strategy-interactive"), 101);
  a.send_text(Json{{"type", "user_message"}, {"content", "first from a"}}.dump());
  b.send_text(Json{{"type", "user_message"}, {"content", "second from b"}}.dump());
  // Both acknowledgements and the ping must arrive while the model is still held, so these checks
  // belong before the release.
  EXPECT_FALSE(next_frame(a, "ack").is_null());
  EXPECT_FALSE(next_frame(b, "ack").is_null());
  EXPECT_FALSE(next_frame(b, "ping").is_null());
  release.set_value();
  // The longer limit leaves room for two model calls of up to 20 s each, should the turns run one
  // after the other.
  EXPECT_FALSE(next_frame(a, "assistant_message", 60).is_null());
  EXPECT_FALSE(next_frame(b, "assistant_message", 60).is_null());
  std::vector<std::string> contents;
  const Json after = testing::read_json_file(state_file(e_));
  for (const Json& m : after["messages"]) contents.push_back(m["content"]);
  // Five turns so far, the trend idea, two risk texts and one from each socket, at two messages
  // each. Either socket may finish first, so the messages are searched for by content and not by
  // position.
  EXPECT_EQ(contents.size(), 10u) << after.dump();
  EXPECT_NE(std::find(contents.begin(), contents.end(), "first from a"), contents.end());
  EXPECT_NE(std::find(contents.begin(), contents.end(), "second from b"), contents.end());
  EXPECT_NE(std::find(contents.begin(), contents.end(), "我想做趋势突破"), contents.end());
  // Removes the blocking handler so that the fixed answers set through model_answers() apply
  // again.
  model_.set_handler(nullptr);

  // A damaged state file is moved aside before the next turn writes (the
  // conversation comes back from the workspace's copy).
  testing::write_file(state_file(e_), "{\"messages\": [broken");
  model_answers("{\"reply\": \"重新开始\"}");
  // The 10 messages from before the damage plus the 2 of this turn. A conversation started afresh
  // would have only 2.
  EXPECT_EQ(chat_turn(e_, "again")["messages"].size(), 12u);
  bool moved = false;
  // The new name carries a varying part after its prefix, so the folder is searched. The contents
  // must match the damaged text exactly: it is kept, not repaired or cut.
  for (const auto& entry : fs::directory_iterator(e_.app() / "config"))
    if (entry.path().filename().string().rfind("strategy_interactive_state.corrupt.", 0) == 0)
      moved = testing::read_file(entry.path()) == "{\"messages\": [broken";
  EXPECT_TRUE(moved);

  // Generation: three dimensions refused naming the fourth, four accepted.
  Json knowledge{{"market_hypothesis", "伦敦时段趋势突破延续"},
                 {"entry_rule", "突破前高且 EMA 多头排列入场"},
                 {"exit_rule", "固定止损 20 点，止盈 40 点"}};
  // Replaces the state file underneath the running engine, so the generate route has to work from
  // the file and not from a copy in memory.
  const auto write_state = [&](const Json& k, double completeness) {
    testing::write_file(state_file(e_), Json{{"conversation_id", "abc"},
                                             {"messages", Json::array()},
                                             {"knowledge_state", k},
                                             {"completeness", completeness}}
                                            .dump());
  };
  write_state(knowledge, 0.75);
  const Json refused = post(e_, "/api/strategy/interactive/generate", Json::object());
  EXPECT_EQ(refused["error"], "互动开发草稿尚未完成，请继续补全：risk_constraints");
  knowledge["risk_constraints"] = "单笔风险 1%，最多 2 单，伦敦时段";
  write_state(knowledge, 1.0);
  // An answer that cannot be parsed must not stop the generation; the complete knowledge is enough
  // for it to succeed.
  model_answers("not json");
  const Json gen = post(e_, "/api/strategy/interactive/generate", Json::object());
  ASSERT_EQ(gen["success"], true) << gen.dump();
  EXPECT_EQ(gen["strategy_id"], "custom_伦敦时段趋势突破延续");
  const Json row = testing::read_json_file(
      e_.app() / "config" / "unified_strategy_state.json")["strategies"][gen["strategy_id"].get<std::string>()];
  // Generating does not approve anything: the new strategy is stored under the returned id and
  // waits for its review.
  EXPECT_EQ(row["review_status"], "pending");
  EXPECT_EQ(get(e_, "/api/strategy/custom/state")["draft"]["workflowMeta"]["callLogs"][2]["stage"],
            "interactive_generate_handoff");
  EXPECT_EQ(e_.stop(), 0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
