#pragma once
// The scheduler snapshot: which strategy instances run in this decision
// cycle, with their allocation-normalised weights and the lead instance.
// Built fresh every cycle from the unified strategy state (cache off, so a
// dashboard change counts at the next cycle); a stored scheduler block that
// lags behind the running instances is rebuilt from them. When the unified
// state cannot be read, a legacy loader builds the same record from
// `logs/effective_params.json`, `config/strategy_market_state.json` and
// `config/active_instances.json` under a shared lock on
// `config/strategy_market_state.lock`.
//
// An instance whose id is not a plain file-name component is left out (the
// id becomes part of signal ids and paths), with a daemon-log line.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/file_lock.hpp"

namespace pelmora::routing {

// Reads the unified strategy state (root, use cache); throws when the state
// cannot be had at all, which sends the loader down the legacy path.
using UnifiedStateReader = std::function<Json(const std::optional<std::filesystem::path>&, bool)>;
// Replaces the reader (nullptr restores strategy::load_unified_state).
void set_unified_state_reader(UnifiedStateReader reader);
// The unified strategy state of the configuration folder through the
// installed reader; throws as the reader does.
Json _read_unified_state(bool use_cache);
// The same state, shared and never changed, for a reader that only reads it.
std::shared_ptr<const Json> _read_unified_state_shared(bool use_cache);

Json _load_scheduler_snapshot(const std::filesystem::path& project_root, const Json& engine_request);
Json _load_scheduler_snapshot_legacy(const std::filesystem::path& project_root, const Json& engine_request);

// Shared lock on `config/strategy_market_state.lock` for the scope.
class SchedulerSnapshotLock {
 public:
  explicit SchedulerSnapshotLock(const std::filesystem::path& project_root);

 private:
  base::FileLock lock_;
};

// The map of `logs/effective_params.json`; empty when missing or not a map.
Json _load_effective_payload(const std::filesystem::path& project_root);
// Strategy ids of the running instances, each once.
std::vector<std::string> _get_running_strategy_ids();
// The advisor's `terminal_status.json` symbol, trimmed and upper-cased.
std::string _get_active_ea_symbol(const std::string& fallback = "XAUUSD");
// Copies of the running instances of the unified state (legacy list when
// the unified state cannot be read).
Json _load_runtime_instances(const std::filesystem::path& project_root);
// Every map of `runtime_instances` in `config/strategy_market_state.json`.
Json _load_runtime_instances_legacy(const std::filesystem::path& project_root);

// The allocation shares: allocation / sum (4 decimals), or 1/n each when
// the sum is 0. Exposed for the weighting tests.
struct AllocationShares {
  std::vector<std::pair<std::string, double>> weights;  // in the given order
  std::string lead;                                     // greatest weight, ties to the greatest id
};
AllocationShares allocation_shares(const std::vector<std::pair<std::string, double>>& raw_allocations);

}  // namespace pelmora::routing
