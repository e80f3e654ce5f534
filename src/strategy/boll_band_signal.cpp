/*
 * Measures how far the last close lies outside a band around the mean close and turns that into a
 * signal against the move. It checks the bar count, computes mean and deviation, then the bands,
 * and returns a hold when the close lies strictly between them. Otherwise the distance beyond the
 * band raises the confidence, and the ATR and its two multipliers go into the entry payload. Each
 * call works from its own merged parameters and keeps no result.
 */
#include "strategy/boll_band_signal.hpp"

#include <algorithm>
#include <cmath>

#include "strategy/generator_support.hpp"
#include "indicators/indicator_variants.hpp"

namespace pelmora::strategy {


const Json& BollBandSignal::default_params() {
  // Built once: every generator made starts from the same constant.
  static const Json kDefaults = Json{{"bb_period", 20},     {"bb_std_mult", 2.0},     {"atr_period", 14},
                                       {"sl_atr_mult", 2.0},  {"tp_atr_mult", 3.5},     {"min_confidence", 0.55},
                                       {"min_bars", 50},      {"_counter_direction_allowed", true}};
  return kDefaults;
}

BollBandSignal::BollBandSignal(const Json& params) : BaseSignalGenerator(default_params(), params) {}

// The minimum bar count and the counter-direction flag have defaults but are not listed here.
Json BollBandSignal::get_params_schema() const {
  return Json{
      {"bb_period", {{"type", "int"}, {"default", 20}, {"range", {10, 50}}}},
      {"bb_std_mult", {{"type", "float"}, {"default", 2.0}, {"range", {1.5, 3.0}}}},
      {"atr_period", {{"type", "int"}, {"default", 14}, {"range", {7, 28}}}},
      {"sl_atr_mult", {{"type", "float"}, {"default", 2.0}, {"range", {0.8, 4.0}}}},
      {"tp_atr_mult", {{"type", "float"}, {"default", 3.5}, {"range", {1.5, 6.0}}}},
      {"min_confidence", {{"type", "float"}, {"default", 0.55}, {"range", {0.45, 0.7}}}},
  };
}

Signal BollBandSignal::analyze(const Bars& bars, const Json& params) {
  static const Json defaults = default_params();  // constant: built once
  const Json p = overlay_params(defaults, params);
  auto signal = [&](Json payload) {
    return gen::make_signal(trace_id_random("boll_band_", 12), "boll_band", true, std::move(payload));
  };

  const int period = gen::count_param(p, "bb_period");
  // The period can raise the minimum: a period of 60 needs 61 bars even though min_bars is 50.
  // This also keeps the start index n - count below from wrapping.
  const double needed = std::max(gen::num_param(p, "min_bars"), static_cast<double>(period) + 1.0);
  if (bars.empty() || static_cast<double>(bars.size()) < needed) return signal(hold_payload("insufficient_bars"));

  // Middle line and population deviation of the last `period` closes.
  const std::size_t n = bars.size();
  const auto count = static_cast<std::size_t>(period);
  double sum = 0.0;
  for (std::size_t i = n - count; i < n; ++i) sum += bars[i].close;
  const double mid = sum / period;
  double sq = 0.0;
  for (std::size_t i = n - count; i < n; ++i) sq += (bars[i].close - mid) * (bars[i].close - mid);
  const double dev = std::sqrt(sq / period);
  // Identical closes give a deviation of 0. Both bands would then collapse onto the mean and the
  // close would count as touching the lower one, so this case must hold.
  if (!(dev > 0)) return signal(hold_payload("insufficient_data"));

  const double width = gen::num_param(p, "bb_std_mult");
  // The bands are rounded before the comparison, so the decision uses the same values that the
  // payload reports.
  const double upper = gen::rnd(mid + width * dev, 3);
  const double lower = gen::rnd(mid - width * dev, 3);
  const double bandwidth = mid > 0 ? (upper - lower) / mid : 0.0;
  const double atr = atr_simple_mean(bars, gen::count_param(p, "atr_period"));
  const double close = bars.back().close;
  const double min_conf = gen::num_param(p, "min_confidence");

  Side side = Side::none;
  std::string reason;
  double penetration = 0.0;
  // Touching a band is enough; a close exactly on it enters with a penetration of 0 and thus the
  // minimum confidence.
  if (close <= lower) {
    side = Side::buy;
    // Penetration is measured in deviations, with a floor of 0.01 on the divisor so that a tiny
    // deviation cannot inflate it. With mean 2000, deviation 2 and width 2 the lower band is 1996;
    // a close of 1995 gives 0.5 and, by default, a confidence of 0.55 + 0.025 = 0.575.
    penetration = (lower - close) / std::max(0.01, dev);
    reason = "Price below lower band (" + gen::fixed(close, 2) + "<" + gen::fixed(lower, 2) + ")";
  } else if (close >= upper) {
    side = Side::sell;
    penetration = (close - upper) / std::max(0.01, dev);
    reason = "Price above upper band (" + gen::fixed(close, 2) + ">" + gen::fixed(upper, 2) + ")";
  } else {
    return signal(hold_payload("Price within bands (" + gen::fixed(lower, 2) + "-" + gen::fixed(upper, 2) + ")",
                               Json{{"upper", upper}, {"lower", lower}, {"mid", gen::rnd(mid, 3)}}));
  }
  const double confidence = std::min(0.85, min_conf + penetration * 0.05);

  Json indicators{{"upper", upper},
                  {"mid", gen::rnd(mid, 3)},
                  {"lower", lower},
                  {"bandwidth", gen::rnd(bandwidth, 4)},
                  {"atr", gen::rnd(atr, 3)},
                  {"current_price", gen::rnd(close, 3)}};
  Signal s = signal(gen::atr_entry_payload(side, confidence, reason, std::move(indicators), close, atr,
                                      gen::num_param(p, "sl_atr_mult"), gen::num_param(p, "tp_atr_mult")));
  // The flag is set on the finished signal because it is not part of the entry payload. The
  // defaults supply the key, so a caller need not pass it. Hold signals return earlier and do not
  // get it from here.
  s.counter_direction_allowed = base::json_truthy(p.at("_counter_direction_allowed"));
  return s;
}

}  // namespace pelmora::strategy
