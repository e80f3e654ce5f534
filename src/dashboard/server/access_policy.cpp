#include "dashboard/server/access_policy.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <stdexcept>

#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"

namespace pelmora::dashboard {

namespace {

constexpr std::string_view kTokenCookie = "pelmora_token";
constexpr std::size_t kTokenHexChars = 64;

bool unsafe_method(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

// "[::1]:18790" -> "::1", "Example.org:80" -> "example.org".
std::string host_of(std::string_view authority) {
  std::string a = base::to_lower(base::trim(authority));
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    return close == std::string::npos ? a : a.substr(1, close - 1);
  }
  if (std::count(a.begin(), a.end(), ':') == 1) a = a.substr(0, a.find(':'));
  return a;
}

// The addresses of this machine's interfaces, as text.
std::set<std::string> machine_addresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.insert(base::to_lower(text));
  }
  freeifaddrs(list);
  return out;
}

bool is_loopback_name(const std::string& host) { return host == "localhost" || is_loopback_address(host); }

HttpResponse refused(int status, std::string_view detail) { return HttpResponse::detail(status, detail); }

}  // namespace

bool is_loopback_address(std::string_view address) {
  std::string a = base::to_lower(base::trim(address));
  if (a.rfind("::ffff:", 0) == 0) a = a.substr(7);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string load_or_create_gui_token(const std::filesystem::path& config_dir) {
  if (auto env = base::get_env_nonblank("GUI_TOKEN")) return *env;
  const auto path = config_dir / "gui_token";
  if (auto kept = base::read_text_capped(path, 4096)) {
    std::string t = base::trim(*kept);
    if (!t.empty()) return t;
  }
  std::string token = base::random_hex(kTokenHexChars);
  if (!base::atomic_write_text(path, token + "\n", 0600))
    throw std::runtime_error("cannot write the dashboard token file " + path.string());
  return token;
}

AccessPolicy::AccessPolicy(std::string token, std::string bind_host, std::uint16_t port)
    : token_(std::move(token)), bind_host_(base::to_lower(base::trim(bind_host))), port_(port) {
  if (bind_host_ == "0.0.0.0" || bind_host_ == "::" || bind_host_.empty()) host_names_ = machine_addresses();
  if (!bind_host_.empty()) host_names_.insert(host_of(bind_host_));
}

bool AccessPolicy::host_allowed(const std::string& host_header) const {
  const std::string host = host_of(host_header);
  if (host.empty()) return false;
  return is_loopback_name(host) || host_names_.count(host) > 0;
}

bool AccessPolicy::origin_allowed(const std::string& origin, const std::string& host_header) const {
  const std::string o = base::to_lower(base::trim(origin));
  auto scheme_end = o.find("://");
  if (scheme_end == std::string::npos) return false;
  const std::string scheme = o.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return false;
  const std::string authority = o.substr(scheme_end + 3);
  if (authority.find('/') != std::string::npos) return false;
  if (is_loopback_name(host_of(authority))) return true;
  // The dashboard's own origin: the page was served by this very address.
  return scheme == "http" && authority == base::to_lower(base::trim(host_header));
}

bool AccessPolicy::token_presented(const HttpRequest& request) const {
  std::string auth = base::trim(request.header("authorization"));
  if (base::starts_with_ci(auth, "bearer ") && same_secret(base::trim(auth.substr(7)), token_)) return true;
  if (std::string t = base::trim(request.header("x-pelmora-token")); !t.empty() && same_secret(t, token_))
    return true;
  for (const std::string& part : base::split(request.header("cookie"), ';')) {
    std::string c = base::trim(part);
    auto eq = c.find('=');
    if (eq != std::string::npos && c.substr(0, eq) == kTokenCookie && same_secret(c.substr(eq + 1), token_))
      return true;
  }
  return false;
}

std::optional<HttpResponse> AccessPolicy::check(const HttpRequest& request, bool websocket) const {
  const std::string host = request.header("host");
  if (!host_allowed(host)) return refused(403, "Host not allowed");

  const std::string origin = request.header("origin");
  const bool foreign_origin = !origin.empty() && !origin_allowed(origin, host);
  if (request.method == "OPTIONS" && !origin.empty() && !request.header("access-control-request-method").empty()) {
    if (foreign_origin) return refused(403, "Origin not allowed");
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
    r.status = 303;
    r.content_type.clear();
    r.headers.emplace_back("Location", "/");
    r.headers.emplace_back("Set-Cookie",
                           std::string(kTokenCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    return r;
  }

  if (!is_loopback_address(request.peer_address) && !token_presented(request))
    return refused(401, "Not authenticated");

  if (foreign_origin && (websocket || unsafe_method(request.method))) return refused(403, "Origin not allowed");
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> AccessPolicy::answer_headers(const HttpRequest& request) const {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string origin = request.header("origin");
  if (origin.empty() || !origin_allowed(origin, request.header("host"))) return out;
  out.emplace_back("Access-Control-Allow-Origin", origin);
  out.emplace_back("Access-Control-Allow-Credentials", "true");
  out.emplace_back("Vary", "Origin");
  return out;
}

}  // namespace pelmora::dashboard
