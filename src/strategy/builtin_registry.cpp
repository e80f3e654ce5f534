/*
 * Combines registered built-ins, asset rows from saved state and plug-in manifests into one list
 * of strategy specs, and creates runnable strategies from them. Lookups first map an alias to an
 * id, then search a list that is rebuilt from the files on each call, so changes on disk show up
 * without a restart. Creation overlays the caller's parameters on the spec's, then goes either to
 * the plug-in loader or to a generator wrapped in an adapter. The registered specs and aliases
 * share one mutex, the loader has another. A loader must be set before a plug-in strategy is
 * created.
 */
#include "strategy/builtin_registry.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/app_paths.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "strategy/generator_factory.hpp"
#include "strategy/legacy_adapter.hpp"
#include "strategy/plugin_files.hpp"
#include "strategy/unified_state.hpp"
#include "base/log.hpp"

namespace pelmora::strategy {

namespace {

// Guards only the loader, which belongs to the process and not to a registry instance.
std::mutex g_loader_mu;
PluginModuleLoader g_loader;

// A non-object row, a missing key and null all read as empty, which lets first_non_empty move on
// to the next source. Other non-text values are converted to text, not dropped.
std::string text_value(const Json& row, const char* key) {
  if (!row.is_object()) return "";
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : base::py_str(*it);
}

std::string trimmed(const Json& row, const char* key) { return base::trim(text_value(row, key)); }

// Text made only of blanks counts as non-empty here, so callers that want it skipped must trim
// first.
std::string first_non_empty(std::initializer_list<std::string> values) {
  for (const auto& v : values)
    if (!v.empty()) return v;
  return "";
}

std::optional<std::string> generator_entrypoint(const std::string& id) {
  for (const auto& [gid, ep] : GENERATOR_ENTRYPOINTS())
    if (gid == id) return ep;
  return std::nullopt;
}

// Anything but an array gives an empty list, and blank entries are dropped. Order and duplicates
// are kept.
std::vector<std::string> string_list(const Json& v, bool upper) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    std::string t = base::trim(e.is_string() ? e.get<std::string>() : base::py_str(e));
    if (!t.empty()) out.push_back(upper ? base::to_upper(t) : t);
  }
  return out;
}

}  // namespace

// The ids matter beyond the entry points: instantiate_legacy uses a listed id directly as the
// generator id, and an unlisted one falls back to its base strategy.
const std::vector<std::pair<std::string, std::string>>& GENERATOR_ENTRYPOINTS() {
  static const std::vector<std::pair<std::string, std::string>> table{
      {"ema_macd", "signal_generators.ema_macd_signal"},
      {"wyckoff", "signal_generators.wyckoff_signal"},
      {"composite", "signal_generators.composite_signal"},
      {"rsi_extreme", "signal_generators.rsi_extreme_signal"},
      {"boll_band", "signal_generators.boll_band_signal"},
      {"adx_breakout", "signal_generators.adx_breakout_signal"},
      {"pullback_fade", "signal_generators.pullback_fade_signal"},
      {"grid_osc", "signal_generators.grid_osc_signal"},
      {"key_level", "signal_generators.key_level_signal"},
  };
  return table;
}

// Replaces any earlier loader. Setting an empty one makes later plug-in creation throw.
void set_plugin_module_loader(PluginModuleLoader loader) {
  std::lock_guard lk(g_loader_mu);
  g_loader = std::move(loader);
}

// The ema_macd entry must stay registered: resolve returns it for a blank id, and merged_specs
// uses its spec when a row's base is not a built-in.
StrategyRegistry::StrategyRegistry() {
  register_builtin({"ema_macd", "EMA MACD", "signal_generators.ema_macd_signal", "signal",
                    "EMA + MACD built-in signal generator", {"ema", "default"},
                    {"intraday", "long_short", "trend_following"}});
  register_builtin({"wyckoff", "Wyckoff", "signal_generators.wyckoff_signal", "signal",
                    "Wyckoff volume structure strategy", {"wyck"}, {"range", "volume"}});
  register_builtin({"composite", "Composite", "signal_generators.composite_signal", "composer",
                    "Built-in weighted composite strategy", {"multi", "hybrid"}, {"composition", "voting"}});
}

