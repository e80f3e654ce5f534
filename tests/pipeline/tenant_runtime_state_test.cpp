#include "pipeline/daemon/tenant_runtime_state.hpp"

#include <gtest/gtest.h>

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

// Read and written back, a state file keeps its text: every key in its
// place, every value in its form, whether the record models it or not.
TEST(TenantRuntimeStateRecord, FilesReadAndWrittenBackKeepTheirText) {
  const char* files[] = {
      R"({})",
      R"({"pending_auto_actions":[],"last_auto_actions_emitted_at":""})",
      R"({"zeta":1,"last_runtime_scheduler_snapshot_path":"logs/s.json","kill_switch":"on","alpha":{"b":2,"a":1},)"
      R"("market_state":{"regime":"RANGING","updated_at":"t"},"selection_diagnostics":[],"promotion_mode":"full"})",
      // Values not in their field's form.
      R"({"pending_auto_actions":["A",3,null],"incident_controls":"off","last_auto_actions_emitted_at":5,)"
      R"("last_runtime_scheduler_snapshot_path":null,"market_data_delay_gate_ms":"2500"})",
      // A consumption record in another key order, and one with a key more.
      R"({"last_auto_action_execution":{"alerts":[],"executed_at":"t","applied_steps":[],"unsupported_steps":[]}})",
      R"({"last_auto_action_execution":{"executed_at":"t","applied_steps":["A"],"alerts":[],)"
      R"("unsupported_steps":[],"x":1}})",
      R"({"last_auto_action_execution":{"executed_at":"t","applied_steps":["A"],"alerts":["p"],)"
      R"("unsupported_steps":["B"]}})",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    const Json doc = Json::parse(file);
    const TenantRuntimeState record = TenantRuntimeState::from_json(doc);
    EXPECT_EQ(record.to_json().dump(), doc.dump());
    EXPECT_EQ(record.to_json().dump(), doc.dump());  // the record is left as it was
  }
  EXPECT_TRUE(TenantRuntimeState::from_json(Json::array({1})).to_json().empty());
}

// Keys the cycle sets take the place a foreign value of theirs had, and a
// new key goes last, in the order set.
TEST(TenantRuntimeStateRecord, KeysSetKeepTheirPlaceOrGoLast) {
  TenantRuntimeState record = TenantRuntimeState::from_json(
      Json::parse(R"({"market_state":"stale","pending_auto_actions":"x","kill_switch":false,"other":1})"));
  record.record_scheduler_keys({Json{{"regime", "TRENDING"}}, Json::object(), "logs/s.json"});
  record.record_emission({"PAGE_ONCALL"}, "now");
  EXPECT_EQ(std::move(record).to_json().dump(),
            R"({"market_state":{"regime":"TRENDING"},"pending_auto_actions":["PAGE_ONCALL"],"kill_switch":false,)"
            R"("other":1,"selection_diagnostics":{},"last_runtime_scheduler_snapshot_path":"logs/s.json",)"
            R"("last_auto_actions_emitted_at":"now"})");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
