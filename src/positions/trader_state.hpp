#pragma once
// The trader state: the engine's record of the single position it manages
// and of its running account statistics, as one flat JSON map.
//
// Stored key by key in the SQLite table `state_kv` of
// `data/bridge/state/agent_state.db` (one row per key, the value as one-line
// JSON with non-ASCII escaped, every value bound) and mirrored into
// `data/bridge/state/agent_state.json` (UTF-8, two-space indentation,
// replaced atomically while holding the mirror's lock file). The mirror is
// shared with other writers: a save lays the state over the file's map, so
// keys the state lacks stay, and leaves an unchanged mirror untouched.
//
// A load overlays the terminal's live view of the position, recomputes the
// closure statistics and the total-loss stop, repairs contradictory position
// fields and mirrors a summary to the position book's blackboard. A load is
// not read-only: it may save (mirror fallback, self-heal) and it writes the
// blackboard. The table is upsert-only: removing a key from the map does not
// clear it; clearing means saving the key's empty value.

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.hpp"

namespace pelmora::positions {

class StateDb;
class StateDbLease;

inline constexpr int ARCHIVE_FILE_RETENTION = 1200;
inline constexpr double kStateDbTimeoutSeconds = 10.0;

std::filesystem::path state_db_path();    // DB_PATH: <data>/bridge/state/agent_state.db
std::filesystem::path state_file_path();  // STATE_FILE: <data>/bridge/state/agent_state.json
std::filesystem::path archive_dir();      // ARCHIVE_DIR: <data>/bridge/archive

// Every key a load fills with its default when absent, in their order.
const Json& trader_state_defaults();

// Creates the state folders, the database file and its two tables
// (`state_kv`, `active_positions`) when missing. Throws StateDbError or
// std::filesystem::filesystem_error.
void init_db();

// A one-off connection of its own with journal_mode=WAL, synchronous=FULL
// and a busy timeout of `timeout` seconds. Throws StateDbError.
std::unique_ptr<StateDb> _open_state_db(double timeout = kStateDbTimeoutSeconds);

// The process's kept connection to the database at state_db_path(), opened
// once (journal_mode=WAL, synchronous=FULL, the 10 s busy timeout, both
// tables made) and lent for one use at a time; reopened when the storage
// root or the file changes. While it is lent elsewhere (another thread, or
// an outer use on this thread) the lease is a one-off connection set up the
// same way. Keep a lease short and around database work only. Throws
// StateDbError.
StateDbLease _lease_state_db();
// Closes the kept connection unless it is lent out at this moment (which
// checkpoints its write-ahead log into the database file); false when it was
// in use. The next lease opens it again. The process's normal exit does the
// same; a process that leaves without its exit handlers calls it first.
bool close_kept_state_db();

// The current state: stored rows (else the mirror, else nothing) over the
// defaults, with the terminal overlay and the derived values. Never throws
// for a damaged store or a missing terminal view.
Json load_state();

// Persists every key of the map into `state_kv` (one transaction that writes
// only the rows whose stored value differs from the map's, compared with the
// table as it is at the time, so a save that changes nothing writes and syncs
// nothing) and rewrites the mirror. Mutates the map: a flat state (not open, or ticket 0)
// gets an empty `positions_all`; an open one gets its missing position
// fields filled from `positions_all`; `soft_limits` becomes {}. When the
// database fails, only the mirror is written. Never throws.
void save_state(Json& state);

// Persists only the given keys (rows of `state_kv` and the mirror's keys),
// for a writer outside the daemon that changes a key or two of a state the
// daemon owns: the other keys stay as their owner last saved them. Never
// throws; a failure goes to the daemon log.
void save_state_fields(const Json& fields);

// Internal steps of load and save, open to tests.
// A state read back from the mirror (the database could not be read, or held
// nothing) may come from a save that failed part way, and the mirror has
// other writers: a position it names is taken only with a positive ticket,
// entry price and volume. An open position that lacks one is cleared (the
// terminal's view laid over the load shows what is really open), a close
// being counted without one stops counting, and a vanished position without
// one is dropped, each logged: nothing is booked from them. True when
// anything was dropped.
bool _check_read_back_position(Json& state);
// For an open state: patches a missing `position_time` with now and fills
// missing position fields from `positions_all` (logged). True when changed.
bool _self_heal_position_state(Json& state);
// For an open state with a non-empty `positions_all`: fills an empty side,
// a non-positive entry/price, stop, target and volume from the entry of the
// position's ticket (else the first entry). True when any field was filled.
bool _heal_open_position_fields_from_positions_all(Json& state, bool emit_log = false);
// A state that is not open or has ticket 0 gets `positions_all` []; an open
// one gets its missing fields filled (quietly) and a non-list `positions_all`
// becomes [].
void _sanitize_flat_position_snapshot(Json& state);

// Keeps the `keep_latest` newest regular `*.json` files of the folder (by
// modification time); nothing happens for keep_latest <= 0 or a missing
// folder; other files are never touched.
void _prune_archive_dir(const std::filesystem::path& directory, int keep_latest = ARCHIVE_FILE_RETENTION);

}  // namespace pelmora::positions
