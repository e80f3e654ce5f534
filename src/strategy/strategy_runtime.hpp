#pragma once
// Hands out ready, initialised strategy plug-ins by strategy id, keeps their
// health, and after every operation rewrites logs/strategy_runtime_status.json
// (ASCII, two-space indent), which the dashboard shows.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "strategy/builtin_registry.hpp"
#include "strategy/sdk_types.hpp"
#include "strategy/strategy_plugin.hpp"

namespace pelmora::strategy {

class StrategyRuntime {
 public:
  explicit StrategyRuntime(StrategyRegistry& registry);

  // The cached plug-in of the resolved id; built, initialised and cached on
  // first use or with `force_reload`. Build errors propagate and change nothing.
  StrategyPluginPtr get_legacy_compatible_generator(const std::string& strategy_id, const Json& params = nullptr,
                                                    bool force_reload = false);
  // Records one run of a loaded strategy (nothing for one never loaded).
  void mark_execution(const std::string& strategy_id, long long started_at_ms,
                      const std::optional<std::string>& error = std::nullopt);
  Json get_health(const std::optional<std::string>& strategy_id = std::nullopt);
  Json get_status(const std::optional<std::string>& strategy_id = std::nullopt);
  // Without an id: empties cache and health, answers the ids that were cached.
  std::vector<std::string> reset();
  // With an id: drops that strategy, answers its plug-in (or null).
  StrategyPluginPtr reset(const std::string& strategy_id);

  // The scheduler found by the recovery chain, and the configuration revision.
  Json recover_scheduler(const Json& effective);
  std::string config_revision(const Json& effective);
  void write_status();

 private:
  StrategyInitContext build_init_context(const std::string& strategy_id);

  StrategyRegistry& registry_;
  std::recursive_mutex mu_;
  std::vector<std::string> order_;  // cached ids, first-loaded first
  std::map<std::string, StrategyPluginPtr> cache_;
  std::map<std::string, StrategyHealth> health_;
};

StrategyRuntime& get_strategy_runtime();

}  // namespace pelmora::strategy
