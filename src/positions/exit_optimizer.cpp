/*
 * Decides whether an open position should be closed, partly closed or given a new stop or target,
 * and hands the decision back as JSON actions without sending an order itself. `evaluate_exit`
 * loads the settings and tries the emergency checks. If none fires, it passes the position to a
 * regime family, or to the ladder when strategy and regime give no family or a trend has stalled.
 * The ladder reads the peak file, moves the peak, collects actions step by step and writes the
 * file back. The peak file carries state from one evaluation to the next; the volatility scale and
 * the logger are process-wide, each behind its own mutex.
 */
#include "positions/exit_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_memo.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/price_digits.hpp"
#include "core/app_paths.hpp"
#include "core/effective_params.hpp"
#include "market/context_services.hpp"
#include "market/regime_vocabulary.hpp"
#include "market/session_clock.hpp"
#include "positions/exit_families.hpp"

namespace pelmora::positions {

namespace {

// Guards `g_exit_logger`. It is held just long enough to set, test or copy the logger, never while
// the logger runs.
std::mutex g_exit_logger_mu;
ExitLogger g_exit_logger;

// `filled_at` has meaning only while `value` is set; an empty `value` forces a new lookup.
struct VolScaleCache {
  std::mutex mu;
  std::optional<double> value;
  double filled_at = 0.0;  // monotonic seconds
};
VolScaleCache& vol_scale_cache() {
  static VolScaleCache cache;
  return cache;
}

// A state value read as a number: absent or null gives the default; any
// other value that does not read as a number is an error of the caller.
double exit_state_number(const Json& state, std::string_view key, double fallback) {
  const Json* v = base::json_find_set(state, key);
  if (!v) return fallback;
  auto n = base::json_to_number(*v);
  // Infinity and NaN are refused as well, since a NaN would make the later price comparisons false
  // without any notice.
  if (!n || !std::isfinite(*n)) throw std::invalid_argument("trader state `" + std::string(key) + "` is not a number");
  return *n;
}

// More lenient than the trader state reader: an indicator that cannot be read as a finite number
// gives the fallback instead of an error.
double exit_indicator_number(const Json& indicators, std::string_view key, double fallback) {
  const Json* v = base::json_find_set(indicators, key);
  if (!v) return fallback;
  auto n = base::json_to_number(*v);
  if (!n || !std::isfinite(*n)) return fallback;
  return *n;
}

// Integers go through the same word list as strings, so 1 and 0 are accepted while 2 gives
// nothing. A fractional number such as 1.0 is not accepted either.
std::optional<bool> exit_setting_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  std::string text;
  if (v.is_number_integer()) {
    text = std::to_string(v.get<long long>());
  } else if (v.is_string()) {
    text = base::to_lower(base::trim(v.get<std::string>()));
  } else {
    return std::nullopt;
  }
  if (text == "1" || text == "on" || text == "yes" || text == "true") return true;
  if (text == "0" || text == "no" || text == "off" || text == "false") return false;
  return std::nullopt;
}

// The first key of `keys` the parameter files give a value for, from the one
// look at the files an evaluation takes.
Json exit_setting_value(const core::EffectiveParamSnapshot& params, std::initializer_list<std::string_view> keys) {
  // Order matters: an earlier key hides the later ones as soon as it has a value that is not null.
  for (auto key : keys) {
    Json v = params.get(key);
    if (!v.is_null()) return v;
  }
  return Json();
}

// A value that is present but unreadable leads straight to the fallback; the remaining keys are
// not tried for a better one.
bool exit_read_bool(const core::EffectiveParamSnapshot& params, std::initializer_list<std::string_view> keys,
                    bool fallback) {
  return exit_setting_bool(exit_setting_value(params, keys)).value_or(fallback);
}

double exit_read_number(const core::EffectiveParamSnapshot& params, std::initializer_list<std::string_view> keys,
                        double fallback) {
  const Json v = exit_setting_value(params, keys);
  // Refused before the conversion, so `true` in a numeric setting gives the fallback rather than a
  // number.
  if (v.is_boolean()) return fallback;
  auto n = core::param_to_number(v);
  if (!n || !std::isfinite(*n)) return fallback;
  return *n;
}

std::string exit_fmt(double x, int decimals) { return base::format_fixed(x, decimals); }

// `key` names what the value means for the action: `volume` for closes, `new_sl` or `new_tp` for
// changed levels.
Json exit_action(Action action, std::string_view key, double value, const std::string& reason) {
  Json a = {{"action", to_text(action)}};
  a[std::string(key)] = value;
  a["reason"] = reason;
  return a;
}

// The tests run in order and the first that matches returns a single action together with
// `mark_emergency`. Nothing here writes the peak file.
std::optional<ExitDecision> check_anomaly_emergency(double bid, double ask, const ExitPosition& pos, double atr,
                                                    const MarketContext& ctx) {
  // This check runs before `evaluate_exit` turns away an ATR of 0 or less, so it needs its own
  // floor for the division.
  const double div = std::max(0.01, atr);
  const double profit = pos.buy ? (bid - pos.entry) / div : (pos.entry - ask) / div;
  auto emergency = [&](const std::string& code, Json action) {
    ExitDecision d;
    d.should_exit = true;
    d.reason = code;
    d.detail = Json{{"actions", Json::array({std::move(action)})}, {"mark_emergency", true}};
    return d;
  };
  auto close_all = [&](const std::string& code, const std::string& reason) {
    return emergency(code, Json{{"action", to_text(Action::close)}, {"volume", pos.volume}, {"reason", reason}});
  };
  // A spike closes the position when it loses more than 1 ATR or gains at least 2. Results between
  // the two go on to the tests below: at 1 ATR profit, if none of the others fires, the anomaly
  // score asks for half the volume.
  if (ctx.flash_spike && profit < -1.0) return close_all("EMERGENCY_FLASH_SPIKE_AGAINST", "FLASH_SPIKE_EMERGENCY");
  if (ctx.flash_spike && profit >= 2.0) return close_all("EMERGENCY_FLASH_SPIKE_LOCK", "FLASH_SPIKE_LOCK_PROFIT");
  if (ctx.liquidity_vacuum) return close_all("EMERGENCY_LIQUIDITY_VACUUM", "LIQUIDITY_VACUUM_EXIT");
  // A stop of 0 means none is set. Without the first test a short without a stop would match at
  // any ask price.
  if (ctx.gap_detected && pos.sl > 0 && (pos.buy ? bid < pos.sl : ask > pos.sl))
    return close_all("EMERGENCY_GAP_THROUGH_SL", "GAP_THROUGH_SL");
  if (!ctx.structure_intact) {
    // Uses the peak stored by earlier evaluations, without the current quote. Without a stored
    // entry the peak is the entry price, so the peak profit is 0 and the test cannot fire.
    const Json peaks = load_peak_file();
    double peak = pos.entry;
    if (const Json* p = base::json_find_set(peaks, peak_key(pos)))
      if (auto n = base::json_to_number(*p, false)) peak = *n;
    const double peak_profit = std::abs(peak - pos.entry) / div;
    // With a long entry at 2000, ATR 5 and a peak of 2015, the peak profit is 3 ATR, and the
    // position closes once the current profit is below 0.9 ATR.
    if (peak_profit >= 2.0 && profit < 0.3 * peak_profit)
      return close_all("EMERGENCY_STRUCTURE_BREAK",
                       "STRUCTURE_BREAK peak=" + exit_fmt(peak_profit, 1) + "ATR→now=" + exit_fmt(profit, 1) + "ATR");
  }
  // Both bounds are exclusive. Larger losses and profits from 0.5 ATR up are left to the test
  // below and to the normal exit path.
  if (ctx.vol_regime == "EXTREME" && profit > -1.0 && profit < 0.5)
    return close_all("EMERGENCY_EXTREME_VOL", "EXTREME_VOLATILITY_EXIT");
  if (ctx.anomaly_score >= 0.7) {
    // When half the volume rounds to less than 0.01 lots there is nothing to close, and the
    // evaluation goes on as if no emergency existed.
    if (auto half = partial_volume(pos.volume, 0.5))
      return emergency("EMERGENCY_HIGH_ANOMALY_SCORE",
                       Json{{"action", to_text(Action::close_partial)},
                            {"volume", *half},
                            {"reason", "HIGH_ANOMALY_SCORE=" + exit_fmt(ctx.anomaly_score, 2)}});
  }
  return std::nullopt;
}

// `l1` to `l3` and `trail` are multiples of the ATR; `pct2` and `pct3` are shares of the position
// volume.
struct AdaptiveThresholds {
  double l1, l2, l3, trail, pct2, pct3;
};

// Starts from the settings and scales the distances by four market factors. The factors multiply,
// so they can reinforce or cancel each other. With break-even off, `l1` comes from the constant
// and still serves to label the phase.
AdaptiveThresholds adaptive_exit_params(const MarketContext* ctx, bool defensive, const ExitPosition& pos,
                                        const ExitSettings& s) {
  AdaptiveThresholds t{s.break_even_enabled ? s.break_even_trigger_atr : L1_PROFIT_ATR,
                       L2_PROFIT_ATR,
                       L3_PROFIT_ATR,
                       s.trend_trail_base_atr,
                       s.trend_partial1_pct,
                       s.trend_partial2_pct};
  // Without a valid context no factor applies. The defensive set then replaces the configured
  // values as a whole; with a valid context `defensive` has no effect here.
  if (!ctx || !ctx->data_valid) {
    if (defensive) return {2.2, 3.0, 4.0, 3.0, 0.2, 0.25};
    return t;
  }
  double trend = 1.0;
  // The ADX and the size of the trend score must both be high enough for a stretch. An ADX of 32
  // with a score of 0.2 therefore stays at 1.0, and a score of 0.4 gives 1.2.
  if (ctx->adx >= 30 && std::abs(ctx->trend_score) > 0.5) {
    trend = 1.5;
  } else if (ctx->adx >= 25 && std::abs(ctx->trend_score) > 0.3) {
    trend = 1.2;
  } else if (ctx->adx < 18) {
    trend = 0.8;
  }
  double phase = 1.0;
  if (ctx->phase == "MARKUP") {
    phase = 1.3;
    t.pct2 = 0.15;
    t.pct3 = 0.2;
  } else if (ctx->phase == "MARKDOWN") {
    phase = 0.8;
  } else if (ctx->phase == "DISTRIBUTION" || ctx->phase == "CHOP") {
    phase = 0.7;
    t.pct2 = 0.25;
    t.pct3 = 0.25;
  }
  double vol = 1.0;
  if (ctx->atr_ratio > 1.5) {
    vol = 1.4;
  } else if (ctx->atr_ratio < 0.6) {
    vol = 0.85;
  }
  double energy = 1.0;
  if (ctx->vol_expanding) {
    energy = 1.1;
  } else if (ctx->vol_contracting) {
    energy = 0.9;
  }
  // ADX 32 with a score of 0.6 (1.5) in MARKUP (1.3), with normal volatility and volume, gives
  // 1.95, so a level of 1.0 ATR moves to 1.95. Over all cases the factor lies between about 0.43
  // and 3.
  const double f = trend * phase * vol * energy;
  t.l1 = base::round_half_even(t.l1 * f, 2);
  t.l2 = base::round_half_even(t.l2 * f, 2);
  t.l3 = base::round_half_even(t.l3 * f, 2);
  t.trail = base::round_half_even(t.trail * f, 2);
  // Resistance matters to a long and support to a short. The cap on `l2` comes after the scaling,
  // so that a large factor cannot push it back above 1.5; the ladder's volatility scale still
  // applies on top.
  const bool key_level_ahead = pos.buy ? ctx->dist_to_resistance_atr < 1.0 : ctx->dist_to_support_atr < 1.0;
  if (key_level_ahead) {
    t.l2 = std::min(t.l2, 1.5);
    t.pct2 = 0.5;
  }
  return t;
}

// The fallback needs `||` because its window crosses midnight: 22:00 up to 07:59 UTC counts as
// ASIA.
std::string exit_current_session() {
  try {
    return std::string(market::to_text(market::get_current_session()));
  } catch (const std::exception& e) {
    // The hour of the UTC clock stands in for the session clock.
    base::log_warning_once(std::string("[ExitOpt] session lookup failed: ") + e.what());
    const long long hour = (base::now_epoch_s() / 3600) % 24;
    return (hour >= 22 || hour <= 7) ? "ASIA" : "UNKNOWN";
  }
}

// Runs the steps in order and lets several of them add actions to one decision. The caller must
// have made sure that `atr` is positive, as the profit is divided by it without a floor. A stop
// hit returns before the peak file is saved, so the peak moved in that call is not kept.
ExitDecision run_ladder(double bid, double ask, const ExitPosition& pos, const Json& indicators, double atr,
                        const MarketContext* ctx, const ExitSettings& s) {
  // 1. GARCH reading
  double vol_ratio = 1.0;
  std::string garch_regime = "NORMAL";
  try {
    const Json g = market::get_vol_multiplier(false);
    vol_ratio = base::json_num(g, "vol_ratio", 1.0);
    garch_regime = base::json_text_or(g, "regime", "NORMAL");
  } catch (const std::exception& e) {
    // The neutral reading stands in for a failed lookup.
    base::log_warning_once(std::string("[ExitOpt] GARCH lookup failed: ") + e.what());
  }
  // 2. Peak
  Json peaks = load_peak_file();
  // Changes only the map in memory; step 13 writes it to disk.
  const double peak = track_peak(peaks, pos, bid, ask);
  // 3-4. Session and scale
  const std::string session = exit_current_session();
  // A ratio of 2.4 scales by 1.8 and one of 0.4 by 0.6. The trail distance further down starts
  // from the unclamped ratio and applies limits of its own.
  const double scale = std::clamp(vol_ratio, 0.6, 1.8);
  const bool defensive = session == "ASIA";
  // 5. Thresholds
  const AdaptiveThresholds t = adaptive_exit_params(ctx, defensive, pos, s);
  // The volatility scale comes on top of the market factors: an L1 of 1.95 with a scale of 1.2
  // becomes 2.34 ATR.
  const double active_l1 = base::round_half_even(t.l1 * scale, 2);
  const double active_l2 = base::round_half_even(t.l2 * scale, 2);
  const double active_l3 = base::round_half_even(t.l3 * scale, 2);
  // Feeds the log line and the telemetry; the stops below are placed with `distance` instead.
  const double active_trail = round_stop_price(t.trail * scale);
  // Tested first because `exit_log` prints to standard output when no logger is set, which would
  // put this debug line there on each evaluation.
  if (has_exit_logger())
    exit_log("[自适应阈值] L1=" + base::shortest_repr(active_l1) + "ATR L2=" + base::shortest_repr(active_l2) +
                 "ATR L3=" + base::shortest_repr(active_l3) + "ATR Trail=" + base::shortest_repr(active_trail) +
                 "ATR pct2=" + std::to_string(static_cast<long long>(std::llround(t.pct2 * 100))) +
                 "% pct3=" + std::to_string(static_cast<long long>(std::llround(t.pct3 * 100))) +
                 "% (GARCH=" + exit_fmt(scale, 2) + " Phase=" + (ctx ? ctx->phase : std::string("?")) + ")",
             "DEBUG");
  // 6. Stop hit
  if (pos.sl > 0 && (pos.buy ? bid < pos.sl : ask > pos.sl)) return ExitDecision{true, "SL_HIT", std::nullopt};
  // 7. Holding time and the shared readings
  const double hold = holding_seconds(pos);
  const double profit = profit_in_atr(pos, bid, ask, atr);
  const std::string p2 = exit_fmt(profit, 2);
  const double hist = exit_indicator_number(indicators, "macd_hist", 0.0);
  // A missing previous value falls back to the current one, which makes the decay test below
  // false: no value is beyond 70 percent of itself in that sense.
  const double hist_prev = exit_indicator_number(indicators, "macd_hist_prev", hist);
  const std::string divergence = base::to_upper(base::json_text_or(indicators, "macd_divergence", "NONE"));

  // `actions` and `fragments` grow together through `emit`, so the joined reason lists the actions
  // in their order. `marks` collects the flags that go back to the caller.
  Json actions = Json::array();
  std::vector<std::string> fragments;
  Json marks = Json::object();
  auto emit = [&](Json action, std::string fragment) {
    actions.push_back(std::move(action));
    fragments.push_back(std::move(fragment));
  };

  // 8. MACD divergence
  if (profit > 0.5 && ((pos.buy && divergence == "BEARISH") || (!pos.buy && divergence == "BULLISH"))) {
    // After the minimum holding time the divergence takes half the volume off. Before that the
    // position stays whole and, from 1 ATR profit, only its stop is tightened.
    if (hold >= kMinHoldForPartialCloseSeconds) {
      if (auto half = partial_volume(pos.volume, 0.5))
        emit(exit_action(Action::close_partial, "volume", *half,
                         "MACD_DIVERGENCE_" + divergence + " 平50%@" + p2 + "ATR"),
             "MACD背离" + divergence + "减半仓");
    } else if (profit >= 1.0) {
      // The stop goes 0.3 ATR beyond the entry, or stays where it is if already better. For a long
      // at 2000 with ATR 5 the target is 2001.5; a stop at 2001.2 is left alone, because the gain
      // of 0.3 does not exceed the required 0.1 ATR, which is 0.5.
      const double floor = pos.buy ? pos.entry + 0.3 * atr : pos.entry - 0.3 * atr;
      double candidate = floor;
      if (pos.sl > 0) candidate = pos.buy ? std::max(pos.sl, floor) : std::min(pos.sl, floor);
      if (stop_improves(pos, candidate, atr, 0.1))
        emit(exit_action(Action::modify_sl, "new_sl", round_stop_price(candidate),
                         pos.buy ? "MACD_DIVERGENCE_PROTECT entry+0.3ATR" : "MACD_DIVERGENCE_PROTECT entry-0.3ATR"),
             "MACD背离收紧SL");
    }
  }
  // 9. Loss cut
  if (profit <= -MAX_LOSS_ATR) {
    // There is no return here: the profit steps below do not match at such a loss, and the peak is
    // still saved. The reason text holds the 4.0 as a literal and does not follow a change of
    // MAX_LOSS_ATR.
    emit(exit_action(Action::close, "volume", pos.volume, "LOSS_CUT 浮亏" + p2 + "ATR超过4.0ATR上限"),
         "亏损截断@" + p2 + "ATR");
    marks["mark_loss_cut"] = true;
  }
  // 10. L1 break-even
  if (s.break_even_enabled && profit >= active_l1 && profit < active_l2 && !pos.l1_done &&
      hold >= kMinHoldForProtectiveTrailSeconds) {
    // The stop must cover 1.5 spreads as well as the configured lock. With a spread of 0.3, ATR 5
    // and a lock of 0.2 ATR, the buffer is max(0.45, 1.0) = 1.0, so a long from 2000 gets 2001. A
    // crossed quote counts as no spread.
    const double buffer = std::max(1.5 * std::max(0.0, ask - bid), s.break_even_lock_atr * atr);
    const double candidate = round_stop_price(pos.buy ? pos.entry + buffer : pos.entry - buffer);
    if (stop_improves(pos, candidate, atr)) {
      emit(exit_action(Action::modify_sl, "new_sl", candidate,
                       "L1_BREAKEVEN entry=" + exit_fmt(pos.entry, 2) + " safe_sl=" + exit_fmt(candidate, 2) +
                           " profit=" + p2 + "ATR"),
           "L1保本@safe(" + exit_fmt(candidate, 2) + ")");
      // Set only along with an emitted stop, so a candidate that did not improve the stop leaves
      // the step open for a later evaluation.
      marks["mark_l1_done"] = true;
    }
  }
  // Momentum decays when the histogram has lost more than 30 percent on the position's side of
  // zero. A long with 1.0 before and 0.6 now qualifies, as does a short with -1.0 before and -0.6
  // now; crossing zero counts too.
  const bool decay = pos.buy ? (hist_prev > 0 && hist < 0.7 * hist_prev) : (hist_prev < 0 && hist > 0.7 * hist_prev);
  const double distance =
      get_trail_distance_atr(vol_ratio, s.trend_trail_base_atr, s.trend_trail_min_atr, s.trend_trail_max_atr);
  // A `new_tp` of 0 stands for no target, matching the `pos.tp > 0` tests.
  auto remove_tp = [&](const std::string& reason, const std::string& fragment) {
    emit(exit_action(Action::modify_tp, "new_tp", 0.0, reason), fragment);
  };
  // 11. L2 band
  if (s.trend_trail_enabled && s.runner_trail_enabled && profit >= active_l2 && profit < active_l3 &&
      hold >= kMinHoldForProtectiveTrailSeconds) {
    const std::string tp_reason = "L2取消静态TP，释放趋势利润空间";
    if (pos.tp > 0) remove_tp(tp_reason, "L2取消静态TP");
    // The trail hangs from the peak, not the current price: a peak of 2012, ATR 5 and distance 2
    // give 2002 for a long. The floor below secures a minimum profit when the trail would sit too
    // close to the entry or behind it.
    const double trail = round_stop_price(pos.buy ? peak - distance * atr : peak + distance * atr);
    const double floor =
        pos.buy ? pos.entry + L2_MIN_LOCKED_PROFIT_ATR * atr : pos.entry - L2_MIN_LOCKED_PROFIT_ATR * atr;
    const double candidate = pos.buy ? std::max(trail, floor) : std::min(trail, floor);
    bool armed = false;
    if (stop_improves(pos, candidate, atr)) {
      emit(exit_action(Action::modify_sl, "new_sl", candidate,
                       "L2动态追踪@" + exit_fmt(candidate, 2) + " dist=" + exit_fmt(distance, 1) + "ATR"),
           "L2止损追踪@" + exit_fmt(candidate, 2));
      armed = true;
    }
    if (armed && pos.tp > 0) remove_tp(tp_reason, "L2取消静态TP");
    // A partial close needs fading momentum, enough profit and enough holding time, and
    // `l2_closed` keeps it from repeating. Its profit threshold grows with the volatility scale,
    // as the band limits do.
    if (s.trend_partial_enabled && !pos.l2_closed && decay &&
        profit >= base::round_half_even(s.trend_partial1_atr * scale, 2) && hold >= kMinHoldForPartialCloseSeconds) {
      // The smaller of the adaptive and the configured share applies, so market conditions can
      // lower the configured share but not raise it. If the volume is too small to split, the mark
      // stays unset as well.
      if (auto vol = partial_volume(pos.volume, std::min(t.pct2, s.trend_partial1_pct))) {
        emit(exit_action(Action::close_partial, "volume", *vol,
                         "L2动能衰减锁利40%@" + p2 + "ATR (" + garch_regime + ")"),
             "L2动能衰减止盈40%@" + p2 + "ATR");
        marks["mark_l2_closed"] = true;
      }
    }
  }
  // 12. L3
  if (profit >= active_l3) {
    // Past L3 the trail is the regular distance times L3_TIGHT_MULTIPLIER, yet never less than the
    // configured minimum.
    const double tight = std::max(s.trend_trail_min_atr, L3_TIGHT_MULTIPLIER * distance);
    const double candidate = round_stop_price(pos.buy ? peak - tight * atr : peak + tight * atr);
    if (stop_improves(pos, candidate, atr)) {
      emit(exit_action(Action::modify_sl, "new_sl", candidate,
                       "L3奔跑追踪@" + exit_fmt(candidate, 2) + " dist=" + exit_fmt(tight, 1) + "ATR"),
           "L3止损追踪@" + exit_fmt(candidate, 2));
      // The target is dropped only together with a new stop; if the stop does not improve, the
      // position keeps its target.
      if (pos.tp > 0) remove_tp("L3取消静态TP，释放尾仓奔跑空间", "L3取消静态TP");
    }
    // Taking the larger of the two levels keeps this close from starting at a lower profit than
    // the first one, even if `trend_partial2_atr` is set below `trend_partial1_atr`.
    if (s.trend_partial_enabled && !pos.l3_closed && decay &&
        profit >= base::round_half_even(std::max(s.trend_partial2_atr, s.trend_partial1_atr) * scale, 2) &&
        hold >= kMinHoldForPartialCloseSeconds) {
      if (auto vol = partial_volume(pos.volume, std::min(t.pct3, s.trend_partial2_pct))) {
        const std::string label = garch_regime == "NORMAL" ? "L3落袋为安" : "L3动能衰减";
        emit(exit_action(Action::close_partial, "volume", *vol, label + "锁利60%@" + p2 + "ATR"),
             label + "止盈60%@" + p2 + "ATR");
        marks["mark_l3_closed"] = true;
      }
    }
  }
  // 13. Peak file
  save_peak_file(peaks, pos);
  // 14. Result
  if (actions.empty()) return ExitDecision{false, std::string(to_text(Action::hold)), std::nullopt};
  // Tested from the highest level down, since a profit beyond L3 also exceeds the lower levels.
  // The phase only informs the caller and selects no action.
  std::string phase = "PRE_L1";
  if (profit >= active_l3) {
    phase = "L3";
  } else if (profit >= active_l2) {
    phase = "L2";
  } else if (profit >= active_l1) {
    phase = "L1";
  }
  Json trail_debug = {{"profit_atr", base::round_half_even(profit, 3)},
                      {"peak_price", peak},
                      {"vol_ratio", base::round_half_even(vol_ratio, 3)},
                      {"phase", phase},
                      {"active_L1", active_l1},
                      {"active_L2", active_l2},
                      {"active_L3", active_l3},
                      {"active_trail_base", active_trail},
                      {"garch_regime", garch_regime},
                      {"session", session},
                      {"is_defensive", defensive},
                      {"hold_seconds", hold}};
  // The marks become top-level keys next to `actions`, so a new mark needs no further code here.
  Json detail = marks;
  detail["actions"] = std::move(actions);
  detail["trail_debug"] = std::move(trail_debug);
  return ExitDecision{true, base::join(fragments, " | "), std::move(detail)};
}

bool exit_id_in(std::string_view id, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), id) != set.end();
}

}  // namespace

