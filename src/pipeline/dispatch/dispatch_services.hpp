#pragma once
// What dispatch, the execution side effects and the pending entries ask of
// other parts of the engine, in one table so tests can replace each service
// and so the services still being built elsewhere are reached through one
// named place each:
//   - resolve_market_context: the cycle's unified market context (the
//     cycle's market-context cache);
//   - detect_falling_knife_risk: the live falling-knife detector of the entry
//     guards;
//   - publish_dispatch_blackboard: the multi-strategy blackboard publication
//     after a report;
//   - hold_diagnostics_summary: the hold diagnostics of an aggregated intent.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "pipeline/daemon/cycle_records.hpp"
#include "risk/position_tier.hpp"

namespace pelmora::pipeline {

struct DispatchServices {
  // (agent context, engine request, market snapshot) -> market context map
  std::function<Json(const Json&, const Json&, const Json&)> resolve_market_context;
  // (context, side) -> {should_reject_open, reason, ...}
  std::function<Json(const PipelineRunContext&, const std::string&)> detect_falling_knife_risk;
  // (context, report)
  std::function<void(const PipelineRunContext&, const Json&)> publish_dispatch_blackboard;
  std::function<Json(const Json& aggregated_intent)> hold_diagnostics_summary;
  // (project root, role, kind, text, de-duplication key, minimum interval in s)
  std::function<void(const std::filesystem::path&, const std::string&, const std::string&, const std::string&,
                     const std::string&, double)>
      mailbox_emit;
  // (signal, risk context) -> the risk manager's decision (a new manager per call)
  std::function<Json(const Json&, const Json&)> evaluate_risk;
  std::function<risk::PositionTierDecision(const risk::PositionTierContext&)> evaluate_position_tier;
  // (count, symbol) -> bars of the breaker, oldest first
  std::function<Json(int, const std::string&)> read_breaker_bars;
  // The trader state handed to the risk manager.
  std::function<Json()> load_trader_state;
  // (signal, mode, symbol, report path, intent id) -> execution report: the
  // order layer of a cycle run without the daemon's order path (the daemon
  // hands every order to the path it built, see PipelineRunContext).
  std::function<Json(Json&, const std::string&, const std::string&, const std::optional<std::filesystem::path>&,
                     const std::string&)>
      dispatch_execution;
  // Point size of a symbol.
  std::function<double(const std::string&)> get_point;
};

// The services of this build.
const DispatchServices& default_dispatch_services();

}  // namespace pelmora::pipeline
