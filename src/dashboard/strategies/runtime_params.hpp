#pragma once
// The dashboard's risk panel and the runtime parameters it shows.
//
// The user's risk overrides live in the override file
// (`config/risk_governor_rules.json` of the storage root), which the
// effective-parameter lookup reads first. The routes read the override view,
// save and clear the overrides, install the last offline-training result as
// the effective runtime parameters (`logs/effective_params.json`), and show
// the values the running dashboard resolves with the source of each.
//
// Rule files (the override file and the strategy rules file) are changed
// only through `update_rule_file`: under the companion lock `<name>.lock`,
// read again under it, replaced atomically (two-space JSON, non-ASCII kept,
// final line break). A file that cannot be parsed is moved aside as
// `<stem>.corrupt.<epoch>.json` first and counts as empty, so the pipeline,
// which reads these files every cycle, never sees a half-written file and
// two saves never lose one another's keys.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "risk/limits_in_force.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

// RiskParams: the body of POST /api/params (every field required).
std::vector<BodyField> risk_params_model();

// The three risk levels and their profiles.
std::string _normalize_risk_level(std::string_view level);  // balanced when unknown
Json _risk_profile_for_level(std::string_view level);
std::string _risk_level_from_max_position_size(const Json& lots);

// The strategy rules file parameter updates write to: the storage root's
// `config/strategy_rules_v3.json` when it exists, else the copy under the
// code folder's `config` when that exists, else the storage-root path.
fs::path _strategy_rules_file();
// That path and its map (empty when missing, unreadable or not a map), with
// empty `position_sizing` and `risk_governor` sections added when absent.
// Writes nothing.
std::pair<fs::path, Json> _load_strategy_rules_for_update();

// The strategy rules file a change is written to: always the storage root's
// `config/strategy_rules_v3.json` (the installation's copy is never
// rewritten; the lookup reads the storage copy first).
fs::path strategy_rules_write_file();

// Locked read-modify-write of a JSON rule file (see the top of this file):
// `change` receives the stored map (empty when missing or damaged; when
// missing, `seed`'s map if given and readable) and edits it. Returns the map
// written. Throws std::runtime_error when the file could not be replaced
// (the old file stays whole).
Json update_rule_file(const fs::path& path, const std::function<void(Json&)>& change,
                      const std::optional<fs::path>& seed = std::nullopt);

// The override view of a stored override map: a limit the map does not set
// shows the limit in force (what the daemon's next order is held to), not a
// profile's default.
Json _override_params_view(const Json& stored, const risk::RiskLimitsInForce& in_force);

// The risk level in force, the one reading every route and page shows
// ("conservative", "balanced", "aggressive"): the override's stored level,
// else the level of the maximum position size in force.
std::string risk_level_in_force();
std::string risk_level_in_force(const risk::RiskLimitsInForce& in_force);

// The risk governor's limits in force as the pages show them, the one
// reading of the effective-parameter view, the settings view and the
// runtime view: riskLevel, maxPositionSize, maxOpenPositions,
// minConfidencePct, minConfidenceThreshold, slPips, tpPips, humanInTheLoop,
// accountTotalLossStopPct, maxRiskPerTradePct.
Json risk_governor_limits_view();

// The flat parameter map of a suggestion or effective payload; {} for a
// non-map or when it cannot be derived.
Json _extract_param_map(const Json& payload);
// |value| as a number (0.0 when not one); (0, 1] taken as a ratio × 100;
// 4 decimals.
double _normalize_pct_value(const Json& value);

// The route bodies.
Json get_params();
Json save_params(const Json& body);
Json reset_params();
Json apply_best_params();
// The installed-build flag of the effective view is `installedRuntime`.
Json _build_effective_runtime_params_payload();

void mount_runtime_params_routes(Router& router);

}  // namespace pelmora::dashboard
