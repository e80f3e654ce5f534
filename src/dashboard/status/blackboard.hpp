#pragma once
// The runtime blackboard as the live status shows it: a cached reader of
// `blackboard_state.json` (the freshest copy at the top of the runtime
// roots), the three role cards (macro direction, regime, risk multiplier),
// the compact block that completes the pipeline's scheduler, arbitration,
// instance and risk sections from the fresher scheduler snapshot and the
// strategy projection, and the technical-trend cache that a named background
// thread refreshes, so a status build never waits for the trend.

#include <functional>
#include <string>
#include <utility>

#include "base/json.hpp"

namespace pelmora::dashboard {

inline constexpr double kBlackboardCacheSec = 2.0;
inline constexpr long long kBlackboardMaxParseBytes = 2'097'152;  // larger files keep the earlier value
inline constexpr double kTechnicalTrendCacheSec = 30.0;
inline constexpr const char* kTechnicalTrendThread = "gui-technical-trend-refresh";

// The parsed runtime blackboard, or null when it is missing or unreadable.
Json _get_blackboard_data();

// The role cards.
std::string _normalize_role_card_bias(const Json& value);
// The first value that is neither null nor "" and reads as a number, clamped
// to [0, 1]; null when none does.
Json _normalize_role_card_confidence(std::initializer_list<Json> values);
Json _load_decision_snapshot_macro_payload();
Json _build_macro_commander_preview(const Json& macro, const Json& route_payload);
Json _build_micro_sniper_preview(const Json& micro, const Json& route_payload);
Json _build_risk_commissar_preview(const Json& risk);

// The eight-key block of the live status; a blackboard that is not a map
// counts as empty.
Json _compact_blackboard_for_status(const Json& blackboard);

// (direction, data); never waits: a stale cache starts one refresh thread.
std::pair<std::string, Json> _get_technical_trend_snapshot();
void _refresh_technical_trend_cache(bool force_refresh = false);

// The sources the block and the cards read. An empty member means the
// system's own source; tests install their own.
struct BlackboardSources {
  std::function<Json()> decision_snapshot;             // the decision snapshot
  std::function<Json()> runtime_strategy_status;       // the strategy runtime status ({active, ...})
  // The market state ({runtime_instances, catalog, decision_policy}).
  std::function<Json()> effective_params;              // the effective parameter payload
  std::function<Json()> market_state;
  std::function<std::pair<std::string, Json>(bool)> technical_trend;  // the trend computation
};
BlackboardSources set_blackboard_sources(BlackboardSources sources);

// For tests: empties both caches and tells how many parses the reader made.
void _reset_blackboard_caches();
long long _blackboard_parse_count();

}  // namespace pelmora::dashboard
