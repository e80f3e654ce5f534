#include "dashboard/server/runtime_routes.hpp"

#include "dashboard/status/runtime_observability.hpp"
#include "dashboard/status/runtime_operations.hpp"

namespace pelmora::dashboard {

void mount_runtime_routes(Router& router) {
  install_runtime_observability_hooks();
  router.get(
      "/api/runtime/observability",
      [](const HttpRequest& r) {
        return HttpResponse::json(get_runtime_observability(r.arg("force_refresh").get<bool>()));
      },
      {QueryParam{"force_refresh", ParamType::boolean, "false"}}, RouteRun::blocking);
  router.get(
      "/api/strategy/runtime/instances",
      [](const HttpRequest& r) { return HttpResponse::json(list_runtime_instances(r.arg("force_refresh").get<bool>())); },
      {QueryParam{"force_refresh", ParamType::boolean, "false"}}, RouteRun::blocking);
}

}  // namespace pelmora::dashboard
