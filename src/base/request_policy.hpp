#pragma once
// The request policy of the engine's HTTP servers, one code for both. The
// control server applies every rule below; the dashboard applies the Host,
// Origin and limit rules but not the content-type rule: it reads a JSON
// body whatever its declared type, so `curl -d` keeps working, and its
// Origin rule is what stops a foreign page's form or text POST.
//
// - Host: the `Host` header must name a loopback address ("localhost",
//   127.x.x.x, ::1) or the host the server listens on; when that is 0.0.0.0
//   (or ::, or empty), any address of this machine. A page that reached the
//   server through DNS rebinding sends its own name and is refused.
// - Origin: a state-changing request (POST, PUT, PATCH, DELETE) or a
//   WebSocket upgrade carrying an `Origin` that is neither a loopback origin
//   nor the server's own (http://<the Host header>) is refused.
// - Content type (control server): a request body read as JSON must be sent as JSON
//   (`application/json` or `application/<x>+json`, any parameters); a
//   `text/plain` or form POST, the kind a foreign page may send without
//   asking, is refused.
// - Limits: a request body is at most 1 MiB (a route open to callers
//   without a token may set a smaller one, refused with 413 from the
//   headers before the body is read); a JSON body is read with the bounded
//   reader at most 32 levels deep.
//
// The refusals are named by RequestRefusal with one English text each, so
// every server answers them in the same words.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pelmora::base {

struct JsonLimits;  // base/bounded_json.hpp

// Largest request body a server reads.
inline constexpr std::size_t kMaxRequestBodyBytes = std::size_t{1} << 20;
// Deepest nesting of a JSON request body.
inline constexpr int kMaxRequestJsonDepth = 32;

// The bounded reader's limits for a JSON request body.
JsonLimits request_json_limits();

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback_address(std::string_view address);

// The host part of an authority, lower-cased: "[::1]:18790" -> "::1",
// "Example.org:80" -> "example.org".
std::string host_of(std::string_view authority);

// POST, PUT, PATCH and DELETE.
bool is_state_changing_method(std::string_view method);

// `application/json` or `application/<x>+json`, with any parameters.
bool is_json_content_type(std::string_view content_type);

enum class RequestRefusal { host, origin, content_type };

// "Host not allowed", "Origin not allowed",
// "Content-Type must be application/json".
std::string_view refusal_text(RequestRefusal refusal);

class HostOriginPolicy {
 public:
  // `bind_host`: the host the server listens on.
  explicit HostOriginPolicy(std::string_view bind_host);

  bool host_allowed(std::string_view host_header) const;
  // An `Origin` the server trusts: a loopback origin, or its own
  // (http://<the Host header>).
  bool origin_allowed(std::string_view origin, std::string_view host_header) const;

  // The Host and Origin rules for one request; `websocket` marks an
  // upgrade. Absent when the request may go on.
  std::optional<RequestRefusal> check(std::string_view method, std::string_view host_header,
                                      std::string_view origin, bool websocket = false) const;

  // The addresses a Host header may name besides loopback ones (tests).
  const std::set<std::string>& host_names() const { return host_names_; }

 private:
  std::set<std::string> host_names_;
};

// The content-type rule: a request with a body to be read as JSON must say
// so. Absent when it may go on.
std::optional<RequestRefusal> check_json_body(std::string_view body, std::string_view content_type);

}  // namespace pelmora::base
