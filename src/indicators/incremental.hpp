#pragma once
// Streaming indicators: each takes one value (or one bar) at a time and
// updates in constant time and memory, keeping no price history. The
// streaming feature engine feeds them with tick mids and completed bars.
//
// They are their own variants, not the batch functions of indicators.hpp
// fed one value at a time:
// - the EMA is seeded with the first value (the batch EMA with the mean of
//   the first `period`); both converge to the same value as the seed's
//   weight decays;
// - the RSI warms up over `period` deltas and is then Wilder-smoothed,
//   exactly as the batch `rsi`;
// - the ATR is Wilder's (ATR x (period - 1) + TR) / period, which weighs a
//   new true range as an EMA of period 2 x period - 1 does (the batch `atr`
//   is an EMA of `period`);
// - the ADX takes its DIs from EMA-smoothed directional movement over
//   Wilder's ATR; its DX (a ratio in which the ATR cancels) and therefore
//   its ADX converge to the batch `adx`.
// None takes a lock; the owner serialises the calls.

#include <optional>

namespace pelmora::indicators {

class IncrementalEMA {
 public:
  // alpha = smoothing / (period + 1).
  explicit IncrementalEMA(int period, double smoothing = 2.0);

  // The new EMA (unrounded); the first value is the EMA itself.
  double update(double value);
  // Absent before the first update.
  std::optional<double> value() const { return value_; }
  // True once `period` values have been seen (values are answered earlier).
  bool is_ready() const { return count_ >= period_; }
  int period() const { return period_; }
  void reset();

 private:
  int period_;
  double alpha_;
  std::optional<double> value_;
  long long count_ = 0;
};

class IncrementalRSI {
 public:
  explicit IncrementalRSI(int period = 14);

  // The RSI rounded to 4 decimals, or absent while warming up: the first
  // price only seeds; the averages are the means of the first `period`
  // gains and losses, so the first RSI comes with price period + 1; after
  // that Wilder's smoothing. 100.0 while the average loss is 0.
  std::optional<double> update(double price);
  // The last RSI `update` answered; absent before the first one.
  std::optional<double> value() const { return last_rsi_; }
  void reset();

 private:
  int period_;
  std::optional<double> last_price_;
  long long deltas_ = 0;
  double gain_sum_ = 0.0;
  double loss_sum_ = 0.0;
  std::optional<double> avg_gain_;
  std::optional<double> avg_loss_;
  std::optional<double> last_rsi_;
};

class IncrementalATR {
 public:
  explicit IncrementalATR(int period = 14);

  // The ATR rounded to 5 decimals, or absent while warming up: the first
  // bar only seeds; the ATR is the mean of the first `period` true ranges
  // (with period 14, on the 15th bar), then Wilder-smoothed.
  std::optional<double> update_bar(double high, double low, double close);
  // The current ATR, unrounded.
  std::optional<double> value() const { return atr_; }
  void reset();

 private:
  int period_;
  std::optional<double> last_close_;
  double tr_sum_ = 0.0;
  long long tr_count_ = 0;
  std::optional<double> atr_;
};

// Sample standard deviation of every value since construction or the last
// reset (Welford's method). `period` is kept but not applied: there is no
// sliding window.
class IncrementalStdDev {
 public:
  explicit IncrementalStdDev(int period = 20);

  // Rounded to 5 decimals; 0.0 with fewer than two values.
  double update(double value);
  double value() const;
  int period() const { return period_; }
  void reset();

 private:
  int period_;
  long long count_ = 0;
  double mean_ = 0.0;
  double m2_ = 0.0;
};

struct DirectionalIndex {
  std::optional<double> plus_di;   // 4 decimals
  std::optional<double> minus_di;  // 4 decimals
  std::optional<double> adx;       // 4 decimals
};

class IncrementalADX {
 public:
  explicit IncrementalADX(int period = 14);

  // (+DI, -DI, ADX); all three absent on the first bar, while the inner ATR
  // warms up (with period 14 the first values come on the 16th bar), and on
  // bars without directional movement (+DI + -DI = 0).
  DirectionalIndex update(double high, double low, double close);
  // The last ADX, rounded to 4 decimals; absent before the first one.
  std::optional<double> adx() const { return adx_; }
  void reset();

 private:
  int period_;
  IncrementalEMA plus_dm_;
  IncrementalEMA minus_dm_;
  IncrementalEMA dx_;
  IncrementalATR atr_;
  std::optional<double> last_high_;
  std::optional<double> last_low_;
  std::optional<double> adx_;
};

}  // namespace pelmora::indicators