// For each setting the default of the struct is the fallback, and limits are applied after
// reading, so they bind values from the files and defaults alike.
ExitSettings load_runtime_exit_params() {
  // Every setting from the same look at the parameter files.
  const core::EffectiveParamSnapshot params;
  ExitSettings s;
  s.break_even_enabled = exit_read_bool(params, {"exit_strategy.break_even.enabled"}, s.break_even_enabled);
  s.break_even_trigger_atr =
      std::max(0.0, exit_read_number(params, {"exit_strategy.break_even.trigger_atr"}, s.break_even_trigger_atr));
  s.break_even_lock_atr =
      std::max(0.0, exit_read_number(params, {"exit_strategy.break_even.lock_atr"}, s.break_even_lock_atr));
  s.trend_trail_enabled = exit_read_bool(params, {"exit_strategy.trailing_stop.trend.enabled"}, s.trend_trail_enabled);
  s.trend_trail_min_profit_atr = std::max(
      0.0,
      exit_read_number(params, {"exit_strategy.trailing_stop.trend.min_profit_atr"}, s.trend_trail_min_profit_atr));
  // The first key wins when both are given. The floor of 0.1 rules out a trail distance of 0.
  s.trend_trail_base_atr = std::max(0.1, exit_read_number(params,
                                                          {"exit_strategy.trailing_stop.trend.trail_distance_atr",
                                                           "exit_strategy.trailing_stop.trend.trail_base_atr"},
                                                          s.trend_trail_base_atr));
  s.trend_trail_min_atr = std::max(
      0.1, exit_read_number(params, {"exit_strategy.trailing_stop.trend.min_trail_atr"}, s.trend_trail_min_atr));
  // Must come after the minimum has been read, because that is its lower bound: a minimum of 1.5
  // with a configured maximum of 1.0 gives 1.5.
  s.trend_trail_max_atr =
      std::max(s.trend_trail_min_atr,
               exit_read_number(params, {"exit_strategy.trailing_stop.trend.max_trail_atr"}, s.trend_trail_max_atr));
  s.range_trail_enabled = exit_read_bool(params, {"exit_strategy.trailing_stop.range.enabled"}, s.range_trail_enabled);
  s.range_trail_min_profit_atr = std::max(
      0.0,
      exit_read_number(params, {"exit_strategy.trailing_stop.range.min_profit_atr"}, s.range_trail_min_profit_atr));
  s.range_trail_distance_atr = std::max(
      0.1,
      exit_read_number(params, {"exit_strategy.trailing_stop.range.trail_distance_atr"}, s.range_trail_distance_atr));
  s.trend_partial_enabled =
      exit_read_bool(params, {"exit_strategy.partial_close.trend.enabled"}, s.trend_partial_enabled);
  s.trend_partial1_atr = std::max(0.0, exit_read_number(params,
                                                        {"exit_strategy.partial_close.trend.partial1_atr",
                                                         "exit_strategy.partial_close.trend.partial_tp_atr"},
                                                        s.trend_partial1_atr));
  // The cap of 0.95 keeps the configured share of a partial close below the whole position.
  s.trend_partial1_pct = std::clamp(exit_read_number(params,
                                                     {"exit_strategy.partial_close.trend.partial1_pct",
                                                      "exit_strategy.partial_close.trend.partial_close_pct"},
                                                     s.trend_partial1_pct),
                                    0.0, 0.95);
  s.trend_partial2_atr =
      std::max(0.0, exit_read_number(params, {"exit_strategy.partial_close.trend.partial2_atr"}, s.trend_partial2_atr));
  s.trend_partial2_pct = std::clamp(
      exit_read_number(params, {"exit_strategy.partial_close.trend.partial2_pct"}, s.trend_partial2_pct), 0.0, 0.95);
  s.runner_trail_enabled =
      exit_read_bool(params, {"exit_strategy.partial_close.trend.runner_trail"}, s.runner_trail_enabled);
  s.range_partial1_atr =
      std::max(0.0, exit_read_number(params, {"exit_strategy.partial_close.range.partial1_atr"}, s.range_partial1_atr));
  s.range_partial1_pct = std::clamp(
      exit_read_number(params, {"exit_strategy.partial_close.range.partial1_pct"}, s.range_partial1_pct), 0.0, 0.95);
  s.range_partial2_atr =
      std::max(0.0, exit_read_number(params, {"exit_strategy.partial_close.range.partial2_atr"}, s.range_partial2_atr));
  s.range_partial2_pct = std::clamp(
      exit_read_number(params, {"exit_strategy.partial_close.range.partial2_pct"}, s.range_partial2_pct), 0.0, 0.95);
  // The two RSI levels are taken as read, without limits, unlike the distances and shares around
  // them.
  s.rsi_long_exit_range =
      exit_read_number(params, {"exit_strategy.rsi_exit.range.rsi_long_exit"}, s.rsi_long_exit_range);
  s.rsi_short_exit_range =
      exit_read_number(params, {"exit_strategy.rsi_exit.range.rsi_short_exit"}, s.rsi_short_exit_range);
  s.rsi_profit_required_range = std::max(
      0.0, exit_read_number(params, {"exit_strategy.rsi_exit.range.profit_required_atr"}, s.rsi_profit_required_range));
  s.time_exit_range_enabled =
      exit_read_bool(params, {"exit_strategy.time_exit.range.enabled"}, s.time_exit_range_enabled);
  s.time_exit_range_max_hold_secs = std::max(
      0.0, exit_read_number(params, {"exit_strategy.time_exit.range.max_hold_secs"}, s.time_exit_range_max_hold_secs));
  return s;
}

