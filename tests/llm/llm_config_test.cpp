// Roles, personas, bindings, providers and keys as read from the settings.
#include "llm/llm_config.hpp"

#include <gtest/gtest.h>

#include "llm/gateway_fixture.hpp"

namespace pelmora::llm {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Starts without bindings or providers. The base SetUp writes both files, so it has to run first
// and the removal after it; otherwise the built-in roles would be seen through the fixture's
// bindings.
class LlmConfig : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    fs::remove(config() / "agent_models.json");
    fs::remove(config() / "llm_providers.json");
  }
};

// Keys come out in the object's own iteration order, so comparing them with a list checks the
// order as well as the members.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(LlmConfig, BuiltInRolesWithoutPersonasOrBindings) {
  const Json roles = load_agent_models();
  EXPECT_EQ(keys_of(roles), all_roles());
  EXPECT_EQ(roles[std::string(ROLE_LOCAL_PATROL)]["model"], "omlx/Qwen3.5-4B-MLX-4bit");
  EXPECT_EQ(roles[std::string(ROLE_M2_BRAIN)]["model"], "deepseek/deepseek-v4-flash");
  EXPECT_EQ(roles[std::string(ROLE_TREND_ANALYST)]["role_key"], "trend_analyst");
  EXPECT_EQ(roles[std::string(ROLE_TREND_ANALYST)]["status"], "ready");
  // An unset temperature is left out, not filled with a default, because 0 is a valid setting and
  // has to be told apart from none.
  EXPECT_FALSE(roles[std::string(ROLE_TREND_ANALYST)].contains("temperature"));
  EXPECT_EQ(role_system_prompt(ROLE_RISK_MANAGER), "你是一个专业的XAUUSD交易信号验证与风险管理专家。只返回JSON，不做解释。");
  EXPECT_NE(role_system_prompt(ROLE_TREND_ANALYST).find("for a XAUUSD (XAUUSD) algorithmic"), std::string::npos);
  EXPECT_EQ(role_system_prompt("nobody"), "");

  write_bindings(Json{{"role", ROLE_TRAINER}, {"model", "x/y"}});  // an object, not an array
  EXPECT_EQ(load_agent_models()[std::string(ROLE_TRAINER)]["model"], "deepseek/deepseek-v4-pro");
}

TEST_F(LlmConfig, BindingsApplyFieldByFieldInFileOrder) {
  // The temperature of 0 outlives the later rows, since they name none, while the model ends as
  // p/second, the last one given. Numbers written as text, "800" and "45", are stored as numbers.
  write_bindings(Json::parse(R"([
    {"role": "离线训练师", "model": " ", "temperature": 0, "max_tokens": 0, "timeout_sec": "45"},
    {"role": "离线训练师", "model": "p/first", "max_tokens": "800", "_synthetic": true},
    {"role": "离线训练师", "model": "p/second", "description": "ignored, the record has one"},
    {"role": "自定义", "model": "p/own", "description": "mine"},
    {"role": "  "}, 7
  ])"));
  const Json roles = load_agent_models();
  const Json trainer = roles[std::string(ROLE_TRAINER)];
  EXPECT_EQ(trainer["model"], "p/second");
  EXPECT_EQ(trainer["temperature"], 0);
  EXPECT_EQ(trainer["max_tokens"], 800);
  EXPECT_EQ(trainer["timeout_sec"], 45);
  EXPECT_FALSE(trainer.contains("_synthetic"));
  EXPECT_EQ(trainer["description"], "离线训练、复盘与参数建议模型。");
  // A role without a built-in record gets only the fields of its binding; no role_key or status is
  // made up for it.
  EXPECT_EQ(roles["自定义"], Json::parse(R"({"role": "自定义", "model": "p/own", "description": "mine"})"));
  // Being last also shows that the blank role and the bare 7 after it added nothing.
  EXPECT_EQ(keys_of(roles).back(), "自定义");
  // The direct path takes the first binding with a model.
  EXPECT_EQ(resolve_role_model(ROLE_TRAINER), "p/first");
  // The environment outranks the file here, as the trainer's bindings still name p/first.
  env().set("TRAINER_MODEL", "env/model");
  EXPECT_EQ(resolve_trainer_model(), "env/model");
  EXPECT_EQ(resolve_role_model("nobody"), "deepseek/deepseek-v4-pro");
}

