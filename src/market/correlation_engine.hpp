#pragma once
// The dollar-index correlation signal: whether the traded symbol's macro
// driver (for gold the dollar index `DXY.f`, or a dollar proxy pair) is
// making a sustained, statistically unusual move while the two markets are
// actually correlated, and what that implies for the traded symbol
// (tailwind, headwind or neutral) with a confidence and a noise level.
//
// It reads the multi-instrument bars the expert advisor publishes under
// `instruments` of `market_snapshot.json` directly in the terminal's common
// files folder (the folder of the settings layer, else
// `~/PelmoraData/market_snapshot.json`), read with a size cap; it keeps no
// state. The instrument and its driver come from the symbol registry (a gold
// instrument built here when the registry cannot be used). Missing or short
// data gives the empty signal with its reason; nothing here throws for bad
// data.
//
// Six filters stand between prices and the implication: smoothing, rate of
// change, a z-score gate, a rolling-correlation check, direction persistence
// and a session weight (reported, not applied). The implication follows the
// measured correlation for every driver: a rising driver with an active
// negative correlation is a headwind, with an active positive one a
// tailwind, whatever sign the instrument's settings expect.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace pelmora::core {
class SymbolRegistry;
struct InstrumentContext;
}  // namespace pelmora::core

namespace pelmora::market {

enum class DriverMove { rising, falling, flat };
// "RISING", "FALLING", "FLAT".
std::string_view to_text(DriverMove move);

enum class MacroImplication { tailwind, headwind, neutral };
// "tailwind", "headwind", "neutral".
std::string_view to_text(MacroImplication implication);

enum class NoiseLevel { low, medium, high };
// "low", "medium", "high".
std::string_view to_text(NoiseLevel level);

// The filter parameters in use.
struct CorrelationFilters {
  int ema_smooth_period = 5;
  int roc_period = 20;
  int z_score_window = 50;
  double z_score_threshold = 0.8;
  int correlation_window = 50;  // also the minimum bar count
  double correlation_min_abs = 0.25;
  int direction_persistence = 3;
  int atr_period = 14;
  // {ema_smoothed true, roc_period, zscore_window, zscore_threshold,
  // correlation_window, correlation_min_abs, direction_persistence}
  Json to_json() const;
};

// The driver's `filter_params` when it has any, else the defaults above;
// a key missing from the set takes the gold instrument's value, then the
// default. Periods and windows are whole numbers from 1 to 100000; a value
// that is not finite counts as missing.
CorrelationFilters correlation_filters_of(const core::InstrumentContext& instrument,
                                          const core::InstrumentContext& gold);

// What the driver's latest readings say.
struct DriverVerdict {
  DriverMove move = DriverMove::flat;
  MacroImplication implication = MacroImplication::neutral;
  NoiseLevel noise = NoiseLevel::high;
  double confidence = 0.0;  // 0..1, unrounded
  bool correlation_active = false;
  bool sustained_rising = false;
  bool sustained_falling = false;
};

// From the latest `direction_persistence` rates of change (percent), the
// last z-score and the last correlation: sustained rising (falling) when
// every rate is above 0.02 (below -0.02); RISING/FALLING when sustained and
// |z| reaches the threshold; the link active when |correlation| reaches its
// minimum; noise low at |z| >= 1.5 with an active link and a sustained
// move, medium at |z| >= 1.0, else high; confidence
// min(1, min(|z|, 2.5) / 2.5 x 0.4 + (active: min(|corr|, 0.8) / 0.8 x 0.3)
// + (sustained: 0.3)).
DriverVerdict judge_driver_move(std::span<const double> latest_rocs, double zscore, double correlation,
                                const CorrelationFilters& filters);

// The module's own session clock (UTC hour, every day alike, no summer
// time): 13-15 LONDON_NY_OVERLAP, 16-20 NEW_YORK, 8-12 LONDON, 0-7 ASIA,
// 21-23 WEEKEND_CLOSED.
std::string_view correlation_session_at(base::SysTime t);
// ASIA 0.5, LONDON 1.0, NEW_YORK 1.0, the two overlaps 1.2, WEEKEND_CLOSED 0.0.
const std::map<std::string, double>& default_session_weights();
// The session's weight in `weights` (the default table when empty); 0.7 for
// a session the table lacks.
double correlation_session_weight(std::string_view session, const std::map<std::string, double>& weights);

// PMR_TRADE_SYMBOL (default "XAUUSD") and PMR_MACRO_DRIVER_SYMBOL (default
// "DXY.f"), read at each call.
std::string correlation_trade_symbol();
std::string correlation_driver_symbol();

// `market_snapshot.json` in the terminal's common files folder, else
// `~/PelmoraData/market_snapshot.json` when no folder can be had.
std::filesystem::path correlation_snapshot_path();

// The snapshot map read leniently (raw control characters, invalid UTF-8)
// from `path` (default correlation_snapshot_path()); absent when the file is
// missing, larger than 32 MiB, unreadable or not a JSON object.
std::optional<Json> load_market_snapshot(const std::optional<std::filesystem::path>& path = std::nullopt);

// The signal for `symbol` (default the active symbol, else the trade
// symbol), from `snapshot` (default the file) and the registry (default the
// process-wide one). See the module comment for its forms.
Json compute_correlation_signal(const Json* snapshot = nullptr, std::string_view symbol = "",
                                const core::SymbolRegistry* registry = nullptr);

// The tool `correlation_engine`: prints the signal as JSON (two-space
// indentation, non-ASCII kept); exit code 0.
int correlation_engine_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::market
