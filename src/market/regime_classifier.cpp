/*
 * Turns a series of bars into one market regime label with a confidence, flags and a list of
 * strategies. classify_regime first looks for an identical earlier call in a small mutex-guarded
 * memo; on a miss it filters the bars, reduces them to one set of readings, runs an ordered list
 * of tests in which the first match wins, and then weighs the new label against the previous one.
 * The interpreter's subtype is attached after the memo step, so a kept result does not carry it.
 * The transition timeout and the hysteresis streak live in the counters the caller hands back, so
 * results must be fed into the next call in order. detect_range_loosening is a separate three-step
 * check on one-minute bars that shares the flag formatting and the indicator helpers.
 */
#include "market/regime_classifier.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "base/text.hpp"
#include "core/blackboard.hpp"
#include "core/learning_store.hpp"
#include "indicators/regime_indicators.hpp"
#include "market/compatible_strategies.hpp"

namespace pelmora::market {

namespace ind = indicators;

namespace {

// Indexed by the numeric value of ProfileStyle in to_text, so the order here must follow the enum.
constexpr std::array<std::string_view, 6> kProfileStyleTexts{"trend", "mean_reversion", "hybrid",
                                                             "grid",  "pullback",       "cash"};

// Hysteresis acts only when the old and the new label are both in this list. A spike, a fake
// trend, an extreme market or UNKNOWN therefore takes effect at once and is also left at once.
constexpr std::array<Regime, 5> kStickyRegimes{Regime::ranging, Regime::transition, Regime::weak_trend,
                                               Regime::strong_trend, Regime::stealth_trend};

// ---- flag readings --------------------------------------------------------

std::string classifier_reading(std::string_view key, double value, int decimals) {
  return std::string(key) + "=" + base::format_fixed(value, decimals);
}

// Puts an explicit plus sign on values that do not print with a minus, so a slope of 3 reads
// "+3.0" and its direction is visible in the flag.
std::string classifier_signed_reading(std::string_view key, double value, int decimals) {
  std::string text = base::format_fixed(value, decimals);
  if (text.empty() || text[0] != '-') text.insert(text.begin(), '+');
  return std::string(key) + "=" + text;
}

std::string classifier_count_reading(std::string_view key, long long value) {
  return std::string(key) + "=" + std::to_string(value);
}

std::string classifier_label_reading(std::string_view key, std::string_view label) {
  return std::string(key) + "=" + std::string(label);
}

// ---- readings -------------------------------------------------------------

// Path efficiency over the last `window` moves: |net move| / sum of |moves|;
// 0.0 with `window` or fewer closes or a path of (almost) no length.
double classifier_efficiency(const std::vector<double>& closes, std::size_t window) {
  const std::size_t n = closes.size();
  if (n <= window) return 0.0;
  // A window of moves needs one more close than moves. Closes 10, 12, 11, 13 with window 3 start
  // at index 0: the net move is 3, the path is 2 + 1 + 2 = 5, and the efficiency is 0.6.
  const std::size_t start = n - (window + 1);
  double path = 0.0;
  for (std::size_t i = start + 1; i < n; ++i) path += std::abs(closes[i] - closes[i - 1]);
  // A flat series has no path, and the early return keeps the division below from dividing by
  // zero.
  if (path <= 1e-9) return 0.0;
  return std::abs(closes[n - 1] - closes[start]) / path;
}

// Everything the ordered tests look at, computed once per classification. The tests read only this
// and the caller's transition inputs, which is what makes a result repeatable and fit for the
// memo.
struct ClassifierReadings {
  double price = 0.0;
  double adx = 0.0;  // after the session multiplier
  double adx_slope = 0.0;
  double di_diff = 0.0;
  // When one of the three is absent, bullish, bearish and clean all stay false, so the tests that
  // need ordered EMAs cannot match.
  std::optional<double> e9, e21, e50;
  bool bullish = false;
  bool bearish = false;
  bool clean = false;
  double atr14 = 0.0;
  double atr_ratio = 0.0;
  double atr_expansion = 0.0;
  double vol20 = 1.0;
  double vol5 = 1.0;
  bool vol_expanding = false;
  bool vol_contracting = false;
  // Consecutive closes in the direction of the newest move, counted backwards and capped at 11.
  int run = 0;
  // Net move over the last 8 bars in ATR units; disp21 is the same over 20 bars. Both are
  // absolute, so direction has to come from elsewhere.
  double disp = 0.0;
  double disp21 = 0.0;
  double eff = 0.0;
  double eff6 = 0.0;
  double eff24 = 0.0;
  double eff50 = 0.0;
  double align = 0.0;
  double day_change = 0.0;
  std::vector<double> closes;
};

// Needs at least one bar, because the newest close is read without a check. classifier_classify
// passes 20 or more, each with a positive close.
ClassifierReadings classifier_measure(const ind::Bars& bars, std::string_view session) {
  ClassifierReadings r;
  r.closes = ind::closes_of(bars);
  const std::vector<double>& c = r.closes;
  const std::size_t n = c.size();
  r.price = c.back();

  const ind::AdxDi adx = ind::regime_adx_di(bars, 14);
  // Scaling comes before rounding, and the tests compare the rounded figure: 23.96 with a
  // multiplier of 1.0 becomes 24.0 and passes a limit of 24. The slope and the DI difference are
  // left unscaled.
  r.adx = base::round_half_even(adx.adx * session_adx_multiplier(session), 1);
  r.adx_slope = adx.adx_slope;
  r.di_diff = adx.di_diff;

  r.e9 = ind::regime_ema_last(c, 9);
  r.e21 = ind::regime_ema_last(c, 21);
  r.e50 = ind::regime_ema_last(c, 50);
  // The comparisons are strict, so two equal EMAs count as messy, not clean.
  if (r.e9 && r.e21 && r.e50) {
    r.bullish = *r.e9 > *r.e21 && *r.e21 > *r.e50;
    r.bearish = *r.e9 < *r.e21 && *r.e21 < *r.e50;
  }
  r.clean = r.bullish || r.bearish;

  const std::vector<double> tr = ind::regime_true_range_series(bars);
  r.atr14 = ind::regime_mean_of_last(tr, 14);
  const double atr50 = ind::regime_mean_of_last(tr, 50);
  r.atr_ratio = r.atr14 / std::max(0.01, r.price);
  // Average true range of the last 14 bars against that of the last 50: above 1 means recent bars
  // are wider than usual. The 0.01 floors here and above keep the divisors away from zero.
  r.atr_expansion = r.atr14 / std::max(0.01, atr50);

  // The count must not exceed the number of bars, or the unsigned start index would wrap around;
  // both uses below check the size first. A bar without a tick volume adds zero.
  auto volume_mean = [&](std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = bars.size() - count; i < bars.size(); ++i) sum += bars[i].tick_volume.value_or(0.0);
    return sum / static_cast<double>(count);
  };
  r.vol20 = bars.size() >= 20 ? volume_mean(20) : 1.0;
  r.vol5 = bars.size() >= 5 ? volume_mean(5) : 1.0;
  // The five newest bars are part of the twenty as well. When no bar has volume both means are 0,
  // and the strict comparisons leave the market neither expanding nor contracting.
  r.vol_expanding = r.vol5 > 1.3 * r.vol20;
  r.vol_contracting = r.vol5 < 0.7 * r.vol20;