// Absent fields take defaults, whereas a number that is present but unreadable throws, so a
// damaged state does not pass for an empty one.
ExitPosition read_exit_position(const Json& state) {
  if (!state.is_object()) throw std::invalid_argument("trader state is not a map");
  ExitPosition p;
  p.open = base::json_truthy(state.value("position_open", Json(false)));
  if (const Json* side = base::json_find_set(state, "position_side")) {
    p.side_text = side->is_string() ? side->get<std::string>() : base::json_text(*side);
  }
  // Text that is not read as a sell counts as a buy. `side_text` itself stays untrimmed, and in
  // that form it becomes part of the peak key.
  p.buy = side_from_text(base::trim(p.side_text)) != Side::sell;
  p.entry = exit_state_number(state, "position_entry", 0.0);
  p.sl = exit_state_number(state, "position_sl", 0.0);
  p.tp = exit_state_number(state, "position_tp", 0.0);
  p.volume = exit_state_number(state, "position_vol", 0.01);
  // The ticket passes through a double, which holds whole numbers exactly well beyond the 1e15
  // limit, so an accepted ticket loses no digits.
  const double ticket = exit_state_number(state, "position_ticket", 0.0);
  // A ticket no terminal issues cannot become an integer.
  if (std::abs(ticket) >= 1e15) throw std::invalid_argument("trader state `position_ticket` is out of range");
  p.ticket = static_cast<long long>(ticket);
  p.open_time = exit_state_number(state, "position_time", 0.0);
  p.l1_done = base::json_truthy(state.value("l1_breakeven_done", Json(false)));
  p.l2_closed = base::json_truthy(state.value("l2_partial_closed", Json(false)));
  p.l3_closed = base::json_truthy(state.value("l3_partial_closed", Json(false)));
  return p;
}

