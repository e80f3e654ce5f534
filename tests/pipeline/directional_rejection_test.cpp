/*
 * Checks the two builders that turn a refused open into a pipeline outcome, one for a direction
 * binding and one for the open guard. rejection_cycle supplies a small run context. Each builder
 * returns an outcome with the report and ledger event, and also writes the refusal into the signal
 * and aggregated decision of the same context. The tests therefore read both the returned outcome
 * and the changed context.
 */
#include "pipeline/daemon/directional_rejection.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

using pelmora::testing::ClockGuard;

PipelineRunContext rejection_cycle(const std::string& side) {
  PipelineRunContext ctx;
  ctx.signal_id = "sig-1";
  ctx.signal = {{"action", "open"}, {"side", side}, {"selected_instance_id", "i1"}, {"selected_strategy_id", "s1"}};
  ctx.aggregated = routing::AggregatedDecision::of({{"confidence", 0.7}});
  return ctx;
}

TEST(DirectionalRejection, BindingRejectionOfASell) {
  ClockGuard clk;
  PipelineRunContext ctx = rejection_cycle("sell");
  PipelineOutcome out = _build_binding_rejection_outcome(ctx, "LONG", "MACRO_DIRECTION_BINDING_BLOCK");
  const Json report = out.execution_report.to_json();
  EXPECT_EQ(report["signal_id"], "sig-1");
  EXPECT_EQ(report["status"], "REJECTED");
  EXPECT_EQ(report["reason"], "MACRO_DIRECTION_BINDING_BLOCK");
  // The context holds "open" and "sell" in lower case; the report must carry both in upper case.
  EXPECT_EQ(report["action"], "OPEN");
  EXPECT_EQ(report["side"], "SELL");
  EXPECT_EQ(report["binding_direction"], "LONG");
  EXPECT_EQ(out.ledger_events, std::vector<std::string>{"macro_binding_blocked"});
  EXPECT_TRUE(out.append_runtime_log);
  EXPECT_TRUE(out.include_runtime);
  EXPECT_FALSE(out.sync_mailbox);
  EXPECT_EQ(ctx.signal["reject_reason"], "MACRO_DIRECTION_BINDING_BLOCK");
  EXPECT_EQ(ctx.signal["binding_direction"], "LONG");
  const Json& decision = ctx.aggregated.doc["execution_decision"];
  // The decision stays EXECUTE although the report says REJECTED; the refusal is carried by reason
  // and decision_source.
  EXPECT_EQ(decision["decision"], "EXECUTE");
  EXPECT_EQ(decision["reason"], "MACRO_DIRECTION_BINDING_BLOCK");
  EXPECT_EQ(decision["decision_source"], "binding_rejection");
}

TEST(DirectionalRejection, OpenGuardRejection) {
  ClockGuard clk;
  PipelineRunContext ctx = rejection_cycle("BUY");
  PipelineOutcome empty = _build_open_guard_rejection_outcome(ctx, "MAX_POSITIONS_BLOCK", Json::object());
  // An empty guard is left out of the report but still lands on the signal as an empty object.
  EXPECT_FALSE(empty.execution_report.to_json().contains("open_guard"));
  EXPECT_EQ(ctx.signal["open_guard"], Json::object());
  EXPECT_EQ(empty.ledger_events, std::vector<std::string>{"runtime_open_guard_blocked"});
  EXPECT_EQ(ctx.aggregated.doc["execution_decision"]["decision_source"], "open_guard_rejection");

  // A fresh context is needed because the first already carries the earlier rejection.
  PipelineRunContext other = rejection_cycle("BUY");
  const Json guard = {{"open_positions", 2}};
  PipelineOutcome full = _build_open_guard_rejection_outcome(other, "MAX_POSITIONS_BLOCK", guard);
  EXPECT_EQ(full.execution_report.to_json()["open_guard"], guard);
  EXPECT_EQ(other.signal["open_guard"], guard);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
