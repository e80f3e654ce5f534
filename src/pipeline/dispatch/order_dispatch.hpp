#pragma once
// Order dispatch: the last stage of the decision cycle for one opening
// signal. In a fixed order it sizes the signal, applies the learned
// avoidance rules, deduplicates, throttles and applies the per-strategy,
// pending-dispatch, same-side and total-exposure caps (all kept in the
// runtime open guard, so a restart keeps them), diverts limit and
// confirmation entries into the pending-entry registry, records the open
// request in the position lifecycle, runs the risk manager, the position
// tier and the extreme-market breaker, and hands the order to the order
// layer, whose report goes through the execution side effects.
//
// Each check answers nothing (go on) or a rejection: a reason code of the
// vocabulary's RejectReason with its detail (or a reason the risk manager or
// the position tier named). One place applies a rejection: it turns the
// signal into a HOLD with a `reject_reason`, moves its execution state to
// REJECTED and returns a REJECTED report at once. The order goes to the
// daemon's order path when the context carries one. A
// rejection after the open request was recorded puts the position lifecycle
// back as it was. A risk manager that fails rejects the signal
// ("RISK_MANAGER_ERROR"): no order leaves without its verdict.

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "pipeline/daemon/cycle_records.hpp"
#include "pipeline/dispatch/dispatch_records.hpp"
#include "pipeline/dispatch/dispatch_services.hpp"

namespace pelmora::pipeline {

inline constexpr double kSignalDedupWindowSec = 60.0;
inline constexpr double kSignalDedupKeepSec = 300.0;
inline constexpr double kMinOpenIntervalSec = 120.0;
inline constexpr double kPendingSideMarkSec = 120.0;
inline constexpr int kBreakerBarCount = 300;
inline constexpr std::size_t kBreakerMinBars = 20;

// The outcome of the context's signal, with its execution report. Throws
// std::runtime_error "pipeline state_path is not initialized" without an
// execution-state path.
DispatchOutcome _dispatch_signal(PipelineRunContext& ctx, const DispatchServices& services = default_dispatch_services());

// The open interval: the effective parameter `min_open_interval_sec` over
// the learning store's self-calibrating threshold of that name; 0, empty or
// any failure reads 120.
double _get_min_open_interval_sec();

// Records an opening signal's open request in the position lifecycle
// ("opening", reason "pipeline_dispatch"); the record written, or absent
// (another action, or a failure, which is logged).
std::optional<Json> _sync_request_side_effects(PipelineRunContext& ctx);

}  // namespace pelmora::pipeline