void StrategyRegistry::register_builtin(const BuiltinStrategySpec& spec) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(builtins_.begin(), builtins_.end(),
                         [&](const BuiltinStrategySpec& s) { return s.strategy_id == spec.strategy_id; });
  // Registering an id again replaces its spec in place and keeps its position. Aliases from the
  // earlier spec stay in the map, and an alias already used by another strategy moves to this one.
  if (it != builtins_.end()) *it = spec;
  else builtins_.push_back(spec);
  // The id is also stored as its own alias, so one lookup in the map recognises built-in ids and
  // aliases alike.
  aliases_[spec.strategy_id] = spec.strategy_id;
  for (const auto& a : spec.aliases) aliases_[a] = spec.strategy_id;
}

// Makes a single lookup on the trimmed id, so "wyck" gives "wyckoff". An unknown id is returned
// instead of rejected, because asset and plug-in ids are not in the alias map; get_spec decides
// whether they exist.
std::string StrategyRegistry::resolve(const std::string& strategy_id) const {
  std::string id = base::trim(strategy_id);
  if (id.empty()) id = "ema_macd";
  std::lock_guard lk(mu_);
  auto it = aliases_.find(id);
  return it != aliases_.end() ? it->second : id;
}

std::vector<BuiltinStrategySpec> StrategyRegistry::merged_specs() const {
  std::vector<BuiltinStrategySpec> view;
  std::map<std::string, std::string> aliases;
  {
    // Both containers are copied so that the file reads below run without holding the lock.
    std::lock_guard lk(mu_);
    view = builtins_;
    aliases = aliases_;
  }
  const std::size_t n_builtin = view.size();
  // Searches only the built-ins at the front of the view. The pointer leads into the vector and
  // may dangle after a push_back, so each row must finish using its base_spec before it is
  // appended.
  auto builtin_spec = [&](const std::string& id) -> const BuiltinStrategySpec* {
    for (std::size_t i = 0; i < n_builtin; ++i)
      if (view[i].strategy_id == id) return &view[i];
    return nullptr;
  };

  // Assets: the unified state's rows, else the dashboard's legacy mirror.
  Json rows;
  try {
    rows = get_strategies(load_unified_state(std::nullopt, false));
  } catch (const std::exception& e) {
    // The legacy market state file answers instead.
    base::log_warning_once(std::string("[builtin_registry] unified strategy state unreadable: ") + e.what());
    rows = Json::object();
  }
  // The older file is also used when the unified state was readable but held no rows.
  if (!rows.is_object() || rows.empty()) {
    auto legacy = base::read_json(core::get_config_dir() / "strategy_market_state.json");
    rows = legacy && legacy->is_object() && legacy->contains("strategies") && (*legacy)["strategies"].is_object()
               ? (*legacy)["strategies"]
               : Json::object();
  }
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    const Json& row = it.value();
    if (!row.is_object()) continue;
    std::string id = base::trim(it.key());
    // A row cannot override a built-in: one that carries a built-in's own id is skipped.
    if (id.empty() || builtin_spec(id)) continue;
    std::string artifact = base::to_lower(trimmed(row, "artifact_type"));
    bool composite = row.contains("is_composite") && row["is_composite"].is_boolean() && row["is_composite"].get<bool>();
    std::string base = trimmed(row, "base_engine");
    // The base is chosen in steps: the named engine, else composite or ema_macd depending on the
    // flag, then its alias target. If that is no built-in, only the spec used for defaults falls
    // back to ema_macd; the name itself is kept as the base strategy id.
    if (base.empty()) base = composite ? "composite" : "ema_macd";
    if (auto a = aliases.find(base); a != aliases.end()) base = a->second;
    const BuiltinStrategySpec* base_spec = builtin_spec(base);
    if (!base_spec) base_spec = builtin_spec("ema_macd");

    Json tmpl = row.contains("template") && row["template"].is_object() ? row["template"] : Json::object();
    // Optimized values win over the template key by key: a template with sl_atr_mult 2.0 and an
    // optimized 1.8 ends at 1.8, while keys found only in the template survive.
    Json params = tmpl;
    if (row.contains("optimized") && row["optimized"].is_object() && row["optimized"].contains("params") &&
        row["optimized"]["params"].is_object())
      for (auto p = row["optimized"]["params"].begin(); p != row["optimized"]["params"].end(); ++p)
        params[p.key()] = p.value();
    if (composite) {
      // The row's own components take precedence, and the template's are used only when that list
      // is empty. Weights are read from the template alone.
      auto comps = string_list(row.value("components", Json(nullptr)), false);
      if (comps.empty()) comps = string_list(tmpl.value("components", Json(nullptr)), false);
      if (!comps.empty()) params["composite_strategies"] = comps;
      if (tmpl.contains("weights") && tmpl["weights"].is_object() && !tmpl["weights"].empty())
        params["composite_weights"] = tmpl["weights"];
    }

    BuiltinStrategySpec spec;
    spec.strategy_id = id;
    spec.description =
        first_non_empty({text_value(row, "source_document"), text_value(row, "description"),
                         text_value(row, "display_name"), text_value(row, "name"), id});
    std::string ep = trimmed(row, "entrypoint");
    // An explicit entry point wins. Otherwise a plug-in gets the "strategies." prefix that
    // instantiate_legacy tests for, a known generator id gets its table entry, and any other row
    // inherits from its base.
    if (ep.empty()) {
      if (artifact == "plugin") ep = "strategies." + id;
      else if (auto g = generator_entrypoint(id)) ep = *g;
      else ep = base_spec->entrypoint;
    }
    spec.entrypoint = ep;
    spec.kind = artifact == "plugin" ? "signal" : composite ? "composer" : base_spec->kind;
    std::string style = base::to_lower(trimmed(tmpl, "strategy_style"));
    auto markets = string_list(tmpl.value("applicable_markets", Json(nullptr)), true);
    bool ranging = std::find(markets.begin(), markets.end(), "RANGING") != markets.end();
    // The order decides mixed cases: a RANGING market makes the row mean reverting even when its
    // style says trend. An unrecognised style takes the base's capabilities.
    if (style == "mean_reversion" || ranging) spec.capabilities = {"intraday", "long_short", "mean_reversion"};
    else if (style == "breakout") spec.capabilities = {"intraday", "long_short", "breakout"};
    else if (style == "momentum") spec.capabilities = {"intraday", "long_short", "momentum"};
    else if (style == "trend") spec.capabilities = {"intraday", "long_short", "trend_following"};
    else spec.capabilities = base_spec->capabilities;
    spec.name = first_non_empty({text_value(row, "display_name"), text_value(row, "name"), id});
    spec.version = first_non_empty({text_value(row, "current_version"), "1.0.0"});
    spec.base_strategy_id = base;
    if (artifact == "plugin") {
      spec.default_mode = first_non_empty({text_value(row, "default_mode"), "plugin"});
      spec.trust_level = first_non_empty({text_value(row, "trust_level"), "sandbox"});
    } else {
      spec.default_mode = "asset";
      spec.trust_level = first_non_empty({text_value(row, "trust_level"), "workspace_asset"});
    }
    spec.params = params;
    view.push_back(std::move(spec));
  }

  // Plug-in manifests of the application folder.
  std::error_code ec;
  // The error code keeps a missing folder from throwing; the manifests are then simply skipped.
  fs::path dir = core::get_app_dir() / "strategies";
  if (fs::is_directory(dir, ec)) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      // The suffix is 14 characters long, so the size test demands at least one character before
      // it. The same number cuts "alpha.manifest.json" down to the fallback id "alpha".
      if (name.size() > 14 && name.ends_with(".manifest.json")) files.push_back(e.path());
    }
    // Directory order is unspecified. Sorting makes the result repeatable, and when two manifests
    // share an id the later path wins.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      // The reader decides what kind of file it takes (a named pipe, a link
      // or an oversized file is skipped with a warning).
      PluginManifestRead read = read_plugin_manifest(f);
      if (!read.value) warn_skipped_plugin_file("manifest", f, read.fault, read.why);
      auto& m = read.value;
      if (!m || !m->is_object()) continue;
      std::string name = f.filename().string();
      std::string id = base::trim(first_non_empty({text_value(*m, "strategy_id"), name.substr(0, name.size() - 14)}));
      // Built-in ids and their aliases are reserved, so a manifest claiming "ema" or "wyckoff" is
      // ignored.
      if (id.empty() || aliases.count(id)) continue;
      BuiltinStrategySpec spec;
      spec.strategy_id = id;
      spec.name = first_non_empty({text_value(*m, "name"), id});
      spec.entrypoint = first_non_empty({trimmed(*m, "entrypoint"), "strategies." + id});
      spec.kind = first_non_empty({text_value(*m, "kind"), "signal"});
      spec.description = text_value(*m, "description");
      if (m->contains("capabilities") && (*m)["capabilities"].is_array())
        for (const auto& c : (*m)["capabilities"]) spec.capabilities.push_back(c.is_string() ? c.get<std::string>() : c.dump());
      spec.version = first_non_empty({text_value(*m, "version"), "1.0.0"});
      spec.default_mode = first_non_empty({text_value(*m, "default_mode"), "plugin"});
      spec.trust_level = first_non_empty({text_value(*m, "trust_level"), "sandbox"});
      spec.params = m->contains("params_schema") && (*m)["params_schema"].is_object() ? (*m)["params_schema"]
                                                                                      : Json::object();
      // The search begins after the built-ins, so a manifest can replace an asset row or an
      // earlier manifest with the same id. The replacement keeps that entry's position and takes
      // nothing over from the old spec.
      auto same = std::find_if(view.begin() + static_cast<long>(n_builtin), view.end(),
                               [&](const BuiltinStrategySpec& s) { return s.strategy_id == id; });
      if (same != view.end()) *same = std::move(spec);
      else view.push_back(std::move(spec));
    }
  }
  return view;
}

