#pragma once
// What the daemon decided last and which orders are still on their way.
//
// - Execution signal rows: the per-signal states of `data/execution_state.json`
//   as rows, newest first, split into in-flight (`active`) and `recent`.
// - The newest JSON object of a JSON-lines file's tail.
// - The arbitration explanation: the newest decision envelope of
//   `logs/runtime.log` as a summary (final action and side, why it held, how
//   each strategy instance contributed), cached by the log's identity (path,
//   modification time, size).
//
// Nothing here writes a file; damaged or missing inputs give empty results or
// the placeholder, never an error.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

// FILLED, VETOED, TIMEOUT, REJECTED and RECONCILED end a signal; every other
// state is in flight.
bool _is_terminal_execution_state(std::string_view state);
// {active, recent}, each at most `limit` rows.
Json _collect_execution_signal_rows(std::size_t limit = 12);
// The execution chain's rows as runs, newest first: consecutive rows that
// repeat one outcome (the same state, reason, strategy, side and
// materialised action, and either a refusal, REJECTED, or a pending entry
// registered again, ACKED as OPEN_LIMIT or ARM_WAIT_CONFIRMATION) are one run, its newest row standing for it with `count`
// (the rows of the run) and `firstTs` and `firstTime` (its oldest row's time);
// every other row is a run of 1. At most `limit` runs; every signal the state
// keeps is looked at, so a count is not cut at the limit.
Json _collect_execution_signal_runs(std::size_t limit);
// Why the newest order did not go out: the chain's newest run when it is a
// refusal (REJECTED), as {reason, strategyId, side, signalId, ts, time,
// count, firstTs, firstTime}, and for a post-close cooldown's refusal
// `cooldown` (see below); null when the newest row is anything else (a
// fill, an order on its way) or there is none.
Json _last_refusal_payload();
// A cooldown's refusal as the pages show it: {inForceSec, leftSec (now, 0
// once over), untilTs}, from a run's `cooldown` {inForceSec, untilTs}.
Json _cooldown_in_force_view(const Json& cooldown);
Json _read_latest_jsonl_dict_from_path(const fs::path& path, std::size_t max_bytes = 262144,
                                       std::size_t max_lines = 4000);
Json _read_latest_jsonl_dict(const std::vector<fs::path>& paths);
std::string _signal_reason_summary(const Json& signal);
std::string _hold_mode_label(std::string_view aggregated_action, const Json& contributors, const Json& blocked_reasons);
Json _build_runtime_arbitration_payload();

// Test seam: forgets the cached explanation.
void reset_arbitration_cache();

}  // namespace pelmora::dashboard
