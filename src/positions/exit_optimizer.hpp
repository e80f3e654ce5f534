#pragma once
// The exit optimizer: for the one open position, whether to close it, close
// part of it, or move its stop-loss or take-profit.
//
// One evaluation runs, in order: the anomaly emergencies (only with a valid
// market context); one of five regime exit families (exit_families.hpp),
// chosen from the regime label and the strategy id; else the three-tier
// ladder (break-even at L1; trailing stop, removal of the static
// take-profit and a first partial close at L2; a tighter trail and a second
// partial close at L3), with a MACD-divergence rule and a hard loss cut
// beside the tiers. Thresholds are multiples of the ATR, scaled by the GARCH
// volatility ratio. The optimizer writes no request: it returns actions
// (maps {action, volume | new_sl | new_tp, reason}) for the exit action
// writer.
//
// Kept between calls: the peak-price file `exit_tp_peak.json` (logs folder
// of the fixed per-user root; bounded to the open ticket's entries and the
// 200 most recently updated others) and a 60-second cache of the volatility
// scale. The runtime exit settings are read through the effective-parameter
// lookup on every evaluation.
//
// A trader-state value that is present but not a number, or a map that is not
// a map, throws std::invalid_argument to the caller.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/trading_types.hpp"
#include "positions/exit_market_sensor.hpp"

