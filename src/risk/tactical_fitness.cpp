/*
 * Turns price bars into a flat map of market readings and weighs strategies against it. The
 * fingerprint is built once, and the scorer then reads it by key for each strategy, together with
 * that strategy's profile. Direction, timing, regime fit, anti-fade and session factors are
 * multiplied with the route's base weight, so one poor factor pulls the whole weight down. Too few
 * bars give a fingerprint marked stale, which the scorer must check before reading anything else,
 * as the other keys are then missing. Apart from the profile table, which is parsed once and then
 * only read, no state is kept between calls.
 */
#include "risk/tactical_fitness.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>

#include "base/log.hpp"
#include "base/text.hpp"
#include "indicators/bar.hpp"
#include "indicators/tactical_indicators.hpp"

namespace pelmora::risk {

namespace {


double tac_round(double x, int digits) { return base::round_half_even(x, digits); }

// Averages the half-open range from `from` up to but not including `to`. The indexes are not
// checked, so `to` must not exceed the size.
double tac_mean(const std::vector<double>& v, std::size_t from, std::size_t to) {
  if (to <= from) return 0.0;
  double s = 0.0;
  for (std::size_t i = from; i < to; ++i) s += v[i];
  return s / static_cast<double>(to - from);
}

// The mean of the last `count` values (all when fewer); 0.0 for none.
double tac_mean_last(const std::vector<double>& v, std::size_t count) {
  return tac_mean(v, v.size() > count ? v.size() - count : 0, v.size());
}

// Unreadable, null and non-finite readings all become 0. This covers bad values only; a missing
// fingerprint key is caught earlier by tac_key, which throws.
double tac_lenient(const Json& v) {
  if (v.is_null()) return 0.0;
  try {
    const double x = indicators::to_number(v);
    return std::isfinite(x) ? x : 0.0;
  } catch (const std::exception&) {
    // An unreadable reading counts as none; the fitness is scored on the rest.
    base::log_warning_once("[tactical_fitness] unreadable reading counted as none");
    return 0.0;
  }
}

// `rsi14` or `rsi14_prev` of the indicators; 50 when absent or 0.
double tac_rsi(const Json& indicators, const char* key) {
  double v = 0.0;
  if (indicators.is_object()) {
    if (auto it = indicators.find(key); it != indicators.end()) v = tac_lenient(*it);
  }
  // A stored 0 cannot be told from a missing reading, so both become the middle of the RSI scale.
  // That keeps absent data away from the extremes at 22 and 78 that rsi_extreme rewards.
  return v == 0.0 ? 50.0 : v;
}

std::string tac_upper_or(std::string_view text, std::string_view fallback) {
  std::string s = base::to_upper(base::trim(text));
  return s.empty() ? std::string(fallback) : s;
}

// A key the scorer reads; a fingerprint without it is not one.
const Json& tac_key(const Json& fp, const char* key) {
  // A missing key throws where a bad value would count as 0, so a key renamed in
  // extract_market_fingerprint but not in the scorer shows up at once.
  if (!fp.is_object()) throw std::out_of_range(std::string("fingerprint lacks '") + key + "'");
  auto it = fp.find(key);
  if (it == fp.end()) throw std::out_of_range(std::string("fingerprint lacks '") + key + "'");
  return *it;
}

double tac_num(const Json& fp, const char* key) { return tac_lenient(tac_key(fp, key)); }
bool tac_flag(const Json& fp, const char* key) { return base::json_truthy(tac_key(fp, key)); }

// A profile key: its number, or absent.
std::optional<double> tac_profile_number(const Json& profile, const char* key) {
  // Text that looks like a number is not converted; it counts as absent and switches off the test
  // that uses it.
  auto it = profile.find(key);
  if (it == profile.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Throws when the key is absent, so it is called only after tac_profile_number has found that key.
std::string tac_profile_text(const Json& profile, const char* key) { return base::py_str(profile.at(key)); }

bool tac_profile_flag(const Json& profile, const char* key) {
  auto it = profile.find(key);
  return it != profile.end() && base::json_truthy(*it);
}

// Looks up how well a family suits a regime. The regime must already be trimmed and upper-cased,
// since the comparison is exact; an unlisted regime takes the row's last value and an unlisted
// family gets 0.5.
double tac_regime_fit(const std::string& family, const std::string& regime) {
  struct Row {
    const char* family;
    double strong, weak, stealth, transition, ranging, other;
  };
  // The numbers follow the field order of Row: strong, weak, stealth, transition, ranging, other.
  // In a RANGING market a trend strategy thus gets 0.15 and a range strategy 0.9.
  static constexpr Row kRows[] = {
      {"trend", 0.9, 0.75, 0.6, 0.35, 0.15, 0.5},  {"range", 0.15, 0.15, 0.5, 0.5, 0.9, 0.5},
      {"hybrid", 0.45, 0.45, 0.45, 0.75, 0.6, 0.45}, {"meta", 0.55, 0.55, 0.55, 0.85, 0.55, 0.55},
  };
  for (const Row& r : kRows) {
    if (family != r.family) continue;
    if (regime == "STRONG_TREND") return r.strong;
    if (regime == "WEAK_TREND") return r.weak;
    if (regime == "STEALTH_TREND") return r.stealth;
    if (regime == "TRANSITION") return r.transition;
    if (regime == "RANGING") return r.ranging;
    return r.other;
  }
  return 0.5;
}

}  // namespace

// Parses the table on the first call and returns the same object from then on; C++ makes that
// initialization thread-safe. The scorer takes the family, the ADX bounds and its penalty flags
// from here. A bound left out means that test is not made, and a flag left out counts as false.
const Json& STRATEGY_PROFILES() {
  static const Json profiles = Json::parse(R"({
    "ema_macd": {"family": "trend", "min_adx": 25, "ideal_adx_min": 30, "ideal_adx_max": 65, "needs_ema_align": true,
                 "hates_low_efficiency": true, "hates_ranging": true, "trend_stage_penalty": {"LATE": -0.3, "MIDDLE": -0.05}},
    "pullback_fade": {"family": "trend", "min_adx": 22, "ideal_pullback_low": 0.38, "ideal_pullback_high": 0.55,
                      "needs_momentum_contraction": true, "hates_strong_breakout": true},
    "adx_breakout": {"family": "trend", "min_adx": 28, "ideal_adx_min": 32, "needs_volume_expansion": true,
                     "needs_donchian_break": true, "hates_ranging": true},
    "wyckoff": {"family": "hybrid", "min_adx": 18, "max_adx": 45, "needs_trading_range": true, "hates_strong_trend": true},
    "rsi_extreme": {"family": "range", "max_adx": 28, "ideal_rsi_buy": 22, "ideal_rsi_sell": 78, "needs_extreme_rsi": true,
                    "hates_strong_trend": true},
    "boll_band": {"family": "range", "max_adx": 25, "needs_bb_touch": true, "ideal_bb_position_buy": 0.05,
                  "ideal_bb_position_sell": 0.95, "hates_narrow_bands": true},
    "key_level": {"family": "range", "max_adx": 30, "needs_level_nearby": true, "max_level_distance_atr": 0.5,
                  "hates_strong_breakout": true},
    "grid_osc": {"family": "range", "max_adx": 22, "ideal_atr_ratio_max": 1.2, "needs_clear_range": true,
                 "hates_volatility_spike": true},
    "composite": {"family": "meta", "needs_sub_consensus": true, "consensus_bonus": 0.1, "conflict_penalty": 0.3}
  })");
  return profiles;
}

// Computes the readings from the bars, which must run from oldest to newest because the last close
// is taken as the current price. The values are rounded when stored, so the scorer's limits apply
// to rounded numbers: an ADX of 24.96 is stored as 25.0 and meets a minimum of 25.
Json extract_market_fingerprint(const Json& bars_json, std::string_view session_bucket, const Json& indicators,
                                std::string_view regime_label) {
  const indicators::Bars bars = indicators::bars_from_json_lenient(bars_json);
  const std::size_t n = bars.size();
  Json fp = Json::object();
  // The minimum also protects the indexing further down: n - 10 is unsigned and would wrap round
  // with fewer than 10 bars, so the constant must not go below that.
  if (n < kFingerprintMinBars) {
    fp["_stale"] = true;
    fp["_bars"] = n;
    return fp;
  }

  std::vector<double> closes, volumes;
  closes.reserve(n);
  volumes.reserve(n);
  for (const auto& b : bars) {
    closes.push_back(b.close);
    // A bar without a tick volume counts as 0 and pulls the volume averages down instead of being
    // left out of them.
    volumes.push_back(b.tick_volume.value_or(0.0));
  }
  const double price = closes.back();

  // Volatility.
  const std::vector<double> tr = indicators::tactical_true_ranges(bars);
  const double atr14 = tac_mean_last(tr, 14);
  // With fewer than 50 true ranges the short average stands in for the long one, so the expansion
  // comes out as 1 for any ATR of at least 0.01.
  const double atr50 = tr.size() >= 50 ? tac_mean_last(tr, 50) : atr14;

  // Trend strength.
  const indicators::TacticalAdx adx = indicators::tactical_adx(bars, 14);
  const double adx_now = adx.last();
  // Compares the current ADX with the value five places before the end of the series; a shorter
  // series counts as flat.
  const double adx_slope = adx.adx.size() >= 6 ? adx_now - adx.adx[adx.adx.size() - 6] : 0.0;

  const double ema9 = indicators::tactical_ema_last(closes, 9);
  const double ema21 = indicators::tactical_ema_last(closes, 21);
  const double ema50 = indicators::tactical_ema_last(closes, 50);
  // Both comparisons are strict, so two equal averages make the market neither bullish nor
  // bearish, and ema_aligned becomes false.
  const bool bullish = ema9 > ema21 && ema21 > ema50;
  const bool bearish = ema9 < ema21 && ema21 < ema50;

  const indicators::TacticalBollinger bb = indicators::tactical_bollinger(closes, 20, 2.0);
  const double bb_width = (bb.upper - bb.lower) / std::max(0.01, price);
  // 0 is the lower band and 1 the upper, and a price outside the bands goes beyond these. With
  // bands at 100 and 104, a price of 103 gives 0.75. Bands that coincide give the neutral 0.5
  // instead of a position made from a zero width.
  const double bb_position =
      bb.upper == bb.lower ? 0.5 : (price - bb.lower) / std::max(0.01, bb.upper - bb.lower);

  // Efficiency over the last 12 steps (the numerator spans 11 of them).
  double efficiency = 0.5;
  if (n >= 12) {
    double path = 0.0;
    // With exactly 12 bars the loop starts at 1, because the first close has no predecessor. With
    // 13 or more, a steady rise of 1 per bar gives 11 / 12, about 0.917, so a straight line does
    // not quite reach 1.
    for (std::size_t i = n >= 13 ? n - 12 : 1; i < n; ++i) path += std::abs(closes[i] - closes[i - 1]);
    efficiency = std::abs(price - closes[n - 12]) / std::max(0.01, path);
  }

  // MACD histogram change.
  const std::vector<double> ema12 = indicators::tactical_ema(closes, 12);
  const std::vector<double> ema26 = indicators::tactical_ema(closes, 26);
  std::vector<double> macd(n);
  // The MACD line is the 12-period EMA less the 26-period one, and its own 9-period EMA is the
  // signal. Subtracting by index relies on both series having one value per bar.
  for (std::size_t i = 0; i < n; ++i) macd[i] = ema12[i] - ema26[i];
  const std::vector<double> signal = indicators::tactical_ema(macd, 9);
  const double hist_now = macd[n - 1] - signal[n - 1];
  const double hist_prev = macd[n - 2] - signal[n - 2];

  // Same-direction run of the last closes.
  int same_dir = 0;
  if (n >= 10) {
    // The newest step sets the direction. If the last two closes are equal, `up` is false and the
    // first change is not below 0, so the run is 0.
    const bool up = closes[n - 1] > closes[n - 2];
    // At most nine steps are counted, the oldest reaching closes[n - 10], which is why the block
    // asks for 10 bars.
    for (std::size_t k = 0; k < 9; ++k) {
      const double change = closes[n - 1 - k] - closes[n - 2 - k];
      if (up ? change > 0 : change < 0) ++same_dir;
      else break;
    }
  }

  // Bar ranges of the last 5 bars and the 5 before them.
  auto range_ratio = [&](std::size_t from, std::size_t to) {
    double s = 0.0;
    // Each range is divided by its own close, which makes the figure a fraction of price that can
    // be compared between price levels.
    for (std::size_t i = from; i < to; ++i) s += (bars[i].high - bars[i].low) / std::max(0.01, bars[i].close);
    return to > from ? s / static_cast<double>(to - from) : 0.0;
  };
  const double bar_range = range_ratio(n - 5, n);
  const double prev_range = range_ratio(n - 10, n - 5);

  const double rsi = tac_rsi(indicators, "rsi14");
  const double rsi_prev = tac_rsi(indicators, "rsi14_prev");

  const double vol5 = tac_mean_last(volumes, 5);
  const double vol20 = tac_mean_last(volumes, 20);

  const double hi20 = indicators::donchian_high(bars, 20);
  const double lo20 = indicators::donchian_low(bars, 20);
  const double span = hi20 - lo20;
  // Measures how far the price has come down from the 20-bar high: 0 at the high, 1 at the low.
  // With a high of 110, a low of 100 and a price of 105.5 the depth is 0.45. A channel without
  // height gives the neutral 0.5.
  const double pullback = span == 0.0 ? 0.5 : (hi20 - price) / std::max(0.01, span);

  // From here on the key names are a contract with score_strategy_fitness, which throws on a
  // missing one that it needs.
  fp["_stale"] = false;
  fp["_bars"] = n;
  fp["_session"] = tac_upper_or(session_bucket, "NORMAL");
  fp["_regime"] = tac_upper_or(regime_label, "UNKNOWN");
  fp["adx"] = tac_round(adx_now, 1);
  fp["adx_slope"] = tac_round(adx_slope, 2);
  fp["di_diff"] = tac_round(adx.plus_di - adx.minus_di, 1);
  fp["ema_aligned"] = bullish || bearish;
  fp["bullish_align"] = bullish;
  fp["bearish_align"] = bearish;
  fp["efficiency"] = tac_round(efficiency, 3);
  fp["same_dir_bars"] = same_dir;
  fp["atr_ratio"] = tac_round(atr14 / std::max(0.01, price), 6);
  fp["atr_expansion"] = tac_round(atr14 / std::max(0.01, atr50), 3);
  fp["bb_width"] = tac_round(bb_width, 4);
  fp["bb_position"] = tac_round(bb_position, 3);
  fp["bar_range_ratio"] = tac_round(bar_range, 6);
  fp["prev_bar_range"] = tac_round(prev_range, 6);
  // Uses the unrounded averages: the last five bars must be under 80% of the five before, so equal
  // ranges, two zero averages included, do not count as contracting.
  fp["momentum_contracting"] = bar_range < 0.8 * prev_range;
  fp["rsi"] = tac_round(rsi, 1);
  fp["rsi_change"] = tac_round(rsi - rsi_prev, 2);
  fp["vol_expanding"] = vol5 > 1.3 * vol20;
  fp["vol_contracting"] = vol5 < 0.7 * vol20;
  // The tests allow 0.2% short of the channel edge: with a high of 100, any price above 99.8
  // counts. In a very narrow channel both flags can be true together, for example at 99.85 between
  // 99.7 and 100.
  fp["dc_breakout_up"] = price > 0.998 * hi20;
  fp["dc_breakout_down"] = price < 1.002 * lo20;
  fp["macd_hist_change"] = tac_round(hist_now - hist_prev, 6);
  fp["pullback_depth"] = tac_round(pullback, 3);
  return fp;
}

Json TacticalScore::to_json() const {
  Json b = Json::array();
  for (const auto& r : breakdown) b.push_back(r);
  return Json{{"final_weight", final_weight}, {"direction_score", direction_score}, {"timing_score", timing_score},
              {"regime_fit", regime_fit},     {"anti_fade", anti_fade},             {"session_mult", session_mult},
              {"breakdown", b}};
}

// Weighs one strategy in five stages, each giving a factor, and multiplies them at the end. Most
// tests that move direction or timing also leave a reason in the breakdown. It throws
// std::out_of_range when a fingerprint that is not stale lacks a key that the strategy's tests
// read.
TacticalScore score_strategy_fitness(std::string_view strategy_id_in, const Json& fp, double route_base_weight,
                                     std::string_view session_bucket, double sub_consensus) {
  TacticalScore out;
  // The type check has to come first, since value() throws on anything but an object. A stale
  // fingerprint returns here with the default fields and a single reason, before any of its
  // missing keys is asked for.
  if (fp.is_object() && base::json_truthy(fp.value("_stale", Json(false)))) {
    out.breakdown = {"stale_data"};
    return out;
  }
  const std::string strategy_id(strategy_id_in);
  static const Json kNoProfile = Json::object();
  const Json& profiles = STRATEGY_PROFILES();
  // An unlisted strategy gets an empty profile and the family \"unknown\", so no ADX limit or
  // penalty applies. Direction, timing and regime fit are then 0.5 each, which leaves an eighth of
  // the base weight before the final limits.
  const Json& profile = profiles.contains(strategy_id) ? profiles.at(strategy_id) : kNoProfile;
  const std::string family = profile.contains("family") ? profile.at("family").get<std::string>() : "unknown";
  // The session comes from the argument, not from the fingerprint's _session, whereas the regime
  // below is read from the fingerprint. A caller has to pass the same session to both functions to
  // keep them in step.
  const std::string session = base::to_upper(base::trim(session_bucket));
  const double adx = tac_num(fp, "adx");
  std::vector<std::string> reasons;

  // 1. Direction.
  double direction = 0.5;
  if (family == "trend") {
    // The comma joins the score change and its reason into one statement, so the `if` governs
    // both; a semicolon in its place would record the reason every time.
    if (tac_flag(fp, "ema_aligned")) direction += 0.2, reasons.push_back("ema_aligned");
    const double di = tac_num(fp, "di_diff");
    if (std::abs(di) >= 8) direction += 0.15, reasons.push_back("di_diff=" + base::format_fixed(di, 1));
    if (tac_num(fp, "efficiency") >= 0.35) direction += 0.1, reasons.push_back("efficiency_ok");
    if (tac_num(fp, "same_dir_bars") >= 6) direction += 0.05, reasons.push_back("stealth_trend");
  } else if (family == "range") {
    // Range strategies earn points for the absence of a trend. For both families the full bonuses
    // reach 1.0, which the clamp below cuts to 0.95.
    if (!tac_flag(fp, "ema_aligned")) direction += 0.15, reasons.push_back("ema_not_aligned");
    if (std::abs(tac_num(fp, "di_diff")) < 5) direction += 0.15, reasons.push_back("di_neutral");
    if (tac_num(fp, "efficiency") < 0.3) direction += 0.1, reasons.push_back("low_efficiency");
    const double atr_ratio = tac_num(fp, "atr_ratio");
    // An ATR of 1.5 at a price of 2000 gives 0.00075 and lies within the band; both ends count as
    // inside.
    if (atr_ratio >= 0.00025 && atr_ratio <= 0.0015) direction += 0.1, reasons.push_back("moderate_atr");
  } else if (family == "hybrid") {
    direction += 0.1;
    reasons.push_back("hybrid_flexible");
  } else if (family == "meta") {
    direction += 0.05;
    // Only positive consensus helps here: 0.5 adds 0.1 to the flat 0.05, giving 0.65. Negative
    // consensus leaves direction alone and lowers the timing of composite instead.
    if (sub_consensus > 0) {
      direction += sub_consensus * 0.2;
      reasons.push_back("sub_consensus=" + base::format_fixed(sub_consensus, 2));
    }
  }
  direction = std::clamp(direction, 0.05, 0.95);

  // 2. Timing.
  double timing = 0.5;
  const auto min_adx = tac_profile_number(profile, "min_adx");
  const auto max_adx = tac_profile_number(profile, "max_adx");
  const auto ideal_min = tac_profile_number(profile, "ideal_adx_min");
  const auto ideal_max = tac_profile_number(profile, "ideal_adx_max");
  // The first test that holds ends the chain, so a strategy outside its ADX limits cannot also
  // collect the ideal bonus. Absent bounds are skipped before they are dereferenced.
  if (min_adx && adx < *min_adx) {
    timing -= 0.15;
    reasons.push_back("adx<" + tac_profile_text(profile, "min_adx"));
  } else if (max_adx && adx > *max_adx) {
    timing -= 0.1;
    reasons.push_back("adx>" + tac_profile_text(profile, "max_adx"));
  } else if (ideal_min && adx >= *ideal_min) {
    timing += 0.1;
    reasons.push_back("adx_ideal>=" + tac_profile_text(profile, "ideal_adx_min"));
  }
  // Stands outside the chain so that it can act together with the ideal bonus: ema_macd at an ADX
  // of 70 gains 0.1 and loses 0.05, ending 0.05 up.
  if (ideal_max && adx > *ideal_max) timing -= 0.05;

  // These branches go by strategy id, not by family, so a new profile gets only the ADX tests
  // until it has a branch here. The limits are written as literals and are not taken from the
  // profile.
  if (strategy_id == "ema_macd") {
    if (tac_flag(fp, "ema_aligned")) timing += 0.15;
    // The product is positive only when both readings have the same sign, that is when the
    // histogram moves towards the side that leads in directional movement; a zero in either earns
    // nothing.
    if (tac_num(fp, "macd_hist_change") * tac_num(fp, "di_diff") > 0) timing += 0.1;
  } else if (strategy_id == "pullback_fade") {
    const double depth = tac_num(fp, "pullback_depth");
    if (depth >= 0.38 && depth <= 0.55) timing += 0.2, reasons.push_back("fib_ideal");
    if (tac_flag(fp, "momentum_contracting")) timing += 0.1, reasons.push_back("momentum_contracting");
  } else if (strategy_id == "adx_breakout") {
    if (tac_flag(fp, "dc_breakout_up") || tac_flag(fp, "dc_breakout_down")) timing += 0.2, reasons.push_back("donchian_break");
    if (tac_flag(fp, "vol_expanding")) timing += 0.1, reasons.push_back("vol_expanding");
  } else if (strategy_id == "wyckoff") {
    if (adx >= 20 && adx <= 40) timing += 0.1;
  } else if (strategy_id == "rsi_extreme") {
    const double rsi = tac_num(fp, "rsi");
    // An RSI missing at extraction was stored as 50, so it cannot earn this bonus.
    if (rsi <= 22 || rsi >= 78) timing += 0.25, reasons.push_back("rsi_extreme=" + base::format_fixed(rsi, 1));
  } else if (strategy_id == "boll_band") {
    const double pos = tac_num(fp, "bb_position");
    if (pos <= 0.1 || pos >= 0.9) timing += 0.2, reasons.push_back("bb_touch");
    if (tac_num(fp, "bb_width") > 0.002) timing += 0.05;
  } else if (strategy_id == "key_level") {
    // The distance is an optional reading: without the key it becomes 999, which fails the test,
    // where a plain tac_num would throw.
    const double dist = fp.contains("nearest_support_dist_atr") ? tac_num(fp, "nearest_support_dist_atr") : 999.0;
    if (dist < 0.5) timing += 0.2, reasons.push_back("level_nearby");
  } else if (strategy_id == "grid_osc") {
    if (tac_num(fp, "atr_expansion") < 1.3) timing += 0.1;
    if (adx < 22) timing += 0.1;
  } else if (strategy_id == "composite") {
    // Consensus from 0 to 0.5 leaves timing unchanged, so a missing figure passed as 0 neither
    // helps nor hurts.
    if (sub_consensus > 0.5) timing += 0.15;
    if (sub_consensus < 0) timing -= 0.2;
  }
  timing = std::clamp(timing, 0.05, 0.95);

  // 3. Regime fit.
  const std::string regime = base::to_upper(base::trim(tac_key(fp, "_regime").is_string()
                                                           ? tac_key(fp, "_regime").get<std::string>()
                                                           : base::py_str(tac_key(fp, "_regime"))));
  const double regime_fit = tac_regime_fit(family, regime);

  // 4. Anti-fade.
  double anti = 1.0;
  // The penalties multiply, so they build on each other: ema_macd in a RANGING market with an
  // efficiency of 0.1 gets 0.25 x 0.5 = 0.125. The profile flag is tested first, so a reading is
  // required only of strategies that have the flag.
  if (tac_profile_flag(profile, "hates_strong_trend") && regime == "STRONG_TREND") anti *= 0.3;
  if (tac_profile_flag(profile, "hates_ranging") && regime == "RANGING") anti *= 0.25;
  if (tac_profile_flag(profile, "hates_volatility_spike") && tac_num(fp, "atr_expansion") >= 1.8) anti *= 0.35;
  if (tac_profile_flag(profile, "hates_strong_breakout") && tac_flag(fp, "dc_breakout_up")) anti *= 0.4;
  if (tac_profile_flag(profile, "hates_low_efficiency") && tac_num(fp, "efficiency") < 0.2) anti *= 0.5;
  // All five penalties together would give about 0.005; the floor keeps the factor at 0.05.
  anti = std::max(anti, 0.05);

  // 5. Session.
  double session_mult = 1.0;
  // ASIA_NOISE lowers trend strategies only, while the range bonus needs plain ASIA. Families
  // other than trend and range keep 1.0 in every session.
  if (family == "trend" && (session == "ASIA" || session == "ASIA_NOISE")) session_mult = 0.7;
  else if (family == "range" && session == "ASIA") session_mult = 1.1;
  else if (family == "trend" && session == "OVERLAP") session_mult = 1.1;

  // Uses the unrounded factors; rounding applies only to the reported fields. For ema_macd with a
  // base of 0.2, direction 0.95, timing 0.85, regime fit 0.9, no penalty and a session factor of
  // 1.1, the product is 0.159885, reported as 0.1599.
  const double weight = route_base_weight * direction * timing * regime_fit * anti * session_mult;
  // The lower limit means that even a base weight of 0 or less comes out as 0.001, so a strategy
  // is not switched off by its weight; the upper one caps a single strategy at 0.5.
  out.final_weight = tac_round(std::clamp(weight, 0.001, 0.5), 4);
  out.direction_score = tac_round(direction, 3);
  out.timing_score = tac_round(timing, 3);
  out.regime_fit = tac_round(regime_fit, 3);
  out.anti_fade = tac_round(anti, 3);
  out.session_mult = tac_round(session_mult, 2);
  // Reasons stand in the order of the tests, so a cut would drop timing reasons before direction
  // ones.
  if (reasons.size() > 8) reasons.resize(8);
  out.breakdown = std::move(reasons);
  return out;
}

// Scores each strategy named in the route weights against the same fingerprint. The result follows
// the iteration order of that map and is not sorted by weight, and the weights are not normalized
// to a common sum. Route weights that are not a map give an empty list.
std::vector<std::pair<std::string, TacticalScore>> score_all_strategies(const Json& fp, const Json& route_weights,
                                                                       std::string_view session_bucket,
                                                                       const Json& sub_consensus_map) {
  std::vector<std::pair<std::string, TacticalScore>> out;
  if (!route_weights.is_object()) return out;
  for (auto it = route_weights.begin(); it != route_weights.end(); ++it) {
    // The base weight does not go through tac_lenient, so an exception from the conversion ends
    // the whole call instead of counting as 0.
    const double base_weight = indicators::to_number(it.value());
    double consensus = 0.0;
    if (sub_consensus_map.is_object()) {
      // A strategy without an entry keeps 0, which the scorer treats as neutral.
      if (auto c = sub_consensus_map.find(it.key()); c != sub_consensus_map.end()) consensus = tac_lenient(*c);
    }
    out.emplace_back(it.key(), score_strategy_fitness(it.key(), fp, base_weight, session_bucket, consensus));
  }
  return out;
}

}  // namespace pelmora::risk
