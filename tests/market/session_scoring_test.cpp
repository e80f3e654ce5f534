/*
 * Checks the path from raw bars to a session score: bars are filtered by usability and session
 * hour, indicators are read from them, and the result carries a profile and a regime. The lower
 * steps, regime scoring, profiles and the last RSI value, are also called directly with chosen
 * readings. Bars are synthetic, built from a fixed Monday so that their hours fall in known
 * sessions. Thresholds and the bar source are replaceable; tests swap them through guard objects,
 * which must stay alive while the code under test runs.
 */
#include "market/session_scoring.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/learning_store.hpp"
#include "indicators/session_indicators.hpp"
#include "market/bar_source.hpp"
#include "support/test_support.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

// 2027-01-04 00:00 UTC, a Monday.
constexpr double kMonday = 1799020800.0;

// A bar map at `t` with the close given and a range of one either side.
Json bar_at(double t, double close, double volume = 100.0) {
  return Json{{"time", t},          {"open", close},  {"high", close + 1.0},
              {"low", close - 1.0}, {"close", close}, {"tick_volume", volume}};
}

// `n` M5 bars from `start`, closes from `closes` (cycled).
Json m5_bars(double start, std::size_t n, const std::vector<double>& closes) {
  Json out = Json::array();
  // The index wraps over closes, so the list must not be empty: the remainder by a size of zero is
  // undefined. Bars are 300 seconds apart, twelve to the hour.
  for (std::size_t i = 0; i < n; ++i) out.push_back(bar_at(start + 300.0 * static_cast<double>(i), closes[i % closes.size()]));
  return out;
}

TEST(SessionScoring, RegimeAwareScoreFollowsTheRegimeSettings) {
  // The sign of ema gives the trend side and conf is the confidence in the regime label. Low
  // confidence shrinks only the adjustment: the oversold RANGING case scores 2.5 at both 0.8 and
  // 0.4, while its adjustment drops from 0.04 to 0.02. An unknown label scores 0 with -0.05,
  // however high the confidence.
  struct Case {
    const char* name;
    int ema;
    RsiZone zone;
    double adx;
    const char* regime;
    double conf;
    double score;
    MarketDirection dir;
    double adj;
  } cases[] = {
      {"ranging, contrarian oversold", 1, RsiZone::oversold, 30.0, "RANGING", 0.8, 2.5, MarketDirection::bullish, 0.04},
      {"strong trend with ADX 40", -1, RsiZone::neutral, 40.0, "STRONG_TREND", 0.8, -7.0, MarketDirection::bearish,
       0.04},
      {"weak trend follows an extreme RSI", 1, RsiZone::overbought, 30.0, "WEAK_TREND", 0.9, 6.5,
       MarketDirection::bullish, 0.04},
      {"no EMA: nothing follows", 0, RsiZone::overbought, 40.0, "STRONG_TREND", 0.9, 0.0, MarketDirection::neutral,
       -0.03},
      {"ranging overbought alone", 0, RsiZone::overbought, 10.0, "RANGING", 0.9, -1.0,
       MarketDirection::slightly_bearish, 0.01},
      {"garbage regime", 1, RsiZone::oversold, 40.0, "FAKE_TREND", 0.9, 0.0, MarketDirection::neutral, -0.05},
      {"unknown label", 1, RsiZone::neutral, 40.0, "SIDEWAYS_FOREVER", 0.9, 0.0, MarketDirection::neutral, -0.05},
      {"low confidence halves", 1, RsiZone::oversold, 30.0, "RANGING", 0.4, 2.5, MarketDirection::bullish, 0.02},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RegimeAwareScore s = regime_aware_score(c.ema, c.zone, c.adx, c.regime, c.conf);
    EXPECT_DOUBLE_EQ(s.score, c.score);
    EXPECT_EQ(s.direction, c.dir);
    EXPECT_DOUBLE_EQ(s.confidence_adj, c.adj);
  }
}

