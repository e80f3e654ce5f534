/*
 * Turns a run of price bars into one signal: a hold with its reason, or an opening order with
 * stop-loss and take-profit. The analysis settles its parameters, obeys the route given for the
 * cycle, then computes the indicators once and gathers them in one readings struct. The regime
 * funnel picks which mode function sees those readings, and a proposal that comes back is scaled
 * by the route and given its price levels. The mode functions hold no state of their own; what
 * lasts between analyses is the generator's parameters and the coerced copy kept beside them.
 */
#include "strategy/ema_macd_signal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/effective_params.hpp"
#include "base/text.hpp"
#include "market/regime_vocabulary.hpp"
#include "strategy/trend_stage_filter.hpp"

namespace pelmora::strategy {

namespace {

bool name_has_any(const std::string& key, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (key.find(p) != std::string::npos) return true;
  }
  return false;
}

// int(value): numbers truncate, texts must hold a whole number.
long long to_whole_number(const std::string& key, const Json& v) {
  // Declared to return long long so that the checks below can write `return fail()`, although it
  // always throws.
  auto fail = [&]() -> long long {
    throw std::invalid_argument("parameter '" + key + "' is not a whole number: " +
                                (v.is_null() ? std::string("None") : v.dump()));
  };
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) {
    const double d = v.get<double>();
    // Converting a double outside the range of long long is undefined. 9.0e18 lies just under 2^63
    // (about 9.22e18), so the cast below stays within range.
    if (!std::isfinite(d) || std::abs(d) > 9.0e18) return fail();
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string s = base::trim(v.get<std::string>());
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // The limit of 18 characters includes the sign, so a signed text has room for 17 digits, and a
    // value that short fits in long long. Empty text, a lone sign and "2.0" are refused.
    if (i >= s.size() || s.find_first_not_of("0123456789", i) != std::string::npos || s.size() > 18) return fail();
    return *base::integer_from_text(s);  // sign and at most 18 digits, checked above
  }
  return fail();
}

// Digits with at most one decimal point ("2", "1.5", ".5"); no sign.
bool plain_decimal_text(const std::string& s) {
  bool point = false, digit = false;
  for (char c : s) {
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  // A digit is required besides the optional point: "" and "." are refused, while "5." passes.
  return digit;
}

double round_n(double x, int n) { return base::round_half_even(x, n); }
std::string f(double x, int n) { return base::format_fixed(x, n); }

// Expects a map that has been through the coercion, where such keys hold whole numbers. A missing
// key throws instead of falling back to a default.
int period_of(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) throw std::invalid_argument(std::string("missing parameter '") + key + "'");
  return static_cast<int>(it->get<long long>());
}

double effective_number(const core::EffectiveParamSnapshot& params, std::string_view name, double fallback) {
  const Json v = params.get(name, fallback);
  // Null is tested apart from the fallback passed above, so a name that is present but null gives
  // the fallback too.
  if (v.is_null()) return fallback;
  return indicators::to_number(v);
}

// How a parameter's value is coerced, by its name.
enum class ParamKind { other, whole, decimal };

// The parts match anywhere in the key and the first list wins: "rsi_level" is whole although it
// also contains "level". "bb_std" is whole through "bb", "sl_atr_mult_trend" is decimal through
// "mult", and "atr_floor" matches neither list, so it keeps its given type until `analyze`
// converts it.
ParamKind param_kind(const std::string& key) {
  if (name_has_any(key, {"period", "ema", "macd", "rsi", "adx", "bb"})) return ParamKind::whole;
  if (name_has_any(key, {"mult", "level", "dist", "vol"})) return ParamKind::decimal;
  return ParamKind::other;
}

// The kinds of the default parameters, in the defaults' order: a map made
// from the defaults holds their keys first, in that order.
struct DefaultKinds {
  std::vector<std::pair<std::string, ParamKind>> keys;
  DefaultKinds() {
    for (auto it = EMAMacdSignalGenerator::DEFAULT_PARAMS().begin(); it != EMAMacdSignalGenerator::DEFAULT_PARAMS().end();
         ++it)
      keys.emplace_back(it.key(), param_kind(it.key()));
  }
};

