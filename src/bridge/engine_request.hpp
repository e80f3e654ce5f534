#pragma once
// The engine request: the pipeline's normalised view of one `mt5_snapshot`
// record (from the advisor source, the direct terminal source or a file).

#include <filesystem>

#include "base/json.hpp"

namespace pelmora::bridge {

// The JSON content of a snapshot file, read within the bounded reader's
// limits (64 MB, nesting depth 64); throws std::runtime_error when the file
// is missing, unreadable, beyond the limits or not JSON.
Json load_mt5_snapshot(const std::filesystem::path& path);

// {symbol, timeframe, market_metrics, account_metrics, agent_runtime,
// agent_outputs, ai_trade_plan}. Throws std::invalid_argument when `market`,
// `agent` or `ai_trade_plan` is present but not a map, or a number cannot be
// read. The snapshot is not changed.
//
// The plan is the snapshot's plan by value. The daemon keeps the two in
// step: a change to the request's plan is applied to the snapshot's as well
// (`update_trade_plan`).
Json to_engine_request(const Json& mt5_snapshot);

// Merges `changes` into `ai_trade_plan` of both the snapshot and the request.
void update_trade_plan(Json& mt5_snapshot, Json& engine_request, const Json& changes);

}  // namespace pelmora::bridge
