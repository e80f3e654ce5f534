// The built executable's dashboard over loopback: custom strategy drafts
// optimised, evaluated and generated into market rows waiting for review,
// with no model bound to the developer role and with a fake OpenAI-style
// provider on 127.0.0.1 bound to it; article imports from a local page.
#include <gtest/gtest.h>

#include <regex>

#include "base/json.hpp"
#include "support/engine_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/socket_clients.hpp"
#include "support/test_support.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::EngineProcess;

// Written into the provider store by SetUp and searched for in the engine's files at the end of
// the model test. The text is distinctive, so a hit means the key was copied.
constexpr const char* kKey = "sk-custom-draft-0123456789abcdef";

// Refusals also arrive with status 200 and say so in the body, so any other status is a failure
// here. EXPECT is used because a function returning a value can't hold an ASSERT. A body that
// doesn't parse becomes a null Json, and the caller's own checks then fail.
Json post(const EngineProcess& e, const std::string& path, const Json& body) {
  const auto reply = testing::http_call(e.port(), "POST", path, "Content-Type: application/json\r\n", body.dump());
  EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
  return base::parse_json(reply.body).value_or(Json());
}
// Same contract as post: status 200 is expected, and an unparsable body comes back as a null Json.
Json get(const EngineProcess& e, const std::string& path) {
  const auto reply = testing::http_call(e.port(), "GET", path);
  EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
  return base::parse_json(reply.body).value_or(Json());
}

// n counts units, not bytes: a one-letter unit gives n bytes, while a Chinese character in UTF-8
// gives three times as many.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}
// 600 characters naming a stop loss.
std::string risky_document() { return "趋势突破，止损 20 点。" + repeat("x", 588); }

// The model is named as provider and model id joined by a slash, for example "fakeai/dev". Both
// parts must match an entry in llm_providers.json. Call it before start(), as SetUp does.
void bind_developer(const EngineProcess& e, const std::string& model) {
  testing::write_file(e.app() / "config" / "agent_models.json",
                      Json::array({{{"role", "AI 策略开发师"}, {"model", model}}}).dump(2));
}

// The developer role as a persona without a model: nothing is bound.
void unbind_developer(const EngineProcess& e) {
  // The role name has to be the same text that bind_developer uses, since the two helpers describe
  // the same role with and without a model.
  testing::write_file(e.app() / "config" / "personas" / "developer.json", Json{{"role", "AI 策略开发师"}}.dump());
}

// The return type must stay void for ASSERT_TRUE to compile. A failed ASSERT leaves this helper
// only, so the calling test goes on. The engine's stderr log is printed as the reason.
void start(EngineProcess& e) {
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
}

