#pragma once
// The runtime observability view (GET /api/runtime/observability): one
// picture of the runtime beyond price and position — daemon, terminal and
// bridge health, the macro direction and the decision contract, the market
// interpreter and its freshness, the adaptive profile, live performance, the
// training gate, auto-governance and goal gates, direction quality, macro
// polling, the open guard, the position tier and memory.
//
// Building it reads many files, so one background thread
// (`gui-runtime-observability-refresh`) builds it and requests are answered
// from a cache fresh for 8 s: a fresh value is answered as stored (a copy
// with `gateway.daemonRunning` patched when the daemon's state changed since
// the build), an older one as a copy marked `stale` with `cacheAgeSec`, a
// cold cache with the warming skeleton. A refresh marked for 60 s or more
// counts as stuck: its marks are cleared and a live thread of the name is
// adopted rather than doubled. The lock guards the record only; no build
// ever runs under it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::dashboard {

constexpr double kRuntimeObservabilityCacheTtlSec = 8.0;
constexpr double kRuntimeObservabilityRefreshStuckSec = 60.0;
inline constexpr std::string_view kRuntimeObservabilityRefreshThread = "gui-runtime-observability-refresh";
inline constexpr const char* kGoalRecoveryHint = "月回撤<=10% 且 月自治率>=85% 后自动解除冻结";

// What serving asks of the outside world; empty members use the real ones
// (the full build and the daemon resolution of the live status).
struct ObservabilitySources {
  std::function<Json()> build;
  std::function<bool()> daemon_running;
};
// Installs the sources; returns the previous ones.
ObservabilitySources set_observability_sources(ObservabilitySources sources);

// ---- the payload ----
Json _build_runtime_observability_payload();
Json _runtime_observability_warming_payload();

// ---- section builders (pure; `now` in epoch seconds) ----
Json _build_direction_quality(const Json& runtime_state);
Json _build_macro_poll_status(const Json& runtime_state, double now);
Json _top_bucket_preview(const Json& group, std::size_t limit = 3);
// gateway.decisionContract from the contract, the macro snapshot (its
// `macro` map when non-empty), the interpreter map and the status.
Json _decision_contract_view(const Json& contract, const Json& macro_snapshot, const Json& interpreter,
                             const Json& status);
// The interpreter section; `file_ts` is the override file's time, used when
// the map has no timestamp.
Json _interpreter_view(const Json& interpreter, std::optional<double> file_ts, double now);
Json _training_gate_view(const Json& quality_gate);
Json _auto_governance_view(const Json& governance, const Json& goal_targets, double now);
Json _latest_goal_action(const Json& governance);

// ---- serving ----
Json get_runtime_observability(bool force_refresh = false);
bool _schedule_runtime_observability_refresh();
void _refresh_runtime_observability_cache_worker();
// Empties the cache (the live status's invalidation calls it).
void _invalidate_runtime_observability_cache();
// Waits up to `seconds` for a running refresh to finish (the process's
// stop waits for it: a build still reading while the process exits races
// the libraries' clean-up). True when none runs any more.
bool _wait_runtime_observability_refresh(double seconds);
// Lets the live status's invalidation and the trading-safety patrol reach
// this cache.
void install_runtime_observability_hooks();

// ---- test seams ----
// Stores `payload` as built `age_sec` ago.
void _store_runtime_observability_for_tests(const Json& payload, double age_sec);
// Marks a refresh as started `started_ago_sec` ago (no thread recorded).
void _mark_runtime_observability_refresh_for_tests(double started_ago_sec);
struct ObservabilityCacheProbe {
  bool has_value = false;
  Json value;
  bool refreshing = false;
  double refresh_age_sec = 0.0;  // since the marked start; 0 when none
};
ObservabilityCacheProbe _probe_runtime_observability_cache();
void reset_runtime_observability_for_tests();

}  // namespace pelmora::dashboard
