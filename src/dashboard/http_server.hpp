#pragma once
// The dashboard's HTTP shell. Routes are plain functions from a small request
// record to a response record, kept in a table; the server that speaks HTTP
// (the only user of Beast) lives in http_server.cpp.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::dashboard {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: "/ws/status?x=1"
  std::string path;    // without the query: "/ws/status"
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, empty when absent (any case of the name).
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // A compact JSON body (non-ASCII kept), as the front end reads it.
  static HttpResponse json(const nlohmann::ordered_json& body, int status = 200);
};

using RouteHandler = std::function<HttpResponse(const HttpRequest&)>;

class RouteTable {
 public:
  void add(std::string method, std::string path, RouteHandler handler);
  // The route's answer; {"detail": "Not Found"} (404) for an unknown path,
  // {"detail": "Method Not Allowed"} (405) for a known path with another
  // method, {"detail": "Internal Server Error"} (500) when the route throws.
  HttpResponse dispatch(const HttpRequest& request) const;
  std::size_t size() const { return routes_.size(); }

 private:
  struct Route {
    std::string method;
    std::string path;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

// Splits "path?a=1&b=x%20y" into the request's path and decoded query.
void parse_target(HttpRequest& request);

class HttpServer {
 public:
  explicit HttpServer(RouteTable routes);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens (port 0: any free port). Throws std::runtime_error
  // naming the address when it cannot.
  void listen(const std::string& host, std::uint16_t port);
  std::uint16_t port() const;

  // Serves on the calling thread until stop() is called (from any thread) or,
  // with `stop_on_signals`, until SIGINT or SIGTERM arrives. Returns the
  // signal that stopped it, or 0.
  int run(bool stop_on_signals = false);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora::dashboard
