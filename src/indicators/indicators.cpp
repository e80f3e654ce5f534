#include "indicators/indicators.hpp"
#include "indicators/adx_steady.hpp"
#include "indicators/vector_width.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.hpp"

namespace pelmora::indicators {

void check_period(int period, const char* what) {
  if (period < 1) throw std::invalid_argument(std::string(what) + " period must be at least 1");
}

namespace {
[[gnu::always_inline]] inline double true_range(const Bar& bar, const Bar* prev) {
  double tr = bar.high - bar.low;
  if (prev) tr = std::max({tr, std::abs(bar.high - prev->close), std::abs(bar.low - prev->close)});
  return tr;
}

// The EMA one value at a time, with the same arithmetic as `ema`: the first
// `period` values summed left to right and divided for the seed, then
// value x k + previous x (1 - k). The kernels below run it through the
// warm-up only and carry on with `last()` in a loop of their own once every
// average they keep is past its seed.
class EmaStream {
 public:
  explicit EmaStream(int period) : period_(period), k_(2.0 / (period + 1.0)) {}
  std::optional<double> push(double v) {
    if (seen_ < period_) {
      sum_ += v;
      if (++seen_ < period_) return std::nullopt;
      prev_ = sum_ / period_;
      return prev_;
    }
    prev_ = v * k_ + prev_ * (1.0 - k_);
    return prev_;
  }
  double k() const { return k_; }
  double last() const { return prev_; }

 private:
  int period_;
  double k_;
  int seen_ = 0;
  double sum_ = 0.0;
  double prev_ = 0.0;
};

// A series of `n` entries filled front to back, each entry written once.
class SeriesFill {
 public:
  explicit SeriesFill(std::size_t n) : out_(Series::unfilled(n)), next_(out_.data()) {}
  void empty(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) *next_++ = std::nullopt;
  }
  void add(std::optional<double> v) { *next_++ = v; }
  void add(double v) { *next_++ = v; }
  // `count` more entries for the caller to write.
  SeriesEntry* grow(std::size_t count) {
    SeriesEntry* at = next_;
    next_ += count;
    return at;
  }
  // The entries not written read as empty.
  Series take() {
    for (SeriesEntry* end = out_.data() + out_.size(); next_ < end;) *next_++ = std::nullopt;
    return std::move(out_);
  }

 private:
  Series out_;
  SeriesEntry* next_;
};
// The stretch of entries a kernel's steady loop writes at a time where it
// runs out of line (see `atr_run`).
constexpr std::size_t kRun = 256;

// out[j] = in[j] / d over a stretch, with the vectors of each width (every
// lane rounds as the scalar division does, so all give the same values).
using DivideAll = void (*)(const double* in, std::size_t count, double d, SeriesEntry* out);

void divide_all_scalar(const double* in, std::size_t count, double d, SeriesEntry* out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = in[j] / d;
}
#if defined(__SSE2__)
void divide_all_sse2(const double* in, std::size_t count, double d, SeriesEntry* out) {
  const __m128d dv = _mm_set1_pd(d);
  std::size_t j = 0;
  for (; j + 2 <= count; j += 2) _mm_storeu_pd(reinterpret_cast<double*>(out + j), _mm_div_pd(_mm_loadu_pd(in + j), dv));
  divide_all_scalar(in + j, count - j, d, out + j);
}
#endif
#if defined(__x86_64__)
[[gnu::target("avx2")]] void divide_all_avx2(const double* in, std::size_t count, double d, SeriesEntry* out) {
  const __m256d dv = _mm256_set1_pd(d);
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    _mm256_storeu_pd(reinterpret_cast<double*>(out + j), _mm256_div_pd(_mm256_loadu_pd(in + j), dv));
  }
  for (; j < count; ++j) out[j] = in[j] / d;
}
[[gnu::target("avx512f")]] void divide_all_avx512(const double* in, std::size_t count, double d, SeriesEntry* out) {
  const __m512d dv = _mm512_set1_pd(d);
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    _mm512_storeu_pd(reinterpret_cast<double*>(out + j), _mm512_div_pd(_mm512_loadu_pd(in + j), dv));
  }
  for (; j < count; ++j) out[j] = in[j] / d;
}
#endif

DivideAll divide_all(VectorWidth width) {
#if defined(__x86_64__)
  if (width == VectorWidth::avx512) return divide_all_avx512;
  if (width == VectorWidth::avx2) return divide_all_avx2;
#endif
#if defined(__SSE2__)
  if (width == VectorWidth::sse2) return divide_all_sse2;
#endif
  return divide_all_scalar;
}

// The SMA's running sums of the windows [e - p, e) ending at e = from ..
// from + count - 1, written to `sums`. Between the windows taken afresh (at
// the ends `fresh`, fresh + p, ...) the sum slides: the entering value added
// and the leaving one dropped; beside it the next fresh window's sum is
// added up left to right from 0, as `window_sum` takes it. Out of line so
// the running values stay in registers.
struct SmaRun {
  double sum, next;
  std::size_t fresh;
};
[[gnu::noinline]] void sma_windows(const double* v, std::size_t from, std::size_t count, std::size_t p, SmaRun& run,
                                   double* sums) {
  double sum = run.sum, next = run.next;
  std::size_t fresh = run.fresh;
  std::size_t e = from;
  const std::size_t stop = from + count;
  while (e < stop) {
    for (const std::size_t segment = std::min(stop, fresh); e < segment; ++e) {
      next += v[e - 1];
      sum += v[e - 1] - v[e - 1 - p];
      *sums++ = sum;
    }
    if (e == fresh && e < stop) {
      sum = next + v[e - 1];
      next = 0.0;
      fresh += p;
      *sums++ = sum;
      ++e;
    }
  }
  run = {sum, next, fresh};
}

