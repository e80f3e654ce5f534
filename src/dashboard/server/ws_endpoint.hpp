#pragma once
// A WebSocket endpoint as the transport sees it, without the transport.
//
// For every accepted upgrade the transport asks the endpoint to open a
// connection handler, hands it each arriving frame and the lapse of each idle
// interval (a stretch without any frame from the client), and destroys it
// when the connection ends for any reason. All calls for one connection come
// one at a time. The handler speaks through its WsPeer, which is valid for
// the handler's whole life; sends are queued and never block.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pelmora::dashboard {

class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // Queues a text frame; false when the connection is already closing.
  virtual bool send_text(std::string text) = 0;
  // Closes the connection after the queued frames.
  virtual void close() = 0;
  // The same, with the close frame's status code (RFC 6455: 1008 policy
  // violation, 1009 message too big, ...) and a short reason (at most 123
  // bytes are sent). A peer without close frames just closes.
  virtual void close_with_reason(std::uint16_t code, std::string reason) {
    (void)code;
    (void)reason;
    close();
  }
  // A callable that may be kept and called from any thread: it runs the
  // task on this connection's I/O thread while the connection's handler
  // still lives (the task may then use this peer), and drops it after the
  // connection ended. A peer outside the transport runs the task at once.
  using Dispatch = std::function<void(std::function<void()>)>;
  virtual Dispatch dispatcher() {
    return [](std::function<void()> task) { task(); };
  }
};

class WsHandler {
 public:
  virtual ~WsHandler() = default;
  virtual void on_text(std::string_view text) = 0;
  virtual void on_binary() {}
  // The idle interval passed without a frame from the client.
  virtual void on_idle() {}
};

class WsEndpoint {
 public:
  virtual ~WsEndpoint() = default;
  // The handler of a freshly accepted connection.
  virtual std::unique_ptr<WsHandler> open(WsPeer& peer) = 0;
  // Seconds without a client frame before on_idle (0: never).
  virtual double idle_interval_s() const { return 0.0; }
};

}  // namespace pelmora::dashboard
