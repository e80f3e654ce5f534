// The rule-based parameter adviser: its rules over analysis results, the
// de-duplication by parameter, and the suggestion files.
#include <gtest/gtest.h>

#include <sstream>

#include "base/file_io.hpp"
#include "core/app_paths.hpp"
#include "evolution/param_flow.hpp"
#include "evolution/parallel_analysis.hpp"
#include "support/build_paths.hpp"
#include "evolution/params_advisor.hpp"
#include "support/test_support.hpp"

namespace pelmora::evolution {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// Checks the adviser in three stages: its rules on hand-built analysis results, the suggestion
// files it writes from a stored report, and a real parallel run whose report goes back into the
// rules. The small builders here shape module results like those of the analysis, so a table case
// states only the figures that matter. The file test goes on to approve the suggestion, which ties
// the adviser's output to the parameters read at run time.
Json performance(long long trades, double win_rate) {
  return Json{{"module", "performance"}, {"status", "ok"}, {"data", {{"total_trades", trades}, {"win_rate", win_rate}}}};
}
// Spread is passed as JSON because the analysis reports a question mark in place of a number when
// it has no quote.
Json position(const Json& spread, long long losses) {
  return Json{{"module", "position_risk"},
              {"status", "ok"},
              {"data", {{"spread", spread}, {"consecutive_losses", losses}}}};
}

// Each case lists the complete expected output in order, so an extra rule that fires fails the
// case as surely as a missing one. Limits show in neighbouring cases: a spread of 70 only widens
// the stop while 70.5 blocks trading, and three losses halve the size while four trigger the kill.
// In the 70.5 case five losses would also call for a kill, yet only P05_KILL remains.
TEST(ParamsAdvisorTest, RulesAndDeduplication) {
  // An empty rules object gives the default thresholds, on which the expected values in the table
  // rest.
  const AdviserThresholds t = adviser_thresholds(Json::object());
  const Json error_perf{{"module", "performance"}, {"status", "error"}, {"error", "x"}};
  struct Case {
    const char* name;
    Json results;
    // id -> suggested value, in output order
    std::vector<std::pair<std::string, Json>> expected;
  } cases[] = {
      {"performance error: simulation-stage size", {{"performance", error_perf}}, {{"P02", 0.1}}},
      {"four losses: kill and confidence, no halving",
       {{"performance", performance(20, 60)}, {"position_risk", position(20, 4)}},
       {{"P06_KILL", true}, {"P01", 0.82}, {"P02", 0.1}}},
      {"spread 70: stop widening only", {{"performance", performance(20, 60)}, {"position_risk", position(70, 0)}},
       {{"P05_SL", 1.8}}},
      {"spread 70.5: kill only, the P05 entry stays beside P06",
       {{"performance", performance(20, 60)}, {"position_risk", position(70.5, 5)}},
       {{"P05_KILL", true}, {"P01", 0.82}, {"P02", 0.1}}},
      {"unreported spread counts as 0", {{"performance", performance(20, 60)}, {"position_risk", position("?", 0)}}, {}},
      {"halving beats the later P02 of the same priority",
       {{"performance", performance(20, 60)}, {"position_risk", position(0, 3)}},
       {{"P06_HALF", 0.1}, {"P01", 0.78}}},
      {"low win rate", {{"performance", performance(20, 30.5)}}, {{"P02", 0.05}}},
      {"ranging technicals: range RSI rule and ranging confidence",
       {{"performance", performance(20, 60)},
        {"technical", {{"indicators", {{"adx", 20}, {"regime", "RANGING"}, {"rsi14", 75}}}}}},
       {{"P03_LONG_RANGE", "BLOCK"}, {"P01", 0.75}}},
      {"trend at the upper band, London session",
       {{"performance", performance(20, 60)},
        {"technical",
         {{"indicators", {{"adx", 30}, {"regime", "STRONG_TREND"}, {"rsi14", 50}, {"close", 2010}, {"bb_upper", 2005.5}, {"bb_lower", 1990}}}}},
        {"sessions", {{"data", {{"current_session", "LONDON"}}}}}},
       {{"P04_SHORT_TREND", "BLOCK"}, {"P07_TP", 2.4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json out = advise(c.results, t);
    // Stops the test when the sizes differ, because the loop below indexes the output by the
    // expected count and could run past its end.
    ASSERT_EQ(out.size(), c.expected.size()) << out.dump();
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(out[i]["id"], c.expected[i].first);
      EXPECT_EQ(out[i]["suggested_value"], c.expected[i].second);
      // No suggestion may ask to be applied by itself. Approval is a separate step.
      EXPECT_FALSE(out[i]["auto_apply"].get<bool>());
    }
  }
  // Cases are picked by position: 7 is the ranging one and 3 the spread of 70.5. Inserting a case
  // earlier in the table shifts these numbers.
  const Json ranging = advise(cases[7].results, t);
  EXPECT_TRUE(ranging[1]["m2_review_required"].get<bool>());
  EXPECT_EQ(ranging[1]["reason"], "ADX=20，震荡市场假信号多");
  EXPECT_EQ(advise(cases[3].results, t)[0]["reason"], "点差70.5 > 70.0，极端市场，全局阻止开仓");

  // Thresholds come from the rules file.
  const AdviserThresholds custom =
      adviser_thresholds(Json{{"position_sizing", {{"max_lots", 0.4}, {"sim_stage_max", 0.2}}},
                              {"exit_strategy", {{"tp_dynamic", {{"trend", {{"tp1_atr", 2.5}}}}}}}});
  // The same failed performance result that gave 0.1 with the defaults now gives 0.2, the
  // simulation-stage maximum set in the rules.
  EXPECT_EQ(advise(cases[0].results, custom)[0]["suggested_value"], 0.2);
  EXPECT_DOUBLE_EQ(custom.tp_new_york, 5.0);
}

// Three runs share one folder: no report, a report that fires no rule, and one that gives a
// suggestion. The order matters, since the first run must find no report and leave no suggestion
// file behind.
TEST(ParamsAdvisorFilesTest, SuggestionFilesFeedTheFlow) {
  testing::AppDirFixture app;
  testing::ClockGuard clock;
  std::ostringstream out;
  EXPECT_EQ(params_advisor_main(out), 1);
  EXPECT_NE(out.str().find("错误: 无法读取 analysis 文件"), std::string::npos);
  EXPECT_FALSE(fs::exists(core::get_config_dir() / "params_suggestion.json"));

  // No rule fires: the file still names all eight rules.
  testing::write_file(analysis_report_path(),
                      Json{{"results", {{"performance", performance(20, 60)}}}}.dump());
  // Drops the error text of the failed run from the stream before it is used again.
  out.str("");
  EXPECT_EQ(params_advisor_main(out), 0);
  Json file = testing::read_json_file(core::get_config_dir() / "params_suggestion.json");
  EXPECT_EQ(file["rules_applied"].size(), 8u);
  EXPECT_EQ(file["suggestions"], Json::array());

  testing::write_file(analysis_report_path(),
                      Json{{"results", {{"performance", performance(0, 0)}, {"position_risk", position(10, 0)}}}}.dump());
  EXPECT_EQ(params_advisor_main(out), 0);
  const std::string config_text = testing::read_file(core::get_config_dir() / "params_suggestion.json");
  // Both copies must match byte for byte, because the flow removes the logs copy along with the
  // approved one only when the two are the same.
  EXPECT_EQ(config_text, testing::read_file(core::get_logs_dir() / "params_suggestion.json"));
  file = Json::parse(config_text);
  // Zero trades lead to a single high-priority suggestion, the simulation-stage size of 0.1 that
  // is approved below.
  EXPECT_EQ(file["summary"]["high"], 1);
  EXPECT_TRUE(file["timestamp"].get<std::string>().ends_with("+08:00"));

  // Approval takes the suggested value; neither copy is offered again.
  promote_suggestion_to_effective();
  EXPECT_EQ(load_runtime_param_payload()["params"]["max_position_size"], 0.1);
  EXPECT_FALSE(fs::exists(core::get_logs_dir() / "params_suggestion.json"));
}

// Two time limits act differently: a child past its own limit becomes an error entry in the
// report, while passing the overall limit makes the whole run throw.
TEST(ParallelAnalysisTest, AChildPastItsLimitIsKilledAndTheOthersReport) {
  testing::AppDirFixture app;
  // The stored count of four losses is the input that reaches the position result, the summary
  // line and finally the adviser's kill rule.
  testing::write_file(app.app_dir() / "logs/.agent_state.json", Json{{"consecutive_losses", 4}}.dump());
  AnalysisSettings settings;
  settings.overall_s = 20;
  // The limit leaves the engine's own children time to start and answer on a
  // loaded machine; the sleeper passes it whatever the load.
  settings.child_s = 4;
  // Thirty seconds exceeds both the child limit of 4 and the overall limit of 20, so this command
  // cannot finish by itself within either.
  settings.technical_cmd = {"/bin/sleep", "30"};
  settings.sessions_cmd = {PELMORA_ENGINE_PATH, "analysis_sessions.tool"};
  settings.forecast_cmd = {PELMORA_ENGINE_PATH, "analysis_forecast.tool"};
  const Json report = run_parallel_analysis(settings);
  const Json& r = report["results"];
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r["technical"]["status"], "error");
  EXPECT_NE(r["technical"]["error"].get<std::string>().find("timed out"), std::string::npos);
  EXPECT_EQ(r["sessions"]["status"], "ok");
  // A child's output is kept as text inside the report, so it needs a second parse before its keys
  // can be checked.
  EXPECT_TRUE(Json::parse(r["sessions"]["output"].get<std::string>()).contains("current_session"));
  EXPECT_EQ(Json::parse(r["forecast"]["output"].get<std::string>())["status"], "NO_DATA");
  EXPECT_EQ(r["performance"]["status"], "no_trades");
  EXPECT_EQ(r["position_risk"]["data"]["consecutive_losses"], 4);
  EXPECT_EQ(r["position_risk"]["data"]["spread"], "?");
  const std::string summary = report["summary"].get<std::string>();
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // summary begins with the heading.
  EXPECT_EQ(summary.rfind("=== 5维度并行分析摘要 ===", 0), 0u);
  EXPECT_NE(summary.find("[position_risk] 无持仓 方向=NONE 连亏=4 KillSwitch=False"), std::string::npos);
  EXPECT_NE(summary.find("[technical] ERROR: timed out"), std::string::npos);
  // The adviser acts on what the report holds.
  const Json advice = advise(r, adviser_thresholds(Json::object()));
  // Four losses give the kill as the first entry. The unreported spread counts as 0 and adds no
  // spread rule.
  EXPECT_EQ(advice[0]["id"], "P06_KILL");

  // Past the overall limit the run fails.
  settings.overall_s = 0.2;
  settings.child_s = 2;
  EXPECT_THROW(run_parallel_analysis(settings), AnalysisTimeout);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::evolution