// A long is valued at the bid and a short at the ask, the sides they would close at. Long from
// 2000 with bid 2007.5 and ATR 5 gives 1.5. `atr` must not be 0.
double profit_in_atr(const ExitPosition& pos, double bid, double ask, double atr) {
  return pos.buy ? (bid - pos.entry) / atr : (pos.entry - ask) / atr;
}

// An unknown open time counts as no holding time at all. `open_time` must be in epoch seconds,
// like the clock it is compared with.
double holding_seconds(const ExitPosition& pos) {
  if (pos.open_time <= 0) return 0.0;
  return base::now_epoch() - pos.open_time;
}

// Rounds to hundredths of a lot: 0.30 at a share of 0.4 gives 0.12. For 0.01 at 0.2 the result
// rounds to 0, and the empty return tells the caller to skip the action.
std::optional<double> partial_volume(double volume, double share) {
  const double v = base::round_half_even(volume * share, 2);
  if (v < 0.01) return std::nullopt;
  return v;
}

// A stop may only move in the position's favour, up for a long and down for a short, and an equal
// one does not count. With no stop set, a long takes any candidate above 0 and a short takes any
// at all. The margin is not applied in that case.
bool stop_improves(const ExitPosition& pos, double candidate, double atr, double margin_atr) {
  if (pos.sl == 0.0) return pos.buy ? candidate > pos.sl : true;
  if (pos.buy) return candidate > pos.sl && (margin_atr <= 0 || candidate - pos.sl > margin_atr * atr);
  return candidate < pos.sl && (margin_atr <= 0 || pos.sl - candidate > margin_atr * atr);
}

