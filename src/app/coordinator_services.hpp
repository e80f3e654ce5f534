#pragma once
// The evolution coordinator as the training views' collaborator: its payload
// for the application folder and tenant "default", and its operations, with
// the parameter flow's "nothing to act on" turned into the views' not-found
// failure.

#include "dashboard/status/governance_views.hpp"

namespace pelmora::app {

// Fills the coordinator entries of `services` (payload, approve, reject,
// complete review, roll back, promote).
void add_coordinator_services(dashboard::GovernanceServices& services);

}  // namespace pelmora::app
