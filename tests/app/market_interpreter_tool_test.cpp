// The market interpreter tool through the built executable, against the
// running advisor stand-in: without a usable model, and with the trend
// analyst bound to a fake provider on 127.0.0.1.

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/subprocess.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Runs `market_interpreter.tool` on the application folder `tmp/app`, with
// the stand-in publishing on `tmp/Common/Files`.
base::CompletedProcess run_interpreter(const testing::TempDir& tmp) {
  const fs::path files = tmp / "Common/Files";
  fs::create_directories(files);
  fs::create_directories(tmp / "app");
  fs::create_directories(tmp / "home");
  testing::write_file(tmp / "app/app_config.json", Json{{"mt5_data_dir", files.string()}}.dump());

  base::SpawnOptions sim_opts;
  sim_opts.out = base::Stdio::null();
  sim_opts.err = base::Stdio::null();
  base::Child sim = base::popen({ADVISOR_SIM_PATH, "--files", files.string(), "--interval", "0.1"}, sim_opts);
  // The stand-in publishes its status file on its first step.
  for (int i = 0; i < 100 && !fs::exists(files / "pelmora/bridge/terminal_status.json"); ++i) ::usleep(50'000);

  // HOME and the application folder both point into `tmp`, which keeps the developer's own
  // settings and providers out of the result.
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", (tmp / "app").string()},
                   {"PMR_SUBPROCESS", "1"}};
  base::SpawnOptions o;
  // The options hold a pointer to `env`, not a copy, so the map has to outlive the run.
  o.env = &env;
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 90;
  auto run = base::run({PELMORA_ENGINE_PATH, "market_interpreter.tool"}, o);
  // Waiting after the terminate reaps the child and makes sure it has stopped writing under `tmp`
  // before the caller goes on.
  sim.terminate();
  sim.wait();
  return run;
}

