/*
 * Converts order requests and execution reports between typed fields and JSON maps. Reading offers
 * each value to the field of its key, moves what the field cannot hold exactly to `extra`, and
 * notes the key in `key_order`; writing merges the three again in `assemble_record`. The lookups
 * such as `effective_ticket` keep the same precedence, a set field first and `extra` only when it
 * is unset. For reports the modelled keys stand in `to_json`, `take_report_field` and
 * `clear_report_field`, and the three lists have to agree.
 */
#include "core/order_records.hpp"

#include <climits>
#include <cmath>
#include <utility>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace pelmora::core {

namespace {

// One modelled field as written: its key and its value, absent when unset.
struct RecordField {
  std::string_view key;
  std::optional<Json> value;
};

template <class T>
std::optional<Json> record_value(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return Json(*v);
}

bool key_listed(const std::vector<std::string>& keys, std::string_view key) {
  for (const auto& k : keys)
    if (k == key) return true;
  return false;
}

// The record's map: with a key order read from a file, its keys first in
// that order; then the modelled fields in field order; then `extra`. A
// modelled field that is set wins over `extra`'s value of the same key.
Json assemble_record(const std::vector<RecordField>& fields, const Json& extra,
                     const std::vector<std::string>& key_order) {
  Json out = Json::object();
  // False both for a key that is not modelled and for a modelled field that is unset; either way
  // the first pass below then tries `extra`.
  auto put_field = [&](std::string_view key) {
    for (const auto& f : fields)
      if (f.key == key) {
        if (!f.value) return false;
        out[std::string(key)] = *f.value;
        return true;
      }
    return false;
  };
  auto put_extra = [&](std::string_view key) {
    if (!extra.is_object()) return;
    auto it = extra.find(key);
    if (it != extra.end()) out[std::string(key)] = *it;
  };
  // The `contains` test lets a key listed twice keep its first place. A ticket read as the text
  // "815" left its field unset, so `put_field` fails and the text is written from `extra` in its
  // old place. A listed key without a value writes nothing.
  for (const auto& key : key_order)
    if (!out.contains(key) && !put_field(key)) put_extra(key);
  // Adds fields set after reading whose key the file did not have; without a key order this pass
  // writes all the set fields.
  for (const auto& f : fields)
    if (!out.contains(f.key)) put_field(f.key);
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it)
      if (!out.contains(it.key())) out[it.key()] = it.value();
  return out;
}

bool is_whole(const Json& v) {
  // Tested first because `is_number_integer` is true for unsigned numbers too. 9223372036854775808
  // is one above LLONG_MAX and does not fit a `long long`, so it is refused and stays in `extra`.
  if (v.is_number_unsigned()) return v.get<unsigned long long>() <= static_cast<unsigned long long>(LLONG_MAX);
  return v.is_number_integer();
}

// Readers of one field's exact form: true when the value was taken into the
// field; otherwise the caller keeps the value in `extra`.
bool take_text(const Json& v, std::optional<std::string>& field) {
  if (!v.is_string()) return false;
  field = v.get<std::string>();
  return true;
}
bool take_whole(const Json& v, std::optional<long long>& field) {
  if (!is_whole(v)) return false;
  field = v.get<long long>();
  return true;
}
bool take_decimal(const Json& v, std::optional<double>& field) {
  // An integer is refused although it would convert: a volume of 1 stays in `extra` and is written
  // back as 1, where the field would make it a decimal.
  if (!v.is_number_float()) return false;
  field = v.get<double>();
  return true;
}
bool take_bool(const Json& v, std::optional<bool>& field) {
  if (!v.is_boolean()) return false;
  field = v.get<bool>();
  return true;
}
// Takes null as well, so a null `signal` or `retcode` counts as set, while a null for a text or
// number field goes to `extra`.
bool take_any(const Json& v, std::optional<Json>& field) {
  field = v;
  return true;
}
bool take_status(const Json& v, std::optional<ReportStatus>& field) {
  if (!v.is_string()) return false;
  const auto& text = v.get_ref<const std::string&>();
  auto s = report_status_from_text(text);
  if (!s || to_text(*s) != text) return false;  // another case is kept as written
  field = s;
  return true;
}

