/*
 * Turns a bar series into a buy, sell or hold signal by passing it through gates in a fixed order:
 * bar count, trend strength, channel, volume, ATR and finally the close. The first gate that fails
 * returns a hold with its own reason, and later values are not computed. Parameters are merged
 * anew on each call, and no result is kept between calls.
 */
#include "strategy/adx_breakout_signal.hpp"

#include <algorithm>

#include "strategy/generator_support.hpp"
#include "indicators/indicator_variants.hpp"

namespace pelmora::strategy {


namespace {
// Tick volume as this generator reads it: 0 when missing.
double volume_of(const Bar& bar) { return bar.tick_volume.value_or(0.0); }

// Mean tick volume of the last `count` bars; 1 with fewer bars.
double recent_volume(const Bars& bars, std::size_t count) {
  if (bars.size() < count) return 1.0;
  double sum = 0.0;
  for (std::size_t i = bars.size() - count; i < bars.size(); ++i) sum += volume_of(bars[i]);
  return sum / static_cast<double>(count);
}
}  // namespace

const Json& ADXBreakoutSignal::default_params() {
  // Built once: every generator made starts from the same constant.
  static const Json kDefaults = Json{{"adx_period", 14},     {"adx_threshold", 30}, {"donchian_period", 20},
                                       {"volume_expand_ratio", 1.3}, {"atr_period", 14}, {"sl_atr_mult", 1.8},
                                       {"tp_atr_mult", 3.0},   {"min_confidence", 0.55}, {"min_bars", 80}};
  return kDefaults;
}

ADXBreakoutSignal::ADXBreakoutSignal(const Json& params) : BaseSignalGenerator(default_params(), params) {}

// The ATR period, minimum confidence and minimum bar count have defaults but are not listed here.
Json ADXBreakoutSignal::get_params_schema() const {
  return Json{
      {"adx_period", {{"type", "int"}, {"default", 14}, {"range", {7, 28}}}},
      {"adx_threshold", {{"type", "int"}, {"default", 30}, {"range", {20, 40}}}},
      {"donchian_period", {{"type", "int"}, {"default", 20}, {"range", {10, 50}}}},
      {"volume_expand_ratio", {{"type", "float"}, {"default", 1.3}, {"range", {1.1, 2.0}}}},
      {"sl_atr_mult", {{"type", "float"}, {"default", 1.8}, {"range", {1.0, 3.0}}}},
      {"tp_atr_mult", {{"type", "float"}, {"default", 3.0}, {"range", {2.0, 5.0}}}},
  };
}

Signal ADXBreakoutSignal::analyze(const Bars& bars, const Json& params) {
  static const Json defaults = default_params();  // constant: built once
  const Json p = overlay_params(defaults, params);
  const CounterDirection counter = CounterDirection::from_params(params);
  auto signal = [&](Json payload) {
    return gen::make_signal(trace_id_random("adx_break_", 12), "adx_breakout", true, std::move(payload));
  };

  if (bars.empty() || static_cast<double>(bars.size()) < gen::num_param(p, "min_bars")) {
    return signal(hold_payload("insufficient_bars"));
  }

  const double adx = adx_breakout_adx(bars, gen::count_param(p, "adx_period"));
  const double threshold = gen::num_param(p, "adx_threshold");
  // A reading equal to the threshold passes, so 30 against the default 30 goes on.
  if (adx < threshold) {
    return signal(hold_payload("ADX=" + gen::fixed(adx, 0) + "<" + gen::as_configured(p, "adx_threshold"),
                               Json{{"adx", gen::rnd(adx, 1)}}));
  }

  // Donchian channel over the last `donchian_period` bars, the latest included.
  const std::size_t n = bars.size();
  const std::size_t period = gen::count_param(p, "donchian_period");
  double upper = 0.0, lower = 0.0;
  // With fewer bars than the period both edges stay 0, and the check after the block turns that
  // into a hold. The condition also keeps the unsigned subtraction from wrapping.
  if (n >= period) {
    upper = bars[n - period].high;
    lower = bars[n - period].low;
    for (std::size_t i = n - period; i < n; ++i) {
      upper = std::max(upper, bars[i].high);
      lower = std::min(lower, bars[i].low);
    }
  }
  if (upper <= 0 || lower <= 0) return signal(hold_payload("no_donchian"));

  // The comparison is strict: with a 20-bar mean of 100 and a ratio of 1.3, the five-bar mean must
  // exceed 130. Bars without volume give 0 on both sides and therefore hold.
  if (!(recent_volume(bars, 5) > recent_volume(bars, 20) * gen::num_param(p, "volume_expand_ratio"))) {
    return signal(hold_payload("volume_not_expanding"));
  }

  const double atr = atr_simple_mean(bars, gen::count_param(p, "atr_period"));
  if (atr <= 0) return signal(hold_payload("no_atr"));

  const double close = bars.back().close;
  Side side = Side::none;
  // The window includes the latest bar, so a close within that bar's range can at most equal the
  // upper edge. A buy then needs a close on the bar's own high, with no higher high in the window.
  if (close >= upper) {
    side = Side::buy;
  } else if (close <= lower) {
    side = Side::sell;
  } else {
    return signal(hold_payload("no_breakout", Json{{"adx", gen::rnd(adx, 1)}, {"upper", upper}, {"lower", lower}}));
  }

  // Each ADX point above the threshold adds 0.01: with the defaults, ADX 40 gives 0.55 + 0.10 =
  // 0.65. The 0.85 cap is applied before the counter-direction adjustment, not after it.
  double confidence = std::min(0.85, gen::num_param(p, "min_confidence") + (adx - threshold) * 0.01);
  confidence = counter.apply(side, confidence);
  Json indicators{{"adx", gen::rnd(adx, 1)}, {"upper", upper}, {"lower", lower}, {"atr", gen::rnd(atr, 3)}};
  return signal(gen::atr_entry_payload(side, confidence, "ADX=" + gen::fixed(adx, 0) + " Donchian breakout " + std::string(to_text(side)),
                                  std::move(indicators), close, atr, gen::num_param(p, "sl_atr_mult"),
                                  gen::num_param(p, "tp_atr_mult")));
}

}  // namespace pelmora::strategy
