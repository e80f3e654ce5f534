#pragma once
// The trading runtime's health graded into one of four modes, the
// capabilities each allows, a journal entry for every change of grading, and
// the patrol that keeps the status rebuilt every 6 s so changes are
// journalled while nobody watches. The mode is a display and a journal: the
// dashboard blocks no order with it.
//
//   daemon down                                   BOOTSTRAP_REPAIR
//   daemon, terminal and bridge up                FULL_TRADING
//   a position open and a management signal ok    MANAGE_ONLY
//   anything else                                 SAFE_OBSERVE

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::dashboard {

namespace fs = std::filesystem;

constexpr double kTradingSafetyPatrolIntervalSec = 6.0;  // _TRADING_SAFETY_PATROL_INTERVAL_SEC

struct TradingSafetyInputs {
  bool daemon_running = false;
  bool mt5_online = false;
  bool bridge_ok = false;
  bool position_open = false;
  std::optional<fs::path> terminal_status_file;
  // The daemon's own refusal of every entry for the terminal's data (its
  // latest cycle's code), empty when it refuses none: then the mode is not
  // full trading, whatever the files' ages say.
  std::string daemon_entry_refusal;
};
// The `tradingSafety` block of the live status.
Json _build_trading_safety_payload(const TradingSafetyInputs& in);
Json _trading_permissions_for_mode(std::string_view runtime_mode);
// Journals the block (a `runtime_guard` system message) when its signature
// differs from the last one journalled by this process.
void _record_trading_safety_transition(const Json& trading_safety);

// What the patrol schedules every 6 s: the status build and the
// observability build (the views install them; empty ones are skipped).
struct PatrolHooks {
  std::function<void()> schedule_status_refresh;
  std::function<void()> schedule_observability_refresh;
};
void set_trading_safety_patrol_hooks(PatrolHooks hooks);
// The patrol's rounds: waits `interval_sec` through `wait_stopped` (true
// once the patrol must stop), then schedules both builds, until stopped.
void _trading_safety_patrol_loop(const std::function<bool(double)>& wait_stopped, double interval_sec);
// Starts `gui-trading-safety-patrol` unless it runs; true when started.
// `interval_sec` is the wait between rounds (tests shorten it).
bool _ensure_trading_safety_patrol_thread(double interval_sec = kTradingSafetyPatrolIntervalSec);
// Sets the patrol's stop event (the server's shutdown).
void stop_trading_safety_patrol();

// Test seam: forgets the last journalled signature.
void reset_trading_safety_signature();

}  // namespace pelmora::dashboard
