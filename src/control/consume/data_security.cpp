/*
 * Checks API keys, permissions and request rates, strips identifying fields from events, and keeps
 * and sums up an audit log. AccessControl loads the key list when constructed;
 * SecurityMiddleware::verify_request then passes a request through key, permission and rate checks
 * in that order. Key and permission checks write entries through write_audit, and
 * generate_security_report reads the same log back. Anonymising is separate from access: it
 * replaces ids by salted hashes and drops other personal fields. The two get_ functions hold one
 * shared instance each for the whole process.
 */
#include "control/consume/data_security.hpp"

#include <iostream>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"

namespace pelmora::control::consume {

namespace {

constexpr const char* kHashedPrefix = "sha256:";

// Maps a permission name from the key list to the HTTP methods it grants. A name without a row
// here grants nothing, since check_permission passes over it.
const std::map<std::string, std::vector<std::string>>& permission_table() {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"read", {"GET"}},
      {"write", {"POST", "PUT", "PATCH"}},
      {"delete", {"DELETE"}},
      {"admin", {"GET", "POST", "PUT", "PATCH", "DELETE"}},
      {"data_ingest", {"POST"}},
      {"data_query", {"GET"}},
      {"data_export", {"GET"}},
      {"report_generate", {"GET", "POST"}},
  };
  return table;
}

// anonymize_event drops these fields, except tenant_id and account_id, which it replaces by
// hashes. Names must match exactly, including case.
const char* const kSensitive[] = {"tenant_id", "machine_id", "account_id", "email",
                                  "phone",     "name",       "address",    "credit_card"};

bool is_sensitive(const std::string& key) {
  for (const char* s : kSensitive)
    if (key == s) return true;
  return false;
}

fs::path audit_log_path() { return consumer_logs_dir() / "security_audit.ndjson"; }

// Strict on purpose of the caller's rule: a field name outside the list, or permissions that are
// no array, makes the record absent, and the constructor then loads no keys. Entries in the array
// that are not text are only passed over.
std::optional<ApiKeyInfo> key_record(const std::string& name, const Json& rec) {
  static const char* const fields[] = {"key", "tenant_id", "created_at", "permissions", "rate_limit"};
  if (!rec.is_object()) return std::nullopt;
  for (const auto& [k, v] : rec.items()) {
    if (std::find_if(std::begin(fields), std::end(fields), [&](const char* f) { return k == f; }) == std::end(fields))
      return std::nullopt;
  }
  ApiKeyInfo info;
  // A record without its own "key" field takes the name it is listed under; without a rate_limit
  // it gets 60.
  info.key = base::json_str(rec, "key", name);
  info.tenant_id = base::json_str(rec, "tenant_id");
  info.created_at = base::json_str(rec, "created_at");
  if (const Json* p = base::json_find(rec, "permissions")) {
    if (!p->is_array()) return std::nullopt;
    for (const auto& x : *p)
      if (x.is_string()) info.permissions.push_back(x.get<std::string>());
  }
  info.rate_limit = base::json_int(rec, "rate_limit", 60);
  return info;
}

}  // namespace

std::string sha256_hash(std::string_view data, std::string_view salt) {
  // The salt goes in front of the data; changing the order would change every hash and break the
  // match with those already stored.
  return base::sha256_hex(std::string(salt) + std::string(data));
}

// The base function takes the key first, the reverse of this signature. Both are text, so swapped
// arguments would compile and give a wrong signature.
std::string hmac_sign(std::string_view data, std::string_view key) { return base::hmac_sha256_hex(key, data); }

std::string mask_value(std::string_view value, std::size_t visible_chars) {
  if (value.empty()) return "";
  const std::size_t n = base::utf8_length(value);
  // A value no longer than the visible part is starred whole, so short values are not shown in
  // full: with 4 visible, "abc" gives "***" and "abcdef" gives "abcd**". The check also keeps the
  // subtraction below from wrapping. Lengths count UTF-8 characters, not bytes.
  if (n <= visible_chars) return std::string(n, '*');
  return base::utf8_truncate(value, visible_chars) + std::string(n - visible_chars, '*');
}

std::string mask_email(std::string_view email) {
  const auto at = email.find('@');
  if (at == std::string_view::npos) return mask_value(email);
  const std::string_view local = email.substr(0, at), domain = email.substr(at + 1);
  // A local part of one or two characters becomes a single star; a longer one keeps its first
  // character and gets two stars whatever its length, so "anna" gives "a**". The domain stays
  // readable.
  if (base::utf8_length(local) <= 2) return "*@" + std::string(domain);
  return base::utf8_truncate(local, 1) + "**@" + std::string(domain);
}

// The key is only returned, not stored: AccessControl accepts it once the key list names it,
// either as it is or as "sha256:" with its digest.
std::string generate_api_key(std::string_view prefix) { return std::string(prefix) + "_" + base::random_hex(48); }

