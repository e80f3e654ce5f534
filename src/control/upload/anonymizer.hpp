#pragma once
// Turns a ledger row into the trade record that leaves the machine, and
// audits records for personal data.
//
// A record keeps only: the salted tenant hash, a per-tenant sequence number,
// the time cut to the minute, volume/entry/exit at three significant figures
// (then 3 decimals), pnl at 2 decimals, ten trimmed text fields, confidence
// at 3 decimals and the latency as a whole number. Rounding is to nearest on
// the exact binary value, ties to even. No ticket, tenant id or account data
// ever reaches a record.
//
// Salt: ANON_SALT when set; otherwise a random 32-byte salt made once per
// installation and kept (hex) in `uploads/.anon_salt` (mode 0600), so two
// installations never share one and a tenant hash cannot be looked up in a
// table made with a public salt.
//
// Sequence numbers: `uploads/.tenant_counter.json` maps each raw tenant id
// (it never leaves the machine) to the last number handed out; every record
// consumes one, also one that never leaves. A batch reserves its numbers in
// one write before it numbers its records. A damaged counter restarts at 1.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::control::upload {

class AnonymizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The salt in use (see above). Throws std::runtime_error when no salt file
// can be made or read.
std::string anon_salt();
// A random 32-byte salt (64 hex digits) kept in `path` (mode 0600), made on
// first use: written whole under a temporary name, then linked to its name,
// which fails when another process was first (its salt is then read). The
// folder must exist. Throws std::runtime_error when no salt can be kept.
std::string installation_salt(const std::filesystem::path& path);
// SHA-256 of salt + tenant id: its first 10 lower-case hex digits.
std::string hash_tenant_id(std::string_view tenant_id);
// The tenant's next sequence number, already stored.
long long next_seq_id(std::string_view tenant_id);
// Reserves `count` numbers at once (one write of the counter) and returns
// the first; a batch numbers its records from it.
long long reserve_seq_ids(std::string_view tenant_id, long long count);

// The time cut to the minute: YYYY-MM-DDTHH:MM:00 with +HH:MM when the time
// has a zone; a value that is no time keeps its own text; null or "" -> "".
std::string quantize_ts(const Json& value);
// Three (or `figures`) significant figures; absent for a value that is no
// number. Throws AnonymizeError for an infinite or NaN value.
std::optional<double> sig_fig(const Json& value, int figures = 3);

// Throws AnonymizeError for a pnl that is no number, or a volume, entry or
// exit that is infinite or NaN.
Json anonymize_event(const Json& row, std::string_view tenant_id);
// The same with a sequence number and tenant hash already at hand.
Json anonymize_event(const Json& row, const std::string& tenant_hash, long long seq_id);
std::vector<Json> anonymize_batch(const std::vector<Json>& rows, std::string_view tenant_id);

// Warnings for one record (numbered `index`), in order: prohibited field
// names ("Event {i}: prohibited field '{key}' detected"), then each pattern
// ("Event {i}: '{label}' pattern found in '{key}'"). The account pattern is
// a whole token ACC followed by at least eight letters or digits, one of
// them a digit, so words such as "accumulation" pass.
std::vector<std::string> audit_event_for_pii(const Json& record, std::size_t index);
std::vector<std::string> audit_batch_for_pii(const std::vector<Json>& records);

}  // namespace pelmora::control::upload
