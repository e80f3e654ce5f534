/*
 * Decides which stop moves, target removals and closes a position gets, under a rule set picked by
 * a type word. `run_exit_family` gathers prices, settings, indicators, phase and profit in ATR
 * into one context. The chosen family tests its rules in a fixed order and appends to a
 * `FamilyPass`, whose `result` becomes the decision, empty when no rule fired. The trend and
 * breakout families also load the peak record, update it before their trailing rules and save it
 * at the end, so their stops depend on earlier calls; the other two work from the current inputs
 * alone.
 */
#include "positions/exit_families.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/text.hpp"

namespace pelmora::positions {

namespace {

// Multipliers on the ATR thresholds: below 1 a rule acts at a smaller profit, above 1 it waits for
// a larger one.
struct FamilyPhaseFactors {
  double markup, accumulation, distribution, markdown;
};

double family_round2(double x) { return base::round_half_even(x, 2); }

// A phase outside these four leaves the thresholds unchanged.
double family_phase_factor(const std::string& phase, const FamilyPhaseFactors& f) {
  if (phase == "MARKUP") return f.markup;
  if (phase == "ACCUMULATION") return f.accumulation;
  if (phase == "DISTRIBUTION") return f.distribution;
  if (phase == "MARKDOWN") return f.markdown;
  return 1.0;
}

// A missing, non-numeric or non-finite value gives `fallback`. `zero_is_default` also treats 0 as
// missing, as for ADX and RSI; for the MACD histogram 0 is a real reading and is kept.
double family_indicator(const Json& indicators, std::string_view key, double fallback, bool zero_is_default) {
  const Json* v = base::json_find_set(indicators, key);
  if (!v) return fallback;
  auto n = base::json_to_number(*v);
  if (!n || !std::isfinite(*n)) return fallback;
  if (zero_is_default && *n == 0.0) return fallback;
  return *n;
}

// Collects the actions and fragments of one family pass.
struct FamilyPass {
  Json actions = Json::array();
  std::vector<std::string> fragments;

