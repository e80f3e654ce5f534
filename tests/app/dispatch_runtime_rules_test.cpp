// A whole dispatch of an opening signal, its risk check run by the risk
// manager of this build with the briefing layer's runtime-rules loader
// installed, while the rules file is missing and the model the derivation
// asks holds its call unanswered.
#include <gtest/gtest.h>

#include "bridge/execution_state.hpp"
#include "core/runtime_rules.hpp"
#include "evolution/runtime_rules_derivation.hpp"
#include "pipeline/dispatch/order_dispatch.hpp"
#include "support/held_model.hpp"
#include "support/test_support.hpp"

namespace pelmora::app {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;

// The order goes out on the cycle's thread while the derivation's model call
// is still held: the dispatch never waits on that call (nor on the client's
// own deadline for it), the risk manager's verdict is made with the rules at
// hand, and the rules file is derived and written only once the model lets go.
TEST(DispatchRuntimeRules, AMissingRulesFileNeverHoldsTheOrderOnTheModel) {
  testing::AppDirFixture fx;
  testing::ClockGuard clock;
  testing::HeldRiskModel model(fx.app_dir());
  // Whatever fails below, the model lets go and the derivation ends before
  // the folder it writes to goes away.
  struct Release {
    testing::HeldRiskModel& m;
    ~Release() {
      m.release();
      evolution::wait_for_runtime_rules_derivation(120.0);
    }
  } release_at_end{model};
  struct Loader {
    core::RuntimeRulesLoader prev = core::set_runtime_rules_loader({});
    ~Loader() { core::set_runtime_rules_loader(prev); }
  } loader;
  evolution::install_runtime_rules_loader();
  ASSERT_FALSE(fs::exists(core::runtime_rules_path()));

  pipeline::PipelineRunContext ctx;
  ctx.project_root = fx.app_dir();
  ctx.state_path = fx.app_dir() / "data" / "execution_state.json";
  ctx.execution_mode = "ea_bridge";
  ctx.symbol = "XAUUSD";
  ctx.market.doc = Json{{"market", {{"bid", 2345.00}, {"ask", 2345.35}}}};
  ctx.agent_context = Json{{"regime", "STRONG_TREND"}, {"session_bucket", "LONDON"}};
  ctx.signal = Json{{"signal_id", "sig-rules"},    {"action", "OPEN"},        {"side", "BUY"},
                    {"strategy_id", "ema_macd"},    {"instance_id", "i-1"},    {"entry_price", 2345.5},
                    {"volume_lots", 0.01},          {"confidence", 0.85},      {"materialized_action", "OPEN_MARKET"}};
  ctx.signal_id = "sig-rules";

  // The risk manager of this build; around it only what reaches outside the
  // process (the advisor's bars and the order layer) is replaced.
  pipeline::DispatchServices services = pipeline::default_dispatch_services();
  Json risk_decision;
  const auto evaluate = services.evaluate_risk;
  services.evaluate_risk = [&](const Json& signal, const Json& rctx) {
    risk_decision = evaluate(signal, rctx);
    return risk_decision;
  };
  services.read_breaker_bars = [](int, const std::string&) { return Json::array(); };
  services.get_point = [](const std::string&) { return 0.01; };
  services.mailbox_emit = [](const fs::path&, const std::string&, const std::string&, const std::string&,
                             const std::string&, double) {};
  int sent = 0;
  bool derivation_ran_at_send = false;
  services.dispatch_execution = [&](Json& signal, const std::string&, const std::string&,
                                    const std::optional<fs::path>&, const std::string& intent) {
    ++sent;
    derivation_ran_at_send = !evolution::wait_for_runtime_rules_derivation(0.0);
    return Json{{"status", "FILLED"}, {"reason", "DONE"}, {"ticket", 7001}, {"deal_id", 0},
                {"price_open", 2345.1}, {"signal_id", base::json_text_or(signal, "signal_id")},
                {"intent_id", intent}};
  };

  const Json report = pipeline::_dispatch_signal(ctx, services).report;
  EXPECT_EQ(sent, 1) << report.dump() << "\nrisk: " << risk_decision.dump();
  EXPECT_EQ(report["status"], "FILLED") << report.dump();
  EXPECT_FALSE(report.contains("reject_reason")) << report.dump();
  EXPECT_TRUE(derivation_ran_at_send) << "the order left while the rules were still being derived";
  auto entry = bridge::get_signal_state(*ctx.state_path, "sig-rules");
  ASSERT_TRUE(entry.has_value());
  std::vector<std::string> states;
  for (const auto& h : (*entry)["history"])
    if (h["state"] != "CREATED") states.push_back(h["state"].get<std::string>());
  EXPECT_EQ(states, (std::vector<std::string>{"VALIDATED", "SENT", "FILLED"}));

  // The dispatch asked for the rules: the derivation reaches the model, which
  // still holds the call now that the order is out.
  ASSERT_TRUE(model.wait_held(60.0)) << "the derivation asks the model";
  EXPECT_FALSE(model.released());
  EXPECT_FALSE(evolution::wait_for_runtime_rules_derivation(0.0)) << "the model still holds the derivation's call";
  EXPECT_FALSE(fs::exists(core::runtime_rules_path()));

  model.release();
  ASSERT_TRUE(evolution::wait_for_runtime_rules_derivation(120.0));
  EXPECT_TRUE(fs::exists(core::runtime_rules_path()));
  EXPECT_EQ(core::load_runtime_rules()["source"], "derived");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::app
