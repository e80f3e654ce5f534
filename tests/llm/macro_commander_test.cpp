// The macro-direction run against the fake trend-analyst provider: the
// stability shortcut, the Commander's road with its votes, locks and
// meta-override tag, retries on the manual clock, and the degraded
// fallbacks, each stored through the position book's direction writer.
#include "llm/macro_commander.hpp"

#include <gtest/gtest.h>

#include "commander_fixture.hpp"
#include "core/data_layer.hpp"
#include "core/learning_store.hpp"
#include "market/agent_decision_contract.hpp"
#include "market/direction_registry.hpp"
#include "positions/trader_adapters.hpp"

namespace pelmora::llm {
namespace PELMORA_UNITY_ID {

// A store that records votes and judgments as they come and answers the
// meta override from a canned composite.
class RecordingStore final : public core::LearningStore {
 public:
  // Regime transitions are dropped: the empty optional means no row id was assigned, and no test
  // here looks at them.
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  // Features are a copy of the judgment plus the market's regime, or an empty string when the
  // market has none. The rest of the market map is left out.
  Json extract_judgment_features(const Json& judgment, const Json& market) override {
    Json f = judgment;
    f["regime"] = market.value("regime", Json(""));
    return f;
  }
  // Each vote is kept with its perspective and round id, so a test can check both the grouping and
  // the number of usable votes. The returned id is the new size, so ids count from 1.
  std::optional<long long> record_judgment_vote(const Json& j, std::string_view perspective,
                                                std::string_view round) override {
    votes.push_back(Json{{"perspective", std::string(perspective)}, {"round", std::string(round)}, {"vote", j}});
    return static_cast<long long>(votes.size());
  }
  std::optional<long long> record_judgment(const Json& j) override {
    judgments.push_back(j);
    return static_cast<long long>(judgments.size());
  }
  using core::LearningStore::query_composite_win_rate;
  // Both arguments are ignored, so the canned composite answers whatever features are asked about.
  // The using declaration above is needed because this override would otherwise hide the base
  // class's other overloads of the same name.
  Json query_composite_win_rate(const Json&, int) override { return composite; }

  // Starts as the empty record, so a run carries a meta-override tag only when its test fills this
  // in first.
  Json composite = core::LearningStore::empty_composite_win_rate();
  std::vector<Json> votes, judgments;
};

// Fixture for full runs: the session analysis, the model replies and the learning store are
// replaced, while the results are read back from the files the run writes. Each helper reads its
// file anew, so call it after the run it is meant to check.
class MacroRun : public GatewayFixture {
 protected:
  // The base set-up comes first; the default analysis is bullish, so a test that wants another
  // reading replaces it before running.
  void SetUp() override {
    GatewayFixture::SetUp();
    world_.sessions->analysis = bullish_analysis();
  }
  Json board() const { return base::json_map_at(testing::read_json_file(app_dir() / "blackboard_state.json"), "Macro_Commander"); }
  // Goes through the production loader and takes the second half of its pair, whereas day_file()
  // reads the raw JSON. Using both shows that a field is written and also survives loading.
  Json day() const { return market::load_macro_direction_record().second; }
  // The path is worked out from base::now() at each call, so the run and the check must fall on
  // the same local day.
  Json day_file() const {
    return testing::read_json_file(market::direction_day_file(base::local_day(base::now())));
  }
  Json mirror() const { return base::json_map_at(testing::read_json_file(core::agent_state_path()), "agent_direction"); }
  // The blackboard entry a previous model decision left `age` seconds ago.
  void previous_decision(const char* bias, double score, double age, double confidence = 0.7) {
    // Only updated_ts carries the age: it is set to the present epoch minus `age`, so 600 gives an
    // entry written ten minutes ago. The values go through the same blackboard writer the
    // positions code offers, not through a hand-made file.
    positions::_runtime_blackboard_update_many({{"Macro_Commander", "bias", bias},
                                                {"Macro_Commander", "confidence", confidence},
                                                {"Macro_Commander", "session_score", score},
                                                {"Macro_Commander", "status", "DONE"},
                                                {"Macro_Commander", "updated_ts", base::now_epoch() - age}});
  }

