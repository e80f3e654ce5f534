#pragma once
// A gateway on a temporary application folder, with one fake provider per
// API style on 127.0.0.1: "fakeai" (OpenAI chat completions, base address
// ending in /v1) and "fakeclaude" (Anthropic Messages). The trend analyst is
// bound to fakeai/m1 (temperature 0.2, 300 tokens), the risk manager to
// fakeclaude/c1. No provider key of the environment leaks in; every log line
// is captured, so a test can check that no key reached one.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::llm {

inline constexpr const char* kOpenAiKey = "sk-openai-0123456789abcdef";
inline constexpr const char* kClaudeKey = "sk-claude-fedcba9876543210";

inline testing::FakeResponse openai_reply(const std::string& text) {
  return {200, Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", text}}}}})}}.dump()};
}

inline testing::FakeResponse anthropic_reply(const std::string& text) {
  return {200, Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}.dump()};
}

class GatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"DEEPSEEK_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY",
                          "MINIMAX_API_KEY", "TRAINER_MODEL", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      app_.env().unset(v);
    forget_model_sync();
    forget_governance_text();
    reset_llm_metrics();
    std::filesystem::create_directories(config());
    write_providers(default_providers());
    write_bindings(Json::array({Json{{"role", ROLE_TREND_ANALYST}, {"model", "fakeai/m1"}, {"temperature", 0.2},
                                     {"max_tokens", 300}},
                                Json{{"role", ROLE_RISK_MANAGER}, {"model", "fakeclaude/c1"}}}));
  }
  void TearDown() override {
    for (const auto& line : logs_.lines()) {
      EXPECT_EQ(line.find(kOpenAiKey), std::string::npos) << line;
      EXPECT_EQ(line.find(kClaudeKey), std::string::npos) << line;
    }
    forget_model_sync();
    forget_governance_text();
    reset_llm_metrics();
  }

  std::filesystem::path config() const { return app_.app_dir() / "config"; }
  const std::filesystem::path& app_dir() const { return app_.app_dir(); }
  const std::filesystem::path& home() const { return app_.home(); }
  testing::EnvGuard& env() { return app_.env(); }

  Json default_providers() const {
    return Json{{"providers",
                 Json{{"fakeai", Json{{"baseUrl", openai_.base_url() + "/v1"},
                                      {"api", "openai-completions"},
                                      {"apiKey", kOpenAiKey},
                                      {"models", Json::array({Json{{"id", "m1"}}})}}},
                      {"fakeclaude", Json{{"baseUrl", claude_.base_url()},
                                          {"api", "anthropic-messages"},
                                          {"apiKey", kClaudeKey},
                                          {"models", Json::array({Json{{"id", "c1"}}})}}}}}};
  }
  void write_providers(const Json& doc) { testing::write_file(config() / "llm_providers.json", doc.dump(2)); }
  void write_bindings(const Json& doc) { testing::write_file(config() / "agent_models.json", doc.dump(2)); }
  Json read_config(const std::string& name) const { return testing::read_json_file(config() / name); }

  testing::AppDirFixture app_;
  testing::LogCapture logs_;
  testing::FakeHttpServer openai_;
  testing::FakeHttpServer claude_;
};

}  // namespace pelmora::llm
