#include "indicators/bar.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "base/text.hpp"

namespace pelmora::indicators {

double to_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    if (auto d = base::number_from_text(value.get_ref<const std::string&>())) return *d;
    throw std::invalid_argument("could not convert string to float: '" + value.get<std::string>() + "'");
  }
  throw std::invalid_argument("value is not a number: " + (value.is_null() ? std::string("None") : value.dump()));
}

namespace {
// A key that is present but null passes the lookup here and is refused by to_number, whose message
// then ends in None.
double required(const Json& bar, const char* key) {
  auto it = bar.find(key);
  if (it == bar.end()) throw std::invalid_argument(std::string("bar without '") + key + "'");
  return to_number(*it);
}
// Only a missing or null field counts as absent; a present value that is not a number still
// throws.
std::optional<double> optional_field(const Json& bar, const char* key) {
  auto it = bar.find(key);
  if (it == bar.end() || it->is_null()) return std::nullopt;
  return to_number(*it);
}
}  // namespace

Bars bars_from_json(const Json& bars) {
  if (bars.is_null()) return {};
  if (!bars.is_array()) throw std::invalid_argument("bars must be a list");
  Bars out;
  out.reserve(bars.size());
  for (const auto& b : bars) {
    if (!b.is_object()) throw std::invalid_argument("bar must be a map");
    Bar bar;
    // The time is carried along, not read; a text time stays 0.
    if (auto it = b.find("time"); it != b.end() && it->is_number()) bar.time = it->get<double>();
    bar.open = optional_field(b, "open");
    bar.high = required(b, "high");
    bar.low = required(b, "low");
    bar.close = required(b, "close");
    bar.tick_volume = optional_field(b, "tick_volume");
    out.push_back(bar);
  }
  return out;
}

namespace {
template <std::size_t N>
std::optional<double> lenient_field(const Json::object_t::Container& bar, std::size_t place, const char (&key)[N]) {
  // The place is only a first guess: a map laid out differently is still read correctly, at the
  // cost of a scan over its keys.
  const Json* v = bar_field_at(bar, place, key);
  if (!v || v->is_null()) return std::nullopt;
  // Values stored as floating point are read through the pointer, with no conversion; integers
  // fall to the next test.
  if (const double* d = v->get_ptr<const Json::number_float_t*>()) return *d;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_string()) {
    auto d = base::number_from_text(v->get_ref<const std::string&>());
    // Only texts are tested for being finite. A text that reads as infinity becomes absent, and so
    // 0 for a price, while a stored number is passed on as it is.
    if (d && std::isfinite(*d)) return d;
  }
  return std::nullopt;
}
}  // namespace

Bars bars_from_json_lenient(const Json& bars) {
  Bars out;
  if (!bars.is_array()) return out;
  out.reserve(bars.size());
  for (const auto& b : bars) {
    // The bar is appended even when the element is not a map, so bar i of the result always
    // belongs to element i of the input.
    Bar bar;
    if (b.is_object()) {
      const Json::object_t::Container& map = b.get_ref<const Json::object_t&>();
      if (const Json* t = bar_field_at(map, 0, "time"); t && t->is_number()) bar.time = t->get<double>();
      bar.open = lenient_field(map, 1, "open");
      bar.high = lenient_field(map, 2, "high").value_or(0.0);
      bar.low = lenient_field(map, 3, "low").value_or(0.0);
      bar.close = lenient_field(map, 4, "close").value_or(0.0);
      bar.tick_volume = lenient_field(map, 5, "tick_volume");
    }
    out.push_back(bar);
  }
  return out;
}

std::vector<double> closes_of(const Bars& bars) {
  std::vector<double> out(bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) out[i] = bars[i].close;
  return out;
}

}  // namespace pelmora::indicators
