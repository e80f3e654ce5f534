/*
 * Scores a proposed buy or sell against a run of price bars and answers go, filter or block. The
 * bars are reduced to separate readings (volume against price, trend strength, breaker, price
 * patterns), evaluate_signal_quality turns the first of these into a score and a list of checks,
 * and analyze_market_quality then adjusts that result for the pattern and the trend of the tripled
 * bars. Those readings keep no state between calls. Apart from them, a JSON file in the logs
 * folder holds recent trade outcomes and failure counters: record_direction_result adds to it, and
 * check_auto_calibration turns a losing streak into threshold adjustments and resets the counters.
 */
#include "market/market_analyzer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"
#include "indicators/regime_indicators.hpp"

namespace pelmora::market {

namespace ind = indicators;

namespace {

// The to_text functions index these tables with the enum's numeric value, so each table must keep
// its enumerators' order. An enumerator added without a matching text would read past the end of
// the array.
constexpr std::array<std::string_view, 4> kDivergenceTexts{"NONE", "BULLISH_DIVERGENCE", "BEARISH_DIVERGENCE",
                                                           "CONFIRMED"};
constexpr std::array<std::string_view, 5> kTrendLevelTexts{"EXTREME_TREND", "STRONG_TREND", "WEAK_TREND",
                                                           "NON_TRENDING", "CHOP"};
constexpr std::array<std::string_view, 5> kMatchQualityTexts{"INSUFFICIENT_DATA", "NO_VOLUME", "BULLISH_VOLUME_LEADING",
                                                             "BEARISH_VOLUME_LEADING", "BALANCED"};
constexpr std::array<std::string_view, 3> kBreakerLevelTexts{"NORMAL", "ELEVATED", "EXTREME"};
constexpr std::array<std::string_view, 4> kPricePatternTexts{"NONE", "BEARISH_FAKEOUT", "BULLISH_FAKEOUT",
                                                             "DOUBLE_TOP"};
constexpr std::array<std::string_view, 3> kVerdictTexts{"GO", "FILTER", "BLOCK"};
constexpr std::array<std::string_view, 5> kCheckResultTexts{"PASS", "FAIL", "BOOST", "WARN", "BLOCK"};

constexpr std::size_t kCalibrationRecordsKept = 50;

// A bar without a tick volume counts as zero volume, so a feed that has none ends in no_volume in
// compute_volume_price_match.
double analyzer_volume(const ind::Bar& bar) { return bar.tick_volume.value_or(0.0); }

// (last - first) / max(0.01, first) of a run of closes; 0 for none.
double analyzer_price_change(std::span<const double> closes) {
  // front() and back() are undefined on an empty span, and compute_volume_divergence does pass one
  // when there are too few closes to fill the earlier half.
  if (closes.empty()) return 0.0;
  return (closes.back() - closes.front()) / std::max(0.01, closes.front());
}

// The proposed side in any case, spaces around it allowed; absent for any other word.
std::optional<Side> analyzer_side(std::string_view side) { return side_from_text(base::trim(side)); }

// ---- calibration file -----------------------------------------------------

Json calibration_empty() {
  // Serves both as the starting document and as the schema: calibration_normalised walks these
  // fields and takes their types as the required ones, so a field added here is also filled into
  // older files.
  return Json{{"records", Json::array()},
              {"consecutive_failures", 0},
              {"total_failures_since_calibrate", 0},
              {"last_calibration_ts", 0.0},
              {"current_thresholds", Json::object()}};
}

// The file's content with every field present and of its type; keys we do
// not model ride along.
Json calibration_normalised(const Json& doc) {
  Json data = doc.is_object() ? doc : Json::object();
  const Json empty = calibration_empty();
  for (const auto& [key, value] : empty.items()) {
    const auto it = data.find(key);
    // Only the broad kind is compared, so integer and floating numbers both pass. The items inside
    // the records array are not looked at here, which is why check_auto_calibration tests each one
    // itself.
    const bool ok = it != data.end() && ((value.is_array() && it->is_array()) ||
                                         (value.is_object() && it->is_object()) ||
                                         (value.is_number() && it->is_number()));
    // A field of the wrong kind is replaced, not converted: a stored "consecutive_failures" of
    // text "3" becomes 0. The callers rely on this when they read the counters with get<long
    // long>() without a check.
    if (!ok) data[key] = value;
  }
  return data;
}

void calibration_write(const Json& data) {
  const std::filesystem::path path = direction_calibration_path();
  if (!base::atomic_write_json(path, data, 2)) {
    // The calibration is advisory; losing one update must not stop a trade.
    static std::once_flag warned;
    // The flag is static, so only the first failed write in the process is logged; later failures
    // are silent.
    std::call_once(warned, [&] { base::log_warning("[market_analyzer] could not write " + path.string()); });
  }
}

// ---- breaker --------------------------------------------------------------

// A percentage cut to 9 decimals: binary noise off, every real figure kept.
double breaker_figure(double pct) { return base::round_half_even(pct, 9); }

// Both detect_extreme_market overloads end here. The closes decide the day change and the flash
// bars, the highs and lows only the amplitude, so the series may differ in length. The most severe
// level whose limits are passed wins.
BreakerResult breaker_from_series(std::span<const double> highs, std::span<const double> lows,
                                  std::span<const double> closes) {
  BreakerResult out;
  const std::size_t n = closes.size();
  if (n < 3) return out;

  // The day change looks back over at most 288 closes and over the whole series when it is
  // shorter. With 300 closes the base is closes[12]; with 100 it is closes[0].
  const std::size_t day = std::min<std::size_t>(n, 288);
  const double first = closes[n - day];
  const double day_change = std::abs(closes[n - 1] - first) / std::max(0.01, first) * 100.0;

  double amplitude = 0.0;
  const std::size_t nb = std::min(highs.size(), lows.size());
  // max_element on an empty range returns the end iterator, which must not be dereferenced, so
  // without highs or lows the amplitude stays 0 and cannot raise the level.
  if (nb > 0) {
    const std::size_t from = nb - std::min<std::size_t>(nb, 864);
    const double hi = *std::max_element(highs.begin() + static_cast<std::ptrdiff_t>(from), highs.begin() + static_cast<std::ptrdiff_t>(nb));
    const double lo = *std::min_element(lows.begin() + static_cast<std::ptrdiff_t>(from), lows.begin() + static_cast<std::ptrdiff_t>(nb));
    amplitude = (hi - lo) / std::max(0.01, lo) * 100.0;
  }

  // Counts the longest unbroken run of close-to-close moves above 0.5 %, up or down, over the
  // whole series and not just the day window. Moves of 0.6, 0.7, 0.1 and 0.9 % give runs of 1, 2,
  // 0 and 1, so the longest is 2.
  int run = 0;
  int longest = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const double prev = closes[i - 1];
    // A close without a positive predecessor cannot be measured in percent;
    // it ends the run.
    const bool flash = prev > 0 && breaker_figure(std::abs(closes[i] - prev) / prev * 100.0) > 0.5;
    run = flash ? run + 1 : 0;
    longest = std::max(longest, run);
  }

