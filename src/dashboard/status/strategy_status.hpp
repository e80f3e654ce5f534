#pragma once
// Which strategies the trading runtime loaded and selected, and why its last
// selection came out as it did. The runtime's own record
// (`logs/strategy_runtime_status.json`) knows the manifests and health but
// lags behind; the fresh runtime scheduler snapshot knows the cycle. The
// status lays a record synthesised from the snapshot and the strategy market
// state over the runtime's record. Nothing is cached: every call reads both
// files anew.
//
// The market state is read as it is stored, without reconciling its runtime
// instances, so the strategy store's reconciliation may call this status
// without the two calling each other: one status computation reads the
// market state once here (and once more in the compact blackboard block).

#include <filesystem>
#include <functional>

#include "base/json.hpp"

namespace pelmora::dashboard {

// {runtime_instances (list), catalog (map id → name, in catalog order),
//  decision_policy (map)}.
Json _load_strategy_market_state_view();
// Tests install their own reader; an empty one restores the stored state's.
void set_strategy_market_state_reader(std::function<Json()> reader);

std::filesystem::path _runtime_strategy_status_file();
// The synthesised record, or {} when there is no fresh scheduler snapshot.
Json _synthesize_runtime_strategy_status_payload();
Json _summarize_selection_diagnostics(const Json& selection_diagnostics, const Json& runtime_scheduler = Json::object());
Json _merge_runtime_strategy_status_payload(const Json& raw_payload, const Json& synthesized_payload);
// The status as the dashboard sees it; {} when neither source has anything.
Json _runtime_strategy_status_payload();

}  // namespace pelmora::dashboard
