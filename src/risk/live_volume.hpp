#pragma once
// Live entry pacing for the pipeline: how many lots a new live position may
// have (the requested or configured lots under a regime-aware rule cap that
// tightens after losing streaks and in a noisy Asian session), and whether a
// new position may open now (open positions, positions per strategy,
// post-close cooldown, same-side re-entry lock).
//
// Both read the runtime open guard under the project root afresh on every
// call and write nothing. A missing or damaged guard denies opening
// ("RUNTIME_STATE_MISSING") and leaves the volume plan to the parameters,
// the regime and the session. Unreadable parameters take their defaults.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::risk {

struct LiveVolumePlan {
  double requested_volume_lots = 0.0;
  double configured_base_lots = 0.0;
  double rule_cap_lots = 0.0;
  std::vector<std::string> rule_cap_reasons;
  double final_volume_lots = 0.0;

  Json to_json() const;  // numbers rounded to 4 decimals
};

struct LiveOpenGuardVerdict {
  bool allow_open = false;
  std::string reason;  // empty when allowed
  long long cooldown_remaining_sec = 0;
  long long same_side_reentry_remaining_sec = 0;
  long long cooldown_sec = 0;  // the post-close cooldown in force, when it refuses

  // `cooldown_sec` only when a cooldown refuses.
  Json to_json() const;
};

// The lots for a new live position. `requested_volume` is any value (one
// that does not read as a number counts 0, meaning "the base lots").
LiveVolumePlan resolve_live_volume_plan(const Json& requested_volume, const std::filesystem::path& project_root,
                                        std::string_view regime = "");

// Whether a new position on `side` may open now. `cooldown_adjustment_sec`
// (whole seconds, may be negative) comes from the cross-strategy consensus.
LiveOpenGuardVerdict resolve_live_open_guard(const std::filesystem::path& project_root, std::string_view side,
                                             long long cooldown_adjustment_sec = 0, std::string_view strategy_id = "",
                                             std::string_view regime = "");

}  // namespace pelmora::risk