  // The reported figures are rounded to 2 decimals while the limits below use the finer ones. A
  // day change of 7.004 % is therefore reported as 7.0 and still reads as extreme.
  out.day_change_pct = base::round_half_even(day_change, 2);
  out.amplitude_3d_pct = base::round_half_even(amplitude, 2);
  out.max_consecutive_flash_bars = longest;
  const std::string figures =
      "day_change=" + base::format_fixed(day_change, 1) + "% amplitude_3d=" + base::format_fixed(amplitude, 1) + "%";
  // The limits are "more than" limits on percentages; they are compared on
  // the figures cut to 9 decimals, so a move of exactly 7 % (which binary
  // arithmetic computes as 7.000000000000001) is not read as more than 7 %.
  const double day_pct = breaker_figure(day_change);
  const double amp_pct = breaker_figure(amplitude);
  // The extreme limits must be tested first, since a figure above them is also above the elevated
  // ones. Flash bars alone never give more than elevated: a 1 % day with 3 flash bars is elevated,
  // a 5 % day with a 16 % amplitude is extreme.
  if (day_pct > 7.0 || amp_pct > 15.0) {
    out.level = BreakerLevel::extreme;
    out.reason = figures;
    // The values are positional, so reordering the members of SafeModeActions would silently
    // change their meaning here and in the elevated case.
    out.safe_mode_actions = SafeModeActions{0.03, 0.7, true, true};
  } else if (day_pct > 4.0 || amp_pct > 10.0 || longest >= 3) {
    out.level = BreakerLevel::elevated;
    out.reason = figures + " flash_bars=" + std::to_string(longest);
    out.safe_mode_actions = SafeModeActions{0.05, 0.6, true, false};
  } else {
    // The reason is set to an empty text, not left unset, because BreakerResult::to_json writes
    // the figures only when a reason is present.
    out.level = BreakerLevel::normal;
    out.reason = "";
  }
  // Elevated trips the breaker as well as extreme, and evaluate_signal_quality caps the score for
  // either.
  out.circuit_break = out.level != BreakerLevel::normal;
  return out;
}

// Reads one price from a JSON bar. Numbers and texts that parse as numbers are accepted; a bar
// that is no object, a missing key, null or unreadable text gives the fallback.
double breaker_field(const Json& bar, const char* key, double fallback) {
  if (!bar.is_object()) return fallback;
  const auto it = bar.find(key);
  if (it == bar.end()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    if (auto d = base::number_from_text(it->get<std::string>())) return *d;
  }
  return fallback;
}

// ---- signal quality -------------------------------------------------------

std::string quality_fixed(double x, int decimals) { return base::format_fixed(x, decimals); }

}  // namespace

// ---- text tables ----------------------------------------------------------

std::string_view to_text(DivergenceType type) { return kDivergenceTexts[static_cast<std::size_t>(type)]; }
std::string_view to_text(TrendLevel level) { return kTrendLevelTexts[static_cast<std::size_t>(level)]; }
std::string_view to_text(MatchQuality quality) { return kMatchQualityTexts[static_cast<std::size_t>(quality)]; }
std::string_view to_text(BreakerLevel level) { return kBreakerLevelTexts[static_cast<std::size_t>(level)]; }
std::string_view to_text(PricePattern pattern) { return kPricePatternTexts[static_cast<std::size_t>(pattern)]; }
std::string_view to_text(QualityVerdict verdict) { return kVerdictTexts[static_cast<std::size_t>(verdict)]; }
std::string_view to_text(CheckResult result) { return kCheckResultTexts[static_cast<std::size_t>(result)]; }

