/*
 * Keeps the position's lifecycle record, a `current` map plus a bounded `history`, in one JSON
 * file guarded by a separate lock file. Loading reads the file and first asks whether the runtime
 * guard outranks it; if so, a view built from the guard is returned and nothing is written.
 * Otherwise the record is sanitised by age and compared with the trader state, which can close it
 * to flat, and a changed result is written back. The functions ending in `_unlocked` take no lock
 * themselves, so a read and the write that depends on it belong inside one exclusive
 * LifecycleLock. A closed snapshot can also be turned into an entry and an outcome for the
 * learning store, where a failure is logged and swallowed.
 */
#include "positions/position_lifecycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/learning_store.hpp"
#include "core/trading_types.hpp"
#include "positions/field_readers.hpp"

namespace pelmora::positions {

namespace fs = std::filesystem;

namespace {

struct LifecycleStatusRow {
  LifecycleStatus status;
  std::string_view text;
  std::string_view label;
};

// The one text table of the lifecycle statuses and their labels.
constexpr std::array<LifecycleStatusRow, 5> kLifecycleStatusRows{{
    {LifecycleStatus::flat, "flat", "空闲"},
    {LifecycleStatus::opening, "opening", "开仓中"},
    {LifecycleStatus::open, "open", "持仓中"},
    {LifecycleStatus::closing, "closing", "平仓中"},
    {LifecycleStatus::closed, "closed", "刚平仓"},
}};

const LifecycleStatusRow& lifecycle_row(LifecycleStatus s) {
  for (const auto& r : kLifecycleStatusRows)
    if (r.status == s) return r;
  // A value outside the table gets the flat row, so flat has to stay the first row.
  return kLifecycleStatusRows[0];
}

fs::path lifecycle_dir(const OptionalDir& data_dir) {
  fs::path dir = data_dir ? *data_dir : core::get_data_dir();
  // The error code is dropped and the path is returned even when the directory could not be made.
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::string lifecycle_iso(double epoch) { return base::fmt_iso_utc(base::from_epoch(epoch)); }

// A missing or non-text status is passed on as empty text, which reads as flat.
LifecycleStatus lifecycle_status_of(const Json& current) {
  const Json* s = field_ptr(current, "status");
  return lifecycle_status_from_text(s && s->is_string() ? s->get<std::string>() : std::string());
}

// Flat and closed are the two statuses with no position left to confirm or close; reconciling and
// the guard checks act on that split.
bool lifecycle_active(LifecycleStatus s) {
  return s == LifecycleStatus::open || s == LifecycleStatus::closing || s == LifecycleStatus::opening;
}

bool lifecycle_has_reason(const Json& record) { return !is_blank(field_ptr(record, "reason")); }

// A missing key and an unreadable time both give 0, which the callers take as "no time known".
double lifecycle_field_time(const Json& record, std::string_view key, bool numeric = false) {
  const Json* v = field_ptr(record, key);
  return v ? lifecycle_time(*v, numeric) : 0.0;
}

void lifecycle_show_opening(Json& record) {
  record["status"] = to_text(LifecycleStatus::opening);
  record["status_label"] = status_label(LifecycleStatus::opening);
  if (!lifecycle_has_reason(record)) record["reason"] = "waiting_fill_confirm";
}

// Null updates are skipped, so an update cannot erase a stored value with null. `updated_at` is
// set last and therefore wins over one carried in the updates.
Json lifecycle_merge_at(const Json& current, const Json& updates, double now) {
  Json out = current.is_object() ? current : Json::object();
  if (updates.is_object())
    for (const auto& [key, value] : updates.items())
      if (!value.is_null()) out[key] = value;
  out["updated_at"] = lifecycle_iso(now);
  return out;
}

Json lifecycle_default_at(double now) {
  Json current = Json::object();
  current["status"] = "flat";
  current["updated_at"] = lifecycle_iso(now);
  Json payload = Json::object();
  payload["updated_at"] = lifecycle_iso(now);
  payload["current"] = std::move(current);
  payload["history"] = Json::array();
  return payload;
}

Json lifecycle_read_json_object(const fs::path& path) {
  auto doc = base::read_json(path);
  return doc && doc->is_object() ? *doc : Json::object();
}

// Keeps unknown top-level keys and repairs only `current` and `history`. The reconcile step
// compares the result with its input to learn whether anything was repaired.
Json lifecycle_sanitize_payload(const Json& payload, double now) {
  Json out = payload.is_object() ? payload : Json::object();
  out["current"] = _sanitize_lifecycle_current(out.value("current", Json()), now);
  if (!out.contains("history") || !out["history"].is_array()) out["history"] = Json::array();
  return out;
}

// The guard's first position: the first element of `positions_all` when that
// is a map, else an empty map.
Json lifecycle_guard_first_position(const Json& guard) {
  const Json* list = field_ptr(guard, "positions_all");
  if (list && list->is_array() && !list->empty() && list->front().is_object()) return list->front();
  return Json::object();
}

// The guard's own `position_ticket` wins whenever the key is there, even at 0; the first listed
// position is asked only when it is absent.
long long lifecycle_guard_ticket(const Json& guard) {
  if (const Json* t = field_ptr(guard, "position_ticket")) return whole_number(*t);
  return field_whole(lifecycle_guard_first_position(guard), "ticket");
}

// The newest of the text time and the three epoch numbers, so any later open or close event makes
// the guard count as fresher than its own `updated_at` says.
double lifecycle_guard_time(const Json& guard) {
  double t = lifecycle_field_time(guard, "updated_at");
  for (const char* key : {"last_open_time", "last_close_time", "last_closed_ts"})
    t = std::max(t, field_number_or(guard, key, 0.0));
  return t;
}

double lifecycle_record_time(const Json& current) {
  double t = lifecycle_field_time(current, "updated_at");
  t = std::max(t, lifecycle_field_time(current, "opened_at"));
  return std::max(t, lifecycle_field_time(current, "closed_at"));
}

// The value of the first map (in order) that has the key; nullptr when none has it.
const Json* lifecycle_first_having(std::initializer_list<std::pair<const Json*, std::string_view>> sources) {
  for (const auto& [obj, key] : sources)
    if (const Json* v = field_ptr(*obj, key)) return v;
  return nullptr;
}

// The attribution a guard that shows a position carries onto the record. The
// guard's record is taken as it stands; completing it from the old record
// belongs to the attribution normaliser.
Json lifecycle_guard_attribution(const Json& guard) {
  const Json* a = field_ptr(guard, "position_attribution");
  return a && a->is_object() ? *a : Json::object();
}

// Returns the record and whether it differs from the payload. Sanitising alone can set the flag.
// An active record is closed only when the trader state shows neither an open flag nor a positive
// ticket, and then only for one of the two reasons below; otherwise it stays as sanitised.
std::pair<Json, bool> lifecycle_reconcile_at(const Json& payload, const Json& agent_state, double now) {
  Json record = lifecycle_sanitize_payload(payload, now);
  bool changed = record != payload;
  // A copy rather than a reference, because the history append and the new flat record both modify
  // `record` while these values are still needed.
  const Json current = record["current"];
  const LifecycleStatus status = lifecycle_status_of(current);
  if (!lifecycle_active(status)) return {record, changed};
  const Json* agent_open = field_ptr(agent_state, "position_open");
  if ((agent_open && base::json_truthy(*agent_open)) || field_whole(agent_state, "position_ticket") > 0)
    return {record, changed};

  double record_time = std::max(lifecycle_field_time(current, "updated_at"), lifecycle_field_time(current, "opened_at"));
  // A record without a readable time is treated as just older than the open grace period, so it is
  // neither brand new nor endlessly old.
  if (record_time <= 0) record_time = now - (OPEN_CONFIRM_GRACE_SEC + 1.0);
  const double last_close =
      std::max(field_number_or(agent_state, "last_close_time", 0.0), field_number_or(agent_state, "last_closed_ts", 0.0));
  std::string reason;
  // A close seen at or after the record's last change settles all three active statuses: a close
  // at 500 ends a record from 450, while one at 440 belongs to an earlier position. Without such a
  // close, only an `open` record can be ended, and only by age, so pending opens and closes are
  // left to wait.
  if (last_close > 0 && record_time > 0 && last_close >= record_time) reason = "agent_state_confirms_flat_after_close";
  else if (status == LifecycleStatus::open && now - record_time > AGENT_FLAT_RECONCILE_SEC) reason = "agent_state_confirms_flat";
  if (reason.empty()) return {record, changed};

  if (current.is_object() && !current.empty()) {
    // The closing fields are merged over the old record, so the history row keeps its ticket,
    // prices and owners. This must come before `current` is replaced below.
    Json closed = Json::object();
    closed["status"] = to_text(LifecycleStatus::closed);
    closed["status_label"] = status_label(LifecycleStatus::closed);
    closed["closed_at"] = lifecycle_iso(now);
    closed["reason"] = reason;
    closed["source"] = "agent_state_reconcile";
    // The trader state saw no trade to book: this snapshot is not recorded
    // in the learning store.
    _append_lifecycle_history(record, lifecycle_merge_at(current, closed, now));
  }
  // Built from an empty map so that no ticket, price or owner of the closed position leaks into
  // the next one.
  Json flat = Json::object();
  flat["status"] = to_text(LifecycleStatus::flat);
  flat["status_label"] = status_label(LifecycleStatus::flat);
  flat["updated_at"] = lifecycle_iso(now);
  flat["reason"] = reason;
  flat["source"] = "agent_state_reconcile";
  record["current"] = std::move(flat);
  return {record, true};
}

// Numbers of the learning record: an empty value gives 0, text that is no
// number the stated default, and a missing one its own default.
double brain_number(const Json* v, double when_missing = 0.0, double when_unreadable = 0.0) {
  // The order matters: a missing value is settled before null and blank text, and those before
  // parsing, so each case gets its own default.
  if (!v) return when_missing;
  if (v->is_null() || (v->is_string() && base::trim(v->get<std::string>()).empty())) return 0.0;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  return read_number(*v).value_or(when_unreadable);
}

std::string brain_upper(const Json* v) { return v ? base::to_upper(base::trim(value_text(*v))) : std::string(); }

// A `session` map is searched first; if it holds nothing usable, or `session` is not a map, the
// flat label keys of the snapshot are used.
std::string brain_session_label(const Json& snapshot) {
  const Json* session = field_ptr(snapshot, "session");
  if (session && session->is_object()) {
    if (const Json* v = first_non_blank(*session, {"session_bucket", "bucket", "label", "name", "session"}))
      return base::to_upper(base::trim(value_text(*v)));
  }
  return brain_upper(field_else(snapshot, {"session_label", "session_bucket"}));
}

}  // namespace

std::string_view to_text(LifecycleStatus status) { return lifecycle_row(status).text; }
std::string_view status_label(LifecycleStatus status) { return lifecycle_row(status).label; }

// Case and surrounding spaces do not matter, so " Open " reads as open. Unknown text reads as
// flat, which means a misspelt status makes the record inactive.
LifecycleStatus lifecycle_status_from_text(std::string_view text) {
  const std::string low = base::to_lower(base::trim(text));
  for (const auto& r : kLifecycleStatusRows)
    if (r.text == low) return r.status;
  return LifecycleStatus::flat;
}

// Text is tried as an ISO time first, and one without a zone is taken as local time. Plain epoch
// numbers, as JSON numbers or as text, count only when `numeric` is set: 1700000000 gives 0
// without it and 1700000000 with it. Every unreadable value gives 0.
double lifecycle_time(const Json& value, bool numeric) {
  if (value.is_string()) {
    const std::string text = base::trim(value.get<std::string>());
    if (text.empty()) return 0.0;
    if (auto t = base::parse_iso(text, /*naive_is_local=*/true)) return base::to_epoch(*t);
    if (numeric) return read_number(value).value_or(0.0);
    return 0.0;
  }
  if (numeric && value.is_number()) return read_number(value).value_or(0.0);
  return 0.0;
}

fs::path lifecycle_path(const OptionalDir& data_dir) { return lifecycle_dir(data_dir) / "position_lifecycle.json"; }
// The lock has its own file because each write replaces the data file; a lock held on the data
// file would stay with the replaced one and no longer exclude anybody.
fs::path lifecycle_lock_path(const OptionalDir& data_dir) { return lifecycle_dir(data_dir) / "position_lifecycle.lock"; }

// Holds the real file lock, so the lock lasts exactly as long as the LifecycleLock that owns this
// object. The wait for it is bounded by `kLifecycleLockWaitSeconds`.
struct LifecycleLock::Held {
  base::FileLock lock;
  Held(fs::path path, bool shared)
      : lock(std::move(path), {.shared = shared, .blocking = false, .timeout = kLifecycleLockWaitSeconds}) {}
};

LifecycleLock::LifecycleLock(const OptionalDir& data_dir, bool shared)
    : held_(new Held(lifecycle_lock_path(data_dir), shared)) {}

LifecycleLock::~LifecycleLock() { delete held_; }

Json default_position_lifecycle() { return lifecycle_default_at(base::now_epoch()); }

// The caller holds the lock. A missing or unreadable file, or one that is not a map, gives the
// flat default. Only the shape of `current` and `history` is repaired here; statuses and ages are
// left to the sanitiser.
Json _read_position_lifecycle_unlocked(const OptionalDir& data_dir) {
  auto doc = base::read_json(lifecycle_path(data_dir));
  if (!doc || !doc->is_object()) return default_position_lifecycle();
  Json payload = std::move(*doc);
  if (!payload.contains("current") || !payload["current"].is_object())
    payload["current"] = default_position_lifecycle()["current"];
  if (!payload.contains("history") || !payload["history"].is_array()) payload["history"] = Json::array();
  return payload;
}

// The caller holds the exclusive lock. The text goes to a temporary file that is synced and then
// put in place of the target, so a reader sees the old file or the new one and never half of
// either. Any failure removes the temporary file and throws.
void _write_position_lifecycle_unlocked(const Json& payload, const OptionalDir& data_dir) {
  const fs::path target = lifecycle_path(data_dir);
  const std::string text = base::dump_pretty(payload, 2);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  // Placed in the target's own directory so that the replacement stays within one file system; the
  // process id and clock value keep names of parallel writers apart.
  const fs::path tmp = target.parent_path() / (".position_lifecycle.json." + std::to_string(::getpid()) + "." +
                                               std::to_string(ns) + ".tmp");
  auto fail = [&](const char* what) {
    // Copied before the cleanup, since removing the file may overwrite `errno`.
    int e = errno;
    std::error_code ec;
    fs::remove(tmp, ec);
    throw std::system_error(e, std::generic_category(), std::string(what) + " " + tmp.string());
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open");
  std::size_t done = 0;
  // A single write may take only part of the text, so the loop continues from `done`; a call
  // interrupted by a signal is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The data has to reach the disk before the file takes the target's name; otherwise a crash
  // could leave the new name on incomplete content.
  if (base::sync_file(fd) != 0) {
    ::close(fd);
    fail("fsync");
  }
  // Closing can still report a delayed write error, so it is checked before the old file is given
  // up.
  if (::close(fd) != 0) fail("close");
  if (const int err = base::replace_file(tmp, target); err != 0) {
    // The replacement returns its error as a value, while `fail` reads `errno`.
    errno = err;
    fail("rename");
  }
}

Json _merge_lifecycle_current(const Json& current, const Json& updates) {
  return lifecycle_merge_at(current, updates, base::now_epoch());
}

// Repairs the payload's shape first, even when the snapshot turns out empty and nothing is added.
// Rows are in order of closing, newest last, and the surplus is cut from the front, so the oldest
// go first.
void _append_lifecycle_history(Json& payload, const Json& snapshot) {
  if (!payload.is_object()) payload = Json::object();
  if (!payload.contains("history") || !payload["history"].is_array()) payload["history"] = Json::array();
  if (!snapshot.is_object() || snapshot.empty()) return;
  Json& history = payload["history"];
  history.push_back(snapshot);
  if (history.size() > kLifecycleHistoryKeep)
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kLifecycleHistoryKeep));
}

// Makes the status one of the known texts, then applies the age rules. `updated_at` is never
// touched, so a record's age keeps counting from its last real change and repeated calls do not
// renew it.
Json _sanitize_lifecycle_current(const Json& current, double now) {
  if (!current.is_object()) return lifecycle_default_at(now)["current"];
  Json record = current;
  const LifecycleStatus status = lifecycle_status_of(record);
  record["status"] = to_text(status);

  if (status == LifecycleStatus::closed) {
    // `updated_at` is used only when there is no `closed_at` key. If the chosen value is
    // unreadable the time is 0 and the record stays closed.
    const Json* when = field_else(record, {"closed_at", "updated_at"});
    const double t = when ? lifecycle_time(*when) : 0.0;
    if (t > 0 && now - t > CLOSE_TRANSITION_GRACE_SEC) {
      record["status"] = to_text(LifecycleStatus::flat);
      record["status_label"] = status_label(LifecycleStatus::flat);
      // The trade figures are cleared, but other keys, such as the owners and times, remain on the
      // record.
      record["side"] = to_text(Side::none);
      record["ticket"] = 0;
      for (const char* key : {"volume", "volume_lots", "entry_price", "sl", "tp", "exit_price", "realized_pnl"})
        record[key] = 0.0;
      record["reason"] = "auto_transition_closed_to_flat";
    }
    return record;
  }
  // Age never ends a closing record here; a stale one only gains a reason, and a reason already
  // present is kept.
  if (status == LifecycleStatus::closing) {
    const double t = lifecycle_field_time(record, "updated_at");
    if (t > 0 && now - t > CLOSING_STALE_GRACE_SEC && !lifecycle_has_reason(record))
      record["reason"] = "awaiting_close_confirm";
    return record;
  }
  if (status == LifecycleStatus::flat) return record;

  // open and opening
  const double t = std::max(lifecycle_field_time(record, "updated_at"), lifecycle_field_time(record, "opened_at"));
  // Without a readable time the record counts as just past the grace period, as in the reconcile
  // step.
  const double age = t > 0 ? now - t : OPEN_CONFIRM_GRACE_SEC + 1.0;
  const long long ticket = field_whole(record, "ticket");
  const double entry = field_number_or(record, "entry_price", 0.0);
  // A positive ticket and a positive entry price together confirm the position, whatever its age.
  if (status == LifecycleStatus::open && ticket > 0 && entry > 0) return record;
  // An unconfirmed open record is shown as opening while the fill may still arrive. For example,
  // ticket 0 within the grace period gives `opening` with the reason `waiting_fill_confirm`,
  // unless a reason was already set.
  if (status == LifecycleStatus::open && age <= OPEN_CONFIRM_GRACE_SEC) lifecycle_show_opening(record);
  if (ticket <= 0 && age > OPEN_CONFIRM_GRACE_SEC) lifecycle_show_opening(record);
  return record;
}

// Decides whether the runtime guard outranks the stored record. A non-empty guard wins over a
// missing, flat or closed record without any comparison of times; an active record yields only
// under the rules below.
bool _should_apply_runtime_guard(const Json& payload, const Json& guard) {
  if (!guard.is_object() || guard.empty()) return false;
  const Json* current = field_ptr(payload, "current");
  if (!current || !current->is_object() || current->empty()) return true;
  if (!lifecycle_active(lifecycle_status_of(*current))) return true;
  const double guard_time = lifecycle_guard_time(guard);
  const double record_time = lifecycle_record_time(*current);
  const Json* open = field_ptr(guard, "position_open");
  // A flat guard may end an active record only if it is at least as new; an older one may predate
  // the opening.
  if (!(open && base::json_truthy(*open))) return guard_time >= record_time;
  const long long record_ticket = field_whole(*current, "ticket");
  // A record still waiting for its ticket accepts whatever position the guard shows, and an equal
  // ticket means both describe the same position, so age is irrelevant in both cases.
  if (record_ticket <= 0) return true;
  if (lifecycle_guard_ticket(guard) == record_ticket) return true;
  const bool has_owner = first_non_blank(*current, {"entry_owner_strategy_id", "current_manager_strategy_id",
                                                    "entry_owner_instance_id", "current_manager_instance_id"}) != nullptr;
  // With different tickets, a record that names an owner also wins a tie. If both times are 1000,
  // an owned record stays, while one without an owner gives way to the guard.
  if (has_owner && guard_time > 0 && record_time > 0 && record_time >= guard_time) return false;
  return guard_time >= record_time;
}

// Builds a view from the guard without writing it. A guard showing no position turns an active
// record into closed and anything else into flat; a guard showing one overlays its position on the
// old record.
Json _build_payload_from_runtime_guard(const Json& payload, const Json& guard) {
  const double now = base::now_epoch();
  if (!guard.is_object() || guard.empty()) return lifecycle_default_at(now);
  const Json* updated = field_ptr(guard, "updated_at");
  // The guard's own time is kept, so the sanitiser below measures age from the guard's last change
  // and not from this call.
  const Json guard_time = updated && !is_blank(updated) ? *updated : Json(lifecycle_iso(now));
  const Json old = payload.is_object() && payload.contains("current") && payload["current"].is_object()
                       ? payload["current"]
                       : Json::object();
  Json current;
  const Json* open = field_ptr(guard, "position_open");
  if (!(open && base::json_truthy(*open))) {
    const bool closed = lifecycle_active(lifecycle_status_of(old));
    const LifecycleStatus status = closed ? LifecycleStatus::closed : LifecycleStatus::flat;
    // Starts from an empty map, so the old ticket, prices and owners do not appear in the flat or
    // closed view.
    current = Json::object();
    current["status"] = to_text(status);
    current["status_label"] = status_label(status);
    current["updated_at"] = guard_time;
    const Json* reason = field_ptr(guard, "last_close_reason");
    current["reason"] = is_blank(reason) ? Json("runtime_guard_flat") : *reason;
    current["source"] = "runtime_open_guard";
    if (closed) current["closed_at"] = guard_time;
  } else {
    const Json first = lifecycle_guard_first_position(guard);
    const Json attribution = lifecycle_guard_attribution(guard);
    // The layers go from weakest to strongest: the old record, then the guard's attribution, then
    // the position fields set below. Reversing them would let an old ticket or status survive.
    current = old;
    for (const auto& [key, value] : attribution.items()) current[key] = value;
    const long long ticket = lifecycle_guard_ticket(guard);
    // The first map that has the key decides, even with a blank value: an empty `position_side` is
    // not replaced by the position's `side` but becomes the none text.
    std::string side = brain_upper(lifecycle_first_having({{&guard, "position_side"}, {&first, "side"}}));
    if (side.empty()) side = to_text(Side::none);
    const Json* entry_v = lifecycle_first_having({{&guard, "position_entry"}, {&first, "entry"}, {&first, "entry_price"}});
    const double entry = entry_v ? read_number(*entry_v).value_or(0.0) : 0.0;
    const Json* volume_v = field_else(first, {"volume", "volume_lots"});
    const double volume = volume_v ? read_number(*volume_v).value_or(0.0) : 0.0;
    std::string symbol = value_text(
        [&]() -> Json {
          const Json* s = lifecycle_first_having({{&first, "symbol"}, {&attribution, "symbol"}});
          return s ? *s : Json();
        }());
    if (base::trim(symbol).empty()) symbol = "XAUUSD";
    // Both must be known: ticket 12 with entry 0 is still `opening`.
    const bool filled = ticket > 0 && entry > 0;
    current["ticket"] = ticket;
    current["side"] = side;
    current["entry_price"] = entry;
    current["volume"] = volume;
    current["volume_lots"] = volume;
    current["sl"] = field_number_or(first, "sl", 0.0);
    current["tp"] = field_number_or(first, "tp", 0.0);
    current["symbol"] = symbol;
    current["status"] = to_text(filled ? LifecycleStatus::open : LifecycleStatus::opening);
    current["status_label"] = status_label(filled ? LifecycleStatus::open : LifecycleStatus::opening);
    current["updated_at"] = guard_time;
    current["source"] = "runtime_open_guard";
  }
  // Runs last because the age rules need the final status and time. A guard that went flat longer
  // ago than the close grace period therefore comes out flat at once instead of closed.
  current = _sanitize_lifecycle_current(current, now);
  Json out = Json::object();
  out["updated_at"] = current.value("updated_at", Json());
  out["current"] = current;
  // The view carries no history. The load and reconcile calls return it without saving, so the
  // rows in the file are untouched.
  out["history"] = Json::array();
  return out;
}

std::pair<Json, bool> _reconcile_payload(const Json& payload, const Json& agent_state, double now) {
  return lifecycle_reconcile_at(payload, agent_state, now);
}

// Tries the cheap path first: a shared lock for the read, and the exclusive lock only if
// reconciling changed something. A lock that cannot be taken or a failed write reaches the caller.
Json load_position_lifecycle(const OptionalDir& data_dir) {
  const fs::path dir = lifecycle_dir(data_dir);
  Json payload;
  {
    // Ends with this block, so the call does not hold the shared lock while it asks for the
    // exclusive one below.
    LifecycleLock shared(dir, /*shared=*/true);
    payload = _read_position_lifecycle_unlocked(dir);
  }
  const Json guard = lifecycle_read_json_object(dir / "runtime_open_guard.json");
  if (_should_apply_runtime_guard(payload, guard)) return _build_payload_from_runtime_guard(payload, guard);
  const double now = base::now_epoch();
  auto [record, changed] =
      lifecycle_reconcile_at(payload, lifecycle_read_json_object(dir / "bridge" / "state" / "agent_state.json"), now);
  if (!changed) return record;
  // Persist from a fresh read under the exclusive lock, so a transition made
  // in between is not lost.
  LifecycleLock exclusive(dir);
  Json fresh = _read_position_lifecycle_unlocked(dir);
  // The same `now` is used as in the first pass, so the age rules judge both by one clock. If
  // another process has already made the change, nothing is written and its record is returned.
  auto [again, changed_again] =
      lifecycle_reconcile_at(fresh, lifecycle_read_json_object(dir / "bridge" / "state" / "agent_state.json"), now);
  if (changed_again) _write_position_lifecycle_unlocked(again, dir);
  return again;
}

// Unlike loading, this holds the exclusive lock from the read to the write. `now_ts` steers only
// the reconcile step; a view built from the guard uses the real clock.
Json reconcile_position_lifecycle(const OptionalDir& data_dir, std::optional<double> now_ts) {
  const fs::path dir = lifecycle_dir(data_dir);
  LifecycleLock exclusive(dir);
  Json payload = _read_position_lifecycle_unlocked(dir);
  const Json guard = lifecycle_read_json_object(dir / "runtime_open_guard.json");
  if (_should_apply_runtime_guard(payload, guard)) return _build_payload_from_runtime_guard(payload, guard);
  const double now = now_ts.value_or(base::now_epoch());
  auto [record, changed] =
      lifecycle_reconcile_at(payload, lifecycle_read_json_object(dir / "bridge" / "state" / "agent_state.json"), now);
  if (changed) _write_position_lifecycle_unlocked(record, dir);
  return record;
}

// Writes the payload as given, without sanitising. The lock covers the write alone, so a
// read-change-save sequence must instead hold one LifecycleLock around the unlocked read and
// write.
fs::path save_position_lifecycle(const Json& payload, const OptionalDir& data_dir) {
  const fs::path dir = lifecycle_dir(data_dir);
  LifecycleLock exclusive(dir);
  _write_position_lifecycle_unlocked(payload, dir);
  return lifecycle_path(dir);
}

// Gives the learning store's result, or nothing when the snapshot has no `closed_at`, names no
// strategy, or anything throws. Callers can therefore go on with the close whatever happens here.
std::optional<long long> _record_closed_trade_to_brain(const Json& snapshot, const OptionalDir& data_dir) {
  try {
    if (!snapshot.is_object() || is_blank(field_ptr(snapshot, "closed_at"))) return std::nullopt;
    std::string strategy_id;
    // The order decides who is credited with the result: whoever closed the position comes before
    // its manager, and the manager before whoever opened it. Blank names are passed over.
    for (const char* key : {"exit_owner_strategy_id", "current_manager_strategy_id", "entry_owner_strategy_id",
                            "attributed_strategy_id", "selected_strategy_id", "strategy_id"}) {
      const Json* v = field_ptr(snapshot, key);
      if (is_blank(v)) continue;
      strategy_id = base::trim(value_text(*v));
      if (!strategy_id.empty()) break;
    }
    if (strategy_id.empty()) return std::nullopt;

    const fs::path dir = lifecycle_dir(data_dir);
    // Both files are read now, so values taken from them describe the moment of recording, not the
    // moment of entry.
    const Json agent = lifecycle_read_json_object(dir / "bridge" / "state" / "agent_state.json");
    const Json contract = lifecycle_read_json_object(dir / "agent_decision_contract.json");
    const Json* macro_p = field_ptr(contract, "macro");
    const Json macro = macro_p && macro_p->is_object() ? *macro_p : Json::object();
    const Json* interp_p = field_ptr(snapshot, "interpreter");
    const Json interp = interp_p && interp_p->is_object() ? *interp_p : Json::object();

    const std::string side = [&] {
      std::string s = brain_upper(field_ptr(snapshot, "side"));
      return s.empty() ? std::string(to_text(Side::none)) : s;
    }();
    const auto side_value = side_from_text(side);
    std::string direction;
    // The direction stored with the trade is preferred to the contract's present one, which may
    // have changed since the entry.
    for (auto [obj, key] : {std::pair{&snapshot, "binding_direction"}, std::pair{&snapshot, "agent_direction"},
                            std::pair{&macro, "binding_direction"}, std::pair{&macro, "direction"}}) {
      const Json* v = field_ptr(*obj, key);
      if (!is_blank(v)) {
        direction = base::to_upper(base::trim(value_text(*v)));
        if (!direction.empty()) break;
      }
    }
    const double entry_price = brain_number(field_else(snapshot, {"entry_price", "entry"}));
    const double atr = brain_number(lifecycle_first_having({{&interp, "atr"}, {&interp, "atr_value"}, {&agent, "atr_value"}}));

    Json entry = Json::object();
    entry["ticket"] = field_whole(snapshot, "ticket");
    entry["decision_id"] = value_text(snapshot.value("decision_id", Json()));
    entry["signal_id"] = value_text(snapshot.value("signal_id", Json()));
    entry["opened_at"] = value_text(snapshot.value("opened_at", Json()));
    entry["strategy_id"] = strategy_id;
    entry["strategy_trust"] = snapshot.value("position_tier", Json());
    entry["side"] = side;
    entry["confidence"] = brain_number(field_ptr(snapshot, "confidence"));
    entry["entry_price"] = entry_price;
    entry["sl_price"] = brain_number(field_else(snapshot, {"sl", "sl_price"}));
    entry["tp_price"] = brain_number(field_else(snapshot, {"tp", "tp_price"}));
    entry["volume_lots"] = brain_number(field_else(snapshot, {"volume_lots", "volume"}));
    entry["session"] = brain_session_label(snapshot);
    {
      std::string regime = brain_upper(field_else(snapshot, {"selection_regime", "regime"}));
      // Only a snapshot with neither key becomes UNKNOWN; a key that is present but blank leaves
      // the regime empty.
      if (!field_else(snapshot, {"selection_regime", "regime"})) regime = "UNKNOWN";
      entry["regime"] = regime;
    }
    entry["adx_value"] = brain_number(lifecycle_first_having({{&interp, "adx"}, {&interp, "adx_value"}, {&agent, "adx"}}));
    entry["atr_value"] = atr;
    // The neutral ratio is 1: a missing value or unreadable text gives 1.0, while null or blank
    // text still gives 0.
    entry["vol_ratio"] = brain_number(
        lifecycle_first_having({{&interp, "volume_ratio"}, {&interp, "vol_ratio"}, {&agent, "vol_ratio"}}), 1.0, 1.0);
    entry["spread"] =
        brain_number(lifecycle_first_having({{&snapshot, "spread"}, {&interp, "spread"}, {&agent, "spread_points"}}));
    entry["agent_direction"] = direction;
    entry["agent_confidence"] = brain_number(field_ptr(macro, "confidence"), 0.5, 0.5);
    // Needs a buy with exactly LONG or a sell with exactly SHORT; every other pair, an empty
    // direction included, gives 0.
    entry["agent_aligned"] = (side_value == Side::buy && direction == "LONG") || (side_value == Side::sell && direction == "SHORT") ? 1 : 0;
    entry["macro_authority"] =
        brain_upper(lifecycle_first_having({{&snapshot, "macro_authority"}, {&macro, "macro_authority"}}));
    entry["direction_quality"] = brain_upper(lifecycle_first_having({{&macro, "phase"}, {&snapshot, "direction_quality"}}));
    entry["strategy_win_rate_20"] = brain_number(field_else(agent, {"strategy_win_rate_20", "win_rate"}));
    entry["strategy_profit_factor"] = brain_number(field_else(agent, {"strategy_profit_factor", "profit_factor"}));
    {
      const Json* streak = field_else(agent, {"strategy_loss_streak", "consecutive_losses"});
      entry["strategy_loss_streak"] = streak ? whole_number(*streak) : 0;
    }
    {
      const Json* risk = lifecycle_first_having({{&agent, "risk_level"}, {&snapshot, "tier_reason_code"}});
      entry["risk_level"] = risk ? value_text(*risk) : std::string();
    }
    {
      const Json* shrink = field_ptr(agent, "_shrink_applied");
      entry["cooldown_active"] = shrink && base::json_truthy(*shrink) ? 1 : 0;
    }
    entry["daily_loss_pct"] = brain_number(field_ptr(agent, "daily_loss_pct"));

    const double pnl = base::round_half_even(brain_number(field_else(snapshot, {"realized_pnl", "pnl"})), 2);
    const double exit_price = brain_number(field_ptr(snapshot, "exit_price"));
    const double direction_sign = side_value == Side::buy ? 1.0 : side_value == Side::sell ? -1.0 : 0.0;
    // The price move in units of ATR, signed so that a gain is positive: with entry 2000, exit
    // 2010 and ATR 4, a buy gives 2.5 and a sell -2.5. If the ATR or a price is missing, only the
    // sign of the profit is kept, as 1 or -1, and a zero profit gives 0.
    double pnl_atr = 0.0;
    if (atr > 0 && entry_price > 0 && exit_price > 0)
      pnl_atr = base::round_half_even((exit_price - entry_price) * direction_sign / std::max(atr, 1e-9), 4);
    else if (pnl != 0.0)
      pnl_atr = pnl > 0 ? 1.0 : -1.0;
    // `source` stands in only when the snapshot has no `reason` key. The flags for a stop or
    // target hit search this shortened text, in upper case, for SL and TP.
    const std::string exit_reason = base::utf8_truncate(
        value_text([&]() -> Json {
          const Json* r = field_else(snapshot, {"reason", "source"});
          return r ? *r : Json();
        }()),
        200);
    const std::string reason_upper = base::to_upper(exit_reason);
    // Epoch numbers are accepted here as well as ISO texts, unlike in the age rules above.
    const double opened = lifecycle_field_time(snapshot, "opened_at", /*numeric=*/true);
    const double closed = lifecycle_field_time(snapshot, "closed_at", /*numeric=*/true);
    // Whole minutes, with halves going to the even number: 150 seconds give 2 and 210 seconds give
    // 4. An unknown time, or a close before the opening, leaves 0.
    long long duration = 0;
    if (opened > 0 && closed > 0 && closed >= opened)
      duration = static_cast<long long>(base::round_half_even((closed - opened) / 60.0, 0));

    Json outcome = Json::object();
    // The key is certain to exist, because a blank or missing `closed_at` has already returned
    // above.
    outcome["closed_at"] = snapshot["closed_at"];
    outcome["pnl"] = pnl;
    outcome["pnl_atr"] = pnl_atr;
    outcome["is_win"] = pnl > 0 ? 1 : 0;
    outcome["sl_hit"] = reason_upper.find("SL") != std::string::npos ? 1 : 0;
    outcome["tp_hit"] = reason_upper.find("TP") != std::string::npos ? 1 : 0;
    outcome["duration_min"] = duration;
    outcome["exit_reason"] = exit_reason;
    outcome["peak_profit_atr"] = 0.0;
    outcome["max_adverse_atr"] = 0.0;
    outcome["capture_ratio"] = 0.0;
    return core::record_trade(entry, outcome);
  } catch (...) {
    // Any failure records nothing and gives no row; the close stays in the file.
    base::log_warning_once("[position_lifecycle] a closed trade could not be recorded in the learning store");
    return std::nullopt;
  }
}

}  // namespace pelmora::positions
