/*
 * Registers GET /ws/status, the one route here, with the live channel's status handler.
 */
#include "dashboard/routes.hpp"

#include "dashboard/live_channel.hpp"

namespace pelmora::dashboard {

RouteTable build_dashboard_routes() {
  RouteTable t;
  t.add("GET", "/ws/status", ws_status);
  return t;
}

}  // namespace pelmora::dashboard