// One run of ATR's steady steps over the bars b[0, count) (b[-1] being the
// bar before), written to `out`, from the previous average `e`; returns the
// last. Kept out of line so the running value stays in a register inside the
// loop (around the run's append it would not). The true range is `true_range`'s
// operations in the same order, without the branch on a previous bar.
[[gnu::noinline]] double atr_run(const Bar* b, std::size_t count, double e, double k, SeriesEntry* out) {
  const double r = 1.0 - k;
  const Bar* before = b - 1;
  for (std::size_t j = 0; j < count; ++j) {
    const double prev_close = before[j].close;
    const double tr =
        std::max({b[j].high - b[j].low, std::abs(b[j].high - prev_close), std::abs(b[j].low - prev_close)});
    e = tr * k + e * r;
    out[j] = e;
  }
  return e;
}

// Sum of v[from, to) from left to right, as the mean of a window is taken.
double window_sum(std::span<const double> v, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += v[i];
  return sum;
}
}  // namespace

double last_or_zero(const Series& s) {
  if (s.empty() || !s.back()) return 0.0;
  return *s.back();
}

Series ema(std::span<const double> values, int period) {
  check_period(period, "EMA");
  const std::size_t n = values.size();
  const auto p = static_cast<std::size_t>(period);
  if (n < p) return Series(n);
  SeriesFill out(n);
  out.empty(p - 1);
  EmaStream seed(period);
  for (std::size_t i = 0; i < p; ++i) seed.push(values[i]);
  const double k = seed.k();
  double e = seed.last();
  out.add(e);
  for (std::size_t i = p; i < n; ++i) {
    e = values[i] * k + e * (1.0 - k);
    out.add(e);
  }
  return out.take();
}

std::array<std::optional<double>, 3> ema_last3(std::span<const double> values, const std::array<int, 3>& periods) {
  for (int period : periods) check_period(period, "EMA");
  const std::size_t n = values.size();
  const std::size_t warm = std::min(n, static_cast<std::size_t>(std::max({periods[0], periods[1], periods[2]})));
  EmaStream a(periods[0]), b(periods[1]), c(periods[2]);
  std::array<std::optional<double>, 3> out;
  for (std::size_t i = 0; i < warm; ++i) {
    out[0] = a.push(values[i]);
    out[1] = b.push(values[i]);
    out[2] = c.push(values[i]);
  }
  if (warm < n) {
    // All three seeded: the steps of `ema`, side by side.
    const double ka = a.k(), kb = b.k(), kc = c.k();
    double ea = a.last(), eb = b.last(), ec = c.last();
    for (std::size_t i = warm; i < n; ++i) {
      const double v = values[i];
      ea = v * ka + ea * (1.0 - ka);
      eb = v * kb + eb * (1.0 - kb);
      ec = v * kc + ec * (1.0 - kc);
    }
    out = {ea, eb, ec};
  }
  return out;
}

Series sma(std::span<const double> values, int period) { return sma_at(values, period, widest_vector_width()); }

Series sma_at(std::span<const double> values, int period, VectorWidth vectors) {
  check_period(period, "SMA");
  const std::size_t n = values.size();
  const auto p = static_cast<std::size_t>(period);
  if (n < p) return Series(n);
  SeriesFill out(n);
  out.empty(p - 1);
  const double pd = period;
  // The running sum adds the entering value and drops the leaving one. It is
  // taken afresh, left to right, once per window length (at the windows
  // ending at p, 2p, ...), so rounding cannot build up over a long series
  // and every sum stays within a few units in the last place of the direct
  // one. The next fresh sum is added up while the running one slides over
  // the same values (two independent chains of additions), and the sums of a
  // stretch of windows are divided together, with the widest vectors the
  // processor has.
  const DivideAll divide = divide_all(vectors);
  constexpr std::size_t kStretch = kRun;
  double sums[kStretch];
  std::size_t kept = 0;
  auto flush = [&] {
    divide(sums, kept, pd, out.grow(kept));
    kept = 0;
  };
  SmaRun run{window_sum(values, 0, p), 0.0, 2 * p};
  sums[kept++] = run.sum;
  for (std::size_t end = p + 1; end <= n;) {
    const std::size_t count = std::min(kStretch - kept, n + 1 - end);
    sma_windows(values.data(), end, count, p, run, sums + kept);
    kept += count;
    end += count;
    if (kept == kStretch) flush();
  }
  flush();
  return out.take();
}

