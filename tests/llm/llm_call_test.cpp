// The role-routed model call against fake providers of both API styles.
#include "llm/llm_call.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "llm/gateway_fixture.hpp"

namespace pelmora::llm {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class ModelCall : public GatewayFixture {};

Json body_of(const testing::RecordedRequest& r) { return Json::parse(r.body); }

// Both calls go to the same fake server, so requests()[0] shows the sampling of the role's binding
// and requests()[1] that of the caller.
TEST_F(ModelCall, OpenAiStyleSendsTheRoleSamplingOrTheCallersAndTrimsTheReply) {
  openai_.set_response("/v1/chat/completions", openai_reply("  the reading \n"));
  LLMCallResult r = call_agent_llm(ROLE_TREND_ANALYST, "sys text", "user text");
  EXPECT_FALSE(r.degraded) << r.degraded_reason;
  EXPECT_EQ(r.content, "the reading");
  EXPECT_EQ(r.model, "fakeai/m1");
  EXPECT_GE(r.latency_ms, 0.0);
  // ASSERT rather than EXPECT, because the next line indexes the list and would read past its end
  // if nothing had been sent.
  ASSERT_EQ(openai_.requests().size(), 1u);
  const auto req = openai_.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), std::string("Bearer ") + kOpenAiKey);
  EXPECT_EQ(req.header("content-type"), "application/json");
  // The whole body is compared, so an unexpected extra field fails too: without a response_format
  // in the options, none may be sent. The 300 and 0.2 come from the fixture's binding.
  EXPECT_EQ(body_of(req), Json::parse(R"({"model": "m1", "messages": [{"role": "system", "content": "sys text"},
      {"role": "user", "content": "user text"}], "max_tokens": 300, "temperature": 0.2})"));

  // Options win over the binding: 0.7 replaces 0.2 and 50 replaces 300, while the model still
  // comes from the binding.
  AgentCallOptions o;
  o.temperature = 0.7;
  o.max_tokens = 50;
  o.timeout_s = 5;
  o.response_format = Json{{"type", "json_object"}};
  r = call_agent_llm(ROLE_TREND_ANALYST, "", "u", o);
  EXPECT_FALSE(r.degraded);
  const Json body = body_of(openai_.requests()[1]);
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["max_tokens"], 50);
  EXPECT_EQ(body["response_format"], Json({{"type", "json_object"}}));
  EXPECT_EQ(body["messages"][0], Json({{"role", "system"}, {"content", ""}}));  // sent also when empty
}

TEST_F(ModelCall, AnthropicStyleSendsItsHeadersAndDropsTheResponseFormat) {
  claude_.set_response("/messages", anthropic_reply("\tverdict\n"));
  AgentCallOptions o;
  o.response_format = Json{{"type", "json_object"}};
  LLMCallResult r = call_agent_llm(ROLE_RISK_MANAGER, "judge", "signal", o);
  EXPECT_FALSE(r.degraded) << r.degraded_reason;
  EXPECT_EQ(r.content, "verdict");
  EXPECT_EQ(r.model, "fakeclaude/c1");
  ASSERT_EQ(claude_.requests().size(), 1u);
  const auto req = claude_.requests()[0];
  EXPECT_EQ(req.path, "/messages");
  EXPECT_EQ(req.header("x-api-key"), kClaudeKey);
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header("authorization"), "");
  // The system text is a field of its own here, not a message. Neither the risk manager's binding
  // nor the options give sampling values, so 2000 and 0.5 are defaults. The exact match also
  // proves that the requested response_format was left out.
  EXPECT_EQ(body_of(req), Json::parse(R"({"model": "c1", "system": "judge",
      "messages": [{"role": "user", "content": "signal"}], "max_tokens": 2000, "temperature": 0.5})"));
}