void write_audit(const std::string& action, const std::string& resource, const std::string& result, Json details) {
  // The audit log is kept only where the logs folder exists.
  if (!fs::is_directory(consumer_logs_dir())) return;
  const Json entry{{"ts", base::fmt_iso_utc(base::now())},
                   {"user", "api_key"},
                   {"action", action},
                   {"resource", resource},
                   {"result", result},
                   {"ip", ""},
                   {"details", std::move(details)}};
  base::append_journal_text(audit_log_path(), base::dump_line(entry) + "\n");
}

AccessControl::AccessControl() : AccessControl(consumer_root() / "config" / "permissions.json") {}

AccessControl::AccessControl(const fs::path& key_list) {
  const auto read = base::read_bounded_json(key_list);
  // A missing, unreadable or malformed list leaves both key stores empty, so find matches nothing.
  if (!read.value || !read.value->is_object()) return;
  const Json* keys = base::json_find(*read.value, "api_keys");
  if (!keys || !keys->is_object()) return;
  // Entries are gathered in locals and moved to the members only after the whole list has passed,
  // so an early return cannot leave half a list loaded.
  std::map<std::string, ApiKeyInfo, std::less<>> plain;
  std::vector<std::pair<std::string, ApiKeyInfo>> hashed;
  for (const auto& [name, rec] : keys->items()) {
    auto info = key_record(name, rec);
    if (!info) return;  // one bad entry: no keys at all
    if (name.rfind(kHashedPrefix, 0) == 0) {
      // The prefix is cut off and the digest lower-cased, ready for comparison with the one find
      // computes.
      hashed.emplace_back(base::to_lower(name.substr(std::string_view(kHashedPrefix).size())), std::move(*info));
    } else {
      plain.emplace(name, std::move(*info));
    }
  }
  plain_ = std::move(plain);
  hashed_ = std::move(hashed);
}

std::optional<ApiKeyInfo> AccessControl::find(std::string_view key) const {
  std::optional<ApiKeyInfo> found;
  // The loop does not stop at a match, and each comparison takes constant time, so the time spent
  // does not show which entry matched.
  for (const auto& [name, info] : plain_)
    if (base::equal_in_constant_time(name, key)) found = info;
  // Digests are tried only when no plain key matched. They are taken over the key alone, without a
  // salt, so a listed digest must be made the same way.
  if (!found && !hashed_.empty()) {
    const std::string digest = base::sha256_hex(key);
    for (const auto& [hex, info] : hashed_)
      if (base::equal_in_constant_time(hex, digest)) found = info;
  }
  return found;
}

std::optional<ApiKeyInfo> AccessControl::verify_api_key(std::string_view key) const {
  auto info = find(key);
  // Only success is recorded here; check_permission records a key that was not found, with the
  // reason invalid_key.
  if (info)
    write_audit("verify_api_key", "api_key", "SUCCESS", Json{{"key_prefix", base::utf8_truncate(key, 8)}});
  return info;
}

bool AccessControl::check_permission(std::string_view key, std::string_view method, std::string_view path) const {
  const auto info = verify_api_key(key);
  const std::string resource(path);
  if (!info) {
    write_audit("permission_check", resource, "DENIED", Json{{"reason", "invalid_key"}});
    return false;
  }
  // The first permission that grants the method decides and is named in the audit entry. The
  // method must match the table's upper-case spelling. The path only names the resource in the
  // log.
  for (const auto& perm : info->permissions) {
    const auto row = permission_table().find(perm);
    if (row == permission_table().end()) continue;
    if (std::find(row->second.begin(), row->second.end(), method) != row->second.end()) {
      write_audit("permission_check", resource, "SUCCESS", Json{{"perm", perm}});
      return true;
    }
  }
  write_audit("permission_check", resource, "DENIED", Json{{"reason", "no_permission"}});
  return false;
}

// A sliding window per key: times are added in clock order, so the oldest stand in front and
// expired ones are removed from there. With a limit of 3, the first call returns true and 2, the
// third true and 0, and the fourth false and 0.
std::pair<bool, long long> RateLimiter::check_rate_limit(const std::string& key, long long limit) {
  const double now = base::monotonic();
  auto& times = requests_[key];
  while (!times.empty() && times.front() <= now - window_sec_) times.pop_front();
  // A refused request is not recorded, so retrying does not lengthen the wait. A limit of 0 or
  // less refuses every call.
  if (static_cast<long long>(times.size()) >= limit) return {false, 0};
  times.push_back(now);
  return {true, limit - static_cast<long long>(times.size())};
}