double round_stop_price(double price) { return bridge::round_price(price); }

// The strategy id gives traits, the regime gives a type, and both are then combined. `wyckoff` in
// RANGING still exits as TREND, while `rsi_extreme` in STRONG_TREND exits as REVERSION. The listed
// ids are matched first, so `adx_breakout` is a trend strategy despite its name.
std::string strategy_exit_type(std::string_view strategy_id, std::string_view regime) {
  const std::string id = base::to_lower(base::trim(strategy_id));
  bool trend = false, reversion = false, range = false, breakout = false;
  if (exit_id_in(
          id, {"wyckoff", "ema_macd", "adx_breakout", "elliott_wave", "pullback_fade", "composite", "composite_v1"})) {
    trend = true;
  } else if (exit_id_in(id, {"boll_band", "key_level", "rsi_extreme", "rsi_divergence"})) {
    reversion = true;
  } else if (id == "grid_osc") {
    range = true;
  } else if (id == "breakout_strategy") {
    breakout = true;
  } else {
    // One id can match several fragments, for example both `macd` and `grid`; the order of the
    // tests below then decides. No fragment leads to the breakout trait.
    auto has = [&](std::string_view frag) { return id.find(frag) != std::string::npos; };
    trend = has("trend") || has("macd") || has("ema");
    range = has("range") || has("grid") || has("osc");
    reversion = has("reversion") || has("rsi") || has("boll") || has("key_level");
  }
  const std::string label = market::normalize_regime_label(regime);
  std::string type;
  if (label == "STRONG_TREND" || label == "STEALTH_TREND") {
    type = "TREND";
  } else if (label == "WEAK_TREND") {
    type = "WEAK_TREND";
  } else if (label == "RANGING" || label == "FAKE_TREND" || label == "VOLATILITY_SPIKE" || label == "EXTREME") {
    type = "RANGE";
  }
  // With a known regime, the two conflicts between strategy and regime are settled first. After
  // them a range or breakout strategy overrides the regime's type, and otherwise the regime's type
  // stands.
  if (!type.empty()) {
    if (trend && type == "RANGE") return "TREND";
    if (reversion && type == "TREND") return "REVERSION";
    if (range) return "RANGE";
    if (breakout) return "BREAKOUT";
    return type;
  }
  // The regime gave no type, so the strategy decides alone. DEFAULT sends `evaluate_exit` on to
  // the ladder.
  if (trend) return "TREND";
  if (reversion) return "REVERSION";
  if (range) return "RANGE";
  if (breakout) return "BREAKOUT";
  return "DEFAULT";
}

