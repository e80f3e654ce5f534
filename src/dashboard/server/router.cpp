/*
 * Turns an HTTP request into an answer: the target is split and decoded, a route is found by its
 * compiled pattern, the declared parameters and body are read into typed JSON, and the handler
 * runs on the result. parse_target must come first, since match works on the decoded path and run
 * on the query map. The checking helpers share one error list and keep going after a misfit, so a
 * single 422 can report several; args and json on the request are set only when that list is
 * empty. run also turns lock timeouts and other exceptions into answers.
 */
#include "dashboard/server/router.hpp"

#include <algorithm>
#include <cmath>

#include "base/bounded_json.hpp"
#include "base/stated_bounds.hpp"
#include "base/file_lock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/kept_files.hpp"

namespace pelmora::dashboard {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A percent sign without two hex digits after it is kept as it stands, so malformed input does not
// fail: "a%2Gb+c" becomes "a%2Gb c", and "%41" becomes "A".
std::string url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The parts are views into `path`, which must outlive them. A trailing slash adds a last empty
// part, so "/a/" does not fit the pattern "/a".
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  // The bound is inclusive so that an empty remainder still yields a part: for "/", i is 1 and the
  // size is 1, giving one empty segment, which is also what the pattern "/" compiles to.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// One misfit of a request, in the list form the front end reads.
Json misfit(std::string_view type, Json loc, std::string_view msg, const Json& input) {
  Json e = Json::object();
  e["type"] = type;
  e["loc"] = std::move(loc);
  e["msg"] = msg;
  e["input"] = input;
  return e;
}

HttpResponse unprocessable(Json errors) { return HttpResponse::json(Json{{"detail", std::move(errors)}}, 422); }

}  // namespace

// Blank text matches neither list, so it yields no value rather than false.
std::optional<bool> boolean_from_text(std::string_view text) {
  const std::string t = base::to_lower(base::trim(text));
  for (const char* yes : {"1", "true", "t", "yes", "y", "on"})
    if (t == yes) return true;
  for (const char* no : {"0", "false", "f", "no", "n", "off"})
    if (t == no) return false;
  return std::nullopt;
}

namespace {

// The query parameter's typed value, or the misfit.
std::optional<Json> typed_value(const QueryParam& p, const std::string& text, Json& errors) {
  // A default text takes the same path as a sent value, so with a default that does not parse,
  // each request that leaves the parameter out would be refused.
  switch (p.type) {
    case ParamType::text:
      return Json(text);
    case ParamType::integer:
      if (auto v = base::integer_from_text(text)) return Json(*v);
      errors.push_back(misfit("int_parsing", Json::array({"query", p.name}),
                              "Input should be a valid integer, unable to parse string as an integer", text));
      return std::nullopt;
    case ParamType::number:
      if (auto v = base::finite_number_from_text(text)) return Json(*v);
      errors.push_back(misfit("float_parsing", Json::array({"query", p.name}),
                              "Input should be a valid number, unable to parse string as a number", text));
      return std::nullopt;
    case ParamType::boolean:
      if (auto v = boolean_from_text(text)) return Json(*v);
      errors.push_back(misfit("bool_parsing", Json::array({"query", p.name}),
                              "Input should be a valid boolean, unable to interpret input", text));
      return std::nullopt;
  }
  return std::nullopt;
}

bool is_list_of_objects(const Json& v) {
  // An empty list passes, since all_of holds over no elements.
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_object(); });
}

// The body read against its declared shape; a misfit is added to `errors`.
std::shared_ptr<const Json> read_body(BodyShape shape, const std::string& body, Json& errors) {
  // A null pointer means either no declared body or a misfit; run tells them apart by the error
  // list. An accepted blank body is instead a non-null pointer to JSON null.
  if (shape == BodyShape::none) return nullptr;
  if (base::trim(body).empty()) {
    if (shape == BodyShape::optional_object) return std::make_shared<const Json>(nullptr);
    errors.push_back(misfit("missing", Json::array({"body"}), "Field required", nullptr));
    return nullptr;
  }
  base::BoundedJson parsed = base::parse_bounded_json(body, base::request_json_limits());
  if (!parsed.value) {
    errors.push_back(misfit("json_invalid", Json::array({"body", 0}), "JSON decode error", parsed.error));
    return nullptr;
  }
  const Json& v = *parsed.value;
  // A literal null body fails here even for optional_object: only blank text counts as absent. A
  // list gets through for object_or_list alone.
  const bool fits = v.is_object() || (shape == BodyShape::object_or_list && is_list_of_objects(v));
  if (!fits) {
    errors.push_back(misfit(shape == BodyShape::object_or_list ? "model_type" : "dict_type", Json::array({"body"}),
                            shape == BodyShape::object_or_list ? "Input should be an object or a list of objects"
                                                               : "Input should be a valid dictionary",
                            v));
    return nullptr;
  }
  return std::make_shared<const Json>(std::move(*parsed.value));
}

