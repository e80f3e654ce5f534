#pragma once
// The regime parameter bank: one trade-parameter set per coarse regime
// (TRENDING, RANGING, BREAKOUT), chosen by ADX. Wide stops and far targets
// in a trend, tight stops, quick targets and a time stop in a range.
//
// A bank starts from the built-in sets, then merges the user's overrides
// (`regime_params.json` of the settings folder) and then the optimiser's
// values (`bayesian/regime_optimized.json` of the data folder), so optimised
// values win. Only the three built-in regimes are merged from files; a
// missing file is skipped and one that cannot be read or parsed is ignored
// as a whole. A set is an open map (the files may add keys), handed out as a
// copy.
//
// Both save operations replace their file atomically (a temporary file in
// the same folder, then a rename), so a reader in another process never
// sees half a file; a failed write throws RegimeParamsWriteError.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::market {

// The coarse regimes of the built-in sets.
enum class ParamRegime { trending, ranging, breakout };
// "TRENDING", "RANGING", "BREAKOUT".
std::string_view to_text(ParamRegime regime);

// ADX thresholds of the coarse regimes.
inline constexpr double kBreakoutMinAdx = 35.0;
inline constexpr double kTrendingMinAdx = 25.0;

class RegimeParamsWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `<config>/regime_params.json` and `<data>/bayesian/regime_optimized.json`.
std::filesystem::path regime_overrides_path();
std::filesystem::path regime_optimized_path();

// The built-in set of a coarse regime: ema_short, ema_long, sl_atr, tp_atr,
// min_confidence, trail_atr, break_even_atr, max_hold_bars (0 = no time
// stop), partial_close_pct, position_boost, note.
Json builtin_regime_params(ParamRegime regime);

class RegimeParamBank {
 public:
  // The built-in sets, then the overrides file, then the optimised file.
  RegimeParamBank();

  // A copy of the set of the trimmed, upper-cased regime; the RANGING set
  // for a regime the bank does not hold.
  Json get_params(std::string_view regime) const;
  // The set of classify_regime(adx).
  Json get_params_for_adx(double adx_value) const;
  // BREAKOUT at ADX >= 35, TRENDING at >= 25, else RANGING.
  static ParamRegime classify_regime(double adx_value);
  // The regime keys, sorted.
  std::vector<std::string> list_regimes() const;
  // Merges `params` (a map; anything else changes nothing) into the set of
  // the trimmed, upper-cased regime, creating the regime when it is new.
  void set_params(std::string_view regime, const Json& params);
  // Writes the whole bank as {updated_at, regimes} to the overrides file.
  void save_overrides() const;
  // Writes {updated_at, source "bayesian_optimizer", regimes} to the
  // optimised file; the bank in memory is not changed.
  void save_optimized(const Json& regime_params) const;
  // Back to the built-in sets in memory; no file changes.
  void reset_to_defaults();

 private:
  void merge_file(const std::filesystem::path& path);

  Json regimes_;  // regime -> parameter map, in the order regimes were added
};

// The process-wide bank, created (and its files read) on the first call.
RegimeParamBank& get_regime_param_bank();

}  // namespace pelmora::market
