/*
 * Checks the gate that submits an opening signal to an installed verifier and applies the verdict
 * to the run context. The fixture fills the context and installs a scripted verifier that logs its
 * arguments, then returns a prepared answer or throws. The gate returns either nothing, after
 * changing the signal in place or leaving it alone, or a rejection with an execution report and
 * ledger events. The last test bypasses the gate and calls the two builders of the verifier's
 * input directly.
 */
#include "pipeline/daemon/verification_gate.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/text.hpp"
#include "routing/decision_policy.hpp"
#include "routing/snapshot_bars.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

class VerificationGate : public ::testing::Test {
 protected:
  void SetUp() override {
    routing::set_snapshot_bar_reader([](int, const std::string&, const std::string&) { return Json::array(); });
    ctx.project_root = app.app_dir();
    ctx.symbol = "XAUUSD";
    ctx.signal = {{"signal_id", "s1"}, {"action", "OPEN"}, {"side", "BUY"},
                  {"trace", {{"confidence", 0.75}, {"evidence", {"e1"}}}}};
    ctx.signal_id = "s1";
    // The regime is lower case here on purpose: the feature builder must hand it on as "RANGING".
    ctx.scheduler = routing::SchedulerSnapshot::of({{"route", {{"regime", "ranging"}}}});
    ctx.engine_request = {{"market_metrics", {{"spread_points", 20.0}, {"spread_p90_30m", 10.0}}},
                          {"account_metrics", {{"consecutive_losses", 2}}}};
    // The lambda captures this fixture, so TearDown must uninstall it before the fixture is
    // destroyed, or a later call would reach a dead object.
    set_signal_verifier([this](const std::string& side, double confidence, const Json& features, const Json& context) {
      // Logged before the throw below, so a failing call is recorded too.
      calls.push_back(Json{{"side", side}, {"confidence", confidence}, {"features", features}, {"context", context}});
      if (raise) throw std::invalid_argument("model down");
      Json r = answer;
      // Echoes the confidence the gate passed in, so the 0.75 expected in the promotion record
      // shows that the signal's own value reached the verifier.
      r["original_confidence"] = confidence;
      return r;
    });
  }
  void TearDown() override {
    set_signal_verifier(nullptr);
    routing::set_snapshot_bar_reader(nullptr);
  }
  // The stage 4 flag follows the verdict, while the calibrated confidence is set independently of
  // it. A test can therefore pair GO with a confidence that is too low.
  void answer_with(double calibrated, const std::string& verdict, const std::string& stage2 = "CONFIRM") {
    answer = {{"calibrated_confidence", calibrated}, {"adjustment_reason", "Rule-based: No risk flags"},
              {"final_verdict", verdict}, {"stage1_passed", true}, {"stage2_llm_verdict", stage2},
              {"stage3_risk_calibrated", true}, {"stage4_gate_passed", verdict == "GO"}, {"latency_total_ms", 0.5}};
  }

  pelmora::testing::AppDirFixture app;
  pelmora::testing::ClockGuard clock;
  PipelineRunContext ctx;
  std::vector<Json> calls;
  Json answer;
  bool raise = false;
};

TEST_F(VerificationGate, GoCarriesTheCalibratedConfidence) {
  answer_with(0.8, "GO");
  EXPECT_FALSE(_apply_llm_verification(ctx));
  EXPECT_EQ(ctx.signal["trace"]["confidence"], 0.8);
  // Evidence is appended on a pass, so e1 stays first; both confidences are written with three
  // decimals.
  EXPECT_EQ(ctx.signal["trace"]["evidence"], Json::array({"e1", "llm_calibrated:0.750->0.800"}));
  EXPECT_EQ(ctx.signal["trace"]["risk_flags"], Json::array({"LLM_STAGE2:CONFIRM"}));
  ASSERT_TRUE(ctx.promotion_info.llm_verification);
  // The record keeps only part of the answer: stage1_passed and stage3_risk_calibrated were
  // supplied but are not carried over.
  EXPECT_EQ(ctx.promotion_info.llm_verification->to_json(), (Json{{"original_confidence", 0.75}, {"calibrated_confidence", 0.8}, {"final_verdict", "GO"},
                          {"stage2_llm_verdict", "CONFIRM"}, {"stage4_gate_passed", true},
                          {"adjustment_reason", "Rule-based: No risk flags"}, {"latency_total_ms", 0.5}}));
  ASSERT_EQ(calls.size(), 1u);
  const Json& f = calls[0]["features"];
  EXPECT_EQ(calls[0]["side"], "BUY");
  EXPECT_EQ(f["regime"], "RANGING");
  EXPECT_EQ(f["spread"], 20.0);
  EXPECT_EQ(f["spread_anomaly"], false);
  EXPECT_EQ(f["circuit_open"], false);
  EXPECT_EQ(f["consecutive_losses"], 2);
  // The signal's trace has no indicators, and a missing one is passed as null rather than as a
  // number.
  EXPECT_TRUE(f["rsi14"].is_null());
  EXPECT_EQ(calls[0]["context"]["position_open"], false);
  EXPECT_EQ(calls[0]["context"]["session_mode"], "");
}