Json anonymize_event(const Json& event, const std::optional<std::string>& salt) {
  // Hashes match between events only under the same salt. Without one given, consumer_salt is
  // used, and it throws when no salt can be kept.
  const std::string s = salt ? *salt : consumer_salt();
  Json out = Json::object();
  for (const auto& [key, value] : event.items()) {
    // A blank id is not hashed; it falls through to the last branch and is copied under its own
    // name.
    if ((key == "tenant_id" || key == "account_id") && !base::json_blank(&value)) {
      // The raw id never leaves with its hash.
      out[key + "_hash"] = sha256_hash(base::json_text(value), s).substr(0, 10);
    } else if (is_sensitive(key) && key != "tenant_id" && key != "account_id") {
      continue;
    } else if (key == "ts" && value.is_string() && !value.get_ref<const std::string&>().empty()) {
      const auto t = base::parse_iso(value.get_ref<const std::string&>());
      // Seconds are cut, not rounded: 12:34:56 becomes 12:34:00Z. A time that cannot be parsed is
      // passed on unchanged.
      out[key] = t ? Json(base::fmt_utc(*t, "%Y-%m-%dT%H:%M:00Z")) : value;
    } else {
      out[key] = value;
    }
  }
  return out;
}

std::vector<Json> anonymize_batch(const std::vector<Json>& events) {
  std::vector<Json> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(anonymize_event(e));
  return out;
}

std::pair<bool, std::string> SecurityMiddleware::verify_request(const std::string& key, const std::string& method,
                                                                const std::string& path, long long rate_limit) {
  // The rate check comes last, so requests refused for their key or permission do not use up the
  // allowance. A permitted request leaves three audit entries where the log is kept: the key is
  // verified here and again in check_permission, which then adds its own.
  if (!access_.verify_api_key(key)) return {false, "Invalid API Key"};
  if (!access_.check_permission(key, method, path)) return {false, "Permission denied"};
  if (!limiter_.check_rate_limit(key, rate_limit).first)
    return {false, "Rate limit exceeded (limit: " + std::to_string(rate_limit) + "/min)"};
  return {true, ""};
}

AccessControl& get_access_control() {
  // Built on the first call, which is when the key list is read, and kept until the process ends.
  static AccessControl access;
  return access;
}

SecurityMiddleware& get_security_middleware() {
  static SecurityMiddleware middleware;
  return middleware;
}

bool verify_api_key(std::string_view key) { return get_access_control().verify_api_key(key).has_value(); }

Json sanitize_output(const Json& data) { return get_security_middleware().sanitize_data(data); }

Json generate_security_report(double hours) {
  // Hours become microseconds so that fractions count: 0.5 gives 1,800,000,000.
  const SysTime since = base::now() - std::chrono::microseconds(static_cast<long long>(hours * 3600e6));
  long long total = 0, ok = 0, denied = 0;
  std::vector<Json> denials;
  for (const auto& e : read_event_lines(audit_log_path()).events) {
    const Json* ts = base::json_find(e, "ts");
    const auto t = ts && ts->is_string() ? base::parse_iso(ts->get_ref<const std::string&>()) : std::nullopt;
    // Entries without a readable time are left out of all counts, as are those older than the
    // period. A missing log therefore gives a report of zeros.
    if (!t || *t < since) continue;
    ++total;
    const std::string result = base::json_str(e, "result");
    if (result == "SUCCESS") ++ok;
    if (result == "DENIED") {
      ++denied;
      denials.push_back(e);
    }
  }
  // The log is read in the order it was appended, so dropping from the front keeps the five latest
  // denials.
  if (denials.size() > 5) denials.erase(denials.begin(), denials.end() - 5);
  return Json{{"period_hours", hours},
              {"total_events", total},
              {"successful_access", ok},
              {"denied_access", denied},
              {"deny_rate_pct", total ? base::round_half_even(denied * 100.0 / total, 2) : 0},
              {"recent_denials", denials},
              {"generated_at", base::fmt_iso_utc(base::now())}};
}

int data_security_tool_main(const std::vector<std::string>& args) {
  bool gen = false, report = false;
  std::optional<std::string> sample;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--gen-key") gen = true;
    else if (args[i] == "--security-report") report = true;
    else if (args[i] == "--sanitize" && i + 1 < args.size()) sample = args[++i];
    else {
      std::cerr << "data_security: unknown or incomplete argument " << args[i] << "\n";
      return 2;
    }
  }
  try {
    // Only one action runs: --gen-key wins over --security-report, and that over --sanitize. With
    // none of them nothing is printed and the result is 0.
    if (gen) {
      print_line("Generated API Key: " + generate_api_key());
    } else if (report) {
      print_line(base::dump_pretty(generate_security_report(24)));
    } else if (sample) {
      const auto parsed = base::parse_bounded_json(*sample);
      // anonymize_event walks named fields, so anything but a JSON object is turned away here.
      // That is reported on standard output and still returns 0.
      if (!parsed.value || !parsed.value->is_object()) {
        print_line("Invalid JSON input");
        return 0;
      }
      print_line(base::dump_pretty(anonymize_event(*parsed.value)));
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace pelmora::control::consume
