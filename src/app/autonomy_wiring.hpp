#pragma once
// The autonomy cycle's collaborators from the areas above authoring: the
// evolution coordinator, and the data server's trade upload, alert check,
// parameter sync and risk alerts.

#include "authoring/autonomy_cycle.hpp"

namespace pelmora::app {

authoring::AutonomyServices app_autonomy_services();
// Installs them for the autonomy tool and the briefing layer.
void install_autonomy_services();

}  // namespace pelmora::app