TEST_F(ModelCall, KeyFromTheEnvironmentOnly) {
  // A provider named deepseek, and a proxy whose address names deepseek.
  write_providers(Json{{"providers", Json{{"deepseek", Json{{"baseUrl", openai_.base_url() + "/v1"}}},
                                          {"proxy", Json{{"baseUrl", openai_.base_url() + "/deepseek/v1"}}}}}});
  write_bindings(Json::array({Json{{"role", "a"}, {"model", "deepseek/chat"}}, Json{{"role", "b"}, {"model", "proxy/chat"}}}));
  // Neither record has an apiKey, so the bearer value checked below can only come from this
  // variable. The role names a and b have no built-in record; their bindings alone make them
  // callable.
  env().set("DEEPSEEK_API_KEY", "env-key-123456789");
  // A fallback reply is used because the two providers are asked on different paths,
  // /v1/chat/completions and /deepseek/v1/chat/completions.
  openai_.set_fallback(openai_reply("ok"));
  EXPECT_EQ(call_agent_llm("a", "", "x").content, "ok");
  EXPECT_EQ(call_agent_llm("b", "", "x").content, "ok");
  ASSERT_EQ(openai_.requests().size(), 2u);
  EXPECT_EQ(openai_.requests()[1].path, "/deepseek/v1/chat/completions");
  for (const auto& r : openai_.requests()) EXPECT_EQ(r.header("authorization"), "Bearer env-key-123456789");
}