  // Declared first, so it is constructed before the other members here and destroyed after them.
  testing::ClockGuard clock_;
  CommanderWorld world_;
  // Wraps the openai_ server of the base fixture, which is already constructed when members are
  // initialised.
  CommanderFake fake_{openai_};
  std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();
  // Must stay below store_: members are initialised in declaration order, and the guard takes a
  // copy of that pointer to install the store for the length of the test.
  core::LearningStoreGuard store_guard_{store_};
};

// Follows one successful decision through every place it is stored: votes and judgment in the
// learning store, then the day file, the mirror in the agent state, the contract file, the
// blackboard and the remembered last good direction. A new field has to be checked in each place
// that should carry it.
TEST_F(MacroRun, CommanderDecisionIsStoredEverywhereWithItsTag) {
  fake_.script("technical", {openai_reply(verdict("LONG", 0.8, "momentum"))});
  // This reply tests the parsing too: the JSON sits in prose and a code fence, and says BUY. The
  // vote recorded further down must read LONG, so the word is normalised before it is counted.
  fake_.script("macro", {openai_reply("Sure: ```json\n" + verdict("BUY", 0.7, "dxy weak") + "\n```")});
  fake_.script("feedback", {openai_reply(verdict("NEUTRAL", 0.6, "mixed record"))});
  // Twenty trades with an 80% win rate and a profit factor of 1.5; these are the figures that come
  // back in the BOOST tag.
  store_->composite = Json{{"win_rate", 0.8}, {"n", 20}, {"net_pnl", 30.0}, {"profit_factor", 1.5}};

  const MacroRunOutcome out = run_macro_analysis(true, "regime_shift");

  // One round: three perspectives in order, one user prompt with its blocks in order.
  EXPECT_EQ(fake_.order(), (std::vector<std::string>{"technical", "macro", "feedback"}));
  const auto requests = openai_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string prompt = user_prompt_of(requests[0]);
  EXPECT_EQ(user_prompt_of(requests[1]), prompt);
  EXPECT_EQ(user_prompt_of(requests[2]), prompt);
  // The search for each block starts where the previous one was found, so a block that moved ahead
  // of its predecessor is reported as missing. This checks order as well as presence.
  std::size_t at = 0;
  for (const char* block : {"You are the Commander", "ADX-Weighted Session Ranking", "#1 LONDON: ADX=24.0 (weight=1.00)",
                            "TREND STRENGTH CAUTION:", "Regime Classification", "Market Factor Cross-Validation:",
                            "Session Data (EMA biases", "Overall Technical Score:", "Volatility Ratio: 1.20",
                            "IMPORTANT: You are a macro strategist.", "Output exactly in JSON format:"}) {
    SCOPED_TRACE(block);
    const std::size_t found = prompt.find(block, at);
    // Has to be an ASSERT: carrying npos into `at` would make every later block fail as well and
    // hide which one was really absent.
    ASSERT_NE(found, std::string::npos);
    at = found;
  }
  // No ledger: neither the performance nor the lesson block.
  EXPECT_EQ(prompt.find("Recent Trade Performance"), std::string::npos);

  // Votes under one round id, then the judgment before the locks.
  ASSERT_EQ(store_->votes.size(), 3u);
  EXPECT_EQ(store_->votes[0]["round"].get<std::string>().size(), 8u);
  for (const auto& v : store_->votes) EXPECT_EQ(v["round"], store_->votes[0]["round"]);
  EXPECT_EQ(store_->votes[1]["vote"]["direction"], "LONG");
  ASSERT_EQ(store_->judgments.size(), 1u);
  EXPECT_EQ(store_->judgments[0]["direction"], "LONG");
  // The NEUTRAL vote adds nothing to the LONG sum but still counts in the divisor, so 1.5 is
  // divided by three votes and not by the two that agree.
  EXPECT_EQ(store_->judgments[0]["confidence"], 0.5);  // (0.8 + 0.7) / 3

  // The decision: LONG at 0.5, boosted by the store's record.
  EXPECT_EQ(out.road, MacroRoad::commander);
  EXPECT_EQ(out.direction, "LONG");
  EXPECT_FALSE(out.degraded);
  EXPECT_EQ(out.meta_override, "BOOST(wr=80%,n=20,pf=1.5)");
  const Json d = day_file();
  EXPECT_EQ(d["direction"], "LONG");
  EXPECT_EQ(d["confidence"], 0.5);
  EXPECT_TRUE(d["reason"].get<std::string>().starts_with("[LLM] [technical] conf=0.80: momentum"));
  EXPECT_EQ(d["phase"], "FRESH");
  EXPECT_EQ(d["meta_override"], "BOOST(wr=80%,n=20,pf=1.5)");
  EXPECT_EQ(d["commander_vector"]["risk_appetite"], "balanced");
  EXPECT_EQ(mirror()["direction"], "LONG");
  EXPECT_EQ(mirror()["meta_override"], "BOOST(wr=80%,n=20,pf=1.5)");
  const Json contract = testing::read_json_file(market::agent_decision_contract_path());
  EXPECT_EQ(contract["macro"]["direction"], "LONG");
  const Json b = board();
  EXPECT_EQ(b["bias"], "LONG");
  EXPECT_EQ(b["session_score"], 2.0);
  EXPECT_EQ(b["status"], "DONE");
  EXPECT_EQ(b["degraded"], false);
  EXPECT_EQ(b["trigger_reason"], "regime_shift");
  // Comparing with the present time works because the manual clock does not run on between the
  // store and this check.
  EXPECT_DOUBLE_EQ(b["updated_ts"].get<double>(), base::now_epoch());
  ASSERT_TRUE(b["_logs"].is_array());
  EXPECT_EQ(b["_logs"].back()["type"], "BROADCAST");
  // A good Commander decision is also remembered in the process; the fallback draws on it when a
  // later call fails.
  EXPECT_EQ(last_good_direction()["direction"], "LONG");
}

// Each case seeds an earlier decision and then runs with a current score of 2.0. The deltas are
// 1.0, 2.0, 0.0 and 0.5: 1.0 is still kept and 2.0 is not, while the third case is asked purely
// for its age, 7300 s against the limit of 7200 s. The last case shows that a kept decision still
// passes the short permission.
TEST_F(MacroRun, StabilityShortcut) {
  struct Case {
    const char* name;
    const char* bias;
    double previous_score, age;
    bool allow_short;
    bool asks_model;
    const char* stored;
  } cases[] = {
      {"score moved 1.0 ten minutes on: kept", "LONG", 1.0, 600, true, false, "LONG"},
      {"score moved 2.0: the Commander is asked", "LONG", 0.0, 600, true, true, "SHORT"},
      {"older than 7200 s: asked whatever the delta", "LONG", 2.0, 7300, true, true, "SHORT"},
      {"a cached SHORT without short permission", "SHORT", 1.5, 60, false, false, "NEUTRAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for every case, because the permission is read from this file and would otherwise
    // carry over from the case before.
    testing::write_file(config() / "active_instances.json",
                        Json{{"macro", {{"allow_short", c.allow_short}}}}.dump());
    previous_decision(c.bias, c.previous_score, c.age);
    // The model would answer SHORT in every case, so a stored LONG or NEUTRAL cannot have come
    // from it.
    fake_.all(verdict("SHORT", 0.7));
    world_.sessions->analysis = bullish_analysis(2.0);
    // The regime and LONDON readings are turned bearish so that they do not contradict the SHORT
    // verdict when the Commander is asked.
    world_.sessions->analysis["regime_aware_direction"] = "BEARISH";
    world_.sessions->analysis["all_sessions"]["LONDON"]["direction"] = "BEARISH";
    openai_.clear_requests();
    // The one run in these tests that passes false first, and the only one expected to take the
    // stable road.
    const MacroRunOutcome out = run_macro_analysis(false, "");
    EXPECT_EQ(openai_.requests().size(), c.asks_model ? 3u : 0u);
    EXPECT_EQ(out.road, c.asks_model ? MacroRoad::commander : MacroRoad::stable);
    EXPECT_EQ(day_file()["direction"], c.stored);
    if (!c.asks_model) {
      // The delta is the distance between current and cached score: 2.0 - 1.0 gives 1.00 and 2.0 -
      // 1.5 gives 0.50. allow_short can pick between them because it differs between the two kept
      // cases.
      EXPECT_EQ(day_file()["reason"],
                std::string("[DeepSeek] State stable (score_delta=") + (c.allow_short ? "1.00" : "0.50") +
                    "). Maintained " + c.stored + ".");
      // The cached confidence is carried over unchanged, even where the direction was turned to
      // NEUTRAL.
      EXPECT_EQ(day_file()["confidence"], 0.7);
      // The board takes the new score, not the cached 1.0 or 1.5, so a following run measures its
      // delta from 2.0.
      EXPECT_EQ(board()["session_score"], 2.0);
    }
  }
}

// Covers three ways a perspective can go wrong: HTTP errors that clear up, text without JSON that
// stays bad until the tries run out, and an empty object that is not retried.
TEST_F(MacroRun, TransientErrorsAreRetriedOnTheManualClock) {
  fake_.script("technical", {{429, "{}"}, {503, "{}"}, openai_reply(verdict("LONG", 0.66))});
  // The single scripted reply serves all three macro tries; the call order below counts them.
  fake_.script("macro", {openai_reply("I cannot decide today.")});  // no JSON: retried, then given up
  fake_.script("feedback", {openai_reply("{}")});                    // "no json": given up at once
  const MacroRunOutcome out = run_macro_analysis(true, "hourly");
  EXPECT_EQ(fake_.order(), (std::vector<std::string>{"technical", "technical", "technical", "macro", "macro", "macro",
                                                      "feedback"}));
  // Two waits of 1 + 0.25 and 2 + 0.25 s per retried perspective, taken on the clock.
  EXPECT_DOUBLE_EQ(clock_.clock().slept_total(), 7.0);
  // The one vote is the decision, unweighted.
  EXPECT_EQ(out.road, MacroRoad::commander);
  EXPECT_EQ(out.direction, "LONG");
  // The divisor is the number of votes obtained, not the number of perspectives: 0.66 / 3 would
  // have given 0.22.
  EXPECT_EQ(day_file()["confidence"], 0.66);
  EXPECT_EQ(store_->votes.size(), 1u);
}

TEST_F(MacroRun, FailedCommanderStoresItsFallbackDegraded) {
  struct Case {
    const char* name;
    testing::FakeResponse reply;
    std::size_t requests;
  } cases[] = {
      {"refused key: one try each", {401, R"({"error": "denied"})"}, 3},
      {"replies without any use", openai_reply("{}"), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fallback prefers a remembered good direction to the technical reading. One left from an
    // earlier run would change the reason expected below, so it is cleared before each case.
    reset_last_good_direction();
    fake_.script("technical", {c.reply});
    fake_.script("macro", {c.reply});
    fake_.script("feedback", {c.reply});
    openai_.clear_requests();
    const MacroRunOutcome out = run_macro_analysis(true, "hourly");
    EXPECT_EQ(openai_.requests().size(), c.requests);
    // The road tells which path was taken, not whether it worked: a failed Commander still reports
    // commander, and the degraded flag carries the failure.
    EXPECT_EQ(out.road, MacroRoad::commander);
    EXPECT_TRUE(out.degraded);
    // Technical BULLISH with score 2: 0.62 + 0.06.
    const Json d = day_file();
    EXPECT_EQ(d["direction"], "LONG");
    EXPECT_EQ(d["reason"], "[LLM] [Fallback:API_ERROR] technical_BULLISH (conf=0.6800). all perspectives failed");
    EXPECT_EQ(d["degraded"], true);
    EXPECT_EQ(d["phase"], "DEGRADED");
    // The stored probability is 0.49 although the reason text keeps the computed 0.68. The
    // no-session case keeps its 0.3, so 0.49 acts as a ceiling on these degraded decisions.
    EXPECT_EQ(d["probability"], 0.49);
    EXPECT_EQ(mirror()["degraded"], true);
    EXPECT_EQ(mirror()["probability"], 0.49);
    EXPECT_EQ(mirror()["meta_override"], "");
    EXPECT_EQ(board()["degraded"], true);
    EXPECT_EQ(day().value("degraded", Json(false)), true);
  }
}

TEST_F(MacroRun, FallbackDecaysTheLastGoodDirection) {
  fake_.all(verdict("LONG", 0.8));
  // This run has to succeed first, since it is what leaves the LONG at 0.8 that the fallback then
  // decays: three equal votes, 2.4 / 3.
  run_macro_analysis(true, "");
  const Json s = bullish_analysis();
  clock_.clock().advance(300);
  // The error text does two jobs: it ends the reason, and it selects the tag, API_ERROR for "HTTP
  // 503" here and API_TIMEOUT for "timed out" below. The last argument is the short permission.
  Json f = _fallback_response(s, "HTTP 503", true);
  EXPECT_EQ(f["direction"], "LONG");
  // After 300 s the remembered 0.8 has dropped to 0.7333, rounded to four decimals; the reason
  // prints the same figure.
  EXPECT_DOUBLE_EQ(f["confidence"].get<double>(), 0.7333);
  EXPECT_EQ(f["reason"], "[Fallback:API_ERROR] last_good_LONG (conf=0.7333). HTTP 503");
  clock_.clock().advance(600);  // 900 s after the decision: the technical reading
  f = _fallback_response(s, "timed out", false);
  EXPECT_EQ(f["reason"], "[Fallback:API_TIMEOUT] technical_BULLISH (conf=0.6800). timed out");
  // A fallback asks for less risk than the Commander's decision, which was stored as balanced.
  EXPECT_EQ(f["risk_appetite"], "conservative");
  // A bearish reading without short permission is neutral.
  Json bear = s;
  bear["overall_direction"] = "SLIGHTLY_BEARISH";
  bear["overall_score"] = -0.5;
  // The clock already stands 900 s past the good decision, so the LONG no longer applies and the
  // bearish reading reaches the permission check.
  f = _fallback_response(bear, "x", false);
  EXPECT_EQ(f["direction"], "NEUTRAL");
  EXPECT_DOUBLE_EQ(f["confidence"].get<double>(), 0.595);
}

TEST_F(MacroRun, WithoutSessionsOrAnalysis) {
  // No sessions: the blocked decision, stored without a model call.
  world_.sessions->analysis = Json{{"error", "no quote and no bars"}, {"overall_score", 0.0}};
  MacroRunOutcome out = run_macro_analysis(true, "");
  EXPECT_TRUE(openai_.requests().empty());
  EXPECT_EQ(day_file()["direction"], "NEUTRAL");
  EXPECT_EQ(day_file()["probability"], 0.3);
  EXPECT_EQ(day_file()["reason"], "[LLM] No session data — cannot assess market direction");
  EXPECT_EQ(board()["degraded"], true);
  // No model was asked, yet the road is still commander, because only the stability shortcut
  // reports another one here.
  EXPECT_EQ(out.road, MacroRoad::commander);
  EXPECT_TRUE(out.degraded);
  // A failing analysis answers as an analysis without sessions.
  world_.sessions->fail = true;
  openai_.clear_requests();
  out = run_macro_analysis(true, "");
  EXPECT_TRUE(openai_.requests().empty());
  EXPECT_EQ(out.direction, "NEUTRAL");
  EXPECT_EQ(day_file()["confidence"], 0.3);
}

TEST_F(MacroRun, NoProviderGivesTheTechnicalDirectionDegraded) {
  // Bindings and providers are both emptied, so no role can be resolved to a model. The analysis
  // is still there, which is why the result is a technical LONG and not the blocked NEUTRAL.
  write_bindings(Json::array());
  write_providers(Json{{"providers", Json::object()}});
  const MacroRunOutcome out = run_macro_analysis(true, "cold_start");
  EXPECT_TRUE(openai_.requests().empty());
  EXPECT_TRUE(out.stored());
  EXPECT_TRUE(out.degraded);
  EXPECT_EQ(day_file()["direction"], "LONG");
  EXPECT_EQ(day_file()["degraded"], true);
}

// The regime-aware direction wins over the overall one, in any letter case, and a "slightly"
// reading lowers the confidence from 0.6 to 0.55. VOLATILITY_SPIKE and FAKE_TREND give NEUTRAL
// whatever the direction says. A bearish reading without permission turns NEUTRAL but keeps its
// 0.6, and input that is not a map gives NEUTRAL at 0.55.
TEST(MacroFallbackReading, TechnicalDirection) {
  struct Case {
    Json analysis;
    bool allow_short;
    const char* want;
    double confidence;
  } cases[] = {
      {Json{{"regime_aware_direction", "slightly_bullish"}, {"overall_direction", "BEARISH"}}, true, "LONG", 0.55},
      {Json{{"overall_direction", "bearish"}}, true, "SHORT", 0.6},
      {Json{{"overall_direction", "BEARISH"}}, false, "NEUTRAL", 0.6},
      {Json{{"regime", "VOLATILITY_SPIKE"}, {"regime_aware_direction", "BULLISH"}}, true, "NEUTRAL", 0.6},
      {Json{{"regime", "FAKE_TREND"}, {"overall_direction", "BEARISH"}}, true, "NEUTRAL", 0.6},
      {Json("not a map"), true, "NEUTRAL", 0.55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.analysis.dump());
    const Json d = technical_macro_direction(c.analysis, c.allow_short);
    EXPECT_EQ(d["direction"], c.want);
    EXPECT_DOUBLE_EQ(d["confidence"].get<double>(), c.confidence);
    EXPECT_EQ(d["degraded"], true);
  }
  // The reason shows the direction in upper case although the input was lower case.
  EXPECT_EQ(technical_macro_direction(Json{{"regime", "RANGING"}, {"overall_direction", "bullish"}})["reason"],
            "[Fallback] Regime=RANGING Technical=BULLISH");
}

TEST(MacroFallbackReading, ShortPermission) {
  testing::AppDirFixture app;
  // Must run before the loop, which creates the file. Shorts are denied only by an explicit false:
  // a missing file, a missing key and unreadable text all leave them allowed.
  EXPECT_TRUE(_read_allow_short());  // no file
  struct Case {
    std::string text;
    bool want;
  } cases[] = {{"{}", true}, {R"({"macro": {}})", true}, {R"({"macro": {"allow_short": false}})", false},
               {"not json", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_file(app.app_dir() / "config" / "active_instances.json", c.text);
    EXPECT_EQ(_read_allow_short(), c.want);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::llm