// One engine serves the whole test, and later steps build on earlier ones: the optimised draft is
// reused by a generate call, and the first generated strategy is what the later name collides
// with.
TEST(CustomDraftsProcess, RuleBasedDraftsAndGeneration) {
  EngineProcess e;
  unbind_developer(e);
  // A history already at its limit.
  Json history = Json::array();
  // Thirty old entries fill the history, so a further entry has to push one out. The size checks
  // below would pass by accident with a shorter list.
  for (int i = 0; i < 30; ++i) history.push_back(Json{{"strategy_id", "old_" + std::to_string(i)}, {"name", "old"}});
  // The display name "Gold Trend" is seeded for the later "GOLD trend" case, which must be refused
  // as a duplicate although the letter case differs.
  testing::write_file(
      e.app() / "config" / "unified_strategy_state.json",
      Json{{"schema_version", 1},
           {"strategies", {{"gold_trend", {{"display_name", "Gold Trend"}, {"lifecycle_stage", "marketplace"}}}}},
           {"instances", Json::object()},
           {"custom_workspace", {{"generatedHistory", history}}}}
          .dump());
  // The state, history and persona files are written before the launch, so the engine starts from
  // them.
  start(e);

  // Optimise refuses 11 characters after trimming; evaluate takes them.
  const Json shortopt = post(e, "/api/strategy/custom/optimize", {{"name", "n"}, {"document", "  12345678901  "}});
  EXPECT_EQ(shortopt["success"], false);
  EXPECT_EQ(shortopt["error"], "策略文档过短，请补充市场假设、入场、出场和风控约束");
  // The same text that optimise refused. A short document is not an error for evaluate; it shows
  // in the verdict instead.
  const Json shorteval = post(e, "/api/strategy/custom/evaluate", {{"name", "n"}, {"document", "  12345678901  "}});
  EXPECT_EQ(shorteval["success"], true) << shorteval.dump();
  EXPECT_EQ(shorteval["evaluation"]["verdict"], "needs_improve");

  // Without a model: both optimise calls made, the rule-based draft answers.
  const Json opt = post(e, "/api/strategy/custom/optimize", {{"name", " 金策略 "}, {"document", risky_document()}});
  // The request's name had a space on each side; the draft carries it trimmed.
  EXPECT_EQ(opt["optimized"]["strategy_name"], "金策略");
  EXPECT_EQ(opt["optimized"]["entry_rule"], "signal_confirmed_and_spread_safe");
  // A missing model doesn't fail the request. The llm record says that no model was used and why,
  // and the call log classes it as "fallback", which differs from the "response_format" given when
  // a model answers unusably.
  EXPECT_EQ(opt["llm"]["used"], false);
  EXPECT_NE(opt["llm"]["degraded_reason"].get<std::string>().find("No model assigned"), std::string::npos);
  EXPECT_EQ(opt["callLog"]["stage"], "optimize");
  EXPECT_EQ(opt["callLog"]["failureClass"], "fallback");
  EXPECT_EQ(opt["strategySpec"]["spec_version"], 1);

  struct EvalCase {
    std::string document;
    // Compared with score.robustness in the answer.
    long long completeness_score;
    const char* exposure;
    const char* verdict;
  } evals[] = {{risky_document(), 90, "normal", "pass"}, {repeat("y", 200), 40, "high", "needs_improve"}};
  // With no model bound, the rules alone decide. The text with a stop loss gets 90, normal
  // exposure and a pass; 200 letters without one get 40, high exposure and needs_improve.
  for (const auto& c : evals) {
    const Json ev = post(e, "/api/strategy/custom/evaluate", {{"name", "n"}, {"document", c.document}});
    EXPECT_EQ(ev["evaluation"]["score"]["robustness"], c.completeness_score);
    EXPECT_EQ(ev["evaluation"]["riskExposure"], c.exposure);
    EXPECT_EQ(ev["evaluation"]["verdict"], c.verdict);
    EXPECT_EQ(ev["callLog"]["stage"], "evaluate");
  }

  // Generation: the slug keeps every script's letters.
  const Json gen = post(e, "/api/strategy/custom/generate", {{"name", "均线 突破!"}, {"document", risky_document()}});
  // Fatal on failure, because the checks that follow look up the generated id in several files.
  ASSERT_EQ(gen["success"], true) << gen.dump();
  // The space becomes an underscore and the exclamation mark is dropped, so "均线 突破!" gives
  // "custom_均线_突破".
  EXPECT_EQ(gen["strategy_id"], "custom_均线_突破");
  EXPECT_EQ(gen["marketplaceStage"], "marketplace");
  EXPECT_EQ(gen["artifactType"], "template");
  // Read from disk rather than through a route: the strategy row and the review board are separate
  // files, and both must show the new strategy as pending.
  const Json unified = testing::read_json_file(e.app() / "config" / "unified_strategy_state.json");
  const Json& row = unified["strategies"]["custom_均线_突破"];
  EXPECT_EQ(row["lifecycle_stage"], "marketplace");
  EXPECT_EQ(row["review_status"], "pending");
  const Json board = testing::read_json_file(e.app() / "logs" / "strategy_review_board.json");
  EXPECT_EQ(board["queue"]["custom_均线_突破"]["status"], "pending");
  Json state = get(e, "/api/strategy/custom/state");
  // Thirty seeded entries plus the new one are cut back to thirty. The new one stands at index 0,
  // so the list runs newest first and loses entries at its old end.
  ASSERT_EQ(state["generatedHistory"].size(), 30u);
  EXPECT_EQ(state["generatedHistory"][0]["strategy_id"], "custom_均线_突破");
  EXPECT_EQ(state["generatedHistory"][0]["review_status"], "pending");
  EXPECT_EQ(state["draft"]["workflowMeta"]["callLogs"][0]["stage"], "generate");

  // Covers both stamped forms: the taken slug followed by an underscore and digits, and bare
  // digits after "custom_" when the name leaves no letters. regex_match needs the whole id to fit,
  // so the unstamped "custom_均线_突破" doesn't pass.
  const std::regex stamped(R"(custom_(均线_突破_)?\d{9,})");
  struct GenCase {
    const char* name;
    bool with_optimized;
    // nullptr means that generation must succeed with a stamped id.
    const char* error;
  } gens[] = {
      {"均线 突破?", false, nullptr},  // the slug is taken: epoch seconds appended
      {"!!", true, nullptr},           // no letter: epoch seconds
      {"GOLD trend", false, "同名策略已存在，请更换策略名称"},
      {"x", false, "策略名称至少 2 个字符"},
  };
  // The order matters. "均线 突破?" collides because it reduces to the same slug as the strategy
  // generated above. "!!" must stay the last success, since the draft checks after the loop look
  // for it.
  for (const auto& c : gens) {
    Json body{{"name", c.name}, {"document", risky_document()}};
    // Sending an optimised draft along means generate has no optimiser result of its own to
    // record, which the optimizeLlm check below relies on.
    if (c.with_optimized) body["optimized"] = opt["optimized"];
    const Json g = post(e, "/api/strategy/custom/generate", body);
    if (c.error) {
      EXPECT_EQ(g["error"], c.error) << c.name;
      continue;
    }
    ASSERT_EQ(g["success"], true) << g.dump();
    EXPECT_TRUE(std::regex_match(g["strategy_id"].get<std::string>(), stamped)) << g["strategy_id"];
  }
  state = get(e, "/api/strategy/custom/state");
  // Two more strategies were generated in the loop, and the history still holds thirty.
  EXPECT_EQ(state["generatedHistory"].size(), 30u);
  // The last generate carried an optimised draft: no optimiser record.
  EXPECT_EQ(state["draft"]["workflowMeta"]["optimizeLlm"], Json::object());
  // The two refused names came after "!!", so this also shows that a refused generate leaves the
  // stored draft alone.
  EXPECT_EQ(state["draft"]["name"], "!!");
  // The document has no stop loss, like the 200-letter case that evaluated to needs_improve.
  // Generate evaluates first and stops there, although the name itself is acceptable.
  const Json refused = post(e, "/api/strategy/custom/generate", {{"name", "弱策略"}, {"document", repeat("z", 200)}});
  EXPECT_EQ(refused["error"], "评估未通过，请先补充风控约束并通过 AI 评估");
}