// Each role breaks one link of the chain from role to model, provider, key, address and API style.
// The reasons must stay distinct, since they tell the user which setting to mend.
TEST_F(ModelCall, StopsBeforeSendingWithEachReason) {
  Json providers = default_providers();
  providers["providers"]["nokey"] = Json{{"baseUrl", openai_.base_url()}};
  // This record has a key so that the missing address is the reason reported, not a missing key.
  // The next one has both, which leaves its API style as the only obstacle.
  providers["providers"]["nourl"] = Json{{"apiKey", "k-123456789"}};
  providers["providers"]["odd"] = Json{{"baseUrl", openai_.base_url()}, {"apiKey", "k-123456789"}, {"api", "grpc"}};
  write_providers(providers);
  // The first binding names a role but no model. That makes the role known, so it must be reported
  // differently from "nobody", which appears nowhere.
  write_bindings(Json::array({Json{{"role", "新角色"}}, Json{{"role", "r-ghost"}, {"model", "ghost/m"}},
                              Json{{"role", "r-bare"}, {"model", "deepseek-chat"}},
                              Json{{"role", "r-nokey"}, {"model", "nokey/m"}},
                              Json{{"role", "r-nourl"}, {"model", "nourl/m"}},
                              Json{{"role", "r-odd"}, {"model", "odd/m"}}}));
  struct Case {
    const char* role;
    std::string reason;
  } cases[] = {
      {"nobody", "Agent role 'nobody' not configured"},
      {"新角色", "No model assigned to role '新角色'"},
      {"r-ghost", "Provider 'ghost' not found in llm_providers.json for model 'ghost/m'"},
      {"r-bare", "Provider 'None' not found in llm_providers.json for model 'deepseek-chat'"},
      {"r-nokey",
       "API key not configured for provider 'nokey' \xE2\x80\x94 set it in llm_providers.json or env NOKEY_API_KEY"},
      {"r-nourl", "No baseUrl configured for provider 'nourl'"},
      {"r-odd", "Unsupported API type 'grpc' for provider 'odd'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    LLMCallResult r = call_agent_llm(c.role, "s", "u");
    EXPECT_TRUE(r.degraded);
    EXPECT_EQ(r.degraded_reason, c.reason);
    EXPECT_EQ(r.latency_ms, 0.0);
    EXPECT_EQ(r.content, "");
    EXPECT_EQ(r.model, "");
    EXPECT_EQ(r.to_json()["degraded_reason"], c.reason);
    // call_llm turns the same degraded result into an LlmError whose text is the reason.
    // EXPECT_THROW checks only the type, so the inner catch compares the text and throws again;
    // without that second throw the macro would see no exception and fail.
    EXPECT_THROW(
        {
          try {
            call_llm(c.role, "u");
          } catch (const LlmError& e) {
            EXPECT_EQ(std::string(e.what()), c.reason);
            throw;
          }
        },
        LlmError);
  }
  // Checked once after the loop, as SetUp cleared the metrics: calls that stop before sending
  // leave no request and no metric, so they cannot lower a provider's success rate.
  EXPECT_TRUE(openai_.requests().empty());
  EXPECT_EQ(get_llm_metrics()["total_calls"], 0);
  EXPECT_EQ(get_llm_metrics()["buffer_size"], 0);
}

// The key never goes to a link-local or unspecified address (the fake
// provider listens on 127.0.0.1, which 0.0.0.0 would reach); a local model
// server on loopback stays reachable.
TEST_F(ModelCall, KeyNeverGoesToALinkLocalOrUnspecifiedAddress) {
  const std::string port = std::to_string(openai_.port());
  openai_.set_response("/v1/chat/completions", openai_reply("local"));
  struct Case {
    std::string base_url;
    const char* reason;  // empty: answered
  } cases[] = {
      {"http://169.254.169.254/v1", "API call failed: destination refused: 169.254.169.254 is a link-local address"},
      {"http://0.0.0.0:" + port + "/v1", "API call failed: destination refused: 0.0.0.0 is an unspecified address"},
      {"http://[fe80::1]:" + port + "/v1", "API call failed: destination refused: fe80::1 is a link-local address"},
      {"http://127.0.0.1:" + port + "/v1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    Json providers = default_providers();
    providers["providers"]["fakeai"]["baseUrl"] = c.base_url;
    // The address changes with each case, which works only because a call takes its provider from
    // the file as it stands at that moment, not from an earlier load.
    write_providers(providers);
    // Cleared for each case so that the emptiness check below speaks of this address alone.
    openai_.clear_requests();
    const LLMCallResult r = call_agent_llm(ROLE_TREND_ANALYST, "s", "u");
    // This tests the first character, so an empty string selects the branch where the provider
    // answers.
    if (*c.reason) {
      EXPECT_TRUE(r.degraded);
      EXPECT_EQ(r.degraded_reason, c.reason);
      EXPECT_TRUE(openai_.requests().empty());
    } else {
      EXPECT_EQ(r.content, "local");
      ASSERT_EQ(openai_.requests().size(), 1u);
      EXPECT_EQ(openai_.requests()[0].header("authorization"), std::string("Bearer ") + kOpenAiKey);
    }
  }
  // Only the request that was sent is counted.
  EXPECT_EQ(get_llm_metrics()["total_calls"], 1);
}

TEST_F(ModelCall, EverySentFailureIsOneFailedMetricAndNeverShowsTheKey) {
  // The redirect case points here. Following it would carry the bearer key to a second host, so
  // this server has to stay unvisited.
  testing::FakeHttpServer elsewhere;
  // The masked form keeps four characters at each end with four stars between, so the reason still
  // shows which key was refused without revealing it.
  const std::string masked = mask_key(kOpenAiKey);
  // The cases run from error statuses to 200 replies that cannot be used and a lost connection.
  // The oversized body has 9 * 1024 * 1024 = 9437184 bytes, which is above the limit of 8388608.
  struct Case {
    const char* name;
    testing::FakeResponse reply;
    // Text looked for anywhere in the reason. An empty one matches every string, so the dropped
    // connection is held only to the common prefix.
    std::string reason_has;
  } cases[] = {
      {"unauthorised, echoing the key", {401, std::string(R"({"error": "bad key )") + kOpenAiKey + "\"}"},
       "HTTP 401: {\"error\": \"bad key " + masked + "\"}"},
      {"server error", {500, "boom"}, "HTTP 500: boom"},
      {"redirect", {302, "", "text/plain", {{"Location", elsewhere.base_url() + "/v1/chat/completions"}}},
       "HTTP 302"},
      {"not json", {200, "<html>"}, "unreadable reply"},
      {"no choices", {200, R"({"id": "x"})"}, "no choices[0].message.content"},
      {"too long", {200, std::string(9 * 1024 * 1024, 'a')}, "longer than 8388608 bytes"},
      {"dropped", {200, "", "application/json", {}, true}, ""},
  };
  // The metrics are not reset between cases, so both totals must equal this running count. A
  // failure counted twice or not at all would show at once.
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openai_.set_response("/v1/chat/completions", c.reply);
    LLMCallResult r = call_agent_llm(ROLE_TREND_ANALYST, "s", "u");
    ++sent;
    EXPECT_TRUE(r.degraded);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.degraded_reason.rfind("API call failed: ", 0), 0u) << r.degraded_reason;
    EXPECT_NE(r.degraded_reason.find(c.reason_has), std::string::npos) << r.degraded_reason;
    EXPECT_EQ(r.degraded_reason.find(kOpenAiKey), std::string::npos);
    const Json m = get_llm_metrics();
    EXPECT_EQ(m["total_calls"], sent);
    EXPECT_EQ(m["providers"]["fakeai"]["failed"], sent);
    // The newest failure is the last element, so back() belongs to the call just made.
    const Json last = m["recent_failures"].back();
    EXPECT_EQ(last["provider"], "fakeai");
    EXPECT_EQ(last["model"], "m1");
    EXPECT_EQ(last["success"], false);
    // The metric's error is a text of its own, without the "API call failed: " prefix, so its
    // length and the absence of the key are checked apart from the reason. size() counts bytes,
    // not characters.
    EXPECT_LE(last["error"].get<std::string>().size(), 200u);
    EXPECT_EQ(last["error"].get<std::string>().find(kOpenAiKey), std::string::npos);
  }
  EXPECT_TRUE(elsewhere.requests().empty());  // the key never went to the other host
}

