#include "market/regime_classifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/blackboard.hpp"
#include "core/learning_store.hpp"
#include "indicators/test_bars.hpp"
#include "market/compatible_strategies.hpp"
#include "support/test_support.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

using indicators::Bar;
using indicators::Bars;

// A random walk with drift from a fixed seed (splitmix64, so the same bars on
// every platform), with wicks and a tick volume that drifts over the series.
Bars walk(std::uint64_t seed, int n, double drift, double noise, double volume_trend) {
  std::uint64_t state = seed;
  auto uniform = [&state] {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0) * 2.0 - 1.0;
  };
  Bars out;
  double close = 2000.0;
  for (int i = 0; i < n; ++i) {
    Bar b;
    const double open = close;
    close += drift + noise * uniform();
    b.open = open;
    b.close = close;
    b.high = std::max(open, close) + noise * 0.3 * std::abs(uniform());
    b.low = std::min(open, close) - noise * 0.3 * std::abs(uniform());
    b.tick_volume = std::floor(200.0 * (1.0 + volume_trend * i / n) + 20.0 * uniform());
    out.push_back(b);
  }
  return out;
}

// Markets that reach particular tests (found once, kept by their seed).
Bars undecided_market() { return walk(1, 60, 0.05, 1.0, -0.8); }     // falls through to the last test
Bars anchored_trend_market() { return walk(1, 120, 0.05, 1.0, -0.8); }  // WEAK_TREND 0.58
Bars strong_trend_market() { return walk(1, 300, 0.05, 0.5, -0.8); }    // STRONG_TREND 0.85
Bars extreme_market() { return walk(31, 300, 0.8, 3.0, -0.8); }         // EXTREME 0.9

struct RecordingStore : core::LearningStore {
  std::vector<std::string> rows;
  std::optional<long long> record_regime_transition(std::string_view from, std::string_view to,
                                                    double confidence) override {
    rows.push_back(std::string(from) + ">" + std::string(to) + "@" + std::to_string(confidence).substr(0, 4));
    return static_cast<long long>(rows.size());
  }
};

class RegimeClassifier : public ::testing::Test {
 protected:
  testing::AppDirFixture app;  // the global blackboard, when first made, lives here
  RegimeClassifier()
      : store(std::make_shared<RecordingStore>()),
        store_guard(store),
        lister_guard([](std::string_view regime, double confidence, std::string_view session) {
          return std::vector<std::string>{std::string(regime) + "@" + std::to_string(confidence).substr(0, 4) + "/" +
                                          std::string(session)};
        }) {}

  std::shared_ptr<RecordingStore> store;
  core::LearningStoreGuard store_guard;
  CompatibleStrategiesGuard lister_guard;
};

std::string last_flags(const RegimeClassification& r, std::size_t n) {
  std::string out;
  for (std::size_t i = r.flags.size() - std::min(n, r.flags.size()); i < r.flags.size(); ++i)
    out += (out.empty() ? "" : ",") + r.flags[i];
  return out;
}

TEST_F(RegimeClassifier, TooFewOrInvalidBars) {
  const RegimeClassification few = classify_regime(indicators::test::flat_bars(49, 2000.0), "", "UNKNOWN", 5, 0);
  EXPECT_EQ(few.regime, Regime::unknown);
  EXPECT_EQ(few.confidence, 0.3);
  EXPECT_EQ(few.transition_count, 5);  // passed through
  EXPECT_EQ(few.flags, (std::vector<std::string>{"insufficient_data", "bars=49"}));
  EXPECT_EQ(few.allowed_strategies, (std::vector<std::string>{"UNKNOWN@0.30/ALL"}));
  EXPECT_TRUE(few.weight_profile.empty());

  Bars zeros = indicators::test::flat_bars(60, 2000.0);
  for (std::size_t i = 0; i < 45; ++i) zeros[i * 60 / 45].close = 0.0;
  const RegimeClassification invalid = classify_regime(zeros, "", "UNKNOWN", 2, 0);
  EXPECT_EQ(invalid.regime, Regime::transition);
  EXPECT_EQ(invalid.confidence, 0.3);
  EXPECT_EQ(invalid.transition_count, 3);
  EXPECT_EQ(invalid.flags, (std::vector<std::string>{"invalid_bar_data", "valid_bars=15"}));

  // Bar maps with missing or unreadable numbers count them as 0.
  Json maps = Json::array();
  for (int i = 0; i < 55; ++i) maps.push_back(i < 40 ? Json{{"close", "n/a"}} : Json{{"close", 2000.0}});
  maps.push_back("not a bar");
  const RegimeClassification from_maps = classify_regime(maps);
  EXPECT_EQ(from_maps.flags, (std::vector<std::string>{"invalid_bar_data", "valid_bars=15"}));
  EXPECT_EQ(classify_regime(Json("no list")).flags, (std::vector<std::string>{"insufficient_data", "bars=0"}));
}

