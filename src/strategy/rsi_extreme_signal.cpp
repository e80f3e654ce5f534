/*
 * Turns an RSI extreme into an entry against the move, with stop and target built from the ATR.
 * analyze() overlays the parameters, computes RSI and ATR from the same bars, and returns a hold
 * when the data falls short or the RSI lies between the thresholds. Beyond a threshold, confidence
 * grows with the distance. Only entries then take the counter-direction flag from the parameters.
 */
#include "strategy/rsi_extreme_signal.hpp"

#include <algorithm>

#include "strategy/generator_support.hpp"
#include "indicators/indicator_variants.hpp"

namespace pelmora::strategy {


const Json& RSIExtremeSignal::default_params() {
  // Built once: every generator made starts from the same constant.
  static const Json kDefaults = Json{{"rsi_period", 14},   {"oversold_threshold", 25}, {"overbought_threshold", 75},
                                       {"atr_period", 14},   {"sl_atr_mult", 2.0},       {"tp_atr_mult", 3.5},
                                       {"min_confidence", 0.55}, {"min_bars", 50},       {"_counter_direction_allowed", true}};
  return kDefaults;
}

RSIExtremeSignal::RSIExtremeSignal(const Json& params) : BaseSignalGenerator(default_params(), params) {}

// min_bars and _counter_direction_allowed are not offered here, though analyze() reads both.
Json RSIExtremeSignal::get_params_schema() const {
  return Json{
      {"rsi_period", {{"type", "int"}, {"default", 14}, {"range", {7, 28}}}},
      {"oversold_threshold", {{"type", "int"}, {"default", 25}, {"range", {15, 35}}}},
      {"overbought_threshold", {{"type", "int"}, {"default", 75}, {"range", {65, 85}}}},
      {"atr_period", {{"type", "int"}, {"default", 14}, {"range", {7, 28}}}},
      {"sl_atr_mult", {{"type", "float"}, {"default", 1.5}, {"range", {1.0, 3.0}}}},
      {"tp_atr_mult", {{"type", "float"}, {"default", 2.0}, {"range", {1.5, 4.0}}}},
      {"min_confidence", {{"type", "float"}, {"default", 0.55}, {"range", {0.45, 0.7}}}},
  };
}

Signal RSIExtremeSignal::analyze(const Bars& bars, const Json& params) {
  static const Json defaults = default_params();  // constant: built once
  const Json p = overlay_params(defaults, params);
  auto signal = [&](Json payload) {
    return gen::make_signal(trace_id_random("rsi_extreme_", 12), "rsi_extreme", true, std::move(payload));
  };

  // The separate emptiness test keeps closes.back() below valid even when min_bars is 0.
  if (bars.empty() || static_cast<double>(bars.size()) < gen::num_param(p, "min_bars")) return signal(hold_payload("insufficient_bars"));

  const std::vector<double> closes = closes_of(bars);
  const std::optional<double> rsi = indicators::rsi_simple(closes, gen::count_param(p, "rsi_period"));
  const double atr = atr_simple_mean(bars, gen::count_param(p, "atr_period"));
  // A missing RSI is reported as null beside the ATR, so the hold shows which of the two fell
  // short.
  if (!rsi || atr <= 0) {
    return signal(hold_payload("insufficient_data", Json{{"rsi", rsi ? Json(*rsi) : Json(nullptr)}, {"atr", atr}}));
  }

  const double oversold = gen::num_param(p, "oversold_threshold");
  const double overbought = gen::num_param(p, "overbought_threshold");
  const double min_conf = gen::num_param(p, "min_confidence");
  Side side = Side::none;
  std::string reason;
  double confidence = 0.0;
  // Both thresholds are inclusive. Oversold is tested first, so a buy wins if the two are ever set
  // to overlap.
  if (*rsi <= oversold) {
    side = Side::buy;
    // Each RSI point below the threshold adds 0.015. With the defaults, RSI 15 gives 0.55 + 10 *
    // 0.015 = 0.70, and the 0.85 cap is reached at RSI 5.
    confidence = std::min(0.85, min_conf + (oversold - *rsi) * 0.015);
    reason = "RSI oversold (" + gen::fixed(*rsi, 0) + "<" + gen::as_configured(p, "oversold_threshold") + ")";
  } else if (*rsi >= overbought) {
    side = Side::sell;
    // The mirror of the buy side: with the defaults, RSI 85 gives 0.70 and the cap is reached at
    // RSI 95.
    confidence = std::min(0.85, min_conf + (*rsi - overbought) * 0.015);
    reason = "RSI overbought (" + gen::fixed(*rsi, 0) + ">" + gen::as_configured(p, "overbought_threshold") + ")";
  } else {
    return signal(hold_payload("RSI neutral (" + gen::fixed(*rsi, 0) + ")", Json{{"rsi", gen::rnd(*rsi, 1)}}));
  }

  const double close = closes.back();
  // Rounded copies for the payload; the entry levels are worked out from the unrounded close and
  // ATR.
  Json indicators{{"rsi", gen::rnd(*rsi, 1)}, {"atr", gen::rnd(atr, 3)}, {"current_price", gen::rnd(close, 3)}};
  Signal s = signal(gen::atr_entry_payload(side, confidence, reason, std::move(indicators), close, atr,
                                      gen::num_param(p, "sl_atr_mult"), gen::num_param(p, "tp_atr_mult")));
  // Set on the finished entry, so the holds returned above do not carry this parameter. at()
  // throws on a missing key; the defaults supply it.
  s.counter_direction_allowed = base::json_truthy(p.at("_counter_direction_allowed"));
  return s;
}

}  // namespace pelmora::strategy
