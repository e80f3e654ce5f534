/*
 * Sizes a live order and decides whether a new position may open at all, both from the runtime
 * guard state stored for the project plus the effective parameters. The volume plan takes the
 * smallest of the requested lots, the configured base and a cap that shrinks with losing streaks,
 * regime and Asian session mode. The open guard works through position counts, then the post-close
 * cooldown, then the same-side re-entry veto, and returns at the first check that settles the
 * answer. The two entry points load the state separately and neither calls the other, so a caller
 * needing both must ask for both.
 */
#include "risk/live_volume.hpp"

#include <algorithm>
#include <cmath>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/effective_params.hpp"
#include "core/runtime_open_guard.hpp"
#include "market/regime_vocabulary.hpp"
#include "market/session_clock.hpp"
#include "risk/limits_in_force.hpp"
#include "risk/runtime_trade_guard.hpp"

namespace pelmora::risk {

namespace {

// A value that is not a number, or is infinite or NaN, gives the fallback, so callers can compare
// and clamp the result without checking it.
double live_param(std::string_view name, double fallback) {
  auto value = core::param_to_number(core::get_effective_param(name, fallback));
  return (value && std::isfinite(*value)) ? *value : fallback;
}

// Missing, blank, unparsable and non-finite values all read as 0, so callers cannot tell an absent
// field from a stored zero.
double live_number(const Json& obj, std::string_view key) {
  const Json* value = base::json_find(obj, key);
  if (base::json_blank(value)) return 0.0;
  auto number = base::json_to_number(*value);
  return (number && std::isfinite(*number)) ? *number : 0.0;
}

// Clamped first because casting a double outside the range of long long is undefined behaviour.
long long live_whole(double x) { return static_cast<long long>(std::clamp(x, -1e15, 1e15)); }

// Scales only the loss-streak caps. The named regimes are tested before the defensive check, so
// they keep their own factor whatever that check says.
double live_regime_multiplier(const std::string& regime) {
  if (regime == "STRONG_TREND") return 2.5;
  if (regime == "WEAK_TREND" || regime == "STEALTH_TREND") return 1.8;
  if (regime == "RANGING") return 1.0;
  if (market::is_defensive_regime(regime)) return 0.7;
  return 1.0;
}

struct LiveRuleCap {
  double cap = 0.0;
  std::vector<std::string> reasons;
};

// Each rule can only lower the cap, as all go through `min`. A reason is recorded when its rule
// applies, even if the cap was already tighter.
LiveRuleCap live_rule_cap(const Json& state, std::string_view regime_text) {
  LiveRuleCap out;
  // A configured cap below the minimum lot stands as it is (dispatch then
  // refuses the order); only an unset one reads 1 lot.
  const double configured_cap = live_param("max_open_lots", 1.0);
  double cap = configured_cap > 0.0 ? configured_cap : 0.01;
  const std::string regime = market::normalize_regime_label(regime_text);
  const double mult = live_regime_multiplier(regime);
  const long long losses = live_whole(live_number(state, "consecutive_losses"));
  const std::string tag = "(regime=" + regime + ",mult=" + base::format_fixed(mult, 1) + "x)";
  // Three losses in STRONG_TREND cap at 0.03 * 2.5 = 0.075 lots, in RANGING at 0.03, and in a
  // defensive regime at 0.021.
  if (losses >= 3) {
    cap = std::min(cap, 0.03 * mult);
    out.reasons.push_back("LOSS_STREAK_CAP" + tag);
  } else if (losses == 2) {
    cap = std::min(cap, 0.05 * mult);
    out.reasons.push_back("LOSS_PRESSURE_CAP" + tag);
  }
  // These caps are fixed lots, not scaled by regime, and come on top of any loss cap.
  if (market::get_current_session() == market::SessionKey::asia) {
    const Json* profile = base::json_find(state, "current_session_profile");
    if (profile && profile->is_object()) {
      std::string mode = base::to_upper(base::json_text_or(*profile, "mode"));
      if (mode == "ASIA_NOISE") {
        cap = std::min(cap, 0.03);
        out.reasons.emplace_back("SESSION:ASIA_NOISE");
      } else if (mode == "ASIA_DEFENSIVE") {
        cap = std::min(cap, 0.05);
        out.reasons.emplace_back("SESSION:ASIA_DEFENSIVE");
      }
    }
  }
  out.cap = std::max(0.0, cap);
  return out;
}

}  // namespace

Json LiveVolumePlan::to_json() const {
  // Rounding happens only in this output; the plan's own fields keep full precision.
  return Json{{"requested_volume_lots", base::round_half_even(requested_volume_lots, 4)},
              {"configured_base_lots", base::round_half_even(configured_base_lots, 4)},
              {"rule_cap_lots", base::round_half_even(rule_cap_lots, 4)},
              {"rule_cap_reasons", rule_cap_reasons},
              {"final_volume_lots", base::round_half_even(final_volume_lots, 4)}};
}

Json LiveOpenGuardVerdict::to_json() const {
  Json out{{"allow_open", allow_open},
           {"reason", reason},
           {"cooldown_remaining_sec", cooldown_remaining_sec},
           {"same_side_reentry_remaining_sec", same_side_reentry_remaining_sec}};
  // Written only when a cooldown length was set, so readers must allow for the key being absent.
  if (cooldown_sec > 0) out["cooldown_sec"] = cooldown_sec;
  return out;
}

LiveVolumePlan resolve_live_volume_plan(const Json& requested_volume, const std::filesystem::path& project_root,
                                        std::string_view regime) {
  LiveVolumePlan plan;
  auto requested = base::json_to_number(requested_volume);
  plan.requested_volume_lots = (requested && std::isfinite(*requested)) ? std::max(0.0, *requested) : 0.0;
  const double base_lots = live_param("base_lots", 0.05);
  plan.configured_base_lots = base_lots > 0.0 ? base_lots : 0.01;
  // The shared pointer must outlive `state`, which is a reference into the object it holds.
  const std::shared_ptr<const Json> state_read = core::load_runtime_open_guard_shared(project_root);
  const Json& state = *state_read;
  LiveRuleCap cap = live_rule_cap(state, regime);
  plan.rule_cap_lots = cap.cap;
  plan.rule_cap_reasons = std::move(cap.reasons);
  const double wanted = plan.requested_volume_lots > 0 ? plan.requested_volume_lots : plan.configured_base_lots;
  // The configured base is a ceiling as well as the default: a request of 0.20 with a base of 0.05
  // gives 0.05, and a rule cap of 0.03 then brings it to 0.03.
  double final_lots = std::min(wanted, plan.configured_base_lots);
  if (plan.rule_cap_lots > 0) final_lots = std::min(final_lots, plan.rule_cap_lots);
  plan.final_volume_lots = final_lots;
  return plan;
}

LiveOpenGuardVerdict resolve_live_open_guard(const std::filesystem::path& project_root, std::string_view side,
                                             long long cooldown_adjustment_sec, std::string_view strategy_id,
                                             std::string_view regime) {
  const std::shared_ptr<const Json> state_read = core::load_runtime_open_guard_shared(project_root);
  const Json& state = *state_read;
  // Without any state, open positions and recent closes are unknown, so opening is refused.
  if (state.empty()) return {false, "RUNTIME_STATE_MISSING", 0, 0};
  const double now = base::now_epoch();

  long long open_count = 0;
  if (const Json* all = base::json_find(state, "positions_all"); all && all->is_array()) {
    for (const auto& p : *all)
      if (p.is_object() && live_number(p, "ticket") != 0.0) ++open_count;
  }
  // The flag matters only when no ticket is listed. With neither ticket nor entry price, and no
  // open time or one over 120 s old, it is taken as stale; otherwise it counts as one position.
  if (open_count == 0 && base::json_bool(state, "position_open")) {
    const double opened_at = live_number(state, "position_time");
    if (live_number(state, "position_ticket") <= 0 && live_number(state, "position_entry") <= 0 &&
        (opened_at <= 0 || now - opened_at > 120.0)) {
      return {true, "STALE_POSITION_OVERRIDE", 0, 0};
    }
    open_count = 1;
  }

  const std::string strategy = base::trim(strategy_id);
  long long same_strategy = 0;
  const Json* owners = base::json_find(state, "_position_strategy_map");
  // A non-empty owner map takes precedence; the single-owner field is consulted only without one
  // and can yield at most 1.
  if (owners && owners->is_object() && !owners->empty()) {
    for (const auto& [ticket, owner] : owners->items())
      if (base::trim(base::json_text(owner)) == strategy) ++same_strategy;
  } else {
    const std::string owner = base::trim(base::json_text_or(state, "position_strategy_id"));
    same_strategy = (!owner.empty() && !strategy.empty() && owner == strategy && open_count > 0) ? 1 : 0;
  }

  if (open_count > 0) {
    const long long limit = max_open_positions_in_force();
    if (open_count >= limit)
      return {false, "MAX_POSITIONS_REACHED:" + std::to_string(open_count) + ">=" + std::to_string(limit), 0, 0};
    // An unnamed strategy skips this limit but is still held to the overall one above.
    if (!strategy.empty() && same_strategy > 0) {
      const long long per_strategy = live_whole(live_param("max_positions_per_strategy", 1.0));
      if (same_strategy >= per_strategy)
        return {false,
                "STRATEGY_POSITION_LIMIT:" + strategy + ":" + std::to_string(same_strategy) + ">=" +
                    std::to_string(per_strategy),
                0, 0};
    }
  }

  // The adjustment is bounded to a day either way so the sum cannot overflow.
  const long long adjustment = std::clamp(cooldown_adjustment_sec, -86'400LL, 86'400LL);
  // Bounded before the cast and the sum. With 300 s configured, an adjustment of -600 would give
  // -300, and the floor makes it 30.
  const long long base_cooldown = live_whole(std::clamp(live_param("post_close_cooldown_sec", 300.0), -1e9, 1e9));
  long long cooldown = std::max(30LL, base_cooldown + adjustment);
  if (!strategy.empty()) {
    const Json* times = base::json_find(state, "_strategy_close_times");
    // A strategy with no recorded close waits at most 60 s, so the default 300 s shrinks to 60 for
    // it.
    if (times && times->is_object() && !times->contains(strategy)) cooldown = std::min(cooldown, 60LL);
  }
  const PostCloseCooldown in_force = post_close_cooldown(state, static_cast<double>(cooldown), now, strategy, regime);
  if (in_force.remaining_sec > 0)
    return {false, "POST_CLOSE_COOLDOWN", in_force.remaining_sec, 0, in_force.in_force_sec};

  ReentryVeto veto = same_side_reentry_veto(state, side, now, 1.0, strategy);
  if (veto.seconds > 0)
    return {false, veto.reason.empty() ? "SAME_SIDE_REENTRY_LOCK" : veto.reason, 0, veto.seconds};
  return {true, "", 0, 0};
}

}  // namespace pelmora::risk