TEST_F(RegimeClassifier, SessionMultipliesAdxByExactKey) {
  EXPECT_EQ(session_adx_multiplier("ASIAN"), 0.85);
  EXPECT_EQ(session_adx_multiplier("NEW_YORK"), 1.05);
  EXPECT_EQ(session_adx_multiplier("OVERLAP"), 1.1);
  EXPECT_EQ(session_adx_multiplier("LONDON"), 1.0);
  for (const char* other : {"ASIA", "", "asian", "LONDON_NY_OVERLAP", "ASIA_LONDON_OVERLAP"})
    EXPECT_EQ(session_adx_multiplier(other), 1.0) << other;

  const Bars bars = undecided_market();
  const auto plain = classify_regime(bars, "", "TRANSITION", 3, 0);
  const auto asia = classify_regime(bars, "ASIA", "TRANSITION", 3, 0);
  const auto asian = classify_regime(bars, "ASIAN", "TRANSITION", 3, 0);
  EXPECT_EQ(plain.flags, (std::vector<std::string>{"transition", "adx=44", "adx_slope=-24.9", "count=3"}));
  EXPECT_EQ(asia.flags, plain.flags);
  EXPECT_EQ(asian.flags[1], "adx=37");
}

TEST_F(RegimeClassifier, FallbackCountsTransitionsAndTimesOut) {
  const Bars bars = undecided_market();
  const auto fallback = classify_regime(bars, "", "TRANSITION", 3, 0);
  EXPECT_EQ(fallback.regime, Regime::transition);
  EXPECT_EQ(fallback.confidence, 0.35);
  EXPECT_EQ(fallback.transition_count, 4);
  ASSERT_TRUE(fallback.atr_ratio);
  EXPECT_GT(*fallback.atr_ratio, 0.0);
  EXPECT_EQ(fallback.to_json()["weight_profile"], (Json{{"hybrid", 0.4}, {"cash", 0.6}}));

  // After seven transitions the eighth becomes a range, and hysteresis does
  // not hold it.
  const auto timeout = classify_regime(bars, "", "TRANSITION", 7, 0);
  EXPECT_EQ(timeout.regime, Regime::ranging);
  EXPECT_EQ(timeout.confidence, 0.4);
  EXPECT_EQ(timeout.transition_count, 0);
  EXPECT_EQ(timeout.change_count, 0);
  EXPECT_EQ(timeout.flags, (std::vector<std::string>{"transition_timeout", "count=7", "regime_hysteresis_commit",
                                                     "prev=TRANSITION", "count=1"}));
  EXPECT_FALSE(timeout.atr_ratio);
  EXPECT_EQ(timeout.to_json()["weight_profile"], (Json{{"mean_reversion", 0.55}, {"hybrid", 0.15}, {"cash", 0.3}}));

  // The count continues only after exactly UNKNOWN or TRANSITION.
  EXPECT_EQ(classify_regime(bars, "", "transition", 7, 0).transition_count, 1);
  EXPECT_EQ(classify_regime(bars, "", "UNKNOWN", 7, 0).regime, Regime::ranging);
  EXPECT_EQ(classify_regime(bars, "", "RANGING", 7, 0).transition_count, 1);
}

