/*
 * Picks the size tier for new entries and writes the choice into the runtime state. An evaluation
 * goes from the hard blocks to the tier that the regime, the losses and the closed trades ask for,
 * then limits how the current tier may loosen toward it, and last looks up the lots. Evaluating
 * changes no state: the caller passes the current tier in and has to apply the decision for it to
 * be kept. The enum's numeric order, where a larger value is stricter, carries both the
 * comparisons and the lookup of names.
 */
#include "risk/position_tier.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"

namespace pelmora::risk {

namespace {

// Must stay in the order of the PositionTier values: to_text indexes this array by the enum value,
// and position_tier_from_text casts an index back to the enum.
constexpr std::array<std::string_view, 4> kTierNames = {"NORMAL", "DEFENSIVE", "SURVIVAL", "BLOCKED"};
constexpr std::array<std::string_view, 5> kTierLegacyKeys = {"_shrink_applied", "_shrink_cap", "_shrink_reasons",
                                                             "_shrink_telemetry", "_shrink_params_adapted"};

// A null parameter gives 0 and not the fallback, whereas unreadable or non-finite values give the
// fallback. Callers that cannot use 0 have to handle it, as the lot targets do.
double tier_param(std::string_view name, double fallback) {
  const Json value = core::get_effective_param(name, fallback);
  if (value.is_null()) return 0.0;
  auto number = core::param_to_number(value);
  return (number && std::isfinite(*number)) ? *number : fallback;
}

// The comparison is exact, so the regime must already be trimmed and in upper case;
// evaluate_position_tier does this once for all the regime checks.
bool tier_in(std::string_view label, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), label) != set.end();
}
bool tier_extreme_regime(std::string_view r) { return tier_in(r, {"EXTREME", "VOLATILITY_SPIKE"}); }
bool tier_defensive_regime(std::string_view r) {
  return tier_in(r, {"RANGE", "RANGING", "SIDEWAYS", "UNCERTAIN", "TRANSITION"});
}
// A regime in none of the three sets, such as UNKNOWN, is neither extreme, defensive nor stable,
// and so triggers no regime rule.
bool tier_stable_regime(std::string_view r) { return tier_in(r, {"TREND", "WEAK_TREND", "STRONG_TREND", "STEALTH_TREND"}); }

double tier_row_pnl(const Json& row) {
  const Json* value = base::json_find_set(row, "pnl");
  if (!value) return 0.0;
  auto number = base::json_to_number(*value);
  return (number && std::isfinite(*number)) ? *number : 0.0;
}

// What the recent closures say about a strategy. All figures derive from `pnls`, and `common`
// tells that the rows were borrowed from the whole list because the strategy had none of its own.
struct TierSamples {
  std::vector<double> pnls;  // oldest first
  bool common = false;
  double win_rate = 0.0;
  long long recent_losses = 0;
  long long non_loss_streak = 0;
};

TierSamples tier_samples(const Json& runtime_state, const std::string& strategy_id) {
  std::vector<const Json*> rows;
  if (const Json* list = base::json_find(runtime_state, "recent_closures"); list && list->is_array()) {
    for (const auto& row : *list)
      if (row.is_object()) rows.push_back(&row);
  }
  // The cut to the newest 40 comes before the strategy filter, so a strategy sees just its own
  // rows among the last 40 closures of all strategies.
  if (rows.size() > 40) rows.erase(rows.begin(), rows.end() - 40);
  TierSamples s;
  std::vector<const Json*> chosen;
  if (strategy_id.empty()) {
    chosen = rows;
  } else {
    for (const Json* row : rows) {
      const Json* id = base::json_find(*row, "strategy_id");
      if (id && base::trim(base::json_text(*id)) == strategy_id) chosen.push_back(row);
    }
    // A strategy with no rows of its own is judged by everyone's. Its sample count is then the
    // size of the whole list, so 6 closures of other strategies are enough to pass a warm-up of 3.
    if (chosen.empty() && !rows.empty()) {
      chosen = rows;
      s.common = true;
    }
  }
  for (const Json* row : chosen) s.pnls.push_back(tier_row_pnl(*row));
  long long wins = 0, decided = 0;
  // Break-even trades count neither as wins nor as decided: profits 5, 0, -2 give a win rate of
  // 1/2. They still count as samples, because the sample count is the size of `pnls`.
  for (double p : s.pnls) {
    if (p != 0.0) ++decided;
    if (p > 0.0) ++wins;
  }
  s.win_rate = decided > 0 ? static_cast<double>(wins) / static_cast<double>(decided) : 0.0;
  // Counts losses among the newest three trades, which need not be adjacent: 4, -1, 2, -3 gives 2.
  // The size check keeps the index from wrapping on a short list.
  for (std::size_t i = 0; i < s.pnls.size() && i < 3; ++i)
    if (s.pnls[s.pnls.size() - 1 - i] < 0) ++s.recent_losses;
  // Walks back from the newest trade to the first loss, with break-even as a non-loss: -3, 0, 2
  // gives a streak of 2.
  for (auto it = s.pnls.rbegin(); it != s.pnls.rend() && *it >= 0; ++it) ++s.non_loss_streak;
  return s;
}