  // Thirteen closes keep the loop's lowest index, n - 12, above zero, so the unsigned counter
  // cannot wrap. If the last two closes are equal, up is false and the first comparison fails as
  // well, which leaves the run at 0.
  if (n >= 13) {
    const bool up = c[n - 1] > c[n - 2];
    for (std::size_t i = n - 1; i >= n - 11; --i) {
      const bool with_run = up ? c[i] > c[i - 1] : c[i] < c[i - 1];
      if (!with_run) break;
      ++r.run;
    }
  }

  if (r.atr14 > 0 && n >= 9) r.disp = std::abs(c[n - 1] - c[n - 9]) / r.atr14;
  // With exactly 20 closes there is no close 20 bars back, so the 8-bar figure stands in and the
  // tests still have a value to compare.
  r.disp21 = (r.atr14 > 0 && n >= 21) ? std::abs(c[n - 1] - c[n - 21]) / r.atr14 : r.disp;

  r.eff = classifier_efficiency(c, 12);
  r.eff6 = classifier_efficiency(c, 6);
  r.eff24 = classifier_efficiency(c, 24);
  r.eff50 = classifier_efficiency(c, 50);

  // A missing EMA is replaced by the current price so that align still gets a number. The tests
  // that read align also demand clean, which a missing EMA rules out.
  const double e9 = r.e9.value_or(r.price);
  const double e21 = r.e21.value_or(r.price);
  const double e50 = r.e50.value_or(r.price);
  r.align = (std::abs(e9 - e21) + std::abs(e21 - e50)) / std::max(r.atr14, 0.01);