TEST_F(ModelCall, SilentProviderEndsAfterTheTimeoutWithATimeoutReason) {
  openai_.set_response("/v1/chat/completions", testing::FakeResponse{200, "", "application/json", {}, false, true});
  AgentCallOptions o;
  // The call has to wait out the whole limit before it can fail, so a short one keeps the test
  // quick.
  o.timeout_s = 2;
  LLMCallResult r = call_agent_llm(ROLE_TREND_ANALYST, "s", "u", o);
  EXPECT_TRUE(r.degraded);
  EXPECT_EQ(r.degraded_reason.rfind("API call failed: ", 0), 0u);
  EXPECT_NE(r.degraded_reason.find("timeout"), std::string::npos) << r.degraded_reason;
  // A call that timed out had been sent, so it counts as a failure, unlike the calls refused
  // before sending.
  EXPECT_EQ(get_llm_metrics()["providers"]["fakeai"]["failed"], 1);
}

// A deadline on the engine clock bounds the call below its time-out, and a
// deadline already passed sends nothing; both read as unreachable, unlike a
// provider's error answer.
TEST_F(ModelCall, DeadlineBoundsTheCallAndMarksItUnreachable) {
  // With the engine clock under the test's control and never advanced here, the time left is still
  // the full 0.5 s when the call works it out. That is why the exact text 0.5s can be expected
  // below.
  pelmora::testing::ClockGuard clock;
  openai_.set_response("/v1/chat/completions", testing::FakeResponse{.silent = true});
  AgentCallOptions o;
  o.timeout_s = 30;
  o.deadline = base::monotonic() + 0.5;
  LLMCallResult r = call_agent_llm(ROLE_TREND_ANALYST, "s", "u", o);
  EXPECT_TRUE(r.degraded);
  EXPECT_TRUE(r.unreachable);
  // The exchange was given the time left, not the 30 s time-out.
  EXPECT_TRUE(r.degraded_reason.starts_with("API call failed: timeout after 0.5s")) << r.degraded_reason;

  // The silent exchange above was recorded too, so the list is emptied before it can prove that
  // the next call sends nothing.
  openai_.clear_requests();
  // Equal to the present moment, not earlier: with no time left, the boundary itself counts as
  // passed.
  o.deadline = base::monotonic();
  r = call_agent_llm(ROLE_TREND_ANALYST, "s", "u", o);
  EXPECT_TRUE(r.unreachable);
  EXPECT_TRUE(openai_.requests().empty());

  openai_.set_response("/v1/chat/completions", testing::FakeResponse{500, "{}"});
  // The options still hold the expired deadline, so it must be renewed or the 500 would never be
  // fetched. An answer in time, even an error, shows that the provider was reached: degraded is
  // set, unreachable is not.
  o.deadline = base::monotonic() + 5;
  r = call_agent_llm(ROLE_TREND_ANALYST, "s", "u", o);
  EXPECT_TRUE(r.degraded);
  EXPECT_FALSE(r.unreachable);
}

