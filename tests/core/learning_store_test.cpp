/*
 * Drives the free functions that reach the installed learning store, and checks what they answer
 * with no store installed, with a working one and with one that fails. Each test installs its own
 * LearningStore subclass through a LearningStoreGuard, calls the free functions, and looks at the
 * answers and often at what the fake kept. The installed store is shared state, so guards nest:
 * when an inner one ends, the outer store is back in place. The fakes throw, answer NaN or answer
 * nothing on purpose, because callers are to receive a neutral value or no row instead of the
 * failure.
 */
#include "core/learning_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelmora::core {
namespace PELMORA_UNITY_ID {

struct RecordingStore : LearningStore {
  std::vector<std::string> rows;
  std::optional<long long> record_regime_transition(std::string_view from, std::string_view to,
                                                    double confidence) override {
    // std::to_string prints six decimals, so a confidence of 0.5 ends the row as "@0.500000". The
    // expected rows in the tests rely on that form.
    rows.push_back(std::string(from) + ">" + std::string(to) + "@" + std::to_string(confidence));
    // The answer is the row count after the push, so ids run 1, 2, 3 and tell a test how many rows
    // arrived before.
    return static_cast<long long>(rows.size());
  }
};

struct ThrowingStore : LearningStore {
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    throw std::runtime_error("database is locked");
  }
};

TEST(LearningStore, UnavailableUntilInstalledAndRestoredByTheGuard) {
  EXPECT_EQ(record_regime_transition("RANGING", "WEAK_TREND", 0.7), std::nullopt);
  auto store = std::make_shared<RecordingStore>();
  {
    LearningStoreGuard guard(store);
    EXPECT_EQ(&get_brain(), store.get());
    EXPECT_EQ(record_regime_transition("RANGING", "WEAK_TREND", 0.5), 1);
    {
      // The throwing store hides the outer one only inside this block, so "A" to "B" must leave no
      // row in the recording store.
      LearningStoreGuard inner(std::make_shared<ThrowingStore>());
      EXPECT_EQ(record_regime_transition("A", "B"), std::nullopt);  // a throwing store records nothing
    }
    // The id 2 shows that the outer store is installed again and that the failed call added
    // nothing. The confidence is left out here and arrives as 0.0, which gives "@0.000000" in the
    // second row.
    EXPECT_EQ(record_regime_transition("WEAK_TREND", "RANGING"), 2);
  }
  EXPECT_EQ(store->rows, (std::vector<std::string>{"RANGING>WEAK_TREND@0.500000", "WEAK_TREND>RANGING@0.000000"}));
  // A pointer dynamic_cast gives null for a different type, so this proves that
  // UnavailableLearningStore is back once the outermost guard has ended.
  EXPECT_NE(dynamic_cast<UnavailableLearningStore*>(&get_brain()), nullptr);
}

// While a RegimeTransitionBatch is open, the free function holds rows back and has no id to
// answer. They reach the store in call order when the batch is destroyed.
TEST(LearningStore, ABatchHandsItsRowsOverAtItsEndAndAFailingStoreCostsOnlyThem) {
  auto store = std::make_shared<RecordingStore>();
  LearningStoreGuard guard(store);
  {
    RegimeTransitionBatch batch;
    EXPECT_EQ(record_regime_transition("", "RANGING", 0.5), std::nullopt);
    EXPECT_EQ(record_regime_transition("RANGING", "RANGING", 0.25), std::nullopt);
    // This has to be checked inside the block, because the closing brace is what hands the rows
    // over.
    EXPECT_TRUE(store->rows.empty());
  }
  EXPECT_EQ(store->rows, (std::vector<std::string>{">RANGING@0.500000", "RANGING>RANGING@0.250000"}));
  {
    LearningStoreGuard inner(std::make_shared<ThrowingStore>());
    // Declared after the guard, the batch is destroyed first, so its row meets the throwing store
    // while that store is still installed.
    RegimeTransitionBatch batch;
    record_regime_transition("A", "B");
  }  // the store's failure ends in the log, not in the caller
  // Two rows came from the first batch, so this one is the third. An empty answer would mean a
  // batch was still collecting, and 4 would mean the failed row had landed here.
  EXPECT_EQ(record_regime_transition("B", "C"), 3);  // no batch left open on this thread
}

struct MultiplierStore : RecordingStore {
  double answer = 1.0;
  double get_strategy_performance_multiplier(std::string_view strategy_id, std::string_view) override {
    if (strategy_id == "boom") throw std::runtime_error("no such table: trade_events");
    return answer;
  }
};

