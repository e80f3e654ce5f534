#pragma once
// Strategy plug-ins that join by dropping two files into the strategies
// folder of the application folder: a code module `<strategy_id>.py` and a
// manifest `<strategy_id>.manifest.json`. The registry reads the manifests
// and builds plug-ins through a module loader (the plug-in host in the
// engine). Only an entrypoint `strategies.<strategy_id>` with a safe id is
// accepted; other manifests are skipped with a log line. Manifests are read
// within bounds (strategy/plugin_files.hpp): a named pipe, a link, a file
// over 1 MiB or beyond the bounded reader's limits is skipped with a warning.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/trading_types.hpp"
#include "strategy/builtin_registry.hpp"
#include "strategy/strategy_plugin.hpp"

namespace pelmora::strategy {

struct DynamicStrategySpec {
  std::string strategy_id;
  std::string name;
  std::string entrypoint;
  std::string kind = "signal";
  std::string description;
  std::string author;
  std::string version = "1.0.0";
  std::vector<std::string> tags;
  std::vector<std::string> capabilities;
  std::vector<std::string> supported_symbols{"XAUUSD"};
  std::vector<std::string> supported_timeframes = timeframe_words({Timeframe::m5, Timeframe::m15, Timeframe::h1});
  Json params_schema = Json::object();
  std::string default_mode = "plugin";
  std::string trust_level = "sandbox";
  std::filesystem::path manifest_path;
};

// Reads one manifest object; nullopt without `strategy_id` or `entrypoint`.
std::optional<DynamicStrategySpec> parse_dynamic_manifest(const Json& j);

class DynamicStrategyRegistry {
 public:
  // Scans <application folder>/strategies once. Without a loader, plug-ins
  // are built through the process-wide plug-in host.
  explicit DynamicStrategyRegistry(PluginModuleLoader loader = {});

  // Scans again and drops kept plug-ins; returns the number of new ids.
  int rescan();
  // Throws std::out_of_range "Unknown dynamic strategy: <id>".
  DynamicStrategySpec get_spec(const std::string& strategy_id) const;
  std::vector<std::string> list_ids() const;
  std::vector<Json> list_manifests() const;
  // A new plug-in on every call; load failures and the module's own
  // failures propagate.
  StrategyPluginPtr instantiate(const std::string& strategy_id, const Json& params = nullptr);
  void invalidate(const std::string& strategy_id);
  // The last plug-in built for an id (empty when none is kept).
  StrategyPluginPtr kept(const std::string& strategy_id) const;

 private:
  int scan();

  PluginModuleLoader loader_;
  std::map<std::string, DynamicStrategySpec> specs_;
  std::vector<std::string> order_;
  std::map<std::string, StrategyPluginPtr> kept_;
};

DynamicStrategyRegistry& get_dynamic_strategy_registry();

// The loader used when a registry has none of its own (tests swap it).
void set_default_dynamic_loader(PluginModuleLoader loader);

}  // namespace pelmora::strategy
