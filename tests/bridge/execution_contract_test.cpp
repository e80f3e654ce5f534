#include <gtest/gtest.h>

#include "bridge/execution_contract.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

TEST(ExecutionContract, FieldListsAreInOrder) {
  const auto& all = execution_contract_fields();
  ASSERT_EQ(all.size(), 18u);
  EXPECT_EQ(all.front(), "writer_owner");
  EXPECT_EQ(all[15], "exit_owner_strategy_id");
  EXPECT_EQ(all[16], "contributors");
  EXPECT_EQ(all[17], "risk_decision");
}

TEST(ExecutionContract, FirstNonEmptyValueWinsAndTextIsTrimmed) {
  Json out = extract_execution_contract_fields(
      {Json{{"strategy_id", "  "}}, Json{{"strategy_id", " ema_macd "}}, Json{{"strategy_id", "late"}}});
  EXPECT_EQ(out, (Json{{"strategy_id", "ema_macd"}}));
}

TEST(ExecutionContract, NonMapPayloadsAndWrongKindsAreSkipped) {
  Json out = extract_execution_contract_fields({Json("text"), Json{{"contributors", "a,b"}, {"risk_decision", 5}},
                                                Json{{"contributors", Json::array({"i1"})},
                                                     {"risk_decision", Json{{"allow", true}}}}});
  EXPECT_EQ(out["contributors"], Json::array({"i1"}));
  EXPECT_EQ(out["risk_decision"], (Json{{"allow", true}}));
}

TEST(ExecutionContract, ZeroAndFalseArePresent) {
  Json out = extract_execution_contract_fields({Json{{"instance_id", 0}, {"writer_owner", false}}});
  EXPECT_EQ(out["instance_id"], 0);
  EXPECT_EQ(out["writer_owner"], false);
}

TEST(ExecutionContract, DefaultsFillOnlyEmptyTargetFields) {
  Json target{{"writer_owner", "pipeline"}, {"contributors", Json::array()}, {"strategy_id", " "}};
  apply_execution_contract_defaults(
      target, {Json{{"writer_owner", "bridge_legacy"}, {"contributors", Json::array({"x"})}, {"strategy_id", "s1"},
                    {"unrelated", 1}}});
  EXPECT_EQ(target["writer_owner"], "pipeline");
  EXPECT_EQ(target["contributors"], Json::array({"x"}));
  EXPECT_EQ(target["strategy_id"], "s1");
  EXPECT_FALSE(target.contains("unrelated"));
  Json not_a_map = Json::array({1});
  EXPECT_EQ(apply_execution_contract_defaults(not_a_map, {Json{{"strategy_id", "s"}}}), Json::array({1}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
