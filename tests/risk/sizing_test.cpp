// Capital allocation, edge sizing and Kelly sizing.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/learning_store.hpp"
#include "risk/capital_allocator.hpp"
#include "risk/edge_sizer.hpp"
#include "risk/kelly_sizer.hpp"
#include "support/test_support.hpp"

namespace pelmora::risk {
namespace PELMORA_UNITY_ID {

// A weight is the base weight times the style's share of the profile, divided by 1.5 where no
// record is given: 0.02 x 0.55 / 1.5 = 0.00733, rounded to 0.0073.
TEST(CapitalAllocation, WeighsCapsAndScales) {
  Json one = allocate(Json::array({{{"strategy_id", "ema"}, {"strategy_type", "trend"}, {"base_weight", 0.02}}}),
                      Json{{"trend", 0.55}, {"mean_reversion", 0.3}});
  EXPECT_EQ(one["allocations"]["ema"], 0.0073);
  EXPECT_EQ(one["total_exposure"], 0.0073);
  EXPECT_EQ(one["meta"]["output_count"], 1);

  Json rich = allocate(Json::array({{{"strategy_id", "ema"}, {"strategy_type", "trend"}}}), Json{{"trend", 0.55}},
                       Json{{"ema", {{"sharpe_20d", 2.0}, {"win_rate_20d", 0.7}, {"avg_correlation", 0.5}}}});
  // With no base weight given and a good record, the same strategy more than doubles its 0.0073.
  EXPECT_EQ(rich["allocations"]["ema"], 0.0175);

  // A style missing from the profile weighs 0.1: 0.06 x 0.1 / 1.5 = 0.004 -> 0.
  Json tiny = allocate(Json::array({{{"strategy_id", "g"}, {"strategy_type", "sentinel"}, {"base_weight", 0.06}}}),
                       Json{{"trend", 0.55}});
  // The strategy keeps its key with a weight of 0, while output_count below leaves it out; the two
  // therefore need not agree.
  EXPECT_EQ(tiny["allocations"]["g"], 0.0);
  EXPECT_EQ(tiny["capped"], Json::array({"g:0.0040<0.005\u21920"}));
  EXPECT_EQ(tiny["meta"]["output_count"], 0);

  // A Sharpe of 0 counts as 1.0, not as the lowest multiplier.
  Json zero = allocate(Json::array({{{"strategy_id", "ema"}, {"strategy_type", "trend"}}}), Json{{"trend", 0.55}},
                       Json{{"ema", {{"sharpe_20d", 0}}}});
  // Equal to the first case, which also shows that a missing base weight counts as 0.02.
  EXPECT_EQ(zero["allocations"]["ema"], 0.0073);

  // Two limits act in turn. Each raw weight 1.0 x 1.0 / 1.5 = 0.6667 is cut to 0.06; the sum 0.18
  // exceeds 0.1, so each is scaled by 0.1 / 0.18 = 0.56 to 0.0333.
  Json three = allocate(Json::array({{{"strategy_id", "a"}, {"strategy_type", "trend"}, {"base_weight", 1.0}},
                                     {{"strategy_id", "b"}, {"strategy_type", "trend"}, {"base_weight", 1.0}},
                                     {{"strategy_id", "c"}, {"strategy_type", "trend"}, {"base_weight", 1.0}}}),
                        Json{{"trend", 1.0}});
  EXPECT_EQ(three["allocations"]["a"], 0.0333);
  EXPECT_EQ(three["total_exposure"], 0.1);
  // The entries for single strategies come before the one for the total, matching the order in
  // which the limits are applied.
  EXPECT_EQ(three["capped"].back(), "total_exposure_scaled:0.56");
  EXPECT_EQ(three["capped"][0], "a:0.6667>0.06");

  // Without strategies, meta holds just a reason and no counts.
  EXPECT_EQ(allocate(Json::array(), Json::object())["meta"], (Json{{"reason", "no_strategies"}}));
  EXPECT_THROW(allocate(Json::array({{{"strategy_id", "x"}, {"base_weight", "heavy"}}}), Json::object()),
               AllocationValueError);
}

// A learning store that answers fixed win rates per (strategy, regime).
class WinRateStore : public core::LearningStore {
 public:
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  // Both answers start out empty, so a test that sets neither behaves like one without any
  // history.
  Json in_regime = core::LearningStore::empty_win_rate();
  Json overall = core::LearningStore::empty_win_rate();
  std::vector<Json> asked;
  Json query_win_rate(const Json& conditions) override {
    // Keeps the queries in order, so a test can check what was asked first, or that the store was
    // not asked at all.
    asked.push_back(conditions);
    // The regime key alone picks the answer; the strategy id is ignored, so a test sets the record
    // for whichever strategy it asks about.
    return conditions.contains("regime") ? in_regime : overall;
  }
};

// Wins, losses and profit figures stay at zero whatever n is; the cases differ in sample count and
// win rate alone.
Json win_rate(long long n, double wr) {
  return Json{{"n", n}, {"wins", 0}, {"losses", 0}, {"win_rate", wr}, {"avg_pnl", 0.0}, {"avg_pnl_atr", 0.0}};
}

// Sample count limits what a win rate can earn: 0.90 over 4 trades is a cold start at 0.02 lots,
// while 0.60 over 25 is proven at 0.03. At 6 trades, 0.45 and 0.30 both get 0.01 and differ in the
// tier name.
TEST(EdgeSizing, TiersFollowWinRateAndSamples) {
  testing::AppDirFixture fx;
  auto store = std::make_shared<WinRateStore>();
  core::LearningStoreGuard guard(store);
  struct Case {
    long long n;
    double wr;
    double lots;
    const char* tier;
  } cases[] = {{25, 0.60, 0.03, "proven"},   {25, 0.54, 0.02, "positive"},     {10, 0.50, 0.02, "positive"},
               {6, 0.45, 0.01, "marginal"}, {6, 0.30, 0.01, "cold_negative"}, {4, 0.90, 0.02, "cold_start"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + "@" + std::to_string(c.wr));
    store->in_regime = c.n >= 3 ? win_rate(c.n, c.wr) : core::LearningStore::empty_win_rate();
    store->overall = win_rate(c.n, c.wr);
    // The regime is passed in lower case on purpose; the query checked after the loop shows it
    // upper-cased.
    EXPECT_EQ(get_strategy_regime_lot("ema_macd", "weak_trend"), c.lots);
    EXPECT_EQ(get_sizing_context(" ema_macd ", "weak_trend")["tier"], c.tier);
  }
  // The log spans the whole loop, so index 0 is the first row's query: the record within the
  // regime is asked for first.
  EXPECT_EQ(store->asked[0], (Json{{"strategy_id", "ema_macd"}, {"regime", "WEAK_TREND"}}));
  // Few samples: the smaller of 0.02 and the base lot (the schema's 0.05, or
  // a caller's 0.01).
  store->in_regime = store->overall = win_rate(2, 0.9);
  EXPECT_EQ(get_strategy_regime_lot("ema_macd", "WEAK_TREND"), 0.02);
  EXPECT_EQ(get_strategy_regime_lot("ema_macd", "WEAK_TREND", 0.01), 0.01);
  // Too few in the regime: the strategy's overall record answers.
  store->in_regime = win_rate(2, 0.9);
  store->overall = win_rate(25, 0.6);
  // Sized from 0.6 over 25 trades; the 0.9 over 2 trades in the regime would have given 0.02.
  EXPECT_EQ(get_strategy_regime_lot("ema_macd", "WEAK_TREND"), 0.03);
}

// Trackers come before the learning store. The entry for another strategy is passed over, and the
// second ema_macd entry with 0.9 over 40 must not win over the first.
TEST(EdgeSizing, TheFirstTrackerOfTheStrategyAnswers) {
  testing::AppDirFixture fx;
  auto store = std::make_shared<WinRateStore>();
  store->in_regime = store->overall = win_rate(30, 0.9);
  core::LearningStoreGuard guard(store);
  // The source is shared beyond this test, so the previous one is kept and put back at the end.
  auto prev = set_edge_tracker_source([] {
    return std::vector<EdgeTrackerView>{
        {"other", Json::object(), 0.9, 40},
        {"ema_macd", Json{{"WEAK_TREND", {{"win_rate", 0.9}, {"total", 2}}}}, 0.45, 12},
        {"ema_macd", Json::object(), 0.9, 40},
    };
  });
  EdgeWinRate wr = strategy_regime_win_rate("ema_macd", "weak_trend");
  EXPECT_EQ(wr.win_rate, 0.45);  // 2 trades in the regime: the overall figures
  EXPECT_EQ(wr.samples, 12);
  // A tracker that matches settles the question, even when its figures for the regime are too few,
  // so the store is not queried.
  EXPECT_TRUE(store->asked.empty());
  // An error in the source must not reach the caller; the lookup moves on to the store's 30
  // samples.
  set_edge_tracker_source([]() -> std::vector<EdgeTrackerView> { throw std::runtime_error("hub down"); });
  EXPECT_EQ(strategy_regime_win_rate("ema_macd", "WEAK_TREND").samples, 30);  // the store answers
  // A failed EXPECT still gets here, whereas a failed ASSERT further up would return first and
  // leave the throwing source in place for later tests.
  set_edge_tracker_source(prev);
}

// Follows the Kelly formula f = p - (1 - p) / b. With b = 160 / 80 = 2 that is 0.55 - 0.45 / 2 =
// 0.325; half of it is 0.1625, and the final value is capped at 0.06.
TEST(KellySizing, FractionsAndDiscounts) {
  KellyOptions o;
  o.sample_size = 20;
  Json k = compute_kelly_fraction(0.55, 160.0, 80.0, o);
  EXPECT_EQ(k["b"], 2.0);
  EXPECT_EQ(k["kelly_f_star"], 0.325);
  EXPECT_EQ(k["kelly_f_applied"], 0.1625);
  EXPECT_EQ(k["kelly_final"], 0.06);
  EXPECT_EQ(k["discounts_applied"], Json::array({"half_kelly:0.50"}));

  o.vol_ratio = 1.5;
  o.loss_streak = 2;
  k = compute_kelly_fraction(0.55, 160.0, 80.0, o);
  // The discounts multiply: 0.1625 x (1 / 1.5) x 0.7 = 0.075833. The listed 0.67 is rounded for
  // display and would give a slightly different product.
  EXPECT_EQ(k["kelly_f_applied"], 0.075833);
  EXPECT_EQ(k["discounts_applied"], Json::array({"half_kelly:0.50", "volatility:0.67", "loss_streak:0.70"}));

  KellyOptions flat;
  flat.sl_pips = 40;
  flat.tp_pips = 40;
  k = compute_kelly_fraction(0.3, std::nullopt, std::nullopt, flat);
  // Stop and target are equal, so a 0.3 win rate has a negative edge, 0.3 - 0.7 = -0.4. The result
  // is 0 with a reason, not a negative fraction.
  EXPECT_EQ(k["kelly_final"], 0.0);
  EXPECT_EQ(k["discounts_applied"], Json::array({"edge_negative:0.0"}));
  EXPECT_EQ(k["insufficient_data"], true);

  // The payoff ratio is kept between 0.5 and 5: 10 / 1 is cut to 5, and 0.2 / 1 in the next line
  // is raised to 0.5.
  EXPECT_EQ(compute_kelly_fraction(0.5, 10.0, 1.0)["b"], 5.0);
  EXPECT_EQ(compute_kelly_fraction(0.9, 0.2, 1.0)["b"], 0.5);

  KellyOptions few;
  few.sample_size = 5;
  k = compute_kelly_fraction(0.55, 160.0, 80.0, few);
  EXPECT_EQ(k["discounts_applied"][1], "sample_size:0.50");
  // 0.1625 x 0.5. The applied fraction may exceed 0.06, since the cap works on kelly_final.
  EXPECT_EQ(k["kelly_f_applied"], 0.08125);

  KellyOptions streak;
  streak.sample_size = 20;
  streak.loss_streak = 5;
  // Twenty samples bring no sample discount, so the streak entry directly follows the half-Kelly
  // one. Five losses cut to 0.30, against 0.70 for two.
  EXPECT_EQ(compute_kelly_fraction(0.55, 160.0, 80.0, streak)["discounts_applied"][1], "loss_streak:0.30");
  // No sample size given: the final fraction is 0.
  EXPECT_EQ(compute_kelly_fraction(0.55, 160.0, 80.0)["kelly_final"], 0.0);
}

TEST(KellySizing, Lots) {
  // The risked amount divided by the loss per lot: 0.06 x 10000 = 600, over 40 pips at 1 per pip,
  // gives 15 lots. With 10 per pip below, 40 / 400 = 0.1.
  EXPECT_EQ(compute_kelly_lots(0.06, 10000.0), 15.0);
  KellyLotOptions tens;
  tens.pip_value_per_lot = 10.0;
  EXPECT_EQ(compute_kelly_lots(0.004, 10000.0, tens), 0.1);
  EXPECT_EQ(compute_kelly_lots(0.0001, 10.0), 0.01);  // never below the minimum lot
  // The minimum lot doesn't apply here: a zero fraction or a negative balance gives 0, so no
  // position is opened without an edge or capital.
  EXPECT_EQ(compute_kelly_lots(0.0, 10000.0), 0.0);
  EXPECT_EQ(compute_kelly_lots(0.06, -1.0), 0.0);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::risk