Series rsi(std::span<const double> closes, int period) {
  check_period(period, "RSI");
  const std::size_t n = closes.size();
  const auto p = static_cast<std::size_t>(period);
  if (n < p + 1) return Series(n);
  auto value = [](double avg_gain, double avg_loss) {
    if (avg_loss < 1e-9) return 100.0;
    return 100.0 - 100.0 / (1.0 + avg_gain / avg_loss);
  };
  SeriesFill out(n);
  out.empty(p);
  // Gain and loss of the move into close i (i >= 1): simple means over the
  // first `period` moves, then Wilder's smoothing.
  double avg_gain = 0.0, avg_loss = 0.0;
  for (std::size_t i = 1; i <= p; ++i) {
    const double d = closes[i] - closes[i - 1];
    avg_gain += d > 0 ? d : 0.0;
    avg_loss += d < 0 ? -d : 0.0;
  }
  avg_gain /= static_cast<double>(p);
  avg_loss /= static_cast<double>(p);
  out.add(value(avg_gain, avg_loss));
  const double kept = period - 1;
  const double whole = period;
  for (std::size_t i = p + 1; i < n; ++i) {
    const double d = closes[i] - closes[i - 1];
    const double gain = d > 0 ? d : 0.0;
    const double loss = d < 0 ? -d : 0.0;
    avg_gain = (avg_gain * kept + gain) / whole;
    avg_loss = (avg_loss * kept + loss) / whole;
    out.add(value(avg_gain, avg_loss));
  }
  return out.take();
}

MacdSeries macd(std::span<const double> closes, int fast, int slow, int signal) {
  check_period(fast, "EMA");
  check_period(slow, "EMA");
  check_period(signal, "MACD signal");
  const std::size_t n = closes.size();
  SeriesFill line(n), sig(n), hist(n);
  EmaStream ema_fast(fast), ema_slow(slow), ema_signal(signal);
  // Until every average is past its seed, one value at a time as defined.
  const std::size_t warm = std::min(n, static_cast<std::size_t>(std::max({fast, slow, signal})));
  for (std::size_t i = 0; i < warm; ++i) {
    const auto f = ema_fast.push(closes[i]);
    const auto s = ema_slow.push(closes[i]);
    std::optional<double> l;
    if (f && s) l = *f - *s;
    // The signal line reads an empty MACD entry as 0.
    const auto g = ema_signal.push(l.value_or(0.0));
    line.add(l);
    sig.add(g);
    hist.add(l && g ? std::optional<double>(*l - *g) : std::nullopt);
  }
  // Then the three averages in one pass, every entry defined.
  const double kf = ema_fast.k(), ks = ema_slow.k(), kg = ema_signal.k();
  double f = ema_fast.last(), s = ema_slow.last(), g = ema_signal.last();
  for (std::size_t i = warm; i < n; ++i) {
    const double c = closes[i];
    f = c * kf + f * (1.0 - kf);
    s = c * ks + s * (1.0 - ks);
    const double l = f - s;
    g = l * kg + g * (1.0 - kg);
    line.add(l);
    sig.add(g);
    hist.add(l - g);
  }
  return {line.take(), sig.take(), hist.take()};
}

double macd_norm(double histogram, double atr) {
  if (!(atr > 0.0)) return 0.0;
  return histogram / atr;
}

double macd_norm(std::optional<double> histogram, std::optional<double> atr) {
  if (!atr) return 0.0;
  return macd_norm(histogram.value_or(0.0), *atr);
}

MacdDivergence detect_macd_divergence(std::span<const double> closes, const Series& macd_line, int lookback) {
  MacdDivergence none;
  if (lookback < 0) return none;
  const auto lb = static_cast<std::size_t>(lookback);
  if (closes.size() < lb + 5 || macd_line.size() < lb + 5) return none;
  const std::size_t take = lb + 1;
  const std::size_t c0 = closes.size() - take;
  const std::size_t m0 = macd_line.size() - take;
  std::vector<double> c, m;
  for (std::size_t i = 0; i < take; ++i) {
    const double close = closes[c0 + i];
    const auto& mv = macd_line[m0 + i];
    if (std::isnan(close) || !mv) continue;
    c.push_back(close);
    m.push_back(*mv);
  }
  const std::size_t kept = c.size();
  if (kept < 10) return none;
  const std::size_t peak = static_cast<std::size_t>(std::max_element(c.begin(), c.end()) - c.begin());
  const std::size_t trough = static_cast<std::size_t>(std::min_element(c.begin(), c.end()) - c.begin());
  const std::size_t late_from = kept * 2 / 3;
  const double last_close = c.back();
  const double last_macd = m.back();
  if (peak >= late_from && last_close >= c[peak] * 0.995 && last_macd < 0.8 * m[peak]) {
    const double s = std::min(1.0, (m[peak] - last_macd) / std::max(std::abs(m[peak]), 0.01));
    return {"BEARISH", base::round_half_even(s, 4)};
  }
  if (trough >= late_from && last_close <= c[trough] * 1.005 && last_macd > 0.8 * m[trough]) {
    const double s = std::min(1.0, (last_macd - m[trough]) / std::max(std::abs(m[trough]), 0.01));
    return {"BULLISH", base::round_half_even(s, 4)};
  }
  return none;
}

Series atr(const Bars& bars, int period) {
  check_period(period, "ATR");
  const std::size_t n = bars.size();
  const auto p = static_cast<std::size_t>(period);
  if (n < p) return Series(n);
  SeriesFill out(n);
  out.empty(p - 1);
  EmaStream seed(period);
  for (std::size_t i = 0; i < p; ++i) seed.push(true_range(bars[i], i ? &bars[i - 1] : nullptr));
  const double k = seed.k();
  double e = seed.last();
  out.add(e);
  // Then a run at a time (every bar has one before it).
  for (std::size_t i = p; i < n;) {
    const std::size_t count = std::min(kRun, n - i);
    e = atr_run(bars.data() + i, count, e, k, out.grow(count));
    i += count;
  }
  return out.take();
}

