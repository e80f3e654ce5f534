#pragma once
// Signed bearer tokens in the JSON Web Token form (HS256): a header, the
// claims and an HMAC-SHA256 signature, each base64url-encoded without
// padding and joined by ".". A token carries its own claims (a role by
// default) and is valid while its signature matches and it has not expired;
// no database is involved.
//
// The signing secret is given at construction or taken from PMR_JWT_SECRET;
// without either there is no manager (TokenConfigError). Verification never
// throws: a malformed, tampered or expired token is absent.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::control::auth {

// No signing secret was given and PMR_JWT_SECRET is unset or empty.
class TokenConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A refused bearer header; what() is "Unauthorized: <detail>".
class BearerRefused : public std::runtime_error {
 public:
  explicit BearerRefused(std::string detail);
  const std::string& detail() const { return detail_; }
  int status() const { return 401; }

 private:
  std::string detail_;
};

inline constexpr long long kDefaultTokenLifetimeS = 86'400;

class JWTManager {
 public:
  // `secret` absent: PMR_JWT_SECRET. `expiry_sec` 0 or less: 24 hours.
  explicit JWTManager(std::optional<std::string> secret = std::nullopt, long long expiry_sec = kDefaultTokenLifetimeS);

  // The payload's keys in order, then `iat` (now, whole seconds), `exp`
  // (`iat` plus the lifetime; `expiry_sec` 0 or less: the manager's) and
  // `iss` "pelmora"; payload keys of those names are overwritten in place.
  std::string create_token(const Json& payload, long long expiry_sec = 0) const;
  // The claims of a valid token; absent otherwise. Valid through the second
  // equal to `exp`.
  std::optional<Json> verify_token(std::string_view token) const;

  long long expiry_sec() const { return expiry_sec_; }

 private:
  std::string sign(std::string_view signing_input) const;
  std::string secret_;
  long long expiry_sec_;
};

// The process-wide manager, made on first use with no arguments (throws
// TokenConfigError while no secret is set; a later call tries again).
JWTManager& get_jwt_manager();
// A token of the process-wide manager with the claims {role, extra...}.
std::string create_access_token(std::string_view role = "user", const Json& extra = Json::object());
std::optional<Json> verify_token(std::string_view token);

// The claims for a request's `Authorization` header (absent: no header).
// Refusals: "Missing Authorization header", "Invalid Authorization format"
// (a scheme other than bearer in any case, or no token), "Invalid or expired
// token"; each is absent when `optional`, else BearerRefused.
std::optional<Json> jwt_required(const std::optional<std::string>& authorization, const JWTManager& manager,
                                 bool optional = false);

// base64url without padding, and its reader (padding added back; absent
// for text that is not base64url).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace pelmora::control::auth
