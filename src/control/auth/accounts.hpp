#pragma once
// User accounts with roles, login sessions and personal API keys, and the
// checks that turn a request's `Authorization` or `X-Api-Key` header into a
// user.
//
// The store is one SQLite database (`data/auth/accounts.db` under the
// control root) with the tables `users`, `api_keys` and `sessions`. Its
// folder is created 0700 and the database with its journal, WAL and
// shared-memory files 0600; a looser folder or file found when the store is
// made is tightened. Every
// call opens its own connection (write-ahead logging, foreign keys on) and
// every value reaches SQL as a bound parameter. Passwords are kept as
// PBKDF2-HMAC-SHA256 (200,000 iterations) with a 16-byte random salt; keys
// and session tokens only as their SHA-256. Secrets are never logged. Times
// are UTC ISO 8601 texts of one formatter (base::fmt_iso_utc), so expiry is a
// comparison of texts. Database errors raise AccountStoreError.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::control::auth {

class AccountStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Roles in their order, and each role's permissions.
const std::vector<std::string>& roles();
Json role_permissions(std::string_view role);  // empty list for an unknown role

inline constexpr int kPasswordIterations = 200'000;
inline constexpr int kSessionDurationHours = 24;

// 64 hex digits of PBKDF2-HMAC-SHA256 over the password's bytes, salted with
// the bytes of the salt's hex text.
std::string hash_password(std::string_view password, std::string_view salt_hex);
bool verify_password(std::string_view password, std::string_view salt_hex, std::string_view stored_hash);

// The account store. One interface, so that several control servers could
// later share another database; this build has the SQLite one.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  virtual void init_db() = 0;

  // {ok true, user} or {ok false, error "EMAIL_EXISTS", message}; a role
  // outside roles() throws std::invalid_argument.
  virtual Json create_user(std::string_view email, std::string_view password, std::string_view role = "viewer",
                           std::string_view display_name = "") = 0;
  // {ok true, user} (the record before this login) or {ok false, error
  // "INVALID_CREDENTIALS"}; inactive users never log in.
  virtual Json authenticate(std::string_view email, std::string_view password) = 0;
  virtual std::optional<Json> get_user(long long id) = 0;
  virtual Json list_users() = 0;  // newest first
  // Inactive user, inactive keys, no sessions.
  virtual bool deactivate_user(long long id) = 0;

  // {ok true, api_key, prefix, name, scopes, expires_at} or {ok false, error
  // "FORBIDDEN"} when a scope is not the owner's; `days` 0 or less: no expiry.
  virtual Json create_api_key(long long user_id, std::string_view name = "", std::string_view scopes = "trade:view",
                              long long days = 365) = 0;
  // The owner's row with the key's `scopes`; absent unless the key starts
  // with "pmr_", is active, unexpired and its owner active.
  virtual std::optional<Json> validate_api_key(std::string_view key) = 0;
  virtual Json list_api_keys(long long user_id) = 0;
  // Deactivates the key only when it is the user's.
  virtual bool revoke_api_key(long long key_id, long long user_id) = 0;

  // {token, expires_at}; the user's expired sessions are removed first.
  virtual Json create_session(long long user_id) = 0;
  virtual std::optional<Json> validate_session(std::string_view token) = 0;
  virtual void destroy_session(std::string_view token) = 0;
};

std::unique_ptr<AccountStore> make_sqlite_account_store(std::filesystem::path db_path);

// The request user {id, email, role, display_name, permissions} (plus
// auth_method "api_key"): a valid session from "Bearer <token>" first, else
// a valid key in `x_api_key`.
std::optional<Json> extract_user(AccountStore& store, std::string_view authorization, std::string_view x_api_key);
bool has_permission(const Json& user, std::string_view permission);

}  // namespace pelmora::control::auth