// The lock is held during the lookup, so parallel callers wait for one result instead of each
// fetching it. The ladder does not use this cached scale but takes its own reading.
double get_vol_scale() {
  auto& cache = vol_scale_cache();
  std::lock_guard lk(cache.mu);
  const double now = base::monotonic();
  if (cache.value && now - cache.filled_at < kVolScaleCacheSeconds) return *cache.value;
  try {
    const Json g = market::get_vol_multiplier(false);
    const Json* ratio = base::json_find_set(g, "vol_ratio");
    auto n = ratio ? base::json_to_number(*ratio, false) : std::nullopt;
    // An unusable ratio returns the neutral scale without filling the cache, so the next call
    // tries again.
    if (!n || !std::isfinite(*n)) return 1.0;
    cache.value = std::clamp(*n, 0.6, 1.8);
    cache.filled_at = now;
    return *cache.value;
  } catch (const std::exception& e) {
    // The neutral scale stands in for a failed lookup; nothing is cached.
    base::log_warning_once(std::string("[ExitOpt] volatility scale lookup failed: ") + e.what());
    return 1.0;
  }
}

// With base 2.5, limits 1.5 and 3.5, a ratio of 1.2 gives 3.0; a ratio of 3 is cut to 2.5, and the
// resulting 6.25 to 3.5. The inner `max` is needed because std::clamp is undefined when the lower
// bound exceeds the upper.
double get_trail_distance_atr(double vol_ratio, double base, double min_atr, double max_atr) {
  const double d = std::clamp(base * std::clamp(vol_ratio, 0.3, 2.5), min_atr, std::max(min_atr, max_atr));
  return base::round_half_even(d, 2);
}