  // `key` names the field that carries the value: `new_sl`, `new_tp` or `volume`. An empty
  // fragment adds the action without any text in the decision's joined message.
  void add(Action action, std::string_view key, double value, const std::string& reason, const std::string& fragment) {
    Json a = {{"action", to_text(action)}};
    a[std::string(key)] = value;
    a["reason"] = reason;
    actions.push_back(std::move(a));
    if (!fragment.empty()) fragments.push_back(fragment);
  }
  // Moves the actions out, so it must be the last use of a pass.
  ExitDecision result() {
    if (actions.empty()) return {};
    return ExitDecision{true, base::join(fragments, " | "), Json{{"actions", std::move(actions)}}};
  }
};

struct FamilyContext {
  // The context holds references, so it must not outlive the inputs it was built from.
  const ExitFamilyInputs& in;
  const ExitPosition& pos;
  const ExitSettings& s;
  double atr;     // as given
  double profit;  // in ATR over max(0.01, atr)
  double scale;
  std::string phase;
  double adx;
  double rsi;
  double hist;
  double hist_prev;  // 0 when missing
};

// The break-even stop shared by every family.
void family_l1(FamilyContext& c, FamilyPass& pass, double threshold, double lock, const std::string& reason,
               const std::string& fragment_prefix) {
  if (c.profit < threshold || c.pos.l1_done) return;
  // The locked distance is the larger of 1.5 spreads and `lock` ATR. With a spread of 0.30, a lock
  // of 0.3 and an ATR of 2 that is max(0.45, 0.60), so a buy from 2000 aims at 2000.60 before
  // `round_stop_price`.
  const double buffer = std::max(1.5 * std::abs(c.in.ask - c.in.bid), lock * c.atr);
  const double candidate = round_stop_price(c.pos.buy ? c.pos.entry + buffer : c.pos.entry - buffer);
  if (stop_improves(c.pos, candidate, c.atr))
    pass.add(Action::modify_sl, "new_sl", candidate, reason, fragment_prefix + base::shortest_repr(candidate));
}

// Levels are in ATR before the volatility scale is applied. `l1`, `l2` and `l3` are the profits
// that open break-even, trailing and partial close; the `decline` values say how large a peak must
// be before giving it back closes the position.
struct TrendFamilySpec {
  std::string name;  // TREND or WEAK_TREND
  double l1, l2, l3, decline;
  double decline_distribution, decline_markdown;
  double trail_base;   // x scale
  double entry_floor;  // x atr x scale
  FamilyPhaseFactors factors;
};

ExitDecision family_trend(FamilyContext& c, const TrendFamilySpec& spec) {
  const double scale = c.scale;
  double l1 = family_round2(spec.l1 * scale);
  double l2 = family_round2(spec.l2 * scale);
  double l3 = family_round2(spec.l3 * scale);
  double decline = family_round2(spec.decline * scale);
  // The peak decline has its own values for these two phases and does not take the phase factor
  // below. For WEAK_TREND at scale 1 in MARKUP, `l1` goes from 0.8 to 0.88 and `l2` from 1.4 to
  // 1.54, while `decline` stays 1.5.
  if (c.phase == "DISTRIBUTION") decline = family_round2(spec.decline_distribution * scale);
  if (c.phase == "MARKDOWN") decline = family_round2(spec.decline_markdown * scale);
  if (c.phase != "CHOP") {
    const double f = family_phase_factor(c.phase, spec.factors);
    l1 = family_round2(l1 * f);
    l2 = family_round2(l2 * f);
    l3 = family_round2(l3 * f);
  }
  // The peak is updated and later saved even when no rule fires; otherwise a high reached between
  // two actions would be lost to the trail.
  Json peaks = load_peak_file();
  const double peak = track_peak(peaks, c.pos, c.in.bid, c.in.ask);
  FamilyPass pass;
  if (c.s.break_even_enabled) family_l1(c, pass, l1, c.s.break_even_lock_atr, spec.name + "_L1", "L1保本@");

  if (c.s.trend_trail_enabled && c.s.runner_trail_enabled && c.profit >= l2) {
    // The trail widens with ADX, and an ADX under 20 counts as 20. A base of 1.5 at scale 1 gives
    // 1.8 ATR at ADX 30 and 1.2 at ADX 10, before the limits. The scaled minimum is applied last,
    // so it wins over the maximum if the two cross.
    const double distance = std::max(
        family_round2(c.s.trend_trail_min_atr * scale),
        std::min(c.s.trend_trail_max_atr, family_round2(spec.trail_base * scale) * std::max(20.0, c.adx) / 25.0));
    const double floor_atr = family_round2(spec.entry_floor * scale) * c.atr;
    // The stop follows the peak but stays at least `floor_atr` on the winning side of the entry.
    // For a buy from 2000 with ATR 2, a floor of 0.4 ATR and a distance of 1.8 ATR, a peak of 2006
    // gives 2002.40; a peak of 2003 would give 1999.40, so the floor's 2000.80 is used.
    const double candidate = round_stop_price(c.pos.buy ? std::max(c.pos.entry + floor_atr, peak - distance * c.atr)
                                                        : std::min(c.pos.entry - floor_atr, peak + distance * c.atr));
    if (stop_improves(c.pos, candidate, c.atr)) {
      pass.add(Action::modify_sl, "new_sl", candidate, spec.name + "_L2", "L2追踪@" + base::shortest_repr(candidate));
      // The removal must directly follow its stop move, because the action writer joins only
      // neighbours and so postpones the removal until the stop is confirmed.
      if (c.pos.tp > 0) pass.add(Action::modify_tp, "new_tp", 0.0, spec.name + "_L2取消TP", "移除了止盈");
    }
  }

  if (c.s.trend_partial_enabled && c.profit >= l3 && !c.pos.l3_closed) {
    // Momentum has faded when the histogram is under half its previous size on the position's
    // side: for a buy 0.8 then 0.3, for a sell -0.8 then -0.3. A missing previous value is 0 and
    // never counts as fading.
    const bool decay =
        c.pos.buy ? (c.hist_prev > 0 && c.hist < 0.5 * c.hist_prev) : (c.hist_prev < 0 && c.hist > 0.5 * c.hist_prev);
    if (decay) {
      const double share = c.s.trend_partial1_pct;
      if (auto vol = partial_volume(c.pos.volume, share))
        pass.add(Action::close_partial, "volume", *vol, spec.name + "_L3",
                 "L3止盈" + std::to_string(static_cast<long long>(share * 100)) + "%");
    }
  }

  // The best gain so far in price units. With ATR 2 and a decline of 1.5, a peak gain of 4.00
  // passes the 3.00 limit, and the position is closed once its profit is below half of it, 1.0
  // ATR.
  const double peak_profit = c.pos.buy ? peak - c.pos.entry : c.pos.entry - peak;
  if (peak_profit > decline * c.atr && c.profit < 0.5 * peak_profit / std::max(0.01, c.atr))
    pass.add(Action::close, "volume", c.pos.volume, spec.name + "_PEAK_DECLINE", "");

  save_peak_file(peaks, c.pos);
  return pass.result();
}

ExitDecision family_range(FamilyContext& c) {
  const double scale = c.scale;
  // The floor of 1.2 applies before scale and phase, so the final level can be lower: 1.2 at scale
  // 1 becomes 0.84 with a factor of 0.7.
  double l1 = family_round2(std::max(1.2, c.s.break_even_trigger_atr) * scale);
  double l2 = family_round2(c.s.range_partial1_atr * scale);
  double l3 = family_round2(c.s.range_partial2_atr * scale);
  double trail_start = family_round2(c.s.range_trail_min_profit_atr * scale);
  if (c.phase != "CHOP") {
    const double f = family_phase_factor(c.phase, {0.9, 1.0, 0.7, 0.7});
    l1 = family_round2(l1 * f);
    l2 = family_round2(l2 * f);
    l3 = family_round2(l3 * f);
    trail_start = family_round2(trail_start * f);
  }
  FamilyPass pass;
  if (c.s.break_even_enabled) family_l1(c, pass, l1, c.s.break_even_lock_atr, "RANGE_L1", "L1保本@");
  // Both partial closes can fire in one pass, and each is sized from the full current volume. The
  // `l2_closed` and `l3_closed` flags keep a level from firing again.
  if (c.profit >= l2 && !c.pos.l2_closed)
    if (auto vol = partial_volume(c.pos.volume, c.s.range_partial1_pct))
      pass.add(Action::close_partial, "volume", *vol, "RANGE_L2", "L2止盈20%");
  if (c.profit >= l3 && !c.pos.l3_closed)
    if (auto vol = partial_volume(c.pos.volume, c.s.range_partial2_pct))
      pass.add(Action::close_partial, "volume", *vol, "RANGE_L3", "L3止盈20%");
  if (c.s.range_trail_enabled && c.profit >= trail_start) {
    // This trail is measured from the current bid or ask, not from a stored peak, so only
    // `stop_improves` decides whether a pullback may change the stop.
    const double distance = c.s.range_trail_distance_atr * scale;
    const double candidate = round_stop_price(c.pos.buy ? c.in.bid - distance * c.atr : c.in.ask + distance * c.atr);
    if (stop_improves(c.pos, candidate, c.atr))
      pass.add(Action::modify_sl, "new_sl", candidate, "RANGE_TRAIL", "追踪@" + base::shortest_repr(candidate));
  }
  // A missing RSI was set to 50, the middle of its range. The profit needed here follows the
  // volatility scale but not the phase factor.
  const bool rsi_extreme = c.pos.buy ? c.rsi >= c.s.rsi_long_exit_range : c.rsi <= c.s.rsi_short_exit_range;
  if (rsi_extreme && c.profit >= c.s.rsi_profit_required_range * scale)
    if (auto vol = partial_volume(c.pos.volume, 0.5))
      pass.add(Action::close_partial, "volume", *vol, "RANGE_RSI_EXTREME", "RSI极值止盈50%");
  if (c.s.time_exit_range_enabled && holding_seconds(c.pos) >= c.s.time_exit_range_max_hold_secs && c.profit < 1.0)
    pass.add(Action::close, "volume", c.pos.volume, "RANGE_TIME_EXIT", "");
  return pass.result();
}

ExitDecision family_reversion(FamilyContext& c) {
  FamilyPass pass;
  // The break-even stop of this family uses fixed numbers and does not look at
  // `break_even_enabled`.
  family_l1(c, pass, family_round2(1.2 * c.scale), 0.3, "REV_L1", "L1保本@");
  const double hold = holding_seconds(c.pos);
  // After 21600 s, six hours, a position under 1 ATR is closed unless the break-even stop was just
  // moved. That can happen at a low scale: at 0.8 the level is 0.96, so a profit of 0.97 moves the
  // stop instead.
  if (hold >= 21600 && c.profit < 1.0 && pass.actions.empty())
    pass.add(Action::close, "volume", c.pos.volume, "REV_TIME_EXIT",
             "持仓" + base::format_fixed(hold / 3600.0, 1) + "h超时");
  // Does not depend on the earlier rules, so a profit of 3.2 at scale 1 can give both a stop move
  // and this close.
  if (c.profit >= family_round2(3.0 * c.scale))
    pass.add(Action::close, "volume", c.pos.volume, "REV_MAX_TARGET",
             "最大目标@" + base::format_fixed(c.profit, 1) + "ATR");
  return pass.result();
}

ExitDecision family_breakout(FamilyContext& c) {
  const double l1 = family_round2(c.s.break_even_trigger_atr * c.scale);
  const double l2 = family_round2(c.s.trend_trail_min_profit_atr * c.scale);
  Json peaks = load_peak_file();
  const double peak = track_peak(peaks, c.pos, c.in.bid, c.in.ask);
  FamilyPass pass;
  if (c.s.break_even_enabled) family_l1(c, pass, l1, c.s.break_even_lock_atr, "BREAKOUT_L1", "L1@");
  if (c.s.trend_trail_enabled && c.s.runner_trail_enabled && c.profit >= l2) {
    // Unlike the trend trail, the limits and base are not scaled, ADX counts as at least 15, and
    // no floor above the entry is applied; the phase plays no part either.
    const double distance =
        std::max(c.s.trend_trail_min_atr,
                 std::min(c.s.trend_trail_max_atr, c.s.trend_trail_base_atr * std::max(15.0, c.adx) / 25.0));
    const double candidate = round_stop_price(c.pos.buy ? peak - distance * c.atr : peak + distance * c.atr);
    if (stop_improves(c.pos, candidate, c.atr))
      pass.add(Action::modify_sl, "new_sl", candidate, "BREAKOUT_L2", "L2@" + base::shortest_repr(candidate));
  }
  save_peak_file(peaks, c.pos);
  return pass.result();
}

}  // namespace

// `indicators`, `pos` and `settings` must not be null. `ctx` may be: the phase is then CHOP, which
// switches the phase factors off. An unknown type gives an empty decision.
ExitDecision run_exit_family(const std::string& type, const ExitFamilyInputs& in) {
  const Json& ind = *in.indicators;
  const double hist = family_indicator(ind, "macd_hist", 0.0, false);
  // The values follow the field order of `FamilyContext`. Profit is divided by an ATR of at least
  // 0.01 to avoid a division by zero, while `atr` itself stays as given.
  FamilyContext c{in,
                  *in.pos,
                  *in.settings,
                  in.atr,
                  profit_in_atr(*in.pos, in.bid, in.ask, std::max(0.01, in.atr)),
                  get_vol_scale(),
                  in.ctx ? in.ctx->phase : std::string("CHOP"),
                  family_indicator(ind, "adx", 25.0, true),
                  family_indicator(ind, "rsi", 50.0, true),
                  hist,
                  family_indicator(ind, "macd_hist_prev", 0.0, false)};
  const ExitSettings& s = *in.settings;
  // TREND takes most levels from the settings, with break-even at 1.2 or more and the partial
  // close at the larger of the two configured levels; WEAK_TREND uses fixed, tighter ones.
  if (type == "TREND")
    return family_trend(c, {"TREND",
                            std::max(1.2, s.break_even_trigger_atr),
                            s.trend_trail_min_profit_atr,
                            std::max(s.trend_partial1_atr, s.trend_partial2_atr),
                            2.5,
                            1.8,
                            1.5,
                            s.trend_trail_base_atr,
                            0.5,
                            {1.2, 1.1, 0.8, 0.7}});
  if (type == "WEAK_TREND")
    return family_trend(c, {"WEAK_TREND", 0.8, 1.4, 2.2, 1.5, 1.2, 1.0, 1.5, 0.4, {1.1, 1.0, 0.85, 0.8}});
  if (type == "RANGE") return family_range(c);
  if (type == "REVERSION") return family_reversion(c);
  if (type == "BREAKOUT") return family_breakout(c);
  return {};
}

}  // namespace pelmora::positions
