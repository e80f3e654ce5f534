/*
 * Builds one market snapshot from three loosely shaped context maps: market, macro and
 * interpreter. Small readers turn missing or damaged fields into 0 or empty text, so
 * classification continues with whatever is present. The regime, subtype and session decide the
 * market family; the family and the volatility decide the structure state; these in turn decide
 * the phase and the entry family. That order matters, since each step reads the results before it.
 * The derived labels, the raw metrics and the source maps then go into the returned object.
 */
#include "market/canonical_market.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/clock.hpp"
#include "base/json_build.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "indicators/bar.hpp"
#include "market/context_services.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::market {

namespace {

// Returns a reference, either into the map or to a shared null for a missing key or a non-map, so
// the map must outlive the result.
const Json& canonical_entry(const Json& map, std::string_view key) {
  static const Json absent;
  if (!map.is_object()) return absent;
  const auto it = map.find(key);
  return it == map.end() ? absent : *it;
}

bool canonical_has(const Json& map, std::string_view key) { return map.is_object() && map.contains(key); }

// A reading as a number: numbers, booleans and numeric texts; anything else,
// and values that are not finite, read 0.
double canonical_reading(const Json& value) {
  // No reading (a missing key, or null) is not a damaged one: 0, quietly.
  if (value.is_null()) return 0.0;
  try {
    const double x = indicators::to_number(value);
    // NaN and infinity become 0 here, because every comparison with NaN is false and would slip
    // through the threshold tests below.
    return std::isfinite(x) ? x : 0.0;
  } catch (const std::exception&) {
    // An unreadable reading counts as no reading; the snapshot is built from the rest.
    base::log_warning_once("[canonical_market] unreadable reading counted as none: " + value.dump().substr(0, 80));
    return 0.0;
  }
}

// The value's text, trimmed; "" for null, false, 0 and empty values.
std::string canonical_text(const Json& value) { return base::trim(regime_value_text(value)); }

// The first of the values whose text is not empty.
std::string canonical_first_text(std::initializer_list<const Json*> values) {
  for (const Json* v : values) {
    std::string s = canonical_text(*v);
    if (!s.empty()) return s;
  }
  return "";
}

// A number read from the context's key, else (key absent there) the
// interpreter's.
double canonical_metric(const Json& ctx, const Json& interp, std::string_view key) {
  // Presence decides, not value: a null stored under the context's key reads 0 and still hides the
  // interpreter's number.
  if (canonical_has(ctx, key)) return canonical_reading(canonical_entry(ctx, key));
  return canonical_reading(canonical_entry(interp, key));
}

bool canonical_in(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string canonical_upper_or(std::string_view text, std::string_view fallback) {
  std::string s = base::to_upper(base::trim(text));
  return s.empty() ? std::string(fallback) : s;
}

// An external volatility reading wins when its status is usable and its regime names a high or low
// state. Any other regime word falls through to the local rules, so an external NORMAL with an ATR
// ratio of 1.4 still ends as HIGH.
std::string canonical_volatility_state(const std::string& regime, const std::string& subtype, double atr_ratio) {
  try {
    const Json vol = get_vol_multiplier(false);
    const std::string status = canonical_text(canonical_entry(vol, "status"));
    if (status == "ok" || status == "stale") {
      const std::string vr = base::to_upper(canonical_text(canonical_entry(vol, "regime")));
      if (vr == "HIGH" || vr == "ELEVATED") return "HIGH";
      if (vr == "LOW") return "LOW";
    }
  } catch (const std::exception&) {
    // Silent by design: the volatility reading is optional here and a failure
    // to get it is ignored; the regime and the ATR ratio decide, as documented.
  }
  // The HIGH test runs first, so a ranging regime with a ratio of 1.35 is HIGH, not LOW. Both
  // ratio limits are inclusive.
  if (regime == kExtreme || regime == kVolatilitySpike || atr_ratio >= 1.35) return "HIGH";
  // An absent ATR ratio arrives as 0 and therefore meets the 0.85 limit.
  if (regime == kRanging || subtype.find("ASIA") != std::string::npos || atr_ratio <= 0.85) return "LOW";
  return "NORMAL";
}

// A recognised structure word wins over the family, even over BLOCKED. Only an unlisted or empty
// word lets the family decide, and there a range under HIGH volatility becomes CHAOTIC.
std::string canonical_structure_state(const std::string& structure, const std::string& family,
                                      const std::string& volatility) {
  if (canonical_in(structure, {"BOX", "RANGE", "RANGING", "CLEAR_RANGE"})) return "CLEAR_RANGE";
  if (canonical_in(structure, {"TREND", "TRENDING", "EMA_STACK", "STRUCTURE_BREAK"})) return "TREND_CONTINUATION";
  if (canonical_in(structure, {"PULLBACK", "PULLBACK_READY", "TREND_PULLBACK"})) return "TREND_PULLBACK";
  if (canonical_in(structure, {"BREAKOUT", "BREAKOUT_READY"})) return "BREAKOUT_READY";
  if (family == "RANGE") return volatility == "HIGH" ? "CHAOTIC" : "CLEAR_RANGE";
  if (family == "TREND") return "TREND_CONTINUATION";
  if (family == "BLOCKED") return "CHAOTIC";
  return "STRUCTURE_UNCLEAR";
}

// "<key>=<signed decimal>" somewhere in the text, any case.
std::optional<double> canonical_flag_value(std::string_view flag, std::string_view key) {
  const std::string text = base::to_lower(flag);
  const std::string needle = base::to_lower(key) + "=";
  // A match without digits after it does not end the search: in "adx=high adx=+27.5" the first hit
  // is passed over and the second yields 27.5.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    std::size_t i = at + needle.size();
    const std::size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Marks the place after an optional sign, so a lone "+" or "-" is not taken for a number.
    const std::size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == digits) continue;
    // The dot belongs to the number only when a digit follows, so "adx=27." is read as 27.
    if (i + 1 < text.size() && text[i] == '.' && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      ++i;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    }
    return base::number_from_text(std::string_view(text).substr(start, i - start));
  }
  return std::nullopt;
}

}  // namespace

