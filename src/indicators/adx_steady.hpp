#pragma once
// The steady steps of the ADX forms, shared by the shared ADX and its
// variants: once the four averages are past their seeds, +DM, -DM and the
// true range of each bar enter their averages and the DX of the new averages
// enters its own. Internal to the indicator kernels.

#include <algorithm>
#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "indicators/bar.hpp"

namespace pelmora::indicators {

// True range of `bar` after a bar that closed at `prev_close`: the largest of
// high - low, |high - prev_close| and |low - prev_close|, taken in that order.
[[gnu::always_inline]] inline double variant_true_range(const Bar& bar, double prev_close) {
  return std::max({bar.high - bar.low, std::abs(bar.high - prev_close), std::abs(bar.low - prev_close)});
}

// +DM and -DM of bar i (i >= 1).
inline double variant_plus_dm(const Bars& bars, std::size_t i) {
  const double up = bars[i].high - bars[i - 1].high;
  const double down = bars[i - 1].low - bars[i].low;
  return up > down && up > 0 ? up : 0.0;
}
inline double variant_minus_dm(const Bars& bars, std::size_t i) {
  const double up = bars[i].high - bars[i - 1].high;
  const double down = bars[i - 1].low - bars[i].low;
  return down > up && down > 0 ? down : 0.0;
}

// The running values of an ADX variant once its four averages are past
// their seeds: smoothed +DM, -DM and true range, and the average of the DX.
struct VariantAdxRun {
  double plus, minus, tr, dx;
};

// How the ADX variants read the smoothed true range: the indices are taken
// where it is above 0 (`kAbove`) or not 0 (`kNotZero`), and elsewhere are 0
// and give a DX of 0; or, with `kSkipped`, only where it is not 0, no DX
// entering the average elsewhere.
enum class VariantAdxRange { kAbove, kNotZero, kSkipped };

// The steady steps of an ADX variant over bars [from, n), each one bar
// against the one before: +DM, -DM and the true range into their averages,
// the DX of the new averages into its own. Every value is the one the
// variant's step-by-step definition gives, to the last bit: the same
// operations in the same order, two bars' divisions taken together.
// `each(dx_average)` is called after every bar whose DX entered the average,
// in bar order (the series form of the shared ADX keeps them).
struct NoAdxSink {
  void operator()(double) const {}
};
template <VariantAdxRange kRange, class Sink = NoAdxSink>
inline VariantAdxRun variant_adx_steady(const Bars& bars, std::size_t from, VariantAdxRun s, double k, Sink each = {}) {
  const double r = 1.0 - k;
  const std::size_t n = bars.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128d kv = _mm_set1_pd(k), rv = _mm_set1_pd(r), hundred = _mm_set1_pd(100.0);
  const __m128d zero = _mm_setzero_pd(), sign = _mm_set1_pd(-0.0);
  // [+DM average, -DM average], stepped together (each lane rounds as the
  // scalar step); the true range's average beside it.
  __m128d dm_avg = _mm_set_pd(s.minus, s.plus);
  double tr_avg = s.tr;
  auto advance = [&](std::size_t at, double& tr_out) {
    const Bar& bar = bars[at];
    const Bar& prev = bars[at - 1];
    const __m128d moves = _mm_sub_pd(_mm_set_pd(prev.low, bar.high), _mm_set_pd(bar.low, prev.high));  // [up, down]
    const __m128d other = _mm_shuffle_pd(moves, moves, 1);                                             // [down, up]
    // +DM is the up move where it exceeds both the down move and 0, else 0;
    // -DM likewise.
    const __m128d dm = _mm_and_pd(_mm_and_pd(_mm_cmpgt_pd(moves, other), _mm_cmpgt_pd(moves, zero)), moves);
    dm_avg = _mm_add_pd(_mm_mul_pd(dm, kv), _mm_mul_pd(dm_avg, rv));
    tr_avg = variant_true_range(bar, prev.close) * k + tr_avg * r;
    tr_out = tr_avg;
    return dm_avg;
  };
  for (; i + 2 <= n; i += 2) {
    double tr_a, tr_b;
    const __m128d dm_a = advance(i, tr_a);
    const __m128d dm_b = advance(i + 1, tr_b);
    // The two bars side by side: [a, b] of each average.
    const __m128d sp = _mm_unpacklo_pd(dm_a, dm_b), sm = _mm_unpackhi_pd(dm_a, dm_b);
    const __m128d st = _mm_set_pd(tr_b, tr_a);
    // Where the smoothed range is 0 (or the sum of the indices is) the
    // quotient is taken and then dropped, as the definition's branch would.
    __m128d plus_di = _mm_div_pd(_mm_mul_pd(hundred, sp), st);
    __m128d minus_di = _mm_div_pd(_mm_mul_pd(hundred, sm), st);
    if constexpr (kRange != VariantAdxRange::kSkipped) {
      const __m128d taken = kRange == VariantAdxRange::kAbove ? _mm_cmpgt_pd(st, zero) : _mm_cmpneq_pd(st, zero);
      plus_di = _mm_and_pd(taken, plus_di);
      minus_di = _mm_and_pd(taken, minus_di);
    }
    const __m128d sum = _mm_add_pd(plus_di, minus_di);
    const __m128d spread = _mm_mul_pd(hundred, _mm_andnot_pd(sign, _mm_sub_pd(plus_di, minus_di)));
    const __m128d dx = _mm_andnot_pd(_mm_cmpeq_pd(sum, zero), _mm_div_pd(spread, sum));
    if (kRange != VariantAdxRange::kSkipped || tr_a != 0.0) {
      s.dx = _mm_cvtsd_f64(dx) * k + s.dx * r;
      each(s.dx);
    }
    if (kRange != VariantAdxRange::kSkipped || tr_b != 0.0) {
      s.dx = _mm_cvtsd_f64(_mm_unpackhi_pd(dx, dx)) * k + s.dx * r;
      each(s.dx);
    }
  }
  s.plus = _mm_cvtsd_f64(dm_avg);
  s.minus = _mm_cvtsd_f64(_mm_unpackhi_pd(dm_avg, dm_avg));
  s.tr = tr_avg;
#endif
  // The definition, one bar at a time (the last bar of an odd count).
  for (; i < n; ++i) {
    s.plus = variant_plus_dm(bars, i) * k + s.plus * r;
    s.minus = variant_minus_dm(bars, i) * k + s.minus * r;
    s.tr = variant_true_range(bars[i], bars[i - 1].close) * k + s.tr * r;
    const bool taken = kRange == VariantAdxRange::kAbove ? s.tr > 0 : s.tr != 0.0;
    if (kRange == VariantAdxRange::kSkipped && !taken) continue;
    const double plus_di = taken ? 100.0 * s.plus / s.tr : 0.0;
    const double minus_di = taken ? 100.0 * s.minus / s.tr : 0.0;
    const double sum = plus_di + minus_di;
    const double dx = sum == 0.0 ? 0.0 : 100.0 * std::abs(plus_di - minus_di) / sum;
    s.dx = dx * k + s.dx * r;
    each(s.dx);
  }
  return s;
}

}  // namespace pelmora::indicators