// Each call rebuilds the merged list, including its file reads, and returns a copy. The exception
// names the id as the caller wrote it, not the resolved one.
BuiltinStrategySpec StrategyRegistry::get_spec(const std::string& strategy_id) const {
  std::string id = resolve(strategy_id);
  for (auto& s : merged_specs())
    if (s.strategy_id == id) return s;
  throw std::out_of_range("Unknown strategy_id: " + strategy_id);
}

std::vector<StrategyManifest> StrategyRegistry::list_manifests() const {
  std::vector<StrategyManifest> out;
  for (const auto& s : merged_specs()) {
    StrategyManifest m{s.strategy_id, s.name, s.version, s.kind, s.entrypoint};
    m.description = s.description;
    m.capabilities = s.capabilities;
    // Symbols and timeframes are the same for every manifest and are not taken from the spec.
    m.supported_symbols = {"XAUUSD"};
    m.supported_timeframes = timeframe_words({Timeframe::m1, Timeframe::m5, Timeframe::m15, Timeframe::h1});
    m.default_mode = s.default_mode;
    m.trust_level = s.trust_level;
    out.push_back(std::move(m));
  }
  return out;
}

StrategyPluginPtr StrategyRegistry::instantiate_legacy(const std::string& strategy_id, const Json& params) const {
  BuiltinStrategySpec spec = get_spec(strategy_id);
  // The caller's values are laid over the spec's parameters. If nothing remains, null is passed on
  // instead of an empty map.
  Json merged = overlay_params(spec.params, params);
  Json pass = merged.empty() ? Json(nullptr) : merged;
  // Both conditions are needed to reach the plug-in loader: a composer, or a signal whose entry
  // point lacks the prefix, is built from a generator instead.
  if (spec.kind == "signal" && spec.entrypoint.rfind("strategies.", 0) == 0) {
    PluginModuleLoader loader;
    {
      // The loader is copied under the lock and called after it is released, so a slow load does
      // not block set_plugin_module_loader, and a loader that calls it does not deadlock.
      std::lock_guard lk(g_loader_mu);
      loader = g_loader;
    }
    if (!loader) throw std::runtime_error("No plug-in host available to load " + spec.entrypoint);
    return loader(spec.entrypoint, pass);
  }
  // The entry point plays no part in this choice. An asset named boll_band uses its own generator,
  // while an unlisted id with base wyckoff runs the wyckoff generator with the asset's parameters.
  std::string gen_id = generator_entrypoint(spec.strategy_id) ? spec.strategy_id
                       : !spec.base_strategy_id.empty()      ? spec.base_strategy_id
                                                             : spec.strategy_id;
  std::shared_ptr<BaseSignalGenerator> gen = create_generator(gen_id, pass);
  return std::make_shared<LegacySignalStrategyAdapter>(spec, std::move(gen), "");
}

// Created on first use and shared by all callers, so a built-in registered through it stays
// visible for the life of the process.
StrategyRegistry& get_strategy_registry() {
  static StrategyRegistry registry;
  return registry;
}

}  // namespace pelmora::strategy
