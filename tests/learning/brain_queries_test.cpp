// The trading brain's queries over seeded stores.
#include <gtest/gtest.h>

#include "learning/brain_fixture.hpp"

namespace pelmora::learning {
namespace PELMORA_UNITY_ID {

using testing::BrainFixture;

// Stores `n` trades of a strategy in a regime and session, `wins` of them won
// (pnl +10, else -5), opened a minute apart.
void seed(TradingBrain& brain, const std::string& strategy, const std::string& regime, const std::string& session,
          int n, int wins, const std::string& agent = "LONG", const std::string& side = "BUY") {
  // Shared by all tests of the process and never reset, so tickets and open times keep rising
  // across calls and each later seed is newer than the ones before it. No row repeats another's
  // ticket, which would make the store treat it as the same trade.
  static int serial = 0;
  for (int i = 0; i < n; ++i) {
    ++serial;
    // Serial 65 gives 11:05. The hour has two digits and stays valid only while serial is below
    // 840, and the queries that sort by time rely on this text sorting in order.
    const std::string at = "2026-03-01T" + std::to_string(10 + serial / 60) + ":" +
                           (serial % 60 < 10 ? "0" : "") + std::to_string(serial % 60) + ":00";
    Json entry = testing::trade_entry(strategy, side, regime, session, at, agent);
    entry["ticket"] = serial;
    // Set by hand because the store takes the column from the map; the SHORT seeds below get 0,
    // which the filter on this column needs.
    entry["agent_aligned"] = agent == "LONG" && side == "BUY" ? 1 : 0;
    // The wins come first and the losses last. The close time equals the open time, and pnl_atr is
    // a tenth of the pnl: 1.0 for a win, -0.5 for a loss. A failed ASSERT leaves only this helper,
    // not the calling test.
    ASSERT_TRUE(brain.record_trade(entry, testing::trade_outcome(i < wins ? 10.0 : -5.0, at)));
  }
}

TEST(TradingBrainQueries, AnEmptyStoreAnswersTheDefaults) {
  BrainFixture f;
  EXPECT_EQ(f.brain().query_win_rate(Json::object()), core::LearningStore::empty_win_rate());
  const Json composite = f.brain().query_composite_win_rate(Json::object(), 30);
  // Without trades the composite rate is a neutral 0.5, not 0.0, so callers have to read n or
  // reliable to tell it from a real even record.
  EXPECT_EQ(composite["win_rate"], 0.5);
  EXPECT_EQ(composite["n"], 0);
  EXPECT_EQ(composite["reliable"], false);
  EXPECT_EQ(f.brain().get_strategy_performance_multiplier("ema"), 1.0);
  EXPECT_EQ(f.brain().get_perspective_weights(), (Json{{"technical", 1.0}, {"macro", 1.0}, {"feedback", 1.0}}));
  // Here no data is a null win rate, unlike the composite query's 0.5.
  EXPECT_EQ(f.brain().get_strategy_regime_stats("ema", "TREND")["win_rate"], nullptr);
  EXPECT_EQ(f.brain().query_recent_trades(), Json::array());
  EXPECT_EQ(f.brain().get_active_avoidance_rules(), Json::array());  // no lessons table yet
  EXPECT_EQ(f.brain().table_sizes(), (Json{{"trade_events", 0}, {"agent_judgments", 0}, {"regime_transitions", 0}}));
}

TEST(TradingBrainQueries, WinRatesOverConditionsAndBuckets) {
  BrainFixture f;
  // Ten trades with five wins in all. TREND has 4 of 6, rounded to 0.6667, and RANGE 1 of 4, so a
  // dropped or misapplied filter shows in both n and the rate.
  seed(f.brain(), "ema", "TREND", "LONDON", 6, 4);
  seed(f.brain(), "ema", "RANGE", "ASIA", 4, 1, "SHORT");
  struct Case {
    const char* name;
    Json conditions;
    long long n;
    double win_rate;
  } cases[] = {
      {"all rows", Json::object(), 10, 0.5},
      {"one regime", Json{{"regime", "TREND"}}, 6, 0.6667},
      {"a null condition is no filter", Json{{"regime", "TREND"}, {"session", nullptr}}, 6, 0.6667},
      {"text matches an integer column", Json{{"agent_aligned", "1"}}, 6, 0.6667},
      {"a name that is no column builds no filter", Json{{"regime", "RANGE"}, {"1=1 OR regime", "x"}}, 4, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through the free function to cover the path by which other code reaches the store the
    // fixture installed.
    const Json r = core::query_win_rate(c.conditions);
    EXPECT_EQ(r["n"], c.n);
    EXPECT_EQ(r["win_rate"], c.win_rate);
  }
  const Json trend = f.brain().query_win_rate(Json{{"regime", "TREND"}});
  EXPECT_EQ(trend["wins"], 4);
  EXPECT_EQ(trend["losses"], 2);
  // Four wins of 10 and two losses of 5 leave 30 over 6 trades; in ATR units it is (4 x 1.0 - 2 x
  // 0.5) / 6 = 0.5.
  EXPECT_EQ(trend["avg_pnl"], 5.0);
  EXPECT_EQ(trend["avg_pnl_atr"], 0.5);

  // The bucket 0 to 100 holds just the five winners at +10, and the pnl_atr bucket -1 to 0 just
  // the five losers at -0.5. A name that is no column answers zero rows instead of an error.
  EXPECT_EQ(f.brain().query_win_rate_by_bucket("pnl", 0.0, 100.0), (Json{{"n", 5}, {"win_rate", 1.0}}));
  EXPECT_EQ(f.brain().query_win_rate_by_bucket("pnl_atr", -1.0, 0.0), (Json{{"n", 5}, {"win_rate", 0.0}}));
  EXPECT_EQ(f.brain().query_win_rate_by_bucket("pnl) OR (1", 0.0, 100.0), (Json{{"n", 0}, {"win_rate", 0.0}}));

  const Json by = f.brain().query_by_regime_session();
  ASSERT_EQ(by.size(), 2u);
  EXPECT_EQ(by[0], (Json{{"regime", "TREND"}, {"session", "LONDON"}, {"n", 6}, {"win_rate", 0.6667}, {"avg_pnl", 5.0}}));
  EXPECT_EQ(f.brain().query_recent_trades(3).size(), 3u);
  EXPECT_EQ(f.brain().query_recent_trades(1)[0]["regime"], "RANGE");  // the newest open first
  // The ASIA trades were seeded last, so they also closed last.
  EXPECT_EQ(f.brain().query_recent_closed_trades(2)[0]["session"], "ASIA");
}

TEST(TradingBrainQueries, CompositeWinRateSkipsUnknownValuesAndKeys) {
  BrainFixture f;
  // Must exist before the queries run, since the message about the skipped key is checked at the
  // end.
  pelmora::testing::LogCapture log;
  seed(f.brain(), "ema", "TREND", "LONDON", 10, 0);
  // The lower-case regime is a stored value in its own right: only the upper-case UNKNOWN is
  // dropped as a filter. With both filters dropped, 2 wins of 12 give 0.1667.
  seed(f.brain(), "ema", "unknown", "ASIA", 2, 2);
  struct Case {
    const char* name;
    Json conditions;
    int min_samples;
    long long n;
    double win_rate;
    bool reliable;
  } cases[] = {
      {"all lost", Json{{"regime", "TREND"}, {"session", " LONDON "}}, 10, 10, 0.0, true},
      {"UNKNOWN is no filter", Json{{"regime", "UNKNOWN"}, {"session", "NONE"}}, 30, 12, 0.1667, false},
      {"unknown is a filter", Json{{"regime", "unknown"}}, 2, 2, 1.0, true},
      {"a key outside the nine is skipped", Json{{"ticket", 5}, {"regime", "TREND"}}, 5, 10, 0.0, true},
      {"nothing matches", Json{{"regime", "RANGE"}}, 5, 0, 0.5, false},
  };
  // A count equal to min_samples is already reliable, as with 10 of 10 and 2 of 2. Spaces around a
  // value are trimmed before matching.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json r = f.brain().query_composite_win_rate(c.conditions, c.min_samples);
    EXPECT_EQ(r["n"], c.n);
    EXPECT_EQ(r["win_rate"], c.win_rate);
    EXPECT_EQ(r["reliable"], c.reliable);
  }
  const Json lost = f.brain().query_composite_win_rate(Json{{"regime", "TREND"}}, 10);
  // Ten losses of 5. The average loss keeps its sign, and with nothing won the profit factor is 0.
  EXPECT_EQ(lost["net_pnl"], -50.0);
  EXPECT_EQ(lost["avg_loss"], -5.0);
  EXPECT_EQ(lost["profit_factor"], 0.0);
  EXPECT_TRUE(log.contains("query_composite_win_rate ignored unknown condition key: ticket"));
  // The position book's form: regime, session and agent direction.
  EXPECT_EQ(core::get_brain().query_composite_win_rate("TREND", "LONDON", "LONG", 5)["n"], 10);
}

TEST(TradingBrainQueries, StrategyStatistics) {
  BrainFixture f;
  seed(f.brain(), "winner", "TREND", "LONDON", 20, 20);
  seed(f.brain(), "mixed", "TREND", "LONDON", 4, 2);
  seed(f.brain(), "mixed", "RANGE", "LONDON", 6, 1);
  // All 20 won: 1 + (1.0 - 0.5) = 1.5.
  EXPECT_EQ(core::get_strategy_performance_multiplier("winner", "TREND"), 1.5);
  // No trades in the regime: the strategy's trades in every regime.
  EXPECT_EQ(f.brain().get_strategy_performance_multiplier("winner", "RANGE"), 1.5);
  // 3 of 10 won, payoff 10 / 5 = 2.0: 1 + (0.3 - 0.5).
  EXPECT_DOUBLE_EQ(f.brain().get_strategy_performance_multiplier("mixed", "UNKNOWN"), 0.8);
  // Four trades are too few to be reliable and six are enough, so the limit lies above 4 and no
  // higher than 6.
  EXPECT_EQ(f.brain().get_strategy_regime_stats("mixed", "TREND"),
            (Json{{"n", 4}, {"win_rate", 0.5}, {"trades", 4}, {"reliable", false}}));
  EXPECT_EQ(f.brain().get_strategy_regime_stats("mixed", "RANGE")["reliable"], true);
  const Json wr = f.brain().get_strategy_win_rate("mixed", "RANGE");
  EXPECT_EQ(wr["win_rate"], 0.1667);
  // This factor is the average win over the average loss, 10 / 5. Summed gains over summed losses
  // would be 10 / 25 = 0.4.
  EXPECT_EQ(wr["profit_factor"], 2.0);
  EXPECT_EQ(wr["is_cold"], true);
  EXPECT_EQ(wr["pnl_list"].size(), 6u);
}

TEST(TradingBrainQueries, RegimeTrustAndPerspectiveWeights) {
  struct Case {
    const char* name;
    int trades;
    int trade_wins;
    int judgments;
    bool sufficient;
    bool trust_regime;
    bool trust_llm;
  } cases[] = {
      {"6 trades and 3 judgments", 6, 6, 3, false, false, false},
      {"6 trades and 4 judgments", 6, 6, 4, true, true, false},
      {"12 lost trades, no judgments", 12, 0, 0, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case, so that trades and judgments do not add up from one case to the
    // next.
    BrainFixture f;
    seed(f.brain(), "ema", "TREND", "LONDON", c.trades, c.trade_wins);
    for (int i = 0; i < c.judgments; ++i) {
      // Each judgment has its own judged_at because validation finds rows by that time; a shared
      // one would mark them all together. Only the first is right, so four judgments give an
      // accuracy of 0.25 and the LLM is not trusted.
      f.brain().record_judgment(Json{{"direction", "LONG"}, {"regime", "TREND"}, {"judged_at", "t" + std::to_string(i)}});
      f.brain().validate_judgment("t" + std::to_string(i), i == 0);
    }
    const Json trust = f.brain().get_regime_llm_trust("TREND");
    // Nine rows of both kinds are not enough, ten are, and twelve trades suffice without any
    // judgment.
    EXPECT_EQ(trust["sufficient_data"], c.sufficient);
    EXPECT_EQ(trust["trust_regime"], c.trust_regime);
    EXPECT_EQ(trust["trust_llm"], c.trust_llm);
    // A regime in which every trade lost must report a true 0.0, not a default for missing data.
    if (c.trade_wins == 0) EXPECT_EQ(trust["regime_accuracy"], 0.0);
  }

  BrainFixture f;
  for (int i = 0; i < 5; ++i) f.brain().update_perspective_stats("technical", "", true);
  // Technical is the only perspective with results, so it has no other to be weighed against and
  // stays at 1.0.
  EXPECT_EQ(f.brain().get_perspective_weights(), (Json{{"technical", 1.0}, {"macro", 1.0}, {"feedback", 1.0}}));
  // Three of five right gives 0.6, stored under TREND, while technical's results carry no regime.
  // The TREND query below still counts both.
  for (int i = 0; i < 5; ++i) f.brain().update_perspective_stats("macro", "TREND", i < 3);
  for (int i = 0; i < 4; ++i) f.brain().update_perspective_stats("feedback", "", false);  // below min_samples
  // Mean accuracy (1.0 + 0.6) / 2: technical 1 + 0.2 x 2, macro 1 - 0.2 x 2.
  EXPECT_EQ(f.brain().get_perspective_weights("TREND"), (Json{{"technical", 1.4}, {"macro", 0.6}, {"feedback", 1.0}}));
}

TEST(TradingBrainQueries, JudgmentAccuracyAndCases) {
  BrainFixture f;
  f.brain().record_judgment(Json{{"direction", "LONG"}, {"confidence", 0.8}, {"regime", "TREND"}, {"judged_at", "a"}});
  f.brain().record_judgment(Json{{"direction", "SHORT"}, {"confidence", 0.6}, {"regime", "RANGE"}, {"judged_at", "b"}});
  f.brain().record_judgment(Json{{"direction", "SHORT"}, {"judged_at", "c"}});  // stays pending
  f.brain().validate_judgment("a", true);
  f.brain().validate_judgment("b", false);
  // Only the two validated rows count: one of two right, and a mean confidence of (0.8 + 0.6) / 2.
  // The pending row would otherwise lower the accuracy to a third.
  EXPECT_EQ(f.brain().query_judgment_accuracy(), (Json{{"n", 2}, {"accuracy", 0.5}, {"avg_confidence", 0.7}}));
  EXPECT_EQ(f.brain().query_judgment_accuracy("LONG")["accuracy"], 1.0);
  const Json cases = f.brain().query_recent_judgment_cases("RANGE");
  ASSERT_EQ(cases.size(), 1u);
  EXPECT_EQ(cases[0]["direction_correct"], 0);
  // Without a regime both validated cases come back, and the pending one is still left out.
  EXPECT_EQ(f.brain().query_recent_judgment_cases().size(), 2u);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::learning
