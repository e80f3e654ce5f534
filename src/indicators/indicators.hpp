#pragma once
// The indicator functions of the EMA/MACD generator, also called by the
// pipeline and the trend-stage filter.
//
// Each series is as long as its input and aligned with it, entry i belonging
// to input element i; an entry is empty where the indicator is not yet
// defined. The ADX series is the one exception: one entry per bar from the
// second bar on, so its last entry also belongs to the latest bar.
//
// The smoothing everywhere is the EMA (k = 2 / (period + 1)) seeded with the
// simple mean of the first `period` values; only `rsi` uses Wilder's
// averages. Other parts of the engine define differently seeded or smoothed
// variants under their own names; these are not interchangeable with them.
//
// Periods must be at least 1; a smaller period throws std::invalid_argument.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "indicators/bar.hpp"
#include "indicators/series.hpp"

namespace pelmora::indicators {

// Last entry of a series, an empty entry (or an empty series) reading as 0.
double last_or_zero(const Series& s);

// Throws std::invalid_argument("<what> period must be at least 1") when
// `period` is below 1.
void check_period(int period, const char* what);

// EMA: empty entries before index period - 1, the mean of the first `period`
// values there, then value x k + previous x (1 - k). All empty when there are
// fewer values than `period`.
Series ema(std::span<const double> values, int period);

// Simple moving average of the last `period` values.
// The last entries of `ema` for three periods over the same values, bit for
// bit, in one pass (empty where the series' last entry is empty).
std::array<std::optional<double>, 3> ema_last3(std::span<const double> values, const std::array<int, 3>& periods);
Series sma(std::span<const double> values, int period);

// Wilder's RSI; entries 0 .. period - 1 empty; 100 when the average loss is
// below 1e-9. All empty with fewer than period + 1 closes.
Series rsi(std::span<const double> closes, int period = 14);

struct MacdSeries {
  Series macd_line;
  Series signal_line;
  Series histogram;
};
// MACD line = EMA(fast) - EMA(slow) where both are defined; the signal line is
// the EMA(signal) of the MACD line with its empty entries read as 0 (so it
// starts biased towards 0); histogram = line - signal where both are defined.
MacdSeries macd(std::span<const double> closes, int fast = 12, int slow = 26, int signal = 9);

// Histogram in ATR units; 0.0 when the ATR is not above 0.
double macd_norm(double histogram, double atr);
double macd_norm(std::optional<double> histogram, std::optional<double> atr);

struct MacdDivergence {
  std::string divergence = "NONE";  // "BULLISH", "BEARISH" or "NONE"
  double strength = 0.0;            // 4 decimals
};
// Price at a late extreme of the window while the MACD line lags behind it.
MacdDivergence detect_macd_divergence(std::span<const double> closes, const Series& macd_line, int lookback = 24);

// True ranges (the first bar's is its high - low) smoothed by `ema`.
Series atr(const Bars& bars, int period = 14);

struct BollingerBands {
  Series middle;
  Series upper;
  Series lower;
};
// Middle = `sma`; width x the population standard deviation of the same
// closes above and below it.
BollingerBands bollinger_bands(std::span<const double> closes, int period = 20, double width = 2.0);
// The last values of `bollinger_bands` (bit for bit), for callers that read
// only those: each series holds one value, the last window's, or none when
// there are fewer closes than `period`.
BollingerBands bollinger_last(std::span<const double> closes, int period = 20, double width = 2.0);

struct AdxResult {
  double value = 25.0;
  std::string label = "UNCERTAIN";  // "TRENDING" (>= 25), "RANGING" (>= 18), "UNCERTAIN"
  Series series;                    // one entry per bar from the second bar on
};
// "TRENDING" at 25 and above, "RANGING" at 18 and above, else "UNCERTAIN".
std::string adx_label(double value);

// ADX over EMA-smoothed directional movement. With fewer than period + 15
// bars: 25.0, "UNCERTAIN" and an empty series.
AdxResult adx(const Bars& bars, int period = 14);

// The indicators the EMA/MACD generator reads, in one pass over the bars
// (the averages run side by side), for callers that read only their ends.
// Every value is bit for bit the one of the full functions above: the EMAs
// and the ATR are the last entries of `ema` and `atr`; `rsi`, the three
// `macd` series and the ADX series are the last `tail` entries of the full
// series (all of them when shorter), and the ADX value and label are those of
// `adx`. A period below 1 throws as the full functions do.
struct EmaMacdPeriods {
  int ema_short = 9, ema_long = 21, ema_trend = 50, rsi = 14;
  int macd_fast = 12, macd_slow = 26, macd_signal = 9;
  int atr = 14, adx = 14;
};
struct EmaMacdTail {
  std::optional<double> ema_short, ema_long, ema_trend, atr;
  Series rsi;
  MacdSeries macd;
  AdxResult adx;
};
EmaMacdTail ema_macd_tail(const Bars& bars, std::span<const double> closes, const EmaMacdPeriods& periods,
                          std::size_t tail);

}  // namespace pelmora::indicators
