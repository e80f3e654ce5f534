/*
 * Folds loosely typed maps into one market record, with small readers turning absent or mistyped
 * entries into defaults so the later steps can work on plain values. A resolve call settles the
 * labels, session, momentum and ATR ratio first, then picks a regime, advances the loosening state
 * and lets that state override the regime before the route is chosen. The loosening state is the
 * one thing that outlives a call; it sits behind a mutex, and the resolver works on a copy taken
 * under the same lock. The order matters: the route depends on the regime, bucket, ratio and
 * loosening reading all being final.
 */
#include "market/market_context.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "indicators/bar.hpp"

namespace pelmora::market {

namespace {

// Indexed by the numeric value of RegimeSource, so the order here must follow the enum; inserting
// an enumerator in one place alone would shift the texts after it.
constexpr std::array<std::string_view, 9> kRegimeSourceTexts{
    "4d",           "4d_low_conf",  "session_defensive", "interpreter_defensive", "interpreter",
    "fallback",     "loosening_l2", "loosening_l3",      "loosening_l4"};

// Level 4 holds this long; two level-3 triggers this close together reach it.
constexpr double kLooseningWindowS = 1800.0;

// Guards g_loosening; advancing, copying and resetting the state all take it.
std::mutex g_loosening_mu;
LooseningState g_loosening;

// ---- reading the maps -----------------------------------------------------

const Json& context_entry(const Json& map, std::string_view key) {
  // Static because a reference to it is returned; a local null would dangle. When the key is
  // found, the reference points into the caller's map, which must therefore outlive it.
  static const Json absent;
  if (!map.is_object()) return absent;
  const auto it = map.find(key);
  return it == map.end() ? absent : *it;
}

// Tells a key holding null from a missing key. Callers use it where a present but empty entry must
// win over the fallback source.
bool context_has(const Json& map, std::string_view key) { return map.is_object() && map.contains(key); }

// The entry when it is a map, else an empty map.
const Json& context_map(const Json& map, std::string_view key) {
  static const Json empty = Json::object();
  const Json& v = context_entry(map, key);
  return v.is_object() ? v : empty;
}

// A value as text, trimmed; null, false, 0 and empty values give "".
std::string context_text(const Json& value) { return base::trim(regime_value_text(value)); }

std::string context_upper(const Json& value) { return base::to_upper(context_text(value)); }

// A finite JSON number, else the fallback (texts and booleans are mistyped).
double context_number(const Json& value, double fallback = 0.0) {
  if (!value.is_number()) return fallback;
  const double x = value.get<double>();
  return std::isfinite(x) ? x : fallback;
}

long long context_whole(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  const double x = context_number(value);
  // The bound stays below the long long maximum of about 9.22e18, since casting a larger double is
  // undefined. Fractions are cut toward zero, so 2.9 gives 2.
  return std::fabs(x) < 9.0e18 ? static_cast<long long>(x) : 0;
}

// A `loosening` that says yes as a boolean or a non-zero number.
bool context_loosening_flag(const Json& map) {
  const Json& v = context_entry(map, "loosening");
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return context_number(v) != 0.0;
  return false;
}

// BULLISH or BEARISH as written; anything else (none included) NEUTRAL.
MarketDirection context_side_direction(const Json& value) {
  const auto d = market_direction_from_text(context_text(value));
  if (d == MarketDirection::bullish || d == MarketDirection::bearish) return *d;
  return MarketDirection::neutral;
}

// These labels act twice in the resolver: one from the interpreter can replace a low-confidence
// trend, and one from either source stops loosening from changing the regime.
bool is_garbage_label(std::string_view label) {
  return label == kExtreme || label == kFakeTrend || label == kVolatilitySpike;
}

// ---- momentum -------------------------------------------------------------

struct MomentumBar {
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
};

MomentumReading context_momentum(const Json& snapshot) {
  MomentumReading out;
  std::string tf = context_text(context_entry(snapshot, "timeframe"));
  if (tf.empty()) tf = context_text(context_entry(context_map(snapshot, "ai_trade_plan"), "timeframe"));
  if (tf.empty()) tf = context_text(context_entry(context_map(snapshot, "market"), "timeframe"));
  // Set before the bar checks, so that an early return still carries the timeframe, which the
  // resolver reads even when there is no momentum.
  out.timeframe = base::to_upper(tf);

  const Json& raw = context_entry(snapshot, "bars");
  // Ten bars guarantee at least nine true ranges below, so the division by n - 1 cannot hit zero.
  if (!raw.is_array() || raw.size() < 10) return out;
  std::vector<MomentumBar> bars;
  bars.reserve(raw.size());
  try {
    for (const auto& b : raw) {
      if (!b.is_object()) return out;
      MomentumBar m;
      m.close = indicators::to_number(context_entry(b, "close"));
      const Json& high = context_entry(b, "high");
      const Json& low = context_entry(b, "low");
      // A bar with only a close gets a zero high-low range, yet still adds its gap from the
      // previous close to the true range.
      m.high = high.is_null() ? m.close : indicators::to_number(high);
      m.low = low.is_null() ? m.close : indicators::to_number(low);
      bars.push_back(m);
    }
  } catch (const std::invalid_argument&) {
    // A close that is not a number: no reading, as documented; the cycle goes on.
    base::log_warning_once("[market_context] a bar price is not a number; no momentum reading");
    return out;
  }
  const Json& first_time = context_entry(raw.front(), "time");
  const Json& last_time = context_entry(raw.back(), "time");
  // The maths below needs oldest first. Only the first and last times are compared, so bars
  // without numeric times are taken as already in that order.
  if (first_time.is_number() && last_time.is_number() && first_time.get<double>() > last_time.get<double>())
    std::reverse(bars.begin(), bars.end());

  const std::size_t count = bars.size();
  const std::size_t n = std::min<std::size_t>(count, 20);
  double tr_sum = 0.0;
  // Each true range needs the close before it, so n bars give n - 1 ranges: with 50 bars, n is 20
  // and i runs from 31 to 49, which is 19 ranges.
  for (std::size_t i = count - n + 1; i < count; ++i) {
    const MomentumBar& b = bars[i];
    const double pc = bars[i - 1].close;
    tr_sum += std::max({b.high - b.low, std::abs(b.high - pc), std::abs(b.low - pc)});
  }
  const double atr = tr_sum / static_cast<double>(n - 1);
  // Flat bars give an ATR of 0, which would be divided by below. The negated test also turns away
  // NaN. The reading then keeps a bar_count of 0.
  if (!(atr > 0.0)) return out;

  // Close change over k bars in ATR units. It needs k + 1 bars, so with exactly 10 bars the 10-bar
  // term counts as 0.
  auto change = [&](std::size_t k) {
    return count > k ? (bars[count - 1].close - bars[count - 1 - k].close) / atr : 0.0;
  };
  const double m3 = change(3);
  // Changes of 0.4, 0.2 and -0.5 ATR over 3, 5 and 10 bars give 0.2 + 0.06 - 0.1 = 0.16, which is
  // above 0.1 and so bullish.
  const double weighted = 0.5 * m3 + 0.3 * change(5) + 0.2 * change(10);
  out.atr = base::round_half_even(atr, 6);
  out.m3_atr = base::round_half_even(m3, 4);
  out.weighted_atr = base::round_half_even(weighted, 4);
  // Compares the unrounded value, and strictly, so exactly 0.1 or -0.1 is neutral.
  out.momentum_direction =
      weighted > 0.1 ? MarketDirection::bullish : (weighted < -0.1 ? MarketDirection::bearish : MarketDirection::neutral);
  out.bar_count = static_cast<int>(count);
  return out;
}

// ---- the loosening state machine ------------------------------------------

void loosening_level3_trigger(LooseningState& s, double now) {
  int count = s.level3_trigger_count_30m;
  // The gap is measured from the latest trigger, not the first. Triggers at 0 s and 1500 s count
  // as two and hold level 4 until 3300 s; with the second at 1900 s the count restarts at 1 and
  // the level stays 3.
  if (now - s.level3_last_trigger_ts > kLooseningWindowS) count = 0;
  ++count;
  s.level = 3;
  s.level3_last_trigger_ts = now;
  s.level3_trigger_count_30m = count;
  if (count >= 2) {
    s.level = 4;
    s.level4_active_until_ts = now + kLooseningWindowS;
  }
}

void loosening_advance(LooseningState& s, const Json& m1, const Json& intents, double now) {
  // While level 4 holds, the inputs are ignored and the direction stays frozen. On expiry the
  // trigger history is wiped too, and this call's inputs are not graded; the next call starts from
  // level 0.
  if (s.level == 4) {
    if (now < s.level4_active_until_ts) {
      s.last_update_ts = now;
      return;
    }
    s = LooseningState{};
    s.last_update_ts = now;
    return;
  }

  const bool m1_active = context_loosening_flag(m1);
  const MarketDirection m1_dir = context_side_direction(context_entry(m1, "direction"));
  std::vector<std::string> families;
  int buys = 0;
  int sells = 0;
  if (intents.is_array()) {
    for (const auto& intent : intents) {
      if (!intent.is_object()) continue;
      const std::string family = context_text(context_entry(intent, "strategy_family"));
      // Repeated families count once, because the rules below grade by distinct families. An
      // intent without a family still votes on the side.
      if (!family.empty() && std::find(families.begin(), families.end(), family) == families.end())
        families.push_back(family);
      const auto side = side_from_text(context_upper(context_entry(intent, "intended_side")));
      if (side == Side::buy) ++buys;
      else if (side == Side::sell) ++sells;
    }
  }
  // Majority of intents, not of families: two buys against one sell is bullish. On a tie an active
  // M1 reading decides, so a tie cannot count as a disagreement with M1.
  MarketDirection intents_dir = MarketDirection::neutral;
  if (buys > sells) intents_dir = MarketDirection::bullish;
  else if (sells > buys) intents_dir = MarketDirection::bearish;
  else if (m1_active) intents_dir = m1_dir;

  const std::size_t nf = families.size();
  const auto neutral = MarketDirection::neutral;
  // Rules 3 to 8 share what they keep: the families, the time, the level-3
  // history; the level-4 hold is cleared unless rule 6 reaches it.
  auto settle = [&](int level, MarketDirection direction) {
    s.level = level;
    s.direction = direction;
    s.strategy_families_seen = families;
    s.last_update_ts = now;
    s.level4_active_until_ts = 0.0;
  };
  // The level is graded afresh from this call's inputs rather than stepped down: level 3 drops
  // straight to 0 once both inputs go quiet. The level-3 time and count survive the drop, so a
  // return within the window can still reach level 4.
  if (nf == 0 && !m1_active) {
    settle(0, neutral);
  } else if (nf == 1 && !m1_active) {
    settle(1, intents_dir);
  } else if (m1_active && nf >= 1 && intents_dir != neutral && m1_dir != neutral && intents_dir != m1_dir) {
    settle(1, neutral);  // momentum and the suppressed intents disagree
  } else if (m1_active && nf >= 1 && m1_dir != neutral) {
    settle(2, intents_dir != neutral ? intents_dir : m1_dir);
    // Must follow settle, which writes level 2 and clears the hold; the trigger then raises the
    // level to 3 or 4.
    if (nf >= 2) loosening_level3_trigger(s, now);
  } else if (m1_active && nf == 0) {
    // The M1 direction may be neutral here. Level 2 then produces no loosening reading in the
    // resolver, so the regime is left alone.
    settle(2, m1_dir);
  } else if (nf >= 2 && !m1_active) {
    settle(1, intents_dir);
  } else {
    // The previous level, direction and families stand, so an earlier level 3 persists through
    // such calls.
    s.last_update_ts = now;  // M1 active without a direction: nothing to add
  }
}

}  // namespace

std::string_view to_text(RegimeSource source) { return kRegimeSourceTexts[static_cast<std::size_t>(source)]; }

Json LooseningState::to_json() const {
  return Json{{"level", level},
              {"direction", market::to_text(direction)},
              {"strategy_families_seen", strategy_families_seen},
              {"level3_last_trigger_ts", level3_last_trigger_ts},
              {"level3_trigger_count_30m", level3_trigger_count_30m},
              {"level4_active_until_ts", level4_active_until_ts},
              {"last_update_ts", last_update_ts}};
}

Json MomentumReading::to_json() const {
  return Json{{"atr", atr},
              {"m3_atr", m3_atr},
              {"weighted_atr", weighted_atr},
              {"momentum_direction", market::to_text(momentum_direction)},
              {"bar_count", bar_count},
              {"timeframe", timeframe}};
}

Json UnifiedMarketContext::to_json() const {
  Json j = Json::object();
  j["regime"] = regime;
  j["selection_regime"] = regime;
  j["regime_source"] = market::to_text(regime_source);
  j["regime_confidence"] = regime_confidence;
  j["effective_regime_confidence"] = effective_regime_confidence;
  j["regime_4d"] = regime_4d;
  j["interpreter_regime"] = interpreter_regime;
  j["regime_subtype"] = regime_subtype;
  j["regime_family"] = regime_family;
  j["route_family"] = route_family;
  j["session_mode"] = session_mode;
  j["session_bucket"] = session_bucket;
  j["timeframe"] = timeframe;
  j["atr_ratio"] = atr_ratio;
  j["macro_authority"] = macro_authority;
  j["effective_macro_direction"] = effective_macro_direction;
  j["binding_direction"] = binding_direction;
  j["execution_advice"] = execution_advice;
  j["counter_trend_risk"] = counter_trend_risk;
  j["structural_side"] = structural_side;
  j["momentum"] = momentum.to_json();
  j["regime_flags"] = regime_flags;
  j["transition_count"] = transition_count;
  j["regime_change_count"] = regime_change_count;
  j["force_reclassify"] = force_reclassify;
  j["loosening_level"] = loosening_level;
  j["loosening_direction"] = market::to_text(loosening_direction);
  return j;
}

UnifiedMarketContext resolve_unified_market_context(const Json& agent_context, const Json& engine_request,
                                                    const Json& mt5_snapshot) {
  UnifiedMarketContext ctx;
  const Json& rc = context_map(agent_context, "regime_classification");
  const Json& interp = context_map(agent_context, "interpreter");
  const Json& macro = context_map(agent_context, "macro");
  const Json& plan = context_map(engine_request, "ai_trade_plan");

  // 1. The opinions.
  auto classified = [&](std::string_view key, std::string_view flat_key) -> const Json& {
    // The nested entry wins whenever its key exists, even when it holds null; the flat key is read
    // only if the nested one is missing.
    return context_has(rc, key) ? context_entry(rc, key) : context_entry(agent_context, flat_key);
  };
  const std::string label_4d = normalize_regime_label(classified("regime", "regime"));
  const double confidence_4d = context_number(classified("confidence", "regime_confidence"));

  // Kept beside the normalised label because step 4 must know whether any text was given at all.
  // The interpreter's own fields come before the plan's.
  std::string interpreter_raw;
  for (const Json* v : {&context_entry(interp, "market_structure"), &context_entry(interp, "market_regime"),
                        &context_entry(plan, "regime"), &context_entry(plan, "mode")}) {
    interpreter_raw = context_text(*v);
    if (!interpreter_raw.empty()) break;
  }
  const std::string interpreter_label = normalize_regime_label(interpreter_raw);
  std::string subtype_raw = context_text(context_entry(interp, "regime_subtype"));
  if (subtype_raw.empty()) subtype_raw = context_text(context_entry(plan, "regime_subtype"));
  const std::string subtype = normalize_regime_label(subtype_raw);

  // 2. Session.
  std::string session_mode = context_upper(context_entry(context_map(agent_context, "session_profile"), "mode"));
  if (session_mode.empty())
    session_mode = context_upper(context_entry(context_map(agent_context, "_session_info"), "session_mode"));
  if (session_mode.empty()) session_mode = std::string(kSessionNormal);
  std::string bucket = normalize_session_bucket(session_mode);
  // The subtype refines the bucket only when the session itself says nothing specific, and only
  // with one of four named sessions. session_mode keeps its original text.
  if (bucket == kSessionNormal) {
    const std::string subtype_bucket = normalize_session_bucket(subtype);
    if (subtype_bucket == kSessionAsia || subtype_bucket == kSessionLondon || subtype_bucket == kSessionOverlap ||
        subtype_bucket == kSessionNewYork)
      bucket = subtype_bucket;
  }

  // 3. ATR ratio, from the classifier or else the snapshot's momentum ATR.
  const MomentumReading momentum = context_momentum(mt5_snapshot);
  double atr_ratio = context_number(context_entry(rc, "atr_ratio"));
  if (atr_ratio <= 0.0) {
    // Clears a negative ratio, so the record carries 0 when nothing can be derived.
    atr_ratio = 0.0;
    const Json& bars = context_entry(mt5_snapshot, "bars");
    if (momentum.atr > 0.0 && bars.is_array() && !bars.empty()) {
      const double last_close = context_number(context_entry(bars.back(), "close"));
      if (last_close > 0.0) atr_ratio = momentum.atr / last_close;
    }
  }

  // 4. Selection regime and source.
  std::string selection = label_4d;
  // Stands when the classifier's label has no known family and there is no interpreter text; the
  // selection then stays that label.
  RegimeSource source = RegimeSource::fallback;
  const std::string family_4d = regime_family(label_4d);
  if (family_4d == "defensive" || family_4d == "range") {
    source = RegimeSource::four_d;
  } else if (family_4d == "trend") {
    // A trend must earn its place with 0.6 or more. At 0.55 the Asia bucket turns it into a
    // transition; elsewhere a garbage interpreter label replaces it, and failing both the trend
    // stays, marked as low confidence.
    if (confidence_4d >= 0.6) {
      source = RegimeSource::four_d;
    } else if (bucket == kSessionAsia) {
      selection = std::string(kTransition);
      source = RegimeSource::session_defensive;
    } else if (is_garbage_label(interpreter_label)) {
      selection = interpreter_label;
      source = RegimeSource::interpreter_defensive;
    } else {
      source = RegimeSource::four_d_low_conf;
    }
  } else if (!interpreter_raw.empty()) {
    selection = interpreter_label;
    source = RegimeSource::interpreter;
  }

  // 5. The loosening state, advanced once per call.
  LooseningState state;
  {
    // Advance and copy share one lock, so a concurrent call cannot change the state in between.
    // Each resolve counts as a cycle: two calls with the same level-3 inputs in quick succession
    // would already reach level 4.
    std::lock_guard lk(g_loosening_mu);
    loosening_advance(g_loosening, context_entry(agent_context, "m1_loosening"),
                      context_entry(agent_context, "suppressed_strategy_intents"), base::now_epoch());
    state = g_loosening;
  }

  // 6. Loosening, unless a garbage label blocks it.
  const bool blocked = is_garbage_label(selection) || is_garbage_label(interpreter_label);
  // Saved before loosening rewrites the selection, as the range tests below ask about the original
  // regime.
  const std::string base_regime = selection;
  double effective_confidence = confidence_4d;
  Json reading;  // null: no loosening reading
  // A block drops only the effect on regime, confidence and route. The state has already advanced,
  // and its level and direction still go into the record.
  if (!blocked) {
    if (state.level >= 2 && state.direction != MarketDirection::neutral) {
      reading = Json{{"loosening", true},
                     {"direction", market::to_text(state.direction)},
                     {"confidence", state.level == 2 ? 0.55 : 0.65}};
    }
    if (state.level == 4) {
      selection = std::string(kWeakTrend);
      source = RegimeSource::loosening_l4;
      effective_confidence = 0.7;
      // Level 4 has replaced the regime outright, even a range, so the route is resolved as for a
      // plain weak trend with no loosening reading.
      reading = nullptr;
    } else if ((state.level == 2 || state.level == 3) && !reading.is_null()) {
      source = state.level == 2 ? RegimeSource::loosening_l2 : RegimeSource::loosening_l3;
      effective_confidence = state.level == 2 ? 0.52 : 0.6;
      // A range keeps its label and gets its loosening through the route in step 7; other regimes
      // become a weak trend. The source and the confidence of 0.52 or 0.6 change in both cases.
      if (!is_range_regime(base_regime)) selection = std::string(kWeakTrend);
    }
  }

  // 7. Route family; an active loosening of a range overrides the ATR floor.
  std::string route = resolve_route_family(selection, subtype, bucket, atr_ratio, reading);
  // A blocked route stays blocked; loosening cannot reopen it.
  if (route != kRouteBlocked && !reading.is_null() && (state.level == 2 || state.level == 3) &&
      is_range_regime(base_regime))
    route = std::string(kRouteRangeLoosening);

  // 8. The record.
  ctx.regime = selection;
  ctx.regime_source = source;
  ctx.regime_confidence = base::round_half_even(confidence_4d, 4);
  ctx.effective_regime_confidence = base::round_half_even(effective_confidence, 4);
  ctx.regime_4d = label_4d;
  ctx.interpreter_regime = interpreter_label;
  ctx.regime_subtype = subtype;
  ctx.regime_family = regime_family(selection);
  ctx.route_family = route;
  ctx.session_mode = session_mode;
  ctx.session_bucket = bucket;

  std::string timeframe = momentum.timeframe;
  if (timeframe.empty()) timeframe = context_text(context_entry(engine_request, "timeframe"));
  if (timeframe.empty()) timeframe = context_text(context_entry(engine_request, "interval"));
  if (timeframe.empty()) timeframe = context_text(context_entry(plan, "timeframe"));
  ctx.timeframe = base::to_upper(timeframe);
  ctx.atr_ratio = base::round_half_even(atr_ratio, 6);

  ctx.macro_authority = context_upper(context_entry(macro, "macro_authority"));
  if (ctx.macro_authority.empty()) ctx.macro_authority = "DISABLED";
  // Chosen by key, not by value: an effective_direction that is present but empty gives NEUTRAL
  // instead of falling through to direction.
  const Json& effective_raw =
      context_has(macro, "effective_direction") ? context_entry(macro, "effective_direction") : context_entry(macro, "direction");
  ctx.effective_macro_direction = context_upper(effective_raw);
  if (ctx.effective_macro_direction.empty()) ctx.effective_macro_direction = "NEUTRAL";
  // Prefers direction to the effective one, so the two can differ: with effective_direction
  // NEUTRAL and direction BULLISH and no binding_direction, the binding side is BULLISH.
  if (context_has(macro, "binding_direction")) ctx.binding_direction = context_upper(context_entry(macro, "binding_direction"));
  else if (context_has(macro, "direction")) ctx.binding_direction = context_upper(context_entry(macro, "direction"));
  else ctx.binding_direction = ctx.effective_macro_direction;
  if (ctx.binding_direction.empty()) ctx.binding_direction = "NEUTRAL";

  ctx.execution_advice = context_upper(context_entry(interp, "execution_advice"));
  if (ctx.execution_advice.empty()) ctx.execution_advice = "ALLOW_FOLLOW";
  ctx.counter_trend_risk = context_upper(context_entry(interp, "counter_trend_risk"));
  if (ctx.counter_trend_risk.empty()) ctx.counter_trend_risk = "LOW";
  ctx.structural_side = context_upper(context_entry(interp, "structural_side"));

  ctx.momentum = momentum;
  const Json& flags = context_entry(rc, "flags");
  ctx.regime_flags = flags.is_array() ? flags : Json::array();
  ctx.transition_count = context_whole(classified("transition_count", "_transition_count"));
  ctx.regime_change_count = context_whole(classified("change_count", "_regime_change_count"));
  // Taken from the state alone, so reclassification is requested at level 3 or 4 even when a
  // garbage label blocked the loosening.
  ctx.force_reclassify = state.level >= 3;
  ctx.loosening_level = state.level;
  ctx.loosening_direction = state.direction;
  return ctx;
}

LooseningState get_loosening_state() {
  std::lock_guard lk(g_loosening_mu);
  return g_loosening;
}

void reset_loosening_state() {
  // Resetting also ends a running level-4 hold and forgets earlier level-3 triggers, so two new
  // ones are needed to reach level 4 again.
  std::lock_guard lk(g_loosening_mu);
  g_loosening = LooseningState{};
}

}  // namespace pelmora::market
