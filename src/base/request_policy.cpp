/*
 * Decides whether an HTTP request may go on, judging its Host, Origin, method and body type. A
 * HostOriginPolicy fixes its accepted host names once, when built; check then tests Host before
 * Origin, so a request failing both gets the Host refusal. Both tests reduce their input through
 * host_of, whose bare lower-case result is what the loopback test and the name set compare.
 * check_json_body uses no policy state and is called separately.
 */
#include "base/request_policy.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/bounded_json.hpp"
#include "base/text.hpp"

namespace pelmora::base {

namespace {

// The addresses of this machine's interfaces, as text.
std::set<std::string> machine_addresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  // On failure the set stays empty, leaving loopback names and the bind host itself.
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
    out.insert(to_lower(text));
  }
  freeifaddrs(list);
  return out;
}

bool is_loopback_name(const std::string& host) { return host == "localhost" || is_loopback_address(host); }

}  // namespace

JsonLimits request_json_limits() {
  JsonLimits limits;
  limits.max_bytes = kMaxRequestBodyBytes;
  limits.max_depth = kMaxRequestJsonDepth;
  return limits;
}

bool is_loopback_address(std::string_view address) {
  std::string a = to_lower(trim(address));
  if (a.rfind("::ffff:", 0) == 0) a = a.substr(7);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string host_of(std::string_view authority) {
  std::string a = to_lower(trim(authority));
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    return close == std::string::npos ? a : a.substr(1, close - 1);
  }
  // A single colon splits host from port; a bare IPv6 address has at least two and stays whole.
  if (std::count(a.begin(), a.end(), ':') == 1) a = a.substr(0, a.find(':'));
  return a;
}

bool is_state_changing_method(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

bool is_json_content_type(std::string_view content_type) {
  std::string t = to_lower(trim(content_type.substr(0, content_type.find(';'))));
  if (t == "application/json") return true;
  return t.starts_with("application/") && t.ends_with("+json");
}

std::string_view refusal_text(RequestRefusal refusal) {
  switch (refusal) {
    case RequestRefusal::host: return "Host not allowed";
    case RequestRefusal::origin: return "Origin not allowed";
    case RequestRefusal::content_type: return "Content-Type must be application/json";
  }
  return "Request not allowed";
}

HostOriginPolicy::HostOriginPolicy(std::string_view bind_host) {
  const std::string bind = to_lower(trim(bind_host));
  // Interface addresses are read only here, so one gained later is unknown to this policy.
  if (bind == "0.0.0.0" || bind == "::" || bind.empty()) host_names_ = machine_addresses();
  if (!bind.empty()) host_names_.insert(host_of(bind));
}

bool HostOriginPolicy::host_allowed(std::string_view host_header) const {
  const std::string host = host_of(host_header);
  if (host.empty()) return false;
  return is_loopback_name(host) || host_names_.count(host) > 0;
}

bool HostOriginPolicy::origin_allowed(std::string_view origin, std::string_view host_header) const {
  const std::string o = to_lower(trim(origin));
  auto scheme_end = o.find("://");
  // The opaque origin "null" has no scheme separator and is refused here.
  if (scheme_end == std::string::npos) return false;
  const std::string scheme = o.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return false;
  const std::string authority = o.substr(scheme_end + 3);
  if (authority.find('/') != std::string::npos) return false;
  // Any port and either scheme will do for loopback; the server's own origin below must match the
  // Host header, port included.
  if (is_loopback_name(host_of(authority))) return true;
  // The server's own origin: the page was served by this very address.
  return scheme == "http" && authority == to_lower(trim(host_header));
}

std::optional<RequestRefusal> HostOriginPolicy::check(std::string_view method, std::string_view host_header,
                                                      std::string_view origin, bool websocket) const {
  if (!host_allowed(host_header)) return RequestRefusal::host;
  const bool foreign = !origin.empty() && !origin_allowed(origin, host_header);
  // A foreign Origin on a plain GET passes; a request without an Origin never counts as foreign.
  if (foreign && (websocket || is_state_changing_method(method))) return RequestRefusal::origin;
  return std::nullopt;
}

std::optional<RequestRefusal> check_json_body(std::string_view body, std::string_view content_type) {
  // A blank body holds nothing to read as JSON, so its declared type does not matter.
  if (trim(body).empty() || is_json_content_type(content_type)) return std::nullopt;
  return RequestRefusal::content_type;
}

}  // namespace pelmora::base
