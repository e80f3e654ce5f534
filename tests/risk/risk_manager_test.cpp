/*
 * Runs GoldRiskManager on hand-built signals and contexts and checks the decision it returns:
 * action, reason, the ordered list of checks, and size. The fixture installs replaceable market
 * services, a learning store and a state loader in process-wide slots, and their fields decide
 * what the checks see; TearDown puts the earlier ones back. A test usually starts from nested()
 * and context(), which pass together, and changes one input so that one check answers. Later tests
 * call the threshold, policy, sizing and session steps directly to pin their arithmetic.
 */
#include "risk/risk_manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/learning_store.hpp"
#include "market/context_services.hpp"
#include "support/test_support.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

// Market context services with a settable volatility multiplier and session
// reading.
class FakeMarketServices : public market::MarketContextServices {
 public:
  // A multiplier of 1.0 leaves the lot limit unscaled until a test changes it.
  Json vol = Json{{"status", "ok"}, {"multiplier", 1.0}, {"vol_ratio", 1.0}, {"regime", "NORMAL"}};
  Json analysis;  // null: the failure answer
  Json recommendation = Json::object();
  // Counts analysis requests, so that a test can prove that a path asked once or not at all.
  int session_calls = 0;
  Json analyze_all_sessions(std::string_view) override {
    ++session_calls;
    // The failure answer comes from the market module's own helper, so the manager sees the shape
    // it meets in production.
    return analysis.is_null() ? market::session_analysis_unavailable("no quote") : analysis;
  }
  Json get_strategy_recommendation(const Json&) override { return recommendation; }
  Json get_vol_multiplier(bool) override { return vol; }
};

// A learning store with settable avoidance rules and win rates.
class FakeBrain : public core::LearningStore {
 public:
  // Transitions are not stored; the empty optional says that no record was made.
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  // The conditions inside a rule are JSON text held in a string, not nested JSON, which is why the
  // tests below write them as raw strings.
  Json rules = Json::array();
  // No trade history by default, so sizing finds no proven edge unless a test supplies one.
  Json win_rate = core::LearningStore::empty_win_rate();
  Json get_active_avoidance_rules() override { return rules; }
  Json query_win_rate(const Json&) override { return win_rate; }
};

// The shared pieces are installed in SetUp and not in the tests, because the manager finds them
// through module-level slots and takes no constructor arguments.
class RiskManagerTest : public ::testing::Test {
 protected:
  testing::AppDirFixture fx;
  testing::ClockGuard clock;
  // Kept under the concrete type, so a test can still change the fields after the object has been
  // installed.
  std::shared_ptr<FakeMarketServices> market = std::make_shared<FakeMarketServices>();
  std::shared_ptr<FakeBrain> brain = std::make_shared<FakeBrain>();
  std::shared_ptr<market::MarketContextServices> prev_market;
  // Holds the learning store in place for the life of the fixture. It is declared after the
  // directory and clock fixtures and is therefore destroyed before them.
  std::unique_ptr<core::LearningStoreGuard> brain_guard;
  TraderStateLoader prev_loader;
  // Number of times the state loader ran; the daily-loss test uses it to tell a re-read from the
  // state it passed in.
  int loads = 0;
  Json stored_state;  // null: no loader

  void SetUp() override {
    // Risk parameters are cached for the whole module, so values from an earlier test would
    // otherwise carry over.
    reset_risk_params_cache();
    prev_market = market::set_context_services(market);
    brain_guard = std::make_unique<core::LearningStoreGuard>(brain);
    // The loader captures this, so it must be replaced before the fixture is destroyed; TearDown
    // does so.
    prev_loader = set_trader_state_loader([this] {
      ++loads;
      // Throwing imitates a state store that cannot be read, and it is the default behaviour of
      // the fixture.
      if (stored_state.is_null()) throw std::runtime_error("no state store");
      return stored_state;
    });
  }
  void TearDown() override {
    // Restored first, while the fixture that the current loader points to is still alive.
    set_trader_state_loader(prev_loader);
    market::set_context_services(prev_market);
    reset_risk_params_cache();
  }

  // Replaces the whole rules file and does not touch the cache. The tests rely on a manager
  // created afterwards seeing the new values.
  void override_params(const Json& params) {
    testing::write_file(core::get_config_dir() / "risk_governor_rules.json", params.dump());
  }

  // A generator signal (nested form) in a weak uptrend.
  static Json nested(double confidence = 0.82, Json extra_payload = Json::object()) {
    // The prices are chosen for easy checking: the stop lies 2342.5 - 2338.0 = 4.5 below the entry
    // and the target 2351.5 - 2342.5 = 9.0 above it.
    Json s{{"schema_version", "2.1.0"},
           {"trace_id", "t-1"},
           {"strategy_id", "ema_macd"},
           {"payload",
            {{"action", "BUY"},
             {"confidence", confidence},
             {"side", "BUY"},
             {"entry", 2342.5},
             {"sl", 2338.0},
             {"tp", 2351.5},
             {"indicators", {{"regime", "WEAK_TREND"}}}}}};
    // Extra keys replace payload keys as a whole: passing indicators drops the default regime
    // unless the test names one again.
    for (auto it = extra_payload.begin(); it != extra_payload.end(); ++it) s["payload"][it.key()] = it.value();
    return s;
  }

