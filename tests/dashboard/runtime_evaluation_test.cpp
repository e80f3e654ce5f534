/*
 * Pins the verdict, the warnings and the recommended combination that _build_runtime_ai_evaluation
 * derives from one runtime payload. online() and instance() assemble that payload, so a test
 * varies just the arbitration summary, the instance list or the spread. The results are compared
 * with exact Chinese texts, so rewording a message in the builder means changing it here too.
 */
#include "dashboard/status/runtime_evaluation.hpp"

#include <gtest/gtest.h>

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

// With these flags the chain counts as up, so the verdict cases turn on the summary. The default
// spread of 20 stays clear of the spread warning.
Json online(Json arbitration_summary, Json instances = Json::array(), double spread = 20.0) {
  return Json{{"runtimeStatus",
               {{"gateway", {{"daemonRunning", true}, {"mt5Online", true}}},
                {"market", {{"spread", spread}}},
                {"performance", {{"todayTrades", 3}, {"todayPnl", -1.5}}}}},
              {"runtimeBridgeHealth", {{"bridgeOk", true}}},
              {"runtimeExplain", {{"arbitration", {{"summary", arbitration_summary}}}}},
              {"runtimeInstances", instances}};
}

Json instance(const char* name, double score, const char* risk = "normal", bool selected = false) {
  return Json{{"strategyName", name}, {"signal", {{"contributionScore", score}}}, {"risk", {{"status", risk}}},
              {"selected", selected}};
}

bool contains(const Json& list, const std::string& text) {
  for (const Json& t : list)
    if (t == text) return true;
  return false;
}

TEST(RuntimeEvaluation, Verdicts) {
  struct Case {
    const char* name;
    Json payload;
    std::string verdict;
    std::string label;
  };
  // The empty payload has no gateway flags and counts as a chain that is not ready. A confidence
  // of 0.15 gives watch even for OPEN, and a lower-case hold gives watch even at 0.9.
  const Case cases[] = {
      {"daemon down", Json::object(), "blocked", "运行链未就绪"},
      {"low confidence", online({{"finalAction", "OPEN"}, {"confidence", 0.15}}), "watch", "当前组合仍需观察"},
      {"hold", online({{"finalAction", "hold"}, {"confidence", 0.9}}), "watch", "当前组合仍需观察"},
      {"confident", online({{"finalAction", "OPEN"}, {"confidence", 0.6}}), "pass", "可继续评估推进"},
  };
  for (const Case& c : cases) {
    const Json e = _build_runtime_ai_evaluation("", c.payload);
    EXPECT_EQ(e["verdict"], c.verdict) << c.name;
    EXPECT_EQ(e["verdictLabel"], c.label) << c.name;
  }
  // A goal of blanks falls back to the default target.
  const Json down = _build_runtime_ai_evaluation("  ", Json::object());
  EXPECT_EQ(down["target"], "提高胜率并减少互搏");
  EXPECT_EQ(down["recommendedComboLabel"], "待评估");
  EXPECT_TRUE(contains(down["riskWarnings"], "运行链路未完全在线，评估结论仅供恢复链路前参考。"));
  EXPECT_EQ(down["currentConclusion"], "当前不建议直接调整活跃组合，先处理运行或风控阻断。 本轮评估目标：提高胜率并减少互搏。");
  const Json hold = _build_runtime_ai_evaluation("", online({{"finalAction", "HOLD"}, {"confidence", 0.9}}));
  EXPECT_TRUE(contains(hold["recommendations"], "当前聚合结果仍是 HOLD，建议先提升高贡献实例的一致性，而不是继续叠加组合。"));
}

TEST(RuntimeEvaluation, CombinationAndSpread) {
  const Json e = _build_runtime_ai_evaluation(
      "goal", online({{"finalAction", "OPEN"}, {"confidence", 0.6}},
                     Json::array({instance("low", 0.1), instance("blocked", 0.9, "blocked"), instance("high", 0.4)})));
  // The blocked instance is left out despite the highest score, 0.9; the other two are ordered by
  // score, 0.4 before 0.1.
  EXPECT_EQ(e["recommendedComboLabel"], "high + low");
  const Json sel = _build_runtime_ai_evaluation(
      "", online({{"confidence", 0.6}}, Json::array({instance("a", 0.0), instance("b", -1, "normal", true)})));
  // Being selected outweighs a score of -1, while an unselected score of 0.0 earns no place.
  EXPECT_EQ(sel["recommendedComboLabel"], "b");

  // The limit itself is still accepted: 80.0 gives no warning, 80.5 gives one.
  const std::pair<double, std::size_t> spreads[] = {{80.0, 0}, {80.5, 1}};
  for (const auto& [spread, n] : spreads) {
    const Json w = _build_runtime_ai_evaluation("", online({{"confidence", 0.6}}, Json::array(), spread));
    std::size_t found = 0;
    // Counts matches, so a warning given twice fails too.
    for (const Json& t : w["riskWarnings"]) found += t.get<std::string>().find("当前点差") != std::string::npos;
    EXPECT_EQ(found, n) << spread;
    if (n) EXPECT_TRUE(contains(w["riskWarnings"], "当前点差 80.50 偏高，重组组合也未必能立刻改善执行质量。"));
  }
  EXPECT_NE(e["rationale"].get<std::string>().find("今日盈亏 -1.50。"), std::string::npos);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