// `coerce_ema_macd_params` on a map the caller hands over (no copy).
Json coerce_ema_macd_params_in_place(Json out) {
  static const DefaultKinds kDefaults;  // constant once made
  std::size_t index = 0;
  // Only values are replaced and no key is added or removed, so the iterator stays valid and
  // `index` keeps matching the key's place.
  for (auto it = out.begin(); it != out.end(); ++it, ++index) {
    const std::string& key = it.key();
    Json& v = it.value();
    // A key in the place the defaults give it has the kind worked out for
    // it; any other is judged by its name.
    const ParamKind kind = index < kDefaults.keys.size() && kDefaults.keys[index].first == key
                               ? kDefaults.keys[index].second
                               : param_kind(key);
    if (kind == ParamKind::whole) {
      v = to_whole_number(key, v);
    } else if (kind == ParamKind::decimal) {
      // Text that is not a plain decimal is left as it is, without an error: "1.5" becomes 1.5,
      // while "-1.5" remains text.
      if (v.is_string()) {
        const std::string text = v.get<std::string>();
        if (plain_decimal_text(text)) v = indicators::to_number(v);
      } else {
        v = indicators::to_number(v);
      }
    }
  }
  return out;
}
}  // namespace

// The EMA order alone picks the side, and equal averages propose nothing. MACD only moves the
// confidence: agreement adds 0.05, opposition beyond 0.3 takes 0.05 away, and milder opposition
// counts as zero. A buy with norm 0.02 and no bonus gets 0.75 + 0.05 = 0.80.
std::optional<EntryProposal> extreme_breakout_signal(const std::string& regime, const EmaMacdReadings& s,
                                                     const CounterDirection& cd) {
  EntryProposal p;
  double macd_factor = 0.0;
  if (s.ema_short > s.ema_long) {
    p.side = Side::buy;
    macd_factor = s.norm > 0 ? 0.05 : s.norm < -0.3 ? -0.05 : 0.0;
    p.reason = regime + " BUY: EMA9>" + f(s.ema_long, 1) + " MACD_norm=" + f(s.norm, 3);
  } else if (s.ema_short < s.ema_long) {
    p.side = Side::sell;
    macd_factor = s.norm < 0 ? 0.05 : s.norm > 0.3 ? -0.05 : 0.0;
    p.reason = regime + " SELL: EMA9<" + f(s.ema_long, 1) + " MACD_norm=" + f(s.norm, 3);
  } else {
    return std::nullopt;
  }
  // With a bonus of 0 or 0.05, as `analyze` sets it, the sum lies between 0.70 and 0.85; the cap
  // matters only for a larger bonus passed in directly.
  p.confidence = std::min(0.9, 0.75 + s.aggressive_bonus + macd_factor);
  // Runs after the cap, on the finished figure, and its result is not clamped again here.
  p.confidence = cd.apply(p.side, p.confidence);
  return p;
}