TEST(SessionScoring, AsianProfilesFromTheThresholds) {
  // The quiet Asian case: NEUTRAL, EMA NEUTRAL, ADX 15: 0.5 + 0.5 + 1.5 weak points.
  const SessionProfile noise =
      session_profile(SessionKey::asia, MarketDirection::neutral, EmaBias::neutral, 0.2, 0.0, 15.0);
  // The weak points add up to 2.5, which reaches the starting noise threshold. The last case of
  // this test raises that threshold to 3.0, and the same readings then give ASIA_DEFENSIVE.
  EXPECT_EQ(noise.mode, SessionMode::asia_noise);
  EXPECT_TRUE(noise.block_new_positions);
  EXPECT_DOUBLE_EQ(noise.confidence_penalty, -0.08);
  EXPECT_DOUBLE_EQ(noise.risk_multiplier, 0.35);
  EXPECT_EQ(noise.entry_style, EntryStyle::limit);
  EXPECT_EQ(noise.to_json(), (Json{{"mode", "ASIA_NOISE"}, {"block_new_positions", true},
                                   {"confidence_penalty", -0.08}, {"risk_multiplier", 0.35},
                                   {"entry_style", "LIMIT"}}));

  // A full trend: ASIA_TREND; in the overlap the ADX cutoff is 22 x 1.09.
  const SessionProfile trend =
      session_profile(SessionKey::asia, MarketDirection::bullish, EmaBias::bullish, 0.2, 4.0, 23.0);
  EXPECT_EQ(trend.mode, SessionMode::asia_trend);
  EXPECT_DOUBLE_EQ(trend.risk_multiplier, 0.8);
  const SessionProfile overlap =
      session_profile(SessionKey::asia_london_overlap, MarketDirection::bullish, EmaBias::bullish, 0.2, 4.0, 23.0);
  EXPECT_EQ(overlap.mode, SessionMode::asia_defensive);  // 23 < 23.98
  EXPECT_DOUBLE_EQ(overlap.confidence_penalty, -0.03);
  EXPECT_DOUBLE_EQ(overlap.risk_multiplier, 0.7);
  // ADX 24 passes the overlap cutoff of 23.98 that 23 missed. A trend in the overlap keeps more
  // risk than one in plain ASIA, 0.9 against 0.8.
  EXPECT_EQ(session_profile(SessionKey::asia_london_overlap, MarketDirection::bullish, EmaBias::bullish, 0.2, 4.0,
                            24.0)
                .risk_multiplier,
            0.9);
  // A SLIGHTLY_BULLISH direction never makes a trend.
  EXPECT_EQ(session_profile(SessionKey::asia, MarketDirection::slightly_bullish, EmaBias::bullish, 0.2, 4.0, 30.0).mode,
            SessionMode::asia_defensive);
  // Other sessions are NORMAL whatever the readings.
  const SessionProfile london =
      session_profile(SessionKey::london, MarketDirection::neutral, EmaBias::neutral, 0.0, 0.0, 5.0);
  EXPECT_EQ(london.mode, SessionMode::normal);
  EXPECT_FALSE(london.block_new_positions);
  EXPECT_EQ(london.entry_style, EntryStyle::market);

  // A calibrated threshold moves the verdict: the noise threshold at 3.0.
  struct Drifted : core::LearningStore {
    std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
      return std::nullopt;
    }
    // Only the noise threshold differs; other names get their starting values, so a changed
    // verdict can come from nothing else.
    std::optional<double> get_threshold(std::string_view name) override {
      if (name == "noise_weight_threshold") return 3.0;
      return threshold_starting_value(name);
    }
  };
  // Installed last, because the expectations above rely on the starting thresholds.
  // session_profile takes no store argument and picks up the installed one.
  core::LearningStoreGuard guard(std::make_shared<Drifted>());
  EXPECT_EQ(session_profile(SessionKey::asia, MarketDirection::neutral, EmaBias::neutral, 0.2, 0.0, 15.0).mode,
            SessionMode::asia_defensive);
}

