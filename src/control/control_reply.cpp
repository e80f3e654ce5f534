/*
 * Converts between HTTP messages and JSON for request handlers: bodies and fields on the way in,
 * status replies and refusals on the way out, with both refusal forms built on `json_reply`.
 */
#include "control/control_reply.hpp"

#include "base/bounded_json.hpp"
#include "base/request_policy.hpp"
#include "base/text.hpp"

namespace pelmora::control {

Json read_body_object(const HttpRequest& request) {
  // A body of nothing but white space also counts as empty, so it never reaches the parser, which
  // would reject it.
  if (base::trim(request.body).empty()) return Json::object();
  auto parsed = base::parse_bounded_json(request.body, base::request_json_limits());
  if (!parsed.value) throw BadRequest("INVALID_JSON", "request body is not JSON: " + parsed.error);
  if (!parsed.value->is_object()) throw BadRequest("BODY_NOT_OBJECT", "request body must be a JSON object");
  return std::move(*parsed.value);
}

HttpResponse json_reply(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json; charset=utf-8";
  r.body = base::dump_line(body);
  return r;
}

HttpResponse refusal(int status, std::string_view reason) {
  return json_reply(status, Json{{"ok", false}, {"reason", std::string(reason)}});
}

HttpResponse refusal(int status, std::string_view reason, std::string_view detail) {
  return json_reply(status, Json{{"ok", false}, {"reason", std::string(reason)}, {"detail", std::string(detail)}});
}

// Absent, null and blank values all give the same empty text, so callers need one check for all
// three.
std::string trimmed_field(const Json& body, std::string_view key) {
  const Json* v = base::json_find(body, key);
  if (!v || v->is_null()) return "";
  return base::trim(base::json_text(*v));
}

}  // namespace pelmora::control