TEST_F(ModelCall, MetricsKeepTheLastThousandAndCountEveryCall) {
  openai_.set_response("/v1/chat/completions", openai_reply("ok"));
  // ASSERT ends the test at the first degraded call, where EXPECT could report the same fault a
  // thousand times.
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(call_agent_llm(ROLE_TREND_ANALYST, "s", "u").degraded);
  openai_.set_response("/v1/chat/completions", {503, "down"});
  call_agent_llm(ROLE_TREND_ANALYST, "s", "u");
  const Json m = get_llm_metrics();
  // The 1001st call pushes one success out of the full buffer, yet the provider's success count
  // stays at 1000. A count taken from the buffer would read 999, so the totals have to be kept
  // separately from it.
  EXPECT_EQ(m["buffer_size"], 1000);
  EXPECT_EQ(m["total_calls"], 1001);
  EXPECT_EQ(m["providers"]["fakeai"]["success"], 1000);
  EXPECT_EQ(m["providers"]["fakeai"]["error_rate"], 0.001);
  EXPECT_EQ(m["overall_success_rate"], 0.999);
  ASSERT_EQ(m["recent_failures"].size(), 1u);
  EXPECT_EQ(m["recent_failures"][0]["error"], "HTTP 503: down");
}

TEST_F(ModelCall, GovernanceTextFollowsTheSystemPromptOnlyWhenCached) {
  openai_.set_response("/v1/chat/completions", openai_reply("fine"));
  // The lambda looks up the newest request each time it runs, so it has to be used right after the
  // call it is meant to inspect, before another one is sent.
  const auto sent_system = [&] { return body_of(openai_.requests().back())["messages"][0]["content"].get<std::string>(); };

  EXPECT_EQ(call_llm(ROLE_TREND_ANALYST, "p"), "fine");
  EXPECT_EQ(sent_system(), role_system_prompt(ROLE_TREND_ANALYST));
  LlmOptions own;
  own.system_prompt = "mine";
  call_llm(ROLE_TREND_ANALYST, "p", own);
  EXPECT_EQ(sent_system(), "mine");

  testing::write_file(app_dir() / "system_secrets.cache.json", R"({"core_prompt_constraints": "Never exceed 1 lot."})");
  // The text is read once per process and calls have already been made above, so the remembered
  // state is dropped here to have the new file read.
  forget_governance_text();
  call_llm(ROLE_TREND_ANALYST, "p", own);
  EXPECT_EQ(sent_system(), "mine\n\n[CLOUD_MANAGED_GOVERNANCE]\nNever exceed 1 lot.");
  call_llm(ROLE_TREND_ANALYST, "p");
  EXPECT_EQ(sent_system(), role_system_prompt(ROLE_TREND_ANALYST) + "\n\n[CLOUD_MANAGED_GOVERNANCE]\nNever exceed 1 lot.");
  // Read once per process: a later change of the cache is not seen.
  testing::write_file(app_dir() / "system_secrets.cache.json", R"({"core_prompt_constraints": "other"})");
  call_llm(ROLE_TREND_ANALYST, "p", own);
  EXPECT_EQ(sent_system(), "mine\n\n[CLOUD_MANAGED_GOVERNANCE]\nNever exceed 1 lot.");
}

// Replaces the unified call and always throws, which sends call_llm_with down its direct path. A
// degraded result would not do: call_llm reports that as an LlmError with the reason.
LLMCallResult raising_call(std::string_view, const std::string&, const std::string&, const AgentCallOptions&) {
  throw std::runtime_error("unified call broke");
}

