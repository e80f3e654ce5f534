#pragma once
// What the transport's two units share: the server's state and the start of
// a WebSocket session (its own unit, so neither instantiates both protocols).

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include "dashboard/server/http_transport.hpp"
#include "dashboard/server/ws_endpoint.hpp"

namespace pelmora::dashboard {

namespace transport {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

// An HTTP connection as the server's list of them sees it.
class ConnectionSlot {
 public:
  virtual ~ConnectionSlot() = default;
  // Ends the connection unless it is answering a request by then; callable
  // from any thread.
  virtual void evict() = 0;
  // Since when the connection has waited for its client's request (none of
  // it, or part of it, has come); absent while a request is answered.
  virtual std::optional<std::chrono::steady_clock::time_point> waiting_since() const = 0;
  // When the request being read, or the answer being written, runs out of
  // time; absent while the route works on the request.
  virtual std::optional<std::chrono::steady_clock::time_point> deadline() const = 0;
  // Ends the connection if its deadline has passed by then; callable from
  // any thread.
  virtual void expire() = 0;
};

// An open WebSocket connection as the server's list of them sees it.
class WsSlot {
 public:
  virtual ~WsSlot() = default;
  // Ends the connection at once; callable from any thread.
  virtual void evict() = 0;
  // When the client last sent a frame (a pong included), or connected.
  virtual std::chrono::steady_clock::time_point last_heard() const = 0;
};
}  // namespace transport

struct HttpServer::Impl {
  using tcp = transport::tcp;

  Impl(Router r, std::shared_ptr<const AccessPolicy> p, ServerOptions o)
      : router(std::move(r)), policy(std::move(p)), options(o), acceptor(ioc) {}

  void accept();
  // The connections this server holds at most: its option, and what the
  // open-file limit in force leaves after a reserve for the files and
  // sockets of the rest of the process (so the kill switch and the health
  // check always find a descriptor).
  std::size_t connection_bound() const;
  // Ends the connection that has waited longest for its request; false when
  // every connection is answering one.
  bool evict_stalest_connection();
  // An accept that failed (out of descriptors above all): logged at most
  // once an interval with the count since, the stalest waiting connection
  // ended, and accepting paused a moment instead of retried at once.
  void accept_failed(const boost::system::error_code& ec);
  // Ends the connections past their deadline, then waits for the next round.
  void sweep();
  // How often the connections are looked at for their deadline: a quarter
  // of the read time-out, between 10 ms and a second.
  std::chrono::milliseconds sweep_interval() const;
  bool finish_jobs(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + transport::millis(seconds);
    while (active_jobs.load() > 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  Router router;
  std::shared_ptr<const AccessPolicy> policy;
  ServerOptions options;
  transport::asio::io_context ioc;
  tcp::acceptor acceptor;
  std::unique_ptr<WorkerPool> pool;
  std::atomic<int> stopped_by{0};
  // Open HTTP connections (counted from acceptance until their session
  // ends) and the list of them (expired entries swept as new ones come).
  std::atomic<std::size_t> connections{0};
  std::mutex conn_mu;
  std::vector<std::weak_ptr<transport::ConnectionSlot>> conn_slots;
  // Accepting paused after a failure, and the failures not yet logged.
  transport::asio::steady_timer accept_pause{ioc};
  // The round that ends connections past their read or write deadline (one
  // timer for the server rather than one armed per request).
  transport::asio::steady_timer sweep_timer{ioc};
  std::mutex fault_mu;
  std::optional<std::chrono::steady_clock::time_point> fault_logged_at;
  std::size_t faults_unlogged = 0;
  std::atomic<std::size_t> websockets{0};
  // The open WebSocket connections (expired entries are swept as new ones
  // come): when every slot is taken, the one heard from least recently
  // makes room for the newcomer.
  std::mutex ws_mu;
  std::vector<std::weak_ptr<transport::WsSlot>> ws_slots;
  std::atomic<int> active_jobs{0};
};

namespace transport {
// Ends the open WebSocket connection heard from least recently, so that a
// new one can take its slot; false when there is none to end.
bool evict_stalest_websocket(HttpServer::Impl& server);
// Hands the connection to a new WebSocket session that answers `upgrade`.
void start_websocket_session(beast::tcp_stream&& stream, HttpServer::Impl& server, std::shared_ptr<WsEndpoint> endpoint,
                             http::request<http::string_body> upgrade);
}  // namespace transport

}  // namespace pelmora::dashboard
