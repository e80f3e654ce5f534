#pragma once
// The direction loss guard: whether the macro adviser's direction has been
// paying. It compares the recent closures taken while the adviser held the
// same direction (trades that followed it against trades that went against
// it) and watches the floating loss of an open position that follows it.
// A losing direction has its bias weight scaled down (soft or hard penalty);
// on a hard penalty the policy may neutralise the direction altogether.

#include <filesystem>
#include <functional>
#include <string>

#include "base/json.hpp"

namespace pelmora::routing {

// The direction guard record: enabled, state ("inactive", "no_samples",
// "normal", "soft_penalty", "hard_penalty"), reason, scale, sample_count,
// aligned_count, counter_count, aligned_hit_rate, counter_hit_rate,
// aligned_loss_streak, effective_direction, disempowered.
//
// `closures` are the realised recent closures, oldest first (rows with
// `agent_direction`, `agent_aligned`, `pnl`); `macro_state` is the macro
// direction snapshot; `policy` the normalised decision policy.
Json _compute_direction_loss_guard(const std::filesystem::path& project_root, const Json& macro_state,
                                   const Json& policy, const Json& closures);

// "floating_loss:<n>xATR_macro_<direction>" when an open position that
// follows the macro direction ("LONG" or "SHORT") is at least 1.5 ATR under
// water, else "". Never throws.
std::string _check_floating_loss_guard(const std::filesystem::path& project_root, const std::string& macro_direction);

// Mean true range of the last 20 bars (records with high, low, close, oldest
// first); 0.0 for fewer than 3 bars or unreadable bars.
double _estimate_atr(const Json& bars);

// Replaces the trader-state reader of the floating-loss check (nullptr
// restores positions::load_state). For tests.
void set_direction_guard_state_reader(std::function<Json()> reader);

}  // namespace pelmora::routing
