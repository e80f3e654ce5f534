/*
 * Builds a table of trading instruments keyed by upper-case symbol and answers lookups from it.
 * The compiled-in instruments go in first, then the entries of a JSON file are laid over them,
 * each replacing or adding a whole instrument. An entry is converted completely before it is
 * stored, so one that fails leaves the table unchanged. Lookups hand out copies, and an unknown
 * symbol is answered with the compiled-in gold instrument. The shared registry is filled on first
 * use and is not reloaded afterwards.
 */
#include "core/instruments.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/app_paths.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/log.hpp"

namespace pelmora::core {

namespace fs = std::filesystem;

// These texts are also what parse_asset_category accepts, so changing one changes which
// configuration files load.
std::string to_string(AssetCategory c) {
  switch (c) {
    case AssetCategory::forex_major: return "forex_major";
    case AssetCategory::forex_minor: return "forex_minor";
    case AssetCategory::precious_metal: return "precious_metal";
    case AssetCategory::index: return "index";
    case AssetCategory::commodity: return "commodity";
    case AssetCategory::crypto: return "crypto";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "forex_major";
}

std::string to_string(CorrelationSign s) {
  switch (s) {
    case CorrelationSign::inverse: return "inverse";
    case CorrelationSign::direct: return "direct";
    case CorrelationSign::neutral: return "neutral";
  }
  return "inverse";
}

// Tries each category's own text, so the match is exact and case counts: "index" is found, "Index"
// is not. A new enumerator must be added to this list as well as to to_string.
std::optional<AssetCategory> parse_asset_category(std::string_view text) {
  for (auto c : {AssetCategory::forex_major, AssetCategory::forex_minor, AssetCategory::precious_metal,
                 AssetCategory::index, AssetCategory::commodity, AssetCategory::crypto})
    if (text == to_string(c)) return c;
  return std::nullopt;
}

std::optional<CorrelationSign> parse_correlation_sign(std::string_view text) {
  for (auto s : {CorrelationSign::inverse, CorrelationSign::direct, CorrelationSign::neutral})
    if (text == to_string(s)) return s;
  return std::nullopt;
}

std::map<std::string, std::string> MacroDriverConfig::default_lexicon() {
  return {{"favorable", "tailwind"}, {"unfavorable", "headwind"}, {"neutral", "neutral"}};
}

std::map<std::string, double> MacroDriverConfig::default_filter_params() {
  return {{"ema_smooth_period", 5},     {"roc_period", 20},          {"z_score_window", 50},
          {"z_score_threshold", 0.8},   {"correlation_window", 50},  {"correlation_min_abs", 0.25},
          {"direction_persistence", 3}, {"atr_period", 14}};
}

std::map<std::string, double> MacroDriverConfig::default_session_weights() {
  return {{"ASIA", 0.5},
          {"LONDON", 1.0},
          {"NEW_YORK", 1.0},
          {"ASIA_LONDON_OVERLAP", 1.2},
          {"LONDON_NY_OVERLAP", 1.2},
          {"WEEKEND_CLOSED", 0.0}};
}

std::string InstrumentContext::symbol_display() const { return asset_name + " (" + symbol + ")"; }

// The driver symbol is upper-cased first, so the built-in "DXY.f" matches and the constants here
// must stay in capitals. US30, driven by "TNX", gives false, as does an instrument without a
// driver.
bool InstrumentContext::dxy_relevant() const {
  if (!macro_driver) return false;
  std::string d = base::to_upper(macro_driver->driver_symbol);
  return d == "DXY.F" || d == "USDX";
}

namespace {

// Gives each built-in instrument a macro driver with inverse correlation; fields not set here keep
// their initial values from the struct.
InstrumentContext builtin(const char* symbol, const char* display, const char* asset, AssetCategory cat,
                          const char* driver, const char* label, std::vector<std::string> proxies, double step,
                          double min_lot, double max_lot, long long slippage) {
  InstrumentContext c;
  c.symbol = symbol;
  c.display_name = display;
  c.asset_name = asset;
  c.asset_category = cat;
  MacroDriverConfig md;
  md.driver_symbol = driver;
  md.correlation_sign = CorrelationSign::inverse;
  md.correlation_label = label;
  md.proxy_symbols = std::move(proxies);
  c.macro_driver = md;
  c.lot_step = step;
  c.min_lot = min_lot;
  c.max_lot = max_lot;
  c.slippage_points = slippage;
  return c;
}

// A value that does not convert makes the whole entry skipped.
struct BadEntry : std::runtime_error {
  BadEntry() : std::runtime_error("bad instrument entry") {}
};

// Accepts true as 1.0 and false as 0.0, numbers, and texts that number_from_text can read. Null,
// lists and maps throw BadEntry, which ends the parsing of the whole entry.
double to_real(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = base::number_from_text(v.get_ref<const std::string&>())) return *d;
    throw BadEntry();
  }
  throw BadEntry();
}

long long to_integer(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Integers are taken directly, without a detour through double, which cannot hold every large
  // integer exactly.
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    if (auto w = base::whole_part(v.get<double>())) return *w;
    throw BadEntry();
  }
  if (v.is_string()) {
    if (auto n = base::integer_from_text(v.get_ref<const std::string&>())) return *n;
    throw BadEntry();
  }
  throw BadEntry();
}