TEST_F(ModelCall, DirectPathSendsTheBuiltInPromptWithoutGovernance) {
  // Planted so that its absence from the request bodies below proves something: the direct path
  // adds no governance text even when some is cached.
  testing::write_file(app_dir() / "system_secrets.cache.json", R"({"core_prompt_constraints": "GOV"})");
  testing::FakeHttpServer deepseek, local;
  deepseek.set_response("/v1/chat/completions", openai_reply(" direct "));
  local.set_response("/v1/chat/completions", openai_reply("local"));
  write_providers(Json{{"providers", Json::object()}});
  write_bindings(Json::array());
  // Neither address contains /v1, which the direct path adds itself, unlike a provider's baseUrl.
  // The local one ends in a slash, and its request must still arrive at /v1/chat/completions
  // without a doubled slash.
  testing::write_file(app_dir() / "app_config.json",
                      Json{{"deepseek_base_url", deepseek.base_url()}, {"local_model_base_url", local.base_url() + "/"}}.dump());

  // Without a key nothing is sent.
  EXPECT_THROW(call_llm_with(raising_call, ROLE_TREND_ANALYST, "p"), LlmError);
  EXPECT_TRUE(deepseek.requests().empty());

  env().set("DEEPSEEK_API_KEY", "ds-key-0123456789");
  LlmOptions own;
  // Set only to show that it is dropped; the body below must not contain it.
  own.system_prompt = "ignored on the direct path";
  EXPECT_EQ(call_llm_with(raising_call, ROLE_TREND_ANALYST, "the prompt", own), "direct");
  ASSERT_EQ(deepseek.requests().size(), 1u);
  const auto req = deepseek.requests()[0];
  EXPECT_EQ(req.header("authorization"), "Bearer ds-key-0123456789");
  // The trend analyst's built-in model is a deepseek one.
  EXPECT_EQ(body_of(req), Json({{"model", "deepseek-v4-pro"},
                                {"messages", Json::array({Json{{"role", "system"}, {"content", role_system_prompt(ROLE_TRAINER)}},
                                                          Json{{"role", "user"}, {"content", "the prompt"}}})},
                                {"max_tokens", 600},
                                {"temperature", 0.5}}));

  LlmOptions omlx;
  // The leading omlx selects the local address and only the last part, Qwen-4B, is sent as the
  // model. The role-routed path differs: it splits at the first slash and would keep org/Qwen-4B.
  omlx.model_override = "omlx/org/Qwen-4B";
  EXPECT_EQ(call_llm_with(raising_call, ROLE_LOCAL_PATROL, "p", omlx), "local");
  ASSERT_EQ(local.requests().size(), 1u);
  // The local server may be used without a key: the header is then the bare word Bearer and the
  // request still goes out, whereas the deepseek call without a key threw.
  EXPECT_EQ(local.requests()[0].header("authorization"), "Bearer");
  EXPECT_EQ(body_of(local.requests()[0])["model"], "Qwen-4B");
  EXPECT_EQ(body_of(local.requests()[0])["messages"][0]["content"], role_system_prompt(ROLE_LOCAL_PATROL));

  // Neither id has a provider part. The empty override is taken as given and refused, not treated
  // as if no override had been set.
  struct Case {
    const char* model;
    const char* error;
  } cases[] = {{"nomodel", "Invalid model: nomodel"}, {"", "Invalid model: "}};
  for (const auto& c : cases) {
    LlmOptions o;
    o.model_override = c.model;
    try {
      call_llm_with(raising_call, ROLE_TRAINER, "p", o);
      // Reached only when the call returns normally. ADD_FAILURE records that and lets the loop go
      // on to the next case.
      ADD_FAILURE() << c.model;
    } catch (const LlmError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// ---- model sync ----

class ModelSync : public GatewayFixture {};

TEST_F(ModelSync, AddsNewlyOfferedModelsOnceAndRewritesOnlyForNewOnes) {
  // A model may be offered as an object with an id or as a bare string, and both forms must be
  // read. p1/a is bound already, which leaves p2/b as the one addition.
  write_providers(Json{{"providers", Json{{"p1", Json{{"models", Json::array({Json{{"id", "a"}}})}}},
                                          {"p2", Json{{"models", Json::array({"b"})}}}}}});
  write_bindings(Json::array({Json{{"role", ROLE_TRAINER}, {"model", "p1/a"}}}));
  EXPECT_EQ(auto_sync_available_models(), 1);
  Json bindings = read_config("agent_models.json");
  EXPECT_EQ(bindings, Json::parse(R"([{"role": "离线训练师", "model": "p1/a"},
      {"role": "_available_p2_b", "model": "p2/b", "status": "ready", "_synthetic": true}])"));
  // The file time reveals a rewrite even when the content would be the same, so an equal time
  // shows that a run with nothing to add leaves the file alone.
  const auto stamp = fs::last_write_time(config() / "agent_models.json");
  EXPECT_EQ(auto_sync_available_models(), 0);
  EXPECT_EQ(fs::last_write_time(config() / "agent_models.json"), stamp);

  // A further model of p2, offered through the custom file.
  testing::write_file(config() / "custom_providers.json",
                      R"({"providers": {"p2": {"models": [{"id": "c"}]}}})");
  // The custom list adds to p2's models. b already has its entry from the first run, so only c is
  // counted and appended.
  EXPECT_EQ(auto_sync_available_models(), 1);
  bindings = read_config("agent_models.json");
  ASSERT_EQ(bindings.size(), 3u);
  EXPECT_EQ(bindings[1]["role"], "_available_p2_b");
  EXPECT_EQ(bindings[2]["role"], "_available_p2_c");
  EXPECT_TRUE(logs_.contains("[auto-sync] Added 1 keyed provider model(s) to agent_models.json"));
}

TEST_F(ModelSync, RunsOncePerProcessOnItsOwn) {
  openai_.set_fallback(openai_reply("ok"));
  call_agent_llm(ROLE_TREND_ANALYST, "", "x");
  EXPECT_EQ(read_config("agent_models.json").size(), 2u);  // every offered model is bound already
  Json providers = default_providers();
  providers["providers"]["fakeai"]["models"].push_back(Json{{"id", "m2"}});
  write_providers(providers);
  // m2 is on offer by now, but the first call has used up this process's automatic sync, so m2
  // stays unbound until resync_available_models() is called. SetUp forgets the sync, so each test
  // starts with it still due.
  call_agent_llm(ROLE_TREND_ANALYST, "", "x");
  for (const Json& b : read_config("agent_models.json")) EXPECT_NE(b["model"], "fakeai/m2");
  resync_available_models();
  EXPECT_EQ(read_config("agent_models.json").back()["role"], "_available_fakeai_m2");
}

TEST_F(ModelSync, FailedWriteLeavesNoTemporaryFile) {
  write_bindings(Json::array());
  // The rename is the last step of an atomic write, so failing it leaves the moment at which a
  // temporary file could be left behind.
  base::set_atomic_rename_hook([](const fs::path&, const fs::path&) { return EIO; });
  // Two models, fakeai/m1 and fakeclaude/c1, are unbound here, so zero means that the failed write
  // was noticed, not that there was nothing to add.
  EXPECT_EQ(auto_sync_available_models(), 0);
  // The hook belongs to no fixture and would stay in force for later tests, so it is removed as
  // soon as the call is over.
  base::set_atomic_rename_hook(nullptr);
  for (const auto& e : fs::directory_iterator(config())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_EQ(name.find("auto_sync"), std::string::npos) << name;
  }
  EXPECT_EQ(read_config("agent_models.json"), Json::array());
}

TEST(CircuitBreakerTest, OpensAtFiveAndClosesAfterRecovery) {
  // Created before the breaker, so that every time the breaker takes comes from the clock the test
  // controls.
  testing::ClockGuard clock;
  CircuitBreaker b;
  for (int i = 0; i < 4; ++i) b.record_failure();
  EXPECT_FALSE(b.is_open());
  b.record_failure();
  EXPECT_TRUE(b.is_open());
  // 300.5 s is past the recovery time. The breaker then reads as closed with its count back at
  // zero, so a single new failure is not enough to open it again.
  clock.clock().advance(300.5);
  EXPECT_FALSE(b.is_open());
  EXPECT_EQ(b.failures(), 0);
  for (int i = 0; i < 5; ++i) b.record_failure();
  // A success closes the breaker at once: the clock has not moved since the five failures, so
  // recovery by waiting is ruled out.
  b.record_success();
  EXPECT_FALSE(b.is_open());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::llm