// Whether a tier may be left, with texts and figures for the reader. Only `met` steers the tier;
// `needed` and `progress` are passed on into the decision.
struct TierRecovery {
  bool met = false;
  std::vector<std::string> needed;
  Json progress = Json::object();
};

TierRecovery tier_survival_recovery(const TierSamples& s, const std::string& regime) {
  TierRecovery r;
  // Stable here means merely not extreme, which is wider than tier_stable_regime: UNKNOWN counts
  // as stable for leaving SURVIVAL.
  const bool stable = !tier_extreme_regime(regime);
  r.needed = {"连续2笔真实平仓非亏损", "市场退出极端波动"};
  // The streak is capped at its target of 2 for display, so a streak of 7 reads as 2 of 2.
  r.progress = Json{{"non_loss_streak", static_cast<double>(std::min<long long>(s.non_loss_streak, 2))},
                    {"target_non_loss_streak", 2.0},
                    {"market_stable", stable ? 1.0 : 0.0}};
  r.met = s.non_loss_streak >= 2 && stable;
  return r;
}

TierRecovery tier_defensive_recovery(const TierSamples& s, const std::string& regime, long long floor) {
  TierRecovery r;
  const long long count = static_cast<long long>(s.pnls.size());
  r.needed = {"连续2笔真实平仓非亏损", "当前策略真实样本>=" + std::to_string(floor), "市场退出过渡或震荡"};
  r.progress = Json{{"non_loss_streak", static_cast<double>(std::min<long long>(s.non_loss_streak, 2))},
                    {"target_non_loss_streak", 2.0},
                    {"strategy_samples", static_cast<double>(count)},
                    {"target_strategy_samples", static_cast<double>(floor)},
                    {"market_stable", tier_stable_regime(regime) ? 1.0 : 0.0}};
  // Any one of three ways is enough: two non-losses in a row, enough samples, or a single non-loss
  // in a listed stable or defensive regime. With a floor of 5, 4 samples and a streak of 1, TREND
  // meets it and UNKNOWN does not.
  r.met = s.non_loss_streak >= 2 || count >= floor ||
          ((tier_stable_regime(regime) || tier_defensive_regime(regime)) && s.non_loss_streak >= 1);
  return r;
}

double tier_target(PositionTier tier, const PositionTierTargets& t) {
  switch (tier) {
    case PositionTier::normal: return t.normal;
    case PositionTier::defensive: return t.defensive;
    case PositionTier::survival: return t.survival;
    case PositionTier::blocked: return 0.0;
  }
  return 0.0;
}

}  // namespace

std::string_view to_text(PositionTier tier) { return kTierNames[static_cast<std::size_t>(tier)]; }

// Since unknown text reads as NORMAL, a damaged stored tier makes the evaluation start from
// NORMAL, where no recovery is asked for.
PositionTier position_tier_from_text(std::string_view text) {
  const std::string upper = base::to_upper(base::trim(text));
  for (std::size_t i = 0; i < kTierNames.size(); ++i)
    if (upper == kTierNames[i]) return static_cast<PositionTier>(i);
  return PositionTier::normal;
}

Json PositionTierDecision::to_json() const {
  return Json{{"tier", tier},
              {"target_lots", target_lots},
              {"reason_code", reason_code},
              {"reason_text", reason_text},
              {"active_rules", active_rules},
              {"recovery_needed", recovery_needed},
              {"recovery_progress", recovery_progress}};
}