namespace pelmora::positions {

// Module constants of the ladder.
inline constexpr double L1_PROFIT_ATR = 1.2;
inline constexpr double L2_PROFIT_ATR = 2.0;
inline constexpr double L3_PROFIT_ATR = 3.5;
inline constexpr double L1_LOCKED_PROFIT_ATR = 0.2;
inline constexpr double L2_MIN_LOCKED_PROFIT_ATR = 0.4;
inline constexpr double MAX_LOSS_ATR = 4.0;
inline constexpr double L3_TIGHT_MULTIPLIER = 0.8;
inline constexpr double kMinHoldForProtectiveTrailSeconds = 120.0;
inline constexpr double kMinHoldForPartialCloseSeconds = 240.0;
inline constexpr double kVolScaleCacheSeconds = 60.0;
inline constexpr std::size_t kPeakFileKeepOthers = 200;

// (should_exit, reason, exit_detail).
struct ExitDecision {
  bool should_exit = false;
  std::string reason;
  std::optional<Json> detail;  // {mark_*..., actions, trail_debug} or none
};

// The runtime exit settings with their defaults.
struct ExitSettings {
  bool break_even_enabled = true;
  double break_even_trigger_atr = 0.5;
  double break_even_lock_atr = 0.2;
  bool trend_trail_enabled = true;
  double trend_trail_min_profit_atr = 0.8;
  double trend_trail_base_atr = 2.0;
  double trend_trail_min_atr = 1.0;
  double trend_trail_max_atr = 3.5;
  bool range_trail_enabled = false;
  double range_trail_min_profit_atr = 0.3;
  double range_trail_distance_atr = 0.4;
  bool trend_partial_enabled = true;
  double trend_partial1_atr = 1.5;
  double trend_partial1_pct = 0.4;
  double trend_partial2_atr = 2.0;
  double trend_partial2_pct = 0.3;
  bool runner_trail_enabled = true;
  double range_partial1_atr = 0.5;
  double range_partial1_pct = 0.5;
  double range_partial2_atr = 1.0;
  double range_partial2_pct = 0.5;
  double rsi_long_exit_range = 68.0;
  double rsi_short_exit_range = 32.0;
  double rsi_profit_required_range = 0.2;
  bool time_exit_range_enabled = true;
  double time_exit_range_max_hold_secs = 3600.0;
};

// Reads every `exit_strategy.*` key afresh, all from one look at the
// parameter files (first key of a pair that yields a value wins). Yes/no
// accepts 1/on/yes/true and 0/no/off/false (trimmed, any case); anything
// unreadable gives the default; numbers are clamped to their bounds.
ExitSettings load_runtime_exit_params();

// The position as the optimizer reads it from the trader state.
struct ExitPosition {
  bool open = false;
  std::string side_text{to_text(Side::buy)};  // as stored
  bool buy = true;
  double entry = 0.0;
  double sl = 0.0;  // 0: none
  double tp = 0.0;  // 0: none
  double volume = 0.01;
  long long ticket = 0;    // 0: none
  double open_time = 0.0;  // epoch seconds, 0: not recorded
  bool l1_done = false;
  bool l2_closed = false;
  bool l3_closed = false;
};
ExitPosition read_exit_position(const Json& state);

// `evaluate_exit`. `market_ctx` may be null. `regime` may be empty.
ExitDecision evaluate_exit(double bid, double ask, const Json& state, const Json& indicators, double atr,
                           const std::string& strategy_id = "", const std::string& regime = "",
                           const MarketContext* market_ctx = nullptr);
// The same for a position read before (read_exit_position).
ExitDecision evaluate_exit(double bid, double ask, const ExitPosition& pos, const Json& indicators, double atr,
                           const std::string& strategy_id = "", const std::string& regime = "",
                           const MarketContext* market_ctx = nullptr);

// TREND, WEAK_TREND, RANGE, REVERSION, BREAKOUT or DEFAULT for a strategy id
// and a regime label (normalised here).
std::string strategy_exit_type(std::string_view strategy_id, std::string_view regime);

// The GARCH ratio clamped to 0.6..1.8, cached in the process for 60 s; 1.0
// (not cached) when the lookup fails.
double get_vol_scale();
// The ratio clamped to 0.3..2.5 times the base, clamped to [min, max] and
// rounded to two decimals.
double get_trail_distance_atr(double vol_ratio, double base, double min_atr, double max_atr);

// --- Shared with the exit families and the action writer ------------------

// Profit in ATR: BUY (bid - entry) / atr, SELL (entry - ask) / atr.
double profit_in_atr(const ExitPosition& pos, double bid, double ask, double atr);
// Now minus the opening time in seconds; 0 when it was not recorded.
double holding_seconds(const ExitPosition& pos);
// The share of the volume rounded to two decimals; absent under 0.01 lot.
std::optional<double> partial_volume(double volume, double share);
// Whether a candidate stop improves the current one (BUY higher; SELL lower
// or no current stop), by more than `margin_atr` ATR where one is given and
// a current stop exists.
bool stop_improves(const ExitPosition& pos, double candidate, double atr, double margin_atr = 0.0);
// A stop price through the instrument's price rounding.
double round_stop_price(double price);

// The peak file and the position's key in it ("<ticket>_<side>", the ticket
// empty when the state has none).
std::filesystem::path exit_peak_path();
std::string peak_key(const ExitPosition& pos);
// The file's map; a missing or damaged file reads as empty.
Json load_peak_file();
// The position's peak: the stored one (else the entry), raised to the bid
// (BUY) or lowered to the ask (SELL); the map is updated, its entry moved
// to the newest place.
double track_peak(Json& peaks, const ExitPosition& pos, double bid, double ask);
// Writes the map whole (the open ticket's entries and the 200 newest
// others kept) through `<file>.tmp`, unless the file still holds the very
// text this process wrote last; a failure is ignored.
void save_peak_file(const Json& peaks, const ExitPosition& pos);

// The module's log: an installed logger gets (message, level); without one
// the message goes to the console as "[<HH:MM:SS>] [ExitOpt] <message>".
using ExitLogger = std::function<void(const std::string& message, const std::string& level)>;
void set_logger(ExitLogger logger);
bool has_exit_logger();
void exit_log(const std::string& message, const std::string& level = "INFO");

// `_write_request_atomic`: JSON with two-space indentation and \u escapes
// to `<target>.tmp` (an old one deleted first), then moved over the target.
// Throws std::runtime_error when the file cannot be written or moved.
void write_request_atomic(const std::filesystem::path& target, const Json& payload);

// Forgets the volatility-scale cache (tests).
void reset_exit_optimizer_caches();

}  // namespace pelmora::positions
