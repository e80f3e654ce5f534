/*
 * Exercises the checks that can refuse an OPEN signal before dispatch, and the falling-knife
 * detector that can refuse it or turn it into a limit entry. The fixture builds one run context;
 * tests then vary its signal, runtime state and agent context, and the rule and guard files under
 * a temporary app directory. Evaluation returns a rejection outcome or nothing, and writes its
 * findings into the context. Tests that evaluate several times therefore put a new signal in place
 * where traces of an earlier run would matter. Market data reaches the detector through an
 * installed hook that returns the fixture's market.
 */
#include "pipeline/daemon/entry_guards.hpp"

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "bridge/execution_state.hpp"
#include "strategy/strategy_contracts.hpp"
#include "support/test_support.hpp"

namespace pelmora::pipeline {
namespace PELMORA_UNITY_ID {

namespace fs = std::filesystem;
using pelmora::testing::write_file;

// The m3 and weighted arguments are already multiples of ATR and signed, negative for a fall. The
// atr of 2.0 is a price distance: the detector prints m3 -1.5 as "-1.5ATR" without dividing again.
Json knife_market(double m3, double weighted, const std::string& direction, const std::string& regime,
                  const std::string& session = "NORMAL", const std::string& counter = "LOW") {
  return Json{{"regime", regime},
              {"session_mode", session},
              {"counter_trend_risk", counter},
              {"momentum", {{"atr", 2.0}, {"m3_atr", m3}, {"weighted_atr", weighted},
                            {"momentum_direction", direction}, {"timeframe", "m5"}}}};
}

// The starting context is meant to pass: no open positions, no loss, a flat guard file and a
// neutral market. A test then introduces the one condition it wants to see refused.
class EntryGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.project_root = app.app_dir();
    ctx.state_path = app.app_dir() / "data/execution_state.json";
    ctx.signal_id = "sig";
    ctx.signal = {{"signal_id", "sig"}, {"action", "OPEN"}, {"side", "BUY"}, {"strategy_id", "wyckoff"}};
    ctx.signal_attribution = routing::SignalAttribution::from_json({{"attributed_strategy_id", "wyckoff"}});
    ctx.engine_request = {{"account_metrics", {{"current_open_positions", 0}, {"daily_realized_loss_pct", 0.0}}}};
    // Without this file an OPEN is refused with RUNTIME_STATE_MISSING, which would hide the result
    // other tests look for.
    guard_file({{"position_open", false}, {"positions_all", Json::array()}});
    // The lambda reads market through this at call time, so a test changes the detector's input by
    // assigning market, with no need to install the hook again.
    set_falling_knife_market_context([this](const Json&, const Json&, const Json&) { return market; });
  }
  // The hook is set through a free function and captures the fixture, so it must be cleared before
  // the fixture is destroyed; otherwise a later call would use a dangling pointer.
  void TearDown() override { set_falling_knife_market_context(nullptr); }
  void guard_file(const Json& state) { write_file(app.app_dir() / "data/runtime_open_guard.json", state.dump()); }
  void rules(const std::string& text) { write_file(app.app_dir() / "config/risk_governor_rules.json", text); }
  // Runs the guards once and gives the reject reason, or an empty text when the signal passes. On
  // a rejection it also checks that the report and the signal name the same reason. The run
  // changes ctx, so calling it twice is not the same as reading a result twice.
  std::string blocked() {
    auto out = _evaluate_guard_outcome(ctx);
    if (!out) return "";
    EXPECT_EQ(out->execution_report.to_json()["reason"], ctx.signal["reject_reason"]);
    EXPECT_EQ(out->execution_report.to_json()["status"], "REJECTED");
    return out->execution_report.to_json()["reason"];
  }

  pelmora::testing::AppDirFixture app;
  pelmora::testing::ClockGuard clock;
  PipelineRunContext ctx;
  Json market = knife_market(0, 0, "NEUTRAL", "UNKNOWN");
};

