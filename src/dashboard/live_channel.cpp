#include "dashboard/live_channel.hpp"

#include "base/json.hpp"

namespace pelmora::dashboard {

std::size_t live_connection_count() {
  // No WebSocket endpoint is served in this build, so nothing registers.
  return 0;
}

HttpResponse ws_status(const HttpRequest&) {
  Json body = Json::object();
  body["connections"] = live_connection_count();
  body["endpoint"] = "/ws/live";
  return HttpResponse::json(body);
}

}  // namespace pelmora::dashboard