bool fits_field(FieldType type, const Json& v) {
  switch (type) {
    case FieldType::text:
      return v.is_string();
    case FieldType::number:
      return v.is_number();
    case FieldType::integer:
      // A float with no fraction counts as an integer: 5.0 fits, 5.5 does not. The finite test is
      // needed because infinity equals its own floor.
      return v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()) &&
                                       v.get<double>() == std::floor(v.get<double>()));
    case FieldType::boolean:
      // The numbers 0 and 1 stand in for flags; 2 is refused, and so is 1.0, which is held as a
      // float.
      return v.is_boolean() || (v.is_number_integer() && (v.get<long long>() == 0 || v.get<long long>() == 1));
    case FieldType::object:
      return v.is_object();
    case FieldType::text_list:
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_string(); });
  }
  return false;
}

std::pair<std::string_view, std::string_view> field_misfit_words(FieldType type) {
  switch (type) {
    case FieldType::text: return {"string_type", "Input should be a valid string"};
    case FieldType::number: return {"float_type", "Input should be a valid number"};
    case FieldType::integer: return {"int_type", "Input should be a valid integer"};
    case FieldType::boolean: return {"bool_type", "Input should be a valid boolean"};
    case FieldType::object: return {"dict_type", "Input should be a valid dictionary"};
    case FieldType::text_list: return {"list_type", "Input should be a valid list of strings"};
  }
  return {"value_error", "Invalid value"};
}

// The body checked against its model: misfits added to `errors`; absent
// fields take their defaults, integral numbers and 0/1 flags their type.
Json apply_model(const std::vector<BodyField>& model, Json body, Json& errors) {
  // A misfit does not stop the loop, so one pass reports each bad field. The body must already be
  // an object.
  for (const BodyField& f : model) {
    auto it = body.find(f.name);
    const bool absent = it == body.end();
    // An explicit null counts as absent for a field that is not required. For a required field it
    // goes on to the type check and is refused there as a wrong type, not as missing.
    if (absent || (it->is_null() && !f.required)) {
      if (f.required) {
        errors.push_back(misfit("missing", Json::array({"body", f.name}), "Field required", body));
        continue;
      }
      body[f.name] = f.default_value ? *f.default_value : Json();
      continue;
    }
    if (!fits_field(f.type, *it)) {
      auto [type, msg] = field_misfit_words(f.type);
      errors.push_back(misfit(type, Json::array({"body", f.name}), msg, *it));
      continue;
    }
    // Runs after the type check, so the float has no fraction to lose: 5.0 becomes 5.
    if (f.type == FieldType::integer && it->is_number_float()) *it = static_cast<long long>(it->get<double>());
    // A flag sent as 1 becomes true and 0 becomes false, so handlers can call get<bool>, which
    // throws on a number.
    if (f.type == FieldType::boolean && it->is_number_integer()) *it = it->get<long long>() == 1;
  }
  return body;
}

}  // namespace

BodyField required_field(std::string name, FieldType type) { return BodyField{std::move(name), type, true, nullptr}; }
BodyField optional_field(std::string name, FieldType type) { return BodyField{std::move(name), type, false, nullptr}; }
BodyField defaulted_field(std::string name, FieldType type, const Json& value) {
  return BodyField{std::move(name), type, false, std::make_shared<const Json>(value)};
}

struct Router::Compiled {
  Route route;
  struct Segment {
    std::string text;  // literal, or the parameter's name
    bool param = false;
    bool rest = false;  // {name:path}
  };
  std::vector<Segment> segments;

