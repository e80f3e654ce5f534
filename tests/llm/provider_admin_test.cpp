// Provider administration and its route handlers over temporary folders and
// fake providers.
#include "llm/provider_admin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/file_io.hpp"
#include "llm/gateway_fixture.hpp"

namespace pelmora::llm {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The mask drops the file-type bits and leaves the permissions. The struct starts zeroed, so a
// path that cannot be read yields 0 and fails a comparison with 0600 instead of returning garbage.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class ProviderAdmin : public GatewayFixture {
 protected:
  Json provider_view(const std::string& name) {
    for (const Json& v : list_providers()["providers"])
      if (v["name"] == name) return v;
    return Json();
  }
  // Runs one request through the route handler without a server. An unrouted path is reported here
  // and then answered with status 0, so the caller's own checks fail plainly instead of
  // dereferencing an empty optional.
  ProviderRouteAnswer route(const std::string& method, const std::string& path, const std::string& body = "") {
    auto answer = handle_provider_route({method, path, body});
    EXPECT_TRUE(answer.has_value()) << method << " " << path;
    return answer.value_or(ProviderRouteAnswer{0, Json()});
  }
};

// The name fakeai is placed in all three sources to show how they combine: the system record wins
// over the legacy one, and the custom record is laid over the system one field by field. The
// legacy baseUrl "shadowed" must therefore not show up.
TEST_F(ProviderAdmin, ListsSystemLegacyAndCustomProvidersWithMaskedKeys) {
  testing::write_file(home() / ".openclaw/openclaw.json",
                      R"({"models": {"providers": {"fakeai": {"baseUrl": "shadowed"}, "legacy": {"apiKey": "legacy-key-123456"}}}})");
  testing::write_file(config() / "custom_providers.json",
                      R"({"providers": {"fakeai": {"baseUrl": "http://over", "apiKey": ""}, "mine": {"baseUrl": "http://m"}}})");
  const Json views = list_providers()["providers"];
  std::vector<std::string> names;
  for (const Json& v : views) names.push_back(v["name"]);
  // The order is system providers, then legacy, then custom, with a name listed once at its first
  // source. The indexes used below rely on it.
  EXPECT_EQ(names, (std::vector<std::string>{"fakeai", "fakeclaude", "legacy", "mine"}));
  const Json fakeai = views[0];
  EXPECT_EQ(fakeai["baseUrl"], "http://over");
  // The override's apiKey is blank, so the system key stays in force: a blank field does not
  // replace a filled one.
  EXPECT_EQ(fakeai["apiKey"], mask_key(kOpenAiKey));
  EXPECT_EQ(fakeai["hasKey"], true);
  EXPECT_EQ(fakeai["hasOverride"], true);
  // A system name that also stands in the custom file is an override, not a custom provider; only
  // "mine", unknown to the other sources, is marked custom.
  EXPECT_EQ(fakeai["custom"], false);
  // The mask keeps the first and last four characters, so legacy-key-123456 shows as lega****3456.
  EXPECT_EQ(views[2]["apiKey"], "lega****3456");
  EXPECT_EQ(views[3]["custom"], true);
  EXPECT_EQ(views[3]["hasKey"], false);
  // Searches the whole answer for the raw key, so a leak through any field is caught, not just
  // through apiKey.
  EXPECT_EQ(list_providers().dump().find(kOpenAiKey), std::string::npos);
}

// A save goes to the system file if it knows the name, otherwise to the legacy file, otherwise to
// the custom file, which also takes new names. The cases run in order on the same files, so the
// final checks on fakeai see the result of the second case.
TEST_F(ProviderAdmin, SaveUpdatesTheFirstSourceThatKnowsTheName) {
  testing::write_file(home() / ".openclaw/openclaw.json",
                      R"({"gateway": 1, "models": {"providers": {"legacy": {"baseUrl": "u", "api": "anthropic-messages"}}}})");
  struct Case {
    const char* name;
    const char* url;
    const char* api;
    const char* key;
    const char* stored_url;
    const char* file;
  } cases[] = {
      {"fakeai", "http://a/", "openai-completions", "new-key-123456789", "http://a/v1", "llm_providers.json"},
      {"fakeai", "http://a/v1", "openai-responses", "", "http://a/v1", "llm_providers.json"},
      {"legacy", "http://l//", "anthropic-messages", "l-key-123456789", "http://l", "openclaw.json"},
      {"mine", "http://m", "openai-completions", "m-key-123456789", "http://m/v1", "custom_providers.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.url);
    const Json answer = save_provider(c.name, c.url, c.api, c.key, Json::array());
    EXPECT_EQ(answer, Json({{"success", true}, {"message", std::string("供应商 '") + c.name + "' 已保存"}}));
    const fs::path file = std::string(c.file) == "openclaw.json" ? home() / ".openclaw/openclaw.json" : config() / c.file;
    // Not const on purpose: operator[] on a missing key then yields null, and the comparison below
    // reports it as an ordinary mismatch.
    Json doc = testing::read_json_file(file);
    const Json record = std::string(c.file) == "openclaw.json" ? doc["models"]["providers"][c.name] : doc["providers"][c.name];
    EXPECT_EQ(record["baseUrl"], c.stored_url);
    // The second case passes an empty key and expects an empty key back: unlike the empty model
    // list, a blank key on save does overwrite.
    EXPECT_EQ(record["apiKey"], c.key);
    EXPECT_EQ(mode_of(file), 0600u);
  }
  // The system record keeps its api and its models when none are given.
  const Json fakeai = read_config("llm_providers.json")["providers"]["fakeai"];
  // The second case asked for openai-responses, yet the system record still has its first api;
  // only address and key are taken from a save.
  EXPECT_EQ(fakeai["api"], "openai-completions");
  EXPECT_EQ(fakeai["models"], Json::parse(R"([{"id": "m1"}])"));
  // The legacy file holds more than providers, so a save has to write its other top-level entries
  // back untouched.
  EXPECT_EQ(testing::read_json_file(home() / ".openclaw/openclaw.json")["gateway"], 1);
  EXPECT_EQ(read_config("custom_providers.json")["providers"]["mine"],
            Json::parse(R"({"baseUrl": "http://m/v1", "api": "openai-completions", "apiKey": "m-key-123456789", "models": []})"));
  // The audit line records the normalised address, not the one passed in.
  EXPECT_TRUE(logs_.contains("[AUDIT] SAVE | target=fakeai | detail=system provider, api=openai-completions, url=http://a/v1"));
  EXPECT_TRUE(logs_.contains("[AUDIT] SAVE | target=legacy | detail=legacy openclaw provider, api=anthropic-messages"));
  // Checked against every captured line, because the key must stay out of ordinary logging as well
  // as out of the audit entries.
  for (const auto& l : logs_.lines()) EXPECT_EQ(l.find("new-key-123456789"), std::string::npos) << l;

  // Refused before anything is stored: an empty name, and an api that is not supported.
  struct Refusal {
    const char *name, *url, *api, *error;
  } refusals[] = {{"", "u", "openai-completions", "name, baseUrl, api required"},
                  {"x", "u", "grpc", "Unsupported API: grpc"}};
  for (const auto& r : refusals)
    EXPECT_EQ(save_provider(r.name, r.url, r.api, "", Json::array()), Json({{"success", false}, {"error", r.error}}));
}

// Two saves are needed, since the second one makes the backup of what the first one wrote. Between
// them the file is opened up to 0644, so the test shows that neither the new file nor the backup
// inherits the looser mode.
TEST_F(ProviderAdmin, CustomProviderFileAndItsBackupStayOwnerOnly) {
  save_provider("mine", "http://m", "openai-completions", "m-key-1", Json::array());
  ::chmod((config() / "custom_providers.json").c_str(), 0644);
  save_provider("mine", "http://m", "openai-completions", "m-key-2", Json::array());
  EXPECT_EQ(mode_of(config() / "custom_providers.json"), 0600u);
  EXPECT_EQ(mode_of(config() / "custom_providers.json.bak"), 0600u);
  // The backup holds the content from before the second save, a full key included, which is why
  // its mode matters as much as the file's.
  EXPECT_EQ(testing::read_json_file(config() / "custom_providers.json.bak")["providers"]["mine"]["apiKey"], "m-key-1");
}

TEST_F(ProviderAdmin, SaveWhoseWriteFailsAnswersTheErrorAndKeepsTheFile) {
  const std::string before = testing::read_file(config() / "llm_providers.json");
  // The hook makes the rename step of the atomic write report EIO, so the new content never takes
  // the target's place.
  base::set_atomic_rename_hook([](const fs::path&, const fs::path&) { return EIO; });
  const Json answer = save_provider("fakeai", "http://a", "openai-completions", "other-key-123456789", Json::array());
  const Json custom = save_provider("mine", "http://m", "openai-completions", "m-key-123456789", Json::array());
  // The hook is global to the process, so it is removed before the checks; later file writes would
  // otherwise fail too.
  base::set_atomic_rename_hook(nullptr);
  EXPECT_EQ(answer["success"], false);
  // rfind with position 0 tests for a prefix; the system's own error text follows it and is left
  // open.
  EXPECT_EQ(answer["error"].get<std::string>().rfind("Failed to save system provider 'fakeai': ", 0), 0u) << answer;
  EXPECT_EQ(custom["success"], false);
  EXPECT_EQ(testing::read_file(config() / "llm_providers.json"), before);
  // A first save that fails must not leave an empty or partial custom file behind.
  EXPECT_FALSE(fs::exists(config() / "custom_providers.json"));
}

// Deleting means two things: a custom record is removed entirely, while a system record stays with
// its models and loses just its key. As fakeai is in both files, both happen in one call and the
// message names both sources.
TEST_F(ProviderAdmin, DeleteClearsSystemKeysAndRemovesCustomRecords) {
  testing::write_file(config() / "custom_providers.json", R"({"providers": {"fakeai": {"baseUrl": "x"}, "mine": {}}})");
  EXPECT_EQ(delete_provider("fakeai"),
            Json({{"success", true}, {"message", "已清除 'fakeai' (来源: custom_providers, llm_providers)"}}));
  const Json fakeai = read_config("llm_providers.json")["providers"]["fakeai"];
  EXPECT_EQ(fakeai["apiKey"], "");
  EXPECT_EQ(fakeai["models"], Json::parse(R"([{"id": "m1"}])"));
  EXPECT_EQ(read_config("custom_providers.json")["providers"], Json::parse(R"({"mine": {}})"));
  EXPECT_EQ(delete_provider("ghost"), Json({{"success", false}, {"error", "供应商 'ghost' 不存在"}}));
  EXPECT_TRUE(logs_.contains("[AUDIT] DELETE | target=fakeai | detail=cleared from: custom_providers, llm_providers"));
}

// After a save, every offered model gets an _available_ binding, fakeclaude's as well as those of
// the provider just saved. Bindings are emptied first so that the list holds nothing else.
TEST_F(ProviderAdmin, ModelSyncRunsAfterASaveAndNotAfterADelete) {
  write_bindings(Json::array());
  save_provider("fakeai", openai_.base_url(), "openai-completions", kOpenAiKey,
                Json::parse(R"([{"id": "m1"}, {"id": "m2"}])"));
  std::vector<std::string> roles;
  for (const Json& b : read_config("agent_models.json")) roles.push_back(b["role"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"_available_fakeai_m1", "_available_fakeai_m2", "_available_fakeclaude_c1"}));
  // Emptied again so that a sync would show: fakeclaude still has a key and a model, so its entry
  // would come back if a delete ran the sync.
  write_bindings(Json::array());
  delete_provider("fakeai");
  EXPECT_EQ(read_config("agent_models.json"), Json::array());
}

TEST_F(ProviderAdmin, BindingSaveValidatesAgainstTheOfferedModels) {
  Json providers = default_providers();
  // Three forms of model entry: an id that already has a slash is offered as it stands, a blank
  // one is dropped, and a bare string gets the provider's name in front, giving slashy/bare.
  providers["providers"]["slashy"] = Json::parse(R"({"models": [{"id": "org/model"}, " ", "bare"]})");
  write_providers(providers);
  EXPECT_EQ(read_allowed_models(),
            (std::vector<std::string>{"fakeai/m1", "fakeclaude/c1", "org/model", "slashy/bare"}));

  // The list of valid models is sent only when the provider is known. A model name without a slash
  // gets a default provider prefix before the lookup, which is why the error names a longer string
  // than the request did.
  struct Case {
    const char* name;
    Json agents;
    Json answer;
  } cases[] = {
      {"unknown model of a known provider", Json::parse(R"([{"role": "r", "model": "fakeai/m9"}])"),
       Json::parse(R"({"success": false, "error": "模型 'm9' 不在供应商 'fakeai' 的模型列表中", "valid_models": ["fakeai/m1"]})")},
      {"unknown provider, prefixed with deepseek", Json::parse(R"([{"role": "r", "model": "deepseek-chat"}])"),
       Json::parse(R"({"success": false, "error": "模型 'deepseek/deepseek-chat' 不在系统允许列表中（供应商不存在或模型无效）"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as raw text, so even a rewrite with equal content but other formatting would count
    // as a change.
    const std::string before = testing::read_file(config() / "agent_models.json");
    EXPECT_EQ(save_agent_models(c.agents), c.answer);
    EXPECT_EQ(testing::read_file(config() / "agent_models.json"), before);
  }
  // Shows the clean-up on save: the role is trimmed, a null max_tokens and an empty description
  // are left out, and a missing status becomes "ready" while a given one is kept.
  EXPECT_EQ(save_agent_models(Json::parse(R"([{"role": " 趋势分析师 ", "model": "fakeai/m1", "temperature": 0.1,
      "max_tokens": null, "description": ""}, {"role": "x", "model": "org/model", "status": "paused"}])")),
            Json({{"success", true}, {"message", "模型配置已保存"}}));
  EXPECT_EQ(read_config("agent_models.json"), Json::parse(R"([
      {"role": "趋势分析师", "model": "fakeai/m1", "status": "ready", "temperature": 0.1},
      {"role": "x", "model": "org/model", "status": "paused"}])"));
  EXPECT_TRUE(logs_.contains("[AUDIT] AGENT_MODELS | target=agent_models.json | detail=2 roles saved"));

  // With no model offered anywhere, any model is taken.
  write_providers(Json::parse(R"({"providers": {}})"));
  EXPECT_EQ(save_agent_models(Json::parse(R"([{"role": "r", "model": "deepseek-chat"}])"))["success"], true);
  // The default prefix is still added when there is no list to check against.
  EXPECT_EQ(read_config("agent_models.json")[0]["model"], "deepseek/deepseek-chat");
}

// The probe sends two requests, a model listing and then a one-message chat, and judges by the
// second. The table pairs the chat reply with the exact answer; the first row also shows the
// model's text cut to 50 characters, and the second that an empty reply still passes.
TEST_F(ProviderAdmin, LiveProbeAnswers) {
  // The 401 reply echoes this key, so the expected detail contains its masked form: error text
  // from a provider is masked before it is passed on.
  const std::string key = "probe-key-0123456789";
  const auto probe = [&](const std::string& api, const std::string& url) {
    return test_provider(Json{{"baseUrl", url}, {"apiKey", key}, {"api", api}, {"models", Json::parse(R"([{"id": "m1"}])")}});
  };
  struct Case {
    const char* name;
    const char* api;
    testing::FakeResponse reply;
    Json want;
  } cases[] = {
      {"openai passes", "openai-completions", openai_reply("Hello there, this is a model answering a probe of yours!"),
       Json({{"success", true}, {"message", "推理测试通过 ✅ 模型回复: Hello there, this is a model answering a probe of "}, {"models_ok", true}})},
      {"anthropic passes silently", "anthropic-messages", anthropic_reply(""),
       Json({{"success", true}, {"message", "推理测试通过 ✅ "}, {"models_ok", true}})},
      {"401", "openai-completions", {401, "no " + key},
       Json({{"success", false}, {"error", "认证失败 (401)：API Key 无效或已过期"}, {"detail", "no " + mask_key(key)}})},
      {"403", "anthropic-messages", {403, "poor"},
       Json({{"success", false}, {"error", "权限不足 (403)：余额不足或无权访问"}, {"detail", "poor"}})},
      {"500", "openai-completions", {500, "x"},
       Json({{"success", false}, {"error", "推理失败 (HTTP 500)"}, {"detail", "x"}, {"models_ok", true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openai_.clear_requests();
    // The listing succeeds in every case, so models_ok is true where it is reported; the 401 and
    // 403 answers leave it out.
    openai_.set_response("/models", {200, "{}"});
    openai_.set_response("/chat/completions", c.reply);
    // Both chat paths get the same reply, so the path check below, not a missing response, tells
    // which one was called.
    openai_.set_response("/messages", c.reply);
    // The added slash must not end up doubled in the request path.
    EXPECT_EQ(probe(c.api, openai_.base_url() + "/"), c.want);
    // An ASSERT because the next line reads the second request; the first one is the model
    // listing.
    ASSERT_EQ(openai_.requests().size(), 2u);
    const auto call = openai_.requests()[1];
    // The two styles differ in path and in how the key travels: its own x-api-key header here, a
    // Bearer token in the other branch.
    if (std::string(c.api) == "anthropic-messages") {
      EXPECT_EQ(call.path, "/messages");
      EXPECT_EQ(call.header("x-api-key"), key);
      EXPECT_EQ(Json::parse(call.body), Json::parse(R"({"model": "m1", "max_tokens": 5, "messages": [{"role": "user", "content": "Hi"}]})"));
    } else {
      EXPECT_EQ(call.path, "/chat/completions");
      EXPECT_EQ(call.header("authorization"), "Bearer " + key);
      EXPECT_EQ(Json::parse(call.body), Json::parse(R"({"model": "m1", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 5})"));
    }
  }
  // 404 on an address without /v1: the hint names the full address.
  openai_.set_response("/chat/completions", {404, "nope"});
  EXPECT_EQ(probe("openai-completions", openai_.base_url())["error"],
            "接口不存在 (404)：baseUrl 可能缺少 /v1 后缀。当前: " + openai_.base_url() + "/chat/completions");
  // No answer at all.
  for (const char* path : {"/models", "/chat/completions"})
    openai_.set_response(path, {200, "", "application/json", {}, true});
  // Neither path answers now, so models_ok is false, unlike the HTTP 500 case where the listing
  // had worked.
  const Json dropped = probe("openai-completions", openai_.base_url());
  EXPECT_EQ(dropped["success"], false);
  EXPECT_EQ(dropped["error"].get<std::string>().rfind("连接异常: ", 0), 0u);
  EXPECT_EQ(dropped["models_ok"], false);
  // Nothing sent without a key or with a style the probe does not speak.
  openai_.clear_requests();
  EXPECT_EQ(test_provider(Json{{"baseUrl", openai_.base_url()}}),
            Json({{"success", false}, {"error", "API Key 为空，请先填写 Key 再测试"}}));
  EXPECT_EQ(probe("grpc", openai_.base_url()), Json({{"success", false}, {"error", "不支持的 API 类型: grpc"}}));
  // Nor to an unspecified address (0.0.0.0 would reach this fake) or a
  // link-local one: the probe names the refusal.
  for (const std::string url : {"http://0.0.0.0:" + std::to_string(openai_.port()), std::string("http://169.254.169.254")}) {
    SCOPED_TRACE(url);
    const Json refused = probe("openai-completions", url);
    // The refusal is looked for in the whole answer, since the field that carries it is not fixed
    // here.
    EXPECT_EQ(refused["success"], false);
    EXPECT_NE(refused.dump().find("destination refused: "), std::string::npos) << refused.dump();
  }
  EXPECT_TRUE(openai_.requests().empty());
}

// The two generations of routes report bad input differently: v2 answers a malformed body with
// status 422, the older ones answer 200 with success false and an error text.
TEST_F(ProviderAdmin, RoutesAnswerEnvelopes) {
  // v2 save with missing texts and models.
  ProviderRouteAnswer a = route("POST", "/api/v2/providers", R"({"name": "n", "baseUrl": "http://n", "api": "anthropic-messages"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["success"], true);
  EXPECT_EQ(read_config("custom_providers.json")["providers"]["n"],
            Json::parse(R"({"baseUrl": "http://n", "api": "anthropic-messages", "apiKey": "", "models": []})"));
  struct Case {
    const char *method, *path, *body;
    int status;
    // A null value means that just the status is checked, since the wording of a 422 body is not
    // fixed here.
    Json want;
  } cases[] = {
      {"POST", "/api/v2/providers", "[1]", 422, Json()},
      {"POST", "/api/v2/providers", R"({"name": 5})", 422, Json()},
      {"POST", "/api/v2/agent_models", "{}", 422, Json()},
      {"POST", "/api/v2/providers/test", "not json", 422, Json()},
      {"POST", "/api/providers", R"({"name": " ", "baseUrl": "u"})", 200,
       Json({{"success", false}, {"error", "供应商名称和 baseUrl 不能为空"}})},
      {"DELETE", "/api/providers/%20", "", 200, Json({{"success", false}, {"error", "供应商 '%20' 不存在"}})},
      {"POST", "/api/agent_models", "[1, 2]", 200, Json({{"success", false}, {"error", "role 与 model 都不能为空"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    a = route(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    if (!c.want.is_null()) EXPECT_EQ(a.body, c.want);
  }
  // Called directly because route() insists on an answer; an empty optional tells the caller that
  // the path belongs to someone else.
  EXPECT_FALSE(handle_provider_route({"GET", "/api/other", ""}).has_value());

  // Role listings: the v2 one and the older one with full records.
  a = route("GET", "/api/v2/agent_models");
  ASSERT_EQ(a.body["success"], true);
  // The position is that of the trend analyst in the role listing; the entry before it has no key
  // and shows up as no_api_key instead of ready.
  const Json trend = a.body["agents"][1];
  EXPECT_EQ(trend, Json({{"role", ROLE_TREND_ANALYST}, {"model", "fakeai/m1"}, {"status", "ready"},
                         {"api_key_configured", true}, {"provider", "fakeai"}}));
  EXPECT_EQ(a.body["agents"][0]["status"], "no_api_key");
  EXPECT_EQ(a.body["available_models"][0], "deepseek/deepseek-v4-pro");
  const Json older = route("GET", "/api/agent_models").body;
  // The older listing returns the binding's full record, so settings such as temperature appear
  // next to the computed fields.
  EXPECT_EQ(older["agents"][1]["role_key"], "trend_analyst");
  EXPECT_EQ(older["agents"][1]["temperature"], 0.2);
  EXPECT_EQ(older["agents"][1]["api_key_configured"], true);

  // The older upsert: validates nothing, updates the first binding of a role.
  a = route("POST", "/api/agent_models", R"([{"role": "趋势分析师", "model": "any/x", "temperature": 0.9}, {"role": "new", "model": "y/z"}, {"role": "", "model": "q"}])");
  EXPECT_EQ(a.body, Json({{"success", true}, {"updated", 3}}));
  const Json bindings = read_config("agent_models.json");
  // The upsert merges into the existing binding: model and temperature are replaced, while
  // max_tokens 300 and the status survive because the request did not name them.
  EXPECT_EQ(bindings[0], Json::parse(R"({"role": "趋势分析师", "model": "any/x", "temperature": 0.9, "max_tokens": 300, "status": "ready"})"));
  EXPECT_EQ(bindings.back(), Json::parse(R"({"role": "new", "model": "y/z", "status": "ready"})"));

  openai_.set_response("/v1/chat/completions", openai_reply("ok"));
  // One real call through the gateway, so that the metrics route has something to report on.
  call_agent_llm(ROLE_TREND_ANALYST, "", "x");
  const Json metrics = route("GET", "/api/v2/metrics").body;
  EXPECT_EQ(metrics["success"], true);
  EXPECT_TRUE(metrics.contains("total_calls"));
  // Removes the provider saved at the start of this test, so the order of the steps matters.
  EXPECT_EQ(route("DELETE", "/api/v2/providers/n").body["success"], true);
}

// Threads of one process saving different providers at once: both land.
TEST_F(ProviderAdmin, ConcurrentSavesInOneProcessBothLand) {
  std::vector<std::thread> savers;
  for (int t = 0; t < 2; ++t)
    savers.emplace_back([t] {
      // Twenty different names go into one file. A save that read the file before the other
      // thread's write and stored it afterwards would drop that record, and the final count would
      // fall below 20.
      for (int i = 0; i < 10; ++i)
        save_provider("t" + std::to_string(t) + "_" + std::to_string(i), "http://h", "anthropic-messages", "", Json::array());
    });
  // Joined before the file is read, or the count could be taken halfway.
  for (auto& s : savers) s.join();
  EXPECT_EQ(read_config("custom_providers.json")["providers"].size(), 20u);
}

// Two processes saving different providers at once: every save lands.
TEST_F(ProviderAdmin, TwoWriterProcessesLoseNoSave) {
  // Each process makes 25 pairs of saves, one to the custom file and one to the system file, so
  // both files are contended between processes, where a lock held inside one process would not
  // help.
  constexpr int kSaves = 25;
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = ::fork();
    ASSERT_GE(writers[w], 0);
    // The child has to leave through _exit: returning would run the rest of the test a second
    // time, and a normal exit could run clean-up for state the parent and the other writer still
    // use.
    if (writers[w] == 0) {
      // The child drops its log lines instead of feeding the sink it inherited from the fixture.
      base::set_log_sink([](base::LogLevel, const std::string&) {});
      // A failed check in the child would not reach the parent's test result, so failures are
      // counted and handed over as the exit code.
      int failed = 0;
      for (int i = 0; i < kSaves; ++i) {
        const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
        if (save_provider(name, "http://h", "openai-completions", "k", Json::array())["success"] != true) ++failed;
        // Both writers change the same record here, whereas the names above differ per writer.
        if (save_provider("fakeai", "http://h", "openai-completions", "key-of-" + name, Json::array())["success"] != true)
          ++failed;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Testing WIFEXITED first also catches a writer that was killed by a signal and has no exit
    // code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Json custom = read_config("custom_providers.json")["providers"];
  EXPECT_EQ(custom.size(), 2u * kSaves);
  // Checked by name as well as by count, so a failure tells which writer's save was lost.
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < kSaves; ++i) EXPECT_TRUE(custom.contains("w" + std::to_string(w) + "_" + std::to_string(i)));
  const Json system = read_config("llm_providers.json")["providers"];
  // No writer touched this record, so its key has to survive fifty rewrites of the file around it.
  EXPECT_EQ(system["fakeclaude"]["apiKey"], kClaudeKey);
  // Which writer came last is not determined, so only the common start of the key is compared.
  EXPECT_EQ(system["fakeai"]["apiKey"].get<std::string>().rfind("key-of-w", 0), 0u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::llm
