/*
 * Turns a run of price bars and the current quote into one MarketContext. `sense` checks and
 * parses the JSON bars and hands them to `sense_bars`, which fills the context group by group.
 * Volatility comes first, because its ATR divides the later distances and sets the spike
 * threshold; trend, volume, key levels, phase and anomalies follow, the last scoring flags set
 * before them. An early return leaves the defaults in place, and `data_valid` turns true only
 * after the last group is filled. The sensor holds no state between calls, so apart from the
 * timestamp a result depends on the arguments alone.
 */
#include "positions/exit_market_sensor.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "indicators/bar.hpp"
#include "indicators/exit_sensor_indicators.hpp"

namespace pelmora::positions {

namespace {

using indicators::Bar;

// An empty span gives 0 instead of a division by zero, so a caller that divides by the result has
// to guard it.
double sensor_mean(std::span<const double> v) {
  if (v.empty()) return 0.0;
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Returns a view into `v`, not a copy, so the vector must outlive it. When fewer than `n` values
// exist, the view covers the whole vector.
std::span<const double> sensor_tail(const std::vector<double>& v, std::size_t n) {
  const std::size_t k = std::min(n, v.size());
  return std::span<const double>(v).subspan(v.size() - k, k);
}

double sensor_clamp(double x, double lo, double hi) { return std::max(lo, std::min(hi, x)); }

// In trending regimes the EMA order alone picks the phase, so MARKDOWN also covers averages that
// are merely mixed. In RANGING the volume ratio decides: 1.2 gives ACCUMULATION, 0.8 DISTRIBUTION
// and 1.0 CHOP. An unknown label ends as CHOP with the lowest confidence, 0.3.
std::pair<std::string, double> sensor_phase(const std::string& regime, bool ema_aligned, double vol_ratio) {
  const std::string r = base::to_upper(regime);
  if (r == "STRONG_TREND") return {ema_aligned ? "MARKUP" : "MARKDOWN", 0.8};
  if (r == "WEAK_TREND" || r == "STEALTH_TREND") return {ema_aligned ? "MARKUP" : "MARKDOWN", 0.55};
  if (r == "RANGING") {
    if (vol_ratio > 1.1) return {"ACCUMULATION", 0.6};
    if (vol_ratio < 0.85) return {"DISTRIBUTION", 0.6};
    return {"CHOP", 0.5};
  }
  if (r == "FAKE_TREND") return {"DISTRIBUTION", 0.7};
  if (r == "VOLATILITY_SPIKE" || r == "EXTREME") return {"CHOP", 0.8};
  return {"CHOP", 0.3};
}

}  // namespace

// The keys are written out by hand, so a field added to the struct appears in the JSON only once
// it is added here too.
Json MarketContext::to_json() const {
  return Json{{"atr", atr},
              {"atr_ratio", atr_ratio},
              {"vol_regime", vol_regime},
              {"vol_percentile", vol_percentile},
              {"adx", adx},
              {"adx_slope", adx_slope},
              {"di_diff", di_diff},
              {"trend_strength", trend_strength},
              {"trend_score", trend_score},
              {"ema_aligned", ema_aligned},
              {"pullback_depth_atr", pullback_depth_atr},
              {"structure_intact", structure_intact},
              {"consecutive_bars", consecutive_bars},
              {"vol_expanding", vol_expanding},
              {"vol_contracting", vol_contracting},
              {"vol_ratio", vol_ratio},
              {"nearest_support", nearest_support},
              {"nearest_resistance", nearest_resistance},
              {"dist_to_support_atr", dist_to_support_atr},
              {"dist_to_resistance_atr", dist_to_resistance_atr},
              {"inside_range", inside_range},
              {"phase", phase},
              {"phase_confidence", phase_confidence},
              {"flash_spike", flash_spike},
              {"liquidity_vacuum", liquidity_vacuum},
              {"gap_detected", gap_detected},
              {"anomaly_score", anomaly_score},
              {"timestamp_ms", timestamp_ms},
              {"data_valid", data_valid}};
}

MarketContext ExitMarketSensor::sense(const Json& bars_json, double bid, double ask, double spread_arg,
                                      const std::string& regime_label, double /*vol_ratio*/) const {
  // The size test runs before parsing, so a short or non-array input yields the defaults instead
  // of an error from a malformed bar.
  if (!bars_json.is_array() || bars_json.size() < 20) {
    MarketContext ctx;
    ctx.timestamp_ms = base::now_epoch_ms();
    return ctx;
  }
  const indicators::Bars bars = indicators::bars_from_json(bars_json);
  return sense_bars(bars, bid, ask, spread_arg, regime_label);
}

MarketContext ExitMarketSensor::sense_bars(std::span<const Bar> bars, double bid, double ask, double spread_arg,
                                           const std::string& regime_label) const {
  MarketContext ctx;
  ctx.timestamp_ms = base::now_epoch_ms();
  if (bars.size() < 20) return ctx;
  const std::size_t n = bars.size();
  // Tested up front because the spike and gap checks below dereference the last bar's open.
  if (!bars.back().open) throw std::invalid_argument("the last bar has no open");

  std::vector<double> closes(n), highs(n), lows(n), volumes(n);
  for (std::size_t i = 0; i < n; ++i) {
    closes[i] = bars[i].close;
    highs[i] = bars[i].high;
    lows[i] = bars[i].low;
    // A missing tick volume counts as 0. If no bar has one, the volume ratio becomes 0 / 0.01 = 0
    // and reads as contracting.
    volumes[i] = bars[i].tick_volume.value_or(0.0);
  }
  // The mid price needs both sides of the quote; with either at 0 the last close takes its place.
  const double price = (bid != 0.0 && ask != 0.0) ? (bid + ask) / 2.0 : closes.back();
  const double spread = spread_arg > 0.0 ? spread_arg : ask - bid;
  if (std::all_of(closes.begin(), closes.end(), [](double c) { return c == 0.0; }) || price <= 0.0) return ctx;

  const std::span<const Bar> all = bars;
  // Volatility
  ctx.atr = indicators::exit_sensor_atr(all);
  // With 20 to 39 bars this block is skipped, and the ratio and percentile keep their neutral
  // defaults of 1.0 and 0.5.
  if (n >= 40) {
    std::vector<double> samples;
    // Windows of 14 bars slide over the last 40, starting at n - 40 through n - 14, which makes 27
    // samples at most. Zero samples are left out so that they do not drag the mean down.
    for (std::size_t s = n - 40; s + 14 <= n; ++s) {
      const double a = indicators::exit_sensor_atr(all.subspan(s, 14));
      if (a > 0) samples.push_back(a);
    }
    if (!samples.empty()) {
      const double m = sensor_mean(samples);
      ctx.atr_ratio = m > 0 ? ctx.atr / m : 1.0;
      // If 18 of 27 samples are at or below the current ATR, the percentile is 18 / 27, about
      // 0.67.
      const auto at_most = std::count_if(samples.begin(), samples.end(), [&](double a) { return a <= ctx.atr; });
      ctx.vol_percentile = static_cast<double>(at_most) / static_cast<double>(samples.size());
    }
  }
  // The floor keeps the ATR distances finite when the bars hardly move.
  const double atr_div = std::max(0.01, ctx.atr);

  // Trend
  const auto adx = indicators::exit_sensor_adx(all, 14);
  ctx.adx = adx.adx;
  // Six values are needed to look five steps back; a shorter series gives a slope of 0.
  ctx.adx_slope = adx.series.size() >= 6 ? adx.series.back() - adx.series[adx.series.size() - 6] : 0.0;
  ctx.di_diff = adx.plus_di - adx.minus_di;
  // Below 18 the direction is ignored. From 18 on the larger DI decides, and equal DI values fall
  // on the bear side.
  if (ctx.adx < 18) {
    ctx.trend_strength = "NEUTRAL";
  } else if (adx.plus_di > adx.minus_di) {
    ctx.trend_strength = ctx.adx >= 28 ? "STRONG_BULL" : "BULL";
  } else {
    ctx.trend_strength = ctx.adx >= 28 ? "STRONG_BEAR" : "BEAR";
  }
  // The DI gap is taken relative to the DI sum: +DI 30 and -DI 10 give 20 / 40 = 0.5. The divisor
  // is at least 1, so two tiny values cannot blow the score up.
  const double di_score = (adx.plus_di - adx.minus_di) / std::max(1.0, adx.plus_di + adx.minus_di);
  double momentum = 0.0;
  if (n >= 10) {
    const double ref = closes[n - 10];
    momentum = (closes.back() - ref) / std::max(0.01, ref) * 100.0;
  }
  const double mom_score = sensor_clamp(momentum / 5.0, -1.0, 1.0);
  const double slope_score = sensor_clamp(ctx.adx_slope / 5.0, -1.0, 1.0);
  // The weights add up to 1. With a DI score of 0.5, momentum of 2 percent (0.4) and an ADX slope
  // of 3 (0.6), the result is 0.25 + 0.12 + 0.12 = 0.49.
  ctx.trend_score = base::round_half_even(0.5 * di_score + 0.3 * mom_score + 0.2 * slope_score, 4);
  const auto e9 = indicators::exit_sensor_ema(closes, 9);
  const auto e21 = indicators::exit_sensor_ema(closes, 21);
  const auto e50 = indicators::exit_sensor_ema(closes, 50);
  // An average that is absent or 0 makes the alignment false.
  ctx.ema_aligned = e9 && e21 && e50 && *e9 != 0.0 && *e21 != 0.0 && *e50 != 0.0 && *e9 > *e21 && *e21 > *e50;

  // Trend quality
  const auto last20_highs = sensor_tail(highs, 20);
  const double h20 = *std::max_element(last20_highs.begin(), last20_highs.end());
  // Within 1 percent of the 20-bar high there is no pullback: for a high of 2000, that is any
  // price from 1980 up. At 1970 with an ATR of 5 the depth is 30 / 5 = 6.
  ctx.pullback_depth_atr = price >= 0.99 * h20 ? 0.0 : (h20 - price) / atr_div;
  const std::size_t half = n / 2;
  const double early_high = sensor_mean(std::span<const double>(highs).subspan(0, half));
  const double late_high = sensor_mean(std::span<const double>(highs).subspan(half));
  const double early_low = sensor_mean(std::span<const double>(lows).subspan(0, half));
  const double late_low = sensor_mean(std::span<const double>(lows).subspan(half));
  // Both the average high and the average low of the later half must have fallen for the structure
  // to count as broken; one of them alone is not enough.
  ctx.structure_intact = !(late_high < early_high && late_low < early_low);
  const bool up = closes[n - 1] > closes[n - 2];
  int run = 0;
  // Walks back from the newest bar while the steps keep the direction of the last one. An
  // unchanged close counts as not up, so it extends a falling run and ends a rising one.
  for (std::size_t i = n - 1; i >= 1 && run < 13; --i) {
    const bool step_up = closes[i] > closes[i - 1];
    if (step_up != up) break;
    ++run;
  }
  ctx.consecutive_bars = run;

  // Volume energy
  ctx.vol_ratio = sensor_mean(sensor_tail(volumes, 5)) / std::max(0.01, sensor_mean(sensor_tail(volumes, 20)));
  ctx.vol_expanding = ctx.vol_ratio > 1.3;
  ctx.vol_contracting = ctx.vol_ratio < 0.7;

  // Key levels
  std::optional<double> resistance, support;
  const double last_close = closes.back();
  // A pivot must beat two bars on each side strictly, so the two newest bars cannot be pivots and
  // a double top of equal neighbours is none.
  for (std::size_t i = 2; i + 2 < n; ++i) {
    const bool pivot_high =
        highs[i] > highs[i - 1] && highs[i] > highs[i - 2] && highs[i] > highs[i + 1] && highs[i] > highs[i + 2];
    const bool pivot_low =
        lows[i] < lows[i - 1] && lows[i] < lows[i - 2] && lows[i] < lows[i + 1] && lows[i] < lows[i + 2];
    // Pivots are filtered against the last close, and the one closest to it wins: the lowest high
    // above, the highest low below.
    if (pivot_high && highs[i] > last_close && (!resistance || highs[i] < *resistance)) resistance = highs[i];
    if (pivot_low && lows[i] < last_close && (!support || lows[i] > *support)) support = lows[i];
  }
  // Without a matching pivot the last bar's own high or low stands in, so both levels get a value.
  ctx.nearest_resistance = resistance.value_or(highs.back());
  ctx.nearest_support = support.value_or(lows.back());
  ctx.dist_to_support_atr = (price - ctx.nearest_support) / atr_div;
  ctx.dist_to_resistance_atr = (ctx.nearest_resistance - price) / atr_div;

  // Trading range
  if (n >= 60) {
    const auto h60 = sensor_tail(highs, 60);
    const auto l60 = sensor_tail(lows, 60);
    const double hh = *std::max_element(h60.begin(), h60.end());
    const double ll = *std::min_element(l60.begin(), l60.end());
    const double width = hh - ll;
    // A width outside 2 to 8 ATR is not treated as a range. Inside, the outer tenths are cut off:
    // for 100 to 120 the last close must lie between 102 and 118.
    if (width >= 2 * ctx.atr && width <= 8 * ctx.atr)
      ctx.inside_range = last_close >= ll + 0.1 * width && last_close <= hh - 0.1 * width;
  }

  // Phase
  std::tie(ctx.phase, ctx.phase_confidence) = sensor_phase(regime_label, ctx.ema_aligned, ctx.vol_ratio);

  // Anomalies
  const Bar& last = bars.back();
  // The ATR test keeps a zero ATR from turning every small candle body into a spike.
  ctx.flash_spike = std::abs(last.close - *last.open) > 3 * ctx.atr && ctx.atr > 0;
  const double normal_spread = 0.15 * sensor_mean(std::vector<double>([&] {
                                 std::vector<double> ranges;
                                 for (std::size_t i = n - 20; i < n; ++i) ranges.push_back(highs[i] - lows[i]);
                                 return ranges;
                               }()));
  // The normal spread is 15 percent of the mean range of the last 20 bars, but at least 1.5, so
  // the flag needs a spread above 4.5 price units in every case.
  ctx.liquidity_vacuum = spread > 3 * std::max(1.5, normal_spread);
  const double prev_close = closes[n - 2];
  // A gap is an open more than 0.3 percent away from the previous close: 2007 after 2000 is 0.35
  // percent and counts.
  if (prev_close > 0 && *last.open > 0)
    ctx.gap_detected = std::abs(*last.open - prev_close) / std::max(0.01, prev_close) > 0.003;
  // A spike sets EXTREME whatever the ATR ratio says; the other cases run from the highest ratio
  // down, so the first match is the right band.
  if (ctx.flash_spike) {
    ctx.vol_regime = "EXTREME";
  } else if (ctx.atr_ratio > 1.8) {
    ctx.vol_regime = "HIGH";
  } else if (ctx.atr_ratio > 1.3) {
    ctx.vol_regime = "ELEVATED";
  } else if (ctx.atr_ratio < 0.5) {
    ctx.vol_regime = "LOW";
  } else {
    ctx.vol_regime = "NORMAL";
  }
  // A flash spike scores twice, 0.4 for itself and 0.3 for the EXTREME regime it sets, and so
  // reaches 0.7 on its own. The sum is capped at 1.
  double score = 0.0;
  if (ctx.flash_spike) score += 0.4;
  if (ctx.liquidity_vacuum) score += 0.3;
  if (ctx.gap_detected) score += 0.2;
  if (ctx.vol_regime == "EXTREME") {
    score += 0.3;
  } else if (ctx.vol_regime == "HIGH") {
    score += 0.15;
  }
  if (!ctx.structure_intact) score += 0.1;
  ctx.anomaly_score = std::min(1.0, score);
  ctx.data_valid = true;
  return ctx;
}

ExitMarketSensor& get_exit_market_sensor() {
  static ExitMarketSensor sensor;
  return sensor;
}

}  // namespace pelmora::positions
