#pragma once
// The dashboard's web application: its route table in registration order,
// and its start-up sequence, which runs once before the server accepts its
// first connection:
//   1. advisor deployment (a system message when files were copied or the
//      copy failed);
//   2. the start-up supervisor: damaged-backup clean-up; with
//      GUI_BACKGROUND_AUTOPILOT the training autopilot and the singleton
//      thread `macro-watchdog`; runtime bindings preload; runtime guard
//      warnings; the pipeline daemon's auto-start; the first status refresh;
//      the three cache pre-warms;
//   3. the trading-safety patrol;
//   4. the unified strategy state migration;
//   5. the provider routes under `/api/v2`, mounted ahead of the catch-all.
// The steps that other parts of the dashboard provide are hooks: a hook not
// given is skipped and noted in the start-up trace. Every step catches its
// own failure so that the next one runs.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/named_thread.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

class LiveChannel;

struct StartupHooks {
  // The advisor deployment check (default: the start-up gate's).
  std::function<Json(bool include_deep_scan)> ensure_ea_ready;
  std::function<void()> cleanup_corrupt_backups;
  std::function<void()> kick_training_autopilot;
  base::ThreadBody macro_watchdog;
  std::function<void()> preload_runtime_bindings;
  std::function<void()> emit_runtime_health_warnings;
  std::function<void()> ensure_daemon_running;
  std::function<void()> schedule_status_refresh;
  std::function<void()> prewarm_strategy_marketplace;
  std::function<void()> prewarm_runtime_instances;
  std::function<void()> prewarm_strategy_workbench;
  std::function<void()> start_trading_safety_patrol;
  // The unified strategy state migration (default: the strategy area's).
  std::function<void()> ensure_unified_state;
  // Mounts the provider routes; false when nothing was mounted.
  std::function<bool(Router&)> mount_provider_routes;
};

// The hooks this build provides: the advisor deployment, the runtime guard
// warnings, the pipeline daemon's auto-start (daemon_control.hpp) and the
// unified state migration.
StartupHooks default_startup_hooks();

// GUI_BACKGROUND_AUTOPILOT, trimmed and lower-cased, is "1", "on", "yes" or
// "true".
bool background_autopilot_enabled();

// The routes of the dashboard in registration order, the live channel first,
// then POST /api/start and /api/stop.
Router assemble_dashboard_routes(const std::shared_ptr<LiveChannel>& live);

// The advisor deployment step alone (system messages as described above).
void run_mt5_bridge_autodeploy(const std::function<Json(bool)>& ensure_ea_ready, bool include_deep_scan = false);

// Steps 1 to 5 above, on the calling thread.
void run_startup_sequence(Router& router, const StartupHooks& hooks, bool autopilot);

// The slot of the macro watchdog thread.
inline constexpr const char* kMacroWatchdogSlot = "_MACRO_WATCHDOG_THREAD";

}  // namespace pelmora::dashboard
