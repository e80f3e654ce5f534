/*
 * Builds and checks HMAC-signed bearer tokens. create_token() joins the encoded header and claims
 * and appends the output of sign(); verify_token() runs sign() again over the received text and
 * reads the claims only when the signatures agree. The free functions go through one lazily made
 * manager guarded by a mutex, while jwt_required() takes its manager from the caller and adds the
 * parsing of the header.
 */
#include "control/auth/token_manager.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/gzip.hpp"
#include "base/text.hpp"

namespace pelmora::control::auth {

namespace {

// The header every token carries, written the way the claims are.
const std::string& header_part() {
  static const std::string part = base64url_encode(base::dump_line(Json{{"alg", "HS256"}, {"typ", "JWT"}}, true));
  return part;
}

std::mutex g_manager_mu;
std::unique_ptr<JWTManager> g_manager;

}  // namespace

BearerRefused::BearerRefused(std::string detail) : std::runtime_error("Unauthorized: " + detail), detail_(detail) {}

// Plain base64 with the padding cut and two characters swapped: a 32-byte signature is 44
// characters with one "=", so 43 remain.
std::string base64url_encode(std::string_view bytes) {
  std::string s = base::base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

// "+" and "/" are refused because they belong to the plain alphabet; otherwise two spellings of
// the same bytes would be accepted.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      return std::nullopt;
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return base::base64_decode(s);
}

JWTManager::JWTManager(std::optional<std::string> secret, long long expiry_sec)
    : expiry_sec_(expiry_sec > 0 ? expiry_sec : kDefaultTokenLifetimeS) {
  // An empty secret counts as none given, so the environment is consulted for it too.
  if (secret && !secret->empty()) {
    secret_ = *secret;
  } else {
    secret_ = base::get_env("PMR_JWT_SECRET").value_or("");
  }
  if (secret_.empty()) throw TokenConfigError("no token secret: pass one or set PMR_JWT_SECRET");
}

std::string JWTManager::sign(std::string_view signing_input) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &len);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string JWTManager::create_token(const Json& payload, long long expiry_sec) const {
  Json claims = payload.is_object() ? payload : Json::object();
  const long long iat = base::now_epoch_s();
  // Written after the payload is copied, so a caller cannot set these three claims. With `iat`
  // 1000 and both lifetimes left at their defaults, `exp` is 87400.
  claims["iat"] = iat;
  claims["exp"] = iat + (expiry_sec > 0 ? expiry_sec : expiry_sec_);
  claims["iss"] = "pelmora";
  const std::string input = header_part() + "." + base64url_encode(base::dump_line(claims, true));
  return input + "." + sign(input);
}

std::optional<Json> JWTManager::verify_token(std::string_view token) const {
  const std::vector<std::string> parts = base::split(token, '.');
  if (parts.size() != 3) return std::nullopt;
  // The signature covers the first two parts exactly as received. Decoding and parsing come after
  // the comparison, so unsigned text never reaches the JSON parser.
  const std::string expected = sign(parts[0] + "." + parts[1]);
  if (!base::equal_in_constant_time(expected, parts[2])) return std::nullopt;
  const auto text = base64url_decode(parts[1]);
  if (!text) return std::nullopt;
  auto claims = base::parse_json(*text);
  if (!claims || !claims->is_object()) return std::nullopt;
  // A missing, null or zero `exp` means no expiry check.
  if (const Json* exp = base::json_find(*claims, "exp")) {
    if (!exp->is_null()) {
      if (!exp->is_number()) return std::nullopt;  // an expiry that cannot be compared is not valid
      const double when = exp->get<double>();
      if (when != 0.0 && static_cast<double>(base::now_epoch_s()) > when) return std::nullopt;
    }
  }
  return claims;
}

JWTManager& get_jwt_manager() {
  std::lock_guard lk(g_manager_mu);
  // If the constructor throws, g_manager stays empty, which is what lets a later call try again.
  // Once made, the manager is not replaced, so the returned reference outlives the lock.
  if (!g_manager) g_manager = std::make_unique<JWTManager>();
  return *g_manager;
}

// The extra claims are copied over the first one, so a "role" in `extra` replaces the argument.
std::string create_access_token(std::string_view role, const Json& extra) {
  Json claims{{"role", std::string(role)}};
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) claims[k] = v;
  return get_jwt_manager().create_token(claims);
}

std::optional<Json> verify_token(std::string_view token) { return get_jwt_manager().verify_token(token); }

std::optional<Json> jwt_required(const std::optional<std::string>& authorization, const JWTManager& manager,
                                 bool optional) {
  auto refuse = [&](const char* detail) -> std::optional<Json> {
    if (optional) return std::nullopt;
    throw BearerRefused(detail);
  };
  if (!authorization) return refuse("Missing Authorization header");
  const std::string& header = *authorization;
  const auto blank = header.find(' ');
  // Without a blank the whole header is the scheme and the token is empty, so "Bearer" alone is
  // refused as a format error.
  const std::string scheme = header.substr(0, blank);
  const std::string token = blank == std::string::npos ? "" : base::trim(header.substr(blank + 1));
  if (base::to_lower(scheme) != "bearer" || token.empty()) return refuse("Invalid Authorization format");
  auto claims = manager.verify_token(token);
  if (!claims) return refuse("Invalid or expired token");
  return claims;
}

}  // namespace pelmora::control::auth
