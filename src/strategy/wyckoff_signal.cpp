/*
 * Turns a series of bars into one BUY, SELL or HOLD signal by measuring a trading range and
 * testing the bars after it. The analysis first passes a row of gates (enough bars, a usable ATR,
 * a minimum ADX, the phase filter), and each of them can end the call with a HOLD that names its
 * reason. Three independent detectors then each return a candidate built from the same range and
 * ATR. The candidate with the highest confidence supplies the side, levels and reason, and its
 * confidence is weighted before it goes into the payload. The helpers index bars without checks
 * and rely on the bar-count gate having run.
 */
#include "strategy/wyckoff_signal.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "base/text.hpp"
#include "strategy/generator_support.hpp"
#include "indicators/indicator_variants.hpp"

namespace pelmora::strategy {


namespace {

constexpr std::string_view kWyckoffId = "wyckoff_v1";
// Bars after the trading range in which springs, up-thrusts and breakouts
// are looked for.
constexpr std::size_t kTestBars = 10;

// What a detector found. Without a side the confidence and the levels stay 0, which the scoring
// reads as no candidate and level_or_none as no level.
struct Candidate {
  std::optional<Side> side;  // absent: HOLD
  double confidence = 0.0;
  double entry = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  std::string reason;
};

// The phase is "none", "accumulation" or "distribution". These exact strings are compared with the
// configured filter and tested in money_flow, so a renamed phase has to change there too.
struct TradingRange {
  double high = 0.0;
  double low = 0.0;
  std::string phase = "none";
};

// Mean over the half-open range [from, to). An empty range gives 0 instead of dividing by zero,
// and callers that divide by the result add 0.0001 for the same reason.
double mean_volume(const Bars& bars, std::size_t from, std::size_t to) {
  if (to <= from) return 0.0;
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += wyckoff_volume(bars[i]);
  return sum / static_cast<double>(to - from);
}

// Range, volume change and phase over bars [from, from + lookback).
TradingRange trading_range(const Bars& bars, std::size_t from, std::size_t lookback) {
  TradingRange tr;
  const std::size_t to = from + lookback;
  // Reads bars[from] before the loop, so the window must hold at least one bar and end within the
  // series.
  tr.high = bars[from].high;
  tr.low = bars[from].low;
  for (std::size_t i = from; i < to; ++i) {
    tr.high = std::max(tr.high, bars[i].high);
    tr.low = std::min(tr.low, bars[i].low);
  }
  const double width = tr.high - tr.low;
  // With an odd lookback the second half is one bar longer: 61 bars split into 30 and 31. Means
  // are compared, not sums, so this does not skew the change.
  const std::size_t half = lookback / 2;
  const double first_half = mean_volume(bars, from, from + half);
  const double second_half = mean_volume(bars, from + half, to);
  const double volume_change = (second_half - first_half) / (first_half + 0.0001);
  // A third of the window, rounded up: 60 bars give 20, 61 give 21.
  const std::size_t tail = (lookback + 2) / 3;
  double sum = 0.0;
  for (std::size_t i = to - tail; i < to; ++i) sum += bars[i].close;
  // Where the late closes sit in the range, about 0 at the low and 1 at the high. For a range of
  // 100 to 110 a mean close of 106 gives 0.6, which is accumulation if volume rose and no phase if
  // it did not. A mean of 104 gives 0.4, which is distribution whatever the volume did.
  const double position = (sum / static_cast<double>(tail) - tr.low) / (width + 0.0001);
  if (position > 0.55 && volume_change > 0) {
    tr.phase = "accumulation";
  } else if (position < 0.45) {
    tr.phase = "distribution";
  }
  return tr;
}

// A false break of the range that closes back inside on light volume.
Candidate spring_or_upthrust(const Bars& bars, const TradingRange& tr, double atr, double vol_threshold) {
  const std::size_t n = bars.size();
  const std::size_t from = n - kTestBars;
  // This mean covers the last five bars, so the tested bar is part of its own yardstick when it is
  // one of them.
  const double light = mean_volume(bars, n - 5, n);
  Candidate c;
  // Runs from the latest bar back to `from`, so the most recent break that qualifies is taken. The
  // decrement inside the condition keeps the unsigned index from going below `from`.
  for (std::size_t j = n; j-- > from;) {
    if (!(bars[j].low < tr.low)) continue;
    // The close back inside may come on the breaking bar itself or on one of the next two.
    for (std::size_t k = j; k < std::min(j + 3, n); ++k) {
      if (!(bars[k].close > tr.low)) continue;
      // Depth of the break in ATRs. With a range low of 100, a bar low of 99 and an ATR of 2 it is
      // about 0.5: the confidence becomes 0.70 and the stop 98. Depths from 0 to 0.8 map to
      // confidences from 0.75 down to 0.67.
      const double depth = (tr.low - bars[j].low) / (atr + 0.0001);
      const double vol_ratio = wyckoff_volume(bars[j]) / (light + 0.0001);
      if (depth < 0.8 && vol_ratio < vol_threshold) {
        c.side = Side::buy;
        // The entry is the close that returned into the range, which can lie up to nine bars
        // before the latest one.
        c.entry = bars[k].close;
        c.sl = bars[j].low - 0.5 * atr;
        c.tp = tr.high + 0.5 * atr;
        c.confidence = 0.75 - depth * 0.1;
        c.reason = "Wyckoff Spring 弹簧效应 | 假跌破=" + gen::fixed(depth, 2) + "ATR | 区间下轨=" + gen::fixed(tr.low, 2);
        return c;
      }
      // Only the first close back inside is judged. If it fails the depth or volume test, the
      // search moves on to an earlier break, not to a later close.
      break;
    }
  }
  // The mirror case for the upper edge. It is reached only when no spring qualified, so a spring
  // anywhere in the test bars takes precedence over a more recent up-thrust.
  for (std::size_t j = n; j-- > from;) {
    if (!(bars[j].high > tr.high)) continue;
    for (std::size_t k = j; k < std::min(j + 3, n); ++k) {
      if (!(bars[k].close < tr.high)) continue;
      const double depth = (bars[j].high - tr.high) / (atr + 0.0001);
      const double vol_ratio = wyckoff_volume(bars[j]) / (light + 0.0001);
      if (depth < 0.8 && vol_ratio < vol_threshold) {
        c.side = Side::sell;
        c.entry = bars[k].close;
        c.sl = bars[j].high + 0.5 * atr;
        c.tp = tr.low - 0.5 * atr;
        c.confidence = 0.75 - depth * 0.1;
        c.reason = "Wyckoff Up-Thrust 假突破 | 假突破=" + gen::fixed(depth, 2) + "ATR | 区间上轨=" + gen::fixed(tr.high, 2);
        return c;
      }
      break;
    }
  }
  // This text reaches the user on a HOLD, since analyze falls back to this detector's candidate
  // when none has a side.
  c.reason = "无弹簧/假突破结构";
  return c;
}

// A close breaking out of the range on rising volume. The latest volume is
// compared with the mean of the 20 bars before it (of all earlier bars when
// there are fewer).
Candidate strength_or_weakness(const Bars& bars, const TradingRange& tr, double atr, double vol_threshold) {
  const std::size_t n = bars.size();
  Candidate c;
  if (n < 2) return c;
  const double before = mean_volume(bars, n >= 21 ? n - 21 : 0, n - 1);
  const double vol_ratio = wyckoff_volume(bars[n - 1]) / (before + 0.0001);
  const double close = bars[n - 1].close, prev = bars[n - 2].close;
  const std::string range_text = gen::fixed(tr.low, 2) + "~" + gen::fixed(tr.high, 2);
  // A volume ratio of 1.5 gives 0.77, and the cap of 0.88 is reached at 2.6. The value is used
  // only if one of the branches below sets a side.
  const double confidence = std::min(0.72 + (vol_ratio - 1.0) * 0.1, 0.88);
  // The previous close must still be within the edge, so only the bar that crosses it signals and
  // later closes outside do not repeat it. With a high of 110 and an ATR of 2 the stop is 109 and
  // the target 113.236.
  if (close > tr.high && prev <= tr.high && vol_ratio > vol_threshold) {
    c.side = Side::buy;
    c.entry = close;
    c.sl = tr.high - 0.5 * atr;
    c.tp = tr.high + 1.618 * atr;
    c.confidence = confidence;
    c.reason = "Wyckoff SOS 强势信号 | 向上突破区间 | 区间=" + range_text + " | 成交量×" + gen::fixed(vol_ratio, 1);
  } else if (close < tr.low && prev >= tr.low && vol_ratio > vol_threshold) {
    c.side = Side::sell;
    c.entry = close;
    c.sl = tr.low + 0.5 * atr;
    c.tp = tr.low - 1.618 * atr;
    c.confidence = confidence;
    c.reason = "Wyckoff SOW 弲势信号 | 向下突破区间 | 区间=" + range_text + " | 成交量×" + gen::fixed(vol_ratio, 1);
  }
  return c;
}

// Needs an extreme MFI and the matching phase together. The confidence is scaled from the fixed
// marks 20 and 80, not from the configured limits: an MFI of 10 gives 0.725 and an MFI of 0 gives
// 0.80.
Candidate money_flow(const Bars& bars, const TradingRange& tr, double atr, double mfi, const Json& p) {
  Candidate c;
  const double close = bars.back().close;
  if (mfi < gen::num_param(p, "wyckoff_mfi_oversold") && tr.phase == "accumulation") {
    c.side = Side::buy;
    c.entry = close;
    c.sl = tr.low - 0.5 * atr;
    c.tp = tr.high + 0.618 * atr;
    c.confidence = 0.65 + (20.0 - mfi) / 20.0 * 0.15;
    c.reason = "MFI超卖=" + gen::fixed(mfi, 0) + " | 吸筹区间 | 低吸机会";
  } else if (mfi > gen::num_param(p, "wyckoff_mfi_overbought") && tr.phase == "distribution") {
    c.side = Side::sell;
    c.entry = close;
    c.sl = tr.high + 0.5 * atr;
    c.tp = tr.low - 0.618 * atr;
    c.confidence = 0.65 + (mfi - 80.0) / 20.0 * 0.15;
    c.reason = "MFI超买=" + gen::fixed(mfi, 0) + " | 派发区间 | 高空机会";
  }
  return c;
}

// Zero is the default of an unset Candidate level and becomes an absent value in the payload.
std::optional<double> level_or_none(double v) {
  if (v == 0.0) return std::nullopt;
  return gen::rnd(v, 2);
}

}  // namespace

const Json& WyckoffSignalGenerator::default_params() {
  // Built once: every generator made starts from the same constant.
  static const Json kDefaults = Json{{"wyckoff_lookback", 60},          {"wyckoff_vol_threshold", 1.0},
                                       {"wyckoff_adx_min", 20},           {"wyckoff_mfi_oversold", 20},
                                       {"wyckoff_mfi_overbought", 80},    {"wyckoff_confidence_weight", 0.78},
                                       {"wyckoff_phase_filter", "all"}};
  return kDefaults;
}

// default_params() is static, so it can be called here before the base object exists.
WyckoffSignalGenerator::WyckoffSignalGenerator(const Json& params) : BaseSignalGenerator(default_params(), params) {}

// The defaults are written out again here and must be kept equal to those in default_params().
Json WyckoffSignalGenerator::get_params_schema() const {
  return Json{
      {"wyckoff_lookback", {{"type", "int"}, {"default", 60}, {"range", {30, 120}}}},
      {"wyckoff_vol_threshold", {{"type", "float"}, {"default", 1.0}, {"range", {0.5, 2.0}}}},
      {"wyckoff_adx_min", {{"type", "int"}, {"default", 20}, {"range", {15, 30}}}},
      {"wyckoff_mfi_oversold", {{"type", "int"}, {"default", 20}, {"range", {10, 30}}}},
      {"wyckoff_mfi_overbought", {{"type", "int"}, {"default", 80}, {"range", {70, 90}}}},
      {"wyckoff_confidence_weight", {{"type", "float"}, {"default", 0.78}, {"range", {0.5, 1.0}}}},
      {"wyckoff_phase_filter", {{"type", "str"}, {"default", "all"}, {"options", {"all", "accumulation", "distribution"}}}},
  };
}

Signal WyckoffSignalGenerator::analyze(const Bars& bars, const Json& params) {
  // The call's parameters are most often those the generator was made
  // with: the stored map is then read as it is.
  Json overlaid;
  // `p` may refer to `overlaid`, which therefore has to live as long as `p` is read.
  const Json& p = overlaid_params(params_, params, overlaid);
  // Read from this call's parameters alone, not from the overlaid map.
  const CounterDirection counter = CounterDirection::from_params(params);
  const std::string trace = trace_id_random("", 8);
  auto signal = [&](Json payload) { return gen::make_signal(trace, kWyckoffId, false, std::move(payload)); };
  auto hold = [&](std::string_view reason, Json indicators = Json::object()) {
    return signal(full_payload(to_text(Action::hold), std::nullopt, 0.0, reason, std::move(indicators), std::nullopt, std::nullopt,
                               std::nullopt));
  };

  const std::size_t lookback = gen::count_param(p, "wyckoff_lookback");
  const std::size_t n = bars.size();
  // With the default lookback this asks for 70 bars. It also keeps the unsigned subtraction n -
  // kTestBars - lookback below from wrapping around.
  if (n < lookback + kTestBars) {
    return hold("bars不足（需要" + std::to_string(lookback + kTestBars) + "根以上）");
  }

  const double atr = atr_simple_mean(bars, 14);
  const double adx = wyckoff_adx(bars);
  const double mfi = wyckoff_mfi(bars);
  const indicators::WyckoffVolumeProfile volume = wyckoff_volume_profile(bars);
  const indicators::WyckoffSupplyDemand supply = wyckoff_supply_demand(bars);
  // Written as a negation so that a NaN is caught as well as zero and negative values.
  if (!(atr > 0)) return hold("ATR计算异常");

  if (adx < gen::num_param(p, "wyckoff_adx_min")) {
    return hold("ADX=" + gen::fixed(adx, 1) + "<" + gen::as_configured(p, "wyckoff_adx_min") + "（趋势极弲，Wyckoff信号不可靠）",
                Json{{"adx", gen::rnd(adx, 2)}, {"mfi", gen::rnd(mfi, 1)}, {"vol_ratio", gen::rnd(volume.ratio, 2)}});
  }

  // The last ten bars are left out so that a break cannot widen the range it is tested against.
  // With 100 bars and a lookback of 60 the range covers bars 30 to 89 and the tests cover 90 to
  // 99.
  const TradingRange tr = trading_range(bars, n - kTestBars - lookback, lookback);
  const Json& filter_value = p.contains("wyckoff_phase_filter") ? p.at("wyckoff_phase_filter") : Json("all");
  const std::string filter = filter_value.is_string() ? filter_value.get<std::string>() : base::py_str(filter_value);
  // A filter naming one phase also holds back ranges whose phase is "none".
  if (filter != "all" && filter != tr.phase) {
    // Rounded as in the full indicator map below.
    return hold("Wyckoff阶段=" + tr.phase + "（过滤器: " + filter + "）",
                Json{{"phase", tr.phase},
                     {"adx", gen::rnd(adx, 2)},
                     {"tr_high", gen::rnd(tr.high, 2)},
                     {"tr_low", gen::rnd(tr.low, 2)},
                     {"mfi", gen::rnd(mfi, 1)},
                     {"vol_ratio", gen::rnd(volume.ratio, 2)}});
  }

  // The volume tests of the spring, up-thrust and breakout detectors follow
  // `wyckoff_vol_threshold` (default 1.0): light volume is below it, rising
  // volume above it.
  const double vol_threshold = gen::num_param(p, "wyckoff_vol_threshold");
  const Candidate candidates[] = {spring_or_upthrust(bars, tr, atr, vol_threshold),
                                  strength_or_weakness(bars, tr, atr, vol_threshold),
                                  money_flow(bars, tr, atr, mfi, p)};
  auto score = [](const Candidate& c) { return c.side ? c.confidence : 0.0; };
  const Candidate* best = &candidates[0];
  // The comparison is strict, so on equal scores the earlier detector in the array wins, and a
  // candidate without a side never displaces the first one.
  for (const Candidate& c : candidates) {
    if (score(c) > score(*best)) best = &c;
  }

  // A spring of confidence 0.75 becomes 0.585 with the default weight. The counter-direction
  // adjustment works on this weighted value and needs a side, so a HOLD skips it.
  double confidence = score(*best) * gen::num_param(p, "wyckoff_confidence_weight");
  const bool entry = best->side.has_value();
  if (entry) confidence = counter.apply(*best->side, confidence);

  // The keys are distinct, so each is appended without a search.
  Json indicators = Json::object();
  auto& indicator_map = indicators.get_ref<Json::object_t&>();
  // Room for the eleven entries put below. Since put does not look for an existing key, a repeated
  // one would be stored twice.
  indicator_map.reserve(11);
  auto put = [&indicator_map](const char* key, Json value) { indicator_map.emplace_back(key, std::move(value)); };
  put("wyckoff_phase", tr.phase);
  put("tr_high", gen::rnd(tr.high, 2));
  put("tr_low", gen::rnd(tr.low, 2));
  put("tr_range_atr", gen::rnd((tr.high - tr.low) / (atr + 0.0001), 2));
  put("mfi", gen::rnd(mfi, 1));
  put("vol_ratio", gen::rnd(volume.ratio, 2));
  put("vol_trend", gen::rnd(volume.trend, 3));
  put("supply_demand_ratio", gen::rnd(supply.ratio, 3));
  put("cum_delta_pct", gen::rnd(supply.percentage, 4));
  put("adx", gen::rnd(adx, 2));
  put("atr", gen::rnd(atr, 2));
  // The payload names the side as its action (BUY, SELL), else HOLD.
  const std::string action(entry ? to_text(*best->side) : to_text(Action::hold));
  return signal(full_payload(action, entry ? std::optional<std::string>(action) : std::nullopt,
                             gen::rnd(confidence, 4), best->reason, std::move(indicators), level_or_none(best->entry),
                             level_or_none(best->sl), level_or_none(best->tp)));
}

std::unique_ptr<WyckoffSignalGenerator> wyckoff_signal::create_generator(std::string_view strategy_type,
                                                                         const Json& params) {
  if (strategy_type == "wyckoff" || strategy_type == "wyck") return std::make_unique<WyckoffSignalGenerator>(params);
  throw std::invalid_argument("Unknown Wyckoff strategy: " + std::string(strategy_type));
}

}  // namespace pelmora::strategy
