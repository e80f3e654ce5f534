/*
 * Binds the autonomy cycle's service slots to the evolution, learning, upload and control code, so
 * that authoring reaches these areas through callbacks. The set starts from the defaults and is
 * then installed for authoring, while the briefing layer receives a runner that starts the same
 * cycle. Nothing runs at wiring time; each callback does its work when the cycle calls it.
 */
#include "app/autonomy_wiring.hpp"

#include "control/insight_sync.hpp"
#include "control/upload/upload_cycle.hpp"
#include "control/upload/upload_monitor.hpp"
#include "core/learning_store.hpp"
#include "evolution/briefing/briefing.hpp"
#include "evolution/briefing/weekly_review.hpp"
#include "evolution/evolution_coordinator.hpp"

namespace pelmora::app {

authoring::AutonomyServices app_autonomy_services() {
  authoring::AutonomyServices s = authoring::autonomy_defaults();
  s.coordinator_payload = [](const std::filesystem::path& root, const std::string& tenant, const std::string& source,
                             const Json& external_inputs) {
    // An empty root means "no folder given" and goes on as nullopt, not as an empty path.
    return evolution::build_evolution_coordinator_payload(
        root.empty() ? std::nullopt : std::optional<std::filesystem::path>(root), tenant, source, external_inputs);
  };
  s.refresh_goal_reports = [] { return evolution::briefing::refresh_goal_progress_reports(); };
  s.learning_cycles = [] { core::get_brain().run_learning_cycles(); };
  s.upload_cycle = [](const std::filesystem::path& root, const std::string& tenant) {
    control::upload::CycleOptions o;
    o.project_root = root;
    o.tenant_id = tenant;
    // Labels uploads started from here as the loop's own.
    o.source = "autonomy_loop";
    return control::upload::run_data_upload_cycle(o);
  };
  s.upload_alerts = [] { control::upload::check_and_alert(); };
  s.sync_params = [] { return control::sync_params(); };
  s.risk_alerts = [] { return control::check_risk_alerts(); };
  s.process_alerts = [](const std::vector<Json>& alerts) { control::process_alerts(alerts); };
  return s;
}

void install_autonomy_services() {
  authoring::install_autonomy_services(app_autonomy_services());
  // The briefing tool's `autonomy_cycle` action runs the same cycle.
  evolution::briefing::install_autonomy_cycle_runner([](const std::string& tenant, const std::string& source) {
    // The services are looked up on each run, so a set installed later is the one used.
    return authoring::run_autonomy_loop_cycle(authoring::autonomy_services_in_use(), {}, tenant, source);
  });
}

}  // namespace pelmora::app
