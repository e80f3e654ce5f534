/*
 * Decides whether a request may reach its route, and obtains the secret that peers outside the
 * loopback interface must show. The checks run in a fixed order: Host, CORS preflight, token link,
 * token, then the Origin rules. The first one with an answer ends the check, and an empty optional
 * lets the route run. The CORS headers are worked out separately from the same host rules, and the
 * preflight answer reuses them. A policy keeps the token it was built with, so a later change to
 * the token file does not reach it.
 */
#include "dashboard/server/access_policy.hpp"

#include <stdexcept>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"

namespace pelmora::dashboard {

namespace {

constexpr std::string_view kTokenCookie = "pelmora_token";
constexpr std::size_t kTokenHexChars = 64;

HttpResponse refused(int status, std::string_view detail) { return HttpResponse::detail(status, detail); }

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are ORed together with no early exit, so the time taken does not show where the
  // first mismatch lies: 'a' against 'c' gives 0x61 ^ 0x63 = 2, and diff stays non-zero whatever
  // follows.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string load_or_create_gui_token(const std::filesystem::path& config_dir) {
  if (auto env = base::get_env_nonblank("GUI_TOKEN")) return *env;
  const auto path = config_dir / "gui_token";
  if (auto kept = base::read_text_capped(path, 4096)) {
    // Trimming drops the newline written below; a blank file counts as missing and is replaced.
    std::string t = base::trim(*kept);
    if (!t.empty()) return t;
  }
  std::string token = base::random_hex(kTokenHexChars);
  if (!base::atomic_write_text(path, token + "\n", 0600))
    throw std::runtime_error("cannot write the dashboard token file " + path.string());
  return token;
}

AccessPolicy::AccessPolicy(std::string token, std::string bind_host, std::uint16_t port)
    : token_(std::move(token)), hosts_(bind_host), port_(port) {}

bool AccessPolicy::token_presented(const HttpRequest& request) const {
  std::string auth = base::trim(request.header("authorization"));
  if (base::starts_with_ci(auth, "bearer ") && same_secret(base::trim(auth.substr(7)), token_)) return true;
  if (std::string t = base::trim(request.header("x-pelmora-token")); !t.empty() && same_secret(t, token_))
    return true;
  for (const std::string& part : base::split(request.header("cookie"), ';')) {
    std::string c = base::trim(part);
    // Splits at the first '=', so a value that itself contains '=' stays whole.
    auto eq = c.find('=');
    if (eq != std::string::npos && c.substr(0, eq) == kTokenCookie && same_secret(c.substr(eq + 1), token_))
      return true;
  }
  return false;
}

std::optional<HttpResponse> AccessPolicy::check(const HttpRequest& request, bool websocket) const {
  const std::string host = request.header("host");
  if (!hosts_.host_allowed(host)) return refused(403, base::refusal_text(base::RequestRefusal::host));

  const std::string origin = request.header("origin");
  const bool foreign_origin = !origin.empty() && !hosts_.origin_allowed(origin, host);
  // Browsers send preflights without credentials, so this must come before the token check, or a
  // remote peer's preflight would get 401.
  if (request.method == "OPTIONS" && !origin.empty() && !request.header("access-control-request-method").empty()) {
    if (foreign_origin) return refused(403, base::refusal_text(base::RequestRefusal::origin));
    HttpResponse r;
    r.status = 204;
    r.content_type.clear();
    r.headers = answer_headers(request);
    r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    std::string asked = request.header("access-control-request-headers");
    r.headers.emplace_back("Access-Control-Allow-Headers",
                           asked.empty() ? "Authorization, Content-Type, X-Pelmora-Token" : asked);
    r.headers.emplace_back("Access-Control-Max-Age", "600");
    return r;
  }

  // A wrong token in the link is treated as no token at all.
  if (request.path == "/" && request.query.count("token") && same_secret(request.query.at("token"), token_)) {
    HttpResponse r;
    // 303 makes the browser fetch `/` with GET, which takes the token out of the address shown.
    r.status = 303;
    r.content_type.clear();
    r.headers.emplace_back("Location", "/");
    r.headers.emplace_back("Set-Cookie",
                           std::string(kTokenCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    return r;
  }

  if (!is_loopback_address(request.peer_address) && !token_presented(request))
    return refused(401, "Not authenticated");

  if (auto refusal = hosts_.check(request.method, host, origin, websocket))
    return refused(403, base::refusal_text(*refusal));
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> AccessPolicy::answer_headers(const HttpRequest& request) const {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string origin = request.header("origin");
  if (origin.empty() || !hosts_.origin_allowed(origin, request.header("host"))) return out;
  // Browsers reject `*` together with credentials, so the origin is echoed; Vary then keeps a
  // cache from giving one origin's answer to another.
  out.emplace_back("Access-Control-Allow-Origin", origin);
  out.emplace_back("Access-Control-Allow-Credentials", "true");
  out.emplace_back("Vary", "Origin");
  return out;
}

}  // namespace pelmora::dashboard