namespace {
// The element-wise steps of the Bollinger kernel, over a stretch of windows.
// Each lane rounds exactly as the scalar steps do (IEEE division and root are
// exact to the last bit at every width, and nothing here is fused), so the
// wide forms give the same values as the scalar ones; they are picked once,
// by what the processor running the engine has.
struct BandSteps {
  // moves[j] = in[j] - gone[j]; steps[j] = moves[j] / pd.
  void (*moves)(const double* in, const double* gone, std::size_t count, double pd, double* moves, double* steps);
  // The bands of windows with running sums, means and squared deviations.
  void (*bands)(const double* sums, const double* means, const double* m2s, std::size_t count, double pd,
                double width, SeriesEntry* mids, SeriesEntry* ups, SeriesEntry* lows);
};

void band_moves_scalar(const double* in, const double* gone, std::size_t count, double pd, double* moves,
                       double* steps) {
  for (std::size_t j = 0; j < count; ++j) {
    moves[j] = in[j] - gone[j];
    steps[j] = moves[j] / pd;
  }
}

[[gnu::always_inline]] inline void band_of(double sum, double mean, double m2, double pd, double width,
                                           SeriesEntry& mid_out, SeriesEntry& up_out, SeriesEntry& low_out) {
  const double mid = sum / pd;
  // Around the middle line rather than the running mean: the two agree to
  // rounding, and a mean shift adds its square to the deviation as it would
  // in the direct sum.
  const double shift = mean - mid;
  const double var = std::max(0.0, m2 / pd + shift * shift);
  const double sd = std::sqrt(var);
  mid_out = mid;
  up_out = mid + width * sd;
  low_out = mid - width * sd;
}

#if defined(__SSE2__)
void band_moves_sse2(const double* in, const double* gone, std::size_t count, double pd, double* moves,
                     double* steps) {
  const __m128d pv = _mm_set1_pd(pd);
  std::size_t j = 0;
  for (; j + 2 <= count; j += 2) {
    const __m128d move = _mm_sub_pd(_mm_loadu_pd(in + j), _mm_loadu_pd(gone + j));
    _mm_storeu_pd(moves + j, move);
    _mm_storeu_pd(steps + j, _mm_div_pd(move, pv));
  }
  band_moves_scalar(in + j, gone + j, count - j, pd, moves + j, steps + j);
}

void band_bands_sse2(const double* sums, const double* means, const double* m2s, std::size_t count, double pd,
                     double width, SeriesEntry* mids, SeriesEntry* ups, SeriesEntry* lows) {
  static_assert(sizeof(SeriesEntry) == sizeof(double));
  std::size_t j = 0;
  // max(var, 0) keeps the scalar rule (0 for NaN or -0).
  const __m128d pv = _mm_set1_pd(pd), wv = _mm_set1_pd(width), zero = _mm_setzero_pd();
  for (; j + 2 <= count; j += 2) {
    const __m128d mid = _mm_div_pd(_mm_loadu_pd(sums + j), pv);
    const __m128d shift = _mm_sub_pd(_mm_loadu_pd(means + j), mid);
    const __m128d var = _mm_max_pd(_mm_add_pd(_mm_div_pd(_mm_loadu_pd(m2s + j), pv), _mm_mul_pd(shift, shift)), zero);
    const __m128d band = _mm_mul_pd(wv, _mm_sqrt_pd(var));
    _mm_storeu_pd(reinterpret_cast<double*>(mids + j), mid);
    _mm_storeu_pd(reinterpret_cast<double*>(ups + j), _mm_add_pd(mid, band));
    _mm_storeu_pd(reinterpret_cast<double*>(lows + j), _mm_sub_pd(mid, band));
  }
  for (; j < count; ++j) band_of(sums[j], means[j], m2s[j], pd, width, mids[j], ups[j], lows[j]);
}
#endif

#if defined(__x86_64__)
[[gnu::target("avx2")]] void band_moves_avx2(const double* in, const double* gone, std::size_t count, double pd,
                                              double* moves, double* steps) {
  const __m256d pv = _mm256_set1_pd(pd);
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const __m256d move = _mm256_sub_pd(_mm256_loadu_pd(in + j), _mm256_loadu_pd(gone + j));
    _mm256_storeu_pd(moves + j, move);
    _mm256_storeu_pd(steps + j, _mm256_div_pd(move, pv));
  }
  for (; j < count; ++j) {
    moves[j] = in[j] - gone[j];
    steps[j] = moves[j] / pd;
  }
}

[[gnu::target("avx2")]] void band_bands_avx2(const double* sums, const double* means, const double* m2s,
                                              std::size_t count, double pd, double width, SeriesEntry* mids,
                                              SeriesEntry* ups, SeriesEntry* lows) {
  std::size_t j = 0;
  const __m256d pv = _mm256_set1_pd(pd), wv = _mm256_set1_pd(width), zero = _mm256_setzero_pd();
  for (; j + 4 <= count; j += 4) {
    const __m256d mid = _mm256_div_pd(_mm256_loadu_pd(sums + j), pv);
    const __m256d shift = _mm256_sub_pd(_mm256_loadu_pd(means + j), mid);
    const __m256d var =
        _mm256_max_pd(_mm256_add_pd(_mm256_div_pd(_mm256_loadu_pd(m2s + j), pv), _mm256_mul_pd(shift, shift)), zero);
    const __m256d band = _mm256_mul_pd(wv, _mm256_sqrt_pd(var));
    _mm256_storeu_pd(reinterpret_cast<double*>(mids + j), mid);
    _mm256_storeu_pd(reinterpret_cast<double*>(ups + j), _mm256_add_pd(mid, band));
    _mm256_storeu_pd(reinterpret_cast<double*>(lows + j), _mm256_sub_pd(mid, band));
  }
  for (; j < count; ++j) band_of(sums[j], means[j], m2s[j], pd, width, mids[j], ups[j], lows[j]);
}