// ---- volume divergence ----------------------------------------------------

// The readings below go into every session record the session reading
// scores: their maps are built member by member (the keys are distinct),
// the same maps the initializer-list form makes without its copy of each
// value.
Json VolumeDivergence::to_json() const {
  Json j = Json::object();
  // The reference points into j, so it may be used only while j itself is neither moved nor
  // reassigned. emplace_back appends without searching for the key, which makes a repeated key a
  // duplicate instead of an overwrite.
  Json::object_t& m = j.get_ref<Json::object_t&>();
  m.reserve(4);
  m.emplace_back("divergence_type", market::to_text(divergence_type));
  m.emplace_back("divergence_score", divergence_score);
  m.emplace_back("confidence", confidence);
  // compute_volume_divergence assigns this figure only when it had at least 20 bars, so its
  // absence tells too little data apart from a real change of 0.
  if (vol_change_pct) m.emplace_back("vol_change_pct", *vol_change_pct);
  return j;
}

// Compares the total volume of the newer half of the bars with that of the older half, then sets
// the volume change against the price change of each half. Under 20 bars the result stays as
// constructed.
VolumeDivergence compute_volume_divergence(const ind::Bars& bars, std::span<const double> closes) {
  VolumeDivergence out;
  const std::size_t n = bars.size();
  if (n < 20) return out;
  const std::size_t half = n / 2;
  double recent_volume = 0.0;
  double prior_volume = 0.0;
  // With an odd count the older part gets the extra bar: 21 bars split into 11 prior and 10
  // recent. The parentheses pick which of the two sums the volume is added to.
  for (std::size_t i = 0; i < n; ++i) (i >= n - half ? recent_volume : prior_volume) += analyzer_volume(bars[i]);
  const double volume_change = (recent_volume - prior_volume) / std::max(1.0, prior_volume);

  // The closes are split from their end by the bar count, so their last entry should belong to the
  // last bar. With no more closes than half the bars, the prior part is empty, its change is 0 and
  // neither divergence case can apply.
  const std::size_t split = closes.size() > half ? closes.size() - half : 0;
  const double recent_change = analyzer_price_change(closes.subspan(split));
  const double prior_change = analyzer_price_change(closes.subspan(0, split));

  // The divergence cases use the price change of the older half: prices fell there and volume then
  // grew, or the reverse. For volumes of 1000 then 1300 and a prior change of -0.005, the volume
  // change is 0.3, giving a bullish divergence with confidence 0.3 and a reported 30.0 %. They
  // come before the confirmed cases, whose volume limits are looser and would otherwise take some
  // of them.
  if (volume_change > 0.15 && prior_change < -0.002) {
    out.divergence_type = DivergenceType::bullish_divergence;
    out.divergence_score = 0.6;
    out.confidence = std::min(0.8, std::abs(volume_change));
  } else if (volume_change < -0.15 && prior_change > 0.002) {
    out.divergence_type = DivergenceType::bearish_divergence;
    out.divergence_score = -0.6;
    out.confidence = std::min(0.8, std::abs(volume_change));
  } else if (volume_change > 0.1 && recent_change > 0) {
    // Here the sign of the score follows the recent price. Its size of 0.3 sits exactly on the
    // strict limits in evaluate_signal_quality, so a confirmed reading neither fails nor boosts a
    // signal.
    out.divergence_type = DivergenceType::confirmed;
    out.divergence_score = 0.3;
    out.confidence = 0.5;
  } else if (volume_change < -0.1 && recent_change < 0) {
    out.divergence_type = DivergenceType::confirmed;
    out.divergence_score = -0.3;
    out.confidence = 0.5;
  }
  // Set for every run of 20 bars or more, also when no case above applied.
  out.vol_change_pct = base::round_half_even(100.0 * volume_change, 1);
  return out;
}

// ---- trend strength -------------------------------------------------------

Json TrendStrength::to_json() const {
  Json j = Json::object();
  Json::object_t& m = j.get_ref<Json::object_t&>();
  m.reserve(6);
  m.emplace_back("level", market::to_text(level));
  m.emplace_back("strength_score", strength_score);
  m.emplace_back("directional_score", directional_score);
  m.emplace_back("adx_input", adx_input);
  m.emplace_back("ema_slope_pct", ema_slope_pct);
  m.emplace_back("atr_pct", atr_pct);
  return j;
}

