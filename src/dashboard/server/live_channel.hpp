#pragma once
// The live WebSocket channel `/ws/live` and its status route `/ws/status`.
//
// The channel keeps each connection alive and answers client pings; it
// pushes no trading events. Per connection: a "connected" message with the
// number of open connections (this one included), then for each text frame:
// text that is not JSON is ignored; a message past the channel's limits
// (kLiveMessageLimits: its size, nesting depth, keys in one object, values)
// ends the connection with a close frame that names the breach (1009 for
// the size, 1008 for the others), so no message holds the I/O thread for
// more than a moment; an object whose `subscribe` is a list is
// accepted without an answer; an object whose `type` is "ping" gets one
// "pong"; any other object is ignored; valid JSON that is not an object ends
// the connection. After each idle interval without a frame from the client
// (30 s by default) the server sends a "ping" message and a protocol ping;
// a client that sends nothing within two idle intervals, not even the pong
// a browser answers a protocol ping with, is closed (it neither reads nor
// answers), and when every slot is taken a new client takes the slot of the
// one heard from least recently.
// Binary frames are ignored. Every message carries `ts`, epoch seconds with
// fraction. A connection is registered from its acceptance until it ends.

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "base/bounded_json.hpp"
#include "dashboard/server/router.hpp"
#include "dashboard/server/ws_endpoint.hpp"

namespace pelmora::dashboard {

inline constexpr double kLiveIdleIntervalS = 30.0;

// What one client message may hold: the front end sends a ping or a short
// subscription list, so these leave wide room while keeping the linear parse
// of the largest admitted message well under a millisecond.
inline constexpr base::JsonLimits kLiveMessageLimits{
    .max_bytes = 64 * 1024,
    .max_depth = 32,
    .max_object_keys = 1'000,
    .max_string_bytes = 16 * 1024,
    .max_values = 10'000,
};

class LiveChannel : public WsEndpoint {
 public:
  explicit LiveChannel(double idle_interval_s = kLiveIdleIntervalS) : idle_interval_s_(idle_interval_s) {}

  std::unique_ptr<WsHandler> open(WsPeer& peer) override;
  double idle_interval_s() const override { return idle_interval_s_; }

  // Connections registered now.
  std::size_t connection_count() const;

  // GET /ws/status: {"connections": <registered>, "endpoint": "/ws/live"}.
  HttpResponse status(const HttpRequest& request) const;

  // Registers `/ws/live` and `/ws/status` on the router, this order.
  static void mount(Router& router, std::shared_ptr<LiveChannel> channel);

 private:
  friend class LiveConnection;
  void connect(const void* connection);
  void disconnect(const void* connection);

  double idle_interval_s_;
  mutable std::mutex mu_;
  std::set<const void*> connections_;
};

}  // namespace pelmora::dashboard
