#pragma once
// One decision cycle of the daemon (`run_once`): it checks the run intent
// against the source and execution mode, applies the tenant's pending
// auto-actions, loads the run context, passes the cycle gates, works each
// open signal through verification, guards and dispatch, and ends by
// emitting exactly one outcome. A gate outcome ends the cycle early; a
// per-signal outcome only contributes its execution report.
//
// Failures: the intent check and any stage failure a stage does not catch
// leave the cycle without an emitted outcome and reach the caller.

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "pipeline/daemon/cycle_records.hpp"
#include "pipeline/daemon/cycle_stages.hpp"

namespace pelmora::pipeline {

class LiveSource;

// The daemon's arguments a cycle runs with.
struct CycleArgs {
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> code_root;
  std::string tenant_id;
  std::string source;
  std::string runtime_intent;
  std::filesystem::path input_path;
  std::filesystem::path output_path;
  std::string execution_mode;
  std::string symbol;
  std::optional<std::filesystem::path> execution_report_path;
  bridge::OrderPath* order_path = nullptr;  // the daemon's, when it has one
  bool enable_incident_autofix = true;
};

// Nothing when the intent allows the source and the mode (compared in lower
// case); otherwise std::runtime_error with the intent's message, e.g.
// "live_trade requires source in [mt5,ea_feed] and execution-mode in [direct,ea_bridge]".
void _validate_runtime_intent(const std::string& source, const std::string& execution_mode,
                              const std::string& runtime_intent);

// One cycle; returns the emitted envelope.
Json run_once(const CycleArgs& args, LiveSource* live_client, const CycleStages& stages = default_cycle_stages());

}  // namespace pelmora::pipeline
