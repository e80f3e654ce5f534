#pragma once
// The runtime page's heavy views.
//
//   GET /api/runtime/observability   ?force_refresh  (8 s cache, see
//                                    dashboard/status/runtime_observability.hpp)
//   GET /api/strategy/runtime/instances  ?force_refresh  (45 s response cache)
//   GET, POST /api/strategy/runtime/evaluate  (see runtime_evaluation.hpp)

#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

// Mounts the routes and connects the observability cache to the live
// status's invalidation.
void mount_runtime_routes(Router& router);

}  // namespace pelmora::dashboard
