#pragma once
// The execution state file `data/execution_state.json`: one entry per order
// that reached the terminal, with its current execution state and the
// history of its changes. Free operations on the file path.
//
// What is written, and when: a signal that has not reached the terminal
// (CREATED, VALIDATED, a gate's REJECTED) stays out of the file: its entry is
// kept in this process (at most kUnsentEntriesKept entries and
// kUnsentEntryBytesKept bytes of their compact text per file, the oldest
// final ones dropped first), where this process's readers and its retry gate find
// it; a restart decides such a signal again. Once the signal's order goes
// out (SENT, or a state only the terminal's answer gives), its whole entry,
// history included, goes into the file, and every later change of it rewrites the
// file at once, synced before it replaces the file, as the order path's
// exactly-once rules need. A holding daemon whose gates stop a signal every
// poll therefore never writes the file. (An entry an older build wrote
// before its order went out stays in the file and is written there.)
//
// Size: entries that are not final are never dropped. Once more than
// COMPACT_FINAL_MAX final entries would be written, the save keeps the
// COMPACT_KEEP_NEWEST_FINAL whose last change is the most recent (the
// dashboard's lists read the newest entries, the start-up reconciliation
// those not final). A file above MAX_STATE_SIZE_BYTES (written by an older
// build) is compacted when read, keeping COMPACT_KEEP_FINAL final entries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/order_records.hpp"
#include "core/trading_types.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

extern const std::vector<std::string> VALID_STATES;  // CREATED ... RECONCILED, in order
extern const std::vector<std::string> FINAL_STATES;  // FILLED, REJECTED, RECONCILED, INIT_FAILED
inline constexpr std::uintmax_t MAX_STATE_SIZE_BYTES = 10'485'760;
inline constexpr std::size_t COMPACT_KEEP_FINAL = 100;
inline constexpr std::size_t COMPACT_FINAL_MAX = 400;
inline constexpr std::size_t COMPACT_KEEP_NEWEST_FINAL = 200;
// Entries of signals that have not reached the terminal, kept in memory per
// file: at most this many, and at most this many bytes of their compact text
// (about 1 MiB of memory; a cool-down's refusals, one a poll with the
// signal's attribution, fill it in a few minutes).
inline constexpr std::size_t kUnsentEntriesKept = 512;
inline constexpr std::size_t kUnsentEntryBytesKept = 256 * 1024;

// True when the entry's history shows its order went out (SENT, FILLED,
// TIMEOUT or RECONCILED; an ACKED alone is the engine keeping the entry for
// later): it is in the file and its changes are synced.
bool entry_was_sent(const Json& entry);

// The entry (the file's, else this process's own), created as CREATED when
// missing; a new entry is kept in this process, not written.
Json create_or_get_signal_state(const fs::path& path, const std::string& signal_id);
std::optional<Json> get_signal_state(const fs::path& path, const std::string& signal_id);
bool is_final_state(const fs::path& path, const std::string& signal_id);
// The same for an entry already in hand.
bool entry_is_final(const Json& entry);

// Records a change to `new_state` (exactly one of VALID_STATES, else
// std::invalid_argument "INVALID_STATE") and returns the entry; the file is
// written when the entry's order reached the terminal (see the top). States
// never go back: while the entry's state is final (FINAL_STATES), a state that is
// not final is not recorded, the file is not rewritten and the entry comes
// back as it stands (a warning names the signal and both states, once per
// process). A final state after a final one, and any state after one that is
// not final (a fill after TIMEOUT), are recorded.
Json transition_state(const fs::path& path, const std::string& signal_id, const std::string& new_state,
                      const std::string& reason = "", const Json& metadata = Json());
// The same for a state of the vocabulary (INIT_FAILED is refused).
Json transition_state(const fs::path& path, const std::string& signal_id, OrderStatus new_state,
                      const std::string& reason = "", const Json& metadata = Json());

// Applies each {state, reason, metadata} item with a non-empty state in turn
// (state upper-cased), each as transition_state does.
Json transition_states(const fs::path& path, const std::string& signal_id, const Json& items);

// Maps an execution report onto the signal's state (written as a transition
// is: the engine answers with reports of its own, an entry it keeps for
// later, a refusal, which do not put a signal into the file).
Json apply_execution_report(const fs::path& path, const std::string& signal_id, const ExecutionReport& report);
Json apply_execution_report(const fs::path& path, const std::string& signal_id, const Json& report);

// ---- outcomes that never reached the terminal ----
//
// A signal a gate refuses every poll, or an entry the engine keeps for later
// (ACKED: a limit waiting for its price, an armed confirmation), stays out of
// the file; what the pages show of them is published beside it, in
// `<stem>.unsent.json` (unsent_runs_path): the same outcome (state, reason,
// side, strategy, instance and materialised action) signal after signal is
// one run with its count, the times of its first and last signal and the last
// signal's entry, at most kUnsentRunsKept runs, the newest last. A new run is
// written at once; a run that only grew is written with the cycle views'
// heartbeat (core::cycle_heartbeat_seconds). A failed write is said once and
// tried again with the next outcome.
inline constexpr std::size_t kUnsentRunsKept = 20;
fs::path unsent_runs_path(const fs::path& state_path);
// The published runs, {"runs": [...]}; empty when there are none or the file
// is damaged (read with the bounded reader).
Json load_unsent_runs(const fs::path& state_path);
// What makes two unsent outcomes one run: the entry's state, the reason of
// its last event, and the side, strategy, instance and materialised action
// its events name (the newest event naming each wins).
Json unsent_outcome_of(const Json& entry);

// {reconciled_signals: [], pending_signals: ids in SENT, ACKED or TIMEOUT}; changes nothing.
Json reconcile_open_signals(const fs::path& path);

// Whole-file access (the entries that reached the terminal; this process's
// unsent ones are not in it). A missing or empty file is the empty state; an oversized
// one is compacted; a damaged one is moved aside as
// execution_state.corrupt.<epoch>.json and the empty state returned.
Json load_execution_state(const fs::path& path);
// Replaces the file whole (hidden temporary, fsync, rename), up to 4 attempts;
// raises std::system_error after the last one. The state is written as given
// (no compaction).
void save_execution_state(const fs::path& path, const Json& state);

}  // namespace pelmora::bridge