// GCC 12 reads the deliberately undefined pass-through operand of the
// 512-bit root and maximum as a maybe-uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::target("avx512f")]] void band_moves_avx512(const double* in, const double* gone, std::size_t count, double pd,
                                                   double* moves, double* steps) {
  const __m512d pv = _mm512_set1_pd(pd);
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m512d move = _mm512_sub_pd(_mm512_loadu_pd(in + j), _mm512_loadu_pd(gone + j));
    _mm512_storeu_pd(moves + j, move);
    _mm512_storeu_pd(steps + j, _mm512_div_pd(move, pv));
  }
  for (; j < count; ++j) {
    moves[j] = in[j] - gone[j];
    steps[j] = moves[j] / pd;
  }
}

[[gnu::target("avx512f")]] void band_bands_avx512(const double* sums, const double* means, const double* m2s,
                                                   std::size_t count, double pd, double width, SeriesEntry* mids,
                                                   SeriesEntry* ups, SeriesEntry* lows) {
  std::size_t j = 0;
  const __m512d pv = _mm512_set1_pd(pd), wv = _mm512_set1_pd(width), zero = _mm512_setzero_pd();
  for (; j + 8 <= count; j += 8) {
    const __m512d mid = _mm512_div_pd(_mm512_loadu_pd(sums + j), pv);
    const __m512d shift = _mm512_sub_pd(_mm512_loadu_pd(means + j), mid);
    const __m512d var =
        _mm512_max_pd(_mm512_add_pd(_mm512_div_pd(_mm512_loadu_pd(m2s + j), pv), _mm512_mul_pd(shift, shift)), zero);
    const __m512d band = _mm512_mul_pd(wv, _mm512_sqrt_pd(var));
    _mm512_storeu_pd(reinterpret_cast<double*>(mids + j), mid);
    _mm512_storeu_pd(reinterpret_cast<double*>(ups + j), _mm512_add_pd(mid, band));
    _mm512_storeu_pd(reinterpret_cast<double*>(lows + j), _mm512_sub_pd(mid, band));
  }
  for (; j < count; ++j) band_of(sums[j], means[j], m2s[j], pd, width, mids[j], ups[j], lows[j]);
}
#pragma GCC diagnostic pop
#endif

void band_bands_scalar(const double* sums, const double* means, const double* m2s, std::size_t count, double pd,
                       double width, SeriesEntry* mids, SeriesEntry* ups, SeriesEntry* lows) {
  for (std::size_t j = 0; j < count; ++j) band_of(sums[j], means[j], m2s[j], pd, width, mids[j], ups[j], lows[j]);
}

// The running values of the Bollinger kernel's current window.
struct BandWindow {
  double sum, mean, m2;
};

// The window of `p` values from `from` taken afresh: its sum left to right,
// its mean, and the squared deviations from that mean summed left to right.
[[gnu::always_inline]] inline BandWindow band_window(const double* v, std::size_t from, std::size_t p, double pd) {
  const double sum = window_sum(std::span<const double>(v + from, p), 0, p);
  const double mean = sum / pd;
  double m2 = 0.0;
  for (std::size_t j = 0; j < p; ++j) m2 += (v[from + j] - mean) * (v[from + j] - mean);
  return {sum, mean, m2};
}

// The windows of `p` values ending at end, end + p, ... (`count` of them, at
// most kFreshAhead) taken afresh, as `band_window` takes each. Four windows'
// additions run side by side (they do not depend on each other), and out of
// line, like the slide below, so the running values stay in registers.
constexpr std::size_t kFreshAhead = 4;
[[gnu::noinline]] void band_windows(const double* v, std::size_t end, std::size_t p, std::size_t count, double pd,
                                    BandWindow* out) {
  if (count < kFreshAhead) {
    for (std::size_t k = 0; k < count; ++k) out[k] = band_window(v, end + k * p - p, p, pd);
    return;
  }
  const double* a = v + end - p;
  const double* b = a + p;
  const double* c = b + p;
  const double* d = c + p;
  double sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    sa += a[j];
    sb += b[j];
    sc += c[j];
    sd += d[j];
  }
  const double ma = sa / pd, mb = sb / pd, mc = sc / pd, md = sd / pd;
  double qa = 0.0, qb = 0.0, qc = 0.0, qd = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    qa += (a[j] - ma) * (a[j] - ma);
    qb += (b[j] - mb) * (b[j] - mb);
    qc += (c[j] - mc) * (c[j] - mc);
    qd += (d[j] - md) * (d[j] - md);
  }
  out[0] = {sa, ma, qa};
  out[1] = {sb, mb, qb};
  out[2] = {sc, mc, qc};
  out[3] = {sd, md, qd};
}

// Slides the window one value at a time over `count` values (in[j] entering,
// gone[j] leaving), keeping each window's running values.
[[gnu::noinline]] void band_slide(const BandSteps& wide, const double* in, const double* gone, std::size_t count,
                                  double pd, BandWindow& w, double* sums, double* means, double* m2s) {
  // The steps first, several at a time; then the running values, one window
  // after another.
  double moves[kRun], steps[kRun];
  wide.moves(in, gone, count, pd, moves, steps);
  double sum = w.sum, mean = w.mean, m2 = w.m2;
  for (std::size_t j = 0; j < count; ++j) {
    sum += moves[j];
    const double next_mean = mean + steps[j];
    m2 += moves[j] * (in[j] - next_mean + gone[j] - mean);
    mean = next_mean;
    sums[j] = sum;
    means[j] = mean;
    m2s[j] = m2;
  }
  w = {sum, mean, m2};
}

