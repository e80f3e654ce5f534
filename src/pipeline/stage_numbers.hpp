#pragma once
// The number reader of the pipeline's stages: a map value as a finite number
// (JSON numbers and number texts; booleans, null and anything else are not
// numbers, nor are infinities and NaN).

#include <cmath>
#include <optional>

#include "base/json.hpp"

namespace pelmora::pipeline {

// Absent when the value is absent or not a finite number.
inline std::optional<double> finite_number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  const auto n = base::json_to_number(*value, false);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

// The same with a fallback.
inline double dispatch_number(const Json* value, double fallback = 0.0) {
  return finite_number(value).value_or(fallback);
}

}  // namespace pelmora::pipeline