  // The pattern is split by the same segments_of as the request path, so both sides treat slashes
  // alike: "/api/logs/{log_type}" gives the literals api and logs and the parameter log_type.
  explicit Compiled(Route r) : route(std::move(r)) {
    for (std::string_view s : segments_of(route.pattern)) {
      Segment seg;
      if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        std::string_view inner = s.substr(1, s.size() - 2);
        seg.param = true;
        if (auto colon = inner.find(':'); colon != std::string_view::npos) {
          seg.rest = inner.substr(colon + 1) == "path";
          inner = inner.substr(0, colon);
        }
        seg.text = std::string(inner);
      } else {
        seg.text = std::string(s);
      }
      segments.push_back(std::move(seg));
    }
  }

  // May leave entries in `params` when it returns false, so the caller must pass a fresh map for
  // each route, as match does.
  bool fits_path(const std::vector<std::string_view>& parts, std::map<std::string, std::string>& params) const {
    size_t i = 0;
    for (const auto& seg : segments) {
      // Takes what is left, possibly nothing, and ends the match, so segments after it are not
      // looked at. With "/files/{p:path}", "/files/a/b" sets p to "a/b" and "/files" sets it to an
      // empty text.
      if (seg.rest) {
        std::string rest;
        for (size_t k = i; k < parts.size(); ++k) {
          if (k > i) rest += '/';
          rest += parts[k];
        }
        params[seg.text] = rest;
        return true;
      }
      if (i >= parts.size()) return false;
      if (seg.param) {
        // Without this, "/api/logs/" would reach the "{log_type}" route with an empty name.
        if (parts[i].empty()) return false;
        params[seg.text] = std::string(parts[i]);
      } else if (parts[i] != seg.text) {
        return false;
      }
      ++i;
    }
    return i == parts.size();
  }
};

std::string HttpRequest::header(std::string_view name) const {
  auto it = headers.find(base::to_lower(name));
  return it == headers.end() ? std::string() : it->second;
}

const Json& HttpRequest::arg(std::string_view name) const {
  if (!args) throw std::out_of_range("no parameters read for this request");
  auto it = args->find(std::string(name));
  if (it == args->end()) throw std::out_of_range("undeclared parameter " + std::string(name));
  return *it;
}

HttpResponse HttpResponse::json(const Json& body, int status) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  // The replace handler swaps invalid UTF-8 for the replacement character; with the default one,
  // dump would throw.
  r.body = body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  return r;
}

HttpResponse HttpResponse::json_text(std::string body, int status) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::detail(int status, std::string_view text) {
  return json(Json{{"detail", text}}, status);
}

// Defined here because Compiled is incomplete in the header, and destroying the unique_ptrs in
// routes_ needs the full type.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Each Compiled sits in its own heap block, so the Route pointers that match hands out stay valid
// when routes_ grows.
void Router::add(Route route) { routes_.push_back(std::make_unique<Compiled>(std::move(route))); }

void Router::get(std::string pattern, RouteHandler handler, std::vector<QueryParam> query, RouteRun run) {
  Route r;
  r.method = "GET";
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  r.query = std::move(query);
  r.run = run;
  add(std::move(r));
}

void Router::post(std::string pattern, RouteHandler handler, BodyShape body, RouteRun run) {
  Route r;
  r.method = "POST";
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  r.body = body;
  r.run = run;
  add(std::move(r));
}

void Router::post_model(std::string pattern, RouteHandler handler, std::vector<BodyField> model, RouteRun run) {
  Route r;
  r.method = "POST";
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  r.body = BodyShape::object;
  r.model = std::move(model);
  r.run = run;
  add(std::move(r));
}

void Router::mount(Route route) {
  // Without a catch-all this is end() and the route is appended. Several mounts keep their order:
  // with A and a catch-all registered, mounting plain routes B and then C gives A, B, C,
  // catch-all.
  auto first_catch_all =
      std::find_if(routes_.begin(), routes_.end(), [](const auto& c) { return c->route.catch_all; });
  routes_.insert(first_catch_all, std::make_unique<Compiled>(std::move(route)));
}

std::size_t Router::size() const { return routes_.size(); }

