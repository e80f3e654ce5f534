/*
 * Maps a handful of market readings to a posture that blocks trading, restricts it or leaves it
 * normal. classify_market first turns loosely typed JSON into plain numbers and an upper-case
 * session mode, then walks a ladder of tests where the first match returns. Some tests overlap, so
 * their order is part of the result. Two small builders fill the blocking and restricted postures,
 * and the text tables turn the enums into words for the JSON form.
 */
#include "market/market_posture.hpp"

#include <array>
#include <cmath>

#include "base/text.hpp"

namespace pelmora::market {

namespace {

// The three tables are indexed by the enum's numeric value, so their order must match the enum
// declarations; a value inserted in one place alone would shift the texts or read past the end.
constexpr std::array<std::string_view, 7> kGarbageTypeTexts{"EXTREME_VOLATILITY", "SPREAD_ANOMALY", "WHIPSAW_ZONE",
                                                            "CHOP_ZONE",          "FAKE_TREND",     "DEAD_ZONE",
                                                            "ASIA_NOISE"};
constexpr std::array<std::string_view, 3> kStrategyStyleTexts{"trend", "mean_reversion", "hybrid"};
constexpr std::array<std::string_view, 2> kEntryStyleTexts{"MARKET", "LIMIT"};

// A reading as a number: finite numbers as they are, texts holding one
// number read through the shared reader; anything else is no reading (0).
double posture_number(const Json& value) {
  double x = 0.0;
  if (value.is_number()) x = value.get<double>();
  else if (value.is_string()) x = base::number_from_text(value.get<std::string>()).value_or(0.0);
  return std::isfinite(x) ? x : 0.0;
}

const Json& posture_entry(const Json& map, std::string_view key) {
  // The static null gives a missing key something to refer to after the call ends. A found entry
  // refers into the map itself, so that reference is good only while the map lives.
  static const Json absent;
  if (!map.is_object()) return absent;
  const auto it = map.find(key);
  return it == map.end() ? absent : *it;
}

// The interpreter's reading, else the request's when the first is missing
// or zero, else the fallback.
double posture_reading(const Json& interpreter, const Json& request, std::string_view key, double fallback) {
  const double a = posture_number(posture_entry(interpreter, key));
  // Zero stands for missing, so an interpreter vol_ratio of 0 with a request value of 1.2 gives
  // 1.2.
  if (a != 0.0) return a;
  const double b = request.is_null() ? 0.0 : posture_number(posture_entry(request, key));
  return b != 0.0 ? b : fallback;
}

std::string posture_mode(const Json& interpreter, const Json& request) {
  for (const Json* v : {&posture_entry(interpreter, "session_mode"), &posture_entry(request, "session_mode")}) {
    if (!base::json_truthy(*v)) continue;
    std::string text = v->is_string() ? v->get<std::string>() : base::py_str(*v);
    return base::to_upper(text);
  }
  return "NORMAL";
}

TradingPosture restricted(GarbageType type, std::set<StrategyStyle> styles, double size, double floor_delta,
                          std::string reason) {
  TradingPosture p;
  p.garbage_type = type;
  p.allowed_types = std::move(styles);
  p.size_multiplier = size;
  p.confidence_floor_delta = floor_delta;
  p.entry_style = EntryStyle::limit;
  p.reason = std::move(reason);
  return p;
}

TradingPosture blocking(GarbageType type, std::string reason) {
  TradingPosture p;
  p.garbage_type = type;
  p.block_all = true;
  // The empty style set and the zero size repeat the block, so allows() is false for every style
  // even when block_all is not looked at.
  p.allowed_types.clear();
  p.size_multiplier = 0.0;
  p.reason = std::move(reason);
  return p;
}

}  // namespace

std::string_view to_text(GarbageType type) { return kGarbageTypeTexts[static_cast<std::size_t>(type)]; }
std::string_view to_text(StrategyStyle style) { return kStrategyStyleTexts[static_cast<std::size_t>(style)]; }
std::string_view to_text(EntryStyle style) { return kEntryStyleTexts[static_cast<std::size_t>(style)]; }

std::optional<StrategyStyle> strategy_style_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStrategyStyleTexts.size(); ++i) {
    if (text == kStrategyStyleTexts[i]) return static_cast<StrategyStyle>(i);
  }
  return std::nullopt;
}

