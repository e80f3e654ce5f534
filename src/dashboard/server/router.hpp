#pragma once
// The dashboard's routes, apart from the transport that speaks HTTP.
//
// A route is a method, a path pattern and a plain function from a request
// record to a response record. Patterns hold literal segments, `{name}` (one
// segment) and `{name:path}` (the rest of the path, slashes included).
// Requests are matched in registration order: the first route whose pattern
// and method both fit serves; a path that fits only with another method gets
// 405, else 404. Routes mounted after assembly go before the catch-all
// routes (those registered with `catch_all`).
//
// Each route declares its query parameters (text, integer, number or
// boolean, each with a default) and its body shape; a request that does not
// fit gets 422 before the handler runs, and an exception escaping the handler
// gets 500. Bodies are read with the bounded JSON reader; numbers in query
// texts through the one number reader. Answers are compact JSON with
// non-ASCII text kept and whole-number doubles keeping their `.0`.

#include "base/json_fwd.hpp"
#include "base/request_policy.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::dashboard {

using JsonValue = Json;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: "/ws/status?x=1"
  std::string path;    // without the query, decoded: "/ws/status"
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string peer_address;  // the client's address ("127.0.0.1", "::1"); empty in-process

  // Filled by the router before the handler runs: path parameters (texts)
  // and the declared query parameters, typed, with their defaults; and the
  // body read as JSON (null for a route without a body or an absent
  // optional body).
  std::shared_ptr<const JsonValue> args;
  std::shared_ptr<const JsonValue> json;

  // The header's value, empty when absent (any case of the name).
  std::string header(std::string_view name) const;
  // A declared parameter (throws std::out_of_range for an undeclared one).
  const JsonValue& arg(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // A compact JSON body (non-ASCII kept), as the front end reads it.
  static HttpResponse json(const JsonValue& body, int status = 200);
  // A body already written in that form.
  static HttpResponse json_text(std::string body, int status = 200);
  // {"detail": text} with the status.
  static HttpResponse detail(int status, std::string_view text);
};

enum class ParamType { text, integer, number, boolean };

struct QueryParam {
  std::string name;
  ParamType type = ParamType::text;
  std::string default_text;  // the default, written as a query value would be
};

enum class BodyShape {
  none,             // the body is not read
  optional_object,  // an empty body is accepted (json null), else an object
  object,           // a JSON object
  object_or_list,   // a JSON object, or a list of objects
};

// A declared body model: the fields of a JSON object body, each with its
// type and, when not required, its default (null for an optional field).
// The router refuses a body whose required field is missing or whose field
// has the wrong type with 422 (one misfit per field, `loc` ["body", name]);
// the handler sees the body with every absent field set to its default.
// Keys the model does not name pass through unchanged.
enum class FieldType { text, number, integer, boolean, object, text_list };
struct BodyField {
  std::string name;
  FieldType type = FieldType::text;
  bool required = false;
  std::shared_ptr<const JsonValue> default_value;  // null pointer: JSON null
};
// Shorthands for a model's fields.
BodyField required_field(std::string name, FieldType type);
BodyField optional_field(std::string name, FieldType type);  // default null
BodyField defaulted_field(std::string name, FieldType type, const JsonValue& value);

// Where a route runs: on the I/O threads (answers from memory) or on the
// worker pool (it reads files, waits or works for long).
enum class RouteRun { inline_io, blocking };

using RouteHandler = std::function<HttpResponse(const HttpRequest&)>;

// A WebSocket route's endpoint: the transport accepts the upgrade and hands
// the connection to it (see ws_endpoint.hpp).
class WsEndpoint;

struct Route {
  std::string method;   // "GET", "POST", ... or "WEBSOCKET"
  std::string pattern;  // "/api/logs/{log_type}"
  RouteHandler handler;
  std::vector<QueryParam> query;
  BodyShape body = BodyShape::none;
  std::vector<BodyField> model;  // checked when the body is an object
  RouteRun run = RouteRun::inline_io;
  // For an inline route: the requests that still go to the worker pool
  // (a cached view answers inline unless the request asks for a build).
  std::function<bool(const HttpRequest&)> blocking_when;
  std::shared_ptr<WsEndpoint> websocket;
  bool catch_all = false;
};

// A query parameter's boolean: 1, true, t, yes, y, on or their opposites,
// any case, trimmed; absent for anything else.
std::optional<bool> boolean_from_text(std::string_view text);

// Largest request body the dashboard reads (the engine's shared limit).
inline constexpr std::size_t kMaxBodyBytes = base::kMaxRequestBodyBytes;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Appends a route (assembly order).
  void add(Route route);
  // Shorthands for plain routes.
  void get(std::string pattern, RouteHandler handler, std::vector<QueryParam> query = {},
           RouteRun run = RouteRun::inline_io);
  void post(std::string pattern, RouteHandler handler, BodyShape body = BodyShape::none,
            RouteRun run = RouteRun::inline_io);
  // A POST route whose object body follows a model (run on the worker pool).
  void post_model(std::string pattern, RouteHandler handler, std::vector<BodyField> model,
                  RouteRun run = RouteRun::blocking);
  // Adds a route after assembly: ahead of the first catch-all route.
  void mount(Route route);

  struct Match {
    const Route* route = nullptr;          // null: no route serves
    int status = 200;                      // 404 or 405 when none serves
    std::map<std::string, std::string> path_params;
  };
  // The route for a method and path ("HEAD" is served by "GET" routes).
  Match match(std::string_view method, std::string_view path) const;

  // Checks the request against the route's declarations and runs its
  // handler: 422 for a misfit, 500 for an escaping error.
  HttpResponse run(const Match& match, HttpRequest& request) const;
  // match + run; 404/405 as {"detail": ...}.
  HttpResponse dispatch(HttpRequest& request) const;

  std::size_t size() const;
  // The patterns of the routes of a method, in assembly order, catch-all
  // routes left out.
  std::vector<std::string> patterns(std::string_view method) const;

 private:
  struct Compiled;
  std::vector<std::unique_ptr<Compiled>> routes_;
};

// Splits "path?a=1&b=x%20y" into the request's path and decoded query.
void parse_target(HttpRequest& request);

}  // namespace pelmora::dashboard
