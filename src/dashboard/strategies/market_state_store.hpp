#pragma once
// The strategy market state store: the dashboard's one record of strategy
// rows, runtime instances, decision policy and runtime scheduler.
//
// The authoritative copy is the unified strategy state
// (`config/unified_strategy_state.json`, instances as a map by id); the
// record here keeps the instances as a list. A load reads the unified state
// (cache off), normalises instances and policy, repairs the marketplace
// assets and reconciles the record with what the pipeline and
// `config/active_instances.json` say is running; any failure there answers
// from the legacy reader of the mirror instead, which never fails. A save
// writes three files in this order: `logs/effective_params.json` (the
// recomputed `runtime_scheduler`, `strategy_type`, `strategy_switched_at`;
// every other key kept), the unified state (its other keys kept) and the
// mirror `config/strategy_market_state.json`.
//
// Writers serialise through one transaction: the process-wide re-entrant
// lock, then an exclusive `flock` on `config/strategy_market_state.lock`
// (the pipeline's fallback scheduler path takes the same file shared). The
// transaction is re-entrant for the thread that holds it, so a save or a
// workspace save inside a route's transaction takes nothing twice; a save
// called outside one takes it for itself.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "dashboard/status/response_cache.hpp"

namespace pelmora::base {
class FileLock;
}

namespace pelmora::dashboard {

namespace fs = std::filesystem;

// A save whose unified-state write failed: the pipeline would not see it.
// Raised after effective params and the mirror were written.
class StrategyStateSaveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// _STRATEGY_STATE_LOCK: the process-wide lock taken first by a transaction.
std::recursive_mutex& strategy_state_lock();
// `config/strategy_market_state.lock` of the configuration folder.
fs::path _strategy_market_state_lock_file();

// _strategy_market_state_transaction: holds the store's locks for a whole
// read-modify-write. The outermost scope of a thread takes the file lock
// (shared or exclusive); inner scopes of the same thread reuse it (an
// exclusive scope inside a shared one is a programming error:
// std::logic_error). Throws when the lock file cannot be opened or locked,
// before anything was read or written.
class StrategyMarketTransaction {
 public:
  explicit StrategyMarketTransaction(bool shared = false);
  ~StrategyMarketTransaction();
  StrategyMarketTransaction(const StrategyMarketTransaction&) = delete;
  StrategyMarketTransaction& operator=(const StrategyMarketTransaction&) = delete;

 private:
  std::unique_ptr<base::FileLock> file_lock_;
};
// Whether this thread is inside a transaction.
bool in_strategy_market_transaction();

// _STRATEGY_MARKETPLACE_CACHE and _RUNTIME_INSTANCES_CACHE: the response
// caches of the workbench marketplace view and of the runtime-instance list.
inline constexpr double kStrategyMarketplaceCacheTtlSec = 60.0;
inline constexpr double kRuntimeInstancesCacheTtlSec = 45.0;
AuxResponseCache& strategy_marketplace_cache();
AuxResponseCache& runtime_instances_cache();
// Deploys and undeploys make both views rebuild on their next request.
void expire_strategy_view_caches();

// ---- load and save ----
Json _default_strategy_market_state();
Json _load_strategy_market_state();
Json _load_strategy_market_state_legacy();
// Returns the mirror's path. Throws StrategyStateSaveError when the unified
// state could not be written (after the mirror was).
fs::path _save_strategy_market_state(const Json& state);

// ---- catalogue, instances, scheduler ----
// Strategy id → display name: the nine built-ins first with their fixed
// names, then every other row of the state.
Json _strategy_catalog_from_state(const Json& state);
Json _strategy_catalog_from_state();
Json _normalize_runtime_instance(const Json& item, const Json& strategy_templates = Json::object(),
                                 const std::string& config_revision = "manual");
double _clamp_allocation(const Json& value);
// The scheduler of the state's running instances (pure).
Json build_runtime_scheduler(const Json& state, const std::string& config_revision);
// The scheduler, written into effective params with `strategy_type` and
// `strategy_switched_at`.
Json _sync_runtime_scheduler_to_effective(const Json& state);
Json _sync_runtime_scheduler_to_effective();
bool _reconcile_strategy_market_runtime_state(Json& state);
std::string _infer_strategy_id_from_instance_id(const std::string& instance_id, const Json& catalog);
// The counting entries of `config/active_instances.json`: objects whose
// `enabled` is not false.
Json _load_enabled_active_instance_overrides();
// (instances kept, whether any was dropped).
std::pair<Json, bool> _drop_legacy_runtime_duplicates(const Json& instances, const Json& overrides);

// ---- effective params and versions ----
fs::path _effective_params_file();
Json _load_effective_params_payload();
// Both write the effective file under its lock (core::update_effective_file);
// the edit gets the file as it is then. A write not made is logged.
fs::path _save_effective_params_payload(const Json& payload);
fs::path _update_effective_params_payload(const std::function<void(Json&)>& edit);
std::string _effective_config_revision(const Json& payload);
std::string _effective_config_revision();
std::string _next_patch_version(const std::string& version);

// ---- mirror and seeds ----
fs::path _strategy_market_state_file();
std::vector<fs::path> _strategy_market_state_seed_candidates();
std::optional<Json> _bootstrap_missing_strategy_market_state(const fs::path& path);

// The stored market state as the status views read it, without
// reconciliation: {runtime_instances, catalog, decision_policy}.
Json strategy_market_state_view();

}  // namespace pelmora::dashboard