TEST_F(EntryGuards, IncidentBlockWinsOverTheKillSwitch) {
  ctx.runtime_state = TenantRuntimeState::from_json(
      {{"kill_switch", true},
       {"incident_controls", {{"disable_new_open", true}, {"disable_new_open_reason", "auto_action:DISABLE_NEW_OPEN"}}}});
  auto out = _evaluate_guard_outcome(ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->execution_report.to_json()["reason"], "INCIDENT_DISABLE_NEW_OPEN:auto_action:DISABLE_NEW_OPEN");
  EXPECT_EQ(out->execution_report.to_json()["open_guard"]["incident_controls"]["disable_new_open"], true);
  EXPECT_EQ(out->ledger_events, std::vector<std::string>{"runtime_open_guard_blocked"});
  // The refusal is also stored in the execution state file, with its reason and the strategy
  // attribution in the last history entry.
  const Json entry = *bridge::get_signal_state(*ctx.state_path, "sig");
  EXPECT_EQ(entry["state"], "REJECTED");
  EXPECT_EQ(entry["history"].back()["reason"], "INCIDENT_DISABLE_NEW_OPEN:auto_action:DISABLE_NEW_OPEN");
  EXPECT_EQ(entry["history"].back()["metadata"]["attributed_strategy_id"], "wyckoff");

  ctx.runtime_state = TenantRuntimeState::from_json({{"incident_controls", {{"disable_new_open", true}}}});
  // With no disable_new_open_reason the suffix falls back to auto_action.
  EXPECT_EQ(blocked(), "INCIDENT_DISABLE_NEW_OPEN:auto_action");
  ctx.runtime_state =
      TenantRuntimeState::from_json({{"kill_switch", true}, {"incident_controls", {{"disable_new_open", false}}}});
  // An incident flag that is present but false does not block, so the kill switch is reached.
  EXPECT_EQ(blocked(), "KILL_SWITCH_HARD_BLOCK");
  EXPECT_EQ(ctx.signal["open_guard"], (Json{{"allow_open", false}, {"reason", "KILL_SWITCH_HARD_BLOCK"}, {"kill_switch", true}}));
}

