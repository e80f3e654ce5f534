/*
 * Tests the bars for an entry with the trend and answers with an entry or with a hold that names
 * the failed test. analyze() runs a fixed chain: enough bars, EMA order, swing range, ATR,
 * retracement share, range contraction; the first test that fails ends the call. The EMA order
 * sets the direction, which decides the end of the swing that may be widened and from which the
 * retracement is measured. Nothing but the constant defaults is kept between calls.
 */
#include "strategy/pullback_fade_signal.hpp"

#include <algorithm>

#include "strategy/generator_support.hpp"
#include "indicators/indicator_variants.hpp"
#include "indicators/indicators.hpp"

namespace pelmora::strategy {


namespace {
struct Span {
  double high = 0.0;
  double low = 0.0;
};

// Highest high and lowest low of bars [from, to).
Span span_of(const Bars& bars, std::size_t from, std::size_t to) {
  // The first bar is read before the loop, so the range must hold at least one bar: from < to <=
  // bars.size(). Starting from zeros instead would pin the low at 0 for positive prices.
  Span s{bars[from].high, bars[from].low};
  for (std::size_t i = from; i < to; ++i) {
    s.high = std::max(s.high, bars[i].high);
    s.low = std::min(s.low, bars[i].low);
  }
  return s;
}
}  // namespace

// `adx_threshold` and `ema_periods` are published with the defaults but not
// read: the trend test always uses EMA 9, 21 and 50 and applies no ADX test,
// so a tuned value in a stored parameter set changes nothing here.
const Json& PullbackFadeSignal::default_params() {
  // Built once: every generator made starts from the same constant.
  static const Json kDefaults = Json{{"fib_min", 0.38},     {"fib_max", 0.5},          {"swing_lookback", 20}, {"momentum_bars", 5},
                                       {"atr_period", 14},    {"sl_atr_mult", 1.5},      {"tp_atr_mult", 2.5},   {"min_confidence", 0.55},
                                       {"min_bars", 80},      {"adx_threshold", 25},     {"ema_periods", {9, 21, 50}}};
  return kDefaults;
}

PullbackFadeSignal::PullbackFadeSignal(const Json& params) : BaseSignalGenerator(default_params(), params) {}

Json PullbackFadeSignal::get_params_schema() const {
  return Json{
      {"fib_min", {{"type", "float"}, {"default", 0.38}, {"range", {0.3, 0.5}}}},
      {"fib_max", {{"type", "float"}, {"default", 0.5}, {"range", {0.45, 0.62}}}},
      {"swing_lookback", {{"type", "int"}, {"default", 20}, {"range", {10, 40}}}},
      {"momentum_bars", {{"type", "int"}, {"default", 5}, {"range", {3, 10}}}},
      {"sl_atr_mult", {{"type", "float"}, {"default", 1.5}, {"range", {1.0, 2.5}}}},
      {"tp_atr_mult", {{"type", "float"}, {"default", 2.5}, {"range", {1.5, 4.0}}}},
  };
}

Signal PullbackFadeSignal::analyze(const Bars& bars, const Json& params) {
  static const Json defaults = default_params();  // constant: built once
  const Json p = overlay_params(defaults, params);
  // Read from the caller's map, not from the overlaid `p`, so the defaults play no part in it.
  const CounterDirection counter = CounterDirection::from_params(params);
  // Holds and entries both leave through this helper, so each gets its own random trace id.
  auto signal = [&](Json payload) {
    return gen::make_signal(trace_id_random("pullback_", 12), "pullback_fade", true, std::move(payload));
  };

  // The emptiness test stands apart from min_bars: with min_bars set to 0, an empty list would
  // otherwise reach bars.back().
  if (bars.empty() || static_cast<double>(bars.size()) < gen::num_param(p, "min_bars")) {
    return signal(hold_payload("insufficient_bars"));
  }

  const std::size_t n = bars.size();
  const double price = bars.back().close;
  const std::vector<double> closes = closes_of(bars);
  const auto [e9, e21, e50] = indicators::ema_last3(closes, {9, 21, 50});
  if (!e9 || !e21 || !e50) return signal(hold_payload("insufficient_ema"));
  const double ema9 = *e9, ema21 = *e21, ema50 = *e50;

  // The order is strict: two equal averages give no trend and end in a hold. EMAs of 105, 103 and
  // 101 are bullish.
  const bool bullish = ema9 > ema21 && ema21 > ema50;
  const bool bearish = ema9 < ema21 && ema21 < ema50;
  if (!bullish && !bearish) return signal(hold_payload("no_ema_alignment"));

  // Cut to the bars at hand, so that n - lookback cannot wrap below zero.
  const std::size_t lookback = std::min<std::size_t>(n, gen::count_param(p, "swing_lookback"));
  Span swing = span_of(bars, n - lookback, n);
  if (swing.high - swing.low <= 0) return signal(hold_payload("no_swing_range"));

  // Pivots from the second-latest bar back to at most one bar before the
  // window: the first bar above (below) both neighbours.
  double pivot_high = bars.back().high, pivot_low = bars.back().low;
  bool found_high = false, found_low = false;
  if (n >= 3) {
    // The loop reads bars[i - 1], so it must not go below bar 1. With 100 bars and a lookback of
    // 20, the window is bars 80 to 99 and the scan runs from 98 down to 79 at most.
    const std::size_t stop = n > lookback + 1 ? std::max<std::size_t>(n - lookback - 1, 1) : 1;
    for (std::size_t i = n - 2; i >= stop && !(found_high && found_low); --i) {
      if (!found_high && bars[i].high > bars[i - 1].high && bars[i].high > bars[i + 1].high) {
        pivot_high = bars[i].high;
        found_high = true;
      }
      if (!found_low && bars[i].low < bars[i - 1].low && bars[i].low < bars[i + 1].low) {
        pivot_low = bars[i].low;
        found_low = true;
      }
      if (i == stop) break;
    }
  }
  // A pivot inside the window cannot pass the window's own extremes, so this changes the swing
  // only when the pivot is the bar just before it. Only the end the price has pulled back from
  // moves: the high in an uptrend, the low in a downtrend.
  if (bullish && pivot_high > swing.high) swing.high = pivot_high;
  if (bearish && pivot_low < swing.low) swing.low = pivot_low;
  const double width = swing.high - swing.low;
  if (width <= 0) return signal(hold_payload("no_swing_range"));

  const double atr = atr_simple_mean(bars, gen::count_param(p, "atr_period"));
  if (atr <= 0) return signal(hold_payload("no_atr"));

  // The share of the swing given back. Bullish, swing 100 to 110, price 106: (110 - 106) / 10 =
  // 0.40, inside the default 0.38 to 0.5. The width test above keeps the divisor positive.
  const double retracement = bullish ? (swing.high - price) / width : (price - swing.low) / width;
  bool setup = false;
  if (gen::num_param(p, "fib_min") <= retracement && retracement <= gen::num_param(p, "fib_max")) {
    const std::size_t m = std::min<std::size_t>(n, gen::count_param(p, "momentum_bars"));
    const Span recent = span_of(bars, n - m, n);
    const double recent_range = recent.high - recent.low;
    // Starting from the recent range makes the contraction test fail when there are too few bars
    // for two full blocks.
    double previous_range = recent_range;
    if (n >= 2 * m) {
      const Span previous = span_of(bars, n - 2 * m, n - m);
      previous_range = previous.high - previous.low;
    }
    // With 5 momentum bars, the last 5 are compared with the 5 before them: a range of 3 after 4
    // passes (3 < 3.2), 3.5 after 4 does not.
    setup = recent_range < 0.8 * previous_range;
  }
  if (!setup) return signal(hold_payload("no_pullback_setup"));

  const Side side = bullish ? Side::buy : Side::sell;
  const std::string reason =
      std::string(bullish ? "Bullish" : "Bearish") + " pullback " + gen::fixed(retracement * 100.0, 0) + "% fade";
  // The defaults give 0.55 + 0.1 = 0.65. The 0.8 cap is applied before the counter-direction step,
  // which has the last word on the value.
  double confidence = std::min(0.8, gen::num_param(p, "min_confidence") + 0.1);
  confidence = counter.apply(side, confidence);
  Json indicators{{"ema9", gen::rnd(ema9, 2)},          {"ema21", gen::rnd(ema21, 2)},       {"ema50", gen::rnd(ema50, 2)},
                  {"swing_high", swing.high},      {"swing_low", swing.low},       {"atr", gen::rnd(atr, 3)}};
  return signal(gen::atr_entry_payload(side, confidence, reason, std::move(indicators), price, atr,
                                  gen::num_param(p, "sl_atr_mult"), gen::num_param(p, "tp_atr_mult")));
}

}  // namespace pelmora::strategy