TEST_F(VerificationGate, LowConfidenceIsDroppedWithoutAReport) {
  answer_with(0.62, "GO");
  EXPECT_FALSE(_apply_llm_verification(ctx));
  // The empty result does not let the order through: the signal itself has become a HOLD under a
  // suffixed id, and its earlier evidence e1 is replaced.
  EXPECT_EQ(ctx.signal["action"], "HOLD");
  EXPECT_EQ(ctx.signal["signal_id"], "s1__low_confidence");
  // The minimum is read once per process (0.7 unless the settings say otherwise).
  const double minimum = routing::default_execution_min_confidence();
  // With a configured minimum of 0.62 or less the signal would not be dropped, so stop here
  // instead of failing confusingly below.
  ASSERT_GT(minimum, 0.62);
  EXPECT_EQ(ctx.signal["reject_reason"], "CONFIDENCE_TOO_LOW:0.62<" + base::shortest_repr(minimum));
  // The verifier's own reason goes with it (a kill switch's open circuit, say).
  EXPECT_EQ(ctx.signal["trace"]["evidence"],
            Json::array({"calibrated_confidence:0.62", "reason:Rule-based: No risk flags"}));
  EXPECT_EQ(ctx.signal["trace"]["risk_flags"], Json::array({"LOW_CONFIDENCE"}));
  // Below the minimum wins over a veto.
  ctx.signal = {{"action", "OPEN"}, {"side", "SELL"}, {"trace", {{"confidence", 0.9}}}};
  answer_with(0.3, "VETO");
  EXPECT_FALSE(_apply_llm_verification(ctx));
  // This signal has no signal_id, so the expected id is built from a prefix and a number, not from
  // the s1 still set up in ctx.signal_id.
  EXPECT_EQ(ctx.signal["signal_id"], "low_conf_1800000000__low_confidence");
}

TEST_F(VerificationGate, VetoAndFailureReject) {
  // The confidence stays at 0.75 so that, with the default minimum of 0.7, the veto decides and
  // not the low-confidence check.
  answer_with(0.75, "VETO", "UNCERTAIN");
  // Longer than the gate keeps: of these 150 characters, the evidence below holds 120.
  answer["adjustment_reason"] = std::string(150, 'r');
  auto out = _apply_llm_verification(ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->execution_report.to_json(),
            (Json{{"signal_id", "s1__llm_veto"}, {"status", "REJECTED"}, {"reason", "LLM_VERIFICATION_VETO"}}));
  EXPECT_EQ(out->ledger_events, std::vector<std::string>{"llm_verification_veto"});
  EXPECT_EQ(ctx.signal["trace"]["evidence"],
            Json::array({"original_confidence:0.75", "stage2_verdict:UNCERTAIN", "reason:" + std::string(120, 'r')}));
  EXPECT_EQ(ctx.signal["trace"]["risk_flags"], Json::array({"LLM_VETO", "STAGE2:UNCERTAIN"}));

  ctx.signal = {{"signal_id", "s2"}, {"action", "OPEN"}, {"side", "BUY"}, {"trace", {{"confidence", 0.8}}}};
  raise = true;
  out = _apply_llm_verification(ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->execution_report.to_json(),
            (Json{{"signal_id", "s2__verify_error"}, {"status", "REJECTED"}, {"reason", "LLM_VERIFICATION_ERROR"}}));
  EXPECT_EQ(out->ledger_events, std::vector<std::string>{"llm_verification_error"});
  ASSERT_TRUE(ctx.promotion_info.llm_verification);
  // The failure record replaces the one left by the veto above and has just these two keys, since
  // no answer came back to copy from.
  EXPECT_EQ(ctx.promotion_info.llm_verification->to_json(),
            (Json{{"final_verdict", "VETO"}, {"reason", "verification_error"}}));
  EXPECT_EQ(ctx.signal["trace"]["risk_flags"], Json::array({"LLM_VERIFY_ERROR"}));

  // No verifier installed: nothing passes unverified.
  set_signal_verifier(nullptr);
  ctx.signal = {{"signal_id", "s3"}, {"action", "OPEN"}, {"side", "BUY"}, {"trace", {{"confidence", 0.8}}}};
  out = _apply_llm_verification(ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->execution_report.to_json()["reason"], "LLM_VERIFICATION_ERROR");
}

