// The Wyckoff generator and its own indicators.
#include <gtest/gtest.h>

#include <regex>

#include "indicators/indicator_variants.hpp"
#include "strategy/wyckoff_signal.hpp"
#include "generator_fixtures.hpp"

namespace pelmora::strategy {
namespace PELMORA_UNITY_ID {

using test::hlc;
using test::repeat;

// Bars inside 2298..2302 closing at 2300 on tick volume 100: ATR 4, range
// 2298 to 2302, phase "none", ADX 0.
Bars range_bars(std::size_t n = 70) { return repeat(hlc(2302, 2298, 2300, 100), n); }

// A bar four points high reaching `depth_atr` ATR (of 4) below the range
// low, closing back inside at 2299 on light volume.
Bar spring_bar(double depth_atr, double volume = 50) {
  const double low = 2298 - 4 * depth_atr;
  return hlc(low + 4, low, 2299, volume);
}

// The ADX test out of the way, to reach the candidates on a flat range.
const Json kNoAdxMinimum{{"wyckoff_adx_min", 0}};

TEST(WyckoffSignalGenerator, ShortInputHoldHasAllEightFields) {
  WyckoffSignalGenerator gen;
  const Signal s = gen.analyze(range_bars(69));
  EXPECT_EQ(s.reason(), "bars不足（需要70根以上）");
  EXPECT_EQ(base::dump_line(s.payload),
            R"({"action": "HOLD", "confidence": 0.0, "reason": "bars不足（需要70根以上）", "indicators": {}, )"
            R"("side": null, "entry": null, "sl": null, "tp": null})");
  EXPECT_EQ(s.strategy_id, "wyckoff_v1");
  EXPECT_TRUE(std::regex_match(s.trace_id, std::regex("[0-9a-f]{8}")));
  EXPECT_TRUE(std::regex_match(s.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_EQ(gen.analyze(range_bars(89), Json{{"wyckoff_lookback", 80}}).reason(), "bars不足（需要90根以上）");
}

TEST(WyckoffSignalGenerator, EarlyHolds) {
  WyckoffSignalGenerator gen;
  Signal s = gen.analyze(range_bars());
  EXPECT_EQ(s.reason(), "ADX=0.0<20（趋势极弲，Wyckoff信号不可靠）");
  EXPECT_EQ(base::dump_line(s.payload["indicators"]), R"({"adx": 0.0, "mfi": 0.0, "vol_ratio": 1.0})");

  s = gen.analyze(repeat(hlc(2300, 2300, 2300, 100), 70));
  EXPECT_EQ(s.reason(), "ATR计算异常");
  EXPECT_TRUE(s.payload["indicators"].empty());

  s = gen.analyze(range_bars(), Json{{"wyckoff_adx_min", 0}, {"wyckoff_phase_filter", "accumulation"}});
  EXPECT_EQ(s.reason(), "Wyckoff阶段=none（过滤器: accumulation）");
  EXPECT_EQ(test::keys_of(s.payload["indicators"]),
            (std::vector<std::string>{"phase", "adx", "tr_high", "tr_low", "mfi", "vol_ratio"}));
}

TEST(WyckoffSignalGenerator, RangeCoversTheBarsBeforeTheLastTen) {
  Bars bars = range_bars();
  bars[0].low = 2290;    // first bar of the range
  bars[60].high = 2350;  // first of the last ten: outside the range
  WyckoffSignalGenerator gen;
  const Json ind = gen.analyze(bars, kNoAdxMinimum).payload["indicators"];
  EXPECT_DOUBLE_EQ(ind["tr_low"].get<double>(), 2290.0);
  EXPECT_DOUBLE_EQ(ind["tr_high"].get<double>(), 2302.0);
}

TEST(WyckoffSignalGenerator, SpringAndUpThrust) {
  Bars spring = range_bars();
  spring[65] = spring_bar(0.5);
  Bars deep_then_older = range_bars();
  deep_then_older[62] = spring_bar(0.5);
  deep_then_older[65].close = 2298.6;
  deep_then_older[66] = hlc(2298.6, 2294.6, 2298.5, 50);  // 0.85 ATR: no spring
  Bars only_deep = range_bars();
  only_deep[65].close = 2298.6;
  only_deep[66] = hlc(2298.6, 2294.6, 2298.5, 50);
  Bars heavy = range_bars();
  heavy[65] = spring_bar(0.5, 150);  // heavy volume: no spring
  Bars thrust = range_bars();
  thrust[65] = hlc(2304, 2300, 2301, 50);

  struct Case {
    const char* name;
    Bars bars;
    const char* action;
    double confidence;
    const char* reason;
    Json prices;  // entry, sl, tp
  };
  const Case cases[] = {
      {"spring half an ATR deep", spring, "BUY", 0.546,
       "Wyckoff Spring 弹簧效应 | 假跌破=0.50ATR | 区间下轨=2298.00", Json{2299.0, 2294.0, 2304.0}},
      {"too deep a dip passes to an older one", deep_then_older, "BUY", 0.546,
       "Wyckoff Spring 弹簧效应 | 假跌破=0.50ATR | 区间下轨=2298.00", Json{2299.0, 2294.0, 2304.0}},
      {"only a too deep dip", only_deep, "HOLD", 0.0, "无弹簧/假突破结构", Json{nullptr, nullptr, nullptr}},
      {"dip on heavy volume", heavy, "HOLD", 0.0, "无弹簧/假突破结构", Json{nullptr, nullptr, nullptr}},
      {"up-thrust half an ATR high", thrust, "SELL", 0.546,
       "Wyckoff Up-Thrust 假突破 | 假突破=0.50ATR | 区间上轨=2302.00", Json{2301.0, 2306.0, 2296.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WyckoffSignalGenerator gen;
    const Signal s = gen.analyze(c.bars, kNoAdxMinimum);
    EXPECT_EQ(s.action(), c.action);
    EXPECT_DOUBLE_EQ(s.confidence(), c.confidence);
    EXPECT_EQ(s.reason(), c.reason);
    EXPECT_EQ(s.payload["side"], c.action == std::string("HOLD") ? Json(nullptr) : Json(c.action));
    EXPECT_EQ(base::dump_line(Json{s.payload["entry"], s.payload["sl"], s.payload["tp"]}), base::dump_line(c.prices));
  }
}

// The last bar closes above the range high from a close inside it.
Bars breakout(double volume) {
  Bars bars = range_bars();
  bars.back() = hlc(2304, 2300, 2304, volume);
  return bars;
}

TEST(WyckoffSignalGenerator, SignOfStrengthAndWeakness) {
  WyckoffSignalGenerator gen;
  Signal s = gen.analyze(breakout(150), kNoAdxMinimum);
  EXPECT_EQ(s.action(), "BUY");
  EXPECT_EQ(s.reason(), "Wyckoff SOS 强势信号 | 向上突破区间 | 区间=2298.00~2302.00 | 成交量×1.5");
  EXPECT_DOUBLE_EQ(s.confidence(), 0.6006);  // just under 0.77 x 0.78
  EXPECT_EQ(base::dump_line(Json{s.payload["entry"], s.payload["sl"], s.payload["tp"]}), "[2304.0, 2300.0, 2308.47]");

  s = gen.analyze(breakout(300), kNoAdxMinimum);
  EXPECT_DOUBLE_EQ(s.confidence(), 0.6864);  // the 0.88 cap x 0.78

  s = gen.analyze(breakout(100), kNoAdxMinimum);  // no volume rise
  EXPECT_EQ(s.action(), "HOLD");

  Bars down = range_bars();
  down.back() = hlc(2300, 2296, 2296, 150);
  s = gen.analyze(down, kNoAdxMinimum);
  EXPECT_EQ(s.action(), "SELL");
  EXPECT_EQ(s.reason(), "Wyckoff SOW 弲势信号 | 向下突破区间 | 区间=2298.00~2302.00 | 成交量×1.5");
}

TEST(WyckoffSignalGenerator, MostConfidentCandidateWins) {
  // With a volume threshold of 0.5 a breakout on 0.8 times the mean volume
  // scores 0.72 - 0.02 = 0.70, as much as a spring half an ATR deep. The
  // spring bar (volume 10) makes the breakout's mean 95.5; on volume
  // 76.401273721407 both candidates compute 0.70000124996875079 bit for bit;
  // on 76.4012737214071 the breakout is one ulp ahead.
  struct Case {
    const char* name;
    double spring_depth;
    double spring_volume;
    double breakout_volume;
    double vol_threshold;
    const char* reason_start;
  };
  const Case cases[] = {
      {"shallow spring 0.74 over breakout 0.72", 0.1, 50, 101, 1.0, "Wyckoff Spring"},
      {"breakout 0.77 over spring 0.70", 0.5, 50, 150, 1.0, "Wyckoff SOS"},
      {"spring 0.70 ties breakout 0.70: the earlier stays", 0.5, 10, 76.401273721407, 0.5, "Wyckoff Spring"},
      {"breakout one ulp above the spring", 0.5, 10, 76.4012737214071, 0.5, "Wyckoff SOS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bars bars = breakout(c.breakout_volume);
    bars[63] = spring_bar(c.spring_depth, c.spring_volume);
    WyckoffSignalGenerator gen;
    const Signal s = gen.analyze(bars, Json{{"wyckoff_adx_min", 0}, {"wyckoff_vol_threshold", c.vol_threshold}});
    EXPECT_EQ(s.reason().rfind(c.reason_start, 0), 0u) << s.reason();
  }
}

TEST(WyckoffSignalGenerator, MoneyFlowInAccumulation) {
  // A range 2290..2300 whose later half trades near its top on more volume
  // (accumulation); over the last 14 bars the typical price rises once, on a
  // volume that makes the money-flow index 10.
  Bars bars = repeat(hlc(2294, 2290, 2292, 100), 30);
  for (int i = 30; i < 70; ++i) bars.push_back(hlc(2300, 2296, 2298, i < 60 ? 120 : 100));
  bars[62] = hlc(2300, 2297, 2299);
  const double typical = (2300.0 + 2297.0 + 2299.0) / 3.0;
  double other_volume = 0.0;
  for (int i = 56; i < 70; ++i) other_volume += i == 62 ? 0.0 : *bars[i].tick_volume;
  bars[62].tick_volume = 2298.0 * other_volume / (9.0 * typical);
  ASSERT_NEAR(wyckoff_mfi(bars), 10.0, 1e-9);

  WyckoffSignalGenerator gen;
  const Signal s = gen.analyze(bars, kNoAdxMinimum);
  EXPECT_EQ(s.action(), "BUY");
  EXPECT_EQ(s.reason(), "MFI超卖=10 | 吸筹区间 | 低吸机会");
  EXPECT_DOUBLE_EQ(s.confidence(), 0.5655);  // (0.65 + 0.075) x 0.78
  EXPECT_EQ(s.payload["indicators"]["wyckoff_phase"], "accumulation");
}

TEST(WyckoffSignalGenerator, DampeningAndConstructorMap) {
  Bars bars = range_bars();
  bars[65] = spring_bar(0.5);
  // The constructor's map is kept for every analysis.
  WyckoffSignalGenerator gen(kNoAdxMinimum);
  EXPECT_DOUBLE_EQ(gen.analyze(bars).confidence(), 0.546);
  EXPECT_DOUBLE_EQ(gen.analyze(bars, Json{{"_llm_direction", "SELL"}, {"_llm_confidence", 0.5}}).confidence(), 0.3);
  EXPECT_DOUBLE_EQ(gen.analyze(bars, Json{{"wyckoff_confidence_weight", 1.0}}).confidence(), 0.7);
  EXPECT_EQ(gen.get_strategy_id(), "WyckoffSignalGenerator");
}

TEST(WyckoffIndicators, MoneyFlowEdges) {
  EXPECT_DOUBLE_EQ(wyckoff_mfi(range_bars(14)), 50.0);
  EXPECT_DOUBLE_EQ(wyckoff_mfi(range_bars(30)), 0.0);                         // price never changes
  EXPECT_DOUBLE_EQ(wyckoff_mfi(repeat(hlc(2302, 2298, 2300, 0), 30)), 100.0);  // no volume at all
  // Missing tick volume reads as 1.
  Bars rising;
  for (int i = 0; i < 20; ++i) rising.push_back(hlc(2000 + i + 1, 2000 + i - 1, 2000 + i));
  EXPECT_DOUBLE_EQ(wyckoff_mfi(rising), 100.0);
  EXPECT_DOUBLE_EQ(wyckoff_volume_profile(rising).ratio, 1.0 / 1.0001);
}

TEST(WyckoffIndicators, ScalarEmaAndAdx) {
  EXPECT_DOUBLE_EQ(indicators::wyckoff_scalar_ema(std::vector<double>{}, 10), 0.0);
  EXPECT_DOUBLE_EQ(indicators::wyckoff_scalar_ema(std::vector<double>{1, 2, 3}, 10), 2.0);
  EXPECT_DOUBLE_EQ(indicators::wyckoff_scalar_ema(std::vector<double>{2, 4, 6}, 2), 3.0 * (1.0 / 3.0) + 6.0 * (2.0 / 3.0));
  EXPECT_DOUBLE_EQ(wyckoff_adx(range_bars(41)), 0.0);
  Bars climb;
  for (int i = 0; i < 60; ++i) climb.push_back(hlc(2000 + i, 1998 + i, 2000 + i));
  EXPECT_NEAR(wyckoff_adx(climb), 100.0, 1e-9);
}

TEST(WyckoffModuleFactory, NamesAndMessage) {
  EXPECT_EQ(wyckoff_signal::create_generator()->class_name(), "WyckoffSignalGenerator");
  EXPECT_EQ(wyckoff_signal::create_generator("wyck")->class_name(), "WyckoffSignalGenerator");
  try {
    wyckoff_signal::create_generator("Wyckoff");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown Wyckoff strategy: Wyckoff");
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::strategy