// Full alignment of the three EMAs starts at 0.7. Partial alignment, short against long only,
// starts at 0.5 and also needs ADX, RSI and the histogram on its side. The proposal is scored
// first, and can then still be dropped by the ATR floor or by a LATE trend stage.
std::optional<EntryProposal> trend_signal(const Bars& bars, const Series& adx_series, const Series& rsi_series,
                                          const EmaMacdReadings& s) {
  EntryProposal p;
  double base = 0.0;
  const std::string adx_txt = f(s.adx, 1);
  if (s.ema_short > s.ema_long && s.ema_long > s.ema_trend) {
    p.side = Side::buy;
    base = 0.7;
    p.reason = "trend BUY: EMA9=" + f(s.ema_short, 1) + ">EMA21=" + f(s.ema_long, 1) + ">EMA50=" + f(s.ema_trend, 1) +
               " ADX=" + adx_txt;
  } else if (s.ema_short < s.ema_long && s.ema_long < s.ema_trend) {
    p.side = Side::sell;
    base = 0.7;
    p.reason = "trend SELL: EMA9=" + f(s.ema_short, 1) + "<EMA21=" + f(s.ema_long, 1) + "<EMA50=" + f(s.ema_trend, 1) +
               " ADX=" + adx_txt;
  } else if (s.ema_short > s.ema_long && s.adx >= 24 && s.rsi >= 52 && s.hist > 0) {
    p.side = Side::buy;
    base = 0.5;
    p.reason = "trend BUY (partial): EMA9=" + f(s.ema_short, 1) + ">EMA21=" + f(s.ema_long, 1) +
               " EMA21<EMA50=" + f(s.ema_trend, 1) + " ADX=" + adx_txt;
  } else if (s.ema_short < s.ema_long && s.adx >= 24 && s.rsi <= 48 && s.hist < 0) {
    p.side = Side::sell;
    base = 0.5;
    p.reason = "trend SELL (partial): EMA9=" + f(s.ema_short, 1) + "<EMA21=" + f(s.ema_long, 1) +
               " EMA21>EMA50=" + f(s.ema_trend, 1) + " ADX=" + adx_txt;
  } else {
    return std::nullopt;
  }

  // Worked out from `hist` and `atr` again, so this mode does not depend on `norm` being filled in
  // the readings.
  const double norm = indicators::macd_norm(s.hist, s.atr);
  double macd_factor = 0.0, rsi_factor = 0.0;
  if (p.side == Side::buy) {
    macd_factor = norm > 0 ? 0.1 : norm < -0.3 ? -0.1 : 0.0;
    rsi_factor = s.rsi > 55 ? 0.05 : s.rsi < 45 ? -0.05 : 0.0;
  } else {
    macd_factor = norm < 0 ? 0.1 : norm > 0.3 ? -0.1 : 0.0;
    rsi_factor = s.rsi < 45 ? 0.05 : s.rsi > 55 ? -0.05 : 0.0;
  }
  // Rises from 0 at ADX 20 to its cap of 0.1 at ADX 25; ADX 24 gives 4 / 50 = 0.08.
  const double adx_factor = s.adx >= 20 ? std::min(0.1, (s.adx - 20) / 50) : 0.0;
  // A fully aligned buy with a positive norm, RSI 60 and ADX 30 sums to 0.7 + 0.1 + 0.05 + 0.1 =
  // 0.95 and is held at 0.92.
  p.confidence = round_n(std::clamp(base + macd_factor + rsi_factor + adx_factor + s.aggressive_bonus, 0.5, 0.92), 2);
  p.reason += " RSI=" + f(s.rsi, 1) + " MACD_hist=" + f(s.hist, 3);

  // Too little movement drops the proposal whatever its confidence, and spares the stage scoring.
  if (s.atr < s.atr_floor) return std::nullopt;

  const TrendStage stage = trend_stage_score(bars, adx_series, rsi_series, p.side, s.ema_long, s.atr);
  if (stage.stage == "LATE") return std::nullopt;
  if (stage.stage == "MIDDLE") {
    // The clamp above leaves at least 0.5, so the discount can reach 0.45 but not pass below it.
    p.confidence = std::max(0.45, p.confidence - 0.05);
    p.reason += " [MIDDLE_STAGE_DISCOUNT_score=" + std::to_string(stage.score) + "]";
  } else {
    // A stage that is neither LATE nor MIDDLE lands here and keeps its confidence.
    p.reason += " [EARLY_STAGE_score=" + std::to_string(stage.score) + "]";
  }
  return p;
}

