#pragma once
// Who may use the dashboard, checked on every request before its route.
//
// - Host and Origin: the engine's shared request policy
//   (base/request_policy.hpp) with GUI_HOST as the listen host; a refused
//   Host gets 403 before anything else.
// - Token: a peer that is not on the loopback interface must present the
//   dashboard token as `Authorization: Bearer <token>`, `X-Pelmora-Token:
//   <token>` or the cookie `pelmora_token` (compared in constant time); else
//   401. Opening `/?token=<token>` sets that cookie (HttpOnly,
//   SameSite=Strict) and sends the browser on to `/`.
// - Origin: cross-origin requests are allowed only from the dashboard's own
//   origin and from loopback origins; POST, PUT, PATCH, DELETE and WebSocket
//   upgrades carrying another `Origin` get 403 before their handler, and
//   other requests are answered without CORS headers. A preflight (OPTIONS
//   with Access-Control-Request-Method) from an allowed origin gets 204 with
//   the CORS headers.
//
// The token is GUI_TOKEN when set, else the one kept in `config/gui_token`
// (generated once, mode 0600, replaced atomically). It is never logged.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/request_policy.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

// The dashboard token: GUI_TOKEN (trimmed) when set, else the content of
// `<config dir>/gui_token`, created with a fresh random token (mode 0600,
// atomic) when missing or empty. Throws std::runtime_error when the file
// cannot be written.
std::string load_or_create_gui_token(const std::filesystem::path& config_dir);

using base::is_loopback_address;

// Equal texts, compared in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

class AccessPolicy {
 public:
  // `bind_host` is GUI_HOST; `port` the port served (for the own origin).
  AccessPolicy(std::string token, std::string bind_host, std::uint16_t port);

  // The answer that replaces the route (a refusal, a preflight answer, the
  // redirect that sets the token cookie), or nothing when the route may run.
  // `websocket`
  // marks an upgrade request.
  std::optional<HttpResponse> check(const HttpRequest& request, bool websocket) const;

  // Headers added to every answer to this request (CORS for an allowed
  // origin, the token cookie for `/?token=`).
  std::vector<std::pair<std::string, std::string>> answer_headers(const HttpRequest& request) const;

  // The addresses a Host header may name (tests).
  const std::set<std::string>& host_names() const { return hosts_.host_names(); }
  void set_port(std::uint16_t port) { port_ = port; }

 private:
  bool token_presented(const HttpRequest& request) const;

  std::string token_;
  base::HostOriginPolicy hosts_;
  std::uint16_t port_;
};

}  // namespace pelmora::dashboard
