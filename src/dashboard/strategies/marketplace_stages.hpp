#pragma once
// Marketplace stages of a strategy row (sandbox, marketplace, paper, canary,
// full), how a row's stage is inferred and displayed, the asset repair every
// load and save of the strategy market state runs, the selection keys a
// chosen strategy writes into the effective parameters, and the capped
// history of template versions.
//
// Pure functions over JSON records; wrong types never fail them (rows and
// instances that are not maps are skipped).

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::dashboard {

inline constexpr std::string_view MARKETPLACE_STAGES[] = {"sandbox", "marketplace", "paper", "canary", "full"};
inline constexpr std::size_t kTemplateVersionCap = 20;
bool is_marketplace_stage(std::string_view stage);

std::string _infer_marketplace_lifecycle_stage(std::string_view strategy_id, const Json& row);
// `instances`: the strategy's runtime instances (a list).
std::string _resolve_marketplace_display_stage(std::string_view strategy_id, const Json& row, const Json& instances,
                                               bool runtime_active);
bool _resolve_marketplace_enabled(const Json& row, const Json& instances, bool runtime_active);
// Stage → rows (by each row's `_lifecycle_stage`, sandbox when missing); the
// five stages are always present, in stage order.
Json _group_marketplace_strategies_by_stage(const Json& rows);

// Whether a custom row's template lags behind its optimised draft.
bool _template_needs_custom_backfill(const Json& row);
// Repairs `state` (its `strategies` and `runtime_instances`) in place;
// answers {repaired_strategy_ids}.
Json _repair_strategy_market_assets(Json& state);

// Removes every selection key from the effective parameters.
void _clear_strategy_asset_selection(Json& effective);
// Writes `strategy_type` and, for a strategy that is not built in, its
// asset, composite or custom keys.
void _apply_strategy_selection_to_effective(Json& effective, std::string_view strategy_id, const Json& row);

// A copy of the row with its template appended to `template_versions`
// (newest 20 kept). Empty `version`, `note` or `captured_at` take the row's
// current version ("1.0.0"), "snapshot" and now.
Json _capture_strategy_template_version(const Json& row, std::string_view version = "", std::string_view note = "",
                                        std::string_view captured_at = "");

// Local ISO 8601 time with offset, whole seconds: the stamp of rows,
// instances and versions.
std::string market_now_iso();
// The display name of a row: `display_name`, else `name`, else the
// built-in name, else the id.
std::string market_row_display_name(std::string_view strategy_id, const Json& row);

}  // namespace pelmora::dashboard
