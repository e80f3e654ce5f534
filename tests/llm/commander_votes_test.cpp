/*
 * Checks how several perspective votes become one trading direction and how that direction is then
 * corrected. Votes are aggregated first; trend, regime and long-only locks may change the
 * direction; calibration and past win rates then adjust the confidence or veto the trade. The tag
 * left by that last step is read back when a trade closes, to record how the threshold did. The
 * tests feed each stage by hand, with a canned learning store in place of real statistics, so
 * every expected number can be worked out from its table row.
 */
#include "llm/commander_votes.hpp"

#include <gtest/gtest.h>

#include "core/learning_store.hpp"
#include "support/test_support.hpp"

namespace pelmora::llm {
namespace PELMORA_UNITY_ID {

// A store with canned answers for the regime trust and the composite win
// rate; it records the threshold outcomes it is told.
class CannedStore final : public core::LearningStore {
 public:
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  Json get_regime_llm_trust(std::string_view) override { return trust; }
  using core::LearningStore::query_composite_win_rate;
  // Overriding one overload hides the base's others of that name, which is why the using line
  // above brings them back. The conditions are kept so a test can check what was asked.
  Json query_composite_win_rate(const Json& conditions, int) override {
    asked.push_back(conditions);
    return composite;
  }
  // Flattens each report to text such as veto_win_rate:applied:correct, so a whole sequence can be
  // compared as one list.
  void record_outcome(std::string_view name, bool applied, bool correct) override {
    outcomes.push_back(std::string(name) + (applied ? ":applied" : ":skipped") + (correct ? ":correct" : ":wrong"));
  }
  // With no canned value the base class answers, so tests that don't set calibrated get its normal
  // behaviour.
  Json calibrate_llm_confidence(std::optional<double> raw) override {
    if (calibrated) return Json{{"calibrated", *calibrated}, {"bin_n", 12}, {"bin_accuracy", 0.6}, {"used_fallback", false}};
    return core::LearningStore::calibrate_llm_confidence(raw);
  }