// The ADX picks the level and a base score, the slope and the ATR shift that score a little, and
// the direction only gives it a sign. The level depends on the ADX alone.
TrendStrength classify_trend_strength(double adx, double ema_slope_pct, double atr_pct, MarketDirection direction) {
  TrendStrength out;
  struct Band {
    double min_adx;
    TrendLevel level;
    double base;
  };
  // The bands must stay in falling order because the loop takes the first one whose minimum is
  // reached. An ADX of 36 stops at 35 (strong trend, base 0.75); below 18 the chop defaults
  // remain.
  static constexpr std::array<Band, 4> kBands{{{50, TrendLevel::extreme_trend, 1.0},
                                                {35, TrendLevel::strong_trend, 0.75},
                                                {25, TrendLevel::weak_trend, 0.45},
                                                {18, TrendLevel::non_trending, 0.2}}};
  double base_score = 0.05;
  out.level = TrendLevel::chop;
  for (const Band& band : kBands) {
    if (adx >= band.min_adx) {
      out.level = band.level;
      base_score = band.base;
      break;
    }
  }

  const double slope = std::abs(ema_slope_pct);
  double slope_mod = 0.0;
  // The size of the slope counts, not its sign. Values from 0.02 to 0.08 leave the score as it is.
  if (slope > 0.15) slope_mod = 0.1;
  else if (slope > 0.08) slope_mod = 0.05;
  else if (slope < 0.02) slope_mod = -0.1;
  double atr_mod = 0.0;
  // The highest limit has to come first, or an ATR above 0.4 would earn the bonus meant for 0.2 to
  // 0.4. Values from 0.08 to 0.2 change nothing.
  if (atr_pct > 0.4) atr_mod = -0.05;
  else if (atr_pct > 0.2) atr_mod = 0.05;
  else if (atr_pct < 0.08) atr_mod = -0.1;

  // ADX 36, slope 0.2 and ATR 0.25 give 0.75 + 0.1 + 0.05 = 0.9. The clamp is needed at both ends:
  // an extreme trend can reach 1.15, and chop with both deductions falls to -0.15.
  const double strength = std::clamp(base_score + slope_mod + atr_mod, 0.0, 1.0);
  // A neutral direction keeps the sign at 0, so directional_score is 0 however strong the trend
  // is, and the trend check can neither fail nor boost a signal on it.
  double sign = 0.0;
  // A slight lean signs the strength the way it leans.
  if (direction == MarketDirection::bullish || direction == MarketDirection::slightly_bullish) sign = 1.0;
  else if (direction == MarketDirection::bearish || direction == MarketDirection::slightly_bearish) sign = -1.0;
  out.strength_score = base::round_half_even(strength, 3);
  out.directional_score = base::round_half_even(sign * strength, 3);
  // The inputs are echoed in rounded form, but the level was chosen from the raw ones: an ADX of
  // 34.996 is shown as 35.0 and is still a weak trend.
  out.adx_input = base::round_half_even(adx, 2);
  out.ema_slope_pct = base::round_half_even(ema_slope_pct, 4);
  out.atr_pct = base::round_half_even(atr_pct, 3);
  return out;
}

// ---- volume-price match ---------------------------------------------------

Json VolumePriceMatch::to_json() const {
  Json j = Json::object();
  Json::object_t& m = j.get_ref<Json::object_t&>();
  // The presence of up_volume_pct also decides whether the bar counts are written, so the size
  // reserved must follow the same test as the block below.
  m.reserve(up_volume_pct ? 5 : 2);
  m.emplace_back("match_score", match_score);
  m.emplace_back("match_quality", market::to_text(match_quality));
  if (up_volume_pct) {
    m.emplace_back("up_volume_pct", *up_volume_pct);
    m.emplace_back("up_bars", up_bars);
    m.emplace_back("down_bars", down_bars);
  }
  return j;
}

// Gives each bar's volume to the side its close moved to from the previous close, and scores the
// up side's share. Bars and closes are paired by index from the front.
VolumePriceMatch compute_volume_price_match(const ind::Bars& bars, std::span<const double> closes) {
  VolumePriceMatch out;
  if (bars.size() < 30) return out;
  double up_volume = 0.0;
  double down_volume = 0.0;
  const std::size_t n = std::min(bars.size(), closes.size());
  // Starts at 1 because the first close has no predecessor. A bar with an unchanged close enters
  // neither side, nor the total the share is taken from.
  for (std::size_t i = 1; i < n; ++i) {
    if (closes[i] > closes[i - 1]) {
      up_volume += analyzer_volume(bars[i]);
      ++out.up_bars;
    } else if (closes[i] < closes[i - 1]) {
      down_volume += analyzer_volume(bars[i]);
      ++out.down_bars;
    }
  }
  const double total = up_volume + down_volume;
  // Reached when the bars carry no volume and also when no close ever moved. It guards the
  // division below, and the counts are cleared so they do not suggest a reading.
  if (total <= 0.0) {
    out.match_quality = MatchQuality::no_volume;
    out.up_bars = out.down_bars = 0;
    return out;
  }
  // Up volume 700 against 300 down gives a share of 0.7, a score of 3 * 0.2 = 0.6 and 70.0 % up
  // volume. The score is 0 between the limits, starts at 0.3 for a share of 0.6 and is capped at
  // 0.8 from about 0.767 on.
  const double share = up_volume / total;
  double score = 0.0;
  if (share >= 0.6) {
    out.match_quality = MatchQuality::bullish_volume_leading;
    score = std::min(0.8, 3.0 * (share - 0.5));
  } else if (share <= 0.4) {
    out.match_quality = MatchQuality::bearish_volume_leading;
    score = -std::min(0.8, 3.0 * (0.5 - share));
  } else {
    out.match_quality = MatchQuality::balanced;
  }
  out.match_score = base::round_half_even(score, 3);
  out.up_volume_pct = base::round_half_even(100.0 * share, 1);
  return out;
}

