#pragma once
// The exit action writer: the exit optimizer's actions become request files
// for the expert advisor, one file per action in the bridge's `to_ea`
// folder (`<signal_id>.request.json`, published by an atomic replace), and
// every stop-loss or take-profit change it requested is noted in the trader
// state (`_exit_modify_telemetry`) for the report consumer.
//
// Order of protection: a stop move next to a take-profit removal becomes one
// merged stop move; the removal waits until the advisor confirms the new
// stop (the report consumer then sends it), so the position is never left
// without its take-profit before its raised stop is in place.
//
// Request names are "exit_<epoch seconds>_<ACTION>"; a second request of the
// same kind in the same second (in this call, or still waiting in `to_ea`)
// gets the suffix "_2", "_3", ... instead of replacing the first. An action
// name that would make an unsafe file name is refused with its message.

#include <filesystem>
#include <utility>

#include "base/json.hpp"

namespace pelmora::positions {

// The request folder: with APPDATA set to an existing folder, the terminal's
// `MetaQuotes/Terminal/Common/Files` under it, else the newest
// `MetaQuotes/Terminal/<id>/MQL5/Files` there; otherwise (and when neither
// exists) the configured bridge layout's folder. `pelmora/bridge/to_ea`
// below that base. Never a path relative to the working folder.
std::filesystem::path exit_request_dir();

// Writes the actions (maps {action, volume, new_sl, new_tp, reason, ...})
// for the position of `state` and returns (request files written, actions
// after merging). Changes only `state` (its `_exit_modify_telemetry`); the
// caller saves it. A list entry that is not a map, or a ticket or volume
// that is not a number, throws std::invalid_argument. `bid` and `ask` take
// no part in the requests.
std::pair<int, int> execute_exit_actions(const Json& actions, Json& state, double bid = 0.0, double ask = 0.0);

// Forgets the request names handed out in the current second (tests).
void reset_exit_request_names();

}  // namespace pelmora::positions