TEST_F(RegimeClassifier, HysteresisHoldsALowConfidenceFlip) {
  const Bars bars = anchored_trend_market();
  const auto fresh = classify_regime(bars);
  ASSERT_EQ(fresh.regime, Regime::weak_trend);
  ASSERT_EQ(fresh.confidence, 0.58);
  EXPECT_EQ(fresh.flags[0], "ema_anchored_trend");
  // No regime before it: no change, and the classifier itself stores nothing.
  EXPECT_FALSE(fresh.changed_from);
  EXPECT_TRUE(store->rows.empty());

  const auto held = classify_regime(bars, "", "RANGING", 0, 0);
  EXPECT_EQ(held.regime, Regime::ranging);
  EXPECT_EQ(held.confidence, 0.45);  // 0.58 x 0.65 lies below the floor
  EXPECT_EQ(held.change_count, 1);
  EXPECT_EQ(held.pending_regime, Regime::weak_trend);
  EXPECT_EQ(held.pending_confidence, 0.58);
  EXPECT_EQ(last_flags(held, 3), "regime_hysteresis_hold,pending=WEAK_TREND,hold_count=1");
  EXPECT_EQ(held.allowed_strategies, (std::vector<std::string>{"RANGING@0.45/ALL"}));
  EXPECT_EQ(held.weight_profile, fresh.weight_profile);
  EXPECT_FALSE(held.changed_from);
  const Json j = held.to_json();
  EXPECT_EQ(j["regime"], "RANGING");
  EXPECT_EQ(j["pending_regime"], "WEAK_TREND");

  // The fifth flip in a row commits.
  const auto committed = classify_regime(bars, "", "ranging", 0, 4);
  EXPECT_EQ(committed.regime, Regime::weak_trend);
  EXPECT_EQ(committed.confidence, 0.58);
  EXPECT_EQ(committed.change_count, 0);
  EXPECT_EQ(last_flags(committed, 3), "regime_hysteresis_commit,prev=RANGING,count=5");
  EXPECT_FALSE(committed.pending_regime);
  EXPECT_EQ(committed.changed_from, Regime::ranging);
  EXPECT_FALSE(committed.to_json().contains("changed_from"));
  EXPECT_TRUE(store->rows.empty());
  // The caller that keeps the regime stores the change: one row.
  record_regime_change(committed);
  record_regime_change(held);
  EXPECT_EQ(store->rows, (std::vector<std::string>{"RANGING>WEAK_TREND@0.58"}));
}

TEST_F(RegimeClassifier, ConfidentFlipsCommitAndOutsidersPassThrough) {
  const auto strong = classify_regime(strong_trend_market(), "", "RANGING", 0, 2);
  EXPECT_EQ(strong.regime, Regime::strong_trend);
  EXPECT_EQ(strong.confidence, 0.85);
  EXPECT_EQ(strong.change_count, 0);
  EXPECT_EQ(last_flags(strong, 3), "regime_hysteresis_commit,prev=RANGING,count=3");
  EXPECT_EQ(strong.to_json()["weight_profile"], (Json{{"trend", 0.82}, {"pullback", 0.18}}));
  EXPECT_EQ(strong.changed_from, Regime::ranging);

  const auto extreme = classify_regime(extreme_market(), "", "RANGING", 0, 3);
  EXPECT_EQ(extreme.regime, Regime::extreme);
  EXPECT_EQ(extreme.confidence, 0.9);
  EXPECT_EQ(extreme.change_count, 0);
  EXPECT_EQ(extreme.flags[0], "extreme_market");
  // A change outside the sticky set passes at once, and is a change all the same.
  EXPECT_EQ(extreme.changed_from, Regime::ranging);
  // The same label again is no change; neither is a previous label that
  // names no regime.
  EXPECT_FALSE(classify_regime(extreme_market(), "", "EXTREME", 0, 0).changed_from);
  EXPECT_FALSE(classify_regime(extreme_market(), "", "NOT_A_REGIME", 0, 0).changed_from);
  for (const auto& c : {strong, extreme}) record_regime_change(c);
  EXPECT_EQ(store->rows, (std::vector<std::string>{"RANGING>STRONG_TREND@0.85", "RANGING>EXTREME@0.90"}));
}