std::filesystem::path exit_peak_path() { return core::frozen_path::logs_dir() / "exit_tp_peak.json"; }

// Ticket 12345 with side text BUY gives `12345_BUY`, and ticket 0 gives `_BUY`. The side is used
// as written, so a different spelling starts a new peak.
std::string peak_key(const ExitPosition& pos) {
  return (pos.ticket != 0 ? std::to_string(pos.ticket) : std::string()) + "_" + pos.side_text;
}

// A file that is missing, unparsable or not a map reads as empty, and peaks then start again from
// the entry price.
Json load_peak_file() {
  auto text = base::read_text(exit_peak_path());
  if (!text) return Json::object();
  auto parsed = base::parse_json(*text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return *parsed;
}

// The peak is the best price seen for the position: the highest bid for a long, the lowest ask for
// a short. A stored 2010 stays 2010 when the bid is 2007.
double track_peak(Json& peaks, const ExitPosition& pos, double bid, double ask) {
  const std::string key = peak_key(pos);
  double peak = pos.entry;
  if (const Json* stored = base::json_find_set(peaks, key))
    if (auto n = base::json_to_number(*stored, false); n && std::isfinite(*n)) peak = *n;
  if (pos.buy) {
    peak = std::max(peak, bid);
  } else {
    peak = std::min(peak, ask);
  }
  // Erasing before inserting moves the key to the end of the map. `save_peak_file` relies on that
  // order to tell recent entries from old ones.
  peaks.erase(key);
  peaks[key] = peak;
  return peak;
}

void save_peak_file(const Json& peaks, const ExitPosition& pos) {
  // The open ticket's entries stay; of the others the newest (last
  // updated, which sit last) are kept.
  const std::string own_prefix = (pos.ticket != 0 ? std::to_string(pos.ticket) : std::string()) + "_";
  std::vector<std::string> others;
  for (const auto& [key, value] : peaks.items())
    if (key.rfind(own_prefix, 0) != 0) others.push_back(key);
  const std::size_t drop = others.size() > kPeakFileKeepOthers ? others.size() - kPeakFileKeepOthers : 0;
  Json kept = Json::object();
  std::size_t seen_other = 0;
  for (const auto& [key, value] : peaks.items()) {
    // The counter advances only for foreign keys, thanks to the order of the `&&`. The first
    // `drop` of them, the oldest, are skipped.
    if (key.rfind(own_prefix, 0) != 0 && seen_other++ < drop) continue;
    kept[key] = value;
  }
  const auto path = exit_peak_path();
  const std::string text = base::dump_pretty(kept, 2);
  // A file that still holds the very bytes this process wrote last (a peak
  // that did not move) is left as it is.
  static base::WrittenFileMemo written(4);
  if (written.holds(path, text, base::Durability::view)) return;
  // The text goes to a side file that then replaces the real one, so an interrupted write does not
  // leave a half-written peak file.
  const auto tmp = std::filesystem::path(path.string() + ".tmp");
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  // A failed write is ignored: the peak restarts from the entry at worst.
  if (!base::write_text(tmp, text) || base::replace_file(tmp, path) != 0) {
    // Forgetting the memo makes the next call write again instead of relying on content that may
    // not have reached the disk.
    written.forget(path);
    return;
  }
  written.keep(path, text, base::Durability::view);
}

void set_logger(ExitLogger logger) {
  std::lock_guard lk(g_exit_logger_mu);
  g_exit_logger = std::move(logger);
}

bool has_exit_logger() {
  std::lock_guard lk(g_exit_logger_mu);
  return static_cast<bool>(g_exit_logger);
}

// The logger is copied under the lock and called after its release, so it may itself call
// `set_logger` or `exit_log` without a deadlock.
void exit_log(const std::string& message, const std::string& level) {
  ExitLogger logger;
  {
    std::lock_guard lk(g_exit_logger_mu);
    logger = g_exit_logger;
  }
  if (logger) {
    logger(message, level);
    return;
  }
  std::cout << "[" << base::fmt_local(base::now(), "%H:%M:%S") << "] [ExitOpt] " << message << std::endl;
}

// Writes beside the target and then swaps, so the target keeps its old content if the write fails.
// Unlike the peak file, a failure here throws and the caller must handle it.
void write_request_atomic(const std::filesystem::path& target, const Json& payload) {
  const auto tmp = std::filesystem::path(target.string() + ".tmp");
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  if (!base::write_text(tmp, base::dump_pretty(payload, 2, /*ascii=*/true)))
    throw std::runtime_error("cannot write " + tmp.string());
  if (const int err = base::replace_file(tmp, target); err != 0)
    throw std::runtime_error("cannot move " + tmp.string() + " over " + target.string() + ": " +
                             std::generic_category().message(err));
}

// Clears the volatility scale only, so the next `get_vol_scale` looks it up afresh. The logger and
// the peak file stay as they are.
void reset_exit_optimizer_caches() {
  auto& cache = vol_scale_cache();
  std::lock_guard lk(cache.mu);
  cache.value.reset();
  cache.filled_at = 0.0;
}

ExitDecision evaluate_exit(double bid, double ask, const Json& state, const Json& indicators, double atr,
                           const std::string& strategy_id, const std::string& regime, const MarketContext* market_ctx) {
  // The state is parsed before the test for an open position, so malformed fields throw even when
  // no position is open.
  return evaluate_exit(bid, ask, read_exit_position(state), indicators, atr, strategy_id, regime, market_ctx);
}

ExitDecision evaluate_exit(double bid, double ask, const ExitPosition& pos, const Json& indicators, double atr,
                           const std::string& strategy_id, const std::string& regime, const MarketContext* market_ctx) {
  if (!pos.open) return {};
  if (!indicators.is_null() && !indicators.is_object()) throw std::invalid_argument("indicator map is not a map");
  const ExitSettings settings = load_runtime_exit_params();
  // The emergency checks come before the test of entry and ATR, so they can still act when the ATR
  // is 0.
  if (market_ctx && market_ctx->data_valid)
    if (auto emergency = check_anomaly_emergency(bid, ask, pos, atr, *market_ctx)) return *emergency;
  if (pos.entry <= 0 || atr <= 0) return {};

  std::string label = regime;
  if (label == "STRONG_TREND" || label == "WEAK_TREND" || label == "STEALTH_TREND") {
    // A trend whose last close lies less than 0.3 ATR from the close three bars earlier counts as
    // stalled. With ATR 5, closes of 2000 and 2001 differ by 0.2 ATR, so the label is cleared and
    // the ladder takes over from the family.
    const Json* bars = base::json_find(indicators, "bars");
    if (bars && bars->is_array() && bars->size() >= 4) {
      const Json* last = base::json_find_set((*bars)[bars->size() - 1], "close");
      const Json* fourth = base::json_find_set((*bars)[bars->size() - 4], "close");
      auto a = last ? base::json_to_number(*last, false) : std::nullopt;
      auto b = fourth ? base::json_to_number(*fourth, false) : std::nullopt;
      // A bar without a usable close skips the stall test.
      if (a && b && std::abs(*a - *b) / std::max(atr, 0.1) < 0.3) label.clear();
    }
  }
  if (!label.empty()) {
    const std::string type = strategy_exit_type(strategy_id, label);
    if (type != "DEFAULT") {
      // The struct carries pointers to this call's arguments and local settings, so a family must
      // not keep it beyond the call.
      ExitFamilyInputs in{bid, ask, &pos, &indicators, atr, market_ctx, &settings};
      return run_exit_family(type, in);
    }
  }
  return run_ladder(bid, ask, pos, indicators, atr, market_ctx, settings);
}

}  // namespace pelmora::positions