// Starts the engine with the developer role bound to a fake provider and with a second fake server
// for article pages. A test changes the model's next answers through model_answers while the
// engine runs.
class ArticleAndModel : public ::testing::Test {
 protected:
  // Everything the engine needs is prepared first and start_ comes last, because a process gets
  // its environment when it is launched.
  void SetUp() override {
    // The base URL ends in "/v1" and the client adds the rest, which leads to the
    // "/v1/chat/completions" path that model_answers serves.
    testing::write_file(e_.app() / "config" / "llm_providers.json",
                        Json{{"providers",
                              {{"fakeai",
                                {{"baseUrl", model_.base_url() + "/v1"},
                                 {"api", "openai-completions"},
                                 {"apiKey", kKey},
                                 {"models", Json::array({{{"id", "dev"}}})}}}}}}
                            .dump(2));
    bind_developer(e_, "fakeai/dev");
    pages_.set_response("/gold", {200, kPage, "text/html; charset=utf-8"});
    // The article server is on loopback, which imports reach only when allowed.
    e_.env()["PMR_ARTICLE_IMPORT_ALLOW_NETWORKS"] = "127.0.0.1/32";
    // Must stay last: the provider file, the binding and the environment entry above are meant for
    // this launch.
    start(e_);
  }
  // Wraps the text as the assistant's message in a chat completion reply. The reply stays in place
  // until the next call, so an operation that asks the model twice gets the same text both times.
  void model_answers(const std::string& text) {
    model_.set_response(
        "/v1/chat/completions",
        {200, Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}}.dump()});
  }
  // Served under the allowed path and also as the target of the refused redirect. That target is
  // therefore a page that would import well, and its content can't be the reason for the refusal.
  static constexpr const char* kPage =
      "<html><head><title>Gold rises as the dollar weakens</title></head><body><article>"
      "<p>Gold rises as the dollar weakens and yields fall after the data release today, with risk appetite low.</p>"
      "<p>Analysts expect the Fed to deliver rate cuts soon, supporting bullion prices into the next session.</p>"
      "</article></body></html>";
  EngineProcess e_;
  testing::FakeHttpServer model_;
  testing::FakeHttpServer pages_;
};

