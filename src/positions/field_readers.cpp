/*
 * Reads loosely typed JSON map fields without throwing on a wrong type. The field readers look a
 * key up through one pointer lookup, then hand the value to a converter that turns anything
 * unusable into an absent value, zero or empty text. Two fallback readers differ in what ends
 * their search: a key that exists, or a value that is not blank.
 */
#include "positions/field_readers.hpp"

#include <cmath>

#include "base/text.hpp"

namespace pelmora::positions {

std::optional<double> read_number(const Json& value) {
  double x;
  if (value.is_number()) {
    x = value.get<double>();
  } else if (value.is_string()) {
    auto parsed = base::number_from_text(value.get<std::string>());
    if (!parsed) return std::nullopt;
    x = *parsed;
  } else {
    return std::nullopt;
  }
  // Keeps infinities and NaN out, so callers can compare and cast the result without checking
  // again.
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

const Json* field_ptr(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<double> field_number(const Json& obj, std::string_view key) {
  const Json* v = field_ptr(obj, key);
  return v ? read_number(*v) : std::nullopt;
}

double field_number_or(const Json& obj, std::string_view key, double fallback) {
  return field_number(obj, key).value_or(fallback);
}

long long whole_number(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<unsigned long long>();
    // A larger unsigned value might not fit a signed 64-bit integer, so it becomes 0 instead of
    // wrapping negative.
    return u > 9'000'000'000'000'000'000ULL ? 0 : static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  auto x = read_number(value);
  // The bound is checked before the cast, which is undefined for a double out of range; within it,
  // -2.9 becomes -2.
  if (!x || std::fabs(*x) >= 9.0e18) return 0;
  return static_cast<long long>(std::trunc(*x));
}

long long field_whole(const Json& obj, std::string_view key) {
  const Json* v = field_ptr(obj, key);
  return v ? whole_number(*v) : 0;
}

std::string field_text(const Json& obj, std::string_view key) {
  const Json* v = field_ptr(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return base::py_str(value);
}

// Text is blank only at length zero, so "0" and " " count as values, as do empty arrays and
// objects.
bool is_blank(const Json* value) {
  if (!value || value->is_null()) return true;
  if (value->is_string()) return value->get<std::string>().empty();
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number()) return value->get<double>() == 0.0;
  return false;
}

// A key that holds null or 0 still wins here, and later keys are not looked at.
const Json* field_else(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (const Json* v = field_ptr(obj, k)) return v;
  return nullptr;
}

const Json* first_non_blank(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const Json* v = field_ptr(obj, k);
    if (!is_blank(v)) return v;
  }
  return nullptr;
}

}  // namespace pelmora::positions