TEST_F(LlmConfig, PersonasReplaceTheBuiltInsAndBindingsFallBackToThem) {
  // Written before a.json, yet its role is expected second: personas are taken in file name order,
  // not in order of creation. The status "off" does not survive loading either.
  testing::write_file(config() / "personas/b.json", R"({"role": "风险管理员", "model": "p/risk", "status": "off"})");
  testing::write_file(config() / "personas/a.json", R"({"role": "自己的", "model": "p/own"})");
  testing::write_file(config() / "personas/c.json", "{broken");
  testing::write_file(config() / "personas/d.json", R"({"model": "no role"})");
  write_bindings(Json::parse(R"([{"role": "趋势分析师", "temperature": 0.3}])"));
  const Json roles = load_agent_models();
  EXPECT_EQ(keys_of(roles), (std::vector<std::string>{"自己的", "风险管理员", "趋势分析师"}));
  EXPECT_EQ(roles["风险管理员"]["status"], "ready");
  // The trend analyst has no persona, so its binding brings in the built-in record, which supplies
  // the model the binding leaves out. Built-in roles with neither persona nor binding stay away.
  EXPECT_EQ(roles["趋势分析师"]["model"], "deepseek/deepseek-v4-pro");
  EXPECT_EQ(roles["趋势分析师"]["temperature"], 0.3);
  EXPECT_TRUE(logs_.contains("Failed to load persona file: "));
}