TEST(SessionScoring, FifteenBarsReadTheNeutralRsi) {
  // Constant closes in the Asian morning: the RSI is not yet defined at the
  // last close, so the session reports 50.0 and NEUTRAL.
  const auto s = analyze_session(m5_bars(kMonday + 3600.0, 15, {2000.0}), SessionKey::asia);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bar_count, 15);
  EXPECT_EQ(s->rsi, 50.0);
  EXPECT_EQ(s->rsi_zone, RsiZone::neutral);
  EXPECT_EQ(s->adx, 0.0);  // flat bars: no directional movement
  EXPECT_EQ(s->trend_strength, "TRANSITION");
  // Fifteen bars are too few for a 50-bar average, and the score then holds 0.0 rather than a
  // missing value. With closes at 2000 this cannot be a real average.
  EXPECT_EQ(s->ema50, 0.0);
  const Json j = s->to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The list is compared in iteration order, so moving a field in the record fails here even when
  // its value is unchanged.
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "name", "direction", "ema_bias", "rsi_zone", "rsi", "ema9",
                                            "ema21", "ema50", "atr", "atr_pct", "adx", "trend_strength", "avg_range",
                                            "confidence_adj", "score", "current_price", "bar_count",
                                            "session_profile", "regime", "regime_confidence", "volume_divergence",
                                            "trend_classification", "volume_price_match"}));
  EXPECT_EQ(j["name"], "亚洲时段");
  EXPECT_EQ(j["avg_range"], 2.0);
}

TEST(SessionScoring, AThinSessionIsReadOnTheLastTwoHundredBars) {
  // 241 bars at 03:xx (Asia) on successive days, then 9 bars at 09:xx.
  Json bars = Json::array();
  // One bar a day at 03:00, weekends included: the session filter goes by hour, so all 241 count
  // as ASIA below.
  for (int i = 0; i < 241; ++i) bars.push_back(bar_at(kMonday + 3 * 3600.0 + i * 86400.0, 2000.0 + i % 7));
  for (int i = 0; i < 9; ++i) bars.push_back(bar_at(kMonday + 241 * 86400.0 + 9 * 3600.0 + i * 300.0, 2010.0 + i));
  EXPECT_EQ(filter_session_bars(bars, SessionKey::london).size(), 9u);
  const auto london = analyze_session(bars, SessionKey::london);
  ASSERT_TRUE(london);
  // Nine London bars are too few to analyze alone, so the last 200 of all 250 bars are used: 191
  // from the Asian hours and the 9 London ones. The price is the final close, 2010 + 8 = 2018.
  EXPECT_EQ(london->bar_count, 200);
  EXPECT_EQ(london->current_price, 2018.0);
  const auto asia = analyze_session(bars, SessionKey::asia);
  ASSERT_TRUE(asia);
  // The limit of 200 belongs to the fallback window only; a session with enough bars of its own is
  // read in full.
  EXPECT_EQ(asia->bar_count, 241);
  // Closing sessions hold no hour: always the whole window.
  EXPECT_EQ(analyze_session(bars, SessionKey::weekend_closed)->bar_count, 200);
  // Nine bars in all: no analysis.
  Json nine(bars.end() - 9, bars.end());
  EXPECT_FALSE(analyze_session(nine, SessionKey::london));
}

