#pragma once
// Pulls the data server's parameters and risk alerts (`strategy_sync`).
//
// Parameters: GET <DATA_SERVER_URL>/api/data/insights/params (10 s). Only a
// JSON object is taken as `params`; of it, only keys the tunable-parameter
// schema knows and whose values pass its validation (per value and across
// parameters, against the values in force) are applied; every other key is
// dropped and journalled. The accepted values are laid over the file's
// `params` in `logs/effective_params.json`, which is rewritten atomically
// under its lock file (`effective_params.json.lock`): only `params`,
// `suggestions`, `current`, `history`, `updated_at` and `source` are
// replaced, every other key of the file (the runtime scheduler, the strategy
// type, the offline parameters, ...) stays. An empty `params` writes nothing
// (`note` "no_data").
//
// Alerts: GET <DATA_SERVER_URL>/api/data/risk_alerts (10 s); any failure
// gives no alerts. A FATAL or CRITICAL alert writes CLOSE_ALL into
// `logs/risk_emergency.json`, an ERROR alert REDUCE_POSITION (lots x 0.5);
// the last triggering alert of a list decides the file.
//
// Journal: `logs/strategy_sync.ndjson` {ts, level, msg, ...}; every line is
// also printed as "[ts] [LEVEL] msg". The key (DATA_API_KEY) is never
// written anywhere.

#include <vector>

#include "base/json.hpp"

namespace pelmora::control {

inline constexpr double kSyncIntervalSec = 300.0;
inline constexpr double kAlertIntervalSec = 60.0;

// {status, applied, params, changes, source, event_count[, dropped]} on
// success; {status, params {}, applied false, source, error | note} else.
// Never throws.
Json sync_params();
// The server's alerts; empty on any failure. Never throws.
std::vector<Json> check_risk_alerts();
void process_alerts(const std::vector<Json>& alerts);
// {params: sync_params(), alerts_count}.
Json run_sync_cycle();
// Runs until SIGINT or SIGTERM: a cycle every 300 s, an alert look every 60 s.
void daemon_mode();

// `strategy_sync` tool: --daemon, --alerts, --sync (the default).
int strategy_sync_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::control
