#pragma once
// Pending entries: opening signals that wait instead of being sent. A soft
// limit ("OPEN_LIMIT") waits for the market to reach its pullback price; an
// armed confirmation ("ARM_WAIT_CONFIRMATION") waits for the cycle's own
// signal to confirm it, or for its price after 120 s. The registry is
// `data/pending_entry_intents.json` under the project root; early in every
// cycle the promotion step turns at most one waiting entry into an opening
// market signal that the cycle dispatches first, and drops expired entries.
//
// The registry is replaced through the atomic writer, so a crash mid-write
// leaves the previous registry, never an empty or half-written one.

#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "pipeline/daemon/cycle_records.hpp"
#include "pipeline/dispatch/dispatch_services.hpp"

namespace pelmora::pipeline {

inline constexpr double kPendingConfirmationMinAgeSec = 120.0;
inline constexpr long long kPendingEntryDefaultTtlSec = 900;

// The lifetimes of the two kinds (read once per process from the execution
// cooldown settings) and of any other kind.
long long pending_entry_ttl_seconds(const std::string& materialized_action);
// Forgets the settings read (tests).
void reset_pending_entry_settings();

std::filesystem::path _pending_entry_registry_path(const std::filesystem::path& project_root);
// {entries: [...], updated_at, ...}: what this process saved last while the
// file is still the one it wrote, else the file; a missing, unreadable or
// non-object file gives {entries: []}, a non-list `entries` reads as empty.
Json _load_pending_entry_registry(const std::filesystem::path& project_root);
// A non-object payload is written as an empty registry, a non-list
// `entries` as an empty list. Written (synced) when the registry's content
// changed: an entry came or went, a kind, side or strategy changed; a save
// that only refreshes an entry (its ids, times and prices, as each cycle
// re-registers its limit) or moves `updated_at` is held in this process,
// which reads it from there, and written once a minute
// (core::cycle_heartbeat_seconds). Throws when the file cannot be written.
void _save_pending_entry_registry(const std::filesystem::path& project_root, const Json& payload);

struct MarketQuote {
  double bid = 0.0;
  double ask = 0.0;
  bool valid = false;
};
// The snapshot's `market` bid and ask (0 when unreadable); valid when both
// are above 0.
MarketQuote _market_bid_ask(const Json& mt5_snapshot);

bool _is_executable_materialized_action(const std::string& action);

// The soft-limit price of a signal (3 decimals).
double _resolve_pullback_entry_price(const Json& signal, const Json& mt5_snapshot, const Json& market_context);

// The registry record of the context's signal at this moment.
Json _build_pending_entry_record(const PipelineRunContext& ctx, const Json& market_context);

// Registers the context's signal; returns the registration report ("ACKED"
// SOFT_LIMIT_REGISTERED / WAIT_CONFIRMATION_ARMED, or "REJECTED"
// PENDING_ENTRY_NO_PRICE without registering).
Json _register_pending_entry(PipelineRunContext& ctx,
                             const DispatchServices& services = default_dispatch_services());

// An opening order of a strategy instance filled: the entries it waited
// under for that side (its own, when the order was a promoted entry, and any
// other kind or later registration of the same strategy, instance and side)
// have served and leave the registry, which is saved only when one left.
// Returns how many left. Throws when the registry cannot be written.
std::size_t _drop_pending_entries_served_by_fill(const std::filesystem::path& project_root,
                                                 const std::string& strategy_id, const std::string& instance_id,
                                                 const std::string& side);

bool _pending_entry_triggered(const Json& entry, const Json& mt5_snapshot);
bool _pending_confirmation_resolved(const Json& entry, const Json& current_signal);

// The promotion step: true when an entry was promoted into the context's
// `signal` (with its own signal id and attribution).
bool _apply_pending_entry_promotions(PipelineRunContext& ctx,
                                     const DispatchServices& services = default_dispatch_services());

}  // namespace pelmora::pipeline
