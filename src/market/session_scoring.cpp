/*
 * Scores how bullish or bearish the bars of one session are. Bar maps are reduced to usable bars,
 * a window is cut from them by UTC hour, and that window passes through indicators, a regime
 * classification, a regime-aware score, a cross-check and a session profile. The profile has to
 * come last, because it judges the direction and score that the cross-check may have changed. When
 * the classifier or the cross-check fails with a standard exception, a warning is logged and
 * defaults take its place, so the score is still returned. The profile cutoffs come from the
 * learning store, so equal bars can give another profile once the store changes.
 */
#include "market/session_scoring.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/learning_store.hpp"
#include "core/trading_types.hpp"
#include "indicators/session_indicators.hpp"
#include "market/bar_source.hpp"
#include "market/market_analyzer.hpp"
#include "market/regime_classifier.hpp"

namespace pelmora::market {

namespace ind = indicators;

namespace {

// This table and the two after it are indexed by the enum's numeric value, so their entries must
// stay in the enumerators' order.
constexpr std::array<std::string_view, 3> kEmaBiasTexts{"BULLISH", "BEARISH", "NEUTRAL"};
constexpr std::array<std::string_view, 3> kRsiZoneTexts{"OVERBOUGHT", "OVERSOLD", "NEUTRAL"};
constexpr std::array<std::string_view, 4> kSessionModeTexts{"NORMAL", "ASIA_TREND", "ASIA_NOISE", "ASIA_DEFENSIVE"};

// Used twice: a session with fewer bars of its own falls back to the tail of the series, and a
// window still shorter than this is not scored at all.
constexpr std::size_t kMinSessionBars = 10;
constexpr std::size_t kFallbackWindow = 200;

double scoring_round(double x, int digits) { return base::round_half_even(x, digits); }

// A threshold of the learning store, its starting value when the store has
// none (the defaults written here are the same starting values).
double scoring_threshold(std::string_view name, double fallback) {
  return core::get_threshold(name).value_or(fallback);
}

// The entry of a series at an index, 0 when undefined or out of range.
double scoring_at(const ind::Series& s, std::size_t i) {
  // Undefined and a true zero look alike to the caller. Where the difference matters, the series
  // entry is tested directly, as the EMA bias step does for EMA50.
  if (i >= s.size() || !s[i]) return 0.0;
  return *s[i];
}

int utc_hour_of(double epoch_s) {
  // Flooring keeps times before 1970 in the right hour: -1 second gives -1 here and 23 in the end,
  // where a plain cast would give hour 0.
  const double hours = std::floor(epoch_s / 3600.0);
  // The whole hours of any time a bar carries fit a long long: its remainder
  // is fmod's, without fmod's cost (a tick sorts every bar into each session).
  if (std::fabs(hours) < 9.0e18) {
    // The remainder takes the sign of the dividend, hence the 24 added for negative hours.
    const long long hour = static_cast<long long>(hours) % 24;
    return static_cast<int>(hour < 0 ? hour + 24 : hour);
  }
  const double day = std::fmod(hours, 24.0);
  return static_cast<int>(day < 0 ? day + 24.0 : day);
}

// The bar time of a map when it is a number.
std::optional<double> scoring_bar_time(const Json& bar) {
  if (!bar.is_object()) return std::nullopt;
  const auto it = bar.find("time");
  if (it == bar.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The cross-check readings when the market analyzer fails.
Json cross_check_divergence_default() { return Json{{"divergence_type", "NONE"}, {"divergence_score", 0.0}}; }
Json cross_check_trend_default() {
  return Json{{"level", "UNKNOWN"}, {"strength_score", 0.0}, {"directional_score", 0.0}};
}
Json cross_check_match_default() { return Json{{"match_score", 0.0}, {"match_quality", "ERROR"}}; }

}  // namespace

std::string_view to_text(EmaBias bias) { return kEmaBiasTexts[static_cast<std::size_t>(bias)]; }
std::string_view to_text(RsiZone zone) { return kRsiZoneTexts[static_cast<std::size_t>(zone)]; }
std::string_view to_text(SessionMode mode) { return kSessionModeTexts[static_cast<std::size_t>(mode)]; }

std::optional<SessionMode> session_mode_from_text(std::string_view text) {
  const std::string s = base::to_upper(base::trim(text));
  for (std::size_t i = 0; i < kSessionModeTexts.size(); ++i)
    if (s == kSessionModeTexts[i]) return static_cast<SessionMode>(i);
  return std::nullopt;
}

Json SessionProfile::to_json() const {
  Json out = Json::object();
  // Appending straight to the ordered map's storage skips the search for an existing key, so a
  // name repeated here would produce a duplicate entry.
  Json::object_t& m = out.get_ref<Json::object_t&>();
  m.reserve(5);
  m.emplace_back("mode", to_text(mode));
  m.emplace_back("block_new_positions", block_new_positions);
  m.emplace_back("confidence_penalty", confidence_penalty);
  m.emplace_back("risk_multiplier", risk_multiplier);
  m.emplace_back("entry_style", to_text(entry_style));
  return out;
}

// Multiplies the EMA side (-1, 0 or 1) by a weight for the regime, adjusts the product by RSI and
// ADX, and cuts the sum into a direction. In a strong trend, EMA 1 with an overbought RSI and ADX
// 40 gives 5 + 1.5 + 2 = 8.5, BULLISH. In a ranging market the same readings give 1.5 - 1 = 0.5,
// NEUTRAL.
RegimeAwareScore regime_aware_score(int ema_score, RsiZone rsi_zone, double adx, std::string_view regime,
                                    double regime_confidence) {
  RegimeAwareScore out;
  // A label that names no regime leaves this empty and is handled as unknown in the switch.
  const std::optional<Regime> r = regime_from_text(normalize_regime_label(regime));
  double weight = 3.0;
  bool rsi_follows = false;
  bool adx_boost = true;
  switch (r.value_or(Regime::unknown)) {
    case Regime::fake_trend:
    case Regime::volatility_spike:
    case Regime::extreme:
    case Regime::transition:
    case Regime::unknown:
      // In these regimes EMA, RSI and ADX have no say: score and direction keep their initial
      // values, and the halving for a low confidence at the end is not reached.
      out.confidence_adj = -0.05;
      return out;
    case Regime::strong_trend:
      weight = 5.0;
      rsi_follows = true;
      break;
    case Regime::weak_trend:
    case Regime::stealth_trend:
      weight = 4.0;
      rsi_follows = true;
      break;
    case Regime::ranging:
      weight = 1.5;
      // Without the ADX boost a ranging score stays within 2.5 either way, so BULLISH takes both
      // an EMA side of 1 and an oversold RSI (1.5 + 1).
      adx_boost = false;
      break;
  }
  const int sign = ema_score > 0 ? 1 : (ema_score < 0 ? -1 : 0);
  double score = ema_score * weight;
  if (rsi_follows) {
    // In a trend an extreme RSI counts as momentum: overbought and oversold alike push towards the
    // EMA side, and nothing is added when there is no side. Outside a trend, the branches below
    // read it as a reversal sign instead.
    if (rsi_zone != RsiZone::neutral) score += 1.5 * sign;
  } else if (rsi_zone == RsiZone::oversold) {
    score += 1.0;
  } else if (rsi_zone == RsiZone::overbought) {
    score -= 1.0;
  }
  if (adx_boost && sign != 0) {
    // With the EMA side at 1, ADX 30 adds 1 and ADX 40 adds 2. Exactly 25 adds nothing, and
    // exactly 35 still adds 1.
    if (adx > 35.0) score += ema_score * 2.0;
    else if (adx > 25.0) score += 1.0 * sign;
  }
  out.score = score;
  // The full directions are tested before the slight ones; in the other order a score of 3 would
  // stop at SLIGHTLY_BULLISH.
  if (score >= 2.5) {
    out.direction = MarketDirection::bullish;
    out.confidence_adj = 0.04;
  } else if (score <= -2.5) {
    out.direction = MarketDirection::bearish;
    out.confidence_adj = 0.04;
  } else if (score >= 1.0) {
    out.direction = MarketDirection::slightly_bullish;
    out.confidence_adj = 0.01;
  } else if (score <= -1.0) {
    out.direction = MarketDirection::slightly_bearish;
    out.confidence_adj = 0.01;
  } else {
    out.direction = MarketDirection::neutral;
    out.confidence_adj = -0.03;
  }
  // A confidence of 0 does not halve anything; a positive one below 0.5 does, so 0.04 becomes 0.02
  // at confidence 0.3.
  if (regime_confidence > 0.0 && regime_confidence < 0.5) out.confidence_adj /= 2.0;
  return out;
}

// A caller scoring several sessions can read this set once and hand it to the overloads that
// accept it, which also judges all of them by the same values.
SessionProfileThresholds session_profile_thresholds() {
  const SessionProfileThresholds d;
  SessionProfileThresholds t;
  t.asia_low_atr_cutoff = scoring_threshold("asia_low_atr_cutoff", d.asia_low_atr_cutoff);
  t.overlap_atr_mult = scoring_threshold("overlap_atr_mult", d.overlap_atr_mult);
  t.asia_trend_atr_cutoff = scoring_threshold("asia_trend_atr_cutoff", d.asia_trend_atr_cutoff);
  t.overlap_trend_atr_mult = scoring_threshold("overlap_trend_atr_mult", d.overlap_trend_atr_mult);
  t.asia_adx_cutoff = scoring_threshold("asia_adx_cutoff", d.asia_adx_cutoff);
  t.overlap_adx_mult = scoring_threshold("overlap_adx_mult", d.overlap_adx_mult);
  t.asia_trend_adx_cutoff = scoring_threshold("asia_trend_adx_cutoff", d.asia_trend_adx_cutoff);
  t.overlap_trend_adx_mult = scoring_threshold("overlap_trend_adx_mult", d.overlap_trend_adx_mult);
  t.asia_weak_score_cutoff = scoring_threshold("asia_weak_score_cutoff", d.asia_weak_score_cutoff);
  t.asia_trend_min_score = scoring_threshold("asia_trend_min_score", d.asia_trend_min_score);
  t.noise_weight_threshold = scoring_threshold("noise_weight_threshold", d.noise_weight_threshold);
  t.weight_neutral_dir = scoring_threshold("weight_neutral_dir", d.weight_neutral_dir);
  t.weight_neutral_ema = scoring_threshold("weight_neutral_ema", d.weight_neutral_ema);
  t.weight_low_adx = scoring_threshold("weight_low_adx", d.weight_low_adx);
  t.weight_low_atr = scoring_threshold("weight_low_atr", d.weight_low_atr);
  t.weight_low_score = scoring_threshold("weight_low_score", d.weight_low_score);
  return t;
}

// The store is skipped for every session this turns down, both in session_profile and in
// analyze_session. A session whose profile comes to depend on the thresholds must be added here,
// or it gets the default profile.
bool session_profile_reads_thresholds(SessionKey session) {
  return session == SessionKey::asia || session == SessionKey::asia_london_overlap;
}

SessionProfile session_profile(SessionKey session, MarketDirection direction, EmaBias ema_bias, double atr_pct,
                               double score, double adx) {
  if (!session_profile_reads_thresholds(session)) return SessionProfile{};
  return session_profile(session, direction, ema_bias, atr_pct, score, adx, session_profile_thresholds());
}

// Adds up a weight for each sign of weakness and, separately, tests for a trend. In the overlap
// only the ATR and ADX cutoffs are scaled; the score cutoffs and the noise threshold are the same
// for both sessions. The store is not touched, so equal arguments give equal profiles.
SessionProfile session_profile(SessionKey session, MarketDirection direction, EmaBias ema_bias, double atr_pct,
                               double score, double adx, const SessionProfileThresholds& th) {
  SessionProfile normal;
  const bool overlap = session == SessionKey::asia_london_overlap;
  if (!session_profile_reads_thresholds(session)) return normal;

  const double low_atr = th.asia_low_atr_cutoff * (overlap ? th.overlap_atr_mult : 1.0);
  const double trend_atr = th.asia_trend_atr_cutoff * (overlap ? th.overlap_trend_atr_mult : 1.0);
  const double low_adx = th.asia_adx_cutoff * (overlap ? th.overlap_adx_mult : 1.0);
  const double trend_adx = th.asia_trend_adx_cutoff * (overlap ? th.overlap_trend_adx_mult : 1.0);
  const double weak_score = th.asia_weak_score_cutoff;
  const double trend_min_score = th.asia_trend_min_score;
  const double noise_threshold = th.noise_weight_threshold;

  double weak = 0.0;
  if (direction == MarketDirection::neutral) weak += th.weight_neutral_dir;
  if (ema_bias == EmaBias::neutral) weak += th.weight_neutral_ema;
  if (adx < low_adx) weak += th.weight_low_adx;
  if (atr_pct < low_atr) weak += th.weight_low_atr;
  if (std::fabs(score) < weak_score) weak += th.weight_low_score;

  // Only a full BULLISH or BEARISH can equal the EMA bias.
  const bool same_way = (direction == MarketDirection::bullish && ema_bias == EmaBias::bullish) ||
                        (direction == MarketDirection::bearish && ema_bias == EmaBias::bearish);
  // All four conditions must hold: a clear EMA side with a thin ATR or a small score is no trend.
  const bool trend = same_way && adx >= trend_adx && atr_pct >= trend_atr && std::fabs(score) >= trend_min_score;

  SessionProfile p;
  p.entry_style = EntryStyle::limit;
  // The trend test goes first, so a trend is kept whatever the weakness weights add up to.
  if (trend) {
    p.mode = SessionMode::asia_trend;
    p.confidence_penalty = -0.01;
    p.risk_multiplier = overlap ? 0.9 : 0.8;
  } else if (weak >= noise_threshold) {
    p.mode = SessionMode::asia_noise;
    // Of the three modes this is the one that blocks new positions; the other two only reduce
    // confidence and risk.
    p.block_new_positions = true;
    p.confidence_penalty = overlap ? -0.05 : -0.08;
    p.risk_multiplier = overlap ? 0.45 : 0.35;
  } else {
    p.mode = SessionMode::asia_defensive;
    p.confidence_penalty = overlap ? -0.03 : -0.05;
    p.risk_multiplier = overlap ? 0.7 : 0.55;
  }
  return p;
}

namespace {

// The record of a score with the market analyzer's three readings given.
// Built member by member into the map (the keys are distinct): the same
// record the initializer-list form makes, without its copy of each value.
Json session_score_record(const SessionScore& s, Json volume_divergence, Json trend_classification,
                          Json volume_price_match) {
  const SessionInfo& info = session_info(s.session);
  Json out = Json::object();
  Json::object_t& m = out.get_ref<Json::object_t&>();
  // One slot for each key appended below, which avoids regrowing the storage. Raise it along with
  // new keys.
  m.reserve(24);
  const auto add = [&m](const char* key, Json value) { m.emplace_back(key, std::move(value)); };
  add("session", info.key);
  add("name", info.name);
  add("direction", to_text(s.direction));
  add("ema_bias", to_text(s.ema_bias));
  add("rsi_zone", to_text(s.rsi_zone));
  add("rsi", s.rsi);
  add("ema9", s.ema9);
  add("ema21", s.ema21);
  add("ema50", s.ema50);
  add("atr", s.atr);
  add("atr_pct", s.atr_pct);
  add("adx", s.adx);
  add("trend_strength", s.trend_strength);
  add("avg_range", s.avg_range);
  add("confidence_adj", s.confidence_adj);
  add("score", s.score);
  add("current_price", s.current_price);
  add("bar_count", s.bar_count);
  add("session_profile", s.session_profile.to_json());
  add("regime", to_text(s.regime));
  add("regime_confidence", s.regime_confidence);
  add("volume_divergence", std::move(volume_divergence));
  add("trend_classification", std::move(trend_classification));
  add("volume_price_match", std::move(volume_price_match));
  return out;
}

}  // namespace

Json SessionScore::to_json() const {
  return session_score_record(*this, volume_divergence, trend_classification, volume_price_match);
}

// Moves the three cross-check readings out of the score, so the score must not be turned into a
// record again afterwards. to_json copies them and can be repeated.
Json SessionScore::take_json() {
  return session_score_record(*this, std::move(volume_divergence), std::move(trend_classification),
                              std::move(volume_price_match));
}

bool bar_in_session(double epoch_s, SessionKey session) {
  // Also turns away the NaN that usable_session_bars sets for a bar without a numeric time;
  // casting a NaN hour to an integer would be undefined.
  if (!std::isfinite(epoch_s)) return false;
  return session_contains_hour(session, utc_hour_of(epoch_s));
}

// Unlike session_window this has no fallback, so the result may be short or empty.
Json filter_session_bars(const Json& bars, SessionKey session) {
  Json out = Json::array();
  if (!bars.is_array()) return out;
  for (const auto& bar : bars) {
    const auto t = scoring_bar_time(bar);
    if (t && bar_in_session(*t, session)) out.push_back(bar);
  }
  return out;
}

// Keeps the order of the list and drops bars whose close is not positive; the negated test drops a
// NaN close as well. Map and bar are paired by index, which counts on the lenient reader giving
// one bar per list entry in the same order.
ind::Bars usable_session_bars(const Json& bars) {
  ind::Bars out;
  if (!bars.is_array()) return out;
  ind::Bars all = ind::bars_from_json_lenient(bars);
  out.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A bar whose time is not a number belongs to no session window.
    if (!(all[i].close > 0.0)) continue;
    if (!scoring_bar_time(bars[i])) all[i].time = std::nan("");
    out.push_back(all[i]);
  }
  return out;
}

// Works out a single entry of the smoothed RSI without building the whole list. With period 14 it
// needs 16 closes; at exactly 16 the averages are the seed from closes 0 to 14, and the last close
// has no part in the result.
std::optional<double> session_rsi_at_last_close(std::span<const double> closes, int period) {
  ind::check_period(period, "RSI");
  const std::size_t n = closes.size();
  const auto p = static_cast<std::size_t>(period);
  // The list's first p + 1 entries are undefined, and with fewer than p + 1
  // closes all of them are.
  if (n < p + 2) return std::nullopt;
  double avg_gain = 0.0, avg_loss = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    const double d = closes[i + 1] - closes[i];
    avg_gain += d > 0 ? d : 0.0;
    avg_loss += d < 0 ? -d : 0.0;
  }
  avg_gain /= period;
  avg_loss /= period;
  // The entry at the last close's index has smoothed the changes up to the
  // one into the close before the last.
  for (std::size_t i = p; i + 2 < n; ++i) {
    const double d = closes[i + 1] - closes[i];
    // At period 14 the running average weighs 13/14 and the new change 1/14. A falling close
    // enters the gains as 0, so the average gain still decays.
    avg_gain = (avg_gain * (period - 1) + (d > 0 ? d : 0.0)) / period;
    avg_loss = (avg_loss * (period - 1) + (d < 0 ? -d : 0.0)) / period;
  }
  // A flat stretch gives rs 1 and so RSI 50. With gains alone rs is set to 100 instead of dividing
  // by zero, which gives about 99.01; with losses alone the RSI is 0.
  double rs = 0.0;
  if (avg_gain == 0.0 && avg_loss == 0.0) rs = 1.0;
  else if (avg_loss == 0.0) rs = 100.0;
  else rs = avg_gain / avg_loss;
  return 100.0 - 100.0 / (1.0 + rs);
}

std::vector<int> bar_utc_hours(const ind::Bars& bars) {
  std::vector<int> hours;
  hours.reserve(bars.size());
  // The -1 keeps the list as long as the bars, so an index means the same bar in both;
  // session_window_positions passes over it.
  for (const auto& b : bars) hours.push_back(std::isfinite(b.time) ? utc_hour_of(b.time) : -1);
  return hours;
}

ind::Bars session_window(const ind::Bars& all_bars, SessionKey session) {
  return session_window(all_bars, session, bar_utc_hours(all_bars));
}

// Gives indexes rather than bars, in the order of the series. `utc_hours` must hold at least
// `bar_count` entries, as the list from bar_utc_hours for the same bars does.
std::vector<std::size_t> session_window_positions(std::size_t bar_count, SessionKey session,
                                                  std::span<const int> utc_hours) {
  // 1. The session's own bars, else the last (at most) 200 of the series.
  // The session's hours asked once, not once per bar.
  std::array<bool, 24> in_session{};
  for (int h = 0; h < 24; ++h) in_session[static_cast<std::size_t>(h)] = session_contains_hour(session, h);
  std::vector<std::size_t> at;
  at.reserve(bar_count);
  for (std::size_t i = 0; i < bar_count; ++i) {
    const int h = utc_hours[i];
    if (h < 0) continue;
    // The table holds hours 0 to 23, so a higher value must not index it and goes to the direct
    // check.
    if (h < 24 ? in_session[static_cast<std::size_t>(h)] : session_contains_hour(session, h)) at.push_back(i);
  }
  // The fallback replaces the session's few bars instead of adding to them, and takes bars of any
  // hour, even those without a time. With 250 bars it gives positions 50 to 249. FRIDAY_PRE_CLOSE
  // and WEEKEND_CLOSED hold no hour, so they always end up here.
  if (at.size() < kMinSessionBars) {
    const std::size_t n = std::min(bar_count, kFallbackWindow);
    at.clear();
    for (std::size_t i = bar_count - n; i < bar_count; ++i) at.push_back(i);
  }
  return at;
}

ind::Bars session_window(const ind::Bars& all_bars, SessionKey session, std::span<const int> utc_hours) {
  const std::vector<std::size_t> at = session_window_positions(all_bars.size(), session, utc_hours);
  ind::Bars bars;
  bars.reserve(at.size());
  for (const std::size_t i : at) bars.push_back(all_bars[i]);
  return bars;
}

std::optional<SessionScore> analyze_session(const ind::Bars& all_bars, SessionKey session) {
  // The default thresholds passed here have no effect, since the profile of such a session returns
  // before using them; this spares the store lookups.
  if (!session_profile_reads_thresholds(session))
    return analyze_session_window(session_window(all_bars, session), session, SessionProfileThresholds{});
  return analyze_session_window(session_window(all_bars, session), session, session_profile_thresholds());
}

// Gives the first session of the table whose ADX multiplier is bit for bit the same, so sessions
// with equal multipliers share one classifier argument. The list is built at the first call and
// kept, which counts on the multipliers staying fixed while the program runs.
std::string_view regime_session_argument(SessionKey session) {
  static const auto arguments = [] {
    const auto& sessions = session_table();
    std::array<std::string_view, std::tuple_size_v<std::decay_t<decltype(sessions)>>> out{};
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      const double m = session_adx_multiplier(sessions[i].key);
      for (std::size_t j = 0; j <= i; ++j)
        if (std::bit_cast<std::uint64_t>(session_adx_multiplier(sessions[j].key)) == std::bit_cast<std::uint64_t>(m)) {
          // The first match wins. At the latest j reaches i and the session finds itself, so no
          // entry stays empty.
          out[i] = sessions[j].key;
          break;
        }
    }
    return out;
  }();
  return arguments[static_cast<std::size_t>(session)];
}