PositionTierTargets position_tier_targets() {
  // The minimum lot is at least 0.01 whatever the parameter says, and serves only as the default
  // of the survival target.
  const double min_lot = std::max(0.01, tier_param("min_lot", 0.01));
  // A configured target is a cap: one below the minimum lot stands as it is
  // (dispatch then refuses the order), never raised to the minimum.
  auto target = [](const char* name, double fallback) {
    const double v = tier_param(name, fallback);
    // A zero or negative target takes its default. That includes a null parameter, which
    // tier_param turns into 0.
    return v > 0.0 ? v : fallback;
  };
  PositionTierTargets t;
  t.normal = target("position_tier_normal_lots", 0.05);
  t.defensive = target("position_tier_defensive_lots", 0.03);
  t.survival = target("position_tier_survival_lots", min_lot);
  // Defensive must be capped before survival, so that the normal cap reaches both. Targets of
  // 0.02, 0.03 and 0.05 become 0.02 for all three tiers.
  t.defensive = std::min(t.defensive, t.normal);
  t.survival = std::min(t.survival, t.defensive);
  t.normal = base::round_half_even(t.normal, 4);
  t.defensive = base::round_half_even(t.defensive, 4);
  t.survival = base::round_half_even(t.survival, 4);
  return t;
}

namespace {

// The first hard block that is on: no new entries, whatever the state.
std::optional<PositionTierDecision> tier_hard_block(const PositionTierContext& ctx) {
  // The order of the entries is their priority, because the first one that is on makes the whole
  // decision. With both a macro block and a spread anomaly, only MACRO_BLOCKED is reported.
  struct HardBlock {
    bool on;
    const char* rule;
    const char* code;
    const char* text;
  } blocks[] = {
      {ctx.macro_blocked, "macro_blocked", "MACRO_BLOCKED", "宏观风险窗口，暂停新开仓"},
      {ctx.circuit_open, "circuit_open", "CIRCUIT_OPEN", "系统熔断开启，暂停新开仓"},
      {ctx.execution_degraded, "execution_degraded", "EXECUTION_DEGRADED", "执行链路异常，暂停新开仓"},
      {ctx.spread_anomaly, "spread_anomaly", "SPREAD_ANOMALY", "点差异常，暂停新开仓"},
  };
  for (const auto& b : blocks) {
    if (!b.on) continue;
    PositionTierDecision d;
    d.tier = std::string(to_text(PositionTier::blocked));
    d.target_lots = 0.0;
    d.reason_code = b.code;
    d.reason_text = b.text;
    d.active_rules = {b.rule};
    return d;
  }
  return std::nullopt;
}

// A tier with its reason code, reason text and the rules that chose it.
struct TierVerdict {
  // These defaults are the answer when no rule in tier_desired matches.
  PositionTier tier = PositionTier::normal;
  std::string code = "NORMAL_READY";
  std::string text = "系统状态正常，允许正常仓位";
  std::vector<std::string> rules;
};

// The tier the market, the losses and the strategy's samples ask for.
TierVerdict tier_desired(const PositionTierContext& ctx, const std::string& regime, const TierSamples& s,
                         long long warmup) {
  const long long count = static_cast<long long>(s.pnls.size());
  const double min_samples = tier_param("position_tier_min_samples", 5);
  const double daily_survival = tier_param("position_tier_daily_loss_survival_pct", 3.0);
  const double min_win_rate = tier_param("position_tier_min_win_rate", 0.45);
  TierVerdict v;
  // The first match wins, so the SURVIVAL rules must stand before the DEFENSIVE ones; otherwise a
  // milder rule could hide a stricter one.
  if (tier_extreme_regime(regime)) {
    v = {PositionTier::survival, "EXTREME_REGIME", "市场处于极端波动，切换生存仓位", {"regime:" + regime}};
  } else if (ctx.consecutive_losses >= 3) {
    // This streak is supplied by the caller and is separate from the losses counted out of the
    // recent closures below.
    v = {PositionTier::survival, "LOSS_STREAK_SURVIVAL", "连续亏损达到生存阈值，切换最小仓位",
         {"consecutive_losses:" + std::to_string(ctx.consecutive_losses)}};
  } else if (ctx.daily_realized_loss_pct >= daily_survival) {
    v = {PositionTier::survival, "DAILY_LOSS_SURVIVAL", "当日已实现亏损偏大，切换生存仓位",
         {"daily_realized_loss_pct:" + base::format_fixed(ctx.daily_realized_loss_pct, 4)}};
  } else if (s.recent_losses >= 2) {
    v = {PositionTier::defensive, "RECENT_LOSS_DEFENSIVE", "最近真实平仓连续受挫，切换防守仓位",
         {"recent_loss_count:" + std::to_string(s.recent_losses)}};
  } else if (count < warmup) {
    v = {PositionTier::defensive, "STRATEGY_WARMUP", "当前策略真实样本不足，维持防守仓位",
         {"strategy_samples:" + std::to_string(count)}};
  } else if (tier_defensive_regime(regime)) {
    v = {PositionTier::defensive, "TRANSITION_REGIME", "市场处于过渡或震荡阶段，切换防守仓位", {"regime:" + regime}};
  } else if (static_cast<double>(count) >= min_samples && s.win_rate < min_win_rate) {
    // Reached only with a filled warm-up and a regime that is not defensive. In TREND with the
    // default limits, profits -1, -1, 2, 2, -1 have one loss in the last three, so the recent-loss
    // rule passes them, but 2 wins out of 5 is 0.4, below 0.45.
    v = {PositionTier::defensive, "LOW_WIN_RATE", "当前策略近期命中率偏低，切换防守仓位",
         {"strategy_win_rate:" + base::format_fixed(s.win_rate, 4)}};
  }
  // Borrowed samples are noted in the rules even at NORMAL, while the reason text mentions them
  // only for a stricter tier.
  if (s.common) {
    v.rules.emplace_back("strategy_fallback");
    if (v.tier != PositionTier::normal) v.text += "，当前使用公共样本口径";
  }
  return v;
}

// From the current tier toward the desired one: a stricter tier at once, a
// looser one a step at a time once its recovery is met. Answers the recovery
// read on the way, if any.
std::optional<TierRecovery> tier_step(PositionTier current, const TierSamples& s, const std::string& regime,
                                      long long recovery_floor, TierVerdict& v) {
  std::optional<TierRecovery> recovery;
  // A stricter tier stands as asked, with no recovery to report. An unchanged tier passes both
  // branches below and also reports none.
  if (v.tier > current) return recovery;
  // Leaving SURVIVAL leads to DEFENSIVE even when NORMAL is desired; a later evaluation that
  // starts from DEFENSIVE can go further. An extreme regime would have asked for SURVIVAL already,
  // so here the non-loss streak alone decides.
  if (current == PositionTier::survival && v.tier < current) {
    recovery = tier_survival_recovery(s, regime);
    if (recovery->met) {
      v.tier = PositionTier::defensive, v.code = "SURVIVAL_RECOVERING", v.text = "生存仓位恢复中，先回到防守仓位";
    } else {
      // Code and text now explain the wait, but `rules` still holds what chose the looser tier and
      // may be empty.
      v.tier = PositionTier::survival, v.code = "SURVIVAL_RECOVERY_PENDING";
      v.text = "生存仓位恢复条件未满足，继续保持最小仓位";
    }
  } else if (current == PositionTier::defensive && v.tier == PositionTier::normal) {
    recovery = tier_defensive_recovery(s, regime, recovery_floor);
    if (recovery->met) {
      v.tier = PositionTier::normal, v.code = "DEFENSIVE_RECOVERED", v.text = "防守仓位恢复条件满足，回到正常仓位";
    } else {
      v.tier = PositionTier::defensive, v.code = "DEFENSIVE_RECOVERY_PENDING";
      v.text = "防守仓位恢复条件未满足，继续保持防守仓位";
    }
  }
  return recovery;
}

}  // namespace