  // 288 five-minute bars make one day. With a shorter series the change is taken from the oldest
  // close there is. A move from 2000 to 2120 reads as 6.0 percent, whichever way it went.
  const std::size_t day = std::min<std::size_t>(n, 288);
  if (day >= 2) {
    const double first = c[n - day];
    r.day_change = std::abs(c[n - 1] - first) / std::max(0.01, first) * 100.0;
  }
  return r;
}

// The largest distance of the last 20 closes from their mean, in ATR units.
double classifier_max_deviation(const ClassifierReadings& r) {
  // The caller must have checked for at least 20 closes and a positive ATR: fewer closes would
  // wrap the offset below, and a zero ATR would be the divisor. Test 9 does both.
  const std::size_t n = r.closes.size();
  const std::span<const double> last(r.closes.data() + (n - 20), 20);
  const double mean = ind::regime_mean(last);
  double max_dev = 0.0;
  for (double x : last) max_dev = std::max(max_dev, std::abs(x - mean));
  return max_dev / r.atr14;
}

// Has a meaning only for clean readings, since messy EMAs would come out as bearish too. The three
// tests that use it require clean first.
std::string_view alignment_direction(const ClassifierReadings& r) {
  return to_text(r.bullish ? MarketDirection::bullish : MarketDirection::bearish);
}

// ---- the ordered tests ----------------------------------------------------

RegimeClassification classifier_label(Regime regime, double confidence, WeightProfile weights,
                                      std::vector<std::string> flags) {
  RegimeClassification out;
  out.regime = regime;
  out.confidence = confidence;
  out.weight_profile = std::move(weights);
  out.flags = std::move(flags);
  return out;
}

// One shared weight set for tests 5, 9 and 11. The range reached by the transition timeout uses
// its own weights with a cash share instead.
const WeightProfile& range_weights() {
  static const WeightProfile w{
      {ProfileStyle::mean_reversion, 0.68}, {ProfileStyle::grid, 0.2}, {ProfileStyle::hybrid, 0.12}};
  return w;
}

// Order is part of the logic: the first matching test returns, so a later test may rely on the
// earlier ones having failed. Moving a test changes what reaches those below it. Results that do
// not set transition_count leave it at 0, which restarts the caller's count.
RegimeClassification classifier_run_tests(const ClassifierReadings& r, std::string_view prev_regime,
                                          int transition_count) {
  using P = ProfileStyle;
  const auto adx_f = [&] { return classifier_reading("adx", r.adx, 0); };
  const auto rd = [](std::string_view key, double v) { return classifier_reading(key, v, 2); };
  const double ratio6 = base::round_half_even(r.atr_ratio, 6);
  const double abs_di = std::abs(r.di_diff);

  // 1. Volatility burst without direction.
  if (r.atr_expansion >= 1.9 && !r.clean && r.eff < 0.26) {
    // Empty weights mean that no strategy style is suggested; the fake trend and extreme results
    // do the same.
    auto out = classifier_label(Regime::volatility_spike, 0.55, {},
                                {"atr_spike", rd("atr_expansion", r.atr_expansion),
                                 classifier_reading("atr_ratio", r.atr_ratio, 4), adx_f()});
    out.atr_ratio = ratio6;
    return out;
  }
  // 2. High ADX on shrinking participation and no path.
  if (r.adx >= 24 && r.vol_contracting && r.eff < 0.23 && r.eff6 < 0.25 && r.disp21 < 3.2) {
    // Runs before the trend tests, so a high ADX with ordered EMAs cannot become a trend here. The
    // ema_suspect flag records that the EMAs were in order all the same.
    return classifier_label(Regime::fake_trend, 0.65, {},
                            {"adx_high", "vol_contracting", r.clean ? "ema_suspect" : "ema_messy", adx_f(),
                             rd("eff", r.eff), rd("disp21", r.disp21)});
  }
  // 3. A breakout nobody followed.
  if (r.atr_expansion >= 1.05 && r.eff < 0.2 && r.eff24 < 0.1 && r.eff50 < 0.08 && r.disp >= 0.8 && r.disp <= 1.4 &&
      r.disp21 < 1.6) {
    // The move over 8 bars is about one ATR, yet over 20 bars it stays below 1.6 and the longer
    // paths are almost directionless, so the push has not carried on.
    return classifier_label(Regime::fake_trend, 0.6, {},
                            {"low_commitment_breakout", rd("atr_expansion", r.atr_expansion), rd("eff", r.eff),
                             rd("eff24", r.eff24), rd("eff50", r.eff50), rd("disp", r.disp)});
  }
  // 4. Trend anchored by the EMAs without long-range efficiency.
  if (r.clean && r.adx >= 23 && abs_di >= 8 && r.disp21 >= 1.5 && r.disp21 < 3.0 && r.eff50 < 0.3) {
    // Must stay ahead of test 5, which would otherwise label many of these readings as a range:
    // with disp below 1.2 and volume not expanding they meet its conditions too. A confidence of
    // 0.58 is under the 0.62 limit in the hysteresis, so this label does not displace another
    // sticky one at once.
    return classifier_label(Regime::weak_trend, 0.58, {{P::trend, 0.55}, {P::mean_reversion, 0.2}, {P::hybrid, 0.25}},
                            {"ema_anchored_trend", adx_f(), classifier_reading("di", r.di_diff, 1),
                             rd("disp21", r.disp21), rd("eff50", r.eff50)});
  }
  // 5. Inefficient, contained path.
  if (r.eff50 < 0.32 && r.disp < 1.2 && !r.vol_expanding && (r.disp21 < 3.0 || (r.adx >= 25 && r.eff24 < 0.65))) {
    // A 20-bar move of 3 ATR or more can still count as contained, but only with an ADX of at
    // least 25 and a 24-bar efficiency below 0.65, which means the distance was covered by a
    // winding path.
    return classifier_label(Regime::ranging, 0.7, range_weights(),
                            {"range_efficiency_guard", adx_f(), rd("eff50", r.eff50), rd("disp", r.disp),
                             rd("disp21", r.disp21)});
  }
  // 6. Clean, committed, expanding trend.
  const bool vol_backed = r.vol5 >= r.vol20;
  // Three routes to commitment: an efficient 50-bar path alone, a fair one helped by a shorter
  // strong move, or distance backed by ADX, DI and volume. For example, eff50 0.35 fails the first
  // route, but disp 1.8 with eff 0.4 passes the second.
  const bool commitment =
      r.eff50 >= 0.45 ||
      (r.eff50 >= 0.3 && ((r.disp >= 1.6 && r.eff >= 0.32) || (r.disp21 >= 5.0 && r.eff24 >= 0.55))) ||
      (r.disp21 >= 3.0 && r.adx >= 27 && abs_di >= 10 && vol_backed);
  // Range or volume need not be growing: an efficient 24-bar path is enough, and so is an
  // efficient 50-bar path with a clear DI gap and volume at or above its average.
  const bool expansion = r.vol_expanding || r.atr_expansion >= 1.05 || r.eff24 >= 0.6 ||
                         (r.eff50 >= 0.45 && abs_di >= 10 && vol_backed);
  // A slope above 4 stands in for the ADX level, so a trend that is building quickly qualifies
  // before ADX reaches 25.
  if (r.clean && r.align >= 0.45 && commitment && (r.adx >= 25 || r.adx_slope > 4) && expansion) {
    return classifier_label(Regime::strong_trend, 0.85, {{P::trend, 0.82}, {P::pullback, 0.18}},
                            {"strong_trend", classifier_label_reading("direction", alignment_direction(r)),
                             r.vol_expanding ? "vol_expanding" : "atr_expanding", adx_f(), rd("eff", r.eff),
                             rd("disp", r.disp), rd("disp21", r.disp21), rd("eff24", r.eff24), rd("eff50", r.eff50)});
  }
  // 7. Trend with partial confirmation.
  const bool clean_weak =
      r.clean && r.disp >= 0.6 && r.eff >= 0.24 && (r.adx >= 20 || r.eff6 >= 0.4 || r.align >= 0.55 || r.disp21 >= 3.0);
  // Without ordered EMAs the other evidence has to agree in full: ADX, a 20-bar move of 3 ATR and
  // both short efficiencies. For clean EMAs one of four confirmations is enough.
  const bool messy_weak = !r.clean && r.adx >= 24 && r.disp21 >= 3.0 && r.eff >= 0.28 && r.eff6 >= 0.28;
  if (clean_weak || messy_weak) {
    return classifier_label(Regime::weak_trend, 0.7, {{P::trend, 0.6}, {P::mean_reversion, 0.25}, {P::hybrid, 0.15}},
                            {"weak_trend", adx_f(), classifier_signed_reading("adx_slope", r.adx_slope, 1),
                             rd("eff", r.eff), rd("disp", r.disp), rd("disp21", r.disp21), rd("eff50", r.eff50)});
  }
  // 8. Low-ADX trend carried by consecutive directional bars.
  if (r.adx <= 22 && r.clean && r.run >= 5 && r.disp >= 1.35 && r.eff >= 0.3) {
    // A run of 5 is only possible with 13 or more closes, so the index n - 12 below is valid.
    // Readings that get here also failed test 7, which for these values means ADX under 20, eff6
    // under 0.4, align under 0.55 and disp21 under 3.
    const std::size_t n = r.closes.size();
    // The direction is the net move of the last 11 bars, not the EMA order used by the other trend
    // labels.
    const auto dir = r.closes[n - 1] > r.closes[n - 12] ? MarketDirection::bullish : MarketDirection::bearish;
    return classifier_label(Regime::stealth_trend, 0.6, {{P::trend, 0.6}, {P::pullback, 0.4}},
                            {"stealth_trend", classifier_label_reading("direction", to_text(dir)),
                             classifier_count_reading("consec", r.run), adx_f(), rd("eff", r.eff)});
  }
  // 9. Closes trapped near their mean.
  if (r.closes.size() >= 20 && r.atr14 > 0) {
    const double max_dev = classifier_max_deviation(r);
    if (max_dev <= 1.5 && r.adx < 20 && r.eff50 < 0.25) {
      return classifier_label(Regime::ranging, 0.72, range_weights(),
                              {"range_containment_trap", rd("max_dev", max_dev), adx_f(), rd("eff50", r.eff50)});
    }
  }
  // 10. Clean EMAs with an early move.
  if (r.clean && r.disp >= 0.55 && r.eff >= 0.2) {
    const auto direction = classifier_label_reading("direction", alignment_direction(r));
    // One confirmation among ADX, 6-bar efficiency and 20-bar displacement is enough to leave this
    // branch. With none, the label stays TRANSITION and most of the weight goes to cash.
    if (!(r.adx >= 18 || r.eff6 >= 0.3 || r.disp21 >= 1.5)) {
      auto out = classifier_label(Regime::transition, 0.45, {{P::hybrid, 0.3}, {P::cash, 0.7}},
                                  {"ema_aligned_no_confirm", direction, rd("eff", r.eff), rd("disp", r.disp), adx_f()});
      // Extends the count whatever the previous label was, unlike test 14, which restarts it after
      // a settled regime.
      out.transition_count = transition_count + 1;
      return out;
    }
    // The later assignment wins: align 0.3 gives 0.58, but with disp21 at 2.6 the result is 0.62.
    // That is exactly the value at which hysteresis no longer holds the change back.
    double confidence = 0.55;
    if (r.align >= 0.25 || r.eff6 >= 0.28) confidence = 0.58;
    if (r.disp21 >= 2.5) confidence = 0.62;
    return classifier_label(Regime::weak_trend, confidence,
                            {{P::trend, 0.42}, {P::mean_reversion, 0.28}, {P::hybrid, 0.3}},
                            {"ema_clean_early_trend", direction, adx_f(), rd("eff", r.eff), rd("align", r.align),
                             rd("disp", r.disp), rd("disp21", r.disp21), rd("eff50", r.eff50)});
  }
  // 11. Messy EMAs, low ADX, little movement.
  const bool quiet_a = r.disp < 0.75 && r.eff50 < 0.35 && r.run <= 1 && !r.vol_expanding && r.atr_expansion < 1.55;
  const bool quiet_b = r.disp < 0.75 && r.eff50 < 0.3 && r.eff6 < 0.35 && r.atr_expansion < 1.55;
  if (!r.clean && r.adx < 22 && (quiet_a || quiet_b)) {
    auto out = classifier_label(Regime::ranging, 0.78, range_weights(),
                                {"ranging", adx_f(), rd("atr_expansion", r.atr_expansion), rd("disp", r.disp),
                                 rd("disp21", r.disp21), rd("eff", r.eff), rd("eff50", r.eff50)});
    out.atr_ratio = ratio6;
    return out;
  }
  // 12. Clean EMAs that nothing above confirmed: never EXTREME.
  if (r.clean) {
    // Ends the list for clean EMAs, so tests 13 and 14 see messy ones only. The transition count
    // is left at 0, so this TRANSITION does not move towards the timeout.
    return classifier_label(Regime::transition, 0.48, {{P::trend, 0.35}, {P::mean_reversion, 0.35}, {P::hybrid, 0.3}},
                            {"ema_clean_transition", classifier_label_reading("direction", alignment_direction(r)),
                             adx_f(), classifier_count_reading("consec", r.run), rd("disp", r.disp), rd("eff", r.eff)});
  }
  // 13. Extreme day move or volatility.
  if (r.day_change > 5.0 || (r.atr_expansion >= 2.6 && r.atr_ratio > 0.0035)) {
    // Wide bars alone do not suffice: the ATR must also exceed 0.35 percent of the price, which
    // keeps a very quiet baseline from producing an extreme label. Readings arriving by that route
    // have an eff of at least 0.26, since test 1 has taken the rest.
    return classifier_label(Regime::extreme, 0.9, {},
                            {"extreme_market", base::format_fixed(r.day_change, 1).insert(0, "day_change=") + "%",
                             classifier_reading("atr_ratio", r.atr_ratio, 4),
                             rd("atr_expansion", r.atr_expansion)});
  }
  // 14. No settled regime: count the transition, and leave it for a range
  // after eight in a row.
  const int next = (prev_regime == "UNKNOWN" || prev_regime == "TRANSITION") ? transition_count + 1 : 1;
  // With TRANSITION as the previous label, an incoming count of 6 gives 7 and stays in transition;
  // the next call gets 7, reaches 8 and leaves. The flag shows the incoming count, 7. The result
  // carries a count of 0, so a new wait starts from the beginning.
  if (next >= 8) {
    return classifier_label(Regime::ranging, 0.4,
                            {{P::mean_reversion, 0.55}, {P::hybrid, 0.15}, {P::cash, 0.3}},
                            {"transition_timeout", classifier_count_reading("count", transition_count)});
  }
  auto out = classifier_label(Regime::transition, 0.35, {{P::hybrid, 0.4}, {P::cash, 0.6}},
                              {"transition", adx_f(), classifier_signed_reading("adx_slope", r.adx_slope, 1),
                               classifier_count_reading("count", transition_count)});
  out.transition_count = next;
  out.atr_ratio = ratio6;
  return out;
}

// ---- finishing ------------------------------------------------------------

// The canonical label spelled exactly as `upper`, if any (no aliases).
std::optional<Regime> classifier_exact_regime(std::string_view upper) {
  // The position found is cast straight to a Regime, so the table must list its labels in the
  // order of the enum's values.
  for (std::size_t i = 0; i < CANONICAL_REGIMES.size(); ++i) {
    if (upper == CANONICAL_REGIMES[i].first) return static_cast<Regime>(i);
  }
  return std::nullopt;
}

// A committed label that differs from a known previous one is a change of
// regime; UNKNOWN on either side is none (no regime to change from or to).
void classifier_mark_change(RegimeClassification& result, std::optional<Regime> previous) {
  if (previous && *previous != Regime::unknown && result.regime != Regime::unknown && *previous != result.regime)
    result.changed_from = *previous;
}

// Decides whether a new label replaces the previous one or waits. With STRONG_TREND before and
// repeated TRANSITION readings at 0.35, the first four calls hold STRONG_TREND with counts 1 to 4
// and the fifth commits TRANSITION, provided the caller passes change_count back each time.
RegimeClassification classifier_apply_hysteresis(RegimeClassification result, std::string_view prev_regime,
                                                 int change_count) {
  const std::string previous = base::to_upper(prev_regime);
  const std::string_view current = to_text(result.regime);
  // Agreement with the previous label breaks the streak, so scattered weak disagreements do not
  // add up. No change of regime is marked on this path.
  if (previous.empty() || previous == "UNKNOWN" || previous == current) {
    result.change_count = 0;
    return result;
  }
  const std::optional<Regime> prev = classifier_exact_regime(previous);
  // An unrecognised previous label ends up here too; it is then no known regime, so nothing is
  // marked as changed.
  if (!prev || !is_hysteresis_sticky(*prev) || !is_hysteresis_sticky(result.regime)) {
    result.change_count = 0;
    classifier_mark_change(result, prev);
    return result;
  }
  // The streak counts disagreements with the previous label, not votes for one successor. Five
  // weak readings in a row commit the fifth one's label even if the four before it differed.
  const int n = change_count + 1;
  // Three ways out of a hold: the transition timeout, whose confidence of 0.4 would otherwise be
  // held, a confidence of 0.62 or more, or the fifth disagreement in a row.
  if (!result.has_flag("transition_timeout") && result.confidence < 0.62 && n < 5) {
    // The copy keeps the weights, the ATR ratio and the flags of the new reading; only the label,
    // its confidence and what depends on them go back to the previous regime.
    RegimeClassification held = result;
    held.regime = *prev;
    // A hold requires a confidence below 0.62, so the product stays below 0.403 and the floor
    // decides: a held label reports 0.45.
    held.confidence = base::round_half_even(std::max(0.45, result.confidence * 0.65), 2);
    held.change_count = n;
    held.pending_regime = result.regime;
    held.pending_confidence = base::round_half_even(result.confidence, 2);
    held.flags.push_back("regime_hysteresis_hold");
    held.flags.push_back(classifier_label_reading("pending", current));
    held.flags.push_back(classifier_count_reading("hold_count", n));
    // The list already in the result was made for the pending label, so it is made again for the
    // held label and its lowered confidence.
    held.allowed_strategies = list_compatible_strategies(previous, held.confidence, "ALL");
    return held;
  }
  // Resetting the streak makes the next change earn its own five readings or a high confidence.
  result.change_count = 0;
  classifier_mark_change(result, prev);
  result.flags.push_back("regime_hysteresis_commit");
  result.flags.push_back(classifier_label_reading("prev", previous));
  result.flags.push_back(classifier_count_reading("count", n));
  return result;
}

void classifier_attach_interpreter_subtype(RegimeClassification& result) {
  if (auto subtype = interpreter_regime_subtype()) result.llm_subtype = std::move(*subtype);
}

// Everything but the board's subtype, which classify_regime attaches.
RegimeClassification classifier_finish(RegimeClassification result, std::string_view prev_regime, int change_count) {
  // Listed before hysteresis for the label just measured. A commit keeps this list and a hold
  // replaces it, so the two steps must stay in this order.
  result.allowed_strategies = list_compatible_strategies(to_text(result.regime), result.confidence, "ALL");
  return classifier_apply_hysteresis(std::move(result), prev_regime, change_count);
}

// The classification of bars, session and hysteresis inputs, before the
// board's subtype is attached.
RegimeClassification classifier_classify(const ind::Bars& bars, std::string_view session, std::string_view prev_regime,
                                         int transition_count, int change_count) {
  if (bars.size() < 50) {
    auto out = classifier_label(Regime::unknown, 0.3, {},
                                {"insufficient_data", classifier_count_reading("bars", static_cast<long long>(bars.size()))});
    // The count passes through unchanged: test 14 continues counting after UNKNOWN, so a spell of
    // too few bars neither advances nor resets the timeout. UNKNOWN is not sticky either, so
    // hysteresis does not hold the old label here.
    out.transition_count = transition_count;
    return classifier_finish(std::move(out), prev_regime, change_count);
  }
  // Dropping bars without a positive close shortens the series, so the measurement may get fewer
  // than 50 bars even though the check above passed.
  ind::Bars valid;
  valid.reserve(bars.size());
  for (const auto& b : bars) {
    if (b.close > 0) valid.push_back(b);
  }
  if (valid.size() < 20) {
    auto out = classifier_label(
        Regime::transition, 0.3, {},
        {"invalid_bar_data", classifier_count_reading("valid_bars", static_cast<long long>(valid.size()))});
    // TRANSITION is sticky, so at a confidence of 0.3 a previous sticky label can be held through
    // a spell of bad bars.
    out.transition_count = transition_count + 1;
    return classifier_finish(std::move(out), prev_regime, change_count);
  }
  const ClassifierReadings readings = classifier_measure(valid, session);
  return classifier_finish(classifier_run_tests(readings, prev_regime, transition_count), prev_regime, change_count);
}

// ---- the last classifications ----------------------------------------------
//
// The classification up to the board's subtype is a function of the bars,
// the session, the hysteresis inputs and the installed strategy lister (its
// version): the daemon classifies the same bars again on every cycle while
// no bar moves, and the session readings classify bars that change once per
// bar. A few of the last classifications are kept with everything they were
// made from, compared bit for bit; the board's subtype is read on every call.

bool classifier_same_number(double a, double b) {
  // Compares bits instead of values, so a NaN matches an identical NaN and can still hit the memo.
  // Zero and negative zero differ, which costs no more than a new classification.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Two absent values match, but an absent value does not match a stored 0.
bool classifier_same_number(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || classifier_same_number(*a, *b));
}

// A bar field that the classification starts to use must be compared here as well, or the memo
// would return a result made from other data.
bool classifier_same_bars(const ind::Bars& a, const ind::Bars& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = a.size(); i-- > 0;) {  // the newest bars move first
    const ind::Bar& x = a[i];
    const ind::Bar& y = b[i];
    if (!classifier_same_number(x.close, y.close) || !classifier_same_number(x.high, y.high) ||
        !classifier_same_number(x.low, y.low) || !classifier_same_number(x.time, y.time) ||
        !classifier_same_number(x.open, y.open) || !classifier_same_number(x.tick_volume, y.tick_volume))
      return false;
  }
  return true;
}