TEST_F(LlmConfig, ModelIdsSplitAtTheFirstSlash) {
  write_providers(Json::parse(R"({"providers": {"omlx": {"baseUrl": "http://x"}, "bad": "text"}})"));
  struct Case {
    const char* id;
    std::optional<std::string> provider;
    const char* model;
    bool record;
  } cases[] = {{"omlx/Qwen/Qwen3", "omlx", "Qwen/Qwen3", true},
               {"deepseek-chat", std::nullopt, "deepseek-chat", false},
               {"ghost/m", "ghost", "m", false},
               {"bad/m", "bad", "m", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto r = resolve_provider_for_model(c.id);
    EXPECT_EQ(r.provider, c.provider);
    EXPECT_EQ(r.model, c.model);
    // The provider's name is returned even when no usable record stands behind it, as for ghost,
    // which is missing, and bad, whose entry is text. Callers must test the record, not the name.
    EXPECT_EQ(r.record.has_value(), c.record);
  }
  // The loaded record carries the name it was filed under, which get_api_key needs to choose an
  // environment variable.
  EXPECT_EQ((*resolve_provider_for_model("omlx/x").record)["_name"], "omlx");
}

TEST_F(LlmConfig, CustomRecordsMergeDeeplyButNeverInstallAPlaceholderKey) {
  write_providers(Json::parse(R"({"providers": {
    "sys": {"baseUrl": "http://old", "apiKey": "real-key-123456789", "api": "openai-completions",
            "models": [{"id": "a", "n": 1}, {"name": "no id"}, {"id": "b"}]}}})"));
  // None of these values may replace a working key, while the other fields of the same record must
  // still be merged.
  for (const char* bad : {"", "  ", "sk-test", "your_key_here", "sk-YOUR_KEY"}) {
    SCOPED_TRACE(bad);
    testing::write_file(config() / "custom_providers.json",
                        Json{{"providers", Json{{"sys", Json{{"baseUrl", "http://new"}, {"apiKey", bad}, {"api", ""},
                                                             {"models", Json::parse(R"([{"id": "b", "n": 2}, {"id": "c"}])")}}}}},
                             {"overrides", Json{{"priced", Json{{"pricing", Json{{"in", 1}}}, {"baseUrl", "x"}}}}}}
                            .dump());
    const Json p = load_llm_providers();
    EXPECT_EQ(p["sys"]["apiKey"], "real-key-123456789");
    EXPECT_EQ(p["sys"]["baseUrl"], "http://new");
    EXPECT_EQ(p["sys"]["api"], "openai-completions");
    // Models are merged by id: a stays, b changes its n from nothing to 2, c is appended, and the
    // entry without an id disappears.
    EXPECT_EQ(p["sys"]["models"], Json::parse(R"([{"id": "a", "n": 1}, {"id": "b", "n": 2}, {"id": "c"}])"));
    // An override may create a record for an unknown provider, but only its pricing is taken; the
    // baseUrl is dropped.
    EXPECT_EQ(p["priced"], Json::parse(R"({"_name": "priced", "pricing": {"in": 1}})"));
  }
  testing::write_file(config() / "custom_providers.json", R"({"providers": {"sys": {"apiKey": " new-key-123456 "}}})");
  // A real key is stored exactly as written, surrounding spaces included.
  EXPECT_EQ(load_llm_providers()["sys"]["apiKey"], " new-key-123456 ");
}

TEST_F(LlmConfig, SystemFileChoiceAndDamageRecovery) {
  // Only the gateway's legacy file: its models.providers.
  testing::write_file(home() / ".openclaw/openclaw.json", R"({"models": {"providers": {"legacy": {"baseUrl": "u"}}}})");
  EXPECT_EQ(keys_of(load_llm_providers()), std::vector<std::string>{"legacy"});

  const fs::path file = config() / "llm_providers.json";
  testing::write_file(file, "{damaged");
  testing::write_file(file.string() + ".bak", R"({"providers": {"saved": {"baseUrl": "u"}}})");
  EXPECT_EQ(keys_of(load_llm_providers()), std::vector<std::string>{"saved"});
  // Recovery only reads the backup; the damaged file stays as it was.
  EXPECT_EQ(testing::read_file(file), "{damaged");
  EXPECT_TRUE(logs_.contains("Recovering from backup: " + file.string()));

  fs::remove(file.string() + ".bak");
  // The legacy file is still there, so an empty result shows that a damaged system file does not
  // lead back to it.
  EXPECT_TRUE(load_llm_providers().empty());
  EXPECT_FALSE(fs::exists(file));
  // The moved file's name has a suffix the test cannot know, so any name with the right beginning
  // counts, and |= keeps a hit from being lost on later entries.
  bool aside = false;
  for (const auto& e : fs::directory_iterator(config()))
    aside |= e.path().filename().string().rfind("llm_providers.json.corrupted_", 0) == 0;
  EXPECT_TRUE(aside);
  EXPECT_TRUE(logs_.contains("Corrupted config file: " + file.string()));
}

TEST_F(LlmConfig, KeyLookups) {
  env().set("ANTHROPIC_API_KEY", "anth-env").set("DEEPSEEK_API_KEY", "ds-env");
  // claude is served by the ANTHROPIC variable. gemini finds nothing because SetUp removed the
  // GOOGLE one, and other has no source at all.
  struct Case {
    const char* record;
    const char* key;
  } cases[] = {
      {R"({"_name": "claude"})", "anth-env"},
      {R"({"_name": "proxy", "baseUrl": "https://x/deepseek/v1"})", "ds-env"},
      {R"({"_name": "proxy", "baseUrl": "https://x", "apiKey": "own"})", "own"},
      {R"({"_name": "gemini"})", ""},
      {R"({"_name": "other"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(get_api_key(Json::parse(c.record)), c.key);
  }
  // The direct path: environment of the exact name, the record, then the settings.
  write_providers(Json::parse(R"({"providers": {"omlx": {"apiKey": "omlx-own"}, "deepseek": {"apiKey": "ds-own"}}})"));
  testing::write_file(app_dir() / "app_config.json", R"({"MINIMAX_API_KEY": "mm-set", "CUSTOM_API_KEY": "c-set"})");
  // The environment beats the record's ds-own. omlx has no variable and uses its record; minimax
  // and custom have neither and are found in the settings under NAME_API_KEY.
  EXPECT_EQ(get_provider_api_key("deepseek"), "ds-env");
  EXPECT_EQ(get_provider_api_key("omlx"), "omlx-own");
  EXPECT_EQ(get_provider_api_key("minimax"), "mm-set");
  EXPECT_EQ(get_provider_api_key("custom"), "c-set");
  // Empty although ANTHROPIC_API_KEY is set: this lookup does not know the alias that get_api_key
  // follows for claude.
  EXPECT_EQ(get_provider_api_key("claude"), "");
}

TEST(KeyMasking, MaskedFormsAndScrubbing) {
  // Up to eight characters, only the first four at most are shown, because four from each end
  // would reveal an eight-character key whole. With nine, one character stays hidden.
  struct Case {
    const char* key;
    const char* masked;
  } cases[] = {{"", ""}, {"abc", "abc****"}, {"abcdefgh", "abcd****"}, {"abcdefghi", "abcd****fghi"}};
  for (const auto& c : cases) EXPECT_EQ(mask_key(c.key), c.masked) << c.key;
  EXPECT_EQ(scrub_key("bad key sk-0123456789 twice sk-0123456789", "sk-0123456789"),
            "bad key sk-0****6789 twice sk-0****6789");
  // mask_key would give abc****, which still contains the whole key, so one this short is replaced
  // by stars alone.
  EXPECT_EQ(scrub_key("key abc here", "abc"), "key **** here");
  // An empty search text matches at every position, so an empty key has to leave the message
  // untouched.
  EXPECT_EQ(scrub_key("nothing", ""), "nothing");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::llm