  static Json context(Json extra = Json::object()) {
    // A context in which nothing objects: no losses, no positions, a spread of 32 and a plain
    // session. The session information is supplied, so the market services are not asked for it.
    Json c{{"state", {{"consecutive_losses", 0}, {"daily_loss_pct", 0.0}, {"positions_all", Json::array()}}},
           {"spread", 32},
           {"selection_regime", "WEAK_TREND"},
           {"session_info",
            {{"session_name", "LONDON"},
             {"session_label", "伦敦"},
             {"recommendation", "CAUTIOUS"},
             {"session_mode", "NORMAL"},
             {"session_profile", Json::object()},
             {"entry_style", "MARKET"},
             {"risk_multiplier", 1.0}}},
           {"performance_factors", Json::object()},
           {"dozuza_runtime_rules", Json::object()}};
    // Top-level keys are replaced whole, not merged, so a test that changes one state or session
    // field edits the returned object instead.
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return c;
  }

  // Creates a new manager for each call, so nothing an instance remembers can pass from one
  // evaluation to the next.
  Json eval(const Json& signal, const Json& ctx) { return GoldRiskManager().evaluate(signal, ctx)["payload"]; }

  static std::vector<std::string> check_names(const Json& payload) {
    std::vector<std::string> names;
    for (const auto& c : payload["risk_checks"]) names.push_back(c["check"]);
    return names;
  }
};

TEST_F(RiskManagerTest, AnOpeningSignalPassesAllNineChecksAndIsSized) {
  // The complete decision is needed here, because the version and trace fields lie outside the
  // payload that eval() returns.
  Json d = GoldRiskManager().evaluate(nested(), context());
  EXPECT_EQ(d["schema_version"], "1.4.0");
  EXPECT_EQ(d["trace_id"], "t-1");
  // The signal's own schema version is kept as the parent version, next to the decision's version.
  EXPECT_EQ(d["parent_schema_version"], "2.1.0");
  // The guarded clock stands at 08:00 UTC; the decision prints the same moment with a +08:00
  // offset.
  EXPECT_EQ(d["timestamp"], "2027-01-15T16:00:00+08:00");
  const Json& p = d["payload"];
  EXPECT_EQ(p["action"], "OPEN");
  EXPECT_EQ(p["drop_reason"], nullptr);
  // Checks are recorded in the order they run, so this comparison fixes both their number and
  // their sequence. Changing the order changes which reason is reported when several would block.
  EXPECT_EQ(check_names(p), std::vector<std::string>(RISK_CHECK_ORDER.begin(), RISK_CHECK_ORDER.end()));
  for (const auto& c : p["risk_checks"]) EXPECT_EQ(c["detail"], "ok");
  EXPECT_EQ(p["lots"], 0.05);  // min(0.1 requested, the schema's 0.05 limit); no edge sizing
  EXPECT_EQ(p["sl_price"], 2338.0);
  EXPECT_EQ(p["sl_points"], 4.5);
  EXPECT_EQ(p["tp_points"], 9.0);
  EXPECT_EQ(p["entry"], 2342.5);
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // The key order is part of the expected output and is compared as well as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "side", "drop_reason", "confidence", "entry", "sl_price",
                                            "tp_price", "lots", "sl_points", "tp_points", "risk_checks", "indicators",
                                            "session_info", "performance_profile", "contextual_policy",
                                            "interpreter"}));
}

TEST_F(RiskManagerTest, ActionsAndForms) {
  // SELL with side BUY opens a SELL.
  Json sell = nested(0.82, {{"action", "SELL"}});
  // When the action itself is a direction, it wins over a contradicting side field.
  Json p = eval(sell, context());
  EXPECT_EQ(p["action"], "OPEN");
  EXPECT_EQ(p["side"], "SELL");

  // CLOSE: the early hold, with the signal's top-level reason, nothing run.
  Json close = nested(0.82, {{"action", "CLOSE"}, {"reason", "payload reason"}});
  close["reason"] = "exit_signal";
  // Taken first so that the comparison further down shows that closing does not trigger a session
  // analysis, even though the context is empty.
  const int before = market->session_calls;
  p = eval(close, Json::object());
  // Comparing the whole object shows that the early hold has just these six keys, without
  // indicators, session or profile.
  EXPECT_EQ(p, (Json{{"action", "HOLD"},
                     {"drop_reason", "exit_signal"},
                     {"lots", 0},
                     {"sl_price", 0},
                     {"tp_price", 0},
                     {"risk_checks", Json::array()}}));
  EXPECT_EQ(market->session_calls, before);
  // With the top-level reason gone the answer is signal_hold, although the payload still holds
  // "payload reason": the nested text is not consulted.
  close.erase("reason");
  EXPECT_EQ(eval(close, Json::object())["drop_reason"], "signal_hold");

  // Flat and nested agree (the strategy named by the context, so that
  // neither payload asks for edge sizing).
  Json flat = nested()["payload"];
  // The nested form carries these two fields outside its payload, so they are added by hand to
  // make both signals say the same.
  flat["trace_id"] = "t-1";
  flat["schema_version"] = "2.1.0";
  const Json ctx = context({{"selected_strategy", "ema_macd"}});
  // Complete decisions are compared, timestamps included; that works because the guarded clock
  // stands still.
  EXPECT_EQ(GoldRiskManager().evaluate(nested(), ctx), GoldRiskManager().evaluate(flat, ctx));
}