// One memo entry: all inputs of a classification next to its result. A new input to
// classify_regime needs a field here, a comparison in classifier_kept and an assignment in
// classifier_keep.
struct KeptClassification {
  ind::Bars bars;
  std::string session;
  std::string prev_regime;
  int transition_count = 0;
  int change_count = 0;
  std::uint64_t lister_version = 0;
  RegimeClassification result;
};

// The daemon's bars and one set per session reading, with room to spare.
constexpr std::size_t kKeptClassifications = 8;

// Held for one lookup or one store, not while classifying. Two threads may therefore work out the
// same input at the same time and both keep it, which only takes up a second slot.
std::mutex g_kept_classifications_mu;

// The caller must hold the mutex for as long as it uses the reference.
std::deque<KeptClassification>& kept_classifications() {
  static std::deque<KeptClassification> kept;
  return kept;
}

// Compares the cheap fields first and the bars last. The previous label is matched as given, so
// another spelling of the same label is a miss. The result is returned as a copy, because the
// entry may be evicted once the lock is released.
std::optional<RegimeClassification> classifier_kept(const ind::Bars& bars, std::string_view session,
                                                    std::string_view prev_regime, int transition_count,
                                                    int change_count, std::uint64_t lister_version) {
  std::lock_guard lk(g_kept_classifications_mu);
  for (const KeptClassification& k : kept_classifications()) {
    if (k.lister_version == lister_version && k.transition_count == transition_count &&
        k.change_count == change_count && k.session == session && k.prev_regime == prev_regime &&
        classifier_same_bars(k.bars, bars))
      return k.result;
  }
  return std::nullopt;
}

