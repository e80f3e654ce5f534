/*
 * Keeps a catalogue of strategy plug-ins read from manifest files and builds them on request. A
 * scan turns each accepted manifest into a spec, stored by id in specs_, while order_ remembers
 * the order in which ids were first met. instantiate looks up the spec, hands its entrypoint to
 * the registry's own loader or else the process-wide default, and remembers the result in kept_.
 * That entry lasts until the next build of the same id, an invalidate or a rescan.
 */
#include "strategy/dynamic_registry.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "core/app_paths.hpp"
#include "base/log.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "strategy/plugin_files.hpp"

namespace pelmora::strategy {

namespace fs = std::filesystem;

namespace {

// Guards g_default_loader alone. instantiate copies the loader under this lock and calls it after
// release, so module code never runs with the lock held.
std::mutex g_default_mu;
PluginModuleLoader g_default_loader;

// Null and booleans become the Python words, so a field set to null reads as the text "None" and
// not as missing.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return base::py_str(v);
}

// The default applies only when the key is absent: an empty array gives an empty list. An object
// gives its keys, a string one item per byte ("AB" becomes "A" and "B"), and a number, boolean or
// null an empty list.
std::vector<std::string> text_list(const Json& j, const char* key, std::vector<std::string> dflt) {
  auto it = j.find(key);
  if (it == j.end()) return dflt;
  std::vector<std::string> out;
  if (it->is_array())
    for (const auto& e : *it) out.push_back(base::trim(as_text(e)));
  else if (it->is_object())
    for (auto e = it->begin(); e != it->end(); ++e) out.push_back(base::trim(e.key()));
  else if (it->is_string())
    for (char c : it->get<std::string>()) out.push_back(base::trim(std::string(1, c)));
  return out;
}

std::string text_or(const Json& j, const char* key, const std::string& dflt, bool trim) {
  auto it = j.find(key);
  if (it == j.end()) return dflt;
  std::string s = as_text(*it);
  return trim ? base::trim(s) : s;
}

}  // namespace

std::optional<DynamicStrategySpec> parse_dynamic_manifest(const Json& j) {
  if (!j.is_object() || !j.contains("strategy_id") || !j.contains("entrypoint")) return std::nullopt;
  DynamicStrategySpec s;
  s.strategy_id = base::trim(as_text(j.at("strategy_id")));
  s.name = text_or(j, "name", s.strategy_id, true);
  s.entrypoint = base::trim(as_text(j.at("entrypoint")));
  s.kind = text_or(j, "kind", "signal", true);
  s.description = text_or(j, "description", "", false);
  s.author = text_or(j, "author", "", false);
  s.version = text_or(j, "version", "1.0.0", false);
  s.tags = text_list(j, "tags", {});
  s.capabilities = text_list(j, "capabilities", {});
  s.supported_symbols = text_list(j, "supported_symbols", {"XAUUSD"});
  s.supported_timeframes = text_list(j, "supported_timeframes", timeframe_words({Timeframe::m5, Timeframe::m15, Timeframe::h1}));
  // Unlike the text fields, a null schema is treated as absent and keeps the empty object.
  if (j.contains("params_schema") && !j.at("params_schema").is_null()) s.params_schema = j.at("params_schema");
  s.default_mode = text_or(j, "default_mode", "plugin", false);
  s.trust_level = text_or(j, "trust_level", "sandbox", false);
  return s;
}

DynamicStrategyRegistry::DynamicStrategyRegistry(PluginModuleLoader loader) : loader_(std::move(loader)) { scan(); }

