/*
 * Checks how evaluations from different sources are brought into one normal form, which then
 * drives the failure mode and the prompts. normalize_evaluation takes a source name, an evaluation
 * and optional metrics, and yields a verdict, scored dimensions, weaknesses and hints.
 * classify_failure_mode reads that form, and the prompt builders put both into JSON text for the
 * model.
 */
#include "authoring/strategy_reflector.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;

// A null drawdown leaves the key out altogether, which is not the same as a drawdown of zero; the
// risk_control checks below depend on this.
Json metrics(double trades, double win_rate, double pf, Json drawdown, bool guard = false) {
  Json m{{"total_trades", trades}, {"win_rate", win_rate}, {"profit_factor", pf}, {"guards_tripped", guard}};
  if (!drawdown.is_null()) m["max_drawdown_pct"] = drawdown;
  return m;
}

TEST(Reflector, SandboxMetricsClassify) {
  // Few trades give SIGNAL_TOO_RARE even when profitability is weak as well, but with risk_control
  // weak too the mode becomes MULTI_FACTOR. Only the first hint is compared, so the order of hints
  // matters: the trade count comes before the others.
  struct Case {
    Json m;
    std::vector<std::string> weaknesses;
    const char* mode;
    const char* first_hint;
  } cases[] = {
      {metrics(4, 25, 0.5, 10),
       {"executability", "profitability"},
       "SIGNAL_TOO_RARE",
       "交易笔数不足 (4/10)，信号触发频率过低"},
      {metrics(12, 55, 0.8, 20), {"profitability"}, "EXIT_INADEQUATE", "盈亏因子 < 1.0 (0.80)，止损/止盈比例失衡"},
      {metrics(12, 35, 1.2, 20), {"profitability"}, "DIRECTION_WRONG", "胜率过低 (35.0%)，入场方向或时机需要调整"},
      {metrics(20, 45, 1.3, 60, true), {"risk_control"}, "RISK_TOO_HIGH", "最大回撤过高 (60.0%)，需增加仓位或止损约束"},
      {metrics(40, 70, 2.5, 5), {"profitability"}, "MULTI_FACTOR", "多项指标处于临界值，需整体优化"},
      {metrics(2, 10, 0.2, 80),
       {"executability", "profitability", "risk_control"},
       "MULTI_FACTOR",
       "交易笔数不足 (2/10)，信号触发频率过低"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m.dump());
    const Json n = normalize_evaluation("sandbox", Json::object(), c.m);
    EXPECT_EQ(n["weaknesses"], Json(c.weaknesses));
    EXPECT_EQ(classify_failure_mode(n), c.mode);
    EXPECT_EQ(n["hints"][0], c.first_hint);
    EXPECT_EQ(n["verdict"], "needs_improve");
  }
  EXPECT_EQ(normalize_evaluation("sandbox", {}, metrics(12, 55, 0.8, 20))["dimensions"]["profitability"]["score"], 75);
  // Zero drawdown earns the full score, whereas an absent one gets 10, so missing data does not
  // look like a strategy without risk.
  EXPECT_EQ(normalize_evaluation("sandbox", {}, metrics(12, 55, 0.8, 0))["dimensions"]["risk_control"]["score"], 100);
  EXPECT_EQ(normalize_evaluation("sandbox", {}, metrics(12, 55, 0.8, nullptr))["dimensions"]["risk_control"]["score"],
            10);
}

TEST(Reflector, ScaleAndOtherSources) {
  struct Case {
    double v;
    // Between the bounds the score follows the position: 50 is halfway from 40 to 60 and gives 50.
    // Values at or below the lower bound give 10, those at or above the upper bound 100. 40.5 lies
    // 2.5% of the way and gives 5, which is less than the bound itself.
    int want;
  } cases[] = {{40.5, 5}, {40, 10}, {39, 10}, {50, 50}, {60, 100}, {61, 100}};
  for (const auto& c : cases) EXPECT_EQ(reflector_scale(c.v, 40, 60), c.want) << c.v;

  // With a verdict but no scores, the overall dimension takes a neutral 50 and the single hint
  // asks for an evaluation to be run first.
  const Json arena = normalize_evaluation("arena", Json{{"verdict", " PASS "}});
  EXPECT_EQ(arena["verdict"], "pass");
  EXPECT_EQ(arena["dimensions"]["overall"]["score"], 50);
  EXPECT_EQ(arena["hints"], Json::array({"缺少评估数据，请先运行沙盒或AI评估"}));

  // Robustness is left out on purpose. The weaknesses follow the order of the dimensions, not of
  // the scores, so robustness at 50 precedes risk_control at 40.
  const Json gui = normalize_evaluation("gui", Json{{"score", {{"executability", 80}, {"risk_control", 40}}}});
  EXPECT_EQ(gui["dimensions"]["robustness"]["score"], 50);
  EXPECT_EQ(gui["weaknesses"], Json::array({"robustness", "risk_control"}));  // absent counts 50
  EXPECT_EQ(gui["hints"], Json::array({"草稿需要补充风控和入场/出场规则"}));
  EXPECT_EQ(normalize_evaluation("gui", Json{{"verdict", "pass"}})["hints"],
            Json::array({"部分维度需要改进，请参考评估详情"}));

  // Live results give the win rate as a fraction, 0.3, where the sandbox uses percent. Both values
  // are poor and each adds a hint, but the win rate decides the mode.
  const Json live = normalize_evaluation("live_pnl", {}, Json{{"win_rate", 0.3}, {"profit_factor", 0.7}});
  EXPECT_EQ(live["hints"].size(), 2u);
  EXPECT_EQ(classify_failure_mode(live), "DIRECTION_WRONG");
}

TEST(Reflector, PromptsCarryTheirMembersInOrder) {
  const Json m = metrics(4, 25, 0.5, 10);
  const Json n = normalize_evaluation("sandbox", {}, m);
  const Json p = Json::parse(build_reflect_sandbox_prompt("s1", "code()", n, m));
  // The expected order is not alphabetical, so this holds only while Json keeps its members in the
  // order they were inserted.
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"instruction", "strategy_id", "failure_mode", "failure_guidance", "weaknesses",
                                      "hints", "sandbox_metrics", "current_code", "output_requirements"}));
  EXPECT_EQ(p["failure_guidance"], failure_guidance("SIGNAL_TOO_RARE"));
  EXPECT_EQ(p["output_requirements"]["failure_mode"], "SIGNAL_TOO_RARE");
  EXPECT_EQ(failure_guidance("UNKNOWN"), failure_guidance("MULTI_FACTOR"));
  // Searches the raw prompt, because parsing would turn escaped characters back into the same text
  // and hide the difference.
  EXPECT_NE(build_reflect_sandbox_prompt("s1", "x", n, m).find("交易笔数不足"), std::string::npos);  // not escaped
  const Json d = Json::parse(build_improve_draft_prompt(Json{{"strategy_name", "x"}}, n));
  EXPECT_EQ(d["requirements"].size(), 4u);
  EXPECT_EQ(d["current_draft"]["strategy_name"], "x");
}

}  // namespace PELMORA_UNITY_ID
