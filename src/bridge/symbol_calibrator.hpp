#pragma once
// Starting risk parameters of a symbol from its category, and the spread
// limit recalibrated from recent bars, kept per symbol under `per_symbol` of
// the user's calibration file `<user folder>/Pelmora/config/effective_params.json`
// (the user folder is APPDATA where set, else the home folder). Other keys of
// that file are kept as read.

#include <filesystem>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::bridge {

// `<user folder>/Pelmora/config/effective_params.json`: the user folder is
// `APPDATA` on Windows (the home folder when unset), the home folder
// elsewhere.
std::filesystem::path symbol_calibration_path();

// {symbol, category (the Chinese label), pip_size, spread_kill_initial,
// max_position_size_initial, atr_floor}; with `save` also written under
// `per_symbol.<SYMBOL>`. Write failures reach the caller.
Json calibrate_symbol_params(std::string_view symbol, bool save = true);

// Adds `spread_kill_calibrated` = max(floor(p90 × 3), 1) of the non-zero
// spreads of the last 120 bars and `calibrated_at_bars`, and saves. With
// fewer than 20 bars or no spread, the plain calibration is saved instead.
Json recalibrate_from_bars(std::string_view symbol, const Json& bars);

}  // namespace pelmora::bridge
