// `PelmoraEngine --run-macro` end to end: the session analysis over the
// advisor stand-in's bars, the Commander against a fake trend-analyst
// provider on 127.0.0.1, and the stored direction; without a provider the
// degraded technical direction. Both exit 0.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

class RunMacroProcess : public ::testing::Test {
 protected:
  // Declared first because files, app and env below are initialized from it in declaration order.
  testing::TempDir tmp;
  fs::path files = tmp / "Files";
  fs::path app = tmp / "app";
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", app.string()},
                   {"FORCE_MACRO_REFRESH", "1"}};

  void SetUp() override {
    fs::create_directories(tmp / "home");
    fs::create_directories(files);
    // The quote address is a loopback port, which keeps quote requests on this machine.
    testing::write_file(app / "app_config.json",
                        Json{{"mt5_data_dir", files.string()}, {"public_quote_base_url", "http://127.0.0.1:9"}}.dump());
    base::SpawnOptions o;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 60;
    const auto sim = base::run({ADVISOR_SIM_PATH, "--files", files.string(), "--once"}, o);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no macro run starts without
    // the advisor's files.
    ASSERT_EQ(sim.returncode, 0) << sim.err;
  }
  void providers(const Json& providers, const Json& bindings) {
    testing::write_file(app / "config" / "llm_providers.json", Json{{"providers", providers}}.dump(2));
    testing::write_file(app / "config" / "agent_models.json", bindings.dump(2));
  }
  base::CompletedProcess run_macro() {
    base::SpawnOptions o;
    o.env = &env;
    o.out = base::Stdio::pipe();
    o.err = base::Stdio::pipe();
    o.timeout = 120;
    return base::run({PELMORA_ENGINE_PATH, "--run-macro"}, o);
  }
  // The one day file the run wrote.
  Json stored_direction() {
    std::vector<fs::path> days;
    // The iterator throws if the folder is missing, which GoogleTest reports as a failure. Other
    // names in the folder are ignored.
    for (const auto& e : fs::directory_iterator(app / "logs" / "agent_decisions"))
      if (e.path().filename().string().starts_with("direction_")) days.push_back(e.path());
    EXPECT_EQ(days.size(), 1u);
    // EXPECT_EQ does not stop the function, so the empty case needs its own return before days[0].
    return days.empty() ? Json() : testing::read_json_file(days[0]);
  }
};

TEST_F(RunMacroProcess, StoresTheCommandersDirection) {
  testing::FakeHttpServer fake;
  // The direction object is text inside the message content, as a chat completion carries it, so
  // dump() escapes its inner quotes.
  fake.set_fallback({200, Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"},
                                                                           {"content", R"({"direction": "NEUTRAL", "confidence": 0.58, "reason": "mixed sessions"})"}}}}})}}
                              .dump()});
  // The binding fakeai/m1 joins the provider key and the model id, so the three names have to
  // change together.
  providers(Json{{"fakeai", Json{{"baseUrl", fake.base_url() + "/v1"},
                                 {"api", "openai-completions"},
                                 {"apiKey", "sk-fake-0123456789"},
                                 {"models", Json::array({Json{{"id", "m1"}}})}}}},
            Json::array({Json{{"role", "趋势分析师"}, {"model", "fakeai/m1"}}}));
  const auto r = run_macro();
  ASSERT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_EQ(fake.count("/v1/chat/completions"), 3u);
  const Json d = stored_direction();
  EXPECT_EQ(d["degraded"], false);
  // The 0.58 is the confidence the fake answered with.
  EXPECT_TRUE(d["reason"].get<std::string>().starts_with("[LLM] [technical] conf=0.58")) << d.dump();
  EXPECT_EQ(testing::read_json_file(app / "logs" / "macro_refresh_status.json")["status"], "completed");
  EXPECT_EQ(r.err.find("sk-fake-0123456789"), std::string::npos);
}

TEST_F(RunMacroProcess, WithoutAProviderStoresTheTechnicalDirectionDegraded) {
  // Both files are still written, one with an empty object and one with an empty list.
  providers(Json::object(), Json::array());
  const auto r = run_macro();
  ASSERT_EQ(r.returncode, 0) << r.out << r.err;
  const Json d = stored_direction();
  EXPECT_EQ(d["degraded"], true);
  EXPECT_EQ(d["phase"], "DEGRADED");
  // Just the prefix is compared, so the text after technical_ may vary.
  EXPECT_TRUE(d["reason"].get<std::string>().starts_with("[LLM] [Fallback:API_ERROR] technical_")) << d.dump();
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