TEST_F(RiskManagerTest, CircuitBreakerBlocksFirstAndAlone) {
  Json ctx = context();
  // Equal to the limit is already too many: 4 >= 4 trips the breaker.
  ctx["state"]["consecutive_losses"] = 4;
  Json p = eval(nested(), ctx);
  EXPECT_EQ(p["action"], "HOLD");
  EXPECT_EQ(p["lots"], 0);
  // The list ends with the check that blocked. The other eight are absent rather than marked as
  // skipped.
  EXPECT_EQ(p["risk_checks"],
            Json::array({{{"check", "circuit_breaker"}, {"result", "BLOCK"}, {"detail", "LOSS_LIMIT_consecutive_4>=4"}}}));
  EXPECT_EQ(p["drop_reason"], "LOSS_LIMIT_consecutive_4>=4");
  // A limit no count can reach reads as the default.
  override_params(Json{{"max_consecutive_losses", 1e300}});
  EXPECT_EQ(eval(nested(), ctx)["drop_reason"], "LOSS_LIMIT_consecutive_4>=4");
}

TEST_F(RiskManagerTest, TheMiddleChecksBlockWithTheirReasons) {
  // The mode is given in lower case and must still be recognised as the weekend block.
  Json weekend = context();
  weekend["session_info"]["session_mode"] = "weekend";
  Json blocked_strategy = context({{"selected_strategy", "ema_macd"},
                                   {"performance_factors",
                                    {{"strategy",
                                      {{"ema_macd",
                                        {{"name", "ema_macd"},
                                         {"usable", true},
                                         {"decision", "block"},
                                         {"block", true},
                                         {"live_multiplier", 0.25},
                                         {"confidence_bias", -0.12},
                                         {"reason", "pf=0.40|wr=20.0|loss_streak=4|trades=9"}}}}}}}});
  Json session_block = context({{"dozuza_runtime_rules", {{"session_rules", {{"LONDON", {{"block", true}}}}}}}});
  // checks is the number of checks run up to and including the blocking one, so the name expected
  // last is RISK_CHECK_ORDER[checks - 1]. With 5, for instance, four checks passed and the fifth
  // blocked.
  struct Case {
    const char* name;
    Json ctx;
    std::size_t checks;
    std::string reason;
  } cases[] = {
      {"weekend", weekend, 3, "SESSION_HARD_BLOCK_WEEKEND"},
      {"runtime session block", session_block, 5, "CONTEXT_ARB_dozuza_session_block:LONDON"},
      {"underperforming strategy", blocked_strategy, 6,
       "PERF_GATE_STRATEGY_UNDERPERFORMING:ema_macd:pf=0.40|wr=20.0|loss_streak=4|trades=9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json p = eval(nested(0.9), c.ctx);
    EXPECT_EQ(p["action"], "HOLD");
    EXPECT_EQ(p["drop_reason"], c.reason);
    EXPECT_EQ(p["risk_checks"].size(), c.checks);
    EXPECT_EQ(p["risk_checks"].back()["check"], RISK_CHECK_ORDER[c.checks - 1]);
  }
}

TEST_F(RiskManagerTest, DailyLossIsReReadUnlessFreshlyStamped) {
  Json ctx = context();
  // Losses may be stored with a minus sign; the size is what is compared, so -2.5 is reported as
  // 2.50% against a limit of 2.0%.
  ctx["state"]["daily_loss_pct"] = -2.5;
  const std::string blocked = "DAILY_LOSS_LIMIT_2.50%>=2.0%";

  // The context alone would block. The loader runs once, and its smaller loss of 1% replaces the
  // given figure.
  stored_state = Json{{"daily_loss_pct", -1.0}};  // the store shows less: pass
  EXPECT_EQ(eval(nested(), ctx)["action"], "OPEN");
  EXPECT_EQ(loads, 1);

  // Now both sources agree on the loss, so the second look confirms the block.
  stored_state = Json{{"daily_loss_pct", -2.5}};
  EXPECT_EQ(eval(nested(), ctx)["drop_reason"], blocked);

  // The loader throws for null. A failed re-read must not clear the block that the given state
  // asks for.
  stored_state = nullptr;  // the re-read fails: the given state decides
  EXPECT_EQ(eval(nested(), ctx)["drop_reason"], blocked);

  stored_state = Json{{"daily_loss_pct", -1.0}};
  // A stamp 100 s old counts as fresh, so the given figure stands even though the store shows just
  // 1%. The loader count of zero proves that the store was not consulted.
  ctx["state"]["_daily_loss_updated_at"] = base::now_epoch() - 100;  // fresh: no look
  loads = 0;
  EXPECT_EQ(eval(nested(), ctx)["drop_reason"], blocked);
  EXPECT_EQ(loads, 0);
}

TEST_F(RiskManagerTest, SpreadAndPositionLimits) {
  // The limit itself is allowed: 70 passes and 70.1 blocks. A missing spread and one that is not a
  // number both end in SPREAD_UNAVAILABLE, so an unknown spread does not pass as a small one.
  struct Case {
    Json spread;
    std::string detail;
  } cases[] = {{nullptr, "SPREAD_UNAVAILABLE"}, {70, "ok"}, {70.1, "WIDE_SPREAD_70.1>70.0"},
               {85, "WIDE_SPREAD_85.0>70.0"},   {"n/a", "SPREAD_UNAVAILABLE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spread.dump());
    Json ctx = context();
    if (c.spread.is_null())
      ctx.erase("spread");
    else
      ctx["spread"] = c.spread;
    Json p = eval(nested(), ctx);
    // Index 6 is the seventh check. The rows that block still have it as their last entry, so the
    // index is valid for all of them.
    EXPECT_EQ(p["risk_checks"][6]["check"], "spread_filter");
    EXPECT_EQ(p["risk_checks"][6]["detail"], c.detail);
  }

  // With the limit at 1, a single counted position is enough to block.
  override_params(Json{{"max_open_positions", 1}});
  Json ctx = context();
  ctx["state"]["position_open"] = true;  // an empty list with an open flag counts one
  EXPECT_EQ(eval(nested(), ctx)["drop_reason"], "MAX_POSITIONS_1>=1");
}

TEST_F(RiskManagerTest, ConfidenceAtTheFloorPasses) {
  // RANGING with a mean-reversion strategy: target 0.80, floor 0.70.
  Json ctx = context({{"selection_regime", "RANGING"}, {"selected_strategy", "rsi_extreme"}});
  // The extra indicators replace the default ones, so signal and context agree on RANGING.
  Json at = nested(0.70, {{"indicators", {{"regime", "RANGING"}}}});
  // 0.70 is below the target of 0.80 and still opens: the floor decides, not the target.
  Json p = eval(at, ctx);
  EXPECT_EQ(p["action"], "OPEN") << p["drop_reason"];
  // One hundredth lower and the reason spells out the sum: base 0.68 + 0.12 for the regime = 0.80,
  // with the floor 0.10 beneath.
  Json below = nested(0.69, {{"indicators", {{"regime", "RANGING"}}}});
  EXPECT_EQ(eval(below, ctx)["drop_reason"],
            "LOW_CONFIDENCE_0.69<0.70[base=0.68 | regime=RANGING+0.12 | target=0.80 | floor=0.70]");
}

TEST_F(RiskManagerTest, APositiveBiasIsDroppedAfterTwoLosses) {
  // Builds factors with one usable strategy bucket; the decision label follows the sign of the
  // bias so that the two agree.
  auto factors_with_bias = [](double bias, double mult) {
    return Json{{"quality", {{"ready", true}, {"usable_trade_count", 30}}},
                {"strategy",
                 {{"ema_macd",
                   {{"name", "ema_macd"},
                    {"usable", true},
                    {"decision", bias > 0 ? "favor" : "downweight"},
                    {"block", false},
                    {"live_multiplier", mult},
                    {"confidence_bias", bias},
                    {"reason", "r"}}}}}};
  };
  // The bias is added to the signal's confidence: 0.80 + 0.03 = 0.83.
  Json ctx = context({{"performance_factors", factors_with_bias(0.03, 1.06)}, {"selected_strategy", "ema_macd"}});
  EXPECT_DOUBLE_EQ(eval(nested(0.80), ctx)["confidence"].get<double>(), 0.83);
  // Two losses are still below the limit of four, so the evaluation goes on, but the bonus is
  // withheld.
  ctx["state"]["consecutive_losses"] = 2;
  EXPECT_DOUBLE_EQ(eval(nested(0.80), ctx)["confidence"].get<double>(), 0.80);
  // A negative bias still applies after the losses: 0.80 - 0.06 = 0.74. Losses take away the
  // bonus, not the penalty.
  ctx["performance_factors"] = factors_with_bias(-0.06, 0.55);
  EXPECT_DOUBLE_EQ(eval(nested(0.80), ctx)["confidence"].get<double>(), 0.74);
}

TEST_F(RiskManagerTest, LearnedAvoidance) {
  // Three rules that must not fire stand before one that must. The first has unreadable conditions
  // and is passed over, the second wants another regime, the third includes a feature nobody
  // supplies. The last has an empty list of conditions, which matches any signal.
  brain->rules = Json::array(
      {{{"lesson_type", "broken"}, {"conditions", "[not json"}, {"action", "avoid"}},
       {{"lesson_type", "asia_range"},
        {"conditions", R"([{"feature": "regime", "op": "=", "value": "RANGING"}])"},
        {"action", "avoid"}},
       {{"lesson_type", "low_conf"},
        {"conditions", R"([{"feature": "confidence", "op": "<", "value": 0.6}, {"feature": "nope", "op": "=", "value": 1}])"},
        {"action", "avoid"}},
       {{"lesson_type", "always"}, {"conditions", "[]"}, {"action", "block_all"}}});
  Json p = eval(nested(), context());
  EXPECT_EQ(p["drop_reason"], "LEARNED_AVOIDANCE:always:block_all");
  // Avoidance is the fourth check, so the three before it passed and nothing ran after it.
  EXPECT_EQ(p["risk_checks"].size(), 4u);

  // The threshold is written as text, "0.5", and must be compared as a number.
  brain->rules = Json::array({{{"lesson_type", "conf"},
                               {"conditions", R"([{"feature": "confidence", "op": ">=", "value": "0.5"}])"},
                               {"action", "avoid"}}});
  EXPECT_EQ(eval(nested(), context({{"confidence", 0.7}}))["drop_reason"], "LEARNED_AVOIDANCE:conf:avoid");
  // The context's confidence is the one compared. The signal's own 0.82 would satisfy >= 0.5 and
  // block, yet 0.4 in the context lets the trade open.
  EXPECT_EQ(eval(nested(), context({{"confidence", 0.4}}))["action"], "OPEN");
  // A value that is not a number ends the check with a pass.
  brain->rules[0]["conditions"] = R"([{"feature": "confidence", "op": ">=", "value": "high"}])";
  EXPECT_EQ(eval(nested(), context({{"confidence", 0.7}}))["action"], "OPEN");
}

TEST_F(RiskManagerTest, ExposureSnapshot) {
  // The snapshot takes the state directly, and a loss with a minus sign is reported as a positive
  // size.
  Json e = GoldRiskManager().get_risk_exposure(Json{{"daily_loss_pct", -1.2}, {"consecutive_losses", 4}});
  EXPECT_EQ(e["daily_loss_pct"], 1.2);
  EXPECT_EQ(e["daily_loss_status"], "CAUTION");
  // Four losses against a limit of four show TRIPPED, the same boundary at which evaluate()
  // blocks.
  EXPECT_EQ(e["max_consecutive_losses"], 4);
  EXPECT_EQ(e["circuit_breaker_status"], "TRIPPED");
  EXPECT_EQ(e["spread_kill"], 70);
  EXPECT_EQ(e["max_position_size"], 0.05);
  EXPECT_EQ(e["session_recommendation"], "CAUTIOUS");  // the session analysis fails here
  EXPECT_EQ(e["session_status"], "OK");
  // With no state given the loss status is NORMAL. 1.2 gives CAUTION above, and 5.0 gives CRITICAL
  // below.
  EXPECT_EQ(GoldRiskManager().get_risk_exposure()["daily_loss_status"], "NORMAL");
  EXPECT_EQ(GoldRiskManager().get_risk_exposure(Json{{"daily_loss_pct", 5.0}})["daily_loss_status"], "CRITICAL");
}

TEST_F(RiskManagerTest, AGovernedSignalIsJudgedOnItsOwnConfidenceAndPrices) {
  // The flat governed signal as dispatch hands it over.
  Json governed{{"signal_id", "sig-1"},
                {"symbol", "XAUUSD"},
                {"action", "OPEN"},
                {"side", "BUY"},
                {"mode", "WEAK_TREND"},
                {"governor_status", "APPROVED"},
                {"trace", {{"confidence", 0.82}, {"evidence", Json::array()}, {"risk_flags", Json::array()}}},
                {"volume_lots", 0.03},
                {"entry_price", 2342.5},
                {"sl_price", 2338.0},
                {"tp_price", 2351.5},
                {"strategy_id", "ema_macd"}};
  // Here the confidence sits inside trace and the prices are called entry_price, sl_price and
  // tp_price. The assertions below show that these are read in place of the nested names; the
  // action is OPEN, so the direction comes from side.
  Json p = eval(governed, context());
  EXPECT_EQ(p["action"], "OPEN") << p["drop_reason"];
  EXPECT_EQ(p["entry"], 2342.5);
  EXPECT_EQ(p["sl_price"], 2338.0);
  EXPECT_EQ(p["tp_points"], 9.0);
  EXPECT_EQ(p["lots"], 0.02);  // edge sizing without history: min(0.02, 0.03)

  // A null stop-loss or a text target counts as absent: a decision, no error.
  Json holes = nested(0.82, {{"sl", nullptr}, {"tp", "far"}});
  p = eval(holes, context());
  EXPECT_EQ(p["action"], "OPEN");
  EXPECT_EQ(p["sl_price"], 0.0);
  EXPECT_EQ(p["sl_points"], 0.0);
  EXPECT_EQ(p["tp_price"], 0.0);
}

// ---- the contextual policy and the threshold ----

TEST_F(RiskManagerTest, ConfiguredConfidencePercentReadsAsAFraction) {
  // 70 is taken as a percentage and read as 0.70. The file says min_confidence while the caller
  // asks for min_confidence_threshold, and the two names meet in get_param().
  override_params(Json{{"min_confidence", 70}});
  EXPECT_DOUBLE_EQ(GoldRiskManager().get_param("min_confidence_threshold", 0.8).get<double>(), 0.70);
  // A number written as text is converted, so the caller receives 55.0.
  override_params(Json{{"spread_kill", "55"}});
  EXPECT_EQ(GoldRiskManager().get_param("spread_kill", 70), 55.0);
  override_params(Json{{"spread_kill", "wide"}});
  EXPECT_EQ(GoldRiskManager().get_param("spread_kill", 70), 70);  // not a number: the caller's default
  EXPECT_EQ(GoldRiskManager().get_param("no_such_parameter", 1.5), 1.5);
}

TEST_F(RiskManagerTest, AutoAppliedSuggestionsAnswerNamesNothingElseKnows) {
  // The first suggestion for custom_gate is not marked for automatic use and must be passed over
  // in favour of the second. No applied value is present, so the suggested 0.3 is what comes back.
  testing::write_file(core::get_logs_dir() / "effective_params.json",
                      R"({"suggestions": [
                           {"param": "custom_gate", "suggested_value": 0.4, "applied_value": null, "auto_apply": false},
                           {"param": "custom_gate", "suggested_value": 0.3, "applied_value": null, "auto_apply": true},
                           {"param": "other_gate", "applied_value": null, "auto_apply": true}]})");
  // One named instance, because the next steps depend on what it keeps between calls.
  GoldRiskManager m;
  EXPECT_EQ(m.get_param("custom_gate", 1.0), 0.3);
  EXPECT_EQ(m.get_param("other_gate", 1.0), 1.0);  // no suggested value: the default
  // The instance keeps the payload it first obtained, and a new one reuses
  // the module's copy for 300 s.
  testing::write_file(core::get_logs_dir() / "effective_params.json", "{}");
  EXPECT_EQ(m.get_param("custom_gate", 1.0), 0.3);
  EXPECT_EQ(GoldRiskManager().get_param("custom_gate", 1.0), 0.3);
  // One second past the 300 s reuse period, so a new manager reads the emptied file and falls back
  // to the caller's default.
  clock.clock().advance(301);
  EXPECT_EQ(GoldRiskManager().get_param("custom_gate", 1.0), 1.0);
}

