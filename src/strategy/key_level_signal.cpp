/*
 * Gathers resistance and support prices from swing pivots, the extremes of 288 bars and round
 * numbers, then weighs the last close against the lowest resistance and the highest support.
 * Pivots and day extremes need enough bars, while round numbers are added on each call that gets
 * that far. An entry needs a close near or past the level, recent prices that have not run far
 * through it and few closes in that direction. Resistance is tested first and wins when both sides
 * qualify.
 */
#include "strategy/key_level_signal.hpp"

#include <algorithm>
#include <stdexcept>

#include "strategy/generator_support.hpp"
#include "indicators/indicator_variants.hpp"

namespace pelmora::strategy {


namespace {
// One day of five-minute bars.
constexpr std::size_t kPriorDayBars = 288;
}  // namespace

const Json& KeyLevelSignal::default_params() {
  // Built once: every generator made starts from the same constant.
  static const Json kDefaults = Json{{"swing_lookback", 50}, {"level_tolerance_pct", 0.15}, {"round_number_step", 50},
                                       {"momentum_bars", 5},   {"atr_period", 14},            {"sl_atr_mult", 2.0},
                                       {"tp_atr_mult", 3.5},   {"min_confidence", 0.55},      {"min_bars", 80}};
  return kDefaults;
}

KeyLevelSignal::KeyLevelSignal(const Json& params) : BaseSignalGenerator(default_params(), params) {}

Json KeyLevelSignal::get_params_schema() const {
  return Json{
      {"swing_lookback", {{"type", "int"}, {"default", 50}, {"range", {20, 100}}}},
      {"level_tolerance_pct", {{"type", "float"}, {"default", 0.15}, {"range", {0.05, 0.3}}}},
      {"round_number_step", {{"type", "int"}, {"default", 50}, {"range", {25, 100}}}},
      {"momentum_bars", {{"type", "int"}, {"default", 5}, {"range", {3, 10}}}},
      {"sl_atr_mult", {{"type", "float"}, {"default", 1.2}, {"range", {0.8, 2.0}}}},
      {"tp_atr_mult", {{"type", "float"}, {"default", 2.0}, {"range", {1.0, 3.0}}}},
  };
}

Signal KeyLevelSignal::analyze(const Bars& bars, const Json& params) {
  static const Json defaults = default_params();  // constant: built once
  const Json p = overlay_params(defaults, params);
  auto signal = [&](Json payload) {
    return gen::make_signal(trace_id_random("key_level_", 12), "key_level", true, std::move(payload));
  };

  if (bars.empty() || static_cast<double>(bars.size()) < gen::num_param(p, "min_bars")) {
    return signal(hold_payload("insufficient_bars"));
  }
  const std::size_t swing_lookback = gen::count_param(p, "swing_lookback");
  const std::size_t momentum = gen::count_param(p, "momentum_bars");
  const double step = gen::num_param(p, "round_number_step");
  // Written so that NaN fails too, since step divides the close below. With too few bars the hold
  // above returns before a bad step can throw.
  if (!(step > 0)) throw std::invalid_argument("parameter 'round_number_step' must be above 0");

  const double atr = atr_simple_mean(bars, gen::count_param(p, "atr_period"));
  if (atr <= 0) return signal(hold_payload("no_atr"));

  const std::size_t n = bars.size();
  const double close = bars.back().close;
  // A percentage of the close: 2000 at 0.15 gives 3.0.
  const double tolerance = close * gen::num_param(p, "level_tolerance_pct") / 100.0;
  std::vector<double> resistance, support;

  // Swing pivots of the window: strictly beyond the two bars on each side.
  if (n >= swing_lookback) {
    const std::size_t from = n - swing_lookback;
    // Starting two bars in and stopping two before the end keeps the neighbours inside the window,
    // so the last two bars are never pivots.
    for (std::size_t i = from + 2; i + 2 < n; ++i) {
      const double h = bars[i].high, l = bars[i].low;
      if (h > bars[i - 1].high && h > bars[i - 2].high && h > bars[i + 1].high && h > bars[i + 2].high) {
        resistance.push_back(h);
      }
      if (l < bars[i - 1].low && l < bars[i - 2].low && l < bars[i + 1].low && l < bars[i + 2].low) {
        support.push_back(l);
      }
    }
  }

  // The prior day's extremes.
  if (n >= kPriorDayBars) {
    // The window is counted back from the last bar and includes it.
    double hi = bars[n - kPriorDayBars].high, lo = bars[n - kPriorDayBars].low;
    for (std::size_t i = n - kPriorDayBars; i < n; ++i) {
      hi = std::max(hi, bars[i].high);
      lo = std::min(lo, bars[i].low);
    }
    resistance.push_back(hi);
    support.push_back(lo);
  }

  // Round numbers around the close (the nearest multiple, halves to even).
  const double base = gen::rnd(close / step, 0) * step;
  for (double level : {base - step, base, base + step}) {
    if (level > close) resistance.push_back(level);
    if (level < close) support.push_back(level);
  }

  // base is at most half a step from the close, so base + step lies above it and base - step
  // below: neither list is empty here. Pivots and day extremes were added without a comparison to
  // the close, so nearest_r may lie below it and nearest_s above it.
  const double nearest_r = *std::min_element(resistance.begin(), resistance.end());
  const double nearest_s = *std::max_element(support.begin(), support.end());

  const std::size_t m = std::min(momentum, n);
  double recent_high = bars[n - m].high, recent_low = bars[n - m].low;
  for (std::size_t i = n - m; i < n; ++i) {
    recent_high = std::max(recent_high, bars[i].high);
    recent_low = std::min(recent_low, bars[i].low);
  }
  int up_closes = 0, down_closes = 0;
  // Each close is compared with the one before, hence the start at 1 or later. Five momentum bars
  // make five comparisons, the first against the bar ahead of the window.
  for (std::size_t i = std::max<std::size_t>(1, n - m); i < n; ++i) {
    if (bars[i].close > bars[i - 1].close) ++up_closes;
    if (bars[i].close < bars[i - 1].close) ++down_closes;
  }

  Side side = Side::none;
  std::string reason;
  // With nearest_r 2050 and close 2048, tolerance is about 3.07, so the close is past 2046.93. The
  // sell then needs a recent high of at most 2054.1 and no more than one rising close.
  if (close >= nearest_r - tolerance && recent_high <= nearest_r * 1.002 && up_closes <= 1) {
    side = Side::sell;
    reason = "Resistance=" + gen::fixed(nearest_r, 0) + " fade";
  } else if (nearest_s > 0 && close <= nearest_s + tolerance && recent_low >= nearest_s * 0.998 &&
             down_closes <= 1) {
    // The branch requires a support above zero because a step that is large against the close
    // yields others: close 20 with step 50 gives the levels -50, 0 and 50.
    side = Side::buy;
    reason = "Support=" + gen::fixed(nearest_s, 0) + " bounce";
  } else {
    return signal(hold_payload("no_level_touch", Json{{"nearest_R", nearest_r}, {"nearest_S", nearest_s}}));
  }

  Json indicators{{"nearest_R", nearest_r}, {"nearest_S", nearest_s}, {"atr", gen::rnd(atr, 3)}};
  Signal s = signal(gen::atr_entry_payload(side, gen::num_param(p, "min_confidence"), reason, std::move(indicators), close,
                                      atr, gen::num_param(p, "sl_atr_mult"), gen::num_param(p, "tp_atr_mult")));
  // Set on entries alone; the hold signals above keep the field's default.
  s.counter_direction_allowed = true;
  return s;
}

}  // namespace pelmora::strategy