// Distance to a band is measured in ATRs and is positive once the close has gone beyond it. Each
// side reaches half an ATR inward from its band, so both can apply only when the bands are at most
// one ATR apart; the sell, checked second, then overwrites the buy.
std::optional<EntryProposal> range_signal(const EmaMacdReadings& s) {
  if (s.atr < s.atr_floor) return std::nullopt;
  std::optional<EntryProposal> out;
  auto confidence = [&](double proximity, double rsi_factor) {
    // Only a close beyond the band earns this part: one ATR past it gives 0.05, two or more give
    // the full 0.1, and a close still inside gives 0.
    const double prox_factor = std::min(0.1, std::max(0.0, proximity * 0.05));
    return round_n(std::clamp(0.55 + prox_factor + rsi_factor + s.aggressive_bonus, 0.45, 0.88), 2);
  };
  if (s.bb_lower != 0.0) {
    // With the band at 100, a close of 101 and an ATR of 4 this is -0.25, which passes the limit
    // of -0.5. A band reading of 0 stands for an empty entry, so that side is skipped.
    const double proximity = s.atr != 0.0 ? (s.bb_lower - s.close) / s.atr : 0.0;
    if (proximity >= -0.5) {
      // RSI is read the opposite way from the trend mode: a low value supports the buy, since this
      // mode expects the price to turn back from the band.
      const double rsi_factor = s.rsi < 40 ? 0.1 : s.rsi > 55 ? -0.05 : 0.0;
      out = EntryProposal{Side::buy, confidence(proximity, rsi_factor),
                     "range BUY: BB_lower=" + f(s.bb_lower, 1) + " close=" + f(s.close, 1) +
                         " proximity=" + f(proximity, 2) + "ATR RSI=" + f(s.rsi, 1)};
    }
  }
  if (s.bb_upper != 0.0) {
    const double proximity = s.atr != 0.0 ? (s.close - s.bb_upper) / s.atr : 0.0;
    if (proximity >= -0.5) {
      const double rsi_factor = s.rsi > 60 ? 0.1 : s.rsi < 45 ? -0.05 : 0.0;
      out = EntryProposal{Side::sell, confidence(proximity, rsi_factor),
                     "range SELL: BB_upper=" + f(s.bb_upper, 1) + " close=" + f(s.close, 1) +
                         " proximity=" + f(proximity, 2) + "ATR RSI=" + f(s.rsi, 1)};
    }
  }
  return out;
}

// The order of the steps matters, as the target's minimum is built on the finished stop multiple.
// With multiples 1.5 and 2.5, ATR 10 and ratio 0.5, the stop is max(0.75, 1.2) = 1.2 and the
// target max(1.25, 1.8) = 1.8, giving distances 12 and 18. With ATR 2 and ratio 1 the products 3
// and 5 are raised to 4 and 6. For an ATR of zero or more, the target is at least 1.5 times as far
// away as the stop.
StopDistances stop_distances(double atr, double sl_mult_trend, double tp_mult_trend, double vol_ratio) {
  const double v = std::clamp(vol_ratio, 0.5, 2.0);
  StopDistances d;
  d.sl_mult = std::max(sl_mult_trend * v, 1.2);
  d.tp_mult = std::max(tp_mult_trend * v, d.sl_mult * 1.5);
  d.sl_distance = std::max(d.sl_mult * atr, 4.0);
  d.tp_distance = std::max(d.tp_mult * atr, 6.0);
  return d;
}