void classifier_keep(const ind::Bars& bars, std::string_view session, std::string_view prev_regime,
                     int transition_count, int change_count, std::uint64_t lister_version,
                     const RegimeClassification& result) {
  std::lock_guard lk(g_kept_classifications_mu);
  auto& kept = kept_classifications();
  // A full memo reuses its oldest entry's storage (on the live tick every
  // classification is new).
  KeptClassification k;
  // Eviction follows the order of storing, and a hit does not refresh an entry: the ninth
  // classification drops the first even if that one was just used.
  if (kept.size() >= kKeptClassifications) {
    k = std::move(kept.front());
    kept.pop_front();
  }
  // The entry may still hold the evicted classification, so all its fields are overwritten below;
  // one left out would pair old inputs with a new result.
  k.bars.assign(bars.begin(), bars.end());
  k.session.assign(session);
  k.prev_regime.assign(prev_regime);
  k.transition_count = transition_count;
  k.change_count = change_count;
  k.lister_version = lister_version;
  k.result = result;
  kept.push_back(std::move(k));
}

// ---- one-minute loosening -------------------------------------------------

RangeLoosening loosening_failure(std::vector<std::string> flags) {
  // The defaults already say no loosening, NEUTRAL and 0.0, so a failed step only has to supply
  // its flags.
  RangeLoosening out;
  out.flags = std::move(flags);
  return out;
}

}  // namespace

