/*
 * Checks how contract fields are picked out of an ordered list of payloads and how they fill the
 * gaps of a target map. Blank text, null and empty lists count as missing, while zero and false
 * count as values. The extraction tests return a new map; the defaults tests change the target in
 * place and so also check what must stay. Where the order of keys matters, the dumped text is
 * compared instead of the map.
 */
#include <gtest/gtest.h>

#include "bridge/execution_contract.hpp"

namespace pelmora::bridge {
namespace PELMORA_UNITY_ID {

TEST(ExecutionContract, FieldListsAreInOrder) {
  const auto& all = execution_contract_fields();
  // Sixteen names come before the list field at 16 and the map field at 17, so a name added or
  // moved ahead of them breaks these positions.
  ASSERT_EQ(all.size(), 18u);
  EXPECT_EQ(all.front(), "writer_owner");
  EXPECT_EQ(all[15], "exit_owner_strategy_id");
  EXPECT_EQ(all[16], "contributors");
  EXPECT_EQ(all[17], "risk_decision");
}

TEST(ExecutionContract, FirstNonEmptyValueWinsAndTextIsTrimmed) {
  Json out = extract_execution_contract_fields(
      {Json{{"strategy_id", "  "}}, Json{{"strategy_id", " ema_macd "}}, Json{{"strategy_id", "late"}}});
  // Comparing the whole map also shows that fields without a value are left out, not returned as
  // null.
  EXPECT_EQ(out, (Json{{"strategy_id", "ema_macd"}}));
}

TEST(ExecutionContract, NonMapPayloadsAndWrongKindsAreSkipped) {
  // The second payload is a map, but its text is no list and its 5 is no map, so both fields fall
  // through to the third.
  Json out = extract_execution_contract_fields({Json("text"), Json{{"contributors", "a,b"}, {"risk_decision", 5}},
                                                Json{{"contributors", Json::array({"i1"})},
                                                     {"risk_decision", Json{{"allow", true}}}}});
  EXPECT_EQ(out["contributors"], Json::array({"i1"}));
  EXPECT_EQ(out["risk_decision"], (Json{{"allow", true}}));
}

TEST(ExecutionContract, ZeroAndFalseArePresent) {
  // A plain truthiness test would drop both values.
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
  // A target that is not a map comes back unchanged, with no error.
  Json not_a_map = Json::array({1});
  EXPECT_EQ(apply_execution_contract_defaults(not_a_map, {Json{{"strategy_id", "s"}}}), Json::array({1}));
}

// Only the fields the target wants are taken; new ones are appended in the
// order the payloads give them (payload by payload, scalars, the list, the
// map), whichever form of the call.
TEST(ExecutionContract, DefaultsAppendInTheOrderTheyAreFound) {
  const std::vector<Json> payloads = {
      Json{{"risk_decision", Json{{"allow", true}}}, {"instance_id", " i1 "}, {"writer_owner", "  "}},
      Json{{"contributors", Json::array({"a", "b"})}, {"writer_owner", "bridge"}, {"instance_id", "late"}}};
  // No payload offers a strategy_id, so the empty one stays in its place; the null writer_owner is
  // filled where it stands.
  Json target{{"strategy_id", ""}, {"writer_owner", nullptr}, {"contributors", Json::array({"kept"})}};
  apply_execution_contract_defaults(target, payloads);
  EXPECT_EQ(target.dump(),
            R"({"strategy_id":"","writer_owner":"bridge","contributors":["kept"],"instance_id":"i1",)"
            R"("risk_decision":{"allow":true}})");
  Json one{{"x", 1}};
  apply_execution_contract_defaults(one, payloads[1]);
  // The payload lists contributors first, yet the scalars are appended before it.
  EXPECT_EQ(one.dump(), R"({"x":1,"writer_owner":"bridge","instance_id":"late","contributors":["a","b"]})");
}

// A payload inside the target itself is read before the target grows.
TEST(ExecutionContract, DefaultsFromAMemberOfTheTarget) {
  Json target{{"meta", Json{{"strategy_id", "s"}, {"contributors", Json::array({"c1", "c2"})}}}};
  apply_execution_contract_defaults(target, target["meta"]);
  EXPECT_EQ(target["strategy_id"], "s");
  EXPECT_EQ(target["contributors"], Json::array({"c1", "c2"}));
  // The source member must still hold its list: the value is copied, not moved out.
  EXPECT_EQ(target["meta"]["contributors"], Json::array({"c1", "c2"}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::bridge
