#pragma once
// The autonomy cycle: one pass of the closed loop goal gates -> governance ->
// evidence -> coordinator decision -> self-improvement -> data exchange.
//
// The goal gates (their `all_passed`; absent counts as failed) open the
// outward steps: code evolution (when the coordinator's next action is
// CONTINUE_COLLECT_EVIDENCE or FORCE_BASELINE_GUARD), demand-driven
// innovation (when the evidence is SIGNIFICANT_UNDERPERFORM or
// MIXED_PERFORMANCE and the gaps signal demand), one trade upload cycle with
// its alert check, and the parameter and risk-alert sync with the data server
// (at most once per 300 s in a process). The learning rings run every time.
//
// Writes `logs/autonomy_loop_latest.json` (replaced atomically) and one line
// of `logs/autonomy_loop_history.ndjson` in the storage root's logs folder,
// the ledger event "autonomy_loop_notice" in `logs/chat_tuning_audit.ndjson`
// under the root, and the "autonomy_loop" section of the tenant's system
// state. Failures of the goal record, the coordinator, code evolution or
// those writes reach the caller (nothing is written then); the others are
// absorbed as the payload shows.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::authoring {

// What the cycle calls. The defaults (autonomy_defaults()) reach this area's
// own steps and the evolution area; the application installs the rest (the
// coordinator, the learning rings, the data server's upload and sync). An
// empty member is a step that is not available: its result is absent.
struct AutonomyServices {
  std::function<Json(const std::filesystem::path& root, const std::string& tenant)> goal_targets;
  std::function<Json(const std::filesystem::path& root, const std::string& tenant, const std::string& source)>
      governance_cycle;
  std::function<Json(const std::filesystem::path& root, const std::string& tenant, int days)> evidence_report;
  std::function<Json()> refresh_goal_reports;
  std::function<Json()> runtime_rules;
  // The coordinator payload, given {goal_gates, evolution_verdict}.
  std::function<Json(const std::filesystem::path& root, const std::string& tenant, const std::string& source,
                     const Json& external_inputs)>
      coordinator_payload;
  std::function<Json(const std::string& tenant, const std::string& source, const Json& evidence, const Json& verdict)>
      code_evolution;
  std::function<void()> learning_cycles;
  // Gap analysis, then an innovation when it signals demand.
  std::function<void()> innovation;
  std::function<Json(const std::filesystem::path& root, const std::string& tenant)> upload_cycle;
  std::function<void()> upload_alerts;
  std::function<Json()> sync_params;
  std::function<std::vector<Json>()> risk_alerts;
  std::function<void(const std::vector<Json>&)> process_alerts;
};

AutonomyServices autonomy_defaults();
// Installs the services the tool and the briefing layer use (absent: the
// defaults).
void install_autonomy_services(std::optional<AutonomyServices> services);
AutonomyServices autonomy_services_in_use();

inline constexpr double kAutonomySyncIntervalSec = 300.0;

// The autonomy payload, after writing it. An empty root is the application
// folder; an empty tenant is "default".
Json run_autonomy_loop_cycle(const AutonomyServices& services, std::filesystem::path root = {},
                             std::string tenant_id = "default", const std::string& source = "scheduler");
// Forgets this process's last sync time (tests).
void forget_autonomy_sync_time();

// The tool `autonomy_loop`: one cycle for tenant "default", source "manual";
// prints the payload.
int autonomy_loop_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::authoring