// A memo hit returns changed_from again. A caller that repeats the same previous label and stores
// every result would therefore call the store again for the same change.
void record_regime_change(const RegimeClassification& classification) {
  if (!classification.changed_from) return;
  // The store answers "no row" on any failure; the classification does not
  // depend on it.
  (void)core::record_regime_transition(to_text(*classification.changed_from), to_text(classification.regime),
                                       classification.confidence);
}

std::optional<std::string> interpreter_regime_subtype() {
  // A blackboard that cannot be read leaves the subtype out; that is all the
  // classification loses.
  try {
    const std::optional<Json> ns = core::global_blackboard().get("Market_Interpreter");
    if (!ns || !ns->is_object()) return std::nullopt;
    const auto it = ns->find("regime_subtype");
    if (it == ns->end() || it->is_null()) return std::nullopt;
    // A value that is not a string is turned into text instead of being rejected. Text that is
    // blank after trimming counts as no subtype.
    std::string subtype = base::trim(it->is_string() ? it->get<std::string>() : base::py_str(*it));
    if (subtype.empty()) return std::nullopt;
    return subtype;
  } catch (...) {
    // Silent by design: every failure of the subtype read is ignored; the
    // subtype is an optional annotation.
    return std::nullopt;
  }
}

std::string_view to_text(ProfileStyle style) { return kProfileStyleTexts[static_cast<std::size_t>(style)]; }