TEST_F(RiskManagerTest, ThresholdWorkedExamples) {
  GoldRiskManager m;
  Json trend{{"contextual_policy",
              {{"score", 2},
               {"advisories", {"agent_bias_aligned:LONG"}},
               {"session_mode", "NORMAL"},
               {"selection_regime", "STRONG_TREND"}}},
             {"session_info", {{"session_label", "LONDON"}}},
             {"signal_indicators", {{"adx", 32}}}};
  Json t = m.get_dynamic_confidence_threshold(trend);
  // The adjustments add up to 0.68 - 0.08 - 0.06 - 0.02 - 0.03 - 0.03 = 0.46. The result is 0.52,
  // so the target has a lower bound that even a very favourable setting does not undercut.
  EXPECT_EQ(t["target"], 0.52);
  EXPECT_EQ(t["hard_floor"], 0.45);
  // The text lists the adjustments in the order they are applied and ends with the bounded values,
  // so the sum of the listed terms can differ from the target.
  EXPECT_EQ(t["meta"],
            "base=0.68 | score-0.08 | regime=STRONG_TREND-0.06 | agent_aligned-0.02 | session_overlap-0.03 | "
            "trend_strength-0.03 | target=0.52 | floor=0.45");

  Json range{{"contextual_policy", {{"selection_regime", "RANGING"}}}};
  t = m.get_dynamic_confidence_threshold(range);
  // 0.68 + 0.12 = 0.80, and the floor lies 0.10 lower.
  EXPECT_EQ(t["target"], 0.8);
  EXPECT_EQ(t["hard_floor"], 0.7);

  // A score of 2 took off 0.08 above, which at the same rate would be 0.20 for 5. The reduction
  // stops at 0.15.
  Json high_score{{"contextual_policy", {{"score", 5}, {"selection_regime", "UNKNOWN"}}}};
  EXPECT_EQ(m.get_dynamic_confidence_threshold(high_score)["target"], 0.53);  // 0.68 - 0.15

  // Rule deltas are subtracted: a positive one makes entry easier and a negative one harder. The
  // session is named in lower case and must still find the LONDON rule.
  Json rules{{"contextual_policy", {{"selection_regime", "RANGING"}}},
             {"session_info", {{"session_name", "london"}}},
             {"dozuza_runtime_rules",
              {{"session_rules", {{"LONDON", {{"confidence_delta", 0.05}}}}},
               {"regime_rules", {{"RANGING", {{"confidence_floor_delta", -0.2}}}}}}}};
  t = m.get_dynamic_confidence_threshold(rules);
  EXPECT_EQ(t["target"], 0.95);  // 0.68 + 0.12 - 0.05 + 0.2, clamped
  EXPECT_EQ(t["hard_floor"], 0.85);
  EXPECT_NE(t["meta"].get<std::string>().find("dozuza_session=LONDON:+0.05 | dozuza_regime=RANGING:-0.20"),
            std::string::npos);
}