Json TradingPosture::to_json() const {
  Json styles = Json::array();
  for (StrategyStyle s : allowed_types) styles.push_back(market::to_text(s));
  Json j = Json::object();
  j["garbage_type"] = garbage_type ? Json(market::to_text(*garbage_type)) : Json();
  j["block_all"] = block_all;
  j["allowed_types"] = std::move(styles);
  j["size_multiplier"] = size_multiplier;
  j["confidence_floor_delta"] = confidence_floor_delta;
  j["entry_style"] = market::to_text(entry_style);
  j["reason"] = reason;
  return j;
}

TradingPosture classify_market(const Json& interpreter, const Json& engine_request) {
  using S = StrategyStyle;
  const double adx = posture_number(posture_entry(interpreter, "adx"));
  const double vol = posture_reading(interpreter, engine_request, "vol_ratio", 1.0);
  // Missing readings arrive here as ADX 0 and ratio 1.0. The test must stay ahead of the ladder,
  // because those values would also match the whipsaw test and block all trading.
  if (adx == 0.0 && vol == 1.0) {
    TradingPosture p;
    p.reason = "data_loading";
    return p;
  }
  const double spread = posture_reading(interpreter, engine_request, "spread", 0.0);
  const double body = posture_number(posture_entry(interpreter, "body_pct"));
  const std::string mode = posture_mode(interpreter, engine_request);
  const std::string adx_vol = "(adx=" + base::format_fixed(adx, 0) + ",vol=" + base::format_fixed(vol, 2) + ")";

  if (vol > 2.0 || body > 0.08)
    return blocking(GarbageType::extreme_volatility, "extreme_volatility(vol_ratio=" + base::format_fixed(vol, 2) +
                                                         ",body=" + base::format_fixed(body, 3) + ")");
  if (spread > 50) return blocking(GarbageType::spread_anomaly, "spread_anomaly(spread=" + base::format_fixed(spread, 0) + ")");
  const bool mid_vol = vol >= 0.7 && vol <= 1.5;
  if (adx < 18 && mid_vol) return blocking(GarbageType::whipsaw_zone, "whipsaw_zone" + adx_vol);
  // ADX below 18 has already returned, so this covers 18 up to but not including 24: ADX 20 with
  // ratio 1.0 allows mean reversion at half size.
  if (adx < 24 && mid_vol) return restricted(GarbageType::chop_zone, {S::mean_reversion}, 0.5, 0.1, "chop_zone" + adx_vol);
  if (adx >= 25 && vol < 0.7)
    return restricted(GarbageType::fake_trend, {S::mean_reversion}, 0.5, 0.05, "fake_trend" + adx_vol);
  // The low-ADX tests above need a ratio of at least 0.7, so ADX 12 with ratio 0.4 passes them and
  // lands here.
  if (adx < 15 && vol < 0.5) return restricted(GarbageType::dead_zone, {S::mean_reversion}, 0.3, 0.08, "dead_zone" + adx_vol);
  if (mode == "ASIA_NOISE" || mode == "ASIA_DEFENSIVE") {
    TradingPosture p = restricted(GarbageType::asia_noise, {S::mean_reversion, S::hybrid}, 0.35, 0.08,
                                  "asia_noise(session=" + mode + ",adx=" + base::format_fixed(adx, 0) + ")");
    // ADX of 25 or more gets here only with a ratio of 0.7 or higher, as lower ratios returned as
    // fake_trend. ADX 30 with ratio 1.0 thus allows all three styles at size 0.5, still with limit
    // entries and the raised confidence floor.
    if (adx >= 25) {
      p.allowed_types.insert(S::trend);
      p.size_multiplier = 0.5;
      p.reason += "_strong_adx_exception";
    }
    return p;
  }
  return TradingPosture{};
}

}  // namespace pelmora::market
