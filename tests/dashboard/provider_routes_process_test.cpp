// The built executable's model panels: role bindings with their providers'
// key state, concurrent binding writes, masked provider files and the
// provider administration's refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/engine_process.hpp"
#include "support/socket_clients.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::http_call;

// The text ends in its own CRLF because it is passed to http_call as a finished header line.
const std::string kJsonHeader = "Content-Type: application/json\r\n";

// Sends the JSON header only along with a body. A status other than 200 is recorded as a failure
// without stopping the test, and a null Json comes back, so the caller's comparison fails instead
// of an error body being parsed. The refusals tested below also travel as 200 with success false,
// which is why they can go through here.
Json call(const EngineProcess& e, const std::string& method, const std::string& path, const std::string& body = "") {
  const auto answer = http_call(e.port(), method, path, body.empty() ? "" : kJsonHeader, body);
  EXPECT_EQ(answer.status, 200) << method << " " << path << " " << answer.body;
  return answer.status == 200 ? Json::parse(answer.body) : Json();
}

// The pointer refers into the answer passed in, so it may be read only while that answer lives; a
// role that is not listed gives nullptr.
const Json* agent(const Json& answer, const std::string& role) {
  for (const Json& a : answer["agents"])
    if (a["role"] == role) return &a;
  return nullptr;
}

TEST(ProviderRoutesProcess, BindingsProvidersAndTheirKeys) {
  EngineProcess e;
  e.start();
  ASSERT_TRUE(e.wait_ready()) << testing::read_file(e.root() / "engine.stderr.log");
  const std::string key = "sk-deepseek-0123456789";
  // The key is stored before any binding is made, because the binding list is later expected to
  // report it as configured, and the same text is searched for in the answers and the engine's
  // log.
  ASSERT_EQ(call(e, "POST", "/api/settings/apikey", R"({"api_key": ")" + key + R"("})")["success"], true);

  EXPECT_EQ(call(e, "POST", "/api/agent_models", "[]"),
            (Json{{"success", false}, {"error", "role 与 model 都不能为空"}}));
  // Both entries count as updated, although the blank model of the second must leave no binding in
  // the file. The spaces around the first model must not reach its provider, which is expected to
  // be exactly "deepseek".
  EXPECT_EQ(call(e, "POST", "/api/agent_models",
                 R"([{"role": "趋势分析师", "model": " deepseek/deepseek-v4-pro "}, {"role": "风险官", "model": ""}])"),
            (Json{{"success", true}, {"updated", 2}}));
  const Json file = Json::parse(testing::read_file(e.app() / "config" / "agent_models.json"));
  ASSERT_TRUE(file.is_array());
  bool empty_written = false;
  for (const Json& b : file) empty_written = empty_written || b["role"] == "风险官";
  EXPECT_FALSE(empty_written) << file.dump();
  // A single object is accepted as well as a list. Its model has no slash and so names no
  // provider: the provider reads "" and no key counts as configured, even though one is stored for
  // deepseek.
  ASSERT_EQ(call(e, "POST", "/api/agent_models", R"({"role": "独立模型", "model": "plainmodel"})")["success"], true);

  const Json agents = call(e, "GET", "/api/agent_models");
  ASSERT_EQ(agents["success"], true) << agents.dump();
  const Json* trend = agent(agents, "趋势分析师");
  ASSERT_NE(trend, nullptr) << agents.dump();
  EXPECT_EQ((*trend)["provider"], "deepseek");
  EXPECT_EQ((*trend)["api_key_configured"], true);
  const Json* plain = agent(agents, "独立模型");
  ASSERT_NE(plain, nullptr) << agents.dump();
  EXPECT_EQ((*plain)["provider"], "");
  EXPECT_EQ((*plain)["api_key_configured"], false);

  // Concurrent writers of different roles all land.
  std::vector<std::thread> writers;
  // The index is captured by value, since the loop variable changes while the threads run; the
  // engine is captured by reference and outlives them through the join below. Their answers are
  // ignored: a write lost to another writer shows as a missing role in the list read afterwards.
  for (int i = 0; i < 6; ++i)
    writers.emplace_back([&e, i] {
      // The raw string is closed right after the role's prefix so that the number lands inside the
      // quotes: for i = 0 the body is {"role": "并发0", "model": "deepseek/m"}.
      http_call(e.port(), "POST", "/api/agent_models", kJsonHeader,
                R"({"role": "并发)" + std::to_string(i) + R"(", "model": "deepseek/m"})");
    });
  for (auto& w : writers) w.join();
  const Json after = call(e, "GET", "/api/agent_models");
  for (int i = 0; i < 6; ++i) EXPECT_NE(agent(after, "并发" + std::to_string(i)), nullptr) << i;

  // The providers file is shown with every secret masked.
  const fs::path providers = e.app() / "config" / "llm_providers.json";
  Json doc = Json::parse(testing::read_file(providers));
  // A second secret is written into the file behind the running engine's back, so the listing has
  // to reflect the file's present content and mask a field other than apiKey.
  doc["providers"]["deepseek"]["token"] = "tok-0123456789abc";
  testing::write_file(providers, doc.dump());
  // Called without the helper because the raw body is searched: a secret would be found wherever
  // it stood in the answer, not just in the fields compared below.
  const auto listed = http_call(e.port(), "GET", "/api/llm_providers");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find(key), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("tok-0123456789abc"), std::string::npos) << listed.body;
  // The outer "providers" belongs to the answer, the inner one to the file it carries.
  const Json deepseek = Json::parse(listed.body)["providers"]["providers"]["deepseek"];
  // Four characters stay at each end: "sk-deepseek-0123456789" becomes "sk-d", four stars and
  // "6789".
  EXPECT_EQ(deepseek["apiKey"], "sk-d****6789");
  EXPECT_EQ(deepseek["token"], "tok-****9abc");
  EXPECT_EQ(http_call(e.port(), "GET", "/api/providers").body.find(key), std::string::npos);

  // %20%20 decodes to two spaces, which must count as an empty name and not as a provider that
  // does not exist.
  EXPECT_EQ(call(e, "DELETE", "/api/providers/%20%20"), (Json{{"success", false}, {"error", "供应商名称不能为空"}}));
  EXPECT_EQ(call(e, "GET", "/api/providers/nowhere"), (Json{{"success", false}, {"error", "供应商 nowhere 不存在"}}));
  EXPECT_EQ(call(e, "POST", "/api/providers", R"({"name": " ", "baseUrl": "http://127.0.0.1:1"})"),
            (Json{{"success", false}, {"error", "供应商名称和 baseUrl 不能为空"}}));
  EXPECT_EQ(call(e, "GET", "/api/v2/providers")["success"], true);
  EXPECT_EQ(testing::read_file(e.root() / "engine.stderr.log").find(key), std::string::npos);
  EXPECT_EQ(e.stop(30.0), 0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