TEST(MarketInterpreterTool, PublishesTheLocalStructureAfterThreeFailedModelCalls) {
  testing::TempDir tmp;
  auto run = run_interpreter(tmp);
  // Failed model calls are no failure of the tool: it falls back to the local rule and still exits
  // 0.
  EXPECT_EQ(run.returncode, 0) << run.err;
  EXPECT_NE(run.out.find("Gathering data for Market Interpreter..."), std::string::npos) << run.out;
  // No provider is configured for the trend analyst's built-in model.
  EXPECT_NE(run.out.find("Market Interpreter attempt 3/3 failed: Provider 'deepseek' not found"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Market Interpreter all 3 attempts failed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Successfully saved signal override: "), std::string::npos) << run.out;
  Json snap = testing::read_json_file(tmp / "app/data/market_structure_snapshot.json");
  // `source` tells which way the snapshot was made; the model's reading in the next test carries
  // `market_interpreter_llm` instead.
  EXPECT_EQ(snap["source"], "local_structure_rule");
  // The lifetime is taken between two fields of the same snapshot, so the check does not depend on
  // when the test runs.
  EXPECT_EQ(snap["valid_until"].get<double>() - snap["timestamp"].get<double>(), 30.0);
  EXPECT_TRUE(snap.contains("market_structure"));
  EXPECT_TRUE(snap.contains("macro_direction"));
}

TEST(MarketInterpreterTool, PublishesTheModelsReadingThroughTheGateway) {
  testing::TempDir tmp;
  testing::FakeHttpServer model;
  // The prose before the object is deliberate input: the tool has to find the JSON inside free
  // text.
  const std::string reading = R"(Here it is: {"llm_confidence": 0.77, "market_structure": "uptrend"})";
  model.set_response("/v1/chat/completions",
                     {200, Json{{"choices", Json::array({Json{{"message", Json{{"content", reading}}}}})}}.dump()});
  // Both config files must exist before the engine starts. The provider's key and the model's id
  // together form the name that the role is bound to: `fake/reader` picks provider `fake`, and
  // just `reader` goes out in the request body.
  testing::write_file(tmp / "app/config/llm_providers.json",
                      Json{{"providers", Json{{"fake", Json{{"baseUrl", model.base_url() + "/v1"},
                                                            {"api", "openai-completions"},
                                                            {"apiKey", "sk-fake-0123456789"},
                                                            {"models", Json::array({Json{{"id", "reader"}}})}}}}}}
                          .dump());
  testing::write_file(tmp / "app/config/agent_models.json",
                      Json::array({Json{{"role", "趋势分析师"}, {"model", "fake/reader"}}}).dump());
  auto run = run_interpreter(tmp);
  EXPECT_EQ(run.returncode, 0) << run.err;
  EXPECT_EQ(run.out.find("attempt 1/3 failed"), std::string::npos) << run.out;
  // A single request shows that the first answer was accepted without a retry. The assertion also
  // guards the index into the request list below.
  ASSERT_EQ(model.requests().size(), 1u);
  const Json body = Json::parse(model.requests()[0].body);
  EXPECT_EQ(body["model"], "reader");
  EXPECT_EQ(body["temperature"], 0.1);
  EXPECT_EQ(body["max_tokens"], 1500);
  Json snap = testing::read_json_file(tmp / "app/data/market_structure_snapshot.json");
  EXPECT_EQ(snap["source"], "market_interpreter_llm");
  EXPECT_EQ(snap["llm_confidence"], 0.77);
  // The key may appear in neither stream, so both are searched together.
  EXPECT_EQ((run.out + run.err).find("sk-fake-0123456789"), std::string::npos);
}

TEST(LlmRouterTool, PrintsRoleModelAndResponse) {
  testing::TempDir tmp;
  testing::FakeHttpServer model;
  // The blanks and the newline around `pong` are there to be trimmed: the output expected below
  // has `Response: pong` and one line end.
  model.set_response("/v1/chat/completions",
                     {200, R"({"choices": [{"message": {"content": " pong \n"}}]})"});
  fs::create_directories(tmp / "home");
  testing::write_file(tmp / "app/config/llm_providers.json",
                      Json{{"providers", Json{{"fake", Json{{"baseUrl", model.base_url() + "/v1"},
                                                            {"api", "openai-completions"},
                                                            {"apiKey", "sk-fake-0123456789"},
                                                            {"models", Json::array({Json{{"id", "m"}}})}}}}}}
                          .dump());
  testing::write_file(tmp / "app/config/agent_models.json",
                      Json::array({Json{{"role", "趋势分析师"}, {"model", "fake/m"}}}).dump());
  base::EnvMap env{{"PATH", base::get_env("PATH").value_or("/usr/bin:/bin")},
                   {"HOME", (tmp / "home").string()},
                   {"PELMORA_APP_DIR", (tmp / "app").string()},
                   {"PMR_SUBPROCESS", "1"}};
  base::SpawnOptions o;
  o.env = &env;
  o.out = base::Stdio::pipe();
  o.err = base::Stdio::pipe();
  o.timeout = 60;
  auto run = base::run({PELMORA_ENGINE_PATH, "llm_router.tool", "趋势分析师", "ping"}, o);
  EXPECT_EQ(run.returncode, 0) << run.err;
  // The whole output is compared, so an extra log line on standard output would fail here.
  EXPECT_EQ(run.out, "Role: 趋势分析师\nModel: fake/m\nResponse: pong\n");
  ASSERT_EQ(model.requests().size(), 1u);
  // The prompt is the second message of the request; index 0 holds the one sent ahead of it.
  EXPECT_EQ(Json::parse(model.requests()[0].body)["messages"][1]["content"], "ping");

  // A role whose call degrades: no response line, the reason on standard
  // error, exit 1.
  run = base::run({PELMORA_ENGINE_PATH, "llm_router.tool", "nobody", "ping"}, o);
  EXPECT_EQ(run.returncode, 1);
  EXPECT_EQ(run.out.find("Response:"), std::string::npos) << run.out;
  // `rfind` with position 0 matches at the start of the text alone, which makes this a prefix
  // check. The model's name is left open.
  EXPECT_EQ(run.out.rfind("Role: nobody\nModel: ", 0), 0u) << run.out;
  EXPECT_NE(run.err.find("Agent role 'nobody' not configured"), std::string::npos) << run.err;
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
