/*
 * Holds one JSON parameter map per regime in `regimes_` and answers lookups from it by name or by
 * ADX value. The constructor lays down the built-in sets, then merges files over them value by
 * value. Lookups and set_params reduce a name to the same key form, while keys in a file must
 * match exactly. Neither save changes the map in memory.
 */
#include "market/regime_params.hpp"

#include <algorithm>
#include <array>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"

namespace pelmora::market {

namespace fs = std::filesystem;

namespace {

// Indexed by the enum value, so the order must follow ParamRegime. The texts are also the map
// keys: after a rename, merge_file skips file entries under the old name.
constexpr std::array<std::string_view, 3> kParamRegimeTexts{"TRENDING", "RANGING", "BREAKOUT"};

Json regime_params_defaults() {
  Json all = Json::object();
  // A new enumerator must be listed here too, or lookups for it fall back to the RANGING set.
  for (auto r : {ParamRegime::trending, ParamRegime::ranging, ParamRegime::breakout})
    all[std::string(to_text(r))] = builtin_regime_params(r);
  return all;
}

std::string regime_params_key(std::string_view regime) { return base::to_upper(base::trim(regime)); }

void regime_params_write(const fs::path& path, const Json& payload) {
  if (!base::atomic_write_json(path, payload, 2))
    throw RegimeParamsWriteError("could not write " + path.string());
}

}  // namespace

std::string_view to_text(ParamRegime regime) { return kParamRegimeTexts[static_cast<std::size_t>(regime)]; }

fs::path regime_overrides_path() { return core::get_config_dir() / "regime_params.json"; }
fs::path regime_optimized_path() { return core::get_data_dir() / "bayesian" / "regime_optimized.json"; }

Json builtin_regime_params(ParamRegime regime) {
  switch (regime) {
    case ParamRegime::trending:
      return Json{{"ema_short", 9},         {"ema_long", 21},        {"sl_atr", 1.0},         {"tp_atr", 2.0},
                  {"min_confidence", 0.65}, {"trail_atr", 0.8},      {"break_even_atr", 0.5}, {"max_hold_bars", 0},
                  {"partial_close_pct", 0.4}, {"position_boost", 1.0},
                  {"note", "趋势跟随：宽松止损，大止盈，不设时间限制"}};
    case ParamRegime::ranging:
      return Json{{"ema_short", 7},        {"ema_long", 21},        {"sl_atr", 0.5},         {"tp_atr", 1.0},
                  {"min_confidence", 0.4}, {"trail_atr", 0.4},      {"break_even_atr", 0.3}, {"max_hold_bars", 12},
                  {"partial_close_pct", 0.5}, {"position_boost", 0.5},
                  {"note", "震荡反向：紧止损，快止盈，设时间止损"}};
    case ParamRegime::breakout:
      return Json{{"ema_short", 12},       {"ema_long", 26},        {"sl_atr", 1.5},         {"tp_atr", 3.0},
                  {"min_confidence", 0.4}, {"trail_atr", 1.0},      {"break_even_atr", 0.8}, {"max_hold_bars", 0},
                  {"partial_close_pct", 0.3}, {"position_boost", 1.2},
                  {"note", "突破：宽止损防假突破，大止盈吃趋势"}};
  }
  // Reached only by a value outside the three enumerators.
  return Json::object();
}

RegimeParamBank::RegimeParamBank() : regimes_(regime_params_defaults()) {
  merge_file(regime_overrides_path());
  merge_file(regime_optimized_path());
}

void RegimeParamBank::merge_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  // A file that cannot be read or parsed is ignored as a whole.
  const std::optional<Json> doc = base::read_json(path);
  if (!doc || !doc->is_object()) return;
  // Accepts both the wrapped form the save functions write and a bare regime map. The key is
  // checked first because operator[] on a const Json does not insert a missing one.
  const Json& map = doc->contains("regimes") ? (*doc)["regimes"] : *doc;
  if (!map.is_object()) return;
  for (const auto& [key, value] : map.items()) {
    if (!value.is_object() || !regimes_.contains(key)) continue;
    Json& set = regimes_[key];
    // Merges key by key: a file holding only `sl_atr` 1.2 for TRENDING replaces the built-in 1.0
    // and leaves `tp_atr` at 2.0.
    for (const auto& [k, v] : value.items()) set[k] = v;
  }
}

Json RegimeParamBank::get_params(std::string_view regime) const {
  const std::string key = regime_params_key(regime);
  const auto it = regimes_.find(key);
  if (it != regimes_.end()) return *it;
  return regimes_.value(std::string(to_text(ParamRegime::ranging)), Json::object());
}

Json RegimeParamBank::get_params_for_adx(double adx_value) const { return get_params(to_text(classify_regime(adx_value))); }

ParamRegime RegimeParamBank::classify_regime(double adx_value) {
  if (adx_value >= kBreakoutMinAdx) return ParamRegime::breakout;
  if (adx_value >= kTrendingMinAdx) return ParamRegime::trending;
  return ParamRegime::ranging;
}

std::vector<std::string> RegimeParamBank::list_regimes() const {
  std::vector<std::string> keys;
  for (const auto& [key, value] : regimes_.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

void RegimeParamBank::set_params(std::string_view regime, const Json& params) {
  const std::string key = regime_params_key(regime);
  // For a new regime operator[] adds a null entry, which the next line turns into an empty map.
  Json& set = regimes_[key];
  if (!set.is_object()) set = Json::object();
  if (!params.is_object()) return;
  for (const auto& [k, v] : params.items()) set[k] = v;
}

// Saves the merged values, not just the differences from the built-in sets. On the next
// construction a key that the optimised file also holds takes that file's value.
void RegimeParamBank::save_overrides() const {
  Json payload = Json::object();
  payload["updated_at"] = base::fmt_local_iso(base::now());
  payload["regimes"] = regimes_;
  regime_params_write(regime_overrides_path(), payload);
}

void RegimeParamBank::save_optimized(const Json& regime_params) const {
  Json payload = Json::object();
  payload["updated_at"] = base::fmt_local_iso(base::now());
  payload["source"] = "bayesian_optimizer";
  payload["regimes"] = regime_params;
  regime_params_write(regime_optimized_path(), payload);
}

// The files are not merged again, so the result can differ from a newly constructed bank.
void RegimeParamBank::reset_to_defaults() { regimes_ = regime_params_defaults(); }

RegimeParamBank& get_regime_param_bank() {
  static RegimeParamBank bank;
  return bank;
}

}  // namespace pelmora::market