// A value read as a positive whole number for the effective ticket: integers,
// decimals cut to their whole part, integer texts; else 0.
long long positive_whole(const Json& v) {
  if (is_whole(v)) {
    long long x = v.get<long long>();
    return x > 0 ? x : 0;
  }
  if (v.is_number_float()) {
    // 12.9 gives 12 and 0.7 gives 0; a decimal for which `whole_part` has no answer also counts as
    // 0.
    long long x = base::whole_part(v.get<double>()).value_or(0);
    return x > 0 ? x : 0;
  }
  if (v.is_string()) {
    auto x = base::integer_from_text(v.get_ref<const std::string&>());
    return x && *x > 0 ? *x : 0;
  }
  return 0;
}

}  // namespace

// ---- OrderRequest ----

Json OrderRequest::to_json() const {
  return assemble_record({{"signal_id", record_value(signal_id)},
                          {"intent_id", record_value(intent_id)},
                          {"symbol", record_value(symbol)},
                          {"action", record_value(action)},
                          {"side", record_value(side)},
                          {"volume", record_value(volume)},
                          {"sl_price", record_value(sl_price)},
                          {"tp_price", record_value(tp_price)},
                          {"ticket", record_value(ticket)},
                          {"signal", signal},
                          {"ts", record_value(ts)},
                          {"effective_param_snapshot", effective_param_snapshot}},
                         extra, key_order);
}

OrderRequest OrderRequest::from_json(const Json& j) {
  OrderRequest r;
  if (!j.is_object()) return r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    // Noted whether the field or `extra` takes the value, so that writing can restore its place.
    // An empty map leaves the list empty, and the record then writes in field order.
    r.key_order.push_back(key);
    bool taken = false;
    if (key == "signal_id") taken = take_text(v, r.signal_id);
    else if (key == "intent_id") taken = take_text(v, r.intent_id);
    else if (key == "symbol") taken = take_text(v, r.symbol);
    else if (key == "action") taken = take_text(v, r.action);
    else if (key == "side") taken = take_text(v, r.side);
    else if (key == "volume") taken = take_decimal(v, r.volume);
    else if (key == "sl_price") taken = take_decimal(v, r.sl_price);
    else if (key == "tp_price") taken = take_decimal(v, r.tp_price);
    else if (key == "ticket") taken = take_whole(v, r.ticket);
    else if (key == "signal") taken = take_any(v, r.signal);
    else if (key == "ts") taken = take_text(v, r.ts);
    else if (key == "effective_param_snapshot") taken = take_any(v, r.effective_param_snapshot);
    if (!taken) r.extra[key] = v;
  }
  return r;
}

