#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "indicators/indicators.hpp"
#include "indicators/test_bars.hpp"

namespace pelmora::indicators {
namespace PELMORA_UNITY_ID {

// The ADX series as defined, one bar at a time: +DM, -DM and the true range
// smoothed (seeded with the mean of the first `period`), the indices taken
// where the smoothed range is defined and not 0, the DX of the indices (0
// where they sum to 0) smoothed again; one entry per bar from the second.
Series definition_adx(const Bars& bars, int period) {
  struct Ema {
    int period;
    int seen = 0;
    double sum = 0.0, prev = 0.0;
    std::optional<double> push(double v) {
      if (seen < period) {
        sum += v;
        if (++seen < period) return std::nullopt;
        return prev = sum / period;
      }
      const double k = 2.0 / (period + 1.0);
      return prev = v * k + prev * (1.0 - k);
    }
  } sp{period}, sm{period}, st{period}, sdx{period};
  Series out;
  for (std::size_t i = 1; i < bars.size(); ++i) {
    const double up = bars[i].high - bars[i - 1].high, down = bars[i - 1].low - bars[i].low;
    const auto p = sp.push(up > down && up > 0 ? up : 0.0);
    const auto m = sm.push(down > up && down > 0 ? down : 0.0);
    const auto t = st.push(std::max({bars[i].high - bars[i].low, std::abs(bars[i].high - bars[i - 1].close),
                                     std::abs(bars[i].low - bars[i - 1].close)}));
    double pdi = 0.0, mdi = 0.0;
    if (t && *t != 0.0) {
      pdi = 100.0 * p.value_or(0.0) / *t;
      mdi = 100.0 * m.value_or(0.0) / *t;
    }
    const double sum = pdi + mdi;
    out.push_back(sdx.push(sum != 0.0 ? 100.0 * std::abs(pdi - mdi) / sum : 0.0));
  }
  return out;
}

// The ADX's steady loop takes two bars' divisions together; every entry is
// still the definition's to the last bit, for both parities of the bar
// count, and through bars where the smoothed range is exactly 0 (a flat
// start), directionless outside bars, and NaN and infinite prices.
TEST(AdxSeries, TwoBarsAtATimeGiveTheDefinitionBitForBit) {
  std::mt19937 rng(21);
  std::normal_distribution<double> step(0.0, 1.4);
  std::vector<double> closes;
  double c = 2320.0;
  for (int i = 0; i < 1001; ++i) closes.push_back(c += step(rng));
  const Bars walk = test::bars_from_closes(closes, 0.8);
  Bars flat_start = test::flat_bars(40, 2300.0);
  flat_start.insert(flat_start.end(), walk.begin(), walk.begin() + 300);
  Bars odd = walk;
  for (std::size_t i = 200; i < 260; i += 3) {  // outside bars: both moves equal
    odd[i].high = odd[i - 1].high + 1.0;
    odd[i].low = odd[i - 1].low - 1.0;
  }
  odd[500].close = std::numeric_limits<double>::quiet_NaN();
  odd[600].high = std::numeric_limits<double>::quiet_NaN();  // a NaN range: the smoothed range stays NaN
  odd[700].high = std::numeric_limits<double>::infinity();
  for (const Bars* input : {&walk, static_cast<const Bars*>(&flat_start), static_cast<const Bars*>(&odd)}) {
    for (int period : {1, 2, 14, 30}) {
      const auto p = static_cast<std::size_t>(period);
      for (std::size_t n : {p + 15, p + 16, p + 17, std::size_t{200}, std::size_t{201}, std::size_t{340}, input->size()}) {
        if (n > input->size()) continue;
        SCOPED_TRACE(::testing::Message() << "period " << period << " n " << n << " input " << input);
        const Bars bars(input->begin(), input->begin() + static_cast<std::ptrdiff_t>(n));
        const Series want = definition_adx(bars, period);
        const AdxResult got = adx(bars, period);
        ASSERT_EQ(got.series.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ(got.series[i].has_value(), want[i].has_value()) << i;
          if (want[i]) ASSERT_EQ(std::bit_cast<std::uint64_t>(*got.series[i]), std::bit_cast<std::uint64_t>(*want[i])) << i;
        }
      }
    }
  }
}

}  // namespace PELMORA_UNITY_ID
}  // namespace pelmora::indicators