TEST_F(EntryGuards, MacroAndStructuralDirection) {
  // A fresh hard bind of SHORT refuses a BUY; a SELL passes it.
  ctx.agent_context = {{"macro", {{"direction", "SHORT"}, {"macro_authority", "HARD_BIND"}, {"updated_ts", 1'800'000'000}}}};
  EXPECT_EQ(blocked(), "MACRO_DIRECTION_BINDING_BLOCK");
  EXPECT_EQ(ctx.signal["binding_direction"], "SHORT");
  // The agent context is kept, so the SELL faces the same SHORT bind and the side alone makes the
  // difference.
  ctx.signal = {{"signal_id", "sig"}, {"action", "OPEN"}, {"side", "SELL"}};
  EXPECT_EQ(blocked(), "");
  ctx.signal = {{"signal_id", "sig"}, {"action", "OPEN"}, {"side", "BUY"}};
  // Replacing the whole agent context drops the macro bind; otherwise the BUY would still stop
  // there and the structural check would not be seen.
  ctx.agent_context = {{"interpreter", {{"hard_conflict_guard", {{"enabled", true}, {"structural_side", "sell"}}}}}};
  EXPECT_EQ(blocked(), "STRUCTURAL_DIRECTION_CONFLICT_BLOCK");
  EXPECT_EQ(ctx.signal["structural_conflict_guard"]["structural_side"], "sell");
  // The guard is recorded in the aggregated decision as well as on the signal.
  EXPECT_EQ(ctx.aggregated.doc["structural_conflict_guard"]["enabled"], true);
}

// Limits are inclusive: 2.0 against 2.0 and 4 against 4 both block, and a daily limit of 0
// switches that guard off. Total loss is measured from balance to equity: (10000 - 6900) / 10000
// gives 31.00%, above the stop of 30. Without a balance that ratio has no base, and the case
// passes.
TEST_F(EntryGuards, LossAndPositionLimits) {
  struct Case {
    const char* name;
    const char* rules;
    Json metrics;
    const char* want;
  } cases[] = {
      {"daily loss at the limit", R"({"max_daily_loss_pct": 2.0})", {{"daily_realized_loss_pct", 2.0}},
       "DAILY_LOSS_CIRCUIT_BREAKER:2.00%>=2.0%"},
      {"daily loss guard off", R"({"max_daily_loss_pct": 0})", {{"daily_realized_loss_pct", 9.0}}, ""},
      {"total loss stop", R"({"account_total_loss_stop_pct": 30})", {{"balance", 10000.0}, {"equity", 6900.0}},
       "ACCOUNT_TOTAL_LOSS_STOP:31.00%>=30.0%"},
      {"no balance, no stop", "{}", {{"equity", 10.0}}, ""},
      {"four of four", R"({"max_open_positions": 4})", {{"current_open_positions", 4}}, "MAX_OPEN_POSITIONS:4>=4"},
      {"default from max_positions", R"({"max_positions": 2})", {{"current_open_positions", 2}},
       "MAX_OPEN_POSITIONS:2>=2"},
      {"below the maximum", "{}", {{"current_open_positions", 3}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the rules file and replaces all metrics, so no limit or figure leaks from
    // the row before.
    rules(c.rules);
    ctx.signal = {{"signal_id", "sig"}, {"action", "OPEN"}, {"side", "SELL"}};
    ctx.engine_request["account_metrics"] = c.metrics;
    EXPECT_EQ(blocked(), c.want);
  }
}

TEST_F(EntryGuards, SingleEntryRules) {
  // The policy name is matched without regard to case or surrounding blanks, as the padded
  // mixed-case value shows.
  ctx.aggregated = routing::AggregatedDecision::of({{"execution_decision", {{"decision", "execute"}}}, {"entry_policy", " Regime_Directed "}});
  guard_file(Json{{"positions_all", Json::array({Json{{"ticket", 7}, {"side", "BUY"}, {"strategy_id", "ema_macd"}}})}});
  // The open position belongs to ema_macd and the signal to wyckoff, so the shared side alone is
  // enough to block.
  EXPECT_EQ(blocked(), "SINGLE_ENTRY_SAME_SIDE_BLOCK:BUY");
  EXPECT_EQ(ctx.signal["open_guard"]["existing_same_side_positions"], 1);
  EXPECT_EQ(ctx.signal["open_guard"]["entry_owner_strategy_id"], strategy::canonical_strategy_id("wyckoff"));

  // No owner anywhere and a position without strategy: both are "unknown".
  ctx.signal = {{"signal_id", "sig"}, {"action", "OPEN"}, {"side", "SELL"}};
  // The fixture attributed the signal to wyckoff; leaving that in place would give it an owner and
  // the strategies would no longer match.
  ctx.signal_attribution = {};
  guard_file(Json{{"positions_all", Json::array({Json{{"ticket", 7}, {"side", "BUY"}}})}});
  EXPECT_EQ(blocked(), "SINGLE_ENTRY_DUPLICATE_STRATEGY_BLOCK:unknown");

  // Another policy: the live open guard decides (one position below the maximum).
  ctx.signal = {{"signal_id", "sig"}, {"action", "OPEN"}, {"side", "SELL"}, {"strategy_id", "wyckoff"}};
  ctx.aggregated.doc["entry_policy"] = "free_for_all";
  EXPECT_EQ(blocked(), "");
}

TEST_F(EntryGuards, LiveOpenGuardHasTheLastWord) {
  fs::remove(app.app_dir() / "data/runtime_open_guard.json");
  EXPECT_EQ(blocked(), "RUNTIME_STATE_MISSING");
  EXPECT_EQ(ctx.signal["open_guard"]["allow_open"], false);
  // HOLD and CLOSE signals are not guarded.
  ctx.signal = {{"signal_id", "sig"}, {"action", "CLOSE"}, {"side", "BUY"}};
  // The guard file is still missing here, so the CLOSE passes because it is not checked, not
  // because the state is good.
  EXPECT_FALSE(_evaluate_guard_outcome(ctx));
}

// Only movement against the side counts. In a weak trend, m3 of -1.0 misses the medium threshold
// 1.25 but weighted -1.3 reaches it, while weighted +1.3 leaves a BUY at LOW. The expected
// strengths match the size of weighted over 2.0 in the trend rows (1.3 / 2.0 = 65.0%) and over
// 1.05 in the RANGING and TRANSITION rows (1.2 / 1.05 = 114.3%).
TEST_F(EntryGuards, FallingKnifeDetector) {
  struct Case {
    const char* name;
    const char* side;
    Json market;
    const char* risk;
    const char* reason;
    bool reject;
    bool pullback;
    double strength;
  } cases[] = {
      {"hard reject in a range", "BUY", knife_market(-1.5, -1.2, "BEARISH", "RANGING"), "HIGH",
       "FALLING_KNIFE:BUY_vs_BEARISH_m3=-1.5ATR_w=-1.2ATR:HARD_REJECT:RANGING:NORMAL:LOW", true, true, 114.3},
      {"medium in a weak trend", "BUY", knife_market(-1.0, -1.3, "BEARISH", "WEAK_TREND"), "MEDIUM",
       "FALLING_KNIFE_MEDIUM:BUY_vs_BEARISH_m3=-1.0ATR", false, false, 65.0},
      {"with the momentum", "BUY", knife_market(-1.0, 1.3, "BEARISH", "WEAK_TREND"), "LOW", "", false, false, 0.0},
      {"neutral momentum", "SELL", knife_market(1.0, 1.3, "NEUTRAL", "WEAK_TREND"), "LOW", "", false, false, 0.0},
      {"high in a trend, asian noise", "SELL", knife_market(2.1, 0.5, "BULLISH", "STRONG_TREND", "asia_noise"), "HIGH",
       "FALLING_KNIFE:SELL_vs_BULLISH_m3=2.1ATR_w=0.5ATR:HARD_REJECT:STRONG_TREND:ASIA_NOISE:LOW", true, true, 25.0},
      {"medium range, counter-trend risk", "BUY", knife_market(-0.7, -0.2, "BEARISH", "TRANSITION", "NORMAL", "high"),
       "MEDIUM", "FALLING_KNIFE_MEDIUM:BUY_vs_BEARISH_m3=-0.7ATR", false, true, 19.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    market = c.market;
    const Json r = _detect_falling_knife_risk(ctx, c.side);
    EXPECT_EQ(r["risk_level"], c.risk);
    EXPECT_EQ(r["reason"], c.reason);
    EXPECT_EQ(r["should_reject_open"], c.reject);
    EXPECT_EQ(r["should_force_pullback"], c.pullback);
    EXPECT_DOUBLE_EQ(r["momentum_strength_pct"].get<double>(), c.strength);
  }
  // This reuses the last row's market, which was MEDIUM, so the zero ATR alone brings it down to
  // LOW.
  market["momentum"]["atr"] = 0;  // fewer than 10 bars: no ATR
  EXPECT_EQ(_detect_falling_knife_risk(ctx, "BUY")["risk_level"], "LOW");
  EXPECT_EQ(_detect_falling_knife_risk(ctx, "NONE")["bar_timeframe"], "");
}

TEST_F(EntryGuards, FallingKnifeScalesAndVolume) {
  // 1.3 reaches the weak-trend medium threshold 1.25 only while it is not scaled up.
  market = knife_market(-1.0, -1.3, "BEARISH", "WEAK_TREND");
  rules(R"({"falling_knife": {"medium_m3_pct": 0.24, "medium_weighted_pct": 0.36}})");
  // The detector picks up the rewritten rules file on the next call; ctx itself was not touched.
  EXPECT_EQ(_detect_falling_knife_risk(ctx, "BUY")["risk_level"], "LOW");
  // The high scale is clamped at 1.6: 2.0 x 1.6 = 3.2.
  rules(R"({"falling_knife": {"high_m3_pct": 0.5, "high_weighted_pct": 0.7}})");
  market = knife_market(-3.1, -1.0, "BEARISH", "WEAK_TREND");
  EXPECT_EQ(_detect_falling_knife_risk(ctx, "BUY")["risk_level"], "MEDIUM");
  market = knife_market(-3.2, -1.0, "BEARISH", "WEAK_TREND");
  EXPECT_EQ(_detect_falling_knife_risk(ctx, "BUY")["risk_level"], "HIGH");

  // Contracting volume shrinks both thresholds by a fifth: 1.0 reaches 1.25 x 0.8.
  rules("{}");
  market = knife_market(-1.0, -0.5, "BEARISH", "WEAK_TREND");
  Json bars = Json::array();
  for (double v : {100, 100, 100, 100, 100, 60, 60, 50, 50, 50})
    bars.push_back(Json{{"open", 10.0}, {"high", 10.1}, {"low", 9.9}, {"close", 10.0}, {"tick_volume", v}});
  // First the same market without bars: 1.0 stays under the unshrunk 1.25, so the later MEDIUM can
  // be put down to volume.
  EXPECT_EQ(_detect_falling_knife_risk(ctx, "BUY")["risk_level"], "LOW");
  ctx.market.doc["bars"] = bars;
  EXPECT_EQ(_detect_falling_knife_risk(ctx, "BUY")["risk_level"], "MEDIUM");

  // A V-shaped recovery: a wide 3-bar range while the 3-bar change is small.
  market = knife_market(-0.2, -0.3, "BEARISH", "WEAK_TREND");
  // The last bar now spans 10.1 - 3.9 = 6.2, which over an ATR of 2.0 is the 3.1ATR in the reason.
  bars.back()["low"] = 3.9;
  ctx.market.doc["bars"] = bars;
  const Json r = _detect_falling_knife_risk(ctx, "BUY");
  // Neither -0.2 nor -0.3 comes near the momentum thresholds, so this MEDIUM comes from the range
  // rule alone.
  EXPECT_EQ(r["risk_level"], "MEDIUM");
  EXPECT_EQ(r["reason"], "FALLING_KNIFE_V_RECOVERY:BUY_vs_BEARISH_range=3.1ATR_m3=-0.2ATR");
}

TEST_F(EntryGuards, FallingKnifeStepOnTheSignal) {
  market = knife_market(-1.0, -1.3, "BEARISH", "WEAK_TREND");
  EXPECT_FALSE(_evaluate_guard_outcome(ctx));
  // A MEDIUM risk lets the signal through but forces a limit entry, even though the detector
  // reports should_force_pullback as false for these same figures.
  EXPECT_EQ(ctx.signal["entry_style"], "LIMIT");
  EXPECT_EQ(ctx.signal["entry_style_forced_by"], "FALLING_KNIFE_MEDIUM");
  EXPECT_EQ(ctx.signal["risk_flags"], Json::array({"FALLING_KNIFE_SOFT"}));
  EXPECT_FALSE(ctx.signal.contains("entry_timing_hint"));
  // The attribution keeps a five-key summary, without the reject and pullback flags; the timeframe
  // m5 is stored in upper case.
  EXPECT_EQ(ctx.signal_attribution.falling_knife,
            (Json{{"risk_level", "MEDIUM"}, {"momentum_direction", "BEARISH"}, {"momentum_strength_pct", 65.0},
                  {"bar_timeframe", "M5"}, {"reason", "FALLING_KNIFE_MEDIUM:BUY_vs_BEARISH_m3=-1.0ATR"}}));

  market = knife_market(-1.5, -1.2, "BEARISH", "RANGING");
  ctx.signal = {{"signal_id", "sig"}, {"action", "OPEN"}, {"side", "BUY"}};
  EXPECT_EQ(blocked(), "FALLING_KNIFE:BUY_vs_BEARISH_m3=-1.5ATR_w=-1.2ATR:HARD_REJECT:RANGING:NORMAL:LOW");
  EXPECT_EQ(ctx.signal["open_guard"]["falling_knife"]["risk_level"], "HIGH");

  // The size 2.1 in a strong trend was a hard reject in the asia_noise session; in the NORMAL
  // session the signal passes and is turned into a pullback entry instead.
  market = knife_market(-2.1, -1.2, "BEARISH", "STRONG_TREND");
  ctx.signal = {{"signal_id", "sig"}, {"action", "OPEN"}, {"side", "BUY"}, {"risk_flags", {"X"}}};
  EXPECT_FALSE(_evaluate_guard_outcome(ctx));
  EXPECT_EQ(ctx.signal["entry_style"], "PULLBACK_LIMIT");
  EXPECT_EQ(ctx.signal["entry_timing_hint"], "WAIT_PULLBACK");
  // The new flag is appended, so flags already on the signal are kept and stay first.
  EXPECT_EQ(ctx.signal["risk_flags"], Json::array({"X", "FALLING_KNIFE_HARD"}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::pipeline