std::optional<Action> OrderRequest::action_value() const {
  // A set field decides alone, even when its word is not a known action; `extra` is not asked for
  // a second opinion.
  if (action) return action_from_text(*action);
  auto it = extra.find("action");
  if (it != extra.end() && it->is_string()) return action_from_text(it->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<Side> OrderRequest::side_value() const {
  if (side) return side_from_text(*side);
  auto it = extra.find("side");
  if (it != extra.end() && it->is_string()) return side_from_text(it->get_ref<const std::string&>());
  return std::nullopt;
}

// ---- ExecutionReport ----

ExecutionReport ExecutionReport::made(ReportStatus status, std::string signal_id, std::string reason,
                                      std::optional<long long> start_ms) {
  ExecutionReport r;
  r.signal_id = std::move(signal_id);
  r.status = status;
  r.reason = std::move(reason);
  // `start_ms` must be epoch milliseconds like `now_epoch_ms`, since the latency is a plain
  // difference. Without it no `latency_ms` key is written.
  if (start_ms) r.latency_ms = base::now_epoch_ms() - *start_ms;
  r.ts = base::fmt_iso_utc(base::now());
  return r;
}

Json ExecutionReport::to_json() const {
  std::optional<Json> status_word;
  if (status) status_word = Json(std::string(to_text(*status)));
  return assemble_record({{"signal_id", record_value(signal_id)},
                          {"status", status_word},
                          {"reason", record_value(reason)},
                          {"latency_ms", record_value(latency_ms)},
                          {"ts", record_value(ts)},
                          {"ticket", record_value(ticket)},
                          {"order_id", record_value(order_id)},
                          {"deal_id", record_value(deal_id)},
                          {"reconciliation_ok", record_value(reconciliation_ok)},
                          {"retries", record_value(retries)},
                          {"retcode", retcode},
                          {"effective_param_snapshot", effective_param_snapshot},
                          {"intent_id", record_value(intent_id)},
                          {"_completed_at", record_value(completed_at)}},
                         extra, key_order);
}

namespace {

// Takes `v` into the report's field of `key` when it has the field's form;
// false when the key is not modelled or the value is kept in `extra`.
bool take_report_field(ExecutionReport& r, std::string_view key, const Json& v) {
  // A refused value leaves the field's former value in place. That does not matter to `from_json`,
  // which fills a fresh report, but `put` has to clear the field itself.
  if (key == "signal_id") return take_text(v, r.signal_id);
  if (key == "status") return take_status(v, r.status);
  if (key == "reason") return take_text(v, r.reason);
  if (key == "latency_ms") return take_whole(v, r.latency_ms);
  if (key == "ts") return take_text(v, r.ts);
  if (key == "ticket") return take_whole(v, r.ticket);
  if (key == "order_id") return take_whole(v, r.order_id);
  if (key == "deal_id") return take_whole(v, r.deal_id);
  if (key == "reconciliation_ok") return take_bool(v, r.reconciliation_ok);
  if (key == "retries") return take_whole(v, r.retries);
  if (key == "retcode") return take_any(v, r.retcode);
  if (key == "effective_param_snapshot") return take_any(v, r.effective_param_snapshot);
  if (key == "intent_id") return take_text(v, r.intent_id);
  if (key == "_completed_at") return take_decimal(v, r.completed_at);
  return false;
}

// Unsets the report's field of `key` (no effect for a key not modelled).
void clear_report_field(ExecutionReport& r, std::string_view key) {
  // A modelled key left out here would keep its old field value when `put` stores the new one in
  // `extra`, and writing would then prefer the old value.
  if (key == "signal_id") r.signal_id.reset();
  else if (key == "status") r.status.reset();
  else if (key == "reason") r.reason.reset();
  else if (key == "latency_ms") r.latency_ms.reset();
  else if (key == "ts") r.ts.reset();
  else if (key == "ticket") r.ticket.reset();
  else if (key == "order_id") r.order_id.reset();
  else if (key == "deal_id") r.deal_id.reset();
  else if (key == "reconciliation_ok") r.reconciliation_ok.reset();
  else if (key == "retries") r.retries.reset();
  else if (key == "retcode") r.retcode.reset();
  else if (key == "effective_param_snapshot") r.effective_param_snapshot.reset();
  else if (key == "intent_id") r.intent_id.reset();
  else if (key == "_completed_at") r.completed_at.reset();
}

}  // namespace

ExecutionReport ExecutionReport::from_json(const Json& j) {
  ExecutionReport r;
  if (!j.is_object()) return r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    r.key_order.push_back(key);
    if (!take_report_field(r, key, v)) r.extra[key] = v;
  }
  return r;
}

void ExecutionReport::append_key(std::string_view key) {
  // With an empty list the report writes in field order, and listing this one key would move it to
  // the front. Only the place is set here; the key is written once its field or `extra` has a
  // value.
  if (key_order.empty() || key_listed(key_order, key)) return;
  key_order.emplace_back(key);
}

void ExecutionReport::put(std::string_view key, Json value) {
  // Without this snapshot a new key would be the sole entry of `key_order` and be written first. A
  // built report with `status` and `ticket` lists those two here, so putting `signal_id` writes it
  // third.
  if (key_order.empty()) {
    // A report built field by field: its keys as it writes them now.
    const Json written = to_json();
    for (auto it = written.begin(); it != written.end(); ++it) key_order.push_back(it.key());
  }
  if (!key_listed(key_order, key)) key_order.emplace_back(key);
  const std::string name(key);
  if (take_report_field(*this, key, value)) {
    // Drops the older form of the value. If `ticket` was read as the text "815" and is now put as
    // 900, the text would otherwise linger and show again once the field is unset.
    if (extra.is_object()) extra.erase(name);
    return;
  }
  // A set field wins over `extra` on writing: with ticket 815 in the field, putting the text "n/a"
  // would still write 815 without this step.
  clear_report_field(*this, key);
  if (!extra.is_object()) extra = Json::object();
  extra[name] = std::move(value);
}

bool ExecutionReport::empty() const {
  // `key_order` is not consulted, since a listed key without a value writes nothing. An optional
  // holding a JSON null counts as set, so a report with just a null `retcode` is not empty.
  return !signal_id && !status && !reason && !latency_ms && !ts && !ticket && !order_id && !deal_id &&
         !reconciliation_ok && !retries && !retcode && !effective_param_snapshot && !intent_id && !completed_at &&
         (!extra.is_object() || extra.empty());
}

std::optional<ReportStatus> ExecutionReport::status_value() const {
  if (status) return status;
  auto it = extra.find("status");
  if (it != extra.end() && it->is_string()) return report_status_from_text(it->get_ref<const std::string&>());
  return std::nullopt;
}

std::string ExecutionReport::status_text() const {
  if (status) return std::string(to_text(*status));
  auto it = extra.find("status");
  return it == extra.end() ? std::string() : base::json_text(*it);
}

std::string ExecutionReport::signal_id_text() const {
  if (signal_id) return *signal_id;
  auto it = extra.find("signal_id");
  return it == extra.end() ? std::string() : base::json_text(*it);
}

std::string ExecutionReport::reason_text() const {
  if (reason) return *reason;
  auto it = extra.find("reason");
  return it == extra.end() ? std::string() : base::json_text(*it);
}

long long ExecutionReport::effective_ticket() const {
  auto one = [&](const std::optional<long long>& field, const char* key) -> long long {
    // A set field is final for its key, even at 0 or below. Negative numbers become 0, so the
    // tests below can take nonzero as found.
    if (field) return *field > 0 ? *field : 0;
    auto it = extra.find(key);
    return it == extra.end() ? 0 : positive_whole(*it);
  };
  // With ticket 0, a `deal_id` kept as the text "815" and `order_id` 902, the first step gives 0
  // and the second returns 815.
  if (long long t = one(ticket, "ticket")) return t;
  if (long long t = one(deal_id, "deal_id")) return t;
  return one(order_id, "order_id");
}

// Not the opposite of `effective_ticket` finding a number: a ticket of -5 or 0.4 is passed over
// there, yet counts as present here, as do an array and a map.
bool ExecutionReport::ticket_missing() const {
  if (ticket) return *ticket == 0;
  auto it = extra.find("ticket");
  if (it == extra.end() || it->is_null()) return true;
  if (it->is_string()) {
    const auto& t = it->get_ref<const std::string&>();
    if (base::trim(t).empty()) return true;
    auto d = base::number_from_text(t);
    return d && *d == 0.0;
  }
  if (it->is_number()) return it->get<double>() == 0.0;
  if (it->is_boolean()) return !it->get<bool>();
  return false;
}

}  // namespace pelmora::core
