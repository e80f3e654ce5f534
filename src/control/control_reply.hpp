#pragma once
// The control server's request and reply forms: JSON bodies read with the
// engine's request limits (base/request_policy.hpp: 1 MiB, 32 levels),
// replies as JSON text in UTF-8 with non-ASCII kept.
//
// A request the server cannot use (a body that is not JSON or not an object,
// a field or query value of the wrong kind) raises BadRequest; the server
// answers it 400 with its upper-snake `reason` and a `detail` sentence that
// names what was wrong, and goes on with the next request.

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::control {

using dashboard::HttpRequest;
using dashboard::HttpResponse;

class BadRequest : public std::runtime_error {
 public:
  // `reason`: the upper-snake code ("INVALID_JSON"); `detail`: the sentence.
  BadRequest(std::string reason, const std::string& detail)
      : std::runtime_error(detail), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The body as a JSON object; an empty body is the empty object. Raises
// BadRequest "INVALID_JSON" (not JSON, or beyond the limits) or
// "BODY_NOT_OBJECT".
Json read_body_object(const HttpRequest& request);

// {..} as "application/json; charset=utf-8".
HttpResponse json_reply(int status, const Json& body);
// {ok false, reason}.
HttpResponse refusal(int status, std::string_view reason);
// {ok false, reason, detail}: a refusal with the sentence that explains it.
HttpResponse refusal(int status, std::string_view reason, std::string_view detail);

// A field as trimmed text (absent or null: empty; other values in their
// message form).
std::string trimmed_field(const Json& body, std::string_view key);

}  // namespace pelmora::control
