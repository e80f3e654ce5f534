/*
 * Turns the latest bars into a buy, sell or hold Signal by measuring their high-low range in ATRs
 * and placing the last close against evenly spaced lines inside it. analyze overlays the call's
 * parameters on the defaults, then holds on too few bars, an ATR of zero or a range outside its
 * limits. Support lines are tested before resistance lines, and the first match sets both side and
 * reason.
 */
#include "strategy/grid_osc_signal.hpp"

#include <algorithm>

#include "strategy/generator_support.hpp"
#include "indicators/indicator_variants.hpp"

namespace pelmora::strategy {


const Json& GridOscSignal::default_params() {
  // Built once: every generator made starts from the same constant.
  static const Json kDefaults = Json{{"range_lookback", 30}, {"range_min_atr", 0.8}, {"range_max_atr", 3.0},
                                       {"atr_period", 14},     {"grid_levels", 3},     {"sl_atr_mult", 1.8},
                                       {"tp_atr_mult", 3.0},   {"min_confidence", 0.5}, {"min_bars", 60}};
  return kDefaults;
}

GridOscSignal::GridOscSignal(const Json& params) : BaseSignalGenerator(default_params(), params) {}

Json GridOscSignal::get_params_schema() const {
  return Json{
      {"range_lookback", {{"type", "int"}, {"default", 30}, {"range", {15, 60}}}},
      {"range_min_atr", {{"type", "float"}, {"default", 0.8}, {"range", {0.5, 2.0}}}},
      {"range_max_atr", {{"type", "float"}, {"default", 3.0}, {"range", {2.0, 5.0}}}},
      {"grid_levels", {{"type", "int"}, {"default", 3}, {"range", {2, 5}}}},
      {"sl_atr_mult", {{"type", "float"}, {"default", 1.0}, {"range", {0.5, 2.0}}}},
      {"tp_atr_mult", {{"type", "float"}, {"default", 1.5}, {"range", {1.0, 3.0}}}},
  };
}

Signal GridOscSignal::analyze(const Bars& bars, const Json& params) {
  static const Json defaults = default_params();  // constant: built once
  const Json p = overlay_params(defaults, params);
  // Every return goes through this lambda, so holds and entries alike get a trace id of their own
  // and the "+08:00" timestamp form.
  auto signal = [&](Json payload) {
    return gen::make_signal(trace_id_random("grid_osc_", 12), "grid_osc", true, std::move(payload));
  };

  // The empty test is needed besides the count because min_bars may be set to 0, and the code
  // below reads bars.back().
  if (bars.empty() || static_cast<double>(bars.size()) < gen::num_param(p, "min_bars")) return signal(hold_payload("insufficient_bars"));

  const std::size_t n = bars.size();
  // count_param gives at least 1 and min caps the value at n, so n - lookback is a valid index.
  const std::size_t lookback = std::min<std::size_t>(n, gen::count_param(p, "range_lookback"));
  const int levels = gen::count_param(p, "grid_levels");
  double high = bars[n - lookback].high, low = bars[n - lookback].low;
  for (std::size_t i = n - lookback; i < n; ++i) {
    high = std::max(high, bars[i].high);
    low = std::min(low, bars[i].low);
  }

  const double atr = atr_simple_mean(bars, gen::count_param(p, "atr_period"));
  // Must come before the division by atr.
  if (atr <= 0) return signal(hold_payload("no_atr"));

  const double range_atr = (high - low) / atr;
  // Both limits are inclusive: with atr 4, a range of 10 is 2.5 ATR and passes the default 0.8 to
  // 3.0.
  if (range_atr < gen::num_param(p, "range_min_atr") || range_atr > gen::num_param(p, "range_max_atr")) {
    return signal(hold_payload("range_out_of_bounds(" + gen::fixed(range_atr, 1) + "ATR)",
                               Json{{"range_atr", gen::rnd(range_atr, 1)}}));
  }

  // Support lines L1..Ln rise from the range low; resistance lines R1..Rn
  // fall from the range high. Ln and R1 are the same line, so every positive
  // close finds one of the two tests.
  const double step = (high - low) / (levels + 1);
  const double close = bars.back().close;
  std::optional<Side> side;
  std::string reason;
  // With low 2000, high 2010 and 3 levels, the lines are 2002.5, 2005 and 2007.5. A close of 2006
  // is above L1's limit of about 2004.5 but below L2's of about 2007.0, so it buys on L2.
  for (int i = 1; i <= levels && !side; ++i) {
    const double line = low + i * step;
    if (close <= line * 1.001) {
      side = Side::buy;
      reason = "Grid support L" + std::to_string(i) + "=" + gen::fixed(line, 1);
    }
  }
  // In the same range a close of 2009.6 is above L3's limit of about 2009.51 and sells on R1, the
  // first line tried here.
  for (int i = 1; i <= levels && !side; ++i) {
    const double line = high - i * step;
    if (close >= line * 0.999) {
      side = Side::sell;
      reason = "Grid resistance R" + std::to_string(i) + "=" + gen::fixed(line, 1);
    }
  }
  // Reached only by prices at or below zero, which no market quotes.
  if (!side) return signal(hold_payload("no_grid_touch", Json{{"range_atr", gen::rnd(range_atr, 1)}}));

  Json indicators{{"range_high", high}, {"range_low", low}, {"range_atr", gen::rnd(range_atr, 1)}, {"atr", gen::rnd(atr, 3)}};
  // The confidence of an entry is the configured min_confidence itself; how close the price came
  // to the line does not change it.
  return signal(gen::atr_entry_payload(*side, gen::num_param(p, "min_confidence"), reason, std::move(indicators), close, atr,
                                  gen::num_param(p, "sl_atr_mult"), gen::num_param(p, "tp_atr_mult")));
}

}  // namespace pelmora::strategy
