#pragma once
// The dashboard's live WebSocket channel (`/ws/live`) and its status route.

#include <cstddef>

#include "dashboard/http_server.hpp"

namespace pelmora::dashboard {

// Connections currently registered on `/ws/live`.
std::size_t live_connection_count();

// GET /ws/status: {"connections": <registered connections>, "endpoint": "/ws/live"}.
HttpResponse ws_status(const HttpRequest& request);

}  // namespace pelmora::dashboard