// The record taken from a score is the record the score writes: the same
// fields in the same order, the market readings included.
TEST(SessionScoring, ATakenRecordIsTheWrittenOne) {
  struct Case {
    const char* what;
    Json bars;
    SessionKey session;
  };
  const std::vector<Case> cases{
      {"a rising London morning", m5_bars(kMonday + 8 * 3600.0, 60, {2000.0, 2000.6, 2001.1, 2001.9}), SessionKey::london},
      {"a swinging Asian night", m5_bars(kMonday, 90, {2000.0, 2004.0, 1998.5, 2003.0, 1997.0}), SessionKey::asia},
      {"a flat overlap", m5_bars(kMonday + 7 * 3600.0, 20, {2000.0}), SessionKey::asia_london_overlap},
      {"a closing session on the whole window", m5_bars(kMonday, 250, {2000.0, 2002.0, 2001.0}),
       SessionKey::weekend_closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<SessionScore> score = analyze_session(c.bars, c.session);
    ASSERT_TRUE(score);
    // Written out before take_json is called, so the reference comes from a score from which
    // nothing has been taken yet.
    const Json written = score->to_json();
    // Without this check, two records that both lacked the market readings would compare equal and
    // prove nothing about them. Comparing the dumped text also covers field order.
    ASSERT_FALSE(written.at("volume_divergence").empty());
    EXPECT_EQ(score->take_json().dump(), written.dump());
  }
}

// The RSI at the last close is, bit for bit, the session RSI list's entry
// there, for every length around the period and closes that rise, fall,
// stay flat or swing.
TEST(SessionScoring, TheRsiAtTheLastCloseIsTheListsEntry) {
  struct Case {
    const char* what;
    std::function<double(std::size_t)> close;
  };
  const std::vector<Case> cases{
      {"rising", [](std::size_t i) { return 2000.0 + 0.37 * static_cast<double>(i); }},
      {"falling", [](std::size_t i) { return 2000.0 - 0.41 * static_cast<double>(i); }},
      {"flat", [](std::size_t) { return 2000.0; }},
      {"swinging", [](std::size_t i) { return 2000.0 + std::sin(static_cast<double>(i) * 0.7) * 3.1; }},
      {"flat then rising", [](std::size_t i) { return i < 20 ? 2000.0 : 2000.0 + 0.1 * static_cast<double>(i); }},
      {"jagged", [](std::size_t i) { return 1999.9 + static_cast<double>((i * 7919) % 13) * 0.173; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lengths 0 to 79 run from no closes, through the stretch where the RSI is still undefined, to
    // well past the longest period.
    for (const int period : {1, 2, 14}) {
      for (std::size_t n = 0; n < 80; ++n) {
        SCOPED_TRACE(n);
        std::vector<double> closes;
        for (std::size_t i = 0; i < n; ++i) closes.push_back(c.close(i));
        const indicators::Series list = indicators::session_rsi(closes, period);
        // The list may be empty or shorter than the closes, and an entry may itself be unset;
        // these cases all mean that no value is expected.
        const std::optional<double> want = n > 0 && n - 1 < list.size() ? list[n - 1] : std::nullopt;
        const std::optional<double> got = session_rsi_at_last_close(closes, period);
        ASSERT_EQ(got.has_value(), want.has_value());
        // Comparing bits instead of doubles catches a difference in the last place, and also 0.0
        // against -0.0, which == treats as equal.
        if (got) EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*want));
      }
    }
  }
  EXPECT_THROW(session_rsi_at_last_close(std::vector<double>{1.0, 2.0}, 0), std::invalid_argument);
}

TEST(SessionScoring, BadBarsAreLeftOut) {
  Json bars = m5_bars(kMonday + 3600.0, 12, {2000.0, 2001.0, 2002.5});
  bars.push_back(Json{{"time", kMonday + 7200.0}, {"close", "n/a"}});
  bars.push_back(Json{{"time", "yesterday"}, {"open", 1.0}, {"high", 2.0}, {"low", 0.5}, {"close", 1.5}});
  bars.push_back(Json("not a bar"));
  // Of 15 entries, the one with a text close and the bare string are dropped. The 12 good bars and
  // the one with a text time remain; the latter matches no session hour, so the analysis counts
  // 12.
  EXPECT_EQ(usable_session_bars(bars).size(), 13u);  // the text time stays, out of every window
  const auto s = analyze_session(bars, SessionKey::asia);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bar_count, 12);
  // The same total from a different set: the 12 good bars plus the 02:00 bar with the text close.
  // The text time and the bare string fall out because they give no hour.
  EXPECT_EQ(filter_session_bars(bars, SessionKey::asia).size(), 13u);  // the close is not checked here
}

TEST(SessionScoring, BarsComeFromTheInstalledSource) {
  struct Source : BarSource {
    std::vector<std::string> calls;
    bool fail = false;
    Json read_bars_from_ea(int count, double timeout, std::string_view tf, std::string_view symbol) override {
      // Thrown before the call is recorded, so calls lists only reads that returned bars.
      if (fail) throw std::runtime_error("bridge folder missing");
      calls.push_back(std::to_string(count) + "/" + std::to_string(static_cast<int>(timeout)) + "/" +
                      std::string(tf) + "/" + std::string(symbol));
      return m5_bars(kMonday, 3, {2000.0});
    }
  };
  EXPECT_EQ(get_ea_bars(), Json::array());  // the stand-in has none
  // The test keeps its own pointer to the source, to read the recorded calls and to switch on the
  // failure while it is installed.
  auto source = std::make_shared<Source>();
  BarSourceGuard guard(source);
  EXPECT_EQ(get_ea_bars().size(), 3u);
  // Pins the default arguments of get_ea_bars: 200 bars, a timeout of 15, M5 and an empty symbol,
  // which leaves nothing after the last slash.
  EXPECT_EQ(source->calls, (std::vector<std::string>{"200/15/M5/"}));
  source->fail = true;
  // The exception from the source does not reach the caller; a failed read looks the same as a
  // source without bars.
  EXPECT_EQ(get_ea_bars(), Json::array());
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
