/*
 * Turns price bars and ready-made indicator readings into JSON verdicts on trend, range, direction
 * and volatility. The functions that take bars parse them leniently and return a fixed
 * low-confidence answer when there are too few; the rest compare derived figures against fixed
 * thresholds in a set order, so the first matching branch decides. The multi-timeframe verdict is
 * built on the single-timeframe one, while the others stand alone. No state is shared between
 * calls, so they can run in any order.
 */
#include "risk/strategic_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "indicators/bar.hpp"
#include "indicators/tactical_indicators.hpp"

namespace pelmora::risk {

namespace {


// Covers the longest average used, 50 closes, and keeps the fixed look-backs (n - 20, n - 10, n -
// 6) from underflowing their unsigned index.
constexpr std::size_t kStrategicMinBars = 50;
// Must stay at 10 or more, because the momentum step reads closes[n - 10]. Between 20 and 49 bars
// the 50-period average works on less history than its period.
constexpr std::size_t kDirectionMinBars = 20;

std::vector<double> strat_closes(const indicators::Bars& bars) {
  std::vector<double> out;
  out.reserve(bars.size());
  for (const auto& b : bars) out.push_back(b.close);
  return out;
}

// Averages the bars that exist when there are fewer than `count`, and gives 0 for an empty series
// instead of dividing by zero. A bar without a tick volume counts as 0 and so pulls the mean down.
double strat_mean_last_volume(const indicators::Bars& bars, std::size_t count) {
  const std::size_t start = bars.size() > count ? bars.size() - count : 0;
  if (start >= bars.size()) return 0.0;
  double s = 0.0;
  for (std::size_t i = start; i < bars.size(); ++i) s += bars[i].tick_volume.value_or(0.0);
  return s / static_cast<double>(bars.size() - start);
}

// The range is half open, [from, to), and v[from] is read before any check, so the caller must
// pass a `from` inside the vector.
double strat_max(const std::vector<double>& v, std::size_t from, std::size_t to) {
  double m = v[from];
  for (std::size_t i = from + 1; i < to; ++i) m = std::max(m, v[i]);
  return m;
}

Json strat_list(std::initializer_list<const char*> items) {
  Json a = Json::array();
  for (const char* s : items) a.push_back(s);
  return a;
}

}  // namespace

// Computes its evidence first, leaves early when there is no trend structure, then walks a chain
// of stage tests whose order settles overlaps. ADX, its slope, efficiency and RSI come from the
// caller; only the averages, volumes and MACD are derived from the bars.
Json classify_trend_stage(const Json& bars_json, double adx, double adx_slope, bool ema_aligned, double efficiency,
                          bool /*vol_expanding*/, double rsi) {
  const indicators::Bars bars = indicators::bars_from_json_lenient(bars_json);
  Json r = Json::object();
  if (bars.size() < kStrategicMinBars) {
    r["stage"] = "UNCLASSIFIED";
    r["confidence"] = 0.0;
    r["description"] = "insufficient data";
    r["risk_multiplier"] = 0.5;
    r["tactics"] = Json::array();
    return r;
  }
  const std::vector<double> closes = strat_closes(bars);
  const std::size_t n = closes.size();
  const double price = closes.back();
  const double ema21 = indicators::tactical_ema_last(closes, 21);
  const double ema50 = indicators::tactical_ema_last(closes, 50);
  // Distances are fractions of price, so the thresholds work at any price level: price 2000 and
  // average 1992 give 8 / 2000 = 0.004, which is below the 0.005 limit of the early stage. The
  // 0.01 floor prevents division by zero.
  const double distance = std::abs(price - ema21) / std::max(0.01, price);
  const double gap = std::abs(ema21 - ema50) / std::max(0.01, price);
  // The highest close of the last 10 bars must beat that of the 10 before while RSI stays under
  // 65. RSI is a single reading here and is not compared with an earlier one.
  const bool divergence = strat_max(closes, n - 10, n) > strat_max(closes, n - 20, n - 10) && rsi < 65;
  // The 30-bar window includes the last 10 bars. With no volume data both means are 0, and the
  // strict comparison then leaves this false.
  const bool vol_declining = strat_mean_last_volume(bars, 10) < 0.8 * strat_mean_last_volume(bars, 30);
  const std::vector<double> ema12 = indicators::tactical_ema(closes, 12);
  const std::vector<double> ema26 = indicators::tactical_ema(closes, 26);
  std::vector<double> macd(n);
  for (std::size_t i = 0; i < n; ++i) macd[i] = ema12[i] - ema26[i];
  const std::vector<double> signal = indicators::tactical_ema(macd, 9);
  const double hist_now = macd[n - 1] - signal[n - 1];
  // Five bars before the latest one, so the comparison spans several bars and not just the last
  // step.
  const double hist_earlier = macd[n - 6] - signal[n - 6];
  const bool hist_declining = hist_now < hist_earlier;

  // Past this return, either the averages are aligned or ADX is at least 25; the fallback at the
  // end of the chain relies on that.
  if (!ema_aligned && adx < 25) {
    r["stage"] = "NON_TREND";
    r["confidence"] = 0.7;
    r["description"] = "no trend structure";
    r["risk_multiplier"] = 0.6;
    r["tactics"] = strat_list({"favor_range_strategies"});
    return r;
  }

  std::string stage;
  double confidence = 0.0;
  std::vector<std::string> reasons;
  Json tactics = Json::array();
  // Overlaps with the next test for ADX from 28 to under 30, and wins because it comes first: ADX
  // 29, slope 0.8, distance 0.003, gap 0.004 and efficiency 0.4 give EARLY_TREND.
  if (adx < 30 && adx_slope > 0.5 && ema_aligned && distance < 0.005) {
    stage = "EARLY_TREND";
    confidence = 0.65;
    reasons = {"adx_rising_from_base", "ema_just_aligned"};
    tactics = strat_list({"position_small", "wide_stop", "prefer_ema_macd", "allow_pullback_entry"});
  } else if (adx >= 28 && ema_aligned && efficiency >= 0.3 && gap >= 0.003) {
    stage = "MID_TREND";
    confidence = 0.8;
    reasons = {"strong_trend_structure", "ema_well_separated"};
    tactics = strat_list({"full_position", "trailing_stop", "prefer_ema_macd", "allow_breakout_entry"});
  } else if (adx >= 30 && (adx_slope < -0.5 || vol_declining || divergence)) {
    // Any one of the three weakening signs is enough, and each that holds adds its own reason. A
    // falling MACD histogram only raises the confidence from 0.6 to 0.7 and adds a tactic.
    stage = "LATE_TREND";
    confidence = 0.6 + (hist_declining ? 0.1 : 0.0);
    if (adx_slope < -0.5) reasons.push_back("adx_peaking");
    if (vol_declining) reasons.push_back("volume_declining");
    if (divergence) reasons.push_back("rsi_divergence");
    tactics = strat_list({"reduce_position", "tighten_stop", "prefer_pullback_fade", "avoid_breakout_entry"});
    if (hist_declining) tactics.push_back("macd_weakening");
  } else if (adx >= 28 && divergence && vol_declining && !ema_aligned) {
    // The branch above already takes ADX of 30 or more with divergence, so this stage covers ADX
    // from 28 to under 30.
    stage = "EXHAUSTION";
    confidence = 0.55;
    reasons = {"rsi_divergence", "volume_declining", "ema_broken"};
    tactics = strat_list({"close_positions", "no_new_entries", "wait_for_confirmation"});
  } else {
    // Fallback for readings that fit no stage. Aligned averages with ADX 22 and slope 0.1 end here
    // with confidence 0.35, an empty tactics list and the full risk of 1.0.
    stage = "MID_TREND";
    confidence = adx >= 25 ? 0.5 : 0.35;
    reasons = {adx >= 25 ? "default_mid" : "weak_structure"};
  }
  double risk = 1.0;
  if (stage == "EARLY_TREND") risk = 0.6;
  else if (stage == "LATE_TREND") risk = 0.7;
  else if (stage == "EXHAUSTION") risk = 0.3;

  r["stage"] = stage;
  r["confidence"] = base::round_half_even(confidence, 2);
  r["description"] = base::join(reasons, "; ");
  r["risk_multiplier"] = risk;
  r["tactics"] = std::move(tactics);
  r["metrics"] = Json{{"ema21_distance", base::round_half_even(distance, 6)},
                      {"ema21_50_gap", base::round_half_even(gap, 6)},
                      {"rsi_divergence", divergence},
                      {"vol_declining", vol_declining},
                      {"hist_declining", hist_declining}};
  return r;
}

// Starts from a neutral 0.5, adds one signed contribution per matching condition and maps the
// clamped total to a quality label. The contributions are kept by name so that the breakdown can
// explain the score.
Json score_range_quality(const Json& bars_json, double adx, double atr_expansion, double bb_width, double bb_position,
                         double efficiency) {
  const indicators::Bars bars = indicators::bars_from_json_lenient(bars_json);
  Json r = Json::object();
  if (bars.size() < kStrategicMinBars) {
    r["quality"] = "UNKNOWN";
    r["score"] = 0.0;
    r["description"] = "insufficient data";
    r["tactics"] = Json::array();
    return r;
  }
  // Fake breakouts against the 20 bars before each bar.
  int fakeouts = 0;
  // Starts at bar 20 so that a full window of 20 earlier bars exists; the bar itself stays outside
  // the window it is tested against.
  for (std::size_t i = 20; i < bars.size(); ++i) {
    double hh = bars[i - 20].high, ll = bars[i - 20].low;
    for (std::size_t j = i - 19; j < i; ++j) {
      hh = std::max(hh, bars[j].high);
      ll = std::min(ll, bars[j].low);
    }
    // The bar must pierce the old extreme by more than 0.2% and still close back inside. With a
    // prior high of 2000, a high of 2005 and a close of 1998 count. A bar adds at most one, even
    // if it pierces both sides.
    if (bars[i].high > 1.002 * hh && bars[i].close < hh) ++fakeouts;
    else if (bars[i].low < 0.998 * ll && bars[i].close > ll) ++fakeouts;
  }

  std::vector<std::pair<std::string, double>> parts;
  if (adx < 20) parts.emplace_back("adx_low", 0.3);
  else if (adx < 25) parts.emplace_back("adx_moderate", 0.15);
  else parts.emplace_back("adx_high", -0.2);
  if (bb_width >= 0.003 && bb_width <= 0.015) parts.emplace_back("bb_healthy", 0.2);
  else if (bb_width < 0.002) parts.emplace_back("bb_too_narrow", -0.25);
  else parts.emplace_back("bb_wide", 0.1);
  if (bb_position <= 0.15 || bb_position >= 0.85) parts.emplace_back("bb_at_edge", 0.15);
  else if (bb_position >= 0.4 && bb_position <= 0.6) parts.emplace_back("bb_middle", -0.1);
  if (atr_expansion < 1.3) parts.emplace_back("atr_stable", 0.1);
  else parts.emplace_back("atr_unstable", -0.15);
  if (fakeouts >= 3) parts.emplace_back("many_fakeouts", -0.3);
  else if (fakeouts >= 1) parts.emplace_back("some_fakeouts", -0.1);
  if (efficiency < 0.25) parts.emplace_back("low_efficiency", 0.15);

  double sum = 0.0;
  Json breakdown = Json::object();
  for (const auto& [name, value] : parts) {
    sum += value;
    breakdown[name] = base::round_half_even(value, 2);
  }
  // For example ADX 22 (+0.15), width 0.01 (+0.2), position 0.5 (-0.1), ATR expansion 1.5 (-0.15)
  // and three fakeouts (-0.3) sum to -0.2, so the score is 0.3 and the label BREAKOUT_SETUP.
  const double score = std::clamp(0.5 + sum, 0.0, 1.0);
  std::string quality;
  Json tactics;
  if (score >= 0.7) {
    quality = "QUALITY_RANGE";
    tactics = strat_list({"full_range_trading", "prefer_rsi_extreme", "prefer_boll_band"});
  } else if (score >= 0.45) {
    quality = "NOISY_RANGE";
    tactics = strat_list({"half_position", "prefer_key_level", "wider_stops"});
  } else if (score >= 0.25) {
    quality = "BREAKOUT_SETUP";
    tactics = strat_list({"reduce_range_exposure", "prepare_breakout_mode", "tight_stops"});
  } else {
    quality = "AVOID";
    tactics = strat_list({"no_range_trading", "wait_for_structure"});
  }
  r["quality"] = quality;
  // Adding 0.0 turns a negative zero into a plain zero, so the output does not show "-0.0".
  r["score"] = base::round_half_even(score, 2) + 0.0;
  r["description"] = "adx=" + base::format_fixed(adx, 0) + " bbw=" + base::format_fixed(bb_width, 4) +
                     " fakeouts=" + std::to_string(fakeouts);
  r["tactics"] = std::move(tactics);
  r["breakdown"] = std::move(breakdown);
  return r;
}

Json timeframe_direction(const Json& bars_json) {
  const indicators::Bars bars = indicators::bars_from_json_lenient(bars_json);
  if (bars.size() < kDirectionMinBars) return Json{{"direction", "NEUTRAL"}, {"confidence", 0.0}};
  const std::vector<double> closes = strat_closes(bars);
  const std::size_t n = closes.size();
  const double ema9 = indicators::tactical_ema_last(closes, 9);
  const double ema21 = indicators::tactical_ema_last(closes, 21);
  const double ema50 = indicators::tactical_ema_last(closes, 50);
  double score = 0.0;
  if (ema9 > ema21) score += 0.2;
  if (ema21 > ema50) score += 0.15;
  if (closes.back() > ema21) score += 0.15;
  // Nine bars before the latest close. A move from 100 to 100.6 is 0.006 and passes the 0.005
  // threshold.
  const double earlier = closes[n - 10];
  const double momentum = (closes.back() - earlier) / std::max(0.01, earlier);
  if (momentum > 0.005) score += 0.15;
  else if (momentum < -0.005) score -= 0.15;
  // Two upward votes are enough unless falling momentum cancels one: 0.2 + 0.15 = 0.35 gives LONG
  // at 0.65, but with -0.15 the score is 0.2 and the result NEUTRAL.
  if (score > 0.25) return Json{{"direction", "LONG"}, {"confidence", std::min(0.95, score + 0.3)}};
  if (score < -0.15) return Json{{"direction", "SHORT"}, {"confidence", std::min(0.95, std::abs(score) + 0.2)}};
  return Json{{"direction", "NEUTRAL"}, {"confidence", 0.3}};
}

// Takes a majority of the three timeframes first, then lets the language-model opinion strengthen,
// fill in or cancel that result.
Json resolve_multi_tf_direction(const Json& m5_bars, const Json& h1_bars, const Json& d1_bars,
                                std::string_view llm_direction, double llm_confidence) {
  auto direction_of = [](const Json& bars) -> std::string {
    if (!bars.is_array() || bars.empty()) return "NEUTRAL";
    return timeframe_direction(bars)["direction"].get<std::string>();
  };
  const std::string m5 = direction_of(m5_bars);
  const std::string h1 = direction_of(h1_bars);
  const std::string d1 = direction_of(d1_bars);
  int longs = 0, shorts = 0;
  for (const auto* d : {&m5, &h1, &d1}) {
    if (*d == "LONG") ++longs;
    else if (*d == "SHORT") ++shorts;
  }
  std::string direction = "NEUTRAL";
  double confidence = 0.2;
  if (longs >= 2) {
    direction = "LONG";
    // Two agreeing timeframes give 0.6, three give 0.75. A single vote leaves the direction
    // NEUTRAL.
    confidence = 0.6 + 0.15 * (longs - 2);
  } else if (shorts >= 2) {
    direction = "SHORT";
    confidence = 0.6 + 0.15 * (shorts - 2);
  } else if (longs == 1 && shorts == 1) {
    confidence = 0.3;
  }

  const std::string llm = base::to_upper(base::trim(llm_direction));
  // An opinion other than LONG or SHORT, or one without positive confidence, changes nothing.
  if ((llm == "LONG" || llm == "SHORT") && llm_confidence > 0) {
    if (llm == direction) {
      confidence = std::max(confidence, llm_confidence) + 0.1;
    } else if (direction == "NEUTRAL") {
      // With no majority the opinion decides alone, at a discount: confidence 0.9 becomes 0.72,
      // which is "cautious".
      direction = llm;
      confidence = llm_confidence * 0.8;
    } else {
      // A contradiction stands the caller down instead of picking a winner; 0.25 maps to
      // "defensive".
      direction = "NEUTRAL";
      confidence = 0.25;
    }
  }
  confidence = std::min(confidence, 0.95);
  // Counts timeframes only, so a direction cancelled by the opinion can still report MAJORITY or
  // FULL.
  const int agreeing = std::max(longs, shorts);
  const char* consensus = agreeing == 3 ? "FULL" : agreeing == 2 ? "MAJORITY" : agreeing == 1 ? "WEAK" : "NONE";
  // Uses the unrounded confidence: 0.748 is "cautious" although it is reported as 0.75.
  const char* risk = confidence >= 0.75 ? "full_risk" : confidence >= 0.5 ? "cautious" : "defensive";

  Json r = Json::object();
  r["direction"] = direction;
  r["confidence"] = base::round_half_even(confidence, 2);
  r["consensus_type"] = consensus;
  r["tf_breakdown"] = Json{{to_text(Timeframe::m5), m5}, {to_text(Timeframe::h1), h1}, {to_text(Timeframe::d1), d1}};
  r["llm_input"] = std::string(llm_direction);
  r["risk_implication"] = risk;
  return r;
}

Json garch_risk_multiplier(double cond_vol, double long_run_vol, double alpha, double beta, double annual_vol) {
  Json r = Json::object();
  // The negated comparisons also catch NaN, which a plain `<= 0` test would let through. This
  // answer uses the key `regime`, not `vol_regime`, and has no metrics.
  if (!(cond_vol > 0) || !(long_run_vol > 0)) {
    r["multiplier"] = 1.0;
    r["regime"] = "unknown";
    r["description"] = "GARCH unavailable";
    r["prefer_strategy_family"] = nullptr;
    return r;
  }
  const double ratio = cond_vol / std::max(0.0001, long_run_vol);
  double multiplier = 1.0;
  std::string risk_reason = "vol_normal";
  // Tested from the highest ratio down, so 0.02 / 0.0125 = 1.6 halves the risk and does not stop
  // at 0.75. Ratios between 0.7 and 1.2 keep 1.0.
  if (ratio >= 1.5) multiplier = 0.5, risk_reason = "vol_elevated";
  else if (ratio >= 1.2) multiplier = 0.75, risk_reason = "vol_above_avg";
  else if (ratio <= 0.7) multiplier = 1.2, risk_reason = "vol_below_avg";

  // Picks the strategy family independently of the multiplier: alpha 0.08 and beta 0.90 give 0.98,
  // which is PERSISTENT and favours trend.
  const double persistence = alpha + beta;
  std::string regime = "MODERATE";
  Json prefer = nullptr;
  std::string note = "moderate persistence: balanced";
  if (persistence >= 0.95) {
    regime = "PERSISTENT";
    prefer = "trend";
    note = "high persistence: trending vol, favor trend strategies";
  } else if (persistence <= 0.85) {
    regime = "MEAN_REVERTING";
    prefer = "range";
    note = "low persistence: mean-reverting vol, favor range strategies";
  }
  r["multiplier"] = multiplier;
  r["vol_regime"] = regime;
  r["prefer_strategy_family"] = prefer;
  r["description"] = risk_reason + "; " + note;
  r["metrics"] = Json{{"cond_vol_pct", base::round_half_even(cond_vol * 100, 4)},
                      {"long_run_vol_pct", base::round_half_even(long_run_vol * 100, 4)},
                      {"vol_ratio", base::round_half_even(ratio, 2)},
                      {"persistence", base::round_half_even(persistence, 3)},
                      {"annual_vol_pct", annual_vol > 0 ? Json(base::round_half_even(annual_vol, 1)) : Json(nullptr)}};
  return r;
}

}  // namespace pelmora::risk
