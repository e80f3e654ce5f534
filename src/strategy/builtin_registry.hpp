#pragma once
// Which strategies exist and how to build a plug-in for one of them.
//
// Three sources, merged afresh on every lookup: the built-in specs
// (ema_macd, wyckoff, composite) with their aliases; the strategy rows of the
// unified strategy state (else of config/strategy_market_state.json), called
// assets; and the plug-in manifests strategies/*.manifest.json of the
// application folder. Generator strategies are built as their generator
// wrapped in the legacy adapter; plug-in artifacts through the plug-in
// module loader.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "strategy/sdk_types.hpp"
#include "strategy/strategy_plugin.hpp"

namespace pelmora::strategy {

struct BuiltinStrategySpec {
  std::string strategy_id;
  std::string name;
  std::string entrypoint;
  std::string kind = "signal";
  std::string description;
  std::vector<std::string> aliases;
  std::vector<std::string> capabilities;
  std::string version = "legacy-2.1.0";
  std::string base_strategy_id;
  std::string default_mode = "builtin";
  std::string trust_level = "builtin";
  Json params = Json::object();
};

// Generator id -> entrypoint of its module, for the nine generators.
const std::vector<std::pair<std::string, std::string>>& GENERATOR_ENTRYPOINTS();

// Builds a plug-in from a code module `strategies.<id>` (the plug-in host
// installs one): the module's callable create_plugin(params), else the first
// StrategyPlugin subclass by member name; throws when the module cannot be
// loaded or holds no plug-in.
using PluginModuleLoader = std::function<StrategyPluginPtr(const std::string& entrypoint, const Json& params)>;
void set_plugin_module_loader(PluginModuleLoader loader);

class StrategyRegistry {
 public:
  StrategyRegistry();  // registers the three built-ins

  void register_builtin(const BuiltinStrategySpec& spec);
  // Trimmed id ("ema_macd" when empty); aliases give their built-in id; any
  // other id comes back unchanged.
  std::string resolve(const std::string& strategy_id) const;
  // Throws std::out_of_range "Unknown strategy_id: <id>".
  BuiltinStrategySpec get_spec(const std::string& strategy_id) const;
  std::vector<StrategyManifest> list_manifests() const;
  StrategyPluginPtr instantiate_legacy(const std::string& strategy_id, const Json& params = nullptr) const;

  // The merged view, in order.
  std::vector<BuiltinStrategySpec> merged_specs() const;

 private:
  std::vector<BuiltinStrategySpec> builtins_;
  std::map<std::string, std::string> aliases_;
  mutable std::recursive_mutex mu_;
};

StrategyRegistry& get_strategy_registry();

}  // namespace pelmora::strategy
