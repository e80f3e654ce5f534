#pragma once
// The one surface through which the dashboard reaches the position book: a
// fixed set of the book's operations passed through unchanged, and four small
// runtime-control setters its strategy endpoints call. The setters act on the
// book's retired strategy-selection switches (the automatic-selection flag,
// the generator cache and the manual override), which nothing in the running
// system reads: strategy selection belongs to the pipeline, so they change no
// trading behaviour.

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "positions/direction_readers.hpp"
#include "positions/terminal_process.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trade_request.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::positions::trader_api {

// ---- passed through unchanged ----
using positions::get_agent_direction;
using positions::get_price;
using positions::get_price_truth;
using positions::get_signal_generator_status;
using positions::get_technical_trend_bias;
using positions::is_mt5_running;
using positions::load_state;
using positions::reset_signal_generator;
using positions::restart_mt5;
using positions::set_strategy_override;
using positions::trigger_panic_close_and_block;

// DAEMON_LOG: `logs/gold_trader.daemon.log` of the storage root.
std::filesystem::path daemon_log_path();

// ---- runtime-control setters ----

// Asks for the generator status and ignores any failure (a readiness probe
// at dashboard start-up). Never throws.
void preload_runtime_bindings();
// Stores the automatic-strategy-selection switch.
void set_auto_select_enabled(bool enabled);
// Empties the cache of strategy generators.
void clear_strategy_cache();
// With a non-empty strategy type: stores it as the manual override and passes
// it to set_strategy_override (one deprecation line); then the generator
// status (the retired answer).
Json warm_signal_generator(const std::string& strategy_type = "");

// The retired switches as they stand (tests and the dashboard's diagnostics).
bool auto_select_enabled();
std::optional<std::string> manual_strategy_override();
std::size_t strategy_cache_size();

}  // namespace pelmora::positions::trader_api