TEST_F(RegimeClassifier, InterpreterSubtypeFromTheBlackboard) {
  core::Blackboard& board = core::global_blackboard();
  board.update("Market_Interpreter", "regime_subtype", "  ASIA_NOISE ");
  const auto r = classify_regime(undecided_market());
  EXPECT_EQ(r.llm_subtype, "ASIA_NOISE");
  EXPECT_EQ(r.to_json()["llm_subtype"], "ASIA_NOISE");
  board.update("Market_Interpreter", "regime_subtype", "   ");
  EXPECT_FALSE(classify_regime(undecided_market()).llm_subtype);
}

// A classification asked again of the same inputs is the one they give:
// any moved bar (the forming bar's close, a volume that appears), another
// session, previous label or count, and another lister are all seen.
TEST_F(RegimeClassifier, RepeatedInputsGiveWhatTheInputsGive) {
  const auto lister = [](std::string_view regime, double confidence, std::string_view session) {
    return std::vector<std::string>{std::string(regime) + "@" + std::to_string(confidence).substr(0, 4) + "/" +
                                    std::string(session)};
  };
  struct Args {
    Bars bars;
    std::string session = "";
    std::string prev = "UNKNOWN";
    int transitions = 0;
    int changes = 0;
  };
  // Each reading made afresh (a newly installed lister is a new one).
  const auto fresh = [&](const Args& a) {
    CompatibleStrategiesGuard again(lister);
    return classify_regime(a.bars, a.session, a.prev, a.transitions, a.changes).to_json();
  };
  const Args base{strong_trend_market()};
  Args moved_close = base;
  moved_close.bars.back().close += 3.0;
  Args new_volume = base;
  new_volume.bars.back().tick_volume.reset();
  Args older_bar = base;
  older_bar.bars.front().high += 0.5;
  Args session = base;
  session.session = "ASIAN";
  Args prev = base;
  prev.prev = "RANGING";
  Args counts = prev;
  counts.changes = 3;
  const std::vector<const Args*> cases = {&base, &moved_close, &new_volume, &older_bar, &session, &prev, &counts};
  for (const Args* a : cases) {
    const Json expected = fresh(*a);
    (void)classify_regime(base.bars, base.session, base.prev, base.transitions, base.changes);
    EXPECT_EQ(classify_regime(a->bars, a->session, a->prev, a->transitions, a->changes).to_json(), expected);
    EXPECT_EQ(classify_regime(a->bars, a->session, a->prev, a->transitions, a->changes).to_json(), expected);
  }
  EXPECT_NE(fresh(moved_close)["flags"], fresh(base)["flags"]);
  // Another lister's answer is seen on the same bars.
  const Json before = classify_regime(base.bars).to_json();
  CompatibleStrategiesGuard other([](std::string_view, double, std::string_view) {
    return std::vector<std::string>{"other"};
  });
  const Json after = classify_regime(base.bars).to_json();
  EXPECT_EQ(after["allowed_strategies"], Json::array({"other"}));
  EXPECT_NE(before["allowed_strategies"], after["allowed_strategies"]);
}

TEST_F(RegimeClassifier, MapFormKeepsItsKeyOrder) {
  const Json j = classify_regime(undecided_market(), "", "TRANSITION", 3, 0).to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"regime", "confidence", "transition_count", "change_count",
                                            "weight_profile", "flags", "allowed_strategies", "atr_ratio"}));
  EXPECT_EQ(j["transition_count"], 4);
  EXPECT_TRUE(j["transition_count"].is_number_integer());
}

// ---- one-minute loosening ---------------------------------------------------

// A bullish or bearish M1 candle opening at `open` with a range of 2: the
// wick reaches 1.5 beyond the open (or the close, when further) on the
// candle's side.
Bar candle(double open, double body, bool bullish) {
  Bar b;
  b.open = open;
  b.close = bullish ? open + body : open - body;
  if (bullish) {
    b.high = std::max(open + 1.5, *b.open + body);
    b.low = b.high - 2.0;
  } else {
    b.low = std::min(open - 1.5, *b.open - body);
    b.high = b.low + 2.0;
  }
  return b;
}