// Each return ends the search, so a bar that both bursts and breaks out is EXTREME_TREND. Without
// both MACD series the cross test is skipped and ADX settles what is left.
RegimeFunnel detect_regime_v2(const Bars& bars, double adx, double atr, const Series* macd_line,
                              const Series* signal_line) {
  const std::size_t n = bars.size();
  if (n < 50) return {"UNCERTAIN", false, "NONE"};
  const Bar& last = bars.back();
  if (atr != 0.0 && last.open && std::abs(last.close - *last.open) > 3.0 * atr) return {"EXTREME_TREND", true, "NONE"};

  double highest = -std::numeric_limits<double>::infinity();
  double lowest = std::numeric_limits<double>::infinity();
  // Covers the 48 bars from n - 49 to n - 2. The latest bar stays out because its close cannot
  // exceed its own high, and including it would rule out a breakout.
  for (std::size_t i = n - 49; i < n - 1; ++i) {
    highest = std::max(highest, bars[i].high);
    lowest = std::min(lowest, bars[i].low);
  }
  if (last.close > highest) return {"BREAKOUT", false, "UPWARD"};
  if (last.close < lowest) return {"BREAKOUT", false, "DOWNWARD"};

  if (macd_line && signal_line && adx >= 20 && macd_line->size() >= 2 && signal_line->size() >= 2) {
    const auto& m = *macd_line;
    const auto& s = *signal_line;
    const auto m_now = m[m.size() - 1], m_prev = m[m.size() - 2];
    const auto s_now = s[s.size() - 1], s_prev = s[s.size() - 2];
    // Series entries may be empty, so all four must hold a value before they are compared.
    if (m_now && m_prev && s_now && s_prev) {
      // Price is compared with the close two bars before the latest, not one. The cross itself
      // must fall between the last two entries, where an equal earlier pair still counts as not
      // yet crossed.
      const double close_before = bars[n - 3].close;
      if (*m_prev <= *s_prev && *m_now > *s_now && last.close > close_before) return {"EARLY_TREND", false, "UPWARD"};
      if (*m_prev >= *s_prev && *m_now < *s_now && last.close < close_before) return {"EARLY_TREND", false, "DOWNWARD"};
    }
  }
  // An ADX from 20 to just under 24 without a confirmed cross therefore ends as RANGING.
  if (adx >= 24) return {"TRENDING", false, "NONE"};
  return {"RANGING", false, "NONE"};
}

std::string intended_side(const Bars& bars) {
  std::vector<double> closes;
  // The window is the last 10 bars. Zero and NaN closes inside it are dropped without reaching
  // further back, and the closes on either side of a gap are compared directly.
  const std::size_t from = bars.size() > 10 ? bars.size() - 10 : 0;
  for (std::size_t i = from; i < bars.size(); ++i) {
    if (bars[i].close != 0.0 && !std::isnan(bars[i].close)) closes.push_back(bars[i].close);
  }
  if (closes.size() < 8) return "";
  int rises = 0;
  for (std::size_t i = 1; i < closes.size(); ++i) {
    if (closes[i] > closes[i - 1]) ++rises;
  }
  const int falls = static_cast<int>(closes.size()) - 1 - rises;
  // The share is taken of the closes, not of the steps between them: 10 closes need 6 of 9 steps,
  // 9 need 5 of 8, and 8 need 5 of 7. With 10 closes, 4 or 5 rises give no side.
  const int mark = static_cast<int>(std::floor(static_cast<double>(closes.size()) * 0.65));
  if (rises >= mark) return std::string(to_text(Side::buy));
  if (falls >= mark) return std::string(to_text(Side::sell));
  return "";
}

Json coerce_ema_macd_params(const Json& params) {
  // Works on a copy, so the caller's map is untouched; anything but an object is treated as an
  // empty map.
  return coerce_ema_macd_params_in_place(params.is_object() ? params : Json::object());
}


const Json& EMAMacdSignalGenerator::DEFAULT_PARAMS() {
  // Built once: every generator made starts from the same constant.
  static const Json kDefaults = Json{{"ema_short", 9},          {"ema_long", 21},       {"ema50", 50},        {"rsi_period", 14},
                                       {"macd_fast", 12},         {"macd_slow", 26},      {"atr_period", 14},   {"bb_period", 20},
                                       {"bb_std", 2.0},           {"sl_atr_mult_trend", 1.5}, {"tp_atr_mult_trend", 2.5}};
  return kDefaults;
}

EMAMacdSignalGenerator::EMAMacdSignalGenerator(const Json& params) : BaseSignalGenerator(DEFAULT_PARAMS(), params) {}

