#include "core/lot_size.hpp"

#include <cmath>
#include <cstdio>
#include <optional>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"

namespace pelmora::core {

namespace {

// A non-negative decimal as digits / 10^scale, read from the shortest text
// of a double; absent when it does not fit 30 digits.
struct LotDecimal {
  __int128 digits = 0;
  int scale = 0;
};

std::optional<LotDecimal> lot_decimal_of(double x) {
  if (!std::isfinite(x) || x < 0) return std::nullopt;
  const std::string text = base::shortest_repr(x);
  std::string mantissa = text;
  int exponent = 0;
  if (auto e = text.find_first_of("eE"); e != std::string::npos) {
    mantissa = text.substr(0, e);
    auto exp = base::integer_from_text(text.substr(e + 1));
    if (!exp) return std::nullopt;
    exponent = static_cast<int>(*exp);
  }
  LotDecimal d;
  int significant = 0;
  bool after_point = false;
  for (char c : mantissa) {
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    d.digits = d.digits * 10 + (c - '0');
    if (d.digits != 0) ++significant;
    if (after_point) ++d.scale;
    if (significant > 20) return std::nullopt;
  }
  d.scale -= exponent;
  while (d.scale < 0) {
    d.digits *= 10;
    ++d.scale;
    if (d.scale < -10) return std::nullopt;
  }
  if (d.scale > 30) return std::nullopt;
  return d;
}

__int128 lot_pow10(int n) {
  __int128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

double lot_cents_value(__int128 cents) {
  const long long whole = static_cast<long long>(cents / 100);
  const int frac = static_cast<int>(cents % 100);
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%02d", whole, frac);
  return base::number_from_text(text).value_or(0.0);
}

// value / step rounded down to a whole count, times the step, rounded down
// to hundredths, in decimal arithmetic.
double lot_floor_decimal(double value, double step) {
  auto v = lot_decimal_of(value);
  auto s = lot_decimal_of(step);
  if (!v || !s || s->digits == 0 || v->scale + s->scale > 34) {
    // Out of the exact range: the same rounding on the binary values.
    const double count = std::floor(value / step + 1e-9);
    return std::floor(count * step * 100.0 + 1e-9) / 100.0;
  }
  // value/step = (v.digits * 10^s.scale) / (s.digits * 10^v.scale)
  const __int128 num = v->digits * lot_pow10(s->scale);
  const __int128 den = s->digits * lot_pow10(v->scale);
  const __int128 count = num / den;
  // count * step = count * s.digits / 10^s.scale, to hundredths, down.
  const __int128 product = count * s->digits;
  const __int128 cents = s->scale <= 2 ? product * lot_pow10(2 - s->scale) : product / lot_pow10(s->scale - 2);
  return lot_cents_value(cents);
}

double lot_hundredths_down(double value) {
  auto v = lot_decimal_of(value);
  if (!v) return std::floor(value * 100.0 + 1e-9) / 100.0;
  const __int128 cents = v->scale <= 2 ? v->digits * lot_pow10(2 - v->scale) : v->digits / lot_pow10(v->scale - 2);
  return lot_cents_value(cents);
}

// A lot parameter: a positive number, else the fallback (0, empty or
// unreadable; an unreadable setting is logged once).
double lot_param(const char* name, double fallback) {
  const Json value = get_effective_param(name, fallback);
  if (value.is_null() || (value.is_string() && base::trim(value.get<std::string>()).empty())) return fallback;
  auto n = param_to_number(value);
  if (!n || !std::isfinite(*n)) {
    base::log_warning_once(std::string("[lots] setting ") + name + " is not a number; using " +
                           base::shortest_repr(fallback));
    return fallback;
  }
  return *n == 0.0 ? fallback : *n;
}

}  // namespace

LotSize round_lots_down(double value, double lot_step, double min_lot) {
  LotSize out;
  out.min_lot = min_lot;
  if (!std::isfinite(value) || value <= 0.0) return out;
  const double stepped = lot_step > 0.0 ? lot_floor_decimal(value, lot_step) : value;
  out.lots = lot_hundredths_down(stepped);
  if (out.lots <= 0.0 || out.lots + 1e-12 < min_lot) {
    out.lots = 0.0;
    out.below_min = true;
  }
  return out;
}

LotSize round_lots_down(double value) {
  return round_lots_down(value, effective_lot_step(), effective_min_lot());
}

double effective_lot_step() { return lot_param("lot_step", 0.01); }
double effective_min_lot() { return lot_param("min_lot", effective_lot_step()); }

std::string volume_below_min_lot_detail(const std::string& step, double size, double min_lot) {
  return ":" + step + ":" + base::shortest_repr(base::round_half_even(size, 6)) + " < " + base::shortest_repr(min_lot);
}

}  // namespace pelmora::core
