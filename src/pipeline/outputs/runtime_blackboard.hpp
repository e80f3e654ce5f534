#pragma once
// The daemon's runtime blackboard (`blackboard_state.json` directly under the
// runtime root) and what the daemon publishes there: the state of its
// multi-strategy scheduler in four namespaces (`Scheduler_Runtime`,
// `Strategy_Instances`, `Execution_Arbitration`, `Risk_Protocol`), written
// as one batch that replaces the file once, and the mailbox, short messages
// of named roles in each role's `_logs` list, rate-limited per
// de-duplication key.
//
// Process memory: the blackboard handle (bound to one runtime root, made
// again for another) and the mailbox rate-limit table (keys younger than six
// hours, at most 2048, newest kept). Neither is persisted. File errors of
// the blackboard are swallowed by the blackboard itself; a failing health
// refresh reaches the caller.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/blackboard.hpp"
#include "core/order_records.hpp"
#include "risk/intelligence_hub.hpp"

namespace pelmora::pipeline {

inline constexpr double kMailboxLastEmitTtlSeconds = 21600.0;
inline constexpr std::size_t kMailboxLastEmitMaxKeys = 2048;

// The handle on `<project root>/blackboard_state.json`. When that file is the
// application folder's runtime blackboard, the process-wide board of the
// core is shared, so two boards of one process never hold different copies
// of one file.
std::shared_ptr<core::Blackboard> _get_runtime_blackboard(const std::filesystem::path& project_root);
// One key; any failure swallowed.
void _runtime_blackboard_update(const std::filesystem::path& project_root, const std::string& ns,
                                const std::string& key, const Json& value);
// Several keys in order with one save; any failure swallowed.
void _runtime_blackboard_update_many(const std::filesystem::path& project_root,
                                     std::vector<core::BlackboardEntry> entries);
// One mailbox entry {ts, type, text} in the role's `_logs`.
void _runtime_blackboard_log(const std::filesystem::path& project_root, const std::string& role,
                             const std::string& msg_type, const std::string& text);

// Instance id -> health, as the intelligence hub refreshes it for the
// scheduler's instances (maps only).
using InstanceHealthRefresher =
    std::function<risk::HealthMap(const std::filesystem::path& project_root, const std::vector<Json>& instances)>;
// The process-wide intelligence hub's refresh.
risk::HealthMap refresh_instance_health(const std::filesystem::path& project_root,
                                        const std::vector<Json>& instances);

// The four namespaces as the publication writes them, in order
// (Scheduler_Runtime 20 keys, Strategy_Instances 4, Execution_Arbitration 16,
// Risk_Protocol 10). `report` is the execution report after a dispatch,
// null before.
std::vector<core::BlackboardEntry> build_multi_strategy_publication(
    const std::filesystem::path& project_root, const Json& scheduler_snapshot, const Json& strategy_signals,
    const Json& aggregated_intent, const Json& report = nullptr,
    const InstanceHealthRefresher& refresh_health = refresh_instance_health);

// The publication: the fifty keys above in one replacement of the file.
void _sync_multi_strategy_blackboard(const std::filesystem::path& project_root, const Json& scheduler_snapshot,
                                     const Json& strategy_signals, const Json& aggregated_intent,
                                     const Json& report = nullptr,
                                     const InstanceHealthRefresher& refresh_health = refresh_instance_health);

// Writes one mailbox entry unless `dedupe_key` was emitted less than
// `min_interval_sec` seconds ago (by the shared clock).
void _mailbox_emit(const std::filesystem::path& project_root, const std::string& role, const std::string& msg_type,
                   const std::string& text, const std::string& dedupe_key, double min_interval_sec);

// One `Risk_Commissar` warning per distinct health alert of the scheduler
// snapshot, each at most once a minute.
void _emit_scheduler_health_alerts(const std::filesystem::path& project_root, const Json& scheduler_snapshot);

// The end-of-cycle messages: the quote, then the signal, then the execution
// result of a confident non-actionable signal (`report` null when none).
void _sync_swarm_mailbox(const std::filesystem::path& project_root, const Json& mt5_snapshot, const Json& signal,
                         const core::ExecutionReport* report);

// Forgets the handle and the rate-limit table (tests).
void reset_runtime_blackboard_memory();
// Keys in the rate-limit table now (tests).
std::size_t mailbox_rate_limit_size();

}  // namespace pelmora::pipeline