TEST_F(RiskManagerTest, ContextualPolicyRules) {
  GoldRiskManager m;
  // Leaves the strategy blank in the signal view, so that selected_strategy in the context names
  // it.
  auto policy = [&](Json ctx_extra, const std::string& side, const std::string& regime, double conf) {
    Json ctx = context(std::move(ctx_extra));
    Json view{{"side", side}, {"regime", regime}, {"strategy_id", ""}, {"indicators", Json::object()}};
    return m.build_contextual_policy(ctx, view, conf);
  };
  // Range with a trend strategy: hard block.
  Json p = policy({{"selection_regime", "RANGING"}, {"selected_strategy", "ema_macd"}}, "BUY", "RANGING", 0.8);
  EXPECT_EQ(p["drop_reason"], "CONTEXT_ARB_range_trend_strategy_block:ema_macd");
  // The same case through evaluate(), with a confidence of 0.9, shows that the policy's reason
  // arrives unchanged as the drop reason.
  EXPECT_EQ(eval(nested(0.9, {{"indicators", {{"regime", "RANGING"}}}}),
                 context({{"selection_regime", "RANGING"}, {"selected_strategy", "ema_macd"}}))["drop_reason"],
            "CONTEXT_ARB_range_trend_strategy_block:ema_macd");
  // Two losses in TRANSITION, whatever the strategy.
  Json two = context({{"selection_regime", "TRANSITION"}, {"selected_strategy", "rsi_extreme"}});
  two["state"]["consecutive_losses"] = 2;
  p = m.build_contextual_policy(two, Json{{"side", "BUY"}}, 0.8);
  // The whole list is compared: two losses in TRANSITION are the single blocker here, though
  // rsi_extreme is not stopped by the rule for trend strategies.
  EXPECT_EQ(p["hard_blockers"], Json::array({"consecutive_losses_in_range"}));
  EXPECT_EQ(p["limit_only"], false);  // rsi_extreme is exempt from the defensive limit
  p = policy({{"selection_regime", "TRANSITION"}, {"selected_strategy", "ema_macd"}}, "BUY", "TRANSITION", 0.8);
  // ema_macd in the same regime, without losses, is not blocked but restricted to limit orders.
  EXPECT_EQ(p["limit_only"], true);
  EXPECT_EQ(p["advisories"][0], "selection_defensive:ema_macd");
  // A blocking profile in ASIA_NOISE: only the first session branch, yet
  // both multipliers.
  p = policy({{"session_info", {{"session_name", "ASIA"}, {"session_mode", "ASIA_NOISE"},
                                {"session_profile", {{"block_new_positions", true}}}}},
              {"selected_strategy", "rsi_extreme"}},
             "BUY", "WEAK_TREND", 0.8);
  EXPECT_EQ(p["advisories"], Json::array({"session_caution:ASIA_NOISE"}));
  // The session costs one point, even though two conditions apply to it.
  EXPECT_EQ(p["score"], -1);
  // 0.8 x 0.88 x 0.97 = 0.68288, which is rounded to 0.6829.
  EXPECT_EQ(p["adjusted_confidence"], base::round_half_even(0.8 * 0.88 * 0.97, 4));
  // Against the macro direction in a trend: confident enough for no limit.
  p = policy({{"agent_direction", "long"}, {"selected_strategy", "rsi_extreme"}}, "SELL", "STRONG_TREND", 0.9);
  // A SELL against a long macro direction, given here in lower case, costs one point and the
  // factor 0.93, and nothing more at a confidence of 0.9.
  EXPECT_EQ(p["score"], -1);
  EXPECT_EQ(p["limit_only"], false);
  EXPECT_EQ(p["adjusted_confidence"], base::round_half_even(0.9 * 0.93, 4));
  // At 0.8 the same conflict also forces a limit order, and that brings the additional factor
  // 0.97.
  p = policy({{"agent_direction", "LONG"}, {"selected_strategy", "rsi_extreme"}}, "SELL", "STRONG_TREND", 0.8);
  EXPECT_EQ(p["limit_only"], true);
  EXPECT_EQ(p["entry_style"], "LIMIT");
  EXPECT_EQ(p["adjusted_confidence"], base::round_half_even(0.8 * 0.97 * 0.93, 4));
  // Structure on the signal's side.
  p = policy({{"interpreter", {{"shock_direction", "bullish"}, {"confirmation_state", "CONFIRMED"},
                               {"pullback_quality", "HEALTHY"}, {"execution_advice", "BLOCK_COUNTER_TREND"},
                               {"counter_trend_risk", "HIGH"}}},
              {"selected_strategy", "rsi_extreme"}},
             "BUY", "WEAK_TREND", 0.8);
  // The advice against counter-trend trades is noted, but a BUY with a bullish shock is aligned
  // with the structure, so the confirmation is noted too.
  EXPECT_EQ(p["advisories"], Json::array({"structure_advice:BLOCK_COUNTER_TREND", "structure_confirmed"}));
  // The high counter-trend risk blocks on its own, in spite of the confirmed structure.
  EXPECT_EQ(p["drop_reason"], "CONTEXT_ARB_structure_counter_trend_high_risk");
}

