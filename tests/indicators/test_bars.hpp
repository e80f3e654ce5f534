#pragma once
// Small bar builders shared by the strategy tests.

#include <vector>

#include "indicators/bar.hpp"

namespace pelmora::indicators::test {

inline Bar bar(double open, double high, double low, double close) {
  Bar b;
  b.open = open;
  b.high = high;
  b.low = low;
  b.close = close;
  return b;
}

// Bars whose close is each given value, high and low `half_range` around it,
// open equal to the previous close.
inline Bars bars_from_closes(const std::vector<double>& closes, double half_range = 1.0) {
  Bars out;
  double prev = closes.empty() ? 0.0 : closes.front();
  for (double c : closes) {
    out.push_back(bar(prev, c + half_range, c - half_range, c));
    prev = c;
  }
  return out;
}

inline Bars flat_bars(std::size_t n, double price = 100.0) {
  return bars_from_closes(std::vector<double>(n, price), 0.0);
}

}  // namespace pelmora::indicators::test