bool is_hysteresis_sticky(Regime regime) {
  return std::find(kStickyRegimes.begin(), kStickyRegimes.end(), regime) != kStickyRegimes.end();
}

// Matches a whole flag, so a key alone does not find its reading: "count" does not match
// "count=3".
bool RegimeClassification::has_flag(std::string_view flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

Json RegimeClassification::to_json() const {
  Json weights = Json::object();
  for (const auto& [style, weight] : weight_profile) weights[std::string(market::to_text(style))] = weight;
  Json j = Json::object();
  j["regime"] = market::to_text(regime);
  j["confidence"] = confidence;
  j["transition_count"] = transition_count;
  j["change_count"] = change_count;
  j["weight_profile"] = std::move(weights);
  j["flags"] = flags;
  j["allowed_strategies"] = allowed_strategies;
  // The optional fields are left out when absent, not written as null, so a reader has to test for
  // the key.
  if (atr_ratio) j["atr_ratio"] = *atr_ratio;
  if (pending_regime) j["pending_regime"] = market::to_text(*pending_regime);
  if (pending_confidence) j["pending_confidence"] = *pending_confidence;
  if (llm_subtype) j["llm_subtype"] = *llm_subtype;
  return j;
}

// The multiplier moves readings across the fixed ADX limits of the tests: a raw 24 becomes 20.4 in
// ASIAN and misses a limit of 25, while in OVERLAP it becomes 26.4 and passes.
double session_adx_multiplier(std::string_view session) {
  if (session == "ASIAN") return 0.85;
  if (session == "LONDON") return 1.0;
  if (session == "NEW_YORK") return 1.05;
  if (session == "OVERLAP") return 1.1;
  return 1.0;
}

RegimeClassification classify_regime(const ind::Bars& bars, std::string_view session, std::string_view prev_regime,
                                     int transition_count, int change_count) {
  // Read once, before the strategies are listed. If the lister changes during the classification,
  // the result is stored under the old version and later calls with the new version do not find
  // it.
  const std::uint64_t lister_version = compatible_strategies_lister_version();
  std::optional<RegimeClassification> result =
      classifier_kept(bars, session, prev_regime, transition_count, change_count, lister_version);
  if (!result) {
    result = classifier_classify(bars, session, prev_regime, transition_count, change_count);
    // Stored before the subtype is attached, because the subtype comes from the board and may
    // change while the bars stay the same.
    classifier_keep(bars, session, prev_regime, transition_count, change_count, lister_version, *result);
  }
  classifier_attach_interpreter_subtype(*result);
  return std::move(*result);
}

// Converts first and then joins the typed overload, so both forms share the memo.
RegimeClassification classify_regime(const Json& bars, std::string_view session, std::string_view prev_regime,
                                     int transition_count, int change_count) {
  return classify_regime(ind::bars_from_json_lenient(bars), session, prev_regime, transition_count, change_count);
}

Json RangeLoosening::to_json() const {
  return Json{{"loosening", loosening}, {"direction", market::to_text(direction)}, {"confidence", confidence},
              {"flags", flags}};
}

// Three gates in order: one-sided candles, net distance, solid bodies. The first to fail returns
// at once with its own flags, so the flags name one reason even when later gates would have failed
// too.
RangeLoosening detect_range_loosening(const ind::Bars& m1_bars) {
  if (m1_bars.size() < 15)
    return loosening_failure(
        {"insufficient_m1_bars", classifier_count_reading("bars", static_cast<long long>(m1_bars.size()))});
  ind::Bars valid;
  valid.reserve(m1_bars.size());
  for (const auto& b : m1_bars) {
    if (b.close > 0) valid.push_back(b);
  }
  if (valid.size() < 15)
    return loosening_failure(
        {"invalid_m1_bar_data", classifier_count_reading("valid", static_cast<long long>(valid.size()))});
  // Taken after filtering, so the 15 bars may reach further back than 15 minutes when some were
  // dropped.
  const ind::Bars window(valid.end() - 15, valid.end());

  int bullish = 0;
  int bearish = 0;
  std::vector<double> body_ratios;
  for (const auto& b : window) {
    const double open = b.open.value_or(0.0);
    if (b.close > open) ++bullish;
    if (b.close < open) ++bearish;
    const double range = b.high - b.low;
    // A bar without a range has no body ratio and is left out of the average, which also avoids a
    // division by zero.
    if (range > 0) body_ratios.push_back(std::abs(b.close - open) / range);
  }
  // Candles that close where they opened count for neither side. If all 15 do so, the share below
  // would divide by zero.
  if (bullish + bearish == 0) return loosening_failure({"c1_fail", "no_directional_candles"});
  const double bull_pct = static_cast<double>(bullish) / (bullish + bearish);
  MarketDirection direction = MarketDirection::neutral;
  // Just short of two thirds is not enough: 10 bullish of 15 give 0.667 and fail, while 11 of 15
  // give 0.733 and pass. With two flat candles, 9 of 13 give 0.692 and pass.
  if (bull_pct >= 0.67) direction = MarketDirection::bullish;
  else if (bull_pct <= 0.33) direction = MarketDirection::bearish;
  else return loosening_failure({"c1_fail", classifier_reading("bull_pct", bull_pct, 2)});

  const std::vector<double> tr = ind::regime_true_range_series(window);
  // The first bar has no earlier close inside the window, so its true range is left out and the
  // average covers the other 14.
  const double atr = ind::regime_mean(std::span<const double>(tr).subspan(1));
  // A window without movement would make the displacement below divide by zero.
  if (atr <= 0) return loosening_failure({"c2_fail", "atr_zero"});
  const double disp = std::abs(window.back().close - window.front().close) / atr;
  if (disp < 1.0) return loosening_failure({"c2_fail", classifier_reading("disp_atr", disp, 2)});

  if (body_ratios.empty()) return loosening_failure({"c3_fail", "no_body_ratios"});
  const double avg_body = ind::regime_mean(body_ratios);
  if (avg_body < 0.45) return loosening_failure({"c3_fail", classifier_reading("avg_body", avg_body, 2)});

  RangeLoosening out;
  out.loosening = true;
  out.direction = direction;
  // A displacement of 1.5 and a mean body of 0.5 give 0.45 + 0.18 + 0.09 = 0.72; a displacement of
  // 2 would give 0.78 and is capped at 0.75. Because the gates demand at least 1.0 and 0.45, a
  // positive reading does not fall below 0.65.
  out.confidence = base::round_half_even(std::min(0.75, 0.45 + 0.12 * disp + 0.18 * avg_body), 2);
  out.flags = {"range_loosening", classifier_label_reading("dir", to_text(direction)),
               classifier_reading("bull_pct", bull_pct, 2), classifier_reading("disp_atr", disp, 2),
               classifier_reading("avg_body", avg_body, 2)};
  return out;
}

RangeLoosening detect_range_loosening(const Json& m1_bars) {
  return detect_range_loosening(ind::bars_from_json_lenient(m1_bars));
}

}  // namespace pelmora::market