std::vector<std::string> Router::patterns(std::string_view method) const {
  std::vector<std::string> out;
  for (const auto& r : routes_)
    if (r->route.method == method && !r->route.catch_all) out.push_back(r->route.pattern);
  return out;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  const auto parts = segments_of(path);
  bool path_known = false;
  for (const auto& c : routes_) {
    std::map<std::string, std::string> params;
    if (!c->fits_path(parts, params)) continue;
    path_known = true;
    const std::string& rm = c->route.method;
    // The search goes on after a method mismatch, so a GET and a POST route may share one pattern.
    if (rm == method || (rm == "GET" && method == "HEAD")) {
      m.route = &c->route;
      m.path_params = std::move(params);
      return m;
    }
  }
  m.status = path_known ? 405 : 404;
  return m;
}

HttpResponse Router::run(const Match& m, HttpRequest& request) const {
  if (!m.route) return HttpResponse::detail(m.status, m.status == 405 ? "Method Not Allowed" : "Not Found");
  const Route& route = *m.route;
  Json errors = Json::array();
  Json args = Json::object();
  // Path values go in first, so a query parameter declared under the same name replaces one.
  for (const auto& [name, value] : m.path_params) args[name] = value;
  for (const auto& p : route.query) {
    auto given = request.query.find(p.name);
    // The default serves only when the key is absent; "?n=" sends an empty text, which is then
    // parsed as such.
    const std::string& text = given == request.query.end() ? p.default_text : given->second;
    if (auto v = typed_value(p, text, errors)) args[p.name] = std::move(*v);
  }
  auto body = read_body(route.body, request.body, errors);
  if (body && body->is_object() && !route.model.empty())
    body = std::make_shared<const Json>(apply_model(route.model, *body, errors));
  if (!errors.empty()) return unprocessable(std::move(errors));
  request.args = std::make_shared<const Json>(std::move(args));
  request.json = std::move(body);
  // A kept file past its stated bound is not read whole by any route: the
  // answer says which file instead of what the route made without it (or
  // the failure its absence led to).
  const base::StatedBoundReads bounded(core::kept_file_bound);
  auto past_bound = [&bounded] {
    // Named from the storage root (app_config.json, data/execution_state.json).
    const std::filesystem::path& file = bounded.refused();
    std::filesystem::path shown = file.parent_path().filename() / file.filename();
    try {
      const std::filesystem::path rel = file.lexically_relative(core::get_storage_root());
      // An empty result means no relative path exists, and a leading ".." means the file lies
      // outside the root; both keep the fallback name.
      if (!rel.empty() && *rel.begin() != "..") shown = rel;
    } catch (const std::exception&) {
      // No storage root to name it from: its last two names stand.
    }
    return HttpResponse::detail(503, shown.generic_string() + " is past its stated bound of " +
                                         std::to_string(bounded.refused_bound()) + " bytes (it holds " +
                                         std::to_string(bounded.refused_size()) +
                                         "); it was not read, move it aside or shrink it");
  };
  try {
    HttpResponse answer = route.handler(request);
    if (!bounded.refused().empty()) return past_bound();
    return answer;
  } catch (const base::LockTimeout& e) {
    // A lock another process holds past this thread's wait: the request
    // changed nothing and may be sent again.
    base::log_warning("route " + request.method + " " + request.path + " busy: " + e.what());
    return HttpResponse::detail(503, "Busy: " + e.path().filename().string() +
                                         " is held by another process; nothing was changed, try again");
  } catch (const std::exception& e) {
    base::log_error("route " + request.method + " " + request.path + " failed: " + e.what());
    if (!bounded.refused().empty()) return past_bound();
    return HttpResponse::detail(500, "Internal Server Error");
  }
}

HttpResponse Router::dispatch(HttpRequest& request) const { return run(match(request.method, request.path), request); }

void parse_target(HttpRequest& request) {
  std::string_view t = request.target;
  // The target is cut at the first raw question mark before decoding, so an encoded "%3F" stays
  // part of the path.
  auto q = t.find('?');
  request.path = url_decode(t.substr(0, q));
  if (request.path.empty()) request.path = "/";
  request.query.clear();
  if (q == std::string_view::npos) return;
  std::string_view rest = t.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      // Pairs and keys are also cut before decoding: "a=b%26c=d" gives a the value "b&c=d", as
      // only the first equals sign divides. A name without one gets an empty value.
      auto eq = pair.find('=');
      std::string key = url_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
      // emplace keeps the first of repeated keys: "x=1&x=2" leaves x as 1.
      request.query.emplace(std::move(key), std::move(value));
    }
    // Needed because amp + 1 would wrap to 0 at npos, and the loop would never end.
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
}

}  // namespace pelmora::dashboard