// Null is refused rather than turned into a text; other values go through py_str, so a number can
// serve as a name.
std::string entry_text(const Json& v) {
  if (v.is_null()) throw BadEntry();
  return base::py_str(v);
}

std::vector<std::string> entry_text_list(const Json& v) {
  if (!v.is_array()) throw BadEntry();
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(entry_text(x));
  return out;
}

std::map<std::string, double> to_real_map(const Json& v) {
  if (!v.is_object()) throw BadEntry();
  std::map<std::string, double> out;
  for (const auto& [k, x] : v.items()) out[k] = to_real(x);
  return out;
}

// Starts from a fresh context, not from the one already registered. A file entry for XAUUSD that
// leaves out macro_driver therefore ends up with no driver instead of inheriting the built-in one.
InstrumentContext parse_entry(const Json& e, const std::string& symbol) {
  InstrumentContext c;
  c.symbol = symbol;
  const Json* v;
  // The pointer v is reused throughout: each condition assigns it, and it is dereferenced only
  // when that lookup found the key.
  c.display_name = (v = base::json_find(e, "display_name")) ? entry_text(*v) : symbol;
  c.asset_name = (v = base::json_find(e, "asset_name")) ? entry_text(*v) : symbol;
  if ((v = base::json_find(e, "asset_category"))) {
    if (!v->is_string()) throw BadEntry();
    auto cat = parse_asset_category(v->get<std::string>());
    if (!cat) throw BadEntry();
    c.asset_category = *cat;
  } else {
    c.asset_category = AssetCategory::forex_major;
  }
  const Json* md = base::json_find(e, "macro_driver");
  // A macro_driver that is not a map, or has a missing, null or empty driver_symbol, leaves the
  // instrument without a driver but does not reject the entry. Its other keys are then not looked
  // at, so a bad correlation_sign matters only beside a usable driver symbol.
  if (md && md->is_object()) {
    const Json* ds = base::json_find(*md, "driver_symbol");
    std::string driver = ds && !ds->is_null() ? entry_text(*ds) : "";
    if (!driver.empty()) {
      MacroDriverConfig d;
      d.driver_symbol = driver;
      if ((v = base::json_find(*md, "correlation_sign"))) {
        if (!v->is_string()) throw BadEntry();
        auto sign = parse_correlation_sign(v->get<std::string>());
        if (!sign) throw BadEntry();
        d.correlation_sign = *sign;
      }
      d.correlation_label = (v = base::json_find(*md, "correlation_label")) ? entry_text(*v) : "";
      if ((v = base::json_find(*md, "implication_lexicon"))) {
        if (!v->is_object()) throw BadEntry();
        // The file's lexicon replaces the existing one instead of merging: {"favorable": "up"}
        // leaves just that single key.
        d.implication_lexicon.clear();
        for (const auto& [k, x] : v->items()) d.implication_lexicon[k] = entry_text(x);
      }
      d.proxy_symbols = (v = base::json_find(*md, "proxy_symbols")) ? entry_text_list(*v) : std::vector<std::string>{};
      // A file entry without these maps gets empty ones, not the defaults.
      d.filter_params = (v = base::json_find(*md, "filter_params")) ? to_real_map(*v) : std::map<std::string, double>{};
      d.session_weights = (v = base::json_find(*md, "session_weights")) ? to_real_map(*v) : std::map<std::string, double>{};
      c.macro_driver = d;
    }
  }
  // From here on an absent key keeps the struct's initial value, while a present one that does not
  // convert rejects the entry.
  if ((v = base::json_find(e, "lot_step"))) c.lot_step = to_real(*v);
  if ((v = base::json_find(e, "min_lot"))) c.min_lot = to_real(*v);
  if ((v = base::json_find(e, "max_lot"))) c.max_lot = to_real(*v);
  if ((v = base::json_find(e, "slippage_points"))) c.slippage_points = to_integer(*v);
  if ((v = base::json_find(e, "atr_noise_threshold"))) c.atr_noise_threshold = to_real(*v);
  if ((v = base::json_find(e, "supported_timeframes"))) c.supported_timeframes = entry_text_list(*v);
  return c;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so references into it stay
// valid. XAUUSD must remain first, because gold_default returns the front element.
const std::vector<InstrumentContext>& builtin_instruments() {
  static const std::vector<InstrumentContext> list = [] {
    std::vector<InstrumentContext> v;
    v.push_back(builtin("XAUUSD", "Gold vs US Dollar", "Gold", AssetCategory::precious_metal, "DXY.f",
                        "DXY USD Index", {"USDJPY", "EURUSD", "USDCHF"}, 0.01, 0.01, 0.2, 10));
    v.push_back(builtin("EURUSD", "Euro vs US Dollar", "Euro", AssetCategory::forex_major, "DXY.f", "DXY USD Index",
                        {"USDJPY", "USDCHF"}, 0.01, 0.01, 0.2, 5));
    auto us30 = builtin("US30", "Dow Jones Industrial Average", "US30 Index", AssetCategory::index, "TNX",
                        "US 10Y Treasury Yield", {"US10Y", "ZB"}, 1.0, 1.0, 5.0, 3);
    // Dereferencing is fine because builtin sets macro_driver on each context it makes. Only this
    // context's own map changes.
    us30.macro_driver->filter_params["correlation_min_abs"] = 0.2;
    v.push_back(us30);
    v.push_back(builtin("UKOIL", "Brent Crude Oil", "Brent Oil", AssetCategory::commodity, "DXY.f", "DXY USD Index",
                        {"USDJPY", "EURUSD"}, 0.01, 0.01, 0.1, 5));
    return v;
  }();
  return list;
}

SymbolRegistry::SymbolRegistry() {
  for (const auto& c : builtin_instruments()) put(c);
}

// Delegating puts the built-ins in place before the file is read, which lets a file entry with the
// same symbol win.
SymbolRegistry::SymbolRegistry(const fs::path& config_path) : SymbolRegistry() { load_file(config_path); }

// Keeps order_ and by_symbol_ in step, with each symbol once in order_. Replacing a symbol keeps
// its place: a file listing GBPUSD and then EURUSD gives XAUUSD, EURUSD, US30, UKOIL, GBPUSD.
void SymbolRegistry::put(InstrumentContext ctx) {
  // Copied before ctx is moved from below.
  std::string key = ctx.symbol;
  if (!by_symbol_.count(key)) order_.push_back(key);
  by_symbol_[key] = std::move(ctx);
}

// A missing file, a document that is not a map, or one without an "instruments" list leaves the
// registry as it was.
void SymbolRegistry::load_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  auto doc = base::read_json(path);
  if (!doc || !doc->is_object()) return;
  auto list = doc->find("instruments");
  if (list == doc->end() || !list->is_array()) return;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    const Json* sym = base::json_find(e, "symbol");
    if (!sym || !(sym->is_string() || sym->is_number())) continue;
    // The same trimming and upper-casing as in get, so an entry written " eurusd " is stored and
    // found as EURUSD. The two must change together.
    std::string symbol = base::to_upper(base::trim(base::py_str(*sym)));
    if (symbol.empty()) continue;
    try {
      // parse_entry throws before put runs, so a rejected entry leaves an earlier instrument of
      // that symbol in force.
      put(parse_entry(e, symbol));
    } catch (const BadEntry&) {
      // The entry is skipped; the other entries still load.
      base::log_warning_once("[instruments] entry " + symbol + " skipped: a value does not convert");
    } catch (const std::exception& e) {
      base::log_warning_once("[instruments] entry " + symbol + " skipped: " + e.what());
    }
  }
}

