#pragma once
// What the transport's two units share: the server's state and the start of
// a WebSocket session (its own unit, so neither instantiates both protocols).

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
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
}  // namespace transport

struct HttpServer::Impl {
  using tcp = transport::tcp;

  Impl(Router r, std::shared_ptr<const AccessPolicy> p, ServerOptions o)
      : router(std::move(r)), policy(std::move(p)), options(o), acceptor(ioc) {}

  void accept();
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
  std::atomic<std::size_t> websockets{0};
  std::atomic<int> active_jobs{0};
};

namespace transport {
// Hands the connection to a new WebSocket session that answers `upgrade`.
void start_websocket_session(beast::tcp_stream&& stream, HttpServer::Impl& server, std::shared_ptr<WsEndpoint> endpoint,
                             http::request<http::string_body> upgrade);
}  // namespace transport

}  // namespace pelmora::dashboard
