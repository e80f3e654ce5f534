#pragma once
// Security utilities for serving the collected trade data: an access list
// of API keys with permissions per HTTP method, an audit log of access
// decisions, a sliding-window rate limiter, a sanitiser for personal fields,
// a middleware chaining key, permission and rate checks, and a report over
// the audit log.
//
// Key list `config/permissions.json`: {"api_keys": {<key>: {key, tenant_id,
// created_at, permissions, rate_limit}}}. An entry named
// "sha256:<hex of the key>" keeps only the key's SHA-256; it grants what the
// plain entry would and is compared in constant time. A damaged list, or an
// entry with a field outside the record, leaves no keys at all. Keys are
// never logged: the audit log holds at most a key's first 8 characters.
//
// Audit log `logs/security_audit.ndjson` {ts, user, action, resource, result,
// ip, details}, appended only while the logs folder exists.
//
// The sanitiser replaces `tenant_id` and `account_id` by their salted
// 10-digit hashes (`tenant_id_hash`, `account_id_hash`), drops the other
// personal fields, and cuts `ts` to the minute in UTC. The salt: the
// caller's, else ANON_SALT, else the consumer's installation salt.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "control/consume/consumer_files.hpp"

namespace pelmora::control::consume {

std::string sha256_hash(std::string_view data, std::string_view salt = "");
std::string hmac_sign(std::string_view data, std::string_view key);
std::string mask_value(std::string_view value, std::size_t visible_chars = 4);
std::string mask_email(std::string_view email);
std::string generate_api_key(std::string_view prefix = "vrx");

struct ApiKeyInfo {
  std::string key;
  std::string tenant_id;
  std::string created_at;
  std::vector<std::string> permissions;
  long long rate_limit = 60;
};

// One line of the audit log (when the logs folder exists).
void write_audit(const std::string& action, const std::string& resource, const std::string& result, Json details);

class AccessControl {
 public:
  // Reads `config/permissions.json` of the consumer's folder.
  AccessControl();
  explicit AccessControl(const fs::path& key_list);
  std::optional<ApiKeyInfo> verify_api_key(std::string_view key) const;
  bool check_permission(std::string_view key, std::string_view method, std::string_view path) const;
  std::size_t key_count() const { return plain_.size() + hashed_.size(); }

 private:
  std::optional<ApiKeyInfo> find(std::string_view key) const;
  std::map<std::string, ApiKeyInfo, std::less<>> plain_;
  std::vector<std::pair<std::string, ApiKeyInfo>> hashed_;  // SHA-256 hex, record
};

class RateLimiter {
 public:
  explicit RateLimiter(double window_sec = 60.0) : window_sec_(window_sec) {}
  // (allowed, remaining)
  std::pair<bool, long long> check_rate_limit(const std::string& key, long long limit);
  void reset(const std::string& key) { requests_.erase(key); }

 private:
  double window_sec_;
  std::map<std::string, std::deque<double>> requests_;
};

// The sanitised copy of an event; `salt` absent: the default salt.
Json anonymize_event(const Json& event, const std::optional<std::string>& salt = std::nullopt);
std::vector<Json> anonymize_batch(const std::vector<Json>& events);

class SecurityMiddleware {
 public:
  SecurityMiddleware() = default;
  explicit SecurityMiddleware(AccessControl access) : access_(std::move(access)) {}
  // (true, "") or (false, why): "Invalid API Key", "Permission denied",
  // "Rate limit exceeded (limit: <n>/min)".
  std::pair<bool, std::string> verify_request(const std::string& key, const std::string& method,
                                              const std::string& path, long long rate_limit = 60);
  Json sanitize_data(const Json& data) const { return anonymize_event(data); }

 private:
  AccessControl access_;
  RateLimiter limiter_;
};

AccessControl& get_access_control();
SecurityMiddleware& get_security_middleware();
bool verify_api_key(std::string_view key);
Json sanitize_output(const Json& data);

Json generate_security_report(double hours = 24);

// `data_security` tool: --gen-key, --security-report, --sanitize <json>.
int data_security_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::control::consume