TEST_F(RiskManagerTest, LotsFollowTheLimitsAndTheEdge) {
  GoldRiskManager m;
  // Scales the lot limit, not the request: 0.05 x 0.8 = 0.04.
  market->vol["multiplier"] = 0.8;
  Json ctx = context();
  ctx["session_info"]["risk_multiplier"] = 0.5;
  // Without a strategy no win rate is looked up, so the limits alone decide the size.
  Json unsized{{"payload", {{"entry", 2342.5}, {"sl", 2338.0}, {"tp", 0}, {"volume_lots", 0.1}}}};
  Json r = m.calc_risk_params(unsized, ctx);
  EXPECT_EQ(r["lots"], 0.02);  // min(0.1, 0.05 x 0.8) x 0.5
  EXPECT_EQ(r["sl_points"], 4.5);
  // A target price of 0 means that none is set and yields 0 points, not the distance from the
  // entry down to zero.
  EXPECT_EQ(r["tp_points"], 0.0);

  // The smaller of 0.1 and 0.04 is now multiplied by 0.1, which gives 0.004.
  ctx["session_info"]["risk_multiplier"] = 0.1;
  // Cut below the minimum lot: as computed, never raised to it (dispatch
  // refuses such a size).
  EXPECT_EQ(m.calc_risk_params(unsized, ctx)["lots"], 0.004);

  // A proven edge (0.03) above the scaled limit (0.05 x 0.5) stays at the limit.
  brain->win_rate = Json{{"n", 25}, {"wins", 15}, {"losses", 10}, {"win_rate", 0.6}, {"avg_pnl", 1.0},
                         {"avg_pnl_atr", 0.1}};
  market->vol["multiplier"] = 0.5;
  ctx["session_info"]["risk_multiplier"] = 1.0;
  // Naming the strategy switches on sizing by the win rate set above.
  Json named = unsized;
  named["payload"]["strategy_id"] = "ema_macd";
  EXPECT_EQ(m.calc_risk_params(named, ctx)["lots"], 0.025);
  // With the full limit of 0.05 the edge of 0.03 is the smaller value and decides the size.
  market->vol["multiplier"] = 1.0;
  EXPECT_EQ(m.calc_risk_params(named, ctx)["lots"], 0.03);
  // An edge above the requested size (a per-trade risk clamp) stays at it.
  Json clamped = named;
  clamped["payload"]["volume_lots"] = 0.02;
  EXPECT_EQ(m.calc_risk_params(clamped, ctx)["lots"], 0.02);
}

