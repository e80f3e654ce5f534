// The evolution's approval analysis through the gateway: the M2 role bound to
// a fake provider on 127.0.0.1, up and down; and the engine's --run-evo.
#include <gtest/gtest.h>

#include <sstream>

#include "core/app_paths.hpp"
#include "evolution/strategy_evolution.hpp"
#include "llm/gateway_fixture.hpp"
#include "support/engine_process.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Each test starts on top of the gateway fixture: SetUp runs the base first, then binds the M2
// role to fakeai/m1 and writes an offline win rate of 39.9.
class EvolutionGatewayTest : public llm::GatewayFixture {
 public:
  void SetUp() override {
    llm::GatewayFixture::SetUp();
    write_bindings(Json::array({Json{{"role", llm::ROLE_M2_BRAIN}, {"model", "fakeai/m1"}}}));
    testing::write_file(core::get_data_dir() / "offline/offline_stats.json", Json{{"win_rate", 39.9}}.dump());
  }
};

TEST_F(EvolutionGatewayTest, TheM2RoleWritesTheAnalysisAndAFailedCallBecomesItsText) {
  openai_.set_fallback(llm::openai_reply("## LLM 分析报告\n### 最终审批意见\nCONDITIONAL"));
  std::ostringstream out;
  ASSERT_EQ(strategy_evolution_main(out), 0) << out.str();
  const fs::path text = core::get_logs_dir() / "evolution_llm_report_latest.txt";
  EXPECT_EQ(testing::read_file(text), "## LLM 分析报告\n### 最终审批意见\nCONDITIONAL");
  // The size check is an ASSERT because the next lines index request 0, which would be out of
  // range if no call had reached the provider.
  ASSERT_EQ(openai_.requests().size(), 1u);
  const Json body = Json::parse(openai_.requests()[0].body);
  EXPECT_EQ(body["max_tokens"], 1500);
  EXPECT_EQ(body["messages"][0]["content"], "你是一位专业的外汇/黄金量化交易策略师，负责深度分析策略参数调整建议。");

  openai_.set_fallback({503, "{}"});
  // Only the text is cleared; the report file of the first run stays, so the check below also
  // proves that the failed call overwrote it.
  out.str("");
  ASSERT_EQ(run_analyze_only(out), 0);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // error detail open.
  EXPECT_EQ(testing::read_file(text).rfind("[LLM 调用失败: ", 0), 0u) << testing::read_file(text);
}

TEST(EvolutionEngineRun, RunEvoWritesTheThreeFilesWithTheModelDown) {
  testing::EngineProcess engine;
  testing::write_file(engine.app() / "data/offline/offline_stats.json", Json{{"win_rate", 60}}.dump());
  engine.start({"--run-evo"}, "evo");
  ASSERT_EQ(engine.wait(60), 0) << engine.output("evo");
  for (const char* name : {"evolution_report_latest.json", "evolution_applied.json", "evolution_llm_report_latest.txt"})
    EXPECT_TRUE(fs::exists(engine.app() / "logs" / name)) << name;
  EXPECT_EQ(testing::read_file(engine.app() / "logs/evolution_llm_report_latest.txt").rfind("[LLM", 0), 0u);
  EXPECT_NE(engine.output("evo").find("所有建议已保存，待人工审批。"), std::string::npos);
  // The same engine object is started again, so its app folder carries over; the stats file has to
  // be removed by hand for this run, which must end with code 1.
  fs::remove(engine.app() / "data/offline/offline_stats.json");
  engine.start({"--auto", "--model", "m1"}, "none");
  EXPECT_EQ(engine.wait(60), 1);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
