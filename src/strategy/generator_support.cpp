/*
 * Turns loosely typed JSON parameters into checked numbers and builds the payload and Signal that
 * a generator returns. A missing key, or params that are no object, reads as null, which the
 * numeric readers reject with an error naming the key. Side, close and ATR become entry, stop and
 * target prices, rounded before they enter the payload.
 */
#include "strategy/generator_support.hpp"

#include <cmath>
#include <stdexcept>

#include "bridge/price_digits.hpp"
#include "base/text.hpp"
#include "indicators/bar.hpp"

namespace pelmora::strategy::gen {

namespace {
// The result refers into params or to a static null, so it must not be used after params is gone.
const Json& param_value(const Json& params, std::string_view key) {
  static const Json kMissing = nullptr;
  if (!params.is_object()) return kMissing;
  auto it = params.find(key);
  return it == params.end() ? kMissing : *it;
}
}  // namespace

double num_param(const Json& params, std::string_view key) {
  const Json& v = param_value(params, key);
  try {
    return indicators::to_number(v);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("parameter '" + std::string(key) + "': " + e.what());
  }
}

int count_param(const Json& params, std::string_view key) {
  const Json& v = param_value(params, key);
  double d = 0.0;
  if (v.is_number_integer()) {
    d = static_cast<double>(v.get<long long>());
  } else if (v.is_number_float()) {
    d = v.get<double>();
  } else {
    throw std::invalid_argument("parameter '" + std::string(key) + "' must be a whole number");
  }
  if (!std::isfinite(d) || d != std::floor(d)) {
    throw std::invalid_argument("parameter '" + std::string(key) + "' must be a whole number");
  }
  // The upper bound keeps the cast to int in range. 30.0 passes as 30, while 30.5 has already
  // failed the floor test.
  if (d < 1 || d > 1e9) throw std::invalid_argument("parameter '" + std::string(key) + "' must be at least 1");
  return static_cast<int>(d);
}

std::string as_configured(const Json& params, std::string_view key) {
  return base::py_str(param_value(params, key));
}

double rnd(double x, int decimals) { return base::round_half_even(x, decimals); }
std::string fixed(double x, int decimals) { return base::format_fixed(x, decimals); }

double round_price(double price) { return bridge::round_price(price, "XAUUSD"); }

Json atr_entry_payload(Side side, double confidence, std::string_view reason, Json indicators,
                       double close, double atr, double sl_mult, double tp_mult) {
  // Any side but buy takes the sell arithmetic, so callers settle the side first. A buy at close
  // 2000 with atr 2, sl_mult 1.8 and tp_mult 3 gets stop 1996.4 and target 2006; a sell gets
  // 2003.6 and 1994.
  const bool buy = side == Side::buy;
  const double sl = buy ? close - atr * sl_mult : close + atr * sl_mult;
  const double tp = buy ? close + atr * tp_mult : close - atr * tp_mult;
  return entry_payload(to_text(side), to_text(side), rnd(confidence, 3), reason, std::move(indicators), rnd(close, 3), round_price(sl),
                       round_price(tp));
}

Signal make_signal(std::string trace_id, std::string_view strategy_id, bool utc8, Json payload) {
  Signal s;
  s.trace_id = std::move(trace_id);
  s.strategy_id = std::string(strategy_id);
  s.timestamp = signal_timestamp(utc8);
  s.payload = std::move(payload);
  return s;
}

}  // namespace pelmora::strategy::gen