// ---- direction-result calibration -----------------------------------------

std::filesystem::path direction_calibration_path() {
  return core::frozen_path::logs_dir() / "direction_calibration.json";
}

// Loads the file, appends one outcome, updates the counters and writes everything back. The
// returned document is the updated one even when the write failed.
Json record_direction_result(std::string_view direction, double actual_pnl, std::optional<double> ts) {
  const std::optional<Json> doc = base::read_json(direction_calibration_path());
  Json data = calibration_normalised(doc && doc->is_object() ? *doc : calibration_empty());
  // A result of exactly 0 counts as a failure.
  const bool correct = actual_pnl > 0;
  // Normalising has made sure this is an array, so push_back cannot hit another type.
  Json& records = data["records"];
  records.push_back(Json{{"ts", ts.value_or(base::now_epoch())},
                         {"direction", base::to_upper(direction)},
                         {"actual_pnl", base::round_half_even(actual_pnl, 2)},
                         {"is_correct", correct}});
  // Drops the oldest records from the front, so the array stays in order of arrival;
  // check_auto_calibration depends on the newest being last.
  if (records.size() > kCalibrationRecordsKept) {
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - kCalibrationRecordsKept));
  }
  if (correct) {
    // A win ends the streak but leaves the running total, which only check_auto_calibration sets
    // back to 0.
    data["consecutive_failures"] = 0;
  } else {
    data["consecutive_failures"] = data["consecutive_failures"].get<long long>() + 1;
    data["total_failures_since_calibrate"] = data["total_failures_since_calibrate"].get<long long>() + 1;
  }
  calibration_write(data);
  return data;
}

// Not a plain query: once the streak reaches 3, the call stores new thresholds and clears the
// counters. The answer is given once per streak, so the caller must use the returned adjustments
// or read current_thresholds from the file.
Json check_auto_calibration() {
  const std::filesystem::path path = direction_calibration_path();
  std::error_code ec;
  // A file that does not exist yet is told apart from one that cannot be used. The error_code form
  // of exists reports a failed lookup as false instead of throwing.
  if (!std::filesystem::exists(path, ec)) return Json{{"should_calibrate", false}, {"reason", "no_data"}};
  const std::optional<Json> doc = base::read_json(path);
  if (!doc || !doc->is_object()) return Json{{"should_calibrate", false}, {"reason", "file_error"}};
  Json data = calibration_normalised(*doc);
  const long long n = data["consecutive_failures"].get<long long>();
  if (n < 3) return Json{{"should_calibrate", false}, {"reason", "failures=" + std::to_string(n) + "<3"}};

  const Json& records = data["records"];
  // Accuracy is taken over the newest 20 records at most, independent of the streak that triggered
  // the calibration.
  const std::size_t recent = std::min<std::size_t>(records.size(), 20);
  std::size_t wrong = 0;
  for (std::size_t i = records.size() - recent; i < records.size(); ++i) {
    const Json& r = records[i];
    // A record that is no object, or has no is_correct, counts as wrong.
    if (!(r.is_object() && r.value("is_correct", false) == true)) ++wrong;
  }
  // With 13 wrong out of 20 the accuracy is 0.35. The max keeps an empty record list from dividing
  // by zero; it then yields 1.0.
  const double accuracy =
      base::round_half_even(1.0 - static_cast<double>(wrong) / static_cast<double>(std::max<std::size_t>(1, recent)), 3);
  const double fn = static_cast<double>(n);
  // Each adjustment grows with the streak up to a bound. Three failures give 0.09, 1.5 and 0.55;
  // from five on they stay at 0.15, 2.0 and 0.3.
  Json adjustments{{"confidence_threshold_boost", std::min(0.15, 0.03 * fn)},
                   {"score_threshold_boost", std::min(2.0, 0.5 * fn)},
                   {"countertrend_multiplier", std::max(0.3, 1.0 - 0.15 * fn)}};
  // Without this reset every later call would calibrate again on the same failures. The count was
  // copied to n beforehand, so the answer still reports it.
  data["consecutive_failures"] = 0;
  data["total_failures_since_calibrate"] = 0;
  data["last_calibration_ts"] = base::now_epoch();
  data["current_thresholds"] = adjustments;
  calibration_write(data);
  return Json{{"should_calibrate", true},
              {"consecutive_failures", n},
              {"recent_accuracy", accuracy},
              {"adjustments", adjustments}};
}

// ---- extreme-market breaker -----------------------------------------------

Json BreakerResult::to_json() const {
  Json j{{"circuit_break", circuit_break}, {"level", market::to_text(level)}};
  // Without a reason only the two leading keys are written. A normal level that was really
  // measured has an empty reason, so it gets the full form with empty actions.
  if (!reason) return j;
  j["reason"] = *reason;
  j["day_change_pct"] = day_change_pct;
  j["amplitude_3d_pct"] = amplitude_3d_pct;
  j["max_consecutive_flash_bars"] = max_consecutive_flash_bars;
  Json actions = Json::object();
  if (safe_mode_actions) {
    actions["max_position_size"] = safe_mode_actions->max_position_size;
    actions["require_confidence"] = safe_mode_actions->require_confidence;
    actions["block_countertrend"] = safe_mode_actions->block_countertrend;
    actions["reduce_only_mode"] = safe_mode_actions->reduce_only_mode;
  }
  j["safe_mode_actions"] = std::move(actions);
  return j;
}