  // By default there is too little data to trust either side; a test replaces this to reach the
  // branches that weigh the regime against the model.
  Json trust = Json{{"sufficient_data", false}};
  Json composite = core::LearningStore::empty_composite_win_rate();
  std::optional<double> calibrated;
  std::vector<Json> asked;
  std::vector<std::string> outcomes;
};

CommanderVote vote(const char* d, double c, const char* p = "", const char* why = "r") {
  return CommanderVote{d, c, p, why};
}

// The winner's summed weight times confidence is divided by the weight of all counted votes and
// rounded to four places. Two against one gives (0.9 + 0.8) / 3 = 0.5667. With weights, LONG has 2
// x 0.6 = 1.2 against 0.9 and ends at 1.2 / 3 = 0.4, although SHORT was the surer vote. The floor
// of 0.3 applies to aggregates, not to a single vote. An unknown word is left out of the divisor
// too: (0.8 + 0.6) / 2 = 0.7.
TEST(CommanderVotes, Aggregation) {
  struct Case {
    const char* name;
    std::vector<CommanderVote> votes;
    Json weights;
    const char* want;
    double conf;
    int count;
  } cases[] = {
      {"no votes", {}, Json(), "NEUTRAL", 0.3, 0},
      {"one vote stays as it is, even below the floor", {vote("SHORT", 0.2)}, Json(), "SHORT", 0.2, 1},
      {"a tie goes to LONG, halved", {vote("LONG", 0.7), vote("SHORT", 0.7)}, Json(), "LONG", 0.35, 2},
      {"two against one", {vote("LONG", 0.9), vote("LONG", 0.8), vote("SHORT", 0.6)}, Json(), "LONG", 0.5667, 3},
      {"three neutral", {vote("NEUTRAL", 0.6), vote("NEUTRAL", 0.6), vote("NEUTRAL", 0.6)}, Json(), "NEUTRAL", 0.6, 3},
      {"weighted perspectives",
       {vote("LONG", 0.6, "technical"), vote("SHORT", 0.9, "macro")},
       Json{{"technical", 2.0}, {"macro", 1.0}},
       "LONG",
       0.4,
       2},
      {"an aggregate never leaves the floor", {vote("LONG", 0.1), vote("LONG", 0.1)}, Json(), "LONG", 0.3, 2},
      {"a vote outside the three words does not count",
       {vote("MAYBE", 0.9), vote("SHORT", 0.8), vote("SHORT", 0.6)},
       Json(),
       "SHORT",
       0.7,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VoteAggregate a = aggregate_votes(c.votes, c.weights);
    EXPECT_EQ(a.direction, c.want);
    EXPECT_DOUBLE_EQ(a.confidence, c.conf);
    EXPECT_EQ(a.vote_count, c.count);
  }
  // Without weights each vote counts the same. The reasons are joined in vote order, with the
  // confidence shown to two places.
  const VoteAggregate a = aggregate_votes({vote("LONG", 0.9, "technical", "trend up"), vote("LONG", 0.8, "macro", "dxy")});
  EXPECT_EQ(a.reason, "[technical] conf=0.90: trend up | [macro] conf=0.80: dxy");
}

TEST(CommanderVotes, WordsAndFailureTexts) {
  // The first element is spelled out as a pair because the list's type is deduced from it; the
  // bare braces after it could not be deduced alone. Case and surrounding blanks don't matter, and
  // a word it doesn't know, like sideways, becomes NEUTRAL.
  for (auto [raw, want] : {std::pair{" buy ", "LONG"}, {"Bullish", "LONG"}, {"put", "SHORT"}, {"SELL", "SHORT"},
                           {"neutral", "NEUTRAL"}, {"sideways", "NEUTRAL"}}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(_normalize_direction(raw), want);
  }
  // Whether to retry and which label to show are separate answers. "No JSON found in response:
  // hello" and "no json" share API_ERROR, yet only the first is transient.
  struct Case {
    const char* text;
    bool transient;
    const char* label;
  } cases[] = {
      {"API key not configured for provider", false, "API_KEY_MISSING"},
      {"HTTP 429 Too Many Requests", true, "RATE_LIMITED"},
      {"HTTP 503 from provider", true, "PROVIDER_NOT_CONFIGURED"},
      {"Operation timed out after 120000 ms", true, "API_TIMEOUT"},
      {"HTTP 401", false, "AUTH_FAILED"},
      {"No JSON found in response: hello", true, "API_ERROR"},
      {"no json", false, "API_ERROR"},
      {"all perspectives failed", false, "API_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_is_transient_error(c.text), c.transient);
    EXPECT_EQ(_classify_error(c.text), c.label);
  }
}

// ASIA stays at ADX 12, so LONDON leads for the values used here and its label decides the trend
// lock. No regime is included, which keeps the regime locks out of these cases.
Json sessions_led_by(double adx, const char* label) {
  return Json{{"all_sessions", {{"ASIA", {{"adx", 12.0}, {"direction", "NEUTRAL"}}}, {"LONDON", {{"adx", adx}, {"direction", label}}}}}};
}

TEST(CommanderVotes, DirectionLocks) {
  const Json no_data{{"sufficient_data", false}};
  auto trust = [](bool regime, bool llm, double llm_acc = 0.5) {
    return Json{{"sufficient_data", true}, {"trust_regime", regime}, {"trust_llm", llm}, {"regime_accuracy", 0.7},
                {"llm_accuracy", llm_acc}};
  };
  // Has no session list, so the trend lock finds nothing to act on and the result shows the regime
  // rules alone.
  auto regime = [](const char* label, double conf, const char* direction) {
    return Json{{"regime", label}, {"regime_detail", {{"confidence", conf}}}, {"regime_aware_direction", direction}};
  };
  // The trend lock needs ADX 30 and multiplies confidence by 0.9: 0.8 becomes 0.72, while 0.5
  // would be 0.45 and stops at 0.5. Long-only runs afterwards, so the LONG turned SHORT ends as
  // NEUTRAL and keeps 0.72. A blend multiplies by 0.85: 0.7 becomes 0.595, while 0.5 would be
  // 0.425 and stops at 0.45. It applies when both sides are trusted or neither is. In the EXTREME
  // regime a trusted model passes at 60% accuracy but not at exactly 55%.
  struct Case {
    const char* name;
    Json session;
    Json trust;
    bool allow_short;
    const char* in;
    double conf;
    const char* want;
    double want_conf;
    bool veto;
  } cases[] = {
      {"strong bearish trend turns a long short", sessions_led_by(32, "SLIGHTLY_BEARISH"), no_data, true, "LONG", 0.8,
       "SHORT", 0.72, false},
      {"the trend lock's cut stops at 0.5", sessions_led_by(32, "SLIGHTLY_BEARISH"), no_data, true, "LONG", 0.5, "SHORT",
       0.5, false},
      {"long-only then ends at neutral", sessions_led_by(32, "SLIGHTLY_BEARISH"), no_data, false, "LONG", 0.8,
       "NEUTRAL", 0.72, false},
      {"ADX under 30 locks nothing", sessions_led_by(29.9, "BEARISH"), no_data, true, "LONG", 0.8, "LONG", 0.8, false},
      {"the trend lock leaves neutral alone", sessions_led_by(40, "BULLISH"), no_data, true, "NEUTRAL", 0.6, "NEUTRAL",
       0.6, false},
      {"transition without data", regime("TRANSITION", 0.5, "BULLISH"), no_data, true, "LONG", 0.8, "NEUTRAL", 0.8,
       true},
      {"trusted trend without data", regime("STRONG_TREND", 0.8, "BULLISH"), no_data, true, "SHORT", 0.7, "LONG", 0.7,
       true},
      {"a trend below 0.7 confidence is not trusted", regime("STRONG_TREND", 0.69, "BULLISH"), no_data, true, "SHORT",
       0.7, "SHORT", 0.7, false},
      {"regime trusted over the model", regime("WEAK_TREND", 0.75, "BEARISH"), trust(true, false), true, "LONG", 0.7,
       "SHORT", 0.7, true},
      {"model trusted over the regime", regime("WEAK_TREND", 0.75, "BEARISH"), trust(false, true), true, "LONG", 0.7,
       "LONG", 0.7, false},
      {"both trusted: blend", regime("WEAK_TREND", 0.75, "BEARISH"), trust(true, true), true, "LONG", 0.7, "LONG", 0.595,
       false},
      {"blend's cut stops at 0.45", regime("WEAK_TREND", 0.75, "BEARISH"), trust(false, false), true, "LONG", 0.5, "LONG",
       0.45, false},
      {"defensive regime lets an accurate model pass", regime("EXTREME", 0.9, "BULLISH"), trust(false, true, 0.6), true,
       "LONG", 0.8, "LONG", 0.68, false},
      {"defensive regime locks a model at 55%", regime("EXTREME", 0.9, "BULLISH"), trust(false, true, 0.55), true,
       "LONG", 0.8, "NEUTRAL", 0.8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedStore store;
    store.trust = c.trust;
    const LockedDirection d = apply_direction_locks(c.in, c.conf, c.session, "UNKNOWN", c.allow_short, store);
    EXPECT_EQ(d.direction, c.want);
    // The cuts are products of decimals that binary floating point can't hold exactly, so a tiny
    // tolerance is allowed.
    EXPECT_NEAR(d.confidence, c.want_conf, 1e-12);
    // Marks a change forced by the regime. The trend lock and the long-only rule change the
    // direction without setting it, and a regime veto leaves the confidence as it was.
    EXPECT_EQ(d.regime_veto, c.veto);
  }
}

TEST(CommanderVotes, MetaOverride) {
  // Arguments are the number of trades, win rate, net profit and profit factor; the averages stay
  // at zero.
  auto stats = [](int n, double wr, double pnl, double pf) {
    return Json{{"win_rate", wr}, {"n", n}, {"avg_pnl", 0.0}, {"net_pnl", pnl}, {"avg_win", 0.0}, {"avg_loss", 0.0},
                {"profit_factor", pf}, {"reliable", n >= 10}};
  };
  // A veto turns the direction to NEUTRAL at 0.45. The last two rows share the same statistics and
  // differ in the regime alone: a 55% win rate is vetoed in FAKE_TREND but merely tagged as a
  // penalty in TRANSITION, where 0.6 stays unchanged. The row with 9 trades has far worse figures,
  // yet it is too small a sample to act on.
  struct Case {
    const char* name;
    const char* regime;
    Json composite;
    const char* want;
    double conf;
    const char* tag;
  } cases[] = {
      {"veto in a trend", "STRONG_TREND", stats(20, 0.30, -12.0, 0.8), "NEUTRAL", 0.45,
       "VETO(wr=30%,n=20,pf=0.8,pnl=-12.0)"},
      {"positive pnl rules out the veto: penalty", "RANGING", stats(20, 0.40, 5.0, 1.1), "LONG", 0.5333,
       "PENALTY(wr=40%,n=20,pf=1.1)"},
      {"boost", "WEAK_TREND", stats(20, 0.80, 30.0, 1.5), "LONG", 0.62, "BOOST(wr=80%,n=20,pf=1.5)"},
      {"fewer than 10 trades: nothing", "STRONG_TREND", stats(9, 0.10, -50.0, 0.2), "LONG", 0.6, ""},
      {"a fake trend takes the trending multiplier", "FAKE_TREND", stats(20, 0.55, -3.0, 0.8), "NEUTRAL", 0.45,
       "VETO(wr=55%,n=20,pf=0.8,pnl=-3.0)"},
      {"transition takes 1.0: penalty only", "TRANSITION", stats(20, 0.55, -3.0, 0.8), "LONG", 0.6,
       "PENALTY(wr=55%,n=20,pf=0.8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedStore store;
    store.composite = c.composite;
    const MetaOverride m = _apply_meta_override("LONG", 0.6, c.regime, "LONDON", store);
    EXPECT_EQ(m.direction, c.want);
    EXPECT_DOUBLE_EQ(m.confidence, c.conf);
    EXPECT_EQ(m.tag, c.tag);
    // Stops here if the store was not asked exactly once, since the next lines read the first
    // entry. The query holds the original LONG even where the outcome is NEUTRAL.
    ASSERT_EQ(store.asked.size(), 1u);
    EXPECT_EQ(store.asked[0]["agent_direction"], "LONG");
    EXPECT_EQ(store.asked[0]["session"], "LONDON");
  }
}

TEST(CommanderVotes, ConfidenceIsCalibratedThenOverridden) {
  CannedStore store;
  // The raw 0.9 is first replaced by 0.7 and the boost then adds 0.02, giving 0.72. In the other
  // order the canned calibration would wipe out the boost and leave 0.7.
  store.calibrated = 0.7;
  store.composite = Json{{"win_rate", 0.8}, {"n", 20}, {"net_pnl", 30.0}, {"profit_factor", 1.5}};
  const AdjustedConfidence a = adjust_commander_confidence("LONG", 0.9, "STRONG_TREND", "LONDON", store);
  EXPECT_EQ(a.direction, "LONG");
  EXPECT_DOUBLE_EQ(a.calibrated_confidence, 0.72);
  EXPECT_EQ(a.meta_override, "BOOST(wr=80%,n=20,pf=1.5)");
  // Without a store the raw value stands and nothing is tagged.
  core::UnavailableLearningStore none;
  const AdjustedConfidence b = adjust_commander_confidence("SHORT", 0.64, "RANGING", "ASIA", none);
  EXPECT_DOUBLE_EQ(b.calibrated_confidence, 0.64);
  EXPECT_EQ(b.meta_override, "");
}

// The start of the tag picks the threshold, whatever its case. Correct means a profit above zero,
// so a trade closing at exactly 0.0 counts as wrong. An empty tag reports all three thresholds as
// skipped, in the order veto, penalty, boost.
TEST(CommanderVotes, ClosureFeedbackNamesTheAppliedThreshold) {
  struct Case {
    Json outcome;
    std::vector<std::string> want;
  } cases[] = {
      {Json{{"side", "BUY"}, {"pnl", 3.0}, {"meta_override", "VETO(wr=30%,n=20,pf=0.8,pnl=-12.0)"}},
       {"veto_win_rate:applied:correct"}},
      {Json{{"pnl", -1.0}, {"meta_override", "penalty(wr=40%)"}}, {"penalty_win_rate:applied:wrong"}},
      {Json{{"pnl", 0.0}, {"meta_override", "BOOST(wr=80%,n=20,pf=1.5)"}}, {"boost_win_rate:applied:wrong"}},
      {Json{{"pnl", 2.0}, {"meta_override", ""}},
       {"veto_win_rate:skipped:correct", "penalty_win_rate:skipped:correct", "boost_win_rate:skipped:correct"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.dump());
    auto store = std::make_shared<CannedStore>();
    // The feedback function takes no store argument, so the canned one has to be installed as the
    // current store while it runs.
    core::LearningStoreGuard guard(store);
    core::record_trade_feedback_for_thresholds(c.outcome);
    EXPECT_EQ(store->outcomes, c.want);
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::llm
