#pragma once
// Who a position belongs to, found again when the trader state does not say.
//
// The pipeline books its own fills in the position lifecycle, the runtime
// open guard and the execution state, not in the trader state: the state
// learns of such a position from the terminal's view alone (ticket, side,
// prices) and carries no strategy, instance, decision or signal. A close of
// that position must still be booked with them, so the exit pass asks here
// while the position is open, before the terminal and the guard forget it.
//
// Sources, the first non-empty value of each field winning:
//   1. the position book: the state's `position_attribution`, then the
//      lifecycle's current record when it names the same ticket;
//   2. the order-intent record (`data/order_intents/`) whose report filled
//      the ticket, or whose signal is the state's `position_signal_id`: the
//      signal and decision ids;
//   3. the SENT entry of that signal in `data/execution_state.json`: the
//      attribution dispatch recorded when it sent the order.
// A position found through 2 or 3 was sent by the pipeline and is marked
// `writer_owner` "pipeline".
//
// All of these are the engine's own files; a missing or damaged one is a
// source that knows nothing. Nothing here throws.

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace pelmora::positions {

// The merged attribution of the state's position (ticket `position_ticket`,
// signal `position_signal_id`); an empty map when no source knows it or the
// state names no ticket. `data_dir` is the storage root's data folder
// (default: the current one).
Json resolve_position_owner(const Json& state, const std::optional<std::filesystem::path>& data_dir = std::nullopt);

// True when the state's `position_attribution` names a strategy or an
// instance and a decision or a signal.
bool position_owner_known(const Json& state);

// For an open position whose owner the state does not know: lays the
// resolved attribution's `position_*` fields over the state and records the
// ticket's strategy in the runtime open guard's `_position_strategy_map`
// when the guard lacks it. Each ticket is asked about once per process (the
// answer stays in the state). A position no source knows is nobody's: owner
// fields left from the position before it are cleared. True when the state
// changed.
bool adopt_position_owner(Json& state, const std::optional<std::filesystem::path>& data_dir = std::nullopt);

// Records `strategy` as the owner of `ticket` in the runtime open guard's
// `_position_strategy_map` unless the guard names one already. Throws when
// the guard cannot be written.
void record_position_strategy_in_guard(long long ticket, const std::string& strategy,
                                       const std::optional<std::filesystem::path>& data_dir = std::nullopt);

// Forgets the tickets asked about (tests).
void reset_position_owner_memory();

}  // namespace pelmora::positions