BreakerResult detect_extreme_market(const ind::Bars& bars, std::span<const double> closes) {
  std::vector<double> highs, lows;
  highs.reserve(bars.size());
  lows.reserve(bars.size());
  for (const auto& b : bars) {
    highs.push_back(b.high);
    lows.push_back(b.low);
  }
  return breaker_from_series(highs, lows, closes);
}

// The same check for bars held as JSON. Anything but an array leaves highs and lows empty, so the
// closes alone decide the level.
BreakerResult detect_extreme_market(const Json& bars, std::span<const double> closes) {
  std::vector<double> highs, lows;
  if (bars.is_array()) {
    highs.reserve(bars.size());
    lows.reserve(bars.size());
    for (const auto& b : bars) {
      // The bar's own close stands in for a missing high or low, so such a bar adds no range of
      // its own.
      const double close = breaker_field(b, "close", 0.0);
      highs.push_back(breaker_field(b, "high", close));
      lows.push_back(breaker_field(b, "low", close));
    }
  }
  return breaker_from_series(highs, lows, closes);
}

// ---- bars and patterns ----------------------------------------------------

ind::Bars aggregate_bars(const ind::Bars& bars, int multiplier) {
  // A multiplier of 0 would never advance the loop below, and a negative one would turn into a
  // huge step when cast to size_t.
  if (multiplier < 1) throw std::invalid_argument("aggregate_bars multiplier must be at least 1");
  const auto m = static_cast<std::size_t>(multiplier);
  ind::Bars out;
  out.reserve(bars.size() / m + 1);
  // Groups are counted from the first bar, not from clock boundaries, so dropping one bar from the
  // front shifts them all. The last group may be short: 10 bars by 3 give four groups, the last
  // with a single bar.
  for (std::size_t start = 0; start < bars.size(); start += m) {
    const std::size_t end = std::min(bars.size(), start + m);
    ind::Bar g;
    g.time = bars[start].time;
    g.open = bars[start].open;
    g.high = bars[start].high;
    g.low = bars[start].low;
    g.close = bars[end - 1].close;
    double volume = 0.0;
    for (std::size_t i = start; i < end; ++i) {
      g.high = std::max(g.high, bars[i].high);
      g.low = std::min(g.low, bars[i].low);
      volume += analyzer_volume(bars[i]);
    }
    // Always set, so a group of bars without tick volume has the volume 0 and not an absent one.
    g.tick_volume = volume;
    out.push_back(g);
  }
  return out;
}

Json PriceActionPattern::to_json() const {
  return Json{{"pattern", market::to_text(pattern)}, {"score", score}, {"detail", detail}};
}

// Tests the last bar for a failed breakout first, up and then down, and looks for a double top
// only when neither is found; at most one pattern is reported. The 40-bar minimum also keeps the n
// - 20 index valid.
PriceActionPattern detect_price_action_patterns(const ind::Bars& bars) {
  PriceActionPattern out;
  const std::size_t n = bars.size();
  if (n < 40) return out;
  const ind::Bar& last = bars[n - 1];
  double ref_high = bars[n - 20].high;
  double ref_low = bars[n - 20].low;
  // The reference range covers 18 bars and stops before the last two. The last bar must stay out,
  // since its own high or low would otherwise become the level it is tested against.
  for (std::size_t i = n - 20; i < n - 2; ++i) {
    ref_high = std::max(ref_high, bars[i].high);
    ref_low = std::min(ref_low, bars[i].low);
  }
  // The high has to pass the reference by more than 0.05 % while the close falls back below it.
  // With a reference of 2000, a high above 2001 and a close under 2000 match.
  if (last.high > ref_high * 1.0005 && last.close < ref_high) {
    out.pattern = PricePattern::bearish_fakeout;
    out.score = -0.7;
    out.detail = "failed bullish breakout";
    return out;
  }
  if (last.low < ref_low * 0.9995 && last.close > ref_low) {
    out.pattern = PricePattern::bullish_fakeout;
    out.score = 0.7;
    out.detail = "failed bearish breakout";
    return out;
  }
  std::vector<double> peaks;
  // A peak needs five bars on each side, so the newest bar that can qualify is n - 6. These bounds
  // also keep i - 5 and i + 5 inside the vector.
  for (std::size_t i = 5; i + 5 < n; ++i) {
    double window_high = bars[i - 5].high;
    for (std::size_t k = i - 5; k <= i + 5; ++k) window_high = std::max(window_high, bars[k].high);
    // Exact comparison works because window_high is a copy of one of these highs. Equal highs
    // within one window each count as a peak.
    if (bars[i].high == window_high) peaks.push_back(bars[i].high);
  }
  if (peaks.size() >= 2) {
    const double p1 = peaks[peaks.size() - 2];
    const double p2 = peaks.back();
    // Only the two newest peaks are compared. Peaks of 2000 and 2001 differ by less than 0.1 %
    // (2.001), and the pattern then needs a close below their mean of 2000.5.
    if (std::abs(p2 - p1) < 0.001 * p2 && last.close < (p1 + p2) / 2.0) {
      out.pattern = PricePattern::double_top;
      out.score = -0.6;
    }
  }
  return out;
}