TEST(LearningStore, PerformanceMultiplierFallsBackToOne) {
  EXPECT_EQ(get_strategy_performance_multiplier("ema_macd", "WEAK_TREND"), 1.0);  // the stand-in
  auto store = std::make_shared<MultiplierStore>();
  LearningStoreGuard guard(store);
  store->answer = 1.35;
  EXPECT_EQ(get_strategy_performance_multiplier("ema_macd", "WEAK_TREND"), 1.35);
  EXPECT_EQ(get_strategy_performance_multiplier("boom"), 1.0);
  // NaN is unequal to everything, itself included, so equality with 1.0 proves the value was
  // replaced and not passed on.
  store->answer = std::nan("");
  EXPECT_EQ(get_strategy_performance_multiplier("ema_macd"), 1.0);
  // A store that keeps no trades answers the neutral value.
  EXPECT_EQ(RecordingStore().get_strategy_performance_multiplier("ema_macd", ""), 1.0);
}

struct TradeStore : LearningStore {
  std::vector<Json> trades;
  std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
    return std::nullopt;
  }
  std::optional<long long> record_trade(const Json& entry, const Json& outcome) override {
    // The throw comes before the push, so a refused trade leaves the list as it was: -2e6 throws,
    // 1.5 is kept. A missing pnl counts as 0.0.
    if (outcome.value("pnl", 0.0) < -1e6) throw std::runtime_error("disk I/O error");
    trades.push_back(Json{{"entry", entry}, {"outcome", outcome}});
    return static_cast<long long>(trades.size());
  }
};

TEST(LearningStore, ClosedTradesGoToTheInstalledStoreAndFailuresGiveNoRow) {
  Json entry{{"ticket", 7}, {"strategy_id", "s1"}};
  EXPECT_EQ(record_trade(entry, Json{{"pnl", 1.5}}), std::nullopt);  // the stand-in records nothing
  auto store = std::make_shared<TradeStore>();
  LearningStoreGuard guard(store);
  EXPECT_EQ(record_trade(entry, Json{{"pnl", 1.5}}), 1);
  EXPECT_EQ(record_trade(entry, Json{{"pnl", -2e6}}), std::nullopt);
  // ASSERT stops the test here on a wrong size, since the next check indexes the first element.
  ASSERT_EQ(store->trades.size(), 1u);
  EXPECT_EQ(store->trades[0]["entry"]["strategy_id"], "s1");
  // A store that keeps no trades answers without a row.
  EXPECT_EQ(RecordingStore().record_trade(entry, Json::object()), std::nullopt);
}

// Covers the ways a store can answer: a usable number, an exception, NaN, and no value for the
// remaining names.
struct ThresholdStore : RecordingStore {
  std::optional<double> get_threshold(std::string_view name) override {
    if (name == "asia_adx_cutoff") return 18.5;
    if (name == "weight_low_adx") throw std::runtime_error("database is locked");
    if (name == "noise_weight_threshold") return std::nan("");
    return std::nullopt;
  }
};

TEST(LearningStore, ThresholdsAnswerTheirStartingValuesUnlessTheStoreHasDriftedThem) {
  struct Case {
    std::string_view name;
    std::optional<double> start;
  } cases[] = {
      {"veto_win_rate", 0.35},        {"penalty_win_rate", 0.45},      {"boost_win_rate", 0.7},
      {"num_veto_se", 1.5},           {"num_boost_se", 1.5},           {"asia_low_atr_cutoff", 0.1},
      {"asia_trend_atr_cutoff", 0.14}, {"asia_adx_cutoff", 16.0},      {"asia_trend_adx_cutoff", 22.0},
      {"asia_weak_score_cutoff", 2.0}, {"asia_trend_min_score", 3.0},  {"noise_weight_threshold", 2.0},
      {"weight_neutral_dir", 0.5},    {"weight_neutral_ema", 0.5},     {"weight_low_adx", 1.5},
      {"weight_low_atr", 1.0},        {"weight_low_score", 0.3},       {"overlap_atr_mult", 1.2},
      {"overlap_trend_atr_mult", 1.07}, {"overlap_adx_mult", 1.125},   {"overlap_trend_adx_mult", 1.09},
      {"no_such_threshold", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(get_threshold(c.name), c.start);  // the stand-in
  }
  // The checks above ran with no store installed; from here the same names go through
  // ThresholdStore, where 18.5 replaces the starting 16.0.
  LearningStoreGuard guard(std::make_shared<ThresholdStore>());
  EXPECT_EQ(get_threshold("asia_adx_cutoff"), 18.5);
  EXPECT_EQ(get_threshold("weight_low_adx"), 1.5);          // a failing store: the starting value
  EXPECT_EQ(get_threshold("noise_weight_threshold"), 2.0);  // not a number: the starting value
  EXPECT_EQ(get_threshold("boost_win_rate"), 0.7);          // the store has none: the starting value
  EXPECT_EQ(get_threshold("no_such_threshold"), std::nullopt);
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::core
