#pragma once
// Numbers as the side scripts' messages and logs show them.

#include <cmath>
#include <string>

#include "base/text.hpp"

namespace pelmora::maintenance {

// A whole value without a fraction ("4440"), anything else in its shortest
// form ("4440.5").
inline std::string message_number_text(double x) {
  if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
  return base::shortest_repr(x);
}

}  // namespace pelmora::maintenance