PositionTierDecision evaluate_position_tier(const PositionTierContext& ctx) {
  // Hard blocks come before the closures and the current tier are looked at, so a blocked decision
  // carries no recovery conditions.
  if (std::optional<PositionTierDecision> blocked = tier_hard_block(ctx)) return *blocked;

  const std::string regime = base::to_upper(base::trim(ctx.regime));
  const std::string strategy = base::trim(ctx.strategy_id);
  const TierSamples s = tier_samples(ctx.runtime_state, strategy);
  // The parameter can raise the warm-up but not take it below 3, and fractions are cut off: 1
  // gives 3 and 4.9 gives 4. The recovery floor follows the same rule.
  const long long warmup = std::max(3LL, static_cast<long long>(tier_param("position_tier_warmup_min_samples", 3)));
  const long long recovery_floor =
      std::max(3LL, static_cast<long long>(tier_param("position_tier_recovery_min_samples", 3)));
  TierVerdict v = tier_desired(ctx, regime, s, warmup);
  const std::optional<TierRecovery> recovery =
      tier_step(position_tier_from_text(ctx.current_tier), s, regime, recovery_floor, v);

  PositionTierDecision d;
  d.tier = std::string(to_text(v.tier));
  // The lots are looked up only now, because tier_step may have changed the tier that was asked
  // for.
  d.target_lots = tier_target(v.tier, position_tier_targets());
  d.reason_code = v.code;
  d.reason_text = v.text;
  d.active_rules = v.rules;
  // This is the recovery that was tested on the way, so it describes the tier being left: a step
  // from SURVIVAL to DEFENSIVE reports the survival conditions.
  if (recovery) {
    d.recovery_needed = recovery->needed;
    d.recovery_progress = recovery->progress;
  }
  // A tier below normal always says what its recovery needs.
  if (d.recovery_needed.empty() && d.recovery_progress.empty()) {
    // Filled in for information only: `met` is ignored here and the tier stays as decided.
    if (v.tier == PositionTier::survival) {
      TierRecovery r = tier_survival_recovery(s, regime);
      d.recovery_needed = r.needed, d.recovery_progress = r.progress;
    } else if (v.tier == PositionTier::defensive) {
      TierRecovery r = tier_defensive_recovery(s, regime, recovery_floor);
      d.recovery_needed = r.needed, d.recovery_progress = r.progress;
    }
  }
  return d;
}

