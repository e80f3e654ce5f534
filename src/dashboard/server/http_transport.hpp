#pragma once
// The dashboard's HTTP and WebSocket transport: acceptor, keep-alive
// sessions, the WebSocket upgrade and the timers. This is the only unit that
// includes Beast; routes know only the records of router.hpp.
//
// Every request passes the access policy (when one is given) before its
// route. Inline routes run on the I/O threads; blocking routes on the worker
// pool (503 when its queue is full). Limits: headers 16 KiB (431), bodies
// 1 MiB (413), 64 WebSocket connections (a newcomer past them takes the
// slot of the connection heard from least recently, which is closed; a
// client that sends nothing, not even a pong, for two of its endpoint's idle
// intervals is closed); a connection's read buffer
// holds at most the header limit, the request's body limit and 16 KiB of
// framing, so chunk extensions or trailers that never end are refused (413)
// at that size; a connection that sends nothing for the read time-out is
// closed, and so is one that does not take its answer within it (one sweep
// of the connections every quarter of the time-out, at most a second apart,
// rather than a timer armed per request; a route's own work has no
// transport deadline). A route answer with status 0
// closes its connection unanswered.
//
// Descriptors: the server holds at most max_connections HTTP connections,
// and never more than the open-file limit in force leaves after a reserve
// (a quarter of the limit, at least 64) for the rest of the process. A
// connection accepted past the bound ends the one that has waited longest
// for its request (idle keep-alive and slow senders first), so the kill
// switch and the health check always find a slot; with every connection
// answering, the newcomer is closed unanswered. An accept that fails (the
// process out of descriptors) ends the stalest waiting connection too and
// pauses accepting for a tenth of a second instead of retrying at once; it
// is logged at most once a minute, with the count since the last line.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dashboard/server/router.hpp"
#include "dashboard/server/worker_pool.hpp"

namespace pelmora::dashboard {

class AccessPolicy;

struct ServerOptions {
  int io_threads = 2;
  int worker_threads = kDefaultWorkerThreads;
  std::size_t worker_queue = 256;
  std::size_t max_websockets = 64;
  // HTTP connections held at most (fewer when the open-file limit leaves
  // fewer, see below).
  std::size_t max_connections = 4096;
  std::size_t header_limit = 16 * 1024;
  double read_timeout_s = 30.0;
  // The largest body of a request, decided from its method, path and
  // headers before any of the body is read (a Content-Length past it is
  // refused with 413 at once); unset: 1 MiB for every request.
  std::function<std::size_t(const HttpRequest& head)> body_limit;
  // The answer to a request refused before its route (413, 431); unset:
  // {"detail": text}.
  std::function<HttpResponse(int status, std::string_view text)> refusal;
};

class HttpServer {
 public:
  // `policy` may be null (no access checks: in-process tests, the control
  // server on loopback).
  HttpServer(Router router, std::shared_ptr<const AccessPolicy> policy = nullptr, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens (port 0: any free port). Throws std::runtime_error
  // naming the address when it cannot.
  void listen(const std::string& host, std::uint16_t port);
  std::uint16_t port() const;

  // The routes; mounting is allowed until run() is called.
  Router& router();
  void set_policy(std::shared_ptr<const AccessPolicy> policy);

  // Serves until stop() is called (from any thread) or, with
  // `stop_on_signals`, until SIGINT or SIGTERM arrives; the calling thread is
  // one of the I/O threads. Returns the signal that stopped it, or 0.
  int run(bool stop_on_signals = false);
  void stop();

  // Open WebSocket connections.
  std::size_t websocket_count() const;
  // Blocking routes handed to the pool and not yet answered (queued or running).
  std::size_t blocking_jobs() const;

  // The transport's own state (defined with the transport).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora::dashboard
