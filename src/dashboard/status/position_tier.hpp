#pragma once
// The position tier as the dashboard shows it: the tier the pipeline sizes
// new positions by (normal, defensive, survival, blocked), its reason, the
// rules in force and one progress item per recovery condition; and the
// review of the tiers the latest opening orders carried.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace pelmora::dashboard {

std::string _position_tier_label(std::string_view tier);
std::string _position_tier_tone(std::string_view tier);
// (items, overall percent)
std::pair<Json, double> _build_position_tier_progress_items(const Json& recovery_progress);
// The `positionTier` block of a runtime-state record.
Json _build_position_tier_snapshot(const Json& runtime_state);
// {rows, count}: the newest opening orders that carried a tier.
Json _build_position_tier_review(std::size_t limit = 8);

}  // namespace pelmora::dashboard