const BandSteps& band_steps(VectorWidth width) {
  static const BandSteps scalar{band_moves_scalar, band_bands_scalar};
#if defined(__SSE2__)
  static const BandSteps sse2{band_moves_sse2, band_bands_sse2};
  if (width == VectorWidth::sse2) return sse2;
#endif
#if defined(__x86_64__)
  static const BandSteps avx2{band_moves_avx2, band_bands_avx2};
  static const BandSteps avx512{band_moves_avx512, band_bands_avx512};
  if (width == VectorWidth::avx2) return avx2;
  if (width == VectorWidth::avx512) return avx512;
#endif
  return scalar;
}
}  // namespace

bool vector_width_available(VectorWidth width) {
  switch (width) {
    case VectorWidth::scalar:
      return true;
    case VectorWidth::sse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case VectorWidth::avx2:
    case VectorWidth::avx512:
#if defined(__x86_64__)
      __builtin_cpu_init();
      return width == VectorWidth::avx2 ? __builtin_cpu_supports("avx2") : __builtin_cpu_supports("avx512f");
#else
      return false;
#endif
  }
  return false;
}

VectorWidth widest_vector_width() {
  static const VectorWidth widest = [] {
    for (VectorWidth w : {VectorWidth::avx512, VectorWidth::avx2, VectorWidth::sse2}) {
      if (vector_width_available(w)) return w;
    }
    return VectorWidth::scalar;
  }();
  return widest;
}

BollingerBands bollinger_bands(std::span<const double> closes, int period, double width) {
  return bollinger_bands_at(closes, period, width, widest_vector_width());
}

BollingerBands bollinger_bands_at(std::span<const double> closes, int period, double width, VectorWidth vectors) {
  check_period(period, "SMA");
  const std::size_t n = closes.size();
  const auto p = static_cast<std::size_t>(period);
  BollingerBands out;
  if (n < p) {
    out.middle = out.upper = out.lower = Series(n);
    return out;
  }
  SeriesFill middle(n), upper(n), lower(n);
  middle.empty(p - 1);
  upper.empty(p - 1);
  lower.empty(p - 1);
  const double pd = period;
  const BandSteps& wide = band_steps(vectors);
  // The middle line is `sma`'s running sum. Around it, the sum of squared
  // deviations from the window's own mean, slid one value at a time
  // (Welford's update for a value leaving and one entering); both are taken
  // afresh at the same windows. The running values of a stretch of windows
  // are kept, then the stretch's divisions and roots are taken together,
  // several at a time where the processor can.
  constexpr std::size_t kStretch = kRun;
  double sums[kStretch], means[kStretch], m2s[kStretch];
  std::size_t kept = 0;
  auto flush = [&] {
    wide.bands(sums, means, m2s, kept, pd, width, middle.grow(kept), upper.grow(kept), lower.grow(kept));
    kept = 0;
  };
  BandWindow ahead[kFreshAhead];
  std::size_t ahead_count = 0, ahead_next = 0;
  for (std::size_t fresh = p; fresh <= n; fresh += p) {
    if (ahead_next == ahead_count) {
      ahead_count = std::min(kFreshAhead, (n - fresh) / p + 1);
      band_windows(closes.data(), fresh, p, ahead_count, pd, ahead);
      ahead_next = 0;
    }
    BandWindow w = ahead[ahead_next++];
    sums[kept] = w.sum;
    means[kept] = w.mean;
    m2s[kept] = w.m2;
    if (++kept == kStretch) flush();
    const std::size_t stop = std::min(fresh + p, n + 1);
    // Slid windows, as many at a time as the stretch has room for.
    for (std::size_t from = fresh + 1; from < stop;) {
      const std::size_t count = std::min(kStretch - kept, stop - from);
      const double* in = closes.data() + from - 1;
      band_slide(wide, in, in - p, count, pd, w, sums + kept, means + kept, m2s + kept);
      kept += count;
      from += count;
      if (kept == kStretch) flush();
    }
  }
  flush();
  return {middle.take(), upper.take(), lower.take()};
}

BollingerBands bollinger_last(std::span<const double> closes, int period, double width) {
  check_period(period, "SMA");
  const std::size_t n = closes.size();
  const auto p = static_cast<std::size_t>(period);
  // `bollinger_bands` takes its windows afresh every `period` values from
  // the first and slides between: from the last fresh window on, its closes
  // give the same last window, reached by the same steps.
  const std::size_t from = n < 2 * p ? 0 : (n / p) * p - p;
  BollingerBands all = bollinger_bands(closes.subspan(from), period, width);
  auto last_of = [](Series& s) { return s.empty() ? Series(1) : Series(1, s.back()); };
  return {last_of(all.middle), last_of(all.upper), last_of(all.lower)};
}

std::string adx_label(double value) {
  if (value >= 25) return "TRENDING";
  if (value >= 18) return "RANGING";
  return "UNCERTAIN";
}