Json& apply_position_tier_state(Json& runtime_state, const PositionTierDecision& decision) {
  // Any value that is not a map is discarded, because the keys below need one.
  if (!runtime_state.is_object()) runtime_state = Json::object();
  for (auto key : kTierLegacyKeys) runtime_state.erase(std::string(key));
  // The stored tier has to be read before it is overwritten below, or no change would ever be
  // noticed. A state without one counts as NORMAL.
  const Json* previous_value = base::json_find(runtime_state, "position_tier");
  const PositionTier previous =
      position_tier_from_text(previous_value ? base::json_text(*previous_value) : std::string("NORMAL"));
  const PositionTier next = position_tier_from_text(decision.tier);
  // One clock reading serves all stamps, so on a change of tier `tier_since_ts` equals
  // `tier_updated_ts`.
  const double now = base::now_epoch();
  runtime_state["position_tier"] = decision.tier;
  runtime_state["tier_target_lots"] = base::round_half_even(decision.target_lots, 4);
  runtime_state["tier_reason_code"] = decision.reason_code;
  runtime_state["tier_reason_text"] = decision.reason_text;
  runtime_state["tier_active_rules"] = decision.active_rules;
  runtime_state["tier_recovery_needed"] = decision.recovery_needed;
  runtime_state["tier_recovery_progress"] = decision.recovery_progress;
  runtime_state["tier_updated_ts"] = now;
  if (next != previous) {
    runtime_state["tier_since_ts"] = now;
    runtime_state["tier_last_transition"] = std::string(to_text(previous)) + "->" + std::string(to_text(next));
  } else {
    // With the tier unchanged, a valid start time is kept, so it goes on marking when the tier
    // began. A missing, unreadable or non-positive one is set to now, as on a first evaluation
    // that stays NORMAL.
    const Json* since = base::json_find(runtime_state, "tier_since_ts");
    auto since_value = since ? base::json_to_number(*since, false) : std::nullopt;
    if (!since_value || !(*since_value > 0)) runtime_state["tier_since_ts"] = now;
  }
  return runtime_state;
}

}  // namespace pelmora::risk