// The steps share one engine and one stored draft, so their order counts: what is saved first must
// survive the refused imports, then the accepted import replaces it and is generated.
TEST_F(ArticleAndModel, ModelAnswersOverlayTheDraftAndImportsPublish) {
  // The same answer in two wrappings, a code fence and surrounding prose. Both must be cut down to
  // the JSON object inside. The object also holds a field of the wrong type, and the fenced one an
  // unknown field.
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"fenced",
       "```json\n{\"strategy_name\": \"Model Gold\", \"entry_rule\": \"EMA cross\", \"params\": {\"timeframe\": "
       "\"H1\"}, \"risk_constraints\": \"tight\", \"extra\": 1}\n```"},
      {"prose",
       "Here it is: {\"strategy_name\": \"Model Gold\", \"entry_rule\": \"EMA cross\", \"params\": {\"timeframe\": "
       "\"H1\"}, \"risk_constraints\": \"tight\"} Hope it helps."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_answers(c.answer);
    const Json opt = post(e_, "/api/strategy/custom/optimize", {{"name", "Gold"}, {"document", risky_document()}});
    EXPECT_EQ(opt["llm"]["used"], true);
    EXPECT_EQ(opt["llm"]["model"], "fakeai/dev");
    EXPECT_EQ(opt["optimized"]["strategy_name"], "Model Gold");
    EXPECT_EQ(opt["optimized"]["entry_rule"], "EMA cross");
    // The model gave no exit rule, so the rule-based one remains. Fields are laid over the draft
    // one at a time.
    EXPECT_EQ(opt["optimized"]["exit_rule"], "exit_optimizer_or_sl_tp");
    // Exactly the model's object: nothing from the rule-based draft is mixed into params.
    EXPECT_EQ(opt["optimized"]["params"], (Json{{"timeframe", "H1"}}));
    // The model sent the string "tight" where an object belongs. It is passed over, and the
    // rule-based limits stay.
    EXPECT_EQ(opt["optimized"]["risk_constraints"]["max_open_positions"], 1);
    EXPECT_FALSE(opt["optimized"].contains("extra"));
    EXPECT_EQ(opt["callLog"]["failureClass"], "");
  }
  // An answer without an object: the narrower second call follows, and the
  // record names the first call's unparsable answer.
  model_answers("I would rather chat.");
  // Forgets the requests of the cases above, so the count of two belongs to this one optimise
  // call.
  model_.clear_requests();
  const Json prose = post(e_, "/api/strategy/custom/optimize", {{"name", "Gold"}, {"document", risky_document()}});
  EXPECT_EQ(model_.count("/v1/chat/completions"), 2u);
  EXPECT_EQ(prose["llm"]["degraded_reason"], "llm_invalid_json");
  EXPECT_EQ(prose["callLog"]["failureClass"], "response_format");
  // After both calls fail to give an object, the draft is rule-based again and takes its name from
  // the request.
  EXPECT_EQ(prose["optimized"]["strategy_name"], "Gold");

  model_answers(
      "{\"score\": {\"executability\": 88, \"robustness\": 81, \"risk_control\": 90}, \"verdict\": \"pass\", "
      "\"riskExposure\": \"Normal\"}");
  // Thirty letters without a stop loss would not pass by the rules, as the other test shows for
  // 200, so these scores can only come from the model.
  const Json ev = post(e_, "/api/strategy/custom/evaluate", {{"name", "Gold"}, {"document", repeat("y", 30)}});
  EXPECT_EQ(ev["evaluation"]["score"]["executability"], 88);
  // The model's spelling is kept. The rules write "normal" in lower case, which tells the two
  // sources apart.
  EXPECT_EQ(ev["evaluation"]["riskExposure"], "Normal");
  // The answer had no advice, so a standard text fills the gap.
  EXPECT_EQ(ev["evaluation"]["advice"], "建议补充风控阈值与出场边界后再生成策略");

  // Save stores the draft as given; imports: a refused scheme or no address
  // leaves it, a local page becomes it.
  const Json saved =
      post(e_, "/api/strategy/custom/save", {{"name", "Saved"}, {"document", "doc"}, {"compile_target", "PLUGIN"}});
  EXPECT_EQ(saved["saveState"], "saved");
  // The target was sent as "PLUGIN" and is stored in lower case.
  EXPECT_EQ(get(e_, "/api/strategy/custom/state")["draft"]["compileTarget"], "plugin");
  // Blank entries don't count as addresses, so this list of two is treated as empty.
  EXPECT_EQ(post(e_, "/api/strategy/custom/import-urls", {{"urls", {" ", ""}}})["error"], "请先提供至少一个文章链接");
  // A full copy of the draft, compared after each group of refused imports to catch a change in
  // any field.
  const Json before = get(e_, "/api/strategy/custom/state")["draft"];
  const Json ftp = post(e_, "/api/strategy/custom/import-url", {{"url", "ftp://127.0.0.1/gold"}});
  EXPECT_EQ(ftp["success"], false);
  EXPECT_EQ(ftp["error"], "仅支持 http/https 链接");
  EXPECT_EQ(get(e_, "/api/strategy/custom/state")["draft"], before);
  // An internal address, directly or through a redirect from an allowed
  // page, is refused with the reason and fetches nothing.
  pages_.set_response("/secret", {200, kPage, "text/html; charset=utf-8"});
  // The page that redirects is on the one address the setting allows. Its target is a different
  // loopback address, outside that /32 range, so permission for the first hop must not carry over
  // to the second.
  pages_.set_response("/hop", {302, "", "text/html",
                               {{"Location", "http://127.0.0.2:" + std::to_string(pages_.port()) + "/secret"}}});
  struct Refusal {
    std::string url;
    // Names the address that was refused. For the redirect that is the target, not the address in
    // the request.
    const char* reason;
  } refusals[] = {
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254 is a link-local address"},
      {pages_.base_url() + "/hop", "127.0.0.2 is a loopback address"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.url);
    const Json refused = post(e_, "/api/strategy/custom/import-url", {{"url", r.url}});
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["error"], std::string("文章链接地址不允许访问: destination refused: ") + r.reason);
  }
  // The check happens before a request goes to the redirect's target, so the server never sees
  // this path asked for.
  EXPECT_EQ(pages_.count("/secret"), 0u);
  EXPECT_EQ(get(e_, "/api/strategy/custom/state")["draft"], before);

  // From here the model's answers are unusable, so the import has to succeed on the rule-based
  // draft.
  model_answers("not json");
  const Json imported =
      post(e_, "/api/strategy/custom/import-url", {{"url", pages_.base_url() + "/gold"}, {"name", "Fed Cut Gold"}});
  ASSERT_EQ(imported["success"], true) << imported.dump();
  EXPECT_EQ(imported["message"], "文章已导入为策略草稿");
  EXPECT_EQ(imported["callLog"]["stage"], "import_url");
  const Json draft = get(e_, "/api/strategy/custom/state")["draft"];
  EXPECT_EQ(draft["name"], "Fed Cut Gold");
  // Call logs run newest first: the import was logged, then the evaluation that followed it. The
  // response above still reports the import_url stage as its own.
  EXPECT_EQ(draft["workflowMeta"]["callLogs"][0]["stage"], "evaluate");
  EXPECT_EQ(draft["workflowMeta"]["callLogs"][1]["stage"], "import_url");

  // Enough to let generate pass its evaluation: only the verdict is given, without scores.
  model_answers("{\"verdict\": \"pass\"}");
  // Sends the stored draft's own fields back, including its optimised part, so the imported draft
  // is what gets generated.
  const Json gen = post(e_, "/api/strategy/custom/generate",
                        {{"name", draft["name"]},
                         {"document", draft["document"]},
                         {"optimized", draft["optimized"]},
                         {"compile_target", "plugin"}});
  ASSERT_EQ(gen["success"], true) << gen.dump();
  EXPECT_EQ(gen["artifactType"], "plugin");
  const std::string sid = gen["strategy_id"];
  // Letters are lowered and spaces become underscores: "Fed Cut Gold" gives "custom_fed_cut_gold".
  EXPECT_EQ(sid, "custom_fed_cut_gold");
  EXPECT_EQ(testing::read_json_file(e_.app() / "logs" / "strategy_review_board.json")["queue"][sid]["status"],
            "pending");
  // For a plugin the answer points to a file, and that file must really have been written.
  EXPECT_TRUE(fs::exists(gen["artifactRef"]["file_path"].get<std::string>())) << gen.dump();

  // The provider's key stays in the provider store.
  std::vector<fs::path> leaks;
  // Walks the engine's whole root after all operations have run, so logs, state files and
  // generated artefacts are searched too.
  for (const auto& entry : fs::recursive_directory_iterator(e_.root())) {
    // The provider store is the one place where the key belongs. Entries that aren't regular files
    // have no content to read.
    if (!entry.is_regular_file() || entry.path() == e_.app() / "config" / "llm_providers.json") continue;
    if (testing::read_file(entry.path()).find(kKey) != std::string::npos) leaks.push_back(entry.path());
  }
  // The streamed part runs only when the check fails, that is, when the list has an entry, so
  // front() isn't called on an empty vector.
  EXPECT_TRUE(leaks.empty()) << leaks.front();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