AdxResult adx(const Bars& bars, int period) {
  check_period(period, "ADX");
  AdxResult out;
  const auto p = static_cast<std::size_t>(period);
  if (bars.size() < p + 15) return out;
  const std::size_t m = bars.size() - 1;
  SeriesFill series(m);
  EmaStream s_plus(period), s_minus(period), s_tr(period), s_dx(period);
  // Entry j belongs to bar j + 1. Until the averages are past their seeds,
  // one value at a time as defined.
  for (std::size_t j = 0; j < p; ++j) {
    const Bar& bar = bars[j + 1];
    const Bar& prev = bars[j];
    const double up = bar.high - prev.high;
    const double down = prev.low - bar.low;
    const double plus_dm = (up > down && up > 0) ? up : 0.0;
    const double minus_dm = (down > up && down > 0) ? down : 0.0;
    const auto sp = s_plus.push(plus_dm);
    const auto sm = s_minus.push(minus_dm);
    const auto st = s_tr.push(true_range(bar, &prev));
    double plus_di = 0.0, minus_di = 0.0;
    if (st && *st != 0.0) {
      plus_di = 100.0 * sp.value_or(0.0) / *st;
      minus_di = 100.0 * sm.value_or(0.0) / *st;
    }
    const double sum = plus_di + minus_di;
    series.add(s_dx.push(sum != 0.0 ? 100.0 * std::abs(plus_di - minus_di) / sum : 0.0));
  }
  // Then the four averages in one pass, two bars' divisions at a time.
  const VariantAdxRun start{s_plus.last(), s_minus.last(), s_tr.last(), s_dx.last()};
  SeriesEntry* next = series.grow(m - p);
  variant_adx_steady<VariantAdxRange::kNotZero>(bars, p + 1, start, s_tr.k(), [&next](double dx) { *next++ = dx; });
  out.series = series.take();
  out.value = out.series.back().value_or(25.0);
  out.label = adx_label(out.value);
  return out;
}

