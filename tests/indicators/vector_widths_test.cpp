#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "indicators/indicators.hpp"
#include "indicators/vector_width.hpp"
#include "indicators/window_definitions.hpp"

namespace pelmora::indicators {
namespace PELMORA_UNITY_ID {

// The bands one window after another, as the kernel defines them: each
// window of `period` values is taken afresh at the windows ending at p, 2p,
// ... (sum and squared deviations from its mean, left to right) and slid one
// value at a time in between (Welford's update for the value leaving and the
// one entering); every window's middle line is its sum over the period, and
// the bands lie width x the root of its mean squared deviation (around the
// middle line, never below 0) above and below.
BollingerBands reference_bands(const std::vector<double>& c, int period, double width) {
  const std::size_t n = c.size();
  const auto p = static_cast<std::size_t>(period);
  const double pd = period;
  BollingerBands out{Series(n), Series(n), Series(n)};
  auto emit = [&](std::size_t i, double sum, double mean, double m2) {
    const double mid = sum / pd;
    const double shift = mean - mid;
    const double var = std::max(0.0, m2 / pd + shift * shift);
    const double sd = std::sqrt(var);
    out.middle[i] = mid;
    out.upper[i] = mid + width * sd;
    out.lower[i] = mid - width * sd;
  };
  for (std::size_t fresh = p; fresh <= n; fresh += p) {
    double sum = 0.0;
    for (std::size_t j = fresh - p; j < fresh; ++j) sum += c[j];
    double mean = sum / pd;
    double m2 = 0.0;
    for (std::size_t j = fresh - p; j < fresh; ++j) m2 += (c[j] - mean) * (c[j] - mean);
    emit(fresh - 1, sum, mean, m2);
    for (std::size_t end = fresh + 1; end < std::min(fresh + p, n + 1); ++end) {
      const double in = c[end - 1], gone = c[end - 1 - p];
      const double move = in - gone;
      const double step = move / pd;
      sum += move;
      const double next_mean = mean + step;
      m2 += move * (in - next_mean + gone - mean);
      mean = next_mean;
      emit(end - 1, sum, mean, m2);
    }
  }
  return out;
}

void expect_same_bits(const Series& got, const Series& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].has_value(), want[i].has_value()) << i;
    if (want[i]) ASSERT_EQ(std::bit_cast<std::uint64_t>(*got[i]), std::bit_cast<std::uint64_t>(*want[i])) << i;
  }
}

// Every vector width the processor has gives the reference's bands to the
// last bit: across the stretches the kernel divides together, the windows it
// takes afresh four at a time, the vector tails, and through flat, NaN,
// infinite and very large closes (where the variance goes negative, NaN or
// infinite and the rule "never below 0" decides).
TEST(VectorWidths, EveryWidthGivesTheReferenceBollingerBandsBitForBit) {
  std::mt19937 rng(17);
  std::normal_distribution<double> step(0.0, 1.9);
  std::vector<double> walk;
  double x = 2340.0;
  for (int i = 0; i < 3000; ++i) walk.push_back(x += step(rng));
  std::vector<std::vector<double>> inputs{walk, std::vector<double>(3000, 2345.67)};
  auto& odd = inputs.emplace_back(walk);
  odd[100] = std::numeric_limits<double>::quiet_NaN();
  odd[1777] = std::numeric_limits<double>::infinity();
  odd[1790] = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 2000; i < 2100; ++i) odd[i] = 1e300 * ((i % 3) - 1.0);
  for (std::size_t i = 2400; i < 2800; ++i) odd[i] = 2300.0;  // flat inside a walk

  std::vector<VectorWidth> widths;
  for (VectorWidth w : {VectorWidth::scalar, VectorWidth::sse2, VectorWidth::avx2, VectorWidth::avx512}) {
    if (vector_width_available(w)) widths.push_back(w);
  }
  ASSERT_TRUE(vector_width_available(widest_vector_width()));
  for (const auto& input : inputs) {
    for (int period : {1, 2, 3, 7, 20, 50, 257}) {
      const auto p = static_cast<std::size_t>(period);
      for (std::size_t n : {std::size_t{0}, p - 1, p, p + 1, 2 * p + 1, 4 * p - 1, 4 * p, 5 * p + 3, std::size_t{255},
                            std::size_t{256}, std::size_t{257}, std::size_t{1031}, std::size_t{3000}}) {
        if (n > input.size()) continue;
        const std::vector<double> c(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
        for (double band_width : {2.0, 0.0}) {
          const BollingerBands want = reference_bands(c, period, band_width);
          for (VectorWidth w : widths) {
            SCOPED_TRACE(::testing::Message() << "period " << period << " n " << n << " width " << band_width
                                              << " vectors " << static_cast<int>(w) << " input " << (&input - inputs.data()));
            const BollingerBands got = bollinger_bands_at(c, period, band_width, w);
            expect_same_bits(got.middle, want.middle);
            expect_same_bits(got.upper, want.upper);
            expect_same_bits(got.lower, want.lower);
          }
          expect_same_bits(bollinger_bands(c, period, band_width).upper, want.upper);
        }
      }
    }
  }
}

// The SMA's sums taken afresh every `period` windows and slid between,
// divided with each available width: the same values to the last bit
// across the stretches divided together, with periods longer than a
// stretch and a NaN that lasts exactly until the next fresh window.
TEST(VectorWidths, EveryWidthGivesTheSmaOfFreshAndSlidSums) {
  std::mt19937 rng(29);
  std::normal_distribution<double> step(0.0, 1.1);
  std::vector<double> input;
  double x = 2330.0;
  for (int i = 0; i < 2100; ++i) input.push_back(x += step(rng));
  input[900] = std::numeric_limits<double>::quiet_NaN();
  for (int period : {1, 2, 5, 20, 255, 256, 300}) {
    const auto p = static_cast<std::size_t>(period);
    for (std::size_t n : {std::size_t{0}, p - 1, p, p + 1, 2 * p, 2 * p + 1, std::size_t{257}, std::size_t{513},
                          std::size_t{2100}}) {
      if (n > input.size()) continue;
      const std::span<const double> in(input.data(), n);
      const Series want = test::fresh_and_slid_sma(in, period);
      for (VectorWidth w : {VectorWidth::scalar, VectorWidth::sse2, VectorWidth::avx2, VectorWidth::avx512}) {
        if (!vector_width_available(w)) continue;
        SCOPED_TRACE(::testing::Message() << "period " << period << " n " << n << " vectors " << static_cast<int>(w));
        expect_same_bits(sma_at(in, period, w), want);
      }
    }
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::indicators