TEST_F(VerificationGate, HoldAndCloseAreNotVerified) {
  for (const char* action : {"HOLD", "CLOSE", "MODIFY"}) {
    SCOPED_TRACE(action);
    ctx.signal = {{"action", action}, {"side", "BUY"}};
    // A full copy, so that any key added or changed by the gate shows up, not just a different
    // action.
    const Json before = ctx.signal;
    EXPECT_FALSE(_apply_llm_verification(ctx));
    EXPECT_EQ(ctx.signal, before);
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(ctx.promotion_info.llm_verification);
}

TEST_F(VerificationGate, FeaturesAndPosition) {
  struct Case {
    const char* name;
    Json market;
    Json account;
    Json positions;
    // Expected flag. The spread is judged against its p90: 81 against the fallback of 30 is 2.7
    // times and flagged, while 70 against 40 is 1.75 times and is not.
    bool anomaly;
    bool open;
    // Expected side, empty when nothing is open. Type 1 reads as SELL and type 0 as BUY, even as
    // text; a side given by the account wins over the snapshot's.
    const char* side;
  } cases[] = {
      {"wide spread", {{"spread_points", 100.0}, {"spread_p90_30m", 30.0}}, Json::object(), Json::array(), true, false, ""},
      {"normal spread", {{"spread_points", 70.0}, {"spread_p90_30m", 40.0}}, Json::object(), Json::array(), false, false, ""},
      {"no p90 counts 30", {{"spread_points", 81.0}}, Json::object(), Json::array(), true, false, ""},
      {"snapshot sell", Json::object(), Json::object(), Json::array({Json{{"side", "sell"}}}), false, true, "SELL"},
      {"snapshot type 1", Json::object(), {{"position_open", false}}, Json::array({Json{{"type", 1}}}), false, true, "SELL"},
      {"snapshot type text 0", Json::object(), Json::object(), Json::array({Json{{"type", "0"}}}), false, true, "BUY"},
      {"account says both", Json::object(), {{"position_open", true}, {"position_side", "buy"}}, Json::array({Json{{"side", "SELL"}}}),
       false, true, "BUY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.engine_request = {{"market_metrics", c.market}, {"account_metrics", c.account}};
    // A listed position counts as open even when the account metrics say position_open is false,
    // as in the "snapshot type 1" case.
    ctx.market.doc = {{"positions_all", c.positions}};
    const Json features = _build_verification_features(ctx);
    EXPECT_EQ(features["spread_anomaly"], c.anomaly);
    const Json context = _build_verification_context(ctx);
    EXPECT_EQ(context["position_open"], c.open);
    EXPECT_EQ(context["position_side"], c.side);
  }
  ctx.runtime_state = TenantRuntimeState::from_json({{"kill_switch", true}});
  // Both adx and adx14 are given to show that adx wins (15.5, not 30), and ema9 is text to show
  // that it is converted to a number.
  ctx.signal["trace"]["indicators"] = {{"rsi14", 80}, {"adx", 15.5}, {"adx14", 30}, {"ema9", "2001.5"}};
  ctx.engine_request = {{"market_metrics", {{"session", "LONDON"}}}};
  const Json features = _build_verification_features(ctx);
  EXPECT_EQ(features["circuit_open"], true);
  EXPECT_EQ(features["rsi14"], 80.0);
  EXPECT_EQ(features["adx14"], 15.5);
  EXPECT_EQ(features["ema9"], 2001.5);
  EXPECT_EQ(features["regime"], "RANGING");
  EXPECT_EQ(_build_verification_context(ctx)["session_mode"], "LONDON");
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
