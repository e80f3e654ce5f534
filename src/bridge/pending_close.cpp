#include "bridge/pending_close.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/data_layer.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

namespace {

fs::path pending_close_path() { return core::agent_state_path().parent_path() / "pending_close.json"; }

fs::path pending_close_lock_path() { return base::companion_lock_path(pending_close_path()); }

// Claims are taken on the daemon's tick: the lock is held for one bounded
// read and one write, so a wait past kPendingCloseLockWaitSeconds means a
// holder that is stuck.
constexpr base::LockOptions kClaimLock{.blocking = false, .timeout = kPendingCloseLockWaitSeconds};

// The claims as the file holds them. Read on the tick and by the control
// server, so within kPendingCloseFileBytes and only from a regular file; a
// file refused or damaged counts as no claim and says why once.
Json read_claims() {
  const auto read = base::read_bounded_json(pending_close_path(), {.max_bytes = kPendingCloseFileBytes});
  if (read.value && read.value->is_object()) return *read.value;
  if (read.fault != base::JsonFault::missing)
    base::log_warning_once("[positions] pending close claims not read: " + read.error);
  return Json::object();
}

std::optional<PendingClose> live_entry(long long ticket, const Json* entry) {
  if (!entry || !entry->is_object()) return std::nullopt;
  PendingClose c;
  c.ticket = ticket;
  c.signal_id = base::json_str(*entry, "signal_id");
  c.origin = base::json_str(*entry, "origin");
  const Json* ts = base::json_find(*entry, "ts");
  c.ts = ts && ts->is_number() && std::isfinite(ts->get<double>()) ? ts->get<double>() : 0.0;
  // A claim from the future (a clock stepped back) holds until its age is
  // plain again; one past its time no longer holds.
  const double age = base::now_epoch() - c.ts;
  if (age > kPendingCloseSeconds || age < -kPendingCloseSeconds) return std::nullopt;
  return c;
}

std::optional<PendingClose> live_claim(const Json& claims, long long ticket) {
  return live_entry(ticket, base::json_find(claims, std::to_string(ticket)));
}

}  // namespace

std::optional<PendingClose> claim_close(long long ticket, const std::string& signal_id, const std::string& origin) {
  if (ticket <= 0) return std::nullopt;
  try {
    fs::create_directories(pending_close_path().parent_path());
    base::FileLock lock(pending_close_lock_path(), kClaimLock);
    Json claims = read_claims();
    if (auto held = live_claim(claims, ticket)) return held;
    // Claims past their time go with the next write.
    Json kept = Json::object();
    for (const auto& [key, value] : claims.items()) {
      const long long t = std::atoll(key.c_str());
      if (t > 0 && live_entry(t, &value)) kept[key] = value;
    }
    kept[std::to_string(ticket)] = Json{{"signal_id", signal_id}, {"origin", origin}, {"ts", base::now_epoch()}};
    if (!base::atomic_write_json(pending_close_path(), kept))
      base::log_warning_once("[positions] pending close not recorded for ticket " + std::to_string(ticket));
  } catch (const std::exception& e) {
    // The close goes ahead unclaimed: a position must never stay open
    // because its claim could not be written.
    base::log_warning_once(std::string("[positions] pending close claim failed: ") + e.what());
  }
  return std::nullopt;
}

std::optional<PendingClose> pending_close(long long ticket) {
  if (ticket <= 0) return std::nullopt;
  return live_claim(read_claims(), ticket);
}

namespace {
// The trader-state mirror is a small map; a larger one is not read here.
constexpr std::size_t kAgentStateBytes = 1 << 20;

// A ticket field read as a whole number; 0 for anything else.
long long ticket_field(const Json& obj, std::string_view key) {
  const Json* held = base::json_find(obj, key);
  if (!held) return 0;
  if (held->is_number_integer()) return held->get<long long>();
  if (held->is_number_float()) return base::whole_part(held->get<double>()).value_or(0);
  if (held->is_string()) return base::integer_from_text(base::trim(held->get<std::string>())).value_or(0);
  return 0;
}
}  // namespace

long long close_claim_ticket(long long ticket) {
  if (ticket > 0) return ticket;
  const auto state = base::read_bounded_json(core::agent_state_path(), {.max_bytes = kAgentStateBytes});
  if (!state.value || !state.value->is_object()) return 0;
  return ticket_field(*state.value, "position_ticket");
}

long long close_claim_ticket(const Json& signal) { return close_claim_ticket(ticket_field(signal, "ticket")); }

void release_close(long long ticket) {
  if (ticket <= 0) return;
  try {
    base::FileLock lock(pending_close_lock_path(), kClaimLock);
    Json claims = read_claims();
    if (!claims.contains(std::to_string(ticket))) return;
    claims.erase(std::to_string(ticket));
    if (!base::atomic_write_json(pending_close_path(), claims))
      base::log_warning_once("[positions] pending close not released for ticket " + std::to_string(ticket));
  } catch (const std::exception& e) {
    // A claim not released ends with its time.
    base::log_warning_once(std::string("[positions] pending close release failed: ") + e.what());
  }
}

core::ExecutionReport close_pending_report(const std::string& signal_id, std::optional<std::string> intent_id,
                                           const PendingClose& held, std::optional<long long> start_ms) {
  core::ExecutionReport r =
      core::ExecutionReport::made(core::ReportStatus::rejected, signal_id, "CLOSE_PENDING", start_ms);
  r.intent_id = std::move(intent_id);
  r.extra["close_pending"] = true;
  r.append_key("close_pending");
  r.extra["pending_signal_id"] = held.signal_id;
  r.append_key("pending_signal_id");
  r.extra["pending_origin"] = held.origin;
  r.append_key("pending_origin");
  return r;
}

}  // namespace pelmora::bridge