// Returns the number of ids not known before; a manifest for a known id replaces its spec without
// being counted. Ids are only added, so one whose manifest has gone from the folder stays listed.
int DynamicStrategyRegistry::scan() {
  fs::path dir = core::get_app_dir() / "strategies";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  std::vector<fs::path> paths;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) paths.push_back(it->path());
  // Directory order is unspecified. Sorting fixes which manifest wins when two carry the same id
  // (the later path) and the order of list_manifests.
  std::sort(paths.begin(), paths.end());
  int added = 0;
  for (const auto& p : paths) {
    const std::string fname = p.filename().string();
    // 14 is the length of ".manifest.json"; the size test comes first so that the subtraction
    // cannot wrap around on shorter names.
    if (fname.size() < 14 || fname.compare(fname.size() - 14, 14, ".manifest.json") != 0) continue;
    // A manifest that is not a single regular file within its caps, or not
    // JSON within the manifest limits, is skipped with a warning.
    PluginManifestRead read = read_plugin_manifest(p);
    if (!read.value) {
      warn_skipped_plugin_file("manifest", p, read.fault, read.why);
      continue;
    }
    auto spec = parse_dynamic_manifest(*read.value);
    if (!spec) continue;
    // Ties a manifest to the module of its own id: `foo` is accepted only with `strategies.foo`.
    if (!base::is_safe_name(spec->strategy_id) || spec->entrypoint != "strategies." + spec->strategy_id) {
      base::log_warning("Skipping strategy manifest " + p.string() + ": entrypoint must be strategies.<strategy_id> "
                        "with a safe strategy id, got '" + spec->entrypoint + "'");
      continue;
    }
    spec->manifest_path = p;
    if (!specs_.count(spec->strategy_id)) {
      order_.push_back(spec->strategy_id);
      ++added;
    }
    // std::move is only a cast, so the id is still intact when it is read as the key; the
    // assignment empties the spec afterwards.
    specs_[spec->strategy_id] = std::move(*spec);
  }
  return added;
}

// Clearing kept_ makes kept() return empty for every id until instantiate builds it again, even
// where the manifest did not change.
int DynamicStrategyRegistry::rescan() {
  int added = scan();
  kept_.clear();
  return added;
}

DynamicStrategySpec DynamicStrategyRegistry::get_spec(const std::string& strategy_id) const {
  auto it = specs_.find(strategy_id);
  if (it == specs_.end()) throw std::out_of_range("Unknown dynamic strategy: " + strategy_id);
  return it->second;
}

// Ids come sorted, as the map holds them, whereas list_manifests follows the order of discovery.
std::vector<std::string> DynamicStrategyRegistry::list_ids() const {
  std::vector<std::string> ids;
  for (const auto& [id, _] : specs_) ids.push_back(id);
  return ids;
}

std::vector<Json> DynamicStrategyRegistry::list_manifests() const {
  std::vector<Json> out;
  for (const auto& id : order_) {
    // at() finds every id because scan adds to order_ and specs_ together and nothing removes from
    // either.
    const auto& s = specs_.at(id);
    Json m = Json::object();
    m["strategy_id"] = s.strategy_id;
    m["name"] = s.name;
    m["version"] = s.version;
    m["kind"] = s.kind;
    m["entrypoint"] = s.entrypoint;
    m["description"] = s.description;
    m["author"] = s.author;
    m["tags"] = s.tags;
    m["capabilities"] = s.capabilities;
    m["supported_symbols"] = s.supported_symbols;
    m["supported_timeframes"] = s.supported_timeframes;
    m["default_mode"] = s.default_mode;
    m["trust_level"] = s.trust_level;
    out.push_back(std::move(m));
  }
  return out;
}

// An unknown id throws before a loader is looked for. kept_ is written only after a successful
// build, so a failure leaves the earlier plug-in in place.
StrategyPluginPtr DynamicStrategyRegistry::instantiate(const std::string& strategy_id, const Json& params) {
  DynamicStrategySpec spec = get_spec(strategy_id);
  PluginModuleLoader loader = loader_;
  if (!loader) {
    std::lock_guard lk(g_default_mu);
    loader = g_default_loader;
  }
  if (!loader) throw std::runtime_error("No plug-in host available to load " + spec.entrypoint);
  Json p = params.is_object() ? params : Json::object();
  StrategyPluginPtr plugin = loader(spec.entrypoint, p);
  if (!plugin)
    throw std::runtime_error("create_plugin() must return a StrategyPlugin, got NoneType");
  kept_[strategy_id] = plugin;
  return plugin;
}

void DynamicStrategyRegistry::invalidate(const std::string& strategy_id) { kept_.erase(strategy_id); }

StrategyPluginPtr DynamicStrategyRegistry::kept(const std::string& strategy_id) const {
  auto it = kept_.find(strategy_id);
  return it == kept_.end() ? nullptr : it->second;
}

// The folder is first scanned on the first call; manifests added later appear only after rescan().
DynamicStrategyRegistry& get_dynamic_strategy_registry() {
  static DynamicStrategyRegistry registry;
  return registry;
}

// Takes effect at the next instantiate, also for registries that already exist, since they read
// the default on each call.
void set_default_dynamic_loader(PluginModuleLoader loader) {
  std::lock_guard lk(g_default_mu);
  g_default_loader = std::move(loader);
}

}  // namespace pelmora::strategy