// A blank symbol means XAUUSD as registered, including a file's replacement. An unknown symbol
// gets the built-in gold context, whose symbol field reads XAUUSD, so a caller can tell the
// fallback by comparing that field with what it asked for.
InstrumentContext SymbolRegistry::get(std::string_view symbol) const {
  std::string key = base::to_upper(base::trim(symbol));
  if (key.empty()) key = "XAUUSD";
  auto it = by_symbol_.find(key);
  if (it == by_symbol_.end()) return gold_default();
  return it->second;
}

// Goes through get, so an unknown symbol yields gold's driver; the result is empty only when the
// instrument found has none.
std::optional<MacroDriverConfig> SymbolRegistry::get_macro_driver(std::string_view symbol) const {
  return get(symbol).macro_driver;
}

std::vector<std::string> SymbolRegistry::list_dxy_relevant() const {
  std::vector<std::string> out;
  // Walks order_ rather than the map, so results come in registration order; at cannot throw,
  // since put stores each listed symbol.
  for (const auto& s : order_)
    if (by_symbol_.at(s).dxy_relevant()) out.push_back(s);
  return out;
}

std::vector<std::pair<std::string, InstrumentContext>> SymbolRegistry::list_all() const {
  std::vector<std::pair<std::string, InstrumentContext>> out;
  for (const auto& s : order_) out.emplace_back(s, by_symbol_.at(s));
  return out;
}

// Refers to the compiled-in list, so a file entry for XAUUSD does not alter this fallback.
const InstrumentContext& SymbolRegistry::gold_default() const { return builtin_instruments().front(); }

// The environment variable is consulted only when get_config_dir throws; it does not override a
// working configuration folder.
fs::path instruments_config_path() {
  try {
    return get_config_dir() / "instruments.json";
  } catch (const std::exception& e) {
    // The environment, then the per-user folder, name the file instead.
    base::log_warning_once(std::string("[instruments] configuration folder unavailable: ") + e.what());
  }
  if (auto v = base::get_env_nonblank("PMR_INSTRUMENTS_CONFIG")) return fs::path(*v);
  return fs::path(base::home_dir()) / "PelmoraData" / "config" / "instruments.json";
}

const SymbolRegistry& get_symbol_registry() {
  // Initialised once, even when several threads make the first call together. The path is settled
  // at that moment too, so later changes to the file or the environment need a restart.
  static const SymbolRegistry registry(instruments_config_path());
  return registry;
}

}  // namespace pelmora::core
