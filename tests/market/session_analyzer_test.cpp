#include "market/session_analyzer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/blackboard.hpp"
#include "core/learning_store.hpp"
#include "market/bar_source.hpp"
#include "market/context_services.hpp"
#include "market/regime_classifier.hpp"
#include "market/session_clock.hpp"
#include "market/session_scoring.hpp"
#include "support/test_support.hpp"

namespace pelmora::market {
namespace PELMORA_UNITY_ID {

// 2027-01-06 14:30 UTC, a Wednesday in winter: LONDON_NY_OVERLAP.
constexpr long long kWednesdayAfternoon = 1799245800;

Json rising_bars(std::size_t n, double end_time, double start = 2000.0, double step = 0.5) {
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const double c = start + step * static_cast<double>(i);
    out.push_back(Json{{"time", end_time - 300.0 * static_cast<double>(n - 1 - i)},
                       {"open", c - step},
                       {"high", c + 0.8},
                       {"low", c - step - 0.8},
                       {"close", c},
                       {"tick_volume", 100 + static_cast<int>(i % 5) * 10}});
  }
  return out;
}

class SessionReading : public ::testing::Test {
 protected:
  SessionReading() : clock(base::SysTime(std::chrono::seconds(kWednesdayAfternoon))) {}
  testing::AppDirFixture app;
  testing::ClockGuard clock;
};

// A bar's session follows the UTC hour of its time for every time a bar
// can carry: before 1970, on an hour's edge, fractions, and times far beyond
// any calendar.
TEST(SessionHours, ABarBelongsToTheSessionsOfItsUtcHour) {
  const auto hour_of = [](double t) {
    const double day = std::fmod(std::floor(t / 3600.0), 24.0);
    return static_cast<int>(day < 0 ? day + 24.0 : day);
  };
  const double times[] = {0.0,           -0.0,         3599.999,     3600.0,        -1.0,       -3600.0,
                          -3600.5,       -86400.0,     1800003600.0, 1800003599.5,  7.5e15,     -7.5e15,
                          3.3e22,        -3.3e22,      1e300,        -1e300,        9.0e18 * 3600.0};
  for (double t : times) {
    SCOPED_TRACE(t);
    for (const SessionInfo& info : session_table()) {
      const SessionKey key = *session_key_from_text(info.key);
      EXPECT_EQ(bar_in_session(t, key), session_contains_hour(key, hour_of(t))) << info.key;
    }
  }
}

TEST(SessionDirection, OverallDirectionOfThePrimarySessions) {
  using D = MarketDirection;
  struct Case {
    std::vector<double> scores;
    std::vector<D> dirs;
    D want;
  } cases[] = {
      {{3.0, 2.0, 1.5}, {D::bullish, D::bullish, D::slightly_bullish}, D::bullish},
      {{0.5, 0.0, -0.5}, {D::slightly_bullish, D::neutral, D::slightly_bearish}, D::neutral},
      {{-3.0, 1.0, 1.0}, {D::bearish, D::slightly_bullish, D::slightly_bullish}, D::slightly_bearish},
      {{-3.0, 1.0, 1.0}, {D::bearish, D::bullish, D::slightly_bullish}, D::neutral},
      {{1.0, 1.0, 1.0}, {D::slightly_bullish, D::slightly_bullish, D::slightly_bullish}, D::slightly_bullish},
      {{-7.0, 0.0, 0.0}, {D::bearish, D::neutral, D::neutral}, D::bearish},
  };
  for (const auto& c : cases) {
    double mean = 0;
    for (double s : c.scores) mean += s / 3.0;
    SCOPED_TRACE(mean);
    EXPECT_EQ(overall_session_direction(mean, c.dirs), c.want);
  }
  EXPECT_EQ(base::round_half_even((3.0 + 2.0 + 1.5) / 3.0, 2), 2.17);
  EXPECT_EQ(base::round_half_even((-3.0 + 1.0 + 1.0) / 3.0, 2), -0.33);
}

TEST(SessionDirection, RegimeOverride) {
  RegimeClassification weak;
  weak.regime = Regime::weak_trend;
  weak.confidence = 0.75;
  weak.flags = {"trend_test", "direction=bullish", "adx=31.0", "direction=bearish"};
  const RegimeOverride o = apply_regime_override(MarketDirection::slightly_bullish, weak);
  EXPECT_EQ(o.direction, MarketDirection::bearish);
  EXPECT_EQ(o.reason, "regime=WEAK_TREND(conf=75%) overrides session_aggregate=SLIGHTLY_BULLISH");
  // A full direction of the sessions stands.
  const RegimeOverride full = apply_regime_override(MarketDirection::bullish, weak);
  EXPECT_EQ(full.direction, MarketDirection::bullish);
  EXPECT_EQ(full.reason, "");
  // Too unsure to override.
  weak.confidence = 0.69;
  EXPECT_EQ(apply_regime_override(MarketDirection::neutral, weak).direction, MarketDirection::neutral);

  RegimeClassification fake;
  fake.regime = Regime::fake_trend;
  fake.confidence = 0.5;
  const RegimeOverride forced = apply_regime_override(MarketDirection::bullish, fake);
  EXPECT_EQ(forced.direction, MarketDirection::neutral);
  EXPECT_EQ(forced.reason, "regime=FAKE_TREND forces NEUTRAL");
}

Json reading(const std::string& overall, const std::string& current, double rsi, const std::string& mode,
             bool blocked = false, double risk = 1.0) {
  Json profile{{"mode", mode},
               {"block_new_positions", blocked},
               {"confidence_penalty", 0.0},
               {"risk_multiplier", risk},
               {"entry_style", mode == "NORMAL" ? "MARKET" : "LIMIT"}};
  return Json{{"overall_direction", overall},
              {"overall_score", 2.5},
              {"current_session", "ASIA"},
              {"current_session_profile", profile},
              {"current_analysis",
               Json{{"direction", current}, {"rsi", rsi}, {"ema_bias", "BULLISH"}, {"adx", 20.0},
                    {"session_profile", profile}}},
              {"regime", "UNKNOWN"}};
}

TEST(SessionDirection, Recommendation) {
  struct Case {
    const char* name;
    Json analysis;
    const char* rec;
    double bonus;
    const char* reason;
  } cases[] = {
      {"resonance", reading("BULLISH", "BULLISH", 55.0, "NORMAL"), "PREFER_LONG", 0.05, "多时段共振看涨"},
      {"overbought", reading("BULLISH", "BULLISH", 72.0, "NORMAL"), "AVOID_LONG", -0.1, "RSI超买(72.0)，不追多"},
      {"overbought in noise", reading("BULLISH", "BULLISH", 72.0, "ASIA_NOISE", true), "AVOID", -0.12,
       "ASIA_NOISE：ASIA_NOISE模式，禁止新开仓"},
      {"defensive", reading("SLIGHTLY_BULLISH", "BULLISH", 55.0, "ASIA_DEFENSIVE"), "CAUTIOUS", -0.04,
       "ASIA_DEFENSIVE：波动不足但未失真，只允许轻仓防守"},
      {"oversold short", reading("BEARISH", "BEARISH", 25.0, "NORMAL"), "AVOID_SHORT", -0.1,
       "RSI超卖(25.0)，不追空"},
      {"conflict", reading("SLIGHTLY_BULLISH", "BEARISH", 50.0, "NORMAL"), "LONG_WITH_CAUTION", 0.0,
       "轻微看涨，控制仓位"},
      {"asia trend follows", reading("NEUTRAL", "BEARISH", 50.0, "ASIA_TREND"), "SHORT_WITH_CAUTION", 0.01,
       "ASIA_TREND：亚盘顺向结构成立，可轻仓限价跟随"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json r = session_strategy_recommendation(c.analysis);
    EXPECT_EQ(r["recommendation"], c.rec);
    EXPECT_DOUBLE_EQ(r["conf_bonus"].get<double>(), c.bonus);
    EXPECT_EQ(r["reason"], c.reason);
  }
  const Json r = session_strategy_recommendation(reading("BULLISH", "BULLISH", 55.0, "NORMAL"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"recommendation", "reason", "conf_bonus", "overall_direction",
                                            "current_direction", "score", "rsi", "ema_bias", "session_mode",
                                            "session_profile", "risk_multiplier", "entry_style"}));
  // An error reading holds; a record without a direction is refused.
  EXPECT_EQ(session_strategy_recommendation(Json{{"error", "x"}, {"sessions", Json::object()}}),
            (Json{{"action", "HOLD"}, {"reason", "x"}}));
  EXPECT_THROW(session_strategy_recommendation(Json{{"sessions", Json::object()}}), SessionAnalysisError);
  // Fields of the wrong type read as their defaults.
  Json odd = reading("BULLISH", "BULLISH", 55.0, "ASIA_NOISE");
  odd["current_analysis"]["session_profile"]["block_new_positions"] = "yes";
  odd["current_analysis"]["rsi"] = "high";
  const Json r2 = session_strategy_recommendation(odd);
  EXPECT_EQ(r2["recommendation"], "PREFER_LONG");
  EXPECT_EQ(r2["rsi"], 50.0);
  EXPECT_EQ(market_structure_from(odd)["execution_advice"], "ALLOW_FOLLOW");
}

TEST(SessionDirection, StructureRecord) {
  const Json s = market_structure_from(reading("SLIGHTLY_BULLISH", "BULLISH", 50.0, "ASIA_DEFENSIVE", false, 0.55));
  EXPECT_EQ(s["dominant_direction"], "BULLISH");
  EXPECT_EQ(s["execution_advice"], "REDUCE_ONLY");
  EXPECT_EQ(s["buy_multiplier"], 0.55);
  EXPECT_EQ(s["sell_multiplier"], 0.33);
  EXPECT_EQ(s["entry_timing_hint"], "LIMIT_ONLY");
  EXPECT_EQ(s["market_structure"], "RANGING");  // UNKNOWN regime: from ADX 20
  EXPECT_EQ(s["regime_subtype"], "ASIA_ASIA_DEFENSIVE");
  EXPECT_EQ(s["structural_side"], "BUY");
  EXPECT_EQ(s["counter_trend_risk"], "LOW");
  EXPECT_EQ(s["reason"], "session:ASIA structure:RANGING direction:BULLISH advice:REDUCE_ONLY");
  EXPECT_FALSE(s.contains("valid_until"));

  const Json noise = market_structure_from(reading("BEARISH", "BULLISH", 80.0, "ASIA_NOISE", true, 0.35));
  EXPECT_EQ(noise["dominant_direction"], "MIXED");
  EXPECT_EQ(noise["execution_advice"], "AVOID");
  EXPECT_EQ(noise["entry_timing_hint"], "AVOID");
  EXPECT_EQ(noise["buy_multiplier"], 0.28);
  EXPECT_EQ(noise["structural_side"], "");
  EXPECT_EQ(noise["continuation_bias"], "NEUTRAL");
  EXPECT_EQ(noise["counter_trend_risk"], "HIGH");

  EXPECT_EQ(market_structure_from(Json{{"error", "x"}}), Json::object());
  EXPECT_EQ(market_structure_from(Json{{"overall_direction", "NEUTRAL"}, {"current_analysis", Json::object()}})
                .is_object(),
            true);
  EXPECT_EQ(market_structure_from(Json{{"overall_direction", "NEUTRAL"}, {"current_analysis", 3}}), Json::object());
}

TEST_F(SessionReading, MissingQuoteReadsTheLastClose) {
  SessionInputs in;
  in.bars = rising_bars(5, kWednesdayAfternoon);
  in.bars.back()["close"] = 2000.0;
  const Json a = session_analysis_from(in);
  EXPECT_EQ(a["bid"], 2000.0);
  EXPECT_NEAR(a["ask"].get<double>(), 2000.2, 1e-9);
  EXPECT_EQ(a["spread"], 20.0);
  // Five bars: no session has an analysis; every one is a placeholder.
  EXPECT_EQ(a["current_session"], "LONDON_NY_OVERLAP");
  EXPECT_EQ(a["all_sessions"].size(), 8u);
  EXPECT_EQ(a["all_sessions"]["LONDON_NY_OVERLAP"],
            (Json{{"session", "LONDON_NY_OVERLAP"}, {"name", "欧美重叠"}, {"direction", "NEUTRAL"}, {"score", 0.0},
                  {"bar_count", 0}, {"is_active", true}, {"data_quality", "insufficient"}}));
  EXPECT_EQ(a["current_analysis"], Json::object());
  EXPECT_EQ(a["overall_direction"], "NEUTRAL");
  EXPECT_EQ(a["session_count"], (Json{{"bullish", 0}, {"neutral", 3}, {"bearish", 0}}));

  // A last close that is not a price: both zero.
  in.bars.back()["close"] = "n/a";
  const Json z = session_analysis_from(in);
  EXPECT_EQ(z["bid"], 0.0);
  EXPECT_EQ(z["ask"], 0.0);
}

// The scoring kept from the reading before serves only the very same bars:
// one changed bar gives its own reading, and the first bars theirs again.
TEST_F(SessionReading, EachBarListGetsItsOwnReading) {
  SessionInputs first;
  first.quote = std::make_pair(2100.10, 2100.35);
  first.bars = rising_bars(200, kWednesdayAfternoon);
  SessionInputs moved = first;
  moved.bars.back()["close"] = moved.bars.back()["close"].get<double>() + 7.5;
  moved.bars.back()["high"] = moved.bars.back()["close"].get<double>() + 1.0;
  const Json a = session_analysis_from(first);
  const Json b = session_analysis_from(moved);
  EXPECT_NE(b["current_analysis"], a["current_analysis"]);
  EXPECT_EQ(session_analysis_from(first), a);
  EXPECT_EQ(session_analysis_from(moved), b);
  // The same bars handed over already typed read the same, with the quote
  // and (without one) from their last close.
  for (const SessionInputs* in : {&first, &moved}) {
    for (const bool quoted : {true, false}) {
      SessionInputs as_maps = *in;
      if (!quoted) as_maps.quote.reset();
      SessionInputs typed = as_maps;
      typed.bars = Json::array();
      typed.usable_bars = usable_session_bars(as_maps.bars);
      EXPECT_EQ(session_analysis_from(typed).dump(), session_analysis_from(as_maps).dump());
    }
  }
}

// The scoring is reused for the very same bars, current session and
// interpreter subtype, and made afresh when any one of them differs.
TEST_F(SessionReading, ScoringReusedOnlyForTheSameInputs) {
  SessionInputs base_in;
  base_in.quote = std::make_pair(2100.10, 2100.35);
  base_in.bars = rising_bars(200, kWednesdayAfternoon);
  core::Blackboard& board = core::global_blackboard();
  board.update("Market_Interpreter", "regime_subtype", "BREAKOUT_PENDING");

  const Json first = session_analysis_from(base_in);
  std::uint64_t runs = session_scorings();
  EXPECT_EQ(session_analysis_from(base_in), first);
  EXPECT_EQ(session_scorings(), runs) << "the same inputs are scored once";
  EXPECT_EQ(first["regime_detail"]["llm_subtype"], "BREAKOUT_PENDING");

  struct Case {
    const char* what;
    std::function<void(SessionInputs&)> change;
  } cases[] = {
      {"last close", [](SessionInputs& in) { in.bars.back()["close"] = in.bars.back()["close"].get<double>() + 0.01; }},
      {"first bar's tick volume", [](SessionInputs& in) { in.bars.front()["tick_volume"] = 999; }},
      {"a bar's time", [](SessionInputs& in) { in.bars[100]["time"] = in.bars[100]["time"].get<double>() + 1.0; }},
      {"a bar's low", [](SessionInputs& in) { in.bars[7]["low"] = in.bars[7]["low"].get<double>() - 0.25; }},
      {"one bar fewer", [](SessionInputs& in) { in.bars.erase(0); }},
      {"a missing open", [](SessionInputs& in) { in.bars[3].erase("open"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionInputs changed = base_in;
    c.change(changed);
    (void)session_analysis_from(base_in);
    runs = session_scorings();
    const Json reading = session_analysis_from(changed);
    EXPECT_EQ(session_scorings(), runs + 1) << "changed bars are scored afresh";
    EXPECT_EQ(session_analysis_from(changed), reading);
    EXPECT_EQ(session_scorings(), runs + 1);
    EXPECT_EQ(session_analysis_from(base_in), first);
    EXPECT_EQ(session_scorings(), runs + 2);
  }

  // A subtype the interpreter publishes later is in the next reading.
  (void)session_analysis_from(base_in);
  runs = session_scorings();
  board.update("Market_Interpreter", "regime_subtype", "RANGE_MEAN_REVERT");
  const Json republished = session_analysis_from(base_in);
  EXPECT_EQ(session_scorings(), runs + 1);
  EXPECT_EQ(republished["regime_detail"]["llm_subtype"], "RANGE_MEAN_REVERT");

  // Another current session on the clock.
  runs = session_scorings();
  clock.clock().advance(8 * 3600.0);
  const Json later = session_analysis_from(base_in);
  EXPECT_EQ(session_scorings(), runs + 1);
  EXPECT_NE(later["current_session"], first["current_session"]);
  EXPECT_EQ(later["current_analysis"]["session"], later["current_session"]);
}

// Every session's record in a reading is the session's own analysis of the
// reading's bars under the learning store's thresholds of the moment,
// whatever readings came before it: a moved forming bar, a bar moved inside
// one session only, and a threshold the store calibrated with the very same
// bars each show in the next reading.
// Every session's record of `reading` is the session's own analysis of the
// bars of `in`, field for field and in the same order.
void expect_fresh(const Json& reading, const SessionInputs& in, const char* what) {
  SCOPED_TRACE(what);
  const indicators::Bars bars = usable_session_bars(in.bars);
  for (const SessionInfo& info : session_table()) {
    SCOPED_TRACE(std::string(info.key));
    const std::optional<SessionScore> fresh = analyze_session(bars, *session_key_from_text(info.key));
    const Json& record = reading.at("all_sessions").at(std::string(info.key));
    if (!fresh) {
      EXPECT_EQ(record.at("data_quality"), "insufficient");
      continue;
    }
    Json want = fresh->to_json();
    const Json bias = get_session_bias(info.key);
    want["hist_bias"] = bias["bias"];
    want["hist_note"] = bias["note"];
    want["is_active"] = record.value("is_active", Json());
    // Field for field and in the same order: the record as it is written.
    EXPECT_EQ(record.dump(), want.dump());
  }
}

TEST_F(SessionReading, EverySessionRecordFollowsItsBarsAndThresholds) {
  SessionInputs in;
  in.quote = std::make_pair(2100.10, 2100.35);
  in.bars = rising_bars(200, kWednesdayAfternoon);
  const Json first = session_analysis_from(in);
  expect_fresh(first, in, "first bars");

  SessionInputs moved = in;
  moved.bars.back()["close"] = moved.bars.back()["close"].get<double>() - 9.0;
  moved.bars.back()["low"] = moved.bars.back()["close"].get<double>() - 1.0;
  expect_fresh(session_analysis_from(moved), moved, "forming bar moved");

  // 00:xx UTC: a bar of the Asian session alone.
  SessionInputs asian = in;
  Json& night = asian.bars[20];
  ASSERT_TRUE(bar_in_session(night["time"].get<double>(), SessionKey::asia));
  night["close"] = night["close"].get<double>() + 6.0;
  night["high"] = night["close"].get<double>() + 1.0;
  const Json asian_reading = session_analysis_from(asian);
  expect_fresh(asian_reading, asian, "an Asian bar moved");
  EXPECT_NE(asian_reading["all_sessions"]["ASIA"], first["all_sessions"]["ASIA"]);
  EXPECT_EQ(session_analysis_from(in), first);

  // A morning of Asian bars only: every other session reads the last bars of
  // the series, one window for sessions of other ADX multipliers and
  // profiles; then the forming bar moves.
  SessionInputs morning;
  morning.quote = in.quote;
  morning.bars = rising_bars(60, 1799215200.0, 2050.0, -0.4);  // 2027-01-06 06:00 UTC
  expect_fresh(session_analysis_from(morning), morning, "only Asian bars");
  morning.bars.back()["close"] = morning.bars.back()["close"].get<double>() + 12.0;
  morning.bars.back()["high"] = morning.bars.back()["close"].get<double>() + 1.0;
  expect_fresh(session_analysis_from(morning), morning, "only Asian bars, forming bar moved");

  // The store calibrates: nothing makes a trend, every weak point is noise.
  struct Calibrated : core::LearningStore {
    std::optional<long long> record_regime_transition(std::string_view, std::string_view, double) override {
      return std::nullopt;
    }
    std::optional<double> get_threshold(std::string_view name) override {
      if (name == "noise_weight_threshold") return 0.0;
      if (name == "asia_trend_min_score") return 1000.0;
      return threshold_starting_value(name);
    }
  };
  {
    core::LearningStoreGuard guard(std::make_shared<Calibrated>());
    const Json calibrated = session_analysis_from(in);
    expect_fresh(calibrated, in, "thresholds calibrated");
    EXPECT_EQ(calibrated["all_sessions"]["ASIA"]["session_profile"]["mode"], "ASIA_NOISE");
    EXPECT_NE(first["all_sessions"]["ASIA"]["session_profile"]["mode"], "ASIA_NOISE");
  }
  EXPECT_EQ(session_analysis_from(in), first) << "the store's own thresholds again";
}

// What the reading keeps from one tick to the next (where each session's
// window lies, the scores of windows no bar of which moved) never outlives
// its bars: through ticks that each change one thing, each session's record
// is the session's own fresh analysis of the tick's bars, and the typed bars
// give the very same reading.
TEST_F(SessionReading, NothingKeptOutlivesTheBarsItWasMadeFrom) {
  const Json first = rising_bars(200, kWednesdayAfternoon);
  const auto bar_at = [](Json& bars, std::size_t i) -> Json& { return bars[i]; };
  struct Tick {
    const char* what;
    std::function<void(Json&)> change;
    std::string symbol = "";
  };
  const std::vector<Tick> ticks{
      {"first bars", [](Json&) {}},
      {"the forming bar moves", [](Json& b) { b.back()["close"] = b.back()["close"].get<double>() - 7.5; }},
      {"it moves back", [&](Json& b) { b.back() = first.back(); }},
      {"a closed bar of the current session changes",
       [&](Json& b) { bar_at(b, 190)["close"] = bar_at(b, 190)["close"].get<double>() + 4.0; }},
      {"a closed Asian bar changes", [&](Json& b) { bar_at(b, 20)["low"] = bar_at(b, 20)["low"].get<double>() - 3.0; }},
      {"a new bar, the oldest dropped",
       [](Json& b) {
         Json next = b.back();
         next["time"] = next["time"].get<double>() + 300.0;
         next["close"] = next["close"].get<double>() + 1.0;
         b.erase(b.begin());
         b.push_back(next);
       }},
      {"a new bar, none dropped",
       [](Json& b) {
         Json next = b.back();
         next["time"] = next["time"].get<double>() + 300.0;
         b.push_back(next);
       }},
      {"a closed bar's time moves from a London hour to an Asian one",
       [&](Json& b) {
         ASSERT_TRUE(bar_in_session(bar_at(b, 150)["time"].get<double>(), SessionKey::london));
         bar_at(b, 150)["time"] = bar_at(b, 150)["time"].get<double>() - 4 * 3600.0;
         ASSERT_FALSE(bar_in_session(bar_at(b, 150)["time"].get<double>(), SessionKey::london));
       }},
      {"a bar's time is no number", [&](Json& b) { bar_at(b, 60)["time"] = "later"; }},
      {"the oldest bar is gone", [](Json& b) { b.erase(b.begin()); }},
      {"another symbol reads the same bars", [](Json&) {}, "EURUSD"},
      {"a symbol without sessions", [](Json&) {}, "BTCUSD"},
      {"the first bars again", [&](Json& b) { b = first; }},
      {"twelve bars only", [&](Json& b) { b = rising_bars(12, kWednesdayAfternoon); }},
      {"the first bars once more", [&](Json& b) { b = first; }},
  };
  SessionInputs in;
  in.quote = std::make_pair(2100.10, 2100.35);
  in.bars = first;
  for (const Tick& tick : ticks) {
    SCOPED_TRACE(tick.what);
    tick.change(in.bars);
    const Json reading = session_analysis_from(in, tick.symbol);
    if (get_current_session(tick.symbol) == SessionKey::crypto_24_7) {
      EXPECT_FALSE(reading.contains("all_sessions"));
      continue;
    }
    expect_fresh(reading, in, tick.what);
    // The same bars with the typed road: the same reading but its timestamp.
    SessionInputs typed;
    typed.quote = in.quote;
    typed.usable_bars = usable_session_bars(in.bars);
    Json again = session_analysis_from(typed, tick.symbol);
    again["timestamp"] = reading["timestamp"];
    EXPECT_EQ(again.dump(), reading.dump());
    EXPECT_EQ(reading["bars_used"], typed.usable_bars->size());
  }
}

TEST_F(SessionReading, ShortFormsAndTheFullRecord) {
  EXPECT_EQ(session_analysis_from(SessionInputs{}),
            (Json{{"error", "无法获取实时报价且无历史K线"}, {"sessions", Json::object()}}));
  const Json crypto = session_analysis_from(SessionInputs{}, "BTCUSD");
  EXPECT_EQ(crypto["current_session"], "CRYPTO_24_7");
  EXPECT_EQ(crypto["overall_direction"], "NEUTRAL");
  EXPECT_EQ(session_strategy_recommendation(crypto)["recommendation"], "CAUTIOUS");

  SessionInputs in;
  in.quote = std::make_pair(2100.10, 2100.35);
  in.bars = rising_bars(200, kWednesdayAfternoon);
  in.macro_correlation = Json{{"source", "correlation_engine"}};
  const Json a = session_analysis_from(in);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "bid", "ask", "spread", "current_session",
                                            "current_session_name", "overall_direction", "overall_score",
                                            "regime_aware_direction", "regime_override_reason", "session_count",
                                            "confidence_adj_for_signal", "current_session_profile",
                                            "current_analysis", "all_sessions", "bars_used", "macro_correlation",
                                            "regime", "regime_detail"}));
  std::vector<std::string> sessions;
  for (const auto& [k, v] : a["all_sessions"].items()) sessions.push_back(k);
  std::vector<std::string> table;
  for (const SessionInfo& info : session_table()) table.emplace_back(info.key);
  EXPECT_EQ(sessions, table);
  EXPECT_EQ(a["session_count"].dump(), R"({"bullish":)" + std::to_string(a["session_count"]["bullish"].get<int>()) +
                                           R"(,"neutral":)" + std::to_string(a["session_count"]["neutral"].get<int>()) +
                                           R"(,"bearish":)" + std::to_string(a["session_count"]["bearish"].get<int>()) + "}");
  EXPECT_EQ(a["timestamp"], "2027-01-06T14:30:00Z");
  EXPECT_EQ(a["spread"], 25.0);
  EXPECT_EQ(a["bars_used"], 200);
  EXPECT_EQ(a["current_session_name"], "欧美重叠");
  EXPECT_EQ(a["macro_correlation"]["source"], "correlation_engine");
  const Json& cur = a["current_analysis"];
  ASSERT_TRUE(cur.is_object());
  EXPECT_EQ(cur["session"], "LONDON_NY_OVERLAP");
  EXPECT_EQ(cur["is_active"], true);
  EXPECT_EQ(cur["hist_bias"], "BULLISH");
  EXPECT_EQ(cur["hist_note"], "最重要时段，趋势最强");
  EXPECT_EQ(a["all_sessions"]["ASIA"]["is_active"], false);
  EXPECT_EQ(a["all_sessions"]["ASIA"]["bar_count"], 120);  // 22:00 to 08:00 of the window
  EXPECT_EQ(a["confidence_adj_for_signal"], base::round_half_even(cur["confidence_adj"].get<double>(), 3));
  EXPECT_EQ(a["regime"], a["regime_detail"]["regime"]);
  // Steadily rising closes read bullish in the current session.
  EXPECT_EQ(cur["ema_bias"], "BULLISH");
}

TEST_F(SessionReading, InstalledServicesGiveTheRealReading) {
  struct Source : BarSource {
    Json read_bars_from_ea(int, double, std::string_view, std::string_view) override {
      return rising_bars(200, kWednesdayAfternoon);
    }
  };
  // No quote can be had here: the public quote's address is closed.
  testing::write_file(app.app_dir() / "app_config.json", R"({"public_quote_base_url": "http://127.0.0.1:9"})");
  BarSourceGuard bars(std::make_shared<Source>());
  auto prev = set_context_services(std::make_shared<SessionContextServices>());
  const Json crypto = analyze_all_sessions("ETHUSD");
  EXPECT_EQ(crypto["current_session"], "CRYPTO_24_7");
  EXPECT_FALSE(crypto.contains("all_sessions"));
  const Json a = analyze_all_sessions();
  const Json rec = get_strategy_recommendation(a);
  const Json structure = export_market_structure();
  set_context_services(prev);
  EXPECT_EQ(a["bars_used"], 200);
  EXPECT_EQ(a["bid"], a["current_analysis"]["current_price"]);
  EXPECT_TRUE(rec.contains("recommendation"));
  EXPECT_EQ(structure["current_session"], "LONDON_NY_OVERLAP");

  const std::string report = session_report_text(a, rec);
  EXPECT_EQ(report.rfind("=== 多时段市场分析 ===\n", 0), 0u);
  EXPECT_NE(report.find("[LONDON_NY_OVERLAP]"), std::string::npos);
  // The active session, and only it, carries the marker.
  const auto marker = report.find("◀");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(report.find("◀", marker + 1), std::string::npos);
  const auto line_start = report.rfind('\n', marker);
  EXPECT_NE(report.substr(line_start, marker - line_start).find("LONDON_NY_OVERLAP"), std::string::npos);
}

// One reading per tick: the forming bar moves at every read of the bars (as
// it does with the moving quote), yet inside a tick every reader (the exit
// pass, the structure export, the entry guard) gets the first reading, made
// from one read of the bars and one scoring; outside a tick each read is
// its own.
TEST_F(SessionReading, ATickReadsTheBarsOnceWhateverMovesBetweenItsReaders) {
  struct MovingSource : BarSource {
    int reads = 0;
    Json read_bars_from_ea(int, double, std::string_view, std::string_view) override {
      Json bars = rising_bars(200, kWednesdayAfternoon);
      bars.back()["close"] = bars.back()["close"].get<double>() + 0.25 * ++reads;
      bars.back()["high"] = bars.back()["close"].get<double>() + 1.0;
      return bars;
    }
  };
  testing::write_file(app.app_dir() / "app_config.json", R"({"public_quote_base_url": "http://127.0.0.1:9"})");
  auto source = std::make_shared<MovingSource>();
  BarSourceGuard bars(source);
  auto prev = set_context_services(std::make_shared<SessionContextServices>());
  const auto readers = [] {
    return std::vector<Json>{analyze_all_sessions(), export_market_structure(), analyze_all_sessions(""),
                             get_strategy_recommendation(analyze_all_sessions())};
  };

  const std::uint64_t scorings = session_scorings();
  std::vector<Json> in_tick;
  {
    SessionReadingTick tick;
    in_tick = readers();
    {
      SessionReadingTick nested;  // a scope inside the tick is the tick
      EXPECT_EQ(analyze_all_sessions(), in_tick[0]);
    }
    EXPECT_EQ(analyze_all_sessions(), in_tick[0]);
    // A reader that only looks at the reading shares the tick's one.
    const std::shared_ptr<const Json> shared = context_services().shared_session_analysis("");
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, in_tick[0]);
    EXPECT_EQ(read_session_analysis_shared(""), shared);
    EXPECT_EQ(analyze_all_sessions("XAUUSD")["bars_used"], 200);  // another symbol: the tick's bars again
  }
  EXPECT_EQ(source->reads, 1);
  EXPECT_EQ(session_scorings(), scorings + 1);
  EXPECT_EQ(in_tick[2], in_tick[0]);
  EXPECT_EQ(in_tick[1], market_structure_from(in_tick[0]));
  EXPECT_EQ(in_tick[3], get_strategy_recommendation(in_tick[0]));

  // The next tick reads the bars again; outside a tick every read is fresh.
  {
    SessionReadingTick tick;
    const Json next = analyze_all_sessions();
    EXPECT_NE(next["current_analysis"], in_tick[0]["current_analysis"]);
  }
  EXPECT_EQ(source->reads, 2);
  readers();
  EXPECT_EQ(source->reads, 6);
  // Outside a tick a shared reading is a fresh one too.
  const std::shared_ptr<const Json> fresh = read_session_analysis_shared("");
  EXPECT_EQ(source->reads, 7);
  EXPECT_NE(read_session_analysis_shared(""), fresh);
  set_context_services(prev);
}

// The technical direction of a reading: its overall direction named as the
// reading names it, the side it points to, and the trend record the status
// shows; a reading without a direction is no reading.
TEST_F(SessionReading, TheTechnicalDirectionOfAReading) {
  struct Case {
    Json overall, score;
    const char* label;
    const char* side;
    double score_read;
  } cases[] = {
      {"BULLISH", 2.4, "BULLISH", "LONG", 2.4},
      {" slightly_bullish ", "0.9", "SLIGHTLY_BULLISH", "LONG", 0.9},
      {"SLIGHTLY_BEARISH", -1.1, "SLIGHTLY_BEARISH", "SHORT", -1.1},
      {"BEARISH", nullptr, "BEARISH", "SHORT", 0.0},
      {"NEUTRAL", "n/a", "NEUTRAL", "NEUTRAL", 0.0},
      {"SIDEWAYS", 0.2, "SIDEWAYS", "NEUTRAL", 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overall.dump());
    const Json reading{{"current_session", "LONDON_NY_OVERLAP"}, {"overall_direction", c.overall},
                       {"overall_score", c.score}, {"regime_aware_direction", "NEUTRAL"}, {"bars_used", 200}};
    const TechnicalDirection t = technical_direction(reading);
    EXPECT_EQ(t.label, c.label);
    EXPECT_EQ(t.side, c.side);
    EXPECT_DOUBLE_EQ(t.score, c.score_read);
    const auto [side, record] = technical_trend_of(reading);
    EXPECT_EQ(side, c.side);
    EXPECT_EQ(record["direction"], c.side);
    EXPECT_EQ(record["label"], c.label);
    EXPECT_EQ(record["engine"], "session_analysis");
    EXPECT_EQ(record["bars_used"], 200);
    EXPECT_EQ(record["updated_ts"], static_cast<double>(kWednesdayAfternoon));
  }
  // The reading of real bars gives the record its session.
  SessionInputs in;
  in.bars = rising_bars(200, kWednesdayAfternoon);
  const auto [real_side, real_record] = technical_trend_of(session_analysis_from(in));
  EXPECT_EQ(real_record["current_session"], "LONDON_NY_OVERLAP");
  EXPECT_EQ(real_record["label"], session_analysis_from(in)["overall_direction"]);
  EXPECT_EQ(real_side, technical_direction(session_analysis_from(in)).side);

  for (const Json& none : {session_analysis_from(SessionInputs{}), Json{{"overall_score", 1.0}}, Json("text")}) {
    SCOPED_TRACE(none.dump());
    const auto [none_side, none_record] = technical_trend_of(none);
    EXPECT_EQ(none_side, "NEUTRAL");
    EXPECT_EQ(none_record["reason"], "no_session_reading");
    EXPECT_EQ(none_record["probability"], 0.5);
    EXPECT_EQ(technical_direction(none).side, "NEUTRAL");
  }
  EXPECT_EQ(technical_trend_of(session_analysis_from(SessionInputs{})).second["error"], "无法获取实时报价且无历史K线");
}

// Bars that swing around a drift: the regime and the ADX depend on every
// bar, so a classification that read its session otherwise would show it.
Json swinging_bars(std::size_t n, double end_time, double drift, double swing) {
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    const double c = 2000.0 + drift * x + swing * std::sin(x / 7.0) + 0.3 * std::sin(x * 1.7);
    out.push_back(Json{{"time", end_time - 300.0 * static_cast<double>(n - 1 - i)},
                       {"open", c - 0.2 * std::cos(x)},
                       {"high", c + 0.9 + 0.3 * std::sin(x * 0.9)},
                       {"low", c - 0.9 - 0.2 * std::cos(x * 1.3)},
                       {"close", c},
                       {"tick_volume", 100 + static_cast<int>(i % 7) * 13}});
  }
  return out;
}

// Every session's regime is classified with an argument the classifier
// reads exactly as the session's own key: the same ADX multiplier and, over
// every kind of window, the very same classification.
TEST_F(SessionReading, ASessionsRegimeArgumentClassifiesAsItsOwnKey) {
  EXPECT_EQ(regime_session_argument(SessionKey::new_york), "NEW_YORK");
  EXPECT_EQ(regime_session_argument(SessionKey::friday_pre_close), regime_session_argument(SessionKey::london));
  const Json windows[] = {rising_bars(200, kWednesdayAfternoon), swinging_bars(200, kWednesdayAfternoon, 0.05, 6.0),
                          swinging_bars(120, kWednesdayAfternoon, -0.4, 2.0), swinging_bars(60, kWednesdayAfternoon, 0.0, 9.0),
                          swinging_bars(30, kWednesdayAfternoon, 0.2, 1.0)};
  for (const Json& window : windows) {
    const indicators::Bars bars = usable_session_bars(window);
    SCOPED_TRACE(bars.size());
    for (const SessionInfo& info : session_table()) {
      SCOPED_TRACE(std::string(info.key));
      const SessionKey key = *session_key_from_text(info.key);
      const std::string_view argument = regime_session_argument(key);
      EXPECT_EQ(session_adx_multiplier(argument), session_adx_multiplier(info.key));
      EXPECT_EQ(classify_regime(bars, argument).to_json().dump(), classify_regime(bars, info.key).to_json().dump());
    }
  }
}

// The reading's regime is the whole series classified for the current
// session, in every session of the day and as the forming bar moves, though
// the sessions that score the whole series have classified it before.
TEST_F(SessionReading, TheReadingsRegimeIsTheSeriesClassifiedForTheCurrentSession) {
  SessionInputs in;
  in.quote = std::make_pair(2100.10, 2100.35);
  in.bars = swinging_bars(200, kWednesdayAfternoon, 0.05, 6.0);
  for (int step = 0; step < 10; ++step) {
    SCOPED_TRACE(step);
    if (step % 2 == 1) clock.clock().advance(3 * 3600.0);
    Json& forming = in.bars.back();
    forming["close"] = forming["close"].get<double>() + (step % 3 == 0 ? 2.5 : -1.5);
    forming["high"] = std::max(forming["high"].get<double>(), forming["close"].get<double>());
    forming["low"] = std::min(forming["low"].get<double>(), forming["close"].get<double>());
    const Json reading = session_analysis_from(in);
    const std::string current = reading.at("current_session").get<std::string>();
    const RegimeClassification fresh = classify_regime(usable_session_bars(in.bars), current);
    EXPECT_EQ(reading.at("regime_detail").dump(), fresh.to_json().dump());
    EXPECT_EQ(reading.at("regime"), to_text(fresh.regime));
  }
}

TEST(SessionDirection, HistoricalBias) {
  EXPECT_EQ(get_session_bias("LONDON"), (Json{{"bias", "BULLISH"}, {"note", "伦敦开盘推动方向"}}));
  EXPECT_EQ(get_session_bias("WEEKEND_CLOSED"), (Json{{"bias", "NEUTRAL"}, {"note", ""}}));
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::market