// The first text in list order that carries a number for the key wins; entries that are not texts
// are skipped. An empty result means no such flag, which callers can tell apart from a stored 0.
std::optional<double> regime_flag_number(const Json& flags, std::string_view key) {
  if (!flags.is_array()) return std::nullopt;
  for (const auto& f : flags) {
    if (!f.is_string()) continue;
    if (auto v = canonical_flag_value(f.get<std::string>(), key)) return v;
  }
  return std::nullopt;
}

Json build_canonical_market_snapshot(const Json& market_context, const Json& macro_context,
                                     const Json& interpreter_context, std::string_view symbol_in,
                                     std::string_view timeframe_in) {
  // The inputs are read in place and copied once, into the source context.
  static const Json kEmpty = Json::object();
  // Anything that is not a map is read as an empty one, so the snapshot has the same keys whatever
  // comes in.
  const Json& ctx = market_context.is_object() ? market_context : kEmpty;
  const Json& macro = macro_context.is_object() ? macro_context : kEmpty;
  const Json& interp = interpreter_context.is_object() ? interpreter_context : kEmpty;

  const std::string symbol = canonical_upper_or(symbol_in, "XAUUSD");
  const std::string timeframe = canonical_upper_or(timeframe_in, to_text(Timeframe::m5));

  // Inputs, each from the first source that has it.
  std::string regime = canonical_first_text({&canonical_entry(ctx, "regime"), &canonical_entry(interp, "market_regime"),
                                             &canonical_entry(interp, "market_structure")});
  regime = normalize_regime_label(regime);
  const std::string subtype = base::to_upper(
      canonical_first_text({&canonical_entry(ctx, "regime_subtype"), &canonical_entry(interp, "regime_subtype")}));

  // An effective confidence of 0 counts as not given. The plain regime confidence then stands in,
  // and the interpreter's is used only if the context lacks that key altogether. The clamp turns
  // 1.3 into 1.
  double confidence = canonical_reading(canonical_entry(ctx, "effective_regime_confidence"));
  if (confidence == 0.0) {
    confidence = canonical_has(ctx, "regime_confidence") ? canonical_reading(canonical_entry(ctx, "regime_confidence"))
                                                         : canonical_reading(canonical_entry(interp, "regime_confidence"));
  }
  confidence = std::clamp(confidence, 0.0, 1.0);

  const std::string bucket = normalize_session_bucket(canonical_first_text(
      {&canonical_entry(ctx, "session_bucket"), &canonical_entry(ctx, "session_mode"),
       &canonical_entry(interp, "session_name")}));

  const double atr_ratio = canonical_metric(ctx, interp, "atr_ratio");

  // The first non-empty text is taken before it is checked, so a binding direction of HOLD gives
  // NEUTRAL even when a later key says LONG.
  std::string bias = base::to_upper(canonical_first_text({&canonical_entry(macro, "binding_direction"),
                                                          &canonical_entry(macro, "effective_direction"),
                                                          &canonical_entry(macro, "direction")}));
  if (bias != "LONG" && bias != "SHORT") bias = "NEUTRAL";

  // Here the interpreter comes before the market context, the reverse of the regime lookup above.
  std::string structure = base::to_upper(
      canonical_first_text({&canonical_entry(interp, "market_structure"), &canonical_entry(ctx, "market_structure")}));

  // Market family.
  std::string family;
  // The blocking regimes are tested first, so they end as BLOCKED whatever the trend test would
  // say of them.
  if (regime == kExtreme || regime == kFakeTrend || regime == kVolatilitySpike) {
    family = "BLOCKED";
  } else if (is_trend_regime(regime)) {
    family = "TREND";
  } else if (regime == kRanging) {
    family = "RANGE";
  } else if ((regime == kUnknownRegime || regime == kTransition) && bucket == kSessionAsia &&
             canonical_in(subtype, {"ASIA_NOISE", "ASIA_NORMAL", "ASIA_DEFENSIVE"})) {
    // An unknown or transitional regime counts as a range only in the Asia session and with one of
    // the listed subtypes; otherwise it stays TRANSITION.
    family = "RANGE";
  } else {
    family = "TRANSITION";
  }

  const std::string volatility = canonical_volatility_state(regime, subtype, atr_ratio);
  const std::string structure_state = canonical_structure_state(structure, family, volatility);

  std::string phase;
  if (family == "TREND") {
    // A pullback is tested before the subtype, so it stays a pullback even when the subtype
    // mentions a breakout.
    if (structure_state == "TREND_PULLBACK") phase = "TREND_PULLBACK";
    else if (subtype.find("BREAKOUT") != std::string::npos || structure_state == "BREAKOUT_READY")
      phase = "BREAKOUT_READY";
    else phase = "TREND_CONTINUATION";
  } else if (family == "RANGE") {
    // RANGE_EXTREME needs a structure state other than CLEAR_RANGE, such as the CHAOTIC that HIGH
    // volatility gives a range with no recognised structure word.
    if (structure_state == "CLEAR_RANGE") phase = "OSCILLATION";
    else if (subtype.find("EXTREME") != std::string::npos) phase = "RANGE_EXTREME";
    else phase = "OSCILLATION";
  } else if (family == "BLOCKED") {
    phase = "CHAOTIC";
  } else {
    phase = "TRANSITION";
  }

  // Outside the three settled families, a confidence of at least 0.7 allows a trend entry; 0.69
  // holds.
  std::string entry_family;
  if (family == "TREND") entry_family = "trend";
  else if (family == "RANGE") entry_family = "range";
  else if (family == "BLOCKED") entry_family = "hold";
  else entry_family = confidence >= 0.7 ? "trend" : "hold";

  // Raw metrics, with the classifier's key=value flags as the fallback.
  const Json& flags = canonical_entry(ctx, "regime_flags");
  double adx = canonical_metric(ctx, interp, "adx");
  if (adx <= 0) {
    if (auto f = regime_flag_number(flags, "adx")) adx = *f;
  }
  double volume_ratio = canonical_metric(ctx, interp, "volume_ratio");
  if (volume_ratio <= 0) {
    if (auto f = regime_flag_number(flags, "vol_ratio")) volume_ratio = *f;
    else if (auto g = regime_flag_number(flags, "volume_ratio")) volume_ratio = *g;
  }
  double ema_slope = canonical_metric(ctx, interp, "ema_slope");
  // Only an exact 0 triggers the fallback, since a negative slope is a valid reading, unlike a
  // negative ADX or volume ratio.
  if (ema_slope == 0.0) {
    if (auto f = regime_flag_number(flags, "ema_slope")) {
      ema_slope = *f;
    } else if (flags.is_array()) {
      for (const auto& fl : flags) {
        if (!fl.is_string()) continue;
        const std::string text = base::to_upper(fl.get<std::string>());
        if (!text.starts_with("DIRECTION=")) continue;
        // A direction word supplies only a sign, with a token size of 0.0001 that survives the
        // rounding to six places below.
        if (text.ends_with("BULLISH")) ema_slope = 0.0001;
        else if (text.ends_with("BEARISH")) ema_slope = -0.0001;
        // The first direction flag ends the search, even when it names neither side and leaves the
        // slope at 0.
        break;
      }
    }
  }

  Json raw = Json::object();
  raw["regime"] = regime;
  raw["regime_subtype"] = subtype;
  raw["market_structure"] = structure.empty() ? std::string(kUnknownRegime) : structure;
  raw["adx"] = base::round_half_even(adx, 4);
  raw["ema_slope"] = base::round_half_even(ema_slope, 6);
  // Copied as stored and unrounded from the market context alone, so it can be null although the
  // interpreter's ratio took part in the volatility state.
  raw["atr_ratio"] = canonical_has(ctx, "atr_ratio") ? canonical_entry(ctx, "atr_ratio") : Json(nullptr);
  raw["volume_ratio"] = base::round_half_even(volume_ratio, 4);

  Json normalized = Json::object();
  normalized["market_family"] = family;
  normalized["market_phase"] = phase;
  normalized["entry_family"] = entry_family;
  normalized["session_bucket"] = bucket;
  normalized["direction_bias"] = bias;
  normalized["volatility_state"] = volatility;
  normalized["structure_state"] = structure_state;
  normalized["confidence"] = confidence;
  // The placeholder for an empty subtype keeps the five colon-separated parts in fixed positions.
  normalized["normalization_reason"] =
      regime + ":" + (subtype.empty() ? std::string("NO_SUBTYPE") : subtype) + ":" + bucket + ":" + family + ":" + phase;

  // One clock reading serves both the id and the timestamp, so they cannot disagree.
  const base::SysTime now = base::now();
  std::string generated = base::fmt_iso_utc_short(now);
  // Shortens the UTC offset to its one-letter form: "12:30:05+00:00" becomes "12:30:05Z".
  if (generated.ends_with("+00:00")) generated = generated.substr(0, generated.size() - 6) + "Z";

  Json snap = Json::object();
  // The id resolves to whole seconds, so two snapshots of one symbol and timeframe within the same
  // second share it.
  snap["snapshot_id"] = base::fmt_utc(now, "%Y%m%dT%H%M%SZ") + "_" + symbol + "_" + timeframe;
  snap["generated_at"] = generated;
  snap["symbol"] = symbol;
  snap["timeframe"] = timeframe;
  snap["raw"] = std::move(raw);
  snap["normalized"] = std::move(normalized);
  // Key by key into room made for all three: a nested initialiser list
  // copies every value twice.
  Json source = Json::object();
  source.get_ref<Json::object_t&>().reserve(3);
  base::json_append_new_member(source, "market_context", ctx);
  base::json_append_new_member(source, "macro_context", macro);
  base::json_append_new_member(source, "interpreter_context", interp);
  snap["source_context"] = std::move(source);
  return snap;
}

}  // namespace pelmora::market
