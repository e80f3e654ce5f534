/*
 * Works out how long to hold off after a close, from a state map that is read afresh on each call.
 * The cooldown starts from a base length, which is scaled by regime, adjusted for the last result,
 * multiplied and extended by the profit-sense profile, then floored and capped before the time
 * already elapsed is subtracted. The same-side veto is a separate check that tries the strategy's
 * own lock first and a general one second. Fields are read so that absent or unreadable numbers
 * become 0, which the rules take as no loss or no close.
 */
#include "risk/runtime_trade_guard.hpp"

#include <algorithm>
#include <cmath>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::risk {

namespace {

double rtg_number(const Json* value) {
  if (base::json_blank(value)) return 0.0;
  auto number = base::json_to_number(*value);
  return (number && std::isfinite(*number)) ? *number : 0.0;
}

double rtg_field(const Json& obj, std::string_view key) { return rtg_number(base::json_find(obj, key)); }

// Whole seconds toward zero, kept inside the range of the result type.
long long rtg_whole(double seconds) {
  // Casting an out-of-range double is undefined, so values are held to 1e15 either way, well
  // inside long long. NaN would pass through the clamp and is turned to 0 here.
  if (!std::isfinite(seconds)) return 0;
  return static_cast<long long>(std::clamp(seconds, -1e15, 1e15));
}

// The newest closure sits at the back. The reference points into the state or at the static empty
// map, so it must not outlive the state.
const Json& rtg_last_closure(const Json& state) {
  static const Json kEmpty = Json::object();
  const Json* list = base::json_find(state, "recent_closures");
  if (!list || !list->is_array() || list->empty() || !list->back().is_object()) return kEmpty;
  return list->back();
}

long long rtg_losses(const Json& state) { return rtg_whole(rtg_field(state, "consecutive_losses")); }

// The latest of `last_close_time`, `last_closed_ts` and the last closure's `ts`.
double rtg_last_close_time(const Json& state) {
  return std::max({rtg_field(state, "last_close_time"), rtg_field(state, "last_closed_ts"),
                   rtg_field(rtg_last_closure(state), "ts")});
}

double rtg_now(std::optional<double> now_ts) { return now_ts ? *now_ts : base::now_epoch(); }

// With no strategy on record this answers false, so an unattributed close still counts against the
// asking strategy.
bool rtg_is_other_strategy(const Json& state, std::string_view strategy_id) {
  const std::string last = base::json_text_or(state, "last_closed_strategy");
  return !last.empty() && last != strategy_id;
}

}  // namespace

