#pragma once
// One-time build of config/unified_strategy_state.json from the older
// strategy files, run by the dashboard at every start until a valid unified
// file exists. The older files are copied into
// config/backup/legacy_migration_<stamp>/ first and stay in place.

#include "base/json.hpp"

namespace pelmora::strategy {

// The valid unified file as stored (no cache, no repairs), else the result
// of migrate_to_unified_state().
Json ensure_unified_state();
// Builds, backs up and writes the state; throws std::runtime_error
// "Failed to write unified_strategy_state.json" when the final write fails.
Json migrate_to_unified_state();

}  // namespace pelmora::strategy