// ---- signal quality -------------------------------------------------------

Json QualityResult::to_json() const {
  Json j = Json::object();
  j["verdict"] = market::to_text(verdict);
  // A result without a score, such as the no_bars one from analyze_market_quality, is written as
  // verdict and reason only.
  if (!quality_score) {
    j["reason"] = reason;
    return j;
  }
  j["quality_score"] = *quality_score;
  Json list = Json::array();
  for (const auto& c : checks) {
    Json item{{"check", c.check}, {"result", market::to_text(c.result)}};
    if (c.detail) item["detail"] = *c.detail;
    list.push_back(std::move(item));
  }
  j["checks"] = std::move(list);
  j["reason"] = reason;
  return j;
}

// Starts at 1.0 and lets each check take off or add a fixed amount while it records its outcome in
// order. A side that is neither buy nor sell cannot fail the directional checks, as each of them
// needs one of the two.
QualityResult evaluate_signal_quality(std::string_view signal_side, double signal_confidence,
                                      const VolumeDivergence& volume_divergence, const TrendStrength& trend_strength,
                                      const VolumePriceMatch& volume_price_match, const BreakerResult& circuit_breaker,
                                      double min_confidence) {
  const auto side = analyzer_side(signal_side);
  const bool buy = side == Side::buy;
  const bool sell = side == Side::sell;
  QualityResult out;
  double score = 1.0;
  auto add = [&](const char* check, CheckResult result, std::optional<std::string> detail = std::nullopt) {
    out.checks.push_back(QualityCheck{check, result, std::move(detail)});
  };

  if (signal_confidence < min_confidence) {
    score -= 0.3;
    add("CONFIDENCE", CheckResult::fail,
        "confidence=" + quality_fixed(signal_confidence, 2) + "<" + base::py_str(Json(min_confidence)));
  } else {
    add("CONFIDENCE", CheckResult::pass);
  }

  const double div = volume_divergence.divergence_score;
  if (buy && div < -0.3) {
    score -= 0.25;
    add("VOLUME_DIVERGENCE", CheckResult::fail, "bearish divergence on BUY signal");
  } else if (sell && div > 0.3) {
    score -= 0.25;
    add("VOLUME_DIVERGENCE", CheckResult::fail, "bullish divergence on SELL signal");
  } else if (std::abs(div) > 0.4) {
    // Opposed readings were caught above, so for a known side a strong score here agrees with it.
    // For an unknown side, size alone earns the boost.
    score += 0.1;
    add("VOLUME_DIVERGENCE", CheckResult::boost, "divergence aligned, score=" + quality_fixed(div, 2));
  } else {
    add("VOLUME_DIVERGENCE", CheckResult::pass);
  }

  const double ds = trend_strength.directional_score;
  const std::string level(to_text(trend_strength.level));
  if (buy && ds < -0.3) {
    score -= 0.3;
    add("TREND_STRENGTH", CheckResult::fail, "bearish trend on BUY signal, level=" + level);
  } else if (sell && ds > 0.3) {
    score -= 0.3;
    add("TREND_STRENGTH", CheckResult::fail, "bullish trend on SELL signal, level=" + level);
  } else if (std::abs(ds) > 0.5) {
    // Must follow the two opposing cases, which take out strong trends against the signal; the
    // strength is then judged without its sign.
    score += 0.1;
    add("TREND_STRENGTH", CheckResult::boost, "strong trend aligned, score=" + quality_fixed(ds, 2));
  } else if (trend_strength.level == TrendLevel::chop || trend_strength.level == TrendLevel::non_trending) {
    score -= 0.1;
    add("TREND_STRENGTH", CheckResult::warn, "weak trend, level=" + level);
  } else {
    add("TREND_STRENGTH", CheckResult::pass);
  }

  const double ms = volume_price_match.match_score;
  // This check can only deduct; matching volume earns no boost. Exactly 0.3 against the signal
  // still passes.
  if (buy && ms < -0.3) {
    score -= 0.2;
    add("VOL_PRICE_MATCH", CheckResult::fail, "bearish volume leading, score=" + quality_fixed(ms, 2));
  } else if (sell && ms > 0.3) {
    score -= 0.2;
    add("VOL_PRICE_MATCH", CheckResult::fail, "bullish volume leading, score=" + quality_fixed(ms, 2));
  } else {
    add("VOL_PRICE_MATCH", CheckResult::pass);
  }

  if (circuit_breaker.circuit_break) {
    // The cap lies below the 0.45 needed for filter, so an elevated breaker also ends in block,
    // through the ordinary verdict further down.
    score = std::min(score, 0.3);
    add("CIRCUIT_BREAKER", CheckResult::block,
        "circuit breaker active, level=" + std::string(to_text(circuit_breaker.level)));
  }

  // Extreme leaves early so that the reason names the breaker and its figures instead of the
  // score.
  if (circuit_breaker.level == BreakerLevel::extreme) {
    out.verdict = QualityVerdict::block;
    out.quality_score = base::round_half_even(std::max(0.0, score), 3);
    out.reason = "EXTREME market circuit breaker: " + circuit_breaker.reason.value_or("");
    return out;
  }
  // A failed confidence check alone gives 0.7 and filter; with opposing volume as well it is 0.5,
  // still filter; a weak trend on top makes 0.4 and block. A lone divergence failure stays at
  // exactly 0.75, which is go.
  out.verdict = score >= 0.75 ? QualityVerdict::go : (score >= 0.45 ? QualityVerdict::filter : QualityVerdict::block);
  out.quality_score = base::round_half_even(std::clamp(score, 0.0, 1.0), 3);
  // The text shows the score before clamping, so two boosts can print 1.20 beside a quality_score
  // of 1.0.
  out.reason = "signal_quality=" + std::string(to_text(out.verdict)) + " score=" + quality_fixed(score, 2);
  return out;
}

