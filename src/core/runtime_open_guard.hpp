#pragma once
// The runtime open guard: the pipeline's own record of what is open on the
// terminal, of the last close and of what dispatch did recently, kept in
// `<root>/data/runtime_open_guard.json`. Risk, positions and the pipeline all
// read it through this module, so its reading, its normalised forms and its
// saving live in one place.
//
// A missing, unreadable, oversized or non-object file reads as an empty map.
// Every load and every save drops the legacy `_shrink_*` keys; all other keys
// ride along unchanged.

#include <filesystem>
#include <memory>

#include "base/json.hpp"

namespace pelmora::core {

// <root>/data/runtime_open_guard.json
std::filesystem::path runtime_open_guard_path(const std::filesystem::path& root);

// The file's object, or an empty map. A `recent_closures` list is replaced by
// its realised rows (anything that is not a list becomes an empty list).
Json load_runtime_open_guard_state(const std::filesystem::path& root);
// The same map for a reader that does not change it, without a copy: the
// value the memo keeps, shared (never changed in place; a later load or save
// keeps a new one), so it may be held as long as the caller likes.
std::shared_ptr<const Json> load_runtime_open_guard_shared(const std::filesystem::path& root);

// Drops the legacy keys, stamps `updated_at` (ISO 8601 UTC with microseconds
// and +00:00), writes the whole map atomically (non-ASCII kept) and returns
// the saved map: synced when a field other than the time stamps `updated_at`
// and `tier_updated_ts` changed since this process last wrote the file, else
// replaced without a sync. Throws std::runtime_error when the file cannot be
// written.
Json save_runtime_open_guard_state(const std::filesystem::path& root, Json state);

// The `recent_closures` member exactly as the file stores it, before any
// filter (null when the file is missing, unreadable or has none), read once
// per version of the file: a file this process saved or read is not read
// again while it keeps its identity (another writer's file once settled).
Json stored_recent_closures(const std::filesystem::path& root);

// The normalised dispatch block of a guard map (a new map holding exactly
// `last_open_time`, `last_open_time_by_strategy`, `dedup` and `pending_sides`).
Json runtime_dispatch_state(const Json& guard);

// A closure row is realised when it is a map, does not come from the
// pipeline's own close detection, has a readable pnl (absent reads 0), a BUY
// or SELL side, a strategy or instance id, and an empty or XAUUSD symbol.
bool is_realized_runtime_closure(const Json& row);

// The realised rows of a list, in their order, one whole close per ticket
// (one_closure_per_ticket); anything else gives [].
Json sanitize_recent_closures(const Json& rows);

// A closure list with one whole close per ticket, in the list's order: a
// later row of a ticket that an earlier row holds (the same close booked
// again by another road, or merged in twice) gives that row its figure
// (`pnl`, `exit`) and goes. Rows of partial closes (close action
// CLOSE_PARTIAL), rows without a positive ticket and entries that are not
// maps stay as they are; anything but a list gives [].
Json one_closure_per_ticket(const Json& rows);

}  // namespace pelmora::core
