#pragma once
// The unified strategy state `config/unified_strategy_state.json`: the
// strategies, deployed instances, runtime scheduler, decision policy and
// custom-strategy workspace, in one file.
//
// Every read goes through load_unified_state, every write through
// save_unified_state (atomic replace, no lock: readers always see a whole
// file, the last writer wins). A missing, damaged or outdated file never
// makes a load fail: the older files (strategy_market_state.json,
// active_instances.json, the runtime_scheduler of logs/effective_params.json)
// answer, else a built-in default.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::strategy {

namespace fs = std::filesystem;

inline constexpr int SCHEMA_VERSION = 1;
inline constexpr const char* UNIFIED_FILENAME = "unified_strategy_state.json";

// Loads the state. With `use_cache`, a state stored less than 5 s ago by any
// load of this process is answered (whatever root it came from). The answer
// is always the caller's own copy: change it and save it to make it stick.
Json load_unified_state(const std::optional<fs::path>& app_root = std::nullopt, bool use_cache = true);
// The same load for a reader that only reads: the state as kept, shared and
// never changed (no copy of it is made). Never null.
std::shared_ptr<const Json> load_unified_state_shared(const std::optional<fs::path>& app_root = std::nullopt,
                                                      bool use_cache = true);
// Stamps schema_version and updated_at into `data` and writes it atomically;
// true when written (the next cached load then reads the file).
bool save_unified_state(Json& data, const std::optional<fs::path>& app_root = std::nullopt);
// Makes the next cached load read the file.
void invalidate_cache();

// Paths.
fs::path unified_state_path(const std::optional<fs::path>& app_root = std::nullopt);
fs::path legacy_config_dir(const std::optional<fs::path>& app_root = std::nullopt);

// Accessors over a state (the no-argument forms load with the cache).
Json get_strategies(const Json& state);
Json get_instances(const Json& state);
Json get_scheduler(const Json& state);
Json get_decision_policy(const Json& state);
Json get_custom_workspace(const Json& state);
std::vector<std::string> get_running_strategy_ids(const Json& state);
std::vector<std::string> get_running_instance_ids(const Json& state);
Json get_running_instances(const Json& state);
Json get_strategy(const Json& state, const std::string& strategy_id);
Json get_instance(const Json& state, const std::string& instance_id);
Json instances_as_list(const Json& state);
Json strategies_as_list(const Json& state);
Json get_strategies();
Json get_instances();
Json get_scheduler();
Json get_decision_policy();
Json get_custom_workspace();
std::vector<std::string> get_running_strategy_ids();
std::vector<std::string> get_running_instance_ids();
Json get_running_instances();

// Building blocks shared with the migration.
Json normalize_custom_workspace(const Json& workspace);
// The scheduler built from instance rows (reason auto_built_from_instances).
Json build_scheduler_from_instances(const Json& instances);
// Allocation of an instance row: absent, zero or unreadable counts as 1.0.
double instance_allocation(const Json& value);
// Rows made from the legacy active_instances.json list: every object with a
// non-empty id and strategy id that `existing` lacks.
struct LegacyInstanceRowOptions {
  bool with_migration_fields = false;  // config_revision, deployed_at, updated_at
};
void add_active_instance_rows(Json& instances, const Json& active_instances_doc,
                              const LegacyInstanceRowOptions& options = {});
// The default state: one ema_macd row, an idle scheduler.
Json default_unified_state();

// Where the installed build ships its own copy of the state (absent in a
// development run); wired at start-up by the application.
using InstallationCopyProvider = std::function<std::optional<fs::path>()>;
void set_installation_copy_provider(InstallationCopyProvider provider);

}  // namespace pelmora::strategy
