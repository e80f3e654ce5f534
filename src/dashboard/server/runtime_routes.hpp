#pragma once
// The runtime page's heavy views.
//
//   GET /api/runtime/observability   ?force_refresh  (8 s cache, see
//                                    dashboard/status/runtime_observability.hpp)
//   GET /api/strategy/runtime/instances  ?force_refresh  (45 s response cache)
//   GET, POST /api/strategy/runtime/evaluate  (see runtime_evaluation.hpp)

#include <memory>

#include "dashboard/server/frontend.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

// Mounts the routes and connects the observability cache to the live
// status's invalidation.
void mount_runtime_routes(Router& router);
// Tells the health center what the server offers: whether the live channel
// is mounted, the page bundle's entry asset and version, and whether any
// provider key is configured (read at each build).
void install_runtime_health_facts(std::shared_ptr<const FrontendSetup> frontend, bool live_channel);

}  // namespace pelmora::dashboard
