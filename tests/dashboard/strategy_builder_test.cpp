// The interactive builder's rule-based side: risk reading, insights, the
// client view of an empty state, message kinds and answer parsing.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "dashboard/strategies/interactive_builder.hpp"

namespace pelmora::dashboard {
namespace PELMORA_UNITY_ID {

TEST(StrategyBuilder, RiskReadingAndInsights) {
  // Numbers that are not found come back as null, not 0, so "not stated" stays apart from a stated
  // limit. The rows cover Chinese and English wording, a space before the percent sign, the
  // full-width ％ and a capitalised "Maximum".
  struct Case {
    const char* text;
    Json pct, max_positions;
    bool session;
  } cases[] = {
      {"单笔风险 2% ，最多 2 单", 2.0, 2, false},
      {"每单风险 5％，最大同时持有的仓位 4 个，伦敦时段", 5.0, 4, true},
      {"risk 0.5 % per trade, Maximum of 3 positions, London session", 0.5, 3, true},
      {"最大回撤控制在很小很小很小很小的 10", nullptr, nullptr, false},  // nine characters before the digits
      {"no numbers", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    const Json m = _extract_strategy_builder_risk_metrics(c.text);
    EXPECT_EQ(m["risk_per_trade_pct"], c.pct) << c.text;
    EXPECT_EQ(m["max_positions"], c.max_positions) << c.text;
    EXPECT_EQ(m["has_session_filter"], c.session) << c.text;
  }
  // The other three dimensions are always filled, so a difference between two calls comes from the
  // risk text alone.
  const auto alerts = [](const char* risk) {
    return _build_strategy_builder_insights(Json{{"market_hypothesis", "趋势突破行情"},
                                                 {"entry_rule", "突破前高入场"},
                                                 {"exit_rule", "固定止损 20 点"},
                                                 {"risk_constraints", risk}})["risk_alerts"];
  };
  EXPECT_EQ(alerts("单笔风险 2%，最多 2 单，伦敦时段"), Json::array());
  EXPECT_EQ(alerts("单笔风险 5%，最多 2 单，伦敦时段"),
            Json::array({"当前单笔风险上限偏高，建议先降到 1% 附近，再进入 Paper 验证。"}));

  const Json empty = _interactive_state_payload(Json::object());
  EXPECT_EQ(empty["completeness"], 0.0);
  EXPECT_EQ(empty["draft_name"], "Interactive Strategy");
  EXPECT_EQ(empty["draft_document"], "Interactive strategy draft");
  EXPECT_EQ(empty["delivery_status"]["stage"], "drafting");
  EXPECT_EQ(empty["delivery_status"]["next_action"], "缺少风控约束，暂时不能进入策略集市审核。");
  // Missing constraints raise alerts of their own: two here, against none for the complete 2% text
  // above.
  EXPECT_EQ(empty["builder_insights"]["risk_alerts"].size(), 2u);
  EXPECT_EQ(empty["builder_insights"]["candidate_plans"].size(), 2u);
  EXPECT_EQ(empty["builder_insights"]["recommended_plan_id"], "trend_breakout");
  EXPECT_EQ(empty["builder_insights"]["next_questions"][0], "你想抓的是趋势延续、突破，还是震荡回归？");

  // A hypothesis that names a range market narrows the two default plans to one and moves the
  // recommendation with it. The first blocker also moves on, from the missing risk limits to the
  // missing entry rule.
  const Json range = _build_strategy_builder_insights(Json{{"market_hypothesis", "震荡区间 range 回归"}});
  EXPECT_EQ(range["candidate_plans"].size(), 1u);
  EXPECT_EQ(range["recommended_plan_id"], "range_reversion");
  EXPECT_EQ(range["blockers"][0], "已有市场假设，但还没有把入场条件写成可执行规则。");
}

TEST(StrategyBuilder, KindsAndAnswerParsing) {
  // The text decides before the given kind does: a slash counts even after a leading space, and a
  // code fence overrides "text". The given kind is used only when neither is present, as with the
  // empty string.
  EXPECT_EQ(_interactive_message_kind(" /reset", "text"), "command");
  EXPECT_EQ(_interactive_message_kind("see ```x```", "text"), "code");
  EXPECT_EQ(_interactive_message_kind("", "code"), "code");
  EXPECT_EQ(_interactive_message_kind("hello", "text"), "text");

  // Thinking blocks go first, whatever their case and across line breaks. Of several fenced
  // objects the last one wins, so "second" beats "first", and an update that is no object, here 3,
  // becomes an empty one. Without a usable "reply" the remaining text is trimmed and used whole,
  // even if it is JSON; if nothing remains, a stock sentence stands in.
  struct Case {
    const char* text;
    const char* reply;
    Json update;
  } cases[] = {
      {"<THINK>secret\nplan</think>好的\n{\"knowledge_update\": {\"entry_rule\": \"突破前高入场\"}, \"reply\": "
       "\"明白\"}",
       "明白", Json{{"entry_rule", "突破前高入场"}}},
      {"前言\n```json\n{\"reply\": \"first\"}\n```\n```JSON {\"reply\": \"second\", \"knowledge_update\": 3} ```",
       "second", Json::object()},
      {"<think>only thinking</think>  plain words  ", "plain words", Json::object()},
      {"<think>x</think>", "收到，我继续帮你完善策略。", Json::object()},
      {"{\"no_reply\": 1}", "{\"no_reply\": 1}", Json::object()},
  };
  for (const auto& c : cases) {
    const Json p = _parse_strategy_builder_response(c.text);
    EXPECT_EQ(p["reply"], c.reply) << c.text;
    EXPECT_EQ(p["knowledge_update"], c.update) << c.text;
  }
  const auto ai =
      _normalize_interactive_message(Json{{"role", "assistant"}, {"content", "a<think>b</think>c"}, {"kind", "CODE"}});
  // Stops the test here on an empty result, because the lines below dereference it.
  ASSERT_TRUE(ai);
  EXPECT_EQ((*ai)["role"], "ai");
  // The thinking block is cut out of the middle and the rest joined: "a" and "c" give "ac".
  EXPECT_EQ((*ai)["content"], "ac");
  EXPECT_EQ((*ai)["kind"], "code");
  // An absent "meta" stays absent instead of being added as null or empty.
  EXPECT_FALSE(ai->contains("meta"));
  // Input that is not an object gives no message at all, rather than one filled with defaults.
  EXPECT_FALSE(_normalize_interactive_message(Json("text")));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::dashboard
