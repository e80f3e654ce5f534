#pragma once
// Pacing after a close, shared by the pipeline's live open guard and the
// trader's entry guards so both wait alike: a cooldown profile from the exit
// quality of the last closure, the seconds of post-close cooldown still to
// wait, and a short lock against re-entering on the side that just closed.
//
// The state map is either the trader state or the runtime open guard; both
// carry `consecutive_losses`, `recent_closures` (oldest first),
// `trailing_telemetry`, `last_close_time`, `last_closed_ts`,
// `_strategy_close_times`, `_strategy_close_sides`, `last_closed_strategy`
// and `last_closed_side`. Pure functions of the state and the time; values
// that do not read as numbers count 0.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace pelmora::risk {

// {bias_label, cooldown_add_sec, cooldown_multiplier, allow_fast_reentry,
//  floor_sec, consecutive_losses, opportunity_state, profit_capture_ratio,
//  profit_giveback_atr, peak_profit_atr, momentum_decay_score}. A state that
// is not a map gives the neutral profile.
Json build_profit_sense_cooldown_profile(const Json& state, std::string_view regime = "");

// Whole seconds of post-close cooldown still to wait (0 when none), from a
// base of `cooldown_sec`. `now_ts` defaults to the clock (epoch seconds).
// With a strategy id, only that strategy's own latest close makes it wait.
long long cooldown_remaining_sec(const Json& state, double cooldown_sec, std::optional<double> now_ts = std::nullopt,
                                 std::string_view strategy_id = "", std::string_view regime = "");

// The same cooldown with the length in force (the base scaled by the regime,
// the last close, its profit sense and the losses, whole seconds) beside
// the seconds still to wait.
struct PostCloseCooldown {
  long long in_force_sec = 0;
  long long remaining_sec = 0;
};
PostCloseCooldown post_close_cooldown(const Json& state, double cooldown_sec, std::optional<double> now_ts = std::nullopt,
                                      std::string_view strategy_id = "", std::string_view regime = "");

struct ReentryVeto {
  long long seconds = 0;  // still locked; 0 when free
  std::string reason;     // "SAME_STRAT_SAME_SIDE_LOCK:<strategy>", "GLOBAL_SAME_SIDE_LOCK" or ""
};
// The lock against re-entering on the side of the last close.
ReentryVeto same_side_reentry_veto(const Json& state, std::string_view side, std::optional<double> now_ts = std::nullopt,
                                   double vol_ratio = 1.0, std::string_view strategy_id = "");

}  // namespace pelmora::risk