// The rules stack: seconds to add are summed, while the multiplier keeps the largest value asked
// for. LOSS_PRESSURE, CAPTURE_FAILURE and PROFIT_GIVEBACK overwrite an earlier label, whereas
// RANGE_PAUSE and MOMENTUM_DECAY only fill one still NEUTRAL, so the order of the blocks decides
// what is reported.
Json build_profit_sense_cooldown_profile(const Json& state, std::string_view regime) {
  std::string label = "NEUTRAL";
  double add = 0.0, multiplier = 1.0;
  bool fast = true;
  long long losses = 0;
  std::string opportunity = "UNKNOWN";
  double capture = 0.0, giveback = 0.0, peak = 0.0, decay = 0.0;

  if (state.is_object()) {
    const Json& last = rtg_last_closure(state);
    static const Json kNoTelemetry = Json::object();
    const Json* telemetry_value = base::json_find(state, "trailing_telemetry");
    const Json& telemetry = (telemetry_value && telemetry_value->is_object()) ? *telemetry_value : kNoTelemetry;
    std::string state_text = base::json_text_or(last, "opportunity_state");
    if (base::json_blank(base::json_find(last, "opportunity_state"))) state_text = base::json_text_or(telemetry, "opportunity_state");
    opportunity = state_text.empty() ? "UNKNOWN" : base::to_upper(state_text);
    auto figure = [&](std::string_view key) {
      // A key found in the last closure wins even when its value reads as 0; telemetry is asked
      // only when the lookup finds nothing.
      if (const Json* v = base::json_find(last, key)) return rtg_number(v);
      return rtg_field(telemetry, key);
    };
    capture = figure("profit_capture_ratio");
    giveback = figure("profit_giveback_atr");
    peak = figure("peak_profit_atr");
    decay = figure("momentum_decay_score");
    const double last_pnl = rtg_field(last, "pnl");
    losses = rtg_losses(state);
    const double l = static_cast<double>(losses);
    const std::string reg = market::normalize_regime_label(regime);
    const bool range_like = reg == "RANGING" || reg == "TRANSITION";

    if (last_pnl < 0 && losses > 0) {
      // Three losses add 540 seconds and give 1.48. The added time stops growing at 5 losses and
      // the multiplier at 4, where 0.64 is cut to 0.6.
      add += std::min(900.0, 180.0 * l);
      multiplier = std::max(multiplier, 1.0 + std::min(0.6, 0.16 * l));
      fast = false;
      label = "LOSS_STREAK";
    }
    if (range_like) {
      add += 180;
      multiplier = std::max(multiplier, 1.3);
      fast = false;
      if (label == "NEUTRAL") label = "RANGE_PAUSE";
    }
    // Comes on top of the streak rule and does not need the last close to be a loss: ranging with
    // 2 losses adds 240 here beyond the 180 above.
    if (losses > 0) {
      if (range_like) add += 120.0 * l;
      else if (reg == "WEAK_TREND" || reg == "STRONG_TREND" || reg == "STEALTH_TREND") add += 60.0 * l;
    }
    if (opportunity == "LOSS_EXPANDING" || opportunity == "LOSS_STABILIZING") {
      add += 180;
      multiplier = std::max(multiplier, 1.18);
      fast = false;
      label = "LOSS_PRESSURE";
    }
    // The peak test keeps a closure without figures, where both numbers read 0, from counting as a
    // failure.
    if (peak >= 1.0 && capture <= 0.42) {
      add += 240;
      multiplier = std::max(multiplier, 1.22);
      fast = false;
      label = "CAPTURE_FAILURE";
    }
    if ((opportunity == "PROFIT_GIVEBACK" || opportunity == "PROFIT_EXHAUSTING") && giveback >= 0.45) {
      add += 180;
      multiplier = std::max(multiplier, 1.18);
      fast = false;
      label = "PROFIT_GIVEBACK";
    }
    if (decay >= 0.65 && capture <= 0.55 && peak >= 0.8) {
      add += 120;
      multiplier = std::max(multiplier, 1.12);
      fast = false;
      if (label == "NEUTRAL") label = "MOMENTUM_DECAY";
    }
    // The one rule that shortens the wait. A label still NEUTRAL with no losses means no rule
    // above has fired, so the multiplier is still 1.0 and drops to 0.88.
    if (label == "NEUTRAL" && peak >= 1.0 && capture >= 0.78 && losses <= 0) {
      multiplier = std::min(multiplier, 0.88);
      label = "HEALTHY_CAPTURE";
    }
  }
  return Json{{"bias_label", label},
              {"cooldown_add_sec", std::max(0LL, rtg_whole(add))},
              {"cooldown_multiplier", std::clamp(multiplier, 0.75, 1.8)},
              {"allow_fast_reentry", fast},
              {"floor_sec", fast ? 60 : 120},
              {"consecutive_losses", losses},
              {"opportunity_state", opportunity},
              {"profit_capture_ratio", base::round_half_even(capture, 4)},
              {"profit_giveback_atr", base::round_half_even(giveback, 4)},
              {"peak_profit_atr", base::round_half_even(peak, 4)},
              {"momentum_decay_score", base::round_half_even(decay, 4)}};
}

long long cooldown_remaining_sec(const Json& state, double cooldown_sec, std::optional<double> now_ts,
                                 std::string_view strategy_id, std::string_view regime) {
  return post_close_cooldown(state, cooldown_sec, now_ts, strategy_id, regime).remaining_sec;
}

