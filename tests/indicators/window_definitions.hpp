#pragma once
// The moving-window indicators as their kernels define them, one window
// after another, for the tests that hold the kernels to them bit for bit.

#include <algorithm>
#include <span>

#include "indicators/series.hpp"

namespace pelmora::indicators::test {

// The SMA: each window's sum taken afresh, left to right, at the windows
// ending at p, 2p, ... and slid one value at a time in between (the entering
// value added, the leaving one dropped), divided by the period.
inline Series fresh_and_slid_sma(std::span<const double> in, int period) {
  const std::size_t n = in.size();
  const auto p = static_cast<std::size_t>(period);
  Series out(n);
  for (std::size_t fresh = p; fresh <= n; fresh += p) {
    double sum = 0.0;
    for (std::size_t j = fresh - p; j < fresh; ++j) sum += in[j];
    out[fresh - 1] = sum / period;
    for (std::size_t end = fresh + 1; end < std::min(fresh + p, n + 1); ++end) {
      sum += in[end - 1] - in[end - 1 - p];
      out[end - 1] = sum / period;
    }
  }
  return out;
}

}  // namespace pelmora::indicators::test
