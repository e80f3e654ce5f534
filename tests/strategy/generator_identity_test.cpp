// What every generator shares: factory names, strategy ids, trace ids,
// timestamps and payload shapes.
#include <gtest/gtest.h>

#include <regex>

#include "strategy/generator_factory.hpp"
#include "generator_fixtures.hpp"

namespace pelmora::strategy {
namespace PELMORA_UNITY_ID {

using test::hlc;
using test::repeat;

// The same generator answers to several names, such as boll, bb and boll_band, so the class name
// is checked rather than the name that was asked for. Lookup takes the name exactly as written, as
// the rejected names at the end show.
TEST(GeneratorFactory, NamesResolveToTheirGenerators) {
  struct Case {
    const char* name;
    const char* class_name;
  };
  const Case cases[] = {
      {"wyckoff", "WyckoffSignalGenerator"}, {"wyck", "WyckoffSignalGenerator"},
      {"composite", "CompositeSignalGenerator"}, {"multi", "CompositeSignalGenerator"},
      {"hybrid", "CompositeSignalGenerator"}, {"adx_breakout", "ADXBreakoutSignal"},
      {"adx", "ADXBreakoutSignal"}, {"rsi_extreme", "RSIExtremeSignal"},
      {"rsi", "RSIExtremeSignal"}, {"boll_band", "BollBandSignal"},
      {"bb", "BollBandSignal"}, {"boll", "BollBandSignal"},
      {"pullback_fade", "PullbackFadeSignal"}, {"pullback", "PullbackFadeSignal"},
      {"grid_osc", "GridOscSignal"}, {"grid", "GridOscSignal"},
      {"key_level", "KeyLevelSignal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The min_bars override is passed only to show that caller parameters end up in params(). Both
    // generators stay alive until their addresses are compared; if the first were freed early, the
    // second could land on the same address.
    auto a = create_generator(c.name, Json{{"min_bars", 5}});
    auto b = create_generator(c.name);
    EXPECT_EQ(a->class_name(), c.class_name);
    EXPECT_NE(a.get(), b.get());  // a new generator every call
    EXPECT_EQ(a->params()["min_bars"], 5);
  }
  // Each of these is close to an accepted name: key and level are halves of key_level, Key_level
  // and RSI differ only in case, and adx_break is a prefix of adx_breakout. Matching by prefix or
  // without case would let them through.
  for (const char* name : {"key", "level", "Key_level", "RSI", "adx_break"}) {
    EXPECT_THROW(create_generator(name), std::invalid_argument) << name;
  }
}

// The fixed clock at 08:00 UTC separates two timestamp styles: 16:00 with an explicit +08:00
// offset, and 03:00 without offset, which is New York local time in January. Setting the zone
// keeps the second style from depending on the machine that runs the test.
TEST(GeneratorIdentity, IdsTraceIdsTimestampsAndHoldShapes) {
  testing::ClockGuard clock;  // 2027-01-15T08:00:00Z
  test::ZoneGuard zone("America/New_York");
  // Order counts here, since keys_of returns keys in iteration order and the vectors are compared
  // element by element. The sequence is not alphabetical, so a payload has to keep the order in
  // which its keys were inserted.
  const std::vector<std::string> short_form = {"action", "confidence", "reason", "indicators"};
  const std::vector<std::string> full_form = {"action", "confidence", "reason", "indicators",
                                              "side",   "entry",      "sl",     "tp"};
  struct Case {
    const char* name;
    // The two ids agree for most rows but differ for wyckoff and composite, where the generator
    // reports its class name while its signals carry wyckoff_v1 or composite_v1.
    const char* strategy_id;      // get_strategy_id()
    const char* signal_id;        // the signals' strategy_id
    const char* trace_pattern;
    const char* timestamp;
    bool full_payload;
  };
  const Case cases[] = {
      {"adx_breakout", "adx_breakout", "adx_breakout", "adx_break_[0-9a-f]{12}", "2027-01-15T16:00:00+08:00", false},
      {"pullback_fade", "pullback_fade", "pullback_fade", "pullback_[0-9a-f]{12}", "2027-01-15T16:00:00+08:00", false},
      {"rsi_extreme", "rsi_extreme", "rsi_extreme", "rsi_extreme_[0-9a-f]{12}", "2027-01-15T16:00:00+08:00", false},
      {"boll_band", "boll_band", "boll_band", "boll_band_[0-9a-f]{12}", "2027-01-15T16:00:00+08:00", false},
      {"grid_osc", "grid_osc", "grid_osc", "grid_osc_[0-9a-f]{12}", "2027-01-15T16:00:00+08:00", false},
      {"key_level", "key_level", "key_level", "key_level_[0-9a-f]{12}", "2027-01-15T16:00:00+08:00", false},
      {"wyckoff", "WyckoffSignalGenerator", "wyckoff_v1", "[0-9a-f]{8}", "2027-01-15T03:00:00", true},
      {"composite", "CompositeSignalGenerator", "composite_v1", "[0-9a-f]{8}", "2027-01-15T03:00:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gen = create_generator(c.name);
    EXPECT_EQ(gen->get_strategy_id(), c.strategy_id);
    EXPECT_EQ(gen->get_runtime_contract()["strategy_id"], c.strategy_id);
    // Ten identical bars without volume must give a HOLD from each generator in the table, so the
    // payload shapes compared below are those of a hold.
    const Signal s = gen->analyze(repeat(hlc(2001, 1999, 2000), 10));
    EXPECT_EQ(s.action(), "HOLD");
    EXPECT_EQ(s.strategy_id, c.signal_id);
    // regex_match needs the whole id to fit, so the bare eight-digit pattern also rules out a
    // prefix or extra digits.
    EXPECT_TRUE(std::regex_match(s.trace_id, std::regex(c.trace_pattern))) << s.trace_id;
    EXPECT_EQ(s.timestamp, c.timestamp);
    EXPECT_EQ(s.schema_version, "2.1.0");
    EXPECT_EQ(test::keys_of(s.payload), c.full_payload ? full_form : short_form);
    EXPECT_FALSE(s.to_json().contains("_counter_direction_allowed"));
  }
}

// Pins the parameter names each generator publishes, in order, so renaming, adding or reordering
// one fails here.
TEST(GeneratorIdentity, PublishedSchemas) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"rsi_extreme", {"rsi_period", "oversold_threshold", "overbought_threshold", "atr_period", "sl_atr_mult",
                       "tp_atr_mult", "min_confidence"}},
      {"boll_band", {"bb_period", "bb_std_mult", "atr_period", "sl_atr_mult", "tp_atr_mult", "min_confidence"}},
      {"grid_osc", {"range_lookback", "range_min_atr", "range_max_atr", "grid_levels", "sl_atr_mult", "tp_atr_mult"}},
      {"key_level", {"swing_lookback", "level_tolerance_pct", "round_number_step", "momentum_bars", "sl_atr_mult",
                     "tp_atr_mult"}},
      {"adx_breakout", {"adx_period", "adx_threshold", "donchian_period", "volume_expand_ratio", "sl_atr_mult",
                        "tp_atr_mult"}},
      {"pullback_fade", {"fib_min", "fib_max", "swing_lookback", "momentum_bars", "sl_atr_mult", "tp_atr_mult"}},
      {"wyckoff", {"wyckoff_lookback", "wyckoff_vol_threshold", "wyckoff_adx_min", "wyckoff_mfi_oversold",
                   "wyckoff_mfi_overbought", "wyckoff_confidence_weight", "wyckoff_phase_filter"}},
      {"composite", {"composite_hold_threshold", "composite_alignment_bonus", "composite_conflict_penalty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json schema = create_generator(c.name)->get_params_schema();
    EXPECT_EQ(test::keys_of(schema), c.keys);
    for (const auto& key : c.keys) {
      const Json& def = schema[key];
      EXPECT_TRUE(def.contains("type") && def.contains("default")) << key;
      // A str parameter must list its options, and one of another type must give a range.
      EXPECT_TRUE(def.contains(def["type"] == "str" ? "options" : "range")) << key;
    }
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::strategy
