#pragma once
// The dashboard's route table, in registration order.

#include "dashboard/http_server.hpp"

namespace pelmora::dashboard {

RouteTable build_dashboard_routes();

}  // namespace pelmora::dashboard
