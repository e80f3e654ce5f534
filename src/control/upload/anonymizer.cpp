/*
 * Reduces ledger rows to a few rounded, trimmed fields for upload and checks records for personal
 * data. anonymize_batch hashes the tenant once, reserves a run of sequence numbers, then passes
 * each row to the three-argument anonymize_event, which copies fields by name, so a new ledger
 * field stays out until it is listed there. The hash depends on the salt from anon_salt, the
 * numbers on a counter file guarded by g_counter_mu. The audit functions share none of this and
 * only read records.
 */
#include "control/upload/anonymizer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <cmath>
#include <mutex>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "control/upload/event_capture.hpp"
#include "control/upload/upload_files.hpp"

namespace pelmora::control::upload {

namespace {

constexpr std::size_t kSaltBytes = 32;

// Held over the whole read, add and write of the counter file, so two threads of this process
// cannot be given the same number.
std::mutex g_counter_mu;

}  // namespace

std::string installation_salt(const fs::path& path) {
  if (auto text = base::read_text(path); text && base::trim(*text).size() == 2 * kSaltBytes) return base::trim(*text);
  const std::string salt = base::random_hex(2 * kSaltBytes);
  const fs::path tmp = path.parent_path() / (".anon_salt." + base::random_hex(8) + ".tmp");
  if (!base::write_text(tmp, salt, 0600)) throw std::runtime_error("cannot write the anonymisation salt");
  ::chmod(tmp.c_str(), 0600);
  std::error_code ec;
  // A hard link fails when the name exists, so a salt already in place is not overwritten; the
  // error is ignored because the read below settles which salt counts. A damaged file in place is
  // not replaced either: the read finds the wrong length and the function throws.
  fs::create_hard_link(tmp, path, ec);
  fs::remove(tmp);
  const auto stored = base::read_text(path);
  if (!stored || base::trim(*stored).size() != 2 * kSaltBytes)
    throw std::runtime_error("cannot read the anonymisation salt " + path.string());
  return base::trim(*stored);
}

namespace {

const std::vector<std::string>& pii_fields() {
  static const std::vector<std::string> fields = {"name",       "email",      "phone",      "account",    "user_id",
                                                  "account_id", "ip_address", "machine_id", "mac_address"};
  return fields;
}

struct PiiPattern {
  const char* label;
  boost::regex expr;
};

const std::vector<PiiPattern>& pii_patterns() {
  // Compiled once, on first use. The lookbehind in the account pattern needs boost::regex, as the
  // default grammar of std::regex has none.
  static const std::vector<PiiPattern> patterns = {
      {"account_id",
       boost::regex(R"((?<![0-9A-Za-z])ACC(?=[0-9A-Z]*[0-9])[0-9A-Z]{8,}(?![0-9A-Za-z]))", boost::regex::icase)},
      {"mac_address", boost::regex(R"(([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2})", boost::regex::icase)},
      {"email", boost::regex(R"([a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9.\-]+)", boost::regex::icase)},
  };
  return patterns;
}

std::string two_digits(int n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

const char* const kTextFields[] = {"side",   "symbol",      "regime",    "order_type", "action",
                                   "status", "decision_id", "intent_id", "signal_id",  "close_reason"};

}  // namespace

std::string anon_salt() {
  if (auto salt = base::get_env("ANON_SALT"); salt && !salt->empty()) return *salt;
  return installation_salt(salt_path());
}

std::string hash_tenant_id(std::string_view tenant_id) {
  return base::sha256_hex(anon_salt() + std::string(tenant_id)).substr(0, 10);
}

long long next_seq_id(std::string_view tenant_id) { return reserve_seq_ids(tenant_id, 1); }

long long reserve_seq_ids(std::string_view tenant_id, long long count) {
  std::lock_guard lock(g_counter_mu);
  const fs::path path = tenant_counter_path();
  Json counters = base::read_json(path).value_or(Json::object());
  if (!counters.is_object()) counters = Json::object();
  const std::string key(tenant_id);
  // With 7 stored and a count of 5, numbers 8 to 12 are reserved: 8 is returned and 12 stored. A
  // count of 0 or less still uses up one number.
  const long long next = base::json_int(counters, key, 0) + 1;
  counters[key] = next + std::max(0LL, count - 1);
  // A failed write is let go: numbering goes on from memory of this call.
  if (!base::atomic_write_json(path, counters, 2)) base::log_warning_once("[upload] cannot write the tenant counter");
  return next;
}

std::string quantize_ts(const Json& value) {
  if (value.is_null()) return "";
  const auto t = parse_ledger_time(value);
  if (!t) return base::json_text(value);
  const int offset = t->offset_minutes.value_or(0);
  // The instant is moved by its offset so that local wall time is printed, not UTC: 08:15:42 UTC
  // with offset 120 gives 10:15:00+02:00. A time without a zone is not shifted and gets no suffix.
  const base::SysTime wall = t->instant + std::chrono::minutes(offset);
  std::string out = base::fmt_utc(wall, "%Y-%m-%dT%H:%M:00");
  if (t->offset_minutes) {
    // Split without the sign, since division would make both parts negative: -330 gives 5 and 30,
    // hence -05:30.
    const int a = std::abs(offset);
    out += (offset < 0 ? "-" : "+") + two_digits(a / 60) + ":" + two_digits(a % 60);
  }
  return out;
}

std::optional<double> sig_fig(const Json& value, int figures) {
  if (value.is_null()) return std::nullopt;
  const auto x = base::json_to_number(value);
  if (!x) return std::nullopt;
  if (!std::isfinite(*x)) throw AnonymizeError("cannot round a non-finite number");
  // Zero has no logarithm, so it must leave before log10.
  if (*x == 0.0) return 0.0;
  const int e = static_cast<int>(std::floor(std::log10(std::fabs(*x))));
  // e is the power of ten of the first digit: 1.2345 has e 0 and keeps 2 decimals (1.23), 0.012345
  // has e -2 and keeps 4 (0.0123). From 1 up the decimals stop at 0, so whole digits stay: 12345
  // is not cut to 12300.
  const int decimals = std::fabs(*x) >= 1.0 ? std::max(0, figures - 1 - e) : figures - 1 - e;
  return base::round_half_even(*x, decimals);
}

Json anonymize_event(const Json& row, std::string_view tenant_id) {
  const std::string hash = hash_tenant_id(tenant_id);
  // The number is taken before the row is checked, so a row that throws has still used it.
  return anonymize_event(row, hash, next_seq_id(tenant_id));
}

Json anonymize_event(const Json& row, const std::string& tenant_hash, long long seq_id) {
  Json out = Json::object();
  out["tenant_id_hash"] = tenant_hash;
  out["seq_id"] = seq_id;
  const Json* time_value = row_time_value(row);
  out["ts"] = time_value ? quantize_ts(*time_value) : std::string();
  for (const char* key : {"volume", "entry", "exit"}) {
    const Json* v = base::json_find(row, key);
    if (!v) continue;
    // The second rounding cuts small values further: 0.012345 becomes 0.0123, then 0.012. Null and
    // non-numeric values leave the field out, whereas a non-numeric pnl throws.
    if (const auto rounded = sig_fig(*v)) out[key] = base::round_half_even(*rounded, 3);
  }
  if (const Json* pnl = base::json_find_set(row, "pnl")) {
    const auto x = base::json_to_number(*pnl);
    if (!x) throw AnonymizeError("pnl is not a number: " + base::py_repr(*pnl));
    out["pnl"] = base::round_half_even(*x, 2);
  }
  for (const char* key : kTextFields) {
    const Json* v = base::json_find_set(row, key);
    if (!v) continue;
    const std::string text = base::trim(base::json_text(*v));
    if (!text.empty()) out[key] = text;
  }
  if (const Json* c = base::json_find_set(row, "confidence")) {
    const auto x = base::json_to_number(*c);
    if (x && std::isfinite(*x)) out["confidence"] = base::round_half_even(*x, 3);
  }
  if (const Json* l = base::json_find_set(row, "execution_latency_ms")) {
    const auto x = base::json_to_number(*l);
    if (x && std::isfinite(*x)) {
      if (const auto whole = base::whole_part(base::round_half_even(*x, 0))) out["execution_latency_ms"] = *whole;
    }
  }
  return out;
}

std::vector<Json> anonymize_batch(const std::vector<Json>& rows, std::string_view tenant_id) {
  std::vector<Json> out;
  if (rows.empty()) return out;
  out.reserve(rows.size());
  const std::string hash = hash_tenant_id(tenant_id);
  // The rows get consecutive numbers in their order. One row that throws ends the whole batch, and
  // the reserved numbers stay used.
  long long seq = reserve_seq_ids(tenant_id, static_cast<long long>(rows.size()));
  for (const auto& row : rows) out.push_back(anonymize_event(row, hash, seq++));
  return out;
}

std::vector<std::string> audit_event_for_pii(const Json& record, std::size_t index) {
  std::vector<std::string> warnings;
  if (!record.is_object()) return warnings;
  const std::string prefix = "Event " + std::to_string(index) + ": ";
  for (auto it = record.begin(); it != record.end(); ++it) {
    const std::string lower = base::to_lower(it.key());
    for (const auto& field : pii_fields())
      if (lower == field) warnings.push_back(prefix + "prohibited field '" + it.key() + "' detected");
  }
  for (const auto& pattern : pii_patterns()) {
    // Patterns form the outer loop, so warnings come grouped by pattern; a value gives at most one
    // warning per pattern, however often it matches.
    for (auto it = record.begin(); it != record.end(); ++it) {
      if (!it.value().is_string()) continue;
      if (boost::regex_search(it.value().get_ref<const std::string&>(), pattern.expr))
        warnings.push_back(prefix + "'" + pattern.label + "' pattern found in '" + it.key() + "'");
    }
  }
  return warnings;
}

std::vector<std::string> audit_batch_for_pii(const std::vector<Json>& records) {
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto w = audit_event_for_pii(records[i], i);
    warnings.insert(warnings.end(), w.begin(), w.end());
  }
  return warnings;
}

}  // namespace pelmora::control::upload
