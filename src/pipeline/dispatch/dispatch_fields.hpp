#pragma once
// The one number reader of the dispatch stages: a map value as a finite
// number (JSON numbers, number texts; booleans do not count), `fallback` when
// absent, not a number or not finite.

#include <cmath>

#include "base/json.hpp"

namespace pelmora::pipeline {

inline double dispatch_number(const Json* value, double fallback = 0.0) {
  if (value == nullptr) return fallback;
  const auto n = base::json_to_number(*value, false);
  return n && std::isfinite(*n) ? *n : fallback;
}

}  // namespace pelmora::pipeline