// A first bullish candle, then `bulls` bullish and `bears` bearish ones
// (bears last), each opening at the previous close.
Bars m1_window(int bulls, int bears, double bull_body, double bear_body) {
  Bars out{candle(2000.0, 1.0, true)};
  for (int i = 0; i < bulls + bears; ++i) {
    const bool bull = i < bulls;
    out.push_back(candle(out.back().close, bull ? bull_body : bear_body, bull));
  }
  return out;
}

TEST(RangeLoosening, TheWorkedExample) {
  // 11 bullish and 4 bearish candles, a net move of 1.2 ATR (each true
  // range is 2), a mean body ratio of 0.5.
  const RangeLoosening r = detect_range_loosening(m1_window(10, 4, 0.82, 1.45));
  EXPECT_TRUE(r.loosening);
  EXPECT_EQ(r.direction, MarketDirection::bullish);
  EXPECT_EQ(r.confidence, 0.68);
  EXPECT_EQ(r.flags,
            (std::vector<std::string>{"range_loosening", "dir=BULLISH", "bull_pct=0.73", "disp_atr=1.20", "avg_body=0.50"}));
  // Candle counts alone set the direction: a bullish majority falling by
  // 1.5 ATR still reads BULLISH.
  const RangeLoosening falling = detect_range_loosening(m1_window(10, 4, 0.5, 2.0));
  EXPECT_TRUE(falling.loosening);
  EXPECT_EQ(falling.direction, MarketDirection::bullish);
  // Only the last 15 bars count; mirrored candles read BEARISH.
  Bars bearish;
  for (int i = 0; i < 20; ++i) bearish.push_back(candle(2000.0 - 1.5 * i, 1.5, false));
  EXPECT_EQ(detect_range_loosening(bearish).direction, MarketDirection::bearish);
  EXPECT_EQ(detect_range_loosening(bearish).confidence, 0.75);
}

TEST(RangeLoosening, EachFailedStepSaysWhich) {
  auto flags_of = [](const Bars& bars) {
    const RangeLoosening r = detect_range_loosening(bars);
    EXPECT_FALSE(r.loosening);
    EXPECT_EQ(r.direction, MarketDirection::neutral);
    EXPECT_EQ(r.confidence, 0.0);
    return r.flags;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(flags_of(m1_window(10, 3, 1.0, 1.0)), (V{"insufficient_m1_bars", "bars=14"}));
  Bars zeros = m1_window(10, 5, 1.0, 1.0);
  zeros[3].close = 0.0;
  zeros[4].close = -1.0;
  EXPECT_EQ(flags_of(zeros), (V{"invalid_m1_bar_data", "valid=14"}));
  EXPECT_EQ(flags_of(indicators::test::flat_bars(15, 2000.0)), (V{"c1_fail", "no_directional_candles"}));
  EXPECT_EQ(flags_of(m1_window(7, 7, 1.0, 1.0)), (V{"c1_fail", "bull_pct=0.53"}));
  Bars still;  // directional candles that never move the close
  for (int i = 0; i < 15; ++i) {
    Bar b;
    b.open = 1999.0;
    b.high = b.low = b.close = 2000.0;
    still.push_back(b);
  }
  EXPECT_EQ(flags_of(still), (V{"c2_fail", "atr_zero"}));
  EXPECT_EQ(flags_of(m1_window(10, 4, 0.3, 0.5)), (V{"c2_fail", "disp_atr=0.50"}));
  Bars steps;  // a close one higher each bar with no range of its own
  for (int i = 0; i < 15; ++i) {
    Bar b;
    b.open = 1999.5 + i;
    b.high = b.low = b.close = 2000.0 + i;
    steps.push_back(b);
  }
  EXPECT_EQ(flags_of(steps), (V{"c3_fail", "no_body_ratios"}));
  EXPECT_EQ(flags_of(m1_window(14, 0, 0.4, 0.4)), (V{"c3_fail", "avg_body=0.22"}));
  EXPECT_EQ(detect_range_loosening(Json::array()).to_json(),
            (Json{{"loosening", false}, {"direction", "NEUTRAL"}, {"confidence", 0.0},
                  {"flags", {"insufficient_m1_bars", "bars=0"}}}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
