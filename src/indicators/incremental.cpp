/*
 * Advances each indicator by one step per call, from the previous value and a few running sums or
 * averages. An empty optional marks a stage not yet reached: the first call stores a reference,
 * the next ones fill a warm-up sum, and later ones smooth. Averages are kept at full precision and
 * rounded only when answered. The ADX drives three EMAs and an ATR of its own, so values must
 * arrive in time order, once each.
 */
#include "indicators/incremental.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/text.hpp"

namespace pelmora::indicators {

namespace {
int checked_stream_period(int period) {
  if (period < 1) throw std::invalid_argument("streaming indicator period must be at least 1");
  return period;
}
}  // namespace

// ---- EMA ----

IncrementalEMA::IncrementalEMA(int period, double smoothing)
    : period_(checked_stream_period(period)), alpha_(smoothing / (period + 1.0)) {}

double IncrementalEMA::update(double value) {
  // The empty optional selects the seed. With period 3 and smoothing 2, alpha is 0.5, so 10 then
  // 20 gives 10 and then 15.
  value_ = value_ ? alpha_ * value + (1.0 - alpha_) * *value_ : value;
  ++count_;
  return *value_;
}

void IncrementalEMA::reset() {
  value_.reset();
  count_ = 0;
}

// ---- RSI ----

IncrementalRSI::IncrementalRSI(int period) : period_(checked_stream_period(period)) {}

std::optional<double> IncrementalRSI::update(double price) {
  if (!last_price_) {
    last_price_ = price;
    return std::nullopt;
  }
  double delta = price - *last_price_;
  // Stored before the warm-up can return, so that the next delta is measured from this price.
  last_price_ = price;
  double gain = std::max(delta, 0.0);
  double loss = std::max(-delta, 0.0);
  ++deltas_;
  // Both averages are set in the same step, so testing one is enough.
  if (!avg_gain_) {
    gain_sum_ += gain;
    loss_sum_ += loss;
    if (deltas_ < period_) return std::nullopt;
    avg_gain_ = gain_sum_ / period_;
    avg_loss_ = loss_sum_ / period_;
  } else {
    // With period 14, an average of 1 and a gain of 15 give (13 + 15) / 14 = 2.
    avg_gain_ = (*avg_gain_ * (period_ - 1) + gain) / period_;
    avg_loss_ = (*avg_loss_ * (period_ - 1) + loss) / period_;
  }
  double rsi = 100.0;
  // The test avoids a division by zero, and unchanged prices therefore also read 100. An average
  // gain of 2 and loss of 1 give 100 - 100 / 3 = 66.6667.
  if (*avg_loss_ != 0.0) rsi = 100.0 - 100.0 / (1.0 + *avg_gain_ / *avg_loss_);
  last_rsi_ = base::round_half_even(rsi, 4);
  return last_rsi_;
}

void IncrementalRSI::reset() {
  last_price_.reset();
  deltas_ = 0;
  gain_sum_ = loss_sum_ = 0.0;
  avg_gain_.reset();
  avg_loss_.reset();
  last_rsi_.reset();
}

// ---- ATR ----

IncrementalATR::IncrementalATR(int period) : period_(checked_stream_period(period)) {}

std::optional<double> IncrementalATR::update_bar(double high, double low, double close) {
  if (!last_close_) {
    last_close_ = close;
    return std::nullopt;
  }
  double tr = std::max({high - low, std::fabs(high - *last_close_), std::fabs(low - *last_close_)});
  // Replaced only after the true range has used the previous close.
  last_close_ = close;
  ++tr_count_;
  if (!atr_) {
    tr_sum_ += tr;
    if (tr_count_ < period_) return std::nullopt;
    atr_ = tr_sum_ / period_;
  } else {
    atr_ = (*atr_ * (period_ - 1) + tr) / period_;
  }
  return base::round_half_even(*atr_, 5);
}

void IncrementalATR::reset() {
  last_close_.reset();
  tr_sum_ = 0.0;
  tr_count_ = 0;
  atr_.reset();
}

// ---- standard deviation ----

IncrementalStdDev::IncrementalStdDev(int period) : period_(period) {}

double IncrementalStdDev::update(double value) {
  ++count_;
  double d = value - mean_;
  mean_ += d / static_cast<double>(count_);
  // One factor uses the mean before this value and the other the mean after it, so the order of
  // these lines matters. For 2 then 4, d is 2 and the mean becomes 3, adding 2 x 1 = 2; the
  // deviation is sqrt(2 / 1) = 1.41421.
  m2_ += d * (value - mean_);
  return this->value();
}

double IncrementalStdDev::value() const {
  if (count_ < 2) return 0.0;
  return base::round_half_even(std::sqrt(m2_ / static_cast<double>(count_ - 1)), 5);
}

void IncrementalStdDev::reset() {
  count_ = 0;
  mean_ = m2_ = 0.0;
}

// ---- ADX ----

IncrementalADX::IncrementalADX(int period)
    : period_(checked_stream_period(period)), plus_dm_(period), minus_dm_(period), dx_(period), atr_(period) {}

DirectionalIndex IncrementalADX::update(double high, double low, double close) {
  if (!last_high_) {
    last_high_ = high;
    last_low_ = low;
    // Returns before the ATR sees this bar. The ATR seeds on the second bar and then needs
    // `period` true ranges, which makes period + 2 bars in all.
    return {};
  }
  double up = high - *last_high_;
  double down = *last_low_ - low;
  double plus_dm = (up > down && up > 0) ? up : 0.0;
  double minus_dm = (down > up && down > 0) ? down : 0.0;
  last_high_ = high;
  last_low_ = low;

  // Updated ahead of every later return, so the movement averages run on while the ATR warms up.
  plus_dm_.update(plus_dm);
  minus_dm_.update(minus_dm);
  std::optional<double> atr = atr_.update_bar(high, low, close);
  // This is the ATR rounded to 5 decimals, so a tiny range can read 0 and leave the answer empty.
  if (!atr || *atr <= 0.0) return {};
  double plus_di = plus_dm_.value().value_or(0.0) / *atr * 100.0;
  double minus_di = minus_dm_.value().value_or(0.0) / *atr * 100.0;
  double sum = plus_di + minus_di;
  // The negated test also catches NaN. On such a bar no DX enters its average, and adx() still
  // gives the earlier value.
  if (!(sum > 0.0)) return {};
  double dx = std::fabs(plus_di - minus_di) / sum * 100.0;
  // The first DX seeds its EMA, so the first ADX equals it.
  adx_ = base::round_half_even(dx_.update(dx), 4);
  return {base::round_half_even(plus_di, 4), base::round_half_even(minus_di, 4), adx_};
}

void IncrementalADX::reset() {
  plus_dm_.reset();
  minus_dm_.reset();
  dx_.reset();
  atr_.reset();
  last_high_.reset();
  last_low_.reset();
  adx_.reset();
}

}  // namespace pelmora::indicators
