#pragma once
// The control server's request and reply forms: JSON bodies read with the
// bounded reader, replies as JSON text in UTF-8 with non-ASCII kept.

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::control {

using dashboard::HttpRequest;
using dashboard::HttpResponse;

// A request whose body cannot be used (not JSON, not an object): the server
// closes such a request without an answer.
class BadRequestBody : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The body as a JSON object; an empty body is the empty object.
Json read_body_object(const HttpRequest& request);

// {..} as "application/json; charset=utf-8".
HttpResponse json_reply(int status, const Json& body);
// {ok false, reason}.
HttpResponse refusal(int status, std::string_view reason);

// A field as trimmed text (absent or null: empty; other values in their
// message form).
std::string trimmed_field(const Json& body, std::string_view key);

// A status of 0 asks the transport to close the connection unanswered.
inline constexpr int kCloseUnanswered = 0;

}  // namespace pelmora::control
