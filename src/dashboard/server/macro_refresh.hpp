#pragma once
// The forced refresh of the macro direction as a background job of the
// dashboard, tracked in `logs/macro_refresh_status.json` of the storage root
// ({status, force, pid, started_at, finished_at, message[, stale_pid]}),
// and the macro watchdog's step that forces one when the direction is stale
// or degraded.
//
// One refresh runs at a time (a thread named "macro-refresh-worker"): the
// check for a running one and the start are one step under one lock, so of
// simultaneous requests exactly one is told "triggered". A
// `running` file whose thread or process is gone reads as `failed`.

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>

#include "base/json.hpp"
#include "base/named_thread.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

// The work of a refresh: the macro analysis (force, trigger reason); throws
// on failure. The executable installs the real one at start; without it a
// refresh fails with a message saying so.
void set_macro_analysis(std::function<void(bool force, const std::string& reason)> run);

inline constexpr double kMacroRefreshTimeoutS = 150.0;
inline constexpr double kMacroWatchdogIntervalS = 60.0;
inline constexpr double kMacroWatchdogMinGapS = 300.0;
inline constexpr double kMacroStaleAgeS = 900.0;

// The status map, repaired on the way; empty when missing or unreadable.
Json read_macro_refresh_status();
// (ok, message, pid).
std::tuple<bool, std::string, long long> spawn_macro_refresh(bool force = true);
// Ends a refresh in the status file (pid 0 keeps the stored one).
void finish_macro_refresh_status(const std::string& status, const std::string& message, long long pid = 0,
                                 const Json& extra = Json::object());

// One watchdog step over a status payload's `agent_direction_data`;
// `last_trigger_ts` is the epoch of its last successful trigger (updated).
void run_macro_watchdog_step(const Json& status_payload, double& last_trigger_ts);
// The watchdog's loop (a thread body): a step every 60 s over get_status().
void macro_watchdog_loop(base::StopEvent& stop);

// The one-shot refresh mode of the executable: forced only when
// FORCE_MACRO_REFRESH is exactly "1"; reason "hourly" when the blackboard's
// Macro_Commander entry holds a bias and status DONE, else "cold_start".
// Records the end in the status file; false after a failed refresh.
bool macro_force_from_env();
std::string macro_trigger_reason();
bool run_macro_once();

// `POST /api/macro/refresh` and the `refresh_macro` action's answer.
Json macro_refresh_answer();
void mount_macro_routes(Router& router);

}  // namespace pelmora::dashboard
