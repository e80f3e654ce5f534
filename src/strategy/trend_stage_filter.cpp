/*
 * Judges how late it is to join a trend by adding up points for momentum, trend strength, price
 * structure and distance from an average. trend_stage_score runs three tests, each reading its own
 * window counted back from the newest entry, and maps the total to a stage. The tests share no
 * state and can be called alone in any order. Too little history yields a test's neutral word,
 * whereas an undefined entry that is read ends the calculation with an exception.
 */
#include "strategy/trend_stage_filter.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace pelmora::strategy {

namespace {

double defined(const std::optional<double>& v, const char* what) {
  if (!v) throw std::invalid_argument(std::string(what) + " series holds an undefined entry");
  return *v;
}

double atr_distance(const Bars& bars, std::optional<double> atr) {
  // An absent, zero or negative ATR falls through to the last bar's range, and to 0 without bars.
  if (atr && *atr > 0) return *atr;
  if (bars.empty()) return 0.0;
  return bars.back().high - bars.back().low;
}

// Mean of the `count` largest (or smallest) values.
double mean_of_extremes(std::vector<double> v, bool largest, std::size_t count = 5) {
  if (v.empty()) return 0.0;
  if (largest) {
    std::sort(v.begin(), v.end(), std::greater<>());
  } else {
    std::sort(v.begin(), v.end());
  }
  // With fewer than `count` values the mean covers those present: three values are divided by 3,
  // not 5.
  const std::size_t n = std::min(count, v.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += v[i];
  return sum / static_cast<double>(n);
}

}  // namespace

std::string detect_momentum_divergence(const Bars& bars, const Series& rsi_series, Side side, int lookback,
                                       std::optional<double> atr) {
  // Tested before the cast, which would turn a negative lookback into a huge unsigned number.
  if (lookback < 1) return "MIDDLE";
  const auto lb = static_cast<std::size_t>(lookback);
  if (bars.size() < lb || rsi_series.size() < lb) return "MIDDLE";
  // Bars and RSI may differ in length, so each gets its own start, which lines both windows up at
  // their newest entry.
  const std::size_t b0 = bars.size() - lb;
  const std::size_t r0 = rsi_series.size() - lb;
  double hi = bars[b0].high, lo = bars[b0].low;
  double rsi_hi = defined(rsi_series[r0], "RSI"), rsi_lo = rsi_hi;
  for (std::size_t i = 0; i < lb; ++i) {
    hi = std::max(hi, bars[b0 + i].high);
    lo = std::min(lo, bars[b0 + i].low);
    const double r = defined(rsi_series[r0 + i], "RSI");
    rsi_hi = std::max(rsi_hi, r);
    rsi_lo = std::min(rsi_lo, r);
  }
  const double dist = atr_distance(bars, atr);
  const double last_close = bars.back().close;
  const double last_rsi = defined(rsi_series.back(), "RSI");
  if (side == Side::buy) {
    // With a high of 2000, a distance of 10 and an RSI peak of 70, a close of 1998 and an RSI of
    // 64 are late; an RSI of 65 is not. The two peaks may lie on different bars.
    if (last_close >= hi - 0.2 * dist && last_rsi < rsi_hi - 5) return "LATE_STAGE";
  } else {
    if (last_close <= lo + 0.2 * dist && last_rsi > rsi_lo + 5) return "LATE_STAGE";
  }
  return "MIDDLE";
}

std::string adx_momentum(const Series& adx_series, int window) {
  // A window of 10 needs 11 entries and then compares index 1 with index 10. A window of 1
  // compares the last entry with itself and is STABLE.
  if (window < 1 || adx_series.size() < static_cast<std::size_t>(window) + 1) return "STABLE";
  const double last = defined(adx_series.back(), "ADX");
  const double earlier = defined(adx_series[adx_series.size() - static_cast<std::size_t>(window)], "ADX");
  const double change = last - earlier;
  if (change > 2) return "ACCELERATING";
  if (change < -2) return "DECELERATING";
  return "STABLE";
}

std::string detect_structure_break(const Bars& bars, Side side, int lookback) {
  if (lookback < 1 || bars.size() < static_cast<std::size_t>(lookback)) return "INTACT";
  const auto lb = static_cast<std::size_t>(lookback);
  const std::size_t start = bars.size() - lb;
  // An odd lookback gives the extra bar to the newer half: 5 splits into 2 and 3.
  const std::size_t half = lb / 2;
  std::vector<double> old_highs, old_lows, new_highs, new_lows;
  old_highs.reserve(half);
  old_lows.reserve(half);
  new_highs.reserve(lb - half);
  new_lows.reserve(lb - half);
  for (std::size_t i = 0; i < lb; ++i) {
    const indicators::Bar& b = bars[start + i];
    (i < half ? old_highs : new_highs).push_back(b.high);
    (i < half ? old_lows : new_lows).push_back(b.low);
  }
  const double old_high = mean_of_extremes(std::move(old_highs), true);
  const double old_low = mean_of_extremes(std::move(old_lows), false);
  const double new_high = mean_of_extremes(std::move(new_highs), true);
  const double new_low = mean_of_extremes(std::move(new_lows), false);
  if (side == Side::buy) {
    // Both means must move against the trend. Lower highs with higher lows are only a narrowing
    // range and stay INTACT.
    if (new_high < old_high && new_low < old_low) return "BREAKING";
  } else {
    if (new_high > old_high && new_low > old_low) return "BREAKING";
  }
  return "INTACT";
}

TrendStage trend_stage_score(const Bars& bars, const Series& adx_series, const Series& rsi_series, Side side,
                             std::optional<double> ema21, std::optional<double> atr) {
  int score = 0;
  const std::string divergence = detect_momentum_divergence(bars, rsi_series, side, 20, atr);
  score += divergence == "LATE_STAGE" ? -3 : 1;

  const std::string momentum = adx_momentum(adx_series, 10);
  if (momentum == "ACCELERATING") score += 1;
  if (momentum == "DECELERATING") score -= 2;

  score += detect_structure_break(bars, side, 40) == "BREAKING" ? -2 : 1;

  // Without an EMA21 or bars there is no penalty. At an ATR of 10, the close must be more than 15
  // away.
  if (ema21 && !bars.empty()) {
    if (std::abs(bars.back().close - *ema21) > 1.5 * atr_distance(bars, atr)) score -= 3;
  }

  TrendStage out;
  out.score = score;
  // A late divergence alone forces LATE, as -3 + 1 + 1 is at best -1; a break or a far close
  // allows MIDDLE at best. Empty input scores 1 + 0 + 1 = 2, hence EARLY.
  out.stage = score >= 2 ? "EARLY" : score >= 0 ? "MIDDLE" : "LATE";
  return out;
}

namespace {
// The trend side of a word: long only for BUY exactly.
Side trend_side_of(std::string_view word) { return written_exactly(side_from_text(word), word) == Side::buy ? Side::buy : Side::sell; }
}  // namespace

std::string detect_momentum_divergence(const Bars& bars, const Series& rsi_series, std::string_view side,
                                       int lookback, std::optional<double> atr) {
  // The converted argument is a Side, so this picks the overload above rather than calling itself.
  return detect_momentum_divergence(bars, rsi_series, trend_side_of(side), lookback, atr);
}

std::string detect_structure_break(const Bars& bars, std::string_view side, int lookback) {
  return detect_structure_break(bars, trend_side_of(side), lookback);
}

TrendStage trend_stage_score(const Bars& bars, const Series& adx_series, const Series& rsi_series,
                             std::string_view side, std::optional<double> ema21, std::optional<double> atr) {
  return trend_stage_score(bars, adx_series, rsi_series, trend_side_of(side), ema21, atr);
}

}  // namespace pelmora::strategy
