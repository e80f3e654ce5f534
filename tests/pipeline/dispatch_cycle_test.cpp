#include <gtest/gtest.h>

#include <algorithm>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "bridge/order_path.hpp"
#include "core/app_paths.hpp"
#include "pipeline/daemon/decision_cycle.hpp"
#include "pipeline/daemon/live_source.hpp"
#include "pipeline/dispatch/execution_side_effects.hpp"
#include "pipeline/dispatch/pending_entries.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The cycle with the stages of this build from the pending-entry promotions
// on: loading puts one signal in place, the gates let it pass.
class DispatchCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    quote(2350.0, 2350.3);
    stages = default_cycle_stages();
    stages.load_run_context = [this](PipelineRunContext& ctx, const fs::path& in, LiveSource* live) {
      ctx.market = _load_snapshot(ctx.source, in, live);
      ctx.state_path = ctx.project_root / "data" / "execution_state.json";
      ctx.agent_context = Json{{"regime", "WEAK_TREND"}, {"regime_confidence", 0.9}};
      ctx.signals = routing::SignalBook::of(signals);
      ctx.signal = signals.empty() ? Json::object() : signals[0];
    };
    // Verification and the entry guards have their own tests.
    stages.apply_llm_verification = [](PipelineRunContext&) { return std::optional<PipelineOutcome>{}; };
    stages.evaluate_guard_outcome = [](PipelineRunContext&) { return std::optional<PipelineOutcome>{}; };
  }
  void quote(double bid, double ask) {
    base::write_text(tmp / "req.json",
                     Json{{"symbol", "XAUUSD"}, {"bars", Json::array()}, {"market", {{"bid", bid}, {"ask", ask}}}}
                         .dump());
  }
  CycleArgs args() const {
    CycleArgs a;
    a.project_root = tmp.path();
    a.code_root = core::code_root();  // the shipped incident runbook
    a.source = "file";
    a.runtime_intent = "offline_train";
    a.execution_mode = "mock";
    a.input_path = tmp / "req.json";
    a.output_path = tmp / "data/outbox/signal.json";
    return a;
  }

  pelmora::testing::AppDirFixture app;
  pelmora::testing::TempDir tmp;
  pelmora::testing::ClockGuard clock;
  CycleStages stages;
  Json signals = Json::array();
};

TEST_F(DispatchCycle, LimitEntryWaitsThenIsPromotedAndDispatchedFirst) {
  signals = Json::array({Json{{"signal_id", "sig-1"}, {"action", "OPEN"}, {"side", "BUY"},
                              {"strategy_id", "composite"}, {"instance_id", "i-1"}, {"entry_price", 2351.0},
                              {"volume_lots", 0.01}, {"materialized_action", "OPEN_MARKET"},
                              {"entry_style", "PULLBACK_LIMIT"}, {"confidence", 0.9},
                              {"trace", {{"confidence", 0.9}}}}});
  Json env = run_once(args(), nullptr, stages);
  EXPECT_EQ(env["execution_report"]["status"], "ACKED");
  EXPECT_EQ(env["execution_report"]["reason"], "SOFT_LIMIT_REGISTERED");
  EXPECT_EQ(env["signal"]["materialized_action"], "OPEN_LIMIT");
  EXPECT_FALSE(fs::exists(tmp / "to_ea"));
  const Json registry = _load_pending_entry_registry(tmp.path());
  ASSERT_EQ(registry["entries"].size(), 1u);
  const std::string ledger = base::read_text(instance_ledger_path(tmp.path())).value_or("");
  EXPECT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 1);

  // The market reaches the limit: the next cycle promotes it and dispatches
  // it ahead of its own (now holding) signal.
  signals = Json::array({Json{{"signal_id", "sig-2"}, {"action", "HOLD"}, {"side", "NONE"}}});
  quote(2340.0, 2340.3);
  clock.clock().advance(5);
  env = run_once(args(), nullptr, stages);
  EXPECT_EQ(env["execution_report"]["signal_id"], "sig-1__soft_limit_trigger");
  // It went to the order layer as a market order, not back into the registry.
  EXPECT_EQ(env["execution_report"]["status"], "ACKED") << env["execution_report"].dump();
  EXPECT_TRUE(_load_pending_entry_registry(tmp.path())["entries"].empty());
}

// The daemon's order path: every order goes through the path the daemon
// built, whatever the cycle's mode word, and its report is the one booked.
class RecordingOrderPath final : public bridge::OrderPath {
 public:
  bridge::OrderOutcome send(const Json& signal, const std::string& symbol,
                            const std::optional<std::string>& intent_id) override {
    sent.push_back({signal, symbol, intent_id.value_or("")});
    ExecutionReport report = ExecutionReport::made(ReportStatus::filled, base::json_text_or(signal, "signal_id"),
                                                   "PATH_FILLED");
    report.ticket = 9100;
    return {std::move(report), Json{{"snapshot_of", "path"}}};
  }
  bool take_back(const Json&, const std::optional<std::string>&) override { return false; }

  struct Sent {
    Json signal;
    std::string symbol;
    std::string intent_id;
  };
  std::vector<Sent> sent;
};

TEST_F(DispatchCycle, OrdersGoThroughTheDaemonsOrderPath) {
  signals = Json::array({Json{{"signal_id", "sig-7"}, {"action", "OPEN"}, {"side", "SELL"},
                              {"strategy_id", "composite"}, {"instance_id", "i-1"}, {"entry_price", 2350.0},
                              {"volume_lots", 0.01}, {"materialized_action", "OPEN_MARKET"}, {"confidence", 0.9},
                              {"symbol", "XAUUSD"}, {"trace", {{"confidence", 0.9}}}}});
  RecordingOrderPath path;
  CycleArgs a = args();  // the mode word says mock; the path decides
  a.order_path = &path;
  const Json env = run_once(a, nullptr, stages);
  ASSERT_EQ(path.sent.size(), 1u);
  EXPECT_EQ(path.sent[0].symbol, "XAUUSD");
  EXPECT_EQ(path.sent[0].intent_id, base::json_text_or(path.sent[0].signal, "intent_id"));
  EXPECT_FALSE(path.sent[0].intent_id.empty());
  EXPECT_EQ(env["execution_report"]["status"], "FILLED") << env["execution_report"].dump();
  EXPECT_EQ(env["execution_report"]["reason"], "PATH_FILLED");
  EXPECT_EQ(env["execution_report"]["ticket"], 9100);
  // The parameter snapshot the path attached stays with the signal.
  EXPECT_EQ(env["signal"]["effective_param_snapshot"], (Json{{"snapshot_of", "path"}}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