TEST_F(RiskManagerTest, SessionInformationFromTheAnalysis) {
  // The analysis is still null here, so the fallback is returned: cautious, labelled as an unknown
  // session, and without an analysis key by which callers could mistake it for a real reading.
  Json fallback = GoldRiskManager::get_session_info();
  EXPECT_FALSE(fallback.contains("analysis"));
  EXPECT_EQ(fallback["recommendation"], "CAUTIOUS");
  EXPECT_EQ(fallback["session_label"], "未知时段");

  // The profile inside the analysis supplies the mode and the risk multiplier that the
  // recommendation leaves blank or unset.
  market->analysis = Json{{"current_session", "ASIA"},
                          {"current_session_name", "亚盘"},
                          {"current_analysis", {{"session_profile", {{"mode", "ASIA_NOISE"}, {"risk_multiplier", 0.6}}}}}};
  market->recommendation = Json{{"recommendation", "CAUTIOUS"}, {"reason", "方向不明"}, {"session_mode", ""}};
  Json info = GoldRiskManager::get_session_info();
  EXPECT_EQ(info["session_name"], "ASIA");
  EXPECT_EQ(info["session_mode"], "ASIA_NOISE");  // the profile's, the recommendation's being blank
  EXPECT_EQ(info["risk_multiplier"], 0.6);
  // Neither the analysis nor the recommendation names an entry style, so MARKET is the default.
  EXPECT_EQ(info["entry_style"], "MARKET");
  EXPECT_TRUE(info.contains("analysis"));
  // Computed once per evaluation and reused by every later step.
  const int before = market->session_calls;
  // The session information is removed from the context to force a lookup. Policy, threshold and
  // sizing all need it, and the counter may still rise by just one.
  Json ctx = context();
  ctx.erase("session_info");
  eval(nested(), ctx);
  EXPECT_EQ(market->session_calls, before + 1);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