EmaMacdTail ema_macd_tail(const Bars& bars, std::span<const double> closes, const EmaMacdPeriods& periods,
                          std::size_t tail) {
  check_period(periods.ema_short, "EMA");
  check_period(periods.ema_long, "EMA");
  check_period(periods.ema_trend, "EMA");
  check_period(periods.rsi, "RSI");
  check_period(periods.macd_fast, "EMA");
  check_period(periods.macd_slow, "EMA");
  check_period(periods.macd_signal, "MACD signal");
  check_period(periods.atr, "ATR");
  check_period(periods.adx, "ADX");
  const std::size_t n = std::min(bars.size(), closes.size());
  EmaMacdTail out;
  // Entry i of a full series of `size` entries lands at i - first(size) of
  // its tail.
  auto first = [&](std::size_t size) { return size - std::min(size, tail); };
  const std::size_t series_first = first(n);
  const std::size_t kept = n - series_first;
  out.rsi.assign(kept, std::nullopt);
  out.macd.macd_line.assign(kept, std::nullopt);
  out.macd.signal_line.assign(kept, std::nullopt);
  out.macd.histogram.assign(kept, std::nullopt);

  EmaStream e_short(periods.ema_short), e_long(periods.ema_long), e_trend(periods.ema_trend);
  EmaStream m_fast(periods.macd_fast), m_slow(periods.macd_slow), m_signal(periods.macd_signal);
  EmaStream atr_avg(periods.atr);
  std::optional<double> last_short, last_long, last_trend, last_atr;

  // RSI: Wilder's averages of the moves, seeded by their simple means.
  const auto rp = static_cast<std::size_t>(periods.rsi);
  const bool rsi_defined = n >= rp + 1;
  const double rsi_kept = periods.rsi - 1;
  const double rsi_whole = periods.rsi;
  double avg_gain = 0.0, avg_loss = 0.0;

  // ADX: entry j belongs to bar j + 1, as in `adx`.
  const auto ap = static_cast<std::size_t>(periods.adx);
  const bool adx_defined = n >= ap + 15;
  const std::size_t adx_size = adx_defined ? n - 1 : 0;
  const std::size_t adx_first = first(adx_size);
  out.adx.series.assign(adx_size - adx_first, std::nullopt);
  EmaStream s_plus(periods.adx), s_minus(periods.adx), s_tr(periods.adx), s_dx(periods.adx);
  std::optional<double> last_dx;

  // Until every average is past its seed, one value at a time as defined;
  // then the same steps in a loop of plain values (below).
  const std::size_t warm = std::min(
      n, std::max({static_cast<std::size_t>(std::max({periods.ema_short, periods.ema_long, periods.ema_trend,
                                                      periods.macd_fast, periods.macd_slow, periods.macd_signal,
                                                      periods.atr})),
                   rp + 1, ap + 1}));
  for (std::size_t i = 0; i < warm; ++i) {
    const double c = closes[i];
    last_short = e_short.push(c);
    last_long = e_long.push(c);
    last_trend = e_trend.push(c);

    const auto f = m_fast.push(c);
    const auto s = m_slow.push(c);
    std::optional<double> l;
    if (f && s) l = *f - *s;
    const auto g = m_signal.push(l.value_or(0.0));  // an empty MACD entry reads as 0
    if (i >= series_first) {
      const std::size_t at = i - series_first;
      out.macd.macd_line[at] = l;
      out.macd.signal_line[at] = g;
      if (l && g) out.macd.histogram[at] = *l - *g;
    }

    const Bar* prev = i ? &bars[i - 1] : nullptr;
    last_atr = atr_avg.push(true_range(bars[i], prev));

    if (rsi_defined && i >= 1) {
      const double d = c - closes[i - 1];
      const double gain = d > 0 ? d : 0.0;
      const double loss = d < 0 ? -d : 0.0;
      if (i <= rp) {
        avg_gain += gain;
        avg_loss += loss;
        if (i == rp) {
          avg_gain /= static_cast<double>(rp);
          avg_loss /= static_cast<double>(rp);
        }
      } else {
        avg_gain = (avg_gain * rsi_kept + gain) / rsi_whole;
        avg_loss = (avg_loss * rsi_kept + loss) / rsi_whole;
      }
      if (i >= rp && i >= series_first) {
        out.rsi[i - series_first] = avg_loss < 1e-9 ? 100.0 : 100.0 - 100.0 / (1.0 + avg_gain / avg_loss);
      }
    }

    if (adx_defined && i >= 1) {
      const Bar& bar = bars[i];
      const double up = bar.high - prev->high;
      const double down = prev->low - bar.low;
      const double plus_dm = (up > down && up > 0) ? up : 0.0;
      const double minus_dm = (down > up && down > 0) ? down : 0.0;
      const auto sp = s_plus.push(plus_dm);
      const auto sm = s_minus.push(minus_dm);
      const auto st = s_tr.push(true_range(bar, prev));
      double plus_di = 0.0, minus_di = 0.0;
      if (st && *st != 0.0) {
        plus_di = 100.0 * sp.value_or(0.0) / *st;
        minus_di = 100.0 * sm.value_or(0.0) / *st;
      }
      const double sum = plus_di + minus_di;
      last_dx = s_dx.push(sum != 0.0 ? 100.0 * std::abs(plus_di - minus_di) / sum : 0.0);
      const std::size_t j = i - 1;
      if (j >= adx_first) out.adx.series[j - adx_first] = last_dx;
    }
  }
  if (warm < n) {
    // Every average is seeded: value x k + previous x (1 - k) each, Wilder's
    // steps for the RSI, as the full functions carry on.
    const double ks = e_short.k(), kl = e_long.k(), kt = e_trend.k();
    const double kf = m_fast.k(), kw = m_slow.k(), kg = m_signal.k(), ka = atr_avg.k(), kx = s_tr.k();
    double es = e_short.last(), el = e_long.last(), et = e_trend.last();
    double f = m_fast.last(), w = m_slow.last(), g = m_signal.last(), a = atr_avg.last();
    double sp = s_plus.last(), sm = s_minus.last(), st = s_tr.last(), sdx = s_dx.last();
    auto step = [&](std::size_t i, bool store) __attribute__((always_inline)) {
      const double c = closes[i];
      es = c * ks + es * (1.0 - ks);
      el = c * kl + el * (1.0 - kl);
      et = c * kt + et * (1.0 - kt);
      f = c * kf + f * (1.0 - kf);
      w = c * kw + w * (1.0 - kw);
      const double l = f - w;
      g = l * kg + g * (1.0 - kg);
      const Bar& bar = bars[i];
      const Bar& prev = bars[i - 1];
      const double tr = true_range(bar, &prev);
      a = tr * ka + a * (1.0 - ka);
      const double d = c - closes[i - 1];
      const double gain = d > 0 ? d : 0.0;
      const double loss = d < 0 ? -d : 0.0;
      avg_gain = (avg_gain * rsi_kept + gain) / rsi_whole;
      avg_loss = (avg_loss * rsi_kept + loss) / rsi_whole;
      if (store) {
        const std::size_t at = i - series_first;
        out.macd.macd_line[at] = l;
        out.macd.signal_line[at] = g;
        out.macd.histogram[at] = l - g;
        out.rsi[at] = avg_loss < 1e-9 ? 100.0 : 100.0 - 100.0 / (1.0 + avg_gain / avg_loss);
      }
      if (adx_defined) {
        const double up = bar.high - prev.high;
        const double down = prev.low - bar.low;
        const double plus_dm = (up > down && up > 0) ? up : 0.0;
        const double minus_dm = (down > up && down > 0) ? down : 0.0;
        sp = plus_dm * kx + sp * (1.0 - kx);
        sm = minus_dm * kx + sm * (1.0 - kx);
        st = tr * kx + st * (1.0 - kx);
        double plus_di = 0.0, minus_di = 0.0;
        if (st != 0.0) {
          plus_di = 100.0 * sp / st;
          minus_di = 100.0 * sm / st;
        }
        const double sum = plus_di + minus_di;
        const double dx = sum != 0.0 ? 100.0 * std::abs(plus_di - minus_di) / sum : 0.0;
        sdx = dx * kx + sdx * (1.0 - kx);
        if (i - 1 >= adx_first) out.adx.series[i - 1 - adx_first] = sdx;
      }
    };
    const std::size_t quiet_end = std::max(warm, std::min(n, series_first));
    for (std::size_t i = warm; i < quiet_end; ++i) step(i, false);
    for (std::size_t i = quiet_end; i < n; ++i) step(i, true);
    last_short = es;
    last_long = el;
    last_trend = et;
    last_atr = a;
    if (adx_defined) last_dx = sdx;
  }
  out.ema_short = last_short;
  out.ema_long = last_long;
  out.ema_trend = last_trend;
  out.atr = last_atr;
  if (adx_defined) {
    out.adx.value = last_dx.value_or(25.0);
    out.adx.label = adx_label(out.adx.value);
  }
  return out;
}

}  // namespace pelmora::indicators