// Scores a window that is already cut, working on unrounded values throughout. It returns empty
// only for a window under the minimum length, and after the fallback that means the whole series
// is that short.
std::optional<SessionScore> analyze_session_window(const ind::Bars& bars, SessionKey session,
                                                   const SessionProfileThresholds& thresholds) {
  if (bars.size() < kMinSessionBars) return std::nullopt;

  SessionScore s;
  s.session = session;
  s.bar_count = static_cast<int>(bars.size());
  const std::vector<double> closes = ind::closes_of(bars);
  const std::size_t last = closes.size() - 1;
  const double price = closes.back();

  // 2. EMAs "now" (at the last close's index).
  const ind::Series e9 = ind::session_ema(closes, 9);
  const ind::Series e21 = ind::session_ema(closes, 21);
  const ind::Series e50 = ind::session_ema(closes, 50);
  const double ema9 = scoring_at(e9, last), ema21 = scoring_at(e21, last), ema50 = scoring_at(e50, last);

  // 3. ATR, RSI (read at the last close's index), ADX, mean range.
  const double atr = scoring_at(ind::session_atr(bars, 14), last);
  const std::optional<double> rsi_now = session_rsi_at_last_close(closes, 14);
  const ind::SessionAdx adx = ind::session_adx(bars, 14);
  double range_sum = 0.0;
  // Starts at the second bar and divides by the same count, so ten bars give the mean of nine
  // ranges.
  for (std::size_t i = 1; i < bars.size(); ++i) range_sum += bars[i].high - bars[i].low;
  const double avg_range = bars.size() > 1 ? range_sum / static_cast<double>(bars.size() - 1) : 0.0;

  // 4. EMA bias.
  int ema_score = 0;
  // With EMA50 defined, all three averages must line up; EMA9 above EMA21 but EMA21 below EMA50
  // stays 0. While EMA50 is undefined the two shorter ones decide alone.
  if (e50[last]) {
    if (ema9 > ema21 && ema21 > ema50) ema_score = 1;
    else if (ema9 < ema21 && ema21 < ema50) ema_score = -1;
  } else {
    if (ema9 > ema21) ema_score = 1;
    else if (ema9 < ema21) ema_score = -1;
  }
  s.ema_bias = ema_score > 0 ? EmaBias::bullish : (ema_score < 0 ? EmaBias::bearish : EmaBias::neutral);

  // 5. RSI zone.
  double rsi = 50.0;
  // Fewer than 16 closes leave the RSI at 50 and the zone neutral, so it adds nothing to the
  // score. Exactly 65 or 35 is still neutral.
  if (rsi_now) {
    rsi = *rsi_now;
    if (rsi > 65.0) s.rsi_zone = RsiZone::overbought;
    else if (rsi < 35.0) s.rsi_zone = RsiZone::oversold;
  }

  // 6. ATR as a percentage of the price.
  const double atr_pct = price != 0.0 ? atr / price * 100.0 : 0.0;

  // 7. The session's own regime.
  try {
    // The classifier sees the same window as the indicators, so after a fallback this is the
    // regime of the recent series, not of the session's own hours.
    const RegimeClassification c = classify_regime(bars, regime_session_argument(session));
    s.regime = c.regime;
    s.regime_confidence = c.confidence;
  } catch (const std::exception& e) {
    // Documented default: the analysis goes on with an unknown regime.
    base::log_warning_once(std::string("[session_analyzer] regime classification failed: ") + e.what());
    s.regime = Regime::unknown;
    s.regime_confidence = 0.0;
  }

  // 8. Regime-aware score.
  const RegimeAwareScore ra = regime_aware_score(ema_score, s.rsi_zone, adx.value, to_text(s.regime),
                                                 s.regime_confidence);
  double score = ra.score;
  MarketDirection direction = ra.direction;

  // 9. Cross-check with the market analyzer.
  try {
    // The change of EMA9 over two bars in percent: from 2000 to 2002 gives 0.1. It stays 0 when
    // the earlier entry is undefined or not positive.
    double slope = 0.0;
    if (last >= 2 && e9[last - 2] && *e9[last - 2] > 0.0) {
      const double before = *e9[last - 2];
      slope = (ema9 - before) / std::max(0.01, before) * 100.0;
    }
    const VolumeDivergence vd = compute_volume_divergence(bars, closes);
    const TrendStrength ts = classify_trend_strength(adx.value, slope, atr_pct, direction);
    const VolumePriceMatch vpm = compute_volume_price_match(bars, closes);
    // All three readings are computed and recorded before the score is touched, so a failure among
    // them leaves the regime-aware score and direction standing.
    s.volume_divergence = vd.to_json();
    s.trend_classification = ts.to_json();
    s.volume_price_match = vpm.to_json();
    // A score of 1.5 with a bullish divergence and a directional score of 0 becomes 3, enough to
    // turn SLIGHTLY_BULLISH into BULLISH below.
    if (vd.divergence_type == DivergenceType::bullish_divergence) score += 1.5;
    else if (vd.divergence_type == DivergenceType::bearish_divergence) score -= 1.5;
    score += ts.directional_score * 2.0;
    // These steps only firm up a direction. A neutral one can take a side and a slight one can
    // become full on its own side, but a direction that leans the other way is kept:
    // SLIGHTLY_BEARISH with a score of 3 stays as it is.
    if (score >= 2.5 && (direction == MarketDirection::neutral || direction == MarketDirection::slightly_bullish))
      direction = MarketDirection::bullish;
    else if (score <= -2.5 &&
             (direction == MarketDirection::neutral || direction == MarketDirection::slightly_bearish))
      direction = MarketDirection::bearish;
    else if (score >= 1.0 && direction == MarketDirection::neutral)
      direction = MarketDirection::slightly_bullish;
    else if (score <= -1.0 && direction == MarketDirection::neutral)
      direction = MarketDirection::slightly_bearish;
  } catch (const std::exception& e) {
    // Documented defaults: the analysis is kept without the cross-check.
    base::log_warning_once(std::string("[session_analyzer] cross-check failed: ") + e.what());
    s.volume_divergence = cross_check_divergence_default();
    s.trend_classification = cross_check_trend_default();
    s.volume_price_match = cross_check_match_default();
  }

  // 10. Session profile.
  s.session_profile = session_profile(session, direction, s.ema_bias, atr_pct, score, adx.value, thresholds);

  s.direction = direction;
  s.score = score;
  // A BULLISH 0.04 with the -0.05 of ASIA_DEFENSIVE leaves -0.01. The first part stays that of the
  // regime-aware step even when the cross-check changed the direction.
  s.confidence_adj = ra.confidence_adj + s.session_profile.confidence_penalty;
  // Rounding comes after every decision and touches only the stored figures; the score itself is
  // stored unrounded.
  s.rsi = scoring_round(rsi, 1);
  s.ema9 = scoring_round(ema9, 3);
  s.ema21 = scoring_round(ema21, 3);
  s.ema50 = scoring_round(ema50, 3);
  s.atr = scoring_round(atr, 3);
  s.atr_pct = scoring_round(atr_pct, 3);
  s.adx = scoring_round(adx.value, 2);
  s.trend_strength = adx.label;
  s.avg_range = scoring_round(avg_range, 3);
  s.current_price = scoring_round(price, 3);
  return s;
}

// Converts the maps at every call; for several sessions it is cheaper to convert once and use the
// other overload.
std::optional<SessionScore> analyze_session(const Json& all_bars, SessionKey session) {
  return analyze_session(usable_session_bars(all_bars), session);
}

Json get_ea_bars(int count) {
  try {
    Json bars = bar_source()->read_bars_from_ea(count, 15.0, to_text(Timeframe::m5), "");
    // Anything but a list becomes an empty one, so callers can go through the result without a
    // type check. An empty list later gives no score, being under the minimum length.
    if (!bars.is_array()) return Json::array();
    return bars;  // moved, not copied
  } catch (const std::exception& e) {
    // Documented: no bars, and the reading goes on with the quote alone.
    base::log_warning_once(std::string("[session_analyzer] get_ea_bars() failed: ") + e.what());
    return Json::array();
  } catch (...) {
    // The same for a failure of another kind.
    base::log_warning_once("[session_analyzer] get_ea_bars() failed: unknown error");
    return Json::array();
  }
}

}  // namespace pelmora::market
