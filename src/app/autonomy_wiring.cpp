#include "app/autonomy_wiring.hpp"

#include "control/insight_sync.hpp"
#include "control/upload/upload_cycle.hpp"
#include "control/upload/upload_monitor.hpp"
#include "core/learning_store.hpp"
#include "dashboard/status/governance_views.hpp"

namespace pelmora::app {

authoring::AutonomyServices app_autonomy_services() {
  authoring::AutonomyServices s = authoring::autonomy_defaults();
  s.coordinator_payload = [](const std::filesystem::path&, const std::string&, const std::string& source, const Json&) {
    return dashboard::governance_services_in_use().coordinator_payload(source);
  };
  s.learning_cycles = [] { core::get_brain().run_learning_cycles(); };
  s.upload_cycle = [](const std::filesystem::path& root, const std::string& tenant) {
    control::upload::CycleOptions o;
    o.project_root = root;
    o.tenant_id = tenant;
    o.source = "autonomy_loop";
    return control::upload::run_data_upload_cycle(o);
  };
  s.upload_alerts = [] { control::upload::check_and_alert(); };
  s.sync_params = [] { return control::sync_params(); };
  s.risk_alerts = [] { return control::check_risk_alerts(); };
  s.process_alerts = [](const std::vector<Json>& alerts) { control::process_alerts(alerts); };
  return s;
}

void install_autonomy_services() { authoring::install_autonomy_services(app_autonomy_services()); }

}  // namespace pelmora::app