// Derives every reading from the bars, has evaluate_signal_quality judge them, then applies the
// pattern and the resonance check on top. These later steps can lower the verdict but never raise
// it.
QualityResult analyze_market_quality(const ind::Bars& bars, std::string_view signal_side, double signal_confidence) {
  // Must come first, because closes.back() below needs at least one close.
  if (bars.empty()) {
    QualityResult none;
    none.verdict = QualityVerdict::block;
    none.reason = "no_bars";
    return none;
  }
  const std::vector<double> closes = ind::closes_of(bars);
  const double adx = ind::regime_adx_di(bars, 14).adx;
  const std::vector<double> tr = ind::regime_true_range_series(bars);
  const double atr14 = ind::regime_mean_of_last(tr, 14);
  const double atr_pct = 100.0 * atr14 / std::max(0.01, closes.back());
  const std::optional<double> e9 = ind::regime_ema_last(closes, 9);
  const std::optional<double> e21 = ind::regime_ema_last(closes, 21);
  // The gap between the two averages in percent serves as the slope input, and its sign as the
  // direction. Averages of 2002 and 2000 give 0.1: bullish, with a slope bonus of 0.05. If either
  // average is absent, the gap is 0 and the direction neutral.
  double gap_pct = 0.0;
  if (e9 && e21) gap_pct = 100.0 * (*e9 - *e21) / std::max(0.01, *e21);
  const MarketDirection trend_dir =
      gap_pct > 0 ? MarketDirection::bullish : (gap_pct < 0 ? MarketDirection::bearish : MarketDirection::neutral);

  const VolumeDivergence divergence = compute_volume_divergence(bars, closes);
  const TrendStrength strength = classify_trend_strength(adx, gap_pct, atr_pct, trend_dir);
  const VolumePriceMatch match = compute_volume_price_match(bars, closes);
  const BreakerResult breaker = detect_extreme_market(bars, closes);
  const PriceActionPattern pattern = detect_price_action_patterns(bars);
  const ind::Bars m15 = aggregate_bars(bars, 3);
  // Compares the closes of the last two groups of three bars, the newest of which may be
  // incomplete. Equal closes or fewer than two groups read as bearish, never neutral.
  const MarketDirection m15_trend = m15.size() >= 2 && m15.back().close > m15[m15.size() - 2].close
                                        ? MarketDirection::bullish
                                        : MarketDirection::bearish;
  const auto side = analyzer_side(signal_side);
  const bool buy = side == Side::buy;
  const bool sell = side == Side::sell;
  // An unknown side matches neither case, so it always fails the resonance check.
  const bool resonance = (buy && m15_trend == MarketDirection::bullish) || (sell && m15_trend == MarketDirection::bearish);

  QualityResult result = evaluate_signal_quality(signal_side, signal_confidence, divergence, strength, match, breaker);
  double score = result.quality_score.value_or(0.0);
  if (pattern.pattern != PricePattern::none) {
    const std::string name(to_text(pattern.pattern));
    if ((buy && pattern.score < 0) || (sell && pattern.score > 0)) {
      // A pattern against the signal blocks it whatever the score was; the cap only brings the
      // score in line with that.
      result.verdict = QualityVerdict::block;
      score = std::min(score, 0.2);
      result.reason += " | " + name + " detected";
    } else if ((buy && pattern.score > 0) || (sell && pattern.score < 0)) {
      // A pattern in favour raises the score by up to 0.1 and leaves the verdict as it was.
      score = std::min(1.0, score + 0.1);
      result.reason += " | " + name + " boost";
    }
  }
  if (!resonance) {
    // Runs after the pattern step, so this deduction also applies to a score capped there: 0.2
    // becomes 0.05.
    score -= 0.15;
    result.checks.push_back(
        QualityCheck{"RESONANCE", CheckResult::fail, "M15 trend is " + std::string(to_text(m15_trend))});
    // Go is lowered one step, while filter and block stay. The verdict is not worked out again
    // from the score: 1.0 without resonance becomes 0.85 with filter, so callers should read the
    // verdict itself.
    if (result.verdict == QualityVerdict::go) result.verdict = QualityVerdict::filter;
  } else {
    result.checks.push_back(QualityCheck{"RESONANCE", CheckResult::pass, std::nullopt});
  }
  result.quality_score = score;
  return result;
}

}  // namespace pelmora::market