PostCloseCooldown post_close_cooldown(const Json& state, double cooldown_sec, std::optional<double> now_ts,
                                      std::string_view strategy_id, std::string_view regime) {
  static const Json kNoState = Json::object();
  const Json& s = state.is_object() ? state : kNoState;
  long long required = rtg_whole(std::max(30.0, std::isfinite(cooldown_sec) ? cooldown_sec : 30.0));
  const std::string reg = market::normalize_regime_label(regime);
  double scale = 1.0;
  // The first match wins, so the labels named here take their factor before the general defensive
  // test. A base of 300 becomes 150, 450 or 600 seconds.
  if (market::is_trend_regime(reg)) scale = 0.5;
  else if (reg == "RANGING") scale = 1.5;
  else if (reg == "TRANSITION" || reg == "FAKE_TREND" || reg == "VOLATILITY_SPIKE") scale = 2.0;
  else if (market::is_defensive_regime(reg)) scale = 1.5;
  required = std::max(15LL, rtg_whole(static_cast<double>(required) * scale));

  const Json profile = build_profit_sense_cooldown_profile(s, reg);

  const Json& last = rtg_last_closure(s);
  const double last_pnl = rtg_field(last, "pnl");
  // A loss pulls the length into 420 to 720 seconds from either side: 150 rises to 420 and 900
  // falls to 720.
  if (last_pnl < 0) {
    required = std::min(720LL, std::max(required, 420LL));
  } else if (last_pnl > 0) {
    std::string risk = base::to_upper(base::trim(base::json_text_or(last, "counter_trend_risk")));
    if (risk.empty()) risk = "LOW";
    if (risk != "LOW" && risk != "MEDIUM") required = std::max(required, 120LL);
  }

  // Multiplying comes before adding, so the extra seconds are not themselves scaled. From 450
  // seconds, a losing last close with 2 losses in RANGING and no other rule firing gives 1.32 and
  // 780, about 1374 in all, which the cap below cuts to 900.
  required = rtg_whole(static_cast<double>(required) * profile["cooldown_multiplier"].get<double>());
  required += profile["cooldown_add_sec"].get<long long>();
  required = std::max(required, profile["floor_sec"].get<long long>());

  // Applied last, so it bounds the added time as well as the base; 0 or 1 loss allows 600.
  const long long losses = rtg_losses(s);
  const long long cap = losses >= 5 ? 7200 : losses == 4 ? 3600 : losses == 3 ? 1800 : losses == 2 ? 900 : 600;
  required = std::min(required, cap);

  double last_close = rtg_last_close_time(s);
  if (!strategy_id.empty()) {
    const Json* times = base::json_find(s, "_strategy_close_times");
    if (times && times->is_object()) {
      const double own = rtg_field(*times, strategy_id);
      if (own > 0) last_close = own;
    }
    if (rtg_is_other_strategy(s, strategy_id)) return {required, 0};
  }
  if (last_close <= 0) return {required, 0};
  const double remaining = static_cast<double>(required) - (rtg_now(now_ts) - last_close);
  return {required, remaining > 0 ? rtg_whole(remaining) : 0};
}

ReentryVeto same_side_reentry_veto(const Json& state, std::string_view side, std::optional<double> now_ts,
                                   double vol_ratio, std::string_view strategy_id) {
  if (!state.is_object()) return {};
  const std::optional<Side> want_side = side_from_text(side);
  if (!want_side || !is_entry_side(*want_side)) return {};
  const std::string want{to_text(*want_side)};
  // Read once so that both locks measure from the same instant.
  const double now = rtg_now(now_ts);
  const Json* times = base::json_find(state, "_strategy_close_times");
  if (!strategy_id.empty()) {
    const Json* sides = base::json_find(state, "_strategy_close_sides");
    if (times && times->is_object() && sides && sides->is_object()) {
      const double closed_at = rtg_field(*times, strategy_id);
      if (closed_at > 0 && base::to_upper(base::json_text_or(*sides, strategy_id)) == want) {
        // Holds the lock between 60 and 240 seconds. A ratio of 1.5 gives 180, so a close 50
        // seconds ago leaves 130.
        const double ratio = std::isfinite(vol_ratio) ? std::clamp(vol_ratio, 0.5, 2.0) : 1.0;
        const long long lock = rtg_whole(120.0 * ratio);
        const double elapsed = now - closed_at;
        if (elapsed < static_cast<double>(lock))
          return {rtg_whole(static_cast<double>(lock) - elapsed), "SAME_STRAT_SAME_SIDE_LOCK:" + std::string(strategy_id)};
      }
    }
    // The general lock below is skipped when a different strategy made the last close.
    if (rtg_is_other_strategy(state, strategy_id)) return {};
  }
  std::string last_side = base::json_text_or(rtg_last_closure(state), "side");
  if (last_side.empty()) last_side = base::json_text_or(state, "last_closed_side");
  if (base::to_upper(last_side) != want) return {};
  const double lock = (times && times->is_object() && !times->empty()) ? 15.0 : 30.0;
  // With no close time on record the elapsed time runs from epoch 0, far past either lock length.
  const double elapsed = now - rtg_last_close_time(state);
  if (elapsed < lock) return {rtg_whole(lock - elapsed), "GLOBAL_SAME_SIDE_LOCK"};
  return {};
}

}  // namespace pelmora::risk