// The defaults are written out again here, so a change in `DEFAULT_PARAMS` has to be repeated by
// hand. The ranges only describe the parameters; `analyze` does not clamp to them.
Json EMAMacdSignalGenerator::get_params_schema() const {
  auto whole = [](int def, int lo, int hi) { return Json{{"type", "int"}, {"default", def}, {"range", {lo, hi}}}; };
  auto real = [](double def, double lo, double hi) {
    return Json{{"type", "float"}, {"default", def}, {"range", {lo, hi}}};
  };
  return Json{{"ema_short", whole(9, 5, 20)},       {"ema_long", whole(21, 15, 50)},
              {"ema50", whole(50, 30, 100)},        {"rsi_period", whole(14, 7, 21)},
              {"macd_fast", whole(12, 5, 20)},      {"macd_slow", whole(26, 15, 50)},
              {"atr_period", whole(14, 7, 30)},     {"sl_atr_mult_trend", real(1.5, 0.5, 3.0)},
              {"tp_atr_mult_trend", real(2.5, 1.0, 5.0)}};
}

// Too few bars and the blocked or range routes return before any indicator is computed, so those
// holds carry no indicators map, while every later payload does. Bad parameter values throw
// instead of producing a hold.
Signal EMAMacdSignalGenerator::analyze(const Bars& bars, const Json& call_params, double vol_ratio) {
  // 1-2. Parameters for this analysis; a given floor stays in force.
  const bool has_call_params = call_params.is_object() && !call_params.empty();
  Json call_coerced;
  if (has_call_params) {
    Json merged = overlay_params(params_, call_params);
    // A new floor changes `params_`, so the next analysis without call parameters no longer
    // matches `coerced_source_` and coerces again, picking the floor up.
    if (call_params.contains("atr_floor")) params_["atr_floor"] = call_params["atr_floor"];
    call_coerced = coerce_ema_macd_params_in_place(std::move(merged));
  } else if (coerced_source_.is_null() || coerced_source_ != params_) {
    // With no call parameters the merged map is the stored one.
    coerced_source_ = nullptr;
    coerced_ = coerce_ema_macd_params_in_place(params_.is_object() ? params_ : Json::object());
    coerced_source_ = params_;
  }
  const Json& p = has_call_params ? call_coerced : coerced_;

  Signal sig;
  sig.trace_id = trace_id_epoch_ms("sig_");
  sig.strategy_id = std::string(STRATEGY_ID);
  sig.timestamp = signal_timestamp(true);

  // Everything below relies on these 50 bars: `closes.back()` has an element, and the funnel
  // cannot answer UNCERTAIN.
  if (bars.size() < 50) {
    sig.payload = hold_payload("insufficient_bars");
    return sig;
  }

  // 5-7. The route the pipeline decided for this cycle.
  const std::string system_regime =
      market::normalize_regime_label(p.contains("_system_regime") ? p["_system_regime"] : Json());
  // Trimmed and in lower case, so the comparisons below can be exact.
  const std::string route_family =
      base::to_lower(base::trim(market::regime_value_text(p.value("_system_route_family", Json()))));
  if (route_family == "blocked") {
    sig.payload = hold_payload("system_route_blocked:" + system_regime,
                               Json{{"system_regime", system_regime}, {"system_route_family", route_family}});
    return sig;
  }
  // Still reports the side the recent closes point to, so the hold shows what was suppressed.
  if (route_family == "range") {
    sig.payload = hold_payload("system_regime_override:" + system_regime,
                               Json{{"system_regime", system_regime},
                                    {"system_route_family", route_family},
                                    {"suppressed", true},
                                    {"intended_side", intended_side(bars)}});
    return sig;
  }
  // Does not change the choice of mode; the factor is applied once, to the final confidence.
  const bool loosening = route_family == "range_loosening";
  const double route_modifier = loosening ? 0.6 : 1.0;

  // 8-9. Direction hint and series.
  const CounterDirection cd = CounterDirection::from_params(p);
  const std::vector<double> closes = closes_of(bars);
  // The periods read and checked in the order of the indicators they belong to.
  indicators::EmaMacdPeriods periods;
  // Reads and checks one period before the next is touched, so with several bad values the first
  // in this order is the one reported.
  auto checked = [&](const char* key, const char* what) {
    const int period = period_of(p, key);
    indicators::check_period(period, what);
    return period;
  };
  periods.ema_short = checked("ema_short", "EMA");
  periods.ema_long = checked("ema_long", "EMA");
  periods.ema_trend = checked("ema50", "EMA");
  periods.rsi = checked("rsi_period", "RSI");
  periods.macd_fast = checked("macd_fast", "EMA");
  periods.macd_slow = checked("macd_slow", "EMA");
  // ATR and ADX share one period; there is no separate parameter for ADX.
  periods.atr = periods.adx = checked("atr_period", "ATR");
  // `bb_std` was made a whole number by the coercion, so a setting of 2.5 acts as 2 here.
  const indicators::BollingerBands bb = indicators::bollinger_last(closes, period_of(p, "bb_period"), static_cast<double>(period_of(p, "bb_std")));
  // Only the ends of the series are read: the last values, the last two MACD
  // entries, the last 25 of the MACD line (divergence), the last 20 RSI and
  // last 11 ADX entries (trend stage). The tails are longer than every such
  // window, as the full series are (50 bars or more here).
  constexpr std::size_t kReadTail = 32;
  // A reader that needs more than 32 entries must have `kReadTail` raised first; the widest now is
  // the divergence check, which needs 25 for its lookback of 24.
  const indicators::EmaMacdTail tail = indicators::ema_macd_tail(bars, closes, periods, kReadTail);
  const Series& rsi_series = tail.rsi;
  const indicators::MacdSeries& m = tail.macd;
  const indicators::AdxResult& adx_result = tail.adx;

  EmaMacdReadings s;
  s.ema_short = tail.ema_short.value_or(0.0);
  s.ema_long = tail.ema_long.value_or(0.0);
  s.ema_trend = tail.ema_trend.value_or(0.0);
  s.rsi = indicators::last_or_zero(rsi_series);
  s.hist = indicators::last_or_zero(m.histogram);
  s.adx = adx_result.value;
  s.atr = tail.atr.value_or(0.0);
  s.bb_upper = indicators::last_or_zero(bb.upper);
  s.bb_lower = indicators::last_or_zero(bb.lower);
  s.close = closes.back();

  // 10-11. Regime funnel, divergence, the indicators map.
  const RegimeFunnel funnel = detect_regime_v2(bars, s.adx, s.atr, &m.macd_line, &m.signal_line);
  const indicators::MacdDivergence divergence = indicators::detect_macd_divergence(closes, m.macd_line, 24);
  s.norm = indicators::macd_norm(s.hist, s.atr);

  // The keys are distinct, so each is appended without a search.
  Json indicators = Json::object();
  // Appending skips the duplicate check, so a key put twice would appear twice in the map.
  auto& indicator_map = indicators.get_ref<Json::object_t&>();
  indicator_map.reserve(19);
  auto put = [&indicator_map](const char* key, Json value) { indicator_map.emplace_back(key, std::move(value)); };
  // Rounding is for the report only; the modes work on the unrounded readings. The key names are
  // fixed, so "ema9" holds the short EMA even when another period is set.
  put("ema9", round_n(s.ema_short, 5));
  put("ema21", round_n(s.ema_long, 5));
  put("ema50", round_n(s.ema_trend, 5));
  put("rsi14", round_n(s.rsi, 1));
  put("macd_hist", round_n(s.hist, 5));
  put("macd_norm", round_n(s.norm, 5));
  put("macd_divergence", divergence.divergence);
  put("macd_divergence_strength", divergence.strength);
  put("adx", round_n(s.adx, 1));
  put("atr14", round_n(s.atr, 5));
  put("bb_upper", round_n(s.bb_upper, 3));
  put("bb_mid", round_n(indicators::last_or_zero(bb.middle), 3));
  put("bb_lower", round_n(s.bb_lower, 3));
  put("regime", funnel.regime);
  put("system_regime", system_regime);
  put("system_route_family", route_family);
  put("route_modifier", loosening ? "range_loosening" : "");
  put("volatility_surge", funnel.volatility_surge);
  put("price_breakout", funnel.price_breakout);

  // The floor: a zero or empty value counts as 1.0.
  const Json floor_value = p.value("atr_floor", Json());
  s.atr_floor = base::json_truthy(floor_value) ? indicators::to_number(floor_value) : 1.0;
  // Catches a value that counts as truthy but converts to 0.
  if (s.atr_floor == 0.0) s.atr_floor = 1.0;
  // The analysis's effective parameters come from one look at their files
  // (one per decision cycle inside a cycle).
  const auto effective = core::cycle_param_snapshot();
  // The stop multiples further down come from this same snapshot, so one analysis does not mix two
  // states of the settings. A risk level that is not text gives no bonus.
  const Json risk_level = effective->get("risk_level", "balanced");
  s.aggressive_bonus = (risk_level.is_string() && risk_level.get<std::string>() == "aggressive") ? 0.05 : 0.0;

  // 12. The mode of the regime.
  std::optional<EntryProposal> proposal;
  // EARLY_TREND matches none of these branches and ends as a hold.
  if (funnel.regime == "EXTREME_TREND" || funnel.regime == "BREAKOUT") {
    proposal = extreme_breakout_signal(funnel.regime, s, cd);
  } else if (funnel.regime == "TRENDING") {
    proposal = trend_signal(bars, adx_result.series, rsi_series, s);
  } else if (funnel.regime == "RANGING") {
    proposal = range_signal(s);
  }

  // Also reached when a mode turned the entry down itself, for equal EMAs, a low ATR or a LATE
  // stage; the text names only the regime, not that cause.
  if (!proposal) {
    sig.payload = hold_payload("no_signal: " + funnel.regime + " regime, ADX=" + f(s.adx, 1) + ", price=" + f(s.close, 1),
                               std::move(indicators));
    return sig;
  }

  // Entry step.
  if (s.atr < s.atr_floor) {
    sig.payload = hold_payload(
        "no_signal: ATR=" + f(s.atr, 2) + "<" + base::shortest_repr(s.atr_floor) + " 波动率不足", std::move(indicators));
    return sig;
  }
  const double entry = s.close;
  const StopDistances d = stop_distances(s.atr, effective_number(*effective, "sl_atr_mult_trend", 1.5),
                                         effective_number(*effective, "tp_atr_mult_trend", 2.5), vol_ratio);
  const double sl_dist = d.sl_distance;
  const double tp_dist = d.tp_distance;
  const bool buy = proposal->side == Side::buy;
  // A buy at 2000 with ATR 3, multiples 1.5 and 2.5 and ratio 1 has distances 4.5 and 7.5, so the
  // stop is 1995.5 and the target 2007.5. A sell mirrors them to 2004.5 and 1992.5.
  const double sl = round_n(buy ? entry - sl_dist : entry + sl_dist, 3);
  const double tp = round_n(buy ? entry + tp_dist : entry - tp_dist, 3);
  // The route factor comes after the modes' own lower limits, so a loosened 0.7 becomes 0.42.
  const double confidence = std::min(proposal->confidence * route_modifier, 1.0);
  sig.payload = entry_payload(to_text(Action::open), to_text(proposal->side), confidence, proposal->reason, std::move(indicators), entry, sl, tp);
  return sig;
}

namespace ema_macd_signal {
// Names must match exactly, including case. The result keeps its concrete type, so the caller can
// reach the `analyze` overload that takes a volatility ratio.
std::unique_ptr<EMAMacdSignalGenerator> create_generator(std::string_view strategy_type, const Json& params) {
  if (strategy_type == "ema_macd" || strategy_type == "ema" || strategy_type == "default") {
    return std::make_unique<EMAMacdSignalGenerator>(params);
  }
  throw std::invalid_argument("Unknown strategy type: " + std::string(strategy_type));
}
}  // namespace ema_macd_signal

}  // namespace pelmora::strategy
