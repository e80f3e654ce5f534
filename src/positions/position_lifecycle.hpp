#pragma once
// The position lifecycle: one shared record of where the engine's single
// position stands, in `position_lifecycle.json` of the data folder:
// {updated_at, current, history}. `current.status` is one of flat, opening,
// open, closing and closed (anything else reads as flat); `history` holds the
// last 50 closed snapshots, oldest first.
//
// Every load shows the record as the system should see it now: stale states
// are sanitised with grace timers, the record gives way to the pipeline's
// runtime open guard (`runtime_open_guard.json`) when that is newer, and it is
// reconciled with the trader-state mirror (`bridge/state/agent_state.json`),
// which may flatten it. A load that changed the record writes it back.
//
// Writers and read-modify-writes hold the exclusive lock on
// `position_lifecycle.lock`; only the first read of a load takes it shared.
// A lock held elsewhere is waited for at most kLifecycleLockWaitSeconds and
// then fails with base::LockTimeout, which reaches the caller. Record times
// are ISO 8601 texts (a trailing Z is UTC, no offset is local time, anything
// unreadable counts as 0).
//
// Every function takes an optional data folder; without one the storage
// root's data folder is used. The folder is created when missing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::positions {

enum class LifecycleStatus { flat, opening, open, closing, closed };
// "flat", "opening", "open", "closing", "closed".
std::string_view to_text(LifecycleStatus status);
// "空闲", "开仓中", "持仓中", "平仓中", "刚平仓".
std::string_view status_label(LifecycleStatus status);
// The status of a text (trimmed, any case); flat for any other value.
LifecycleStatus lifecycle_status_from_text(std::string_view text);

inline constexpr double OPEN_CONFIRM_GRACE_SEC = 120.0;
inline constexpr double CLOSE_TRANSITION_GRACE_SEC = 60.0;
inline constexpr double CLOSING_STALE_GRACE_SEC = 120.0;
inline constexpr double AGENT_FLAT_RECONCILE_SEC = 30.0;
inline constexpr std::size_t kLifecycleHistoryKeep = 50;
inline constexpr double kLifecycleLockWaitSeconds = 10.0;

using OptionalDir = std::optional<std::filesystem::path>;

std::filesystem::path lifecycle_path(const OptionalDir& data_dir = std::nullopt);
std::filesystem::path lifecycle_lock_path(const OptionalDir& data_dir = std::nullopt);

// The record as the system should see it now (see above); writes the file
// only when reconciliation changed it. Throws base::LockTimeout (lock held
// elsewhere past the wait) and filesystem errors of a needed write.
Json load_position_lifecycle(const OptionalDir& data_dir = std::nullopt);
// The same under one exclusive lock, with an optional clock value (epoch
// seconds) for the ages.
Json reconcile_position_lifecycle(const OptionalDir& data_dir = std::nullopt,
                                  std::optional<double> now_ts = std::nullopt);
// Writes a whole record under the exclusive lock; returns the path.
std::filesystem::path save_position_lifecycle(const Json& payload, const OptionalDir& data_dir = std::nullopt);

// ---- the building blocks of the lifecycle transitions ----

// The exclusive (or shared) lock of the store, held for its lifetime.
class LifecycleLock {
 public:
  explicit LifecycleLock(const OptionalDir& data_dir = std::nullopt, bool shared = false);
  ~LifecycleLock();
  LifecycleLock(const LifecycleLock&) = delete;
  LifecycleLock& operator=(const LifecycleLock&) = delete;

 private:
  struct Held;
  Held* held_;
};

// The default record: {updated_at now, current {status flat, updated_at now},
// history []}.
Json default_position_lifecycle();
// The stored record without sanitising: the default for a missing,
// unreadable or non-object file; a missing or non-object `current` and a
// missing or non-array `history` take their defaults.
Json _read_position_lifecycle_unlocked(const OptionalDir& data_dir = std::nullopt);
// Serialises the record (UTF-8, two-space indentation) to a temporary file
// in the data folder, syncs it and renames it over the record; the temporary
// file is removed in every case. Failures throw.
void _write_position_lifecycle_unlocked(const Json& payload, const OptionalDir& data_dir = std::nullopt);
// A copy of `current` with every non-null update set, and `updated_at` now.
Json _merge_lifecycle_current(const Json& current, const Json& updates);
// Appends a non-empty snapshot to the record's history, keeping the last 50
// (a history that is not a list starts anew).
void _append_lifecycle_history(Json& payload, const Json& snapshot);

// Sanitising of a current record at `now` (epoch seconds).
Json _sanitize_lifecycle_current(const Json& current, double now);
// Whether the runtime open guard overrides the record.
bool _should_apply_runtime_guard(const Json& payload, const Json& guard);
// The view derived from the runtime open guard (sanitised at the current time).
Json _build_payload_from_runtime_guard(const Json& payload, const Json& guard);
// Sanitises and reconciles with the trader state; returns (record, changed).
std::pair<Json, bool> _reconcile_payload(const Json& payload, const Json& agent_state, double now);

// Records a closed snapshot in the learning store: the row id, or absent
// (no `closed_at`, no strategy id, no store, or any failure).
std::optional<long long> _record_closed_trade_to_brain(const Json& snapshot, const OptionalDir& data_dir = std::nullopt);

// Parses a record time: ISO text (Z is UTC, no offset local), or for
// `numeric` also a number or numeric text as epoch seconds; 0 when unreadable.
double lifecycle_time(const Json& value, bool numeric = false);

}  // namespace pelmora::positions
