#pragma once
// The order records that cross areas: the request the engine writes for the
// expert advisor (`to_ea/<signal_id>.request.json`, pipeline form) and the
// execution report that every order path returns and the books keep.
//
// Fields are declared in the order the file lists them; `to_json` writes that
// order and `from_json` reads it back. A record read from a file keeps the
// file's key order, and every key it does not model rides along in `extra`
// untouched, so a report passed on is passed on as written. A value that is
// not in its field's form (a ticket written as text, a status in lower case,
// a null) stays in `extra` under its own key as well; the readers below
// (`status_value`, `effective_ticket`, ...) look there too, and a field the
// engine sets afterwards takes the key's place. Integers and decimals keep
// their JSON forms through the field types (`long long` against `double`).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/trading_types.hpp"

namespace pelmora::core {

// The request of one pipeline order for the advisor.
struct OrderRequest {
  std::optional<std::string> signal_id;  // the identifier; the file's stem
  std::optional<std::string> intent_id;
  std::optional<std::string> symbol;
  // Upper case. OPEN, CLOSE or MODIFY from the pipeline; the file takes any word.
  std::optional<std::string> action;
  // Upper case. BUY or SELL for OPEN; otherwise whatever the signal carries
  // (often NONE or empty).
  std::optional<std::string> side;
  std::optional<double> volume;    // lots
  std::optional<double> sl_price;  // 0 = none
  std::optional<double> tp_price;  // 0 = none
  std::optional<long long> ticket;  // 0 = none
  std::optional<Json> signal;       // the whole signal as dispatched
  std::optional<std::string> ts;    // ISO 8601 UTC with microseconds
  std::optional<Json> effective_param_snapshot;  // OPEN only
  Json extra = Json::object();  // count, timeframe, days, country as the signal had them; keys not modelled
  std::vector<std::string> key_order;  // the file's key order when read; empty for a record we build

  Json to_json() const;
  // A value that is not a map reads as an empty record.
  static OrderRequest from_json(const Json& j);

  std::optional<Action> action_value() const;
  std::optional<Side> side_value() const;
};

// The outcome of one dispatched signal.
struct ExecutionReport {
  std::optional<std::string> signal_id;  // absent only on the duplicate-pending rejection
  std::optional<ReportStatus> status;
  std::optional<std::string> reason;     // reason code
  std::optional<long long> latency_ms;   // reports the live paths build themselves
  std::optional<std::string> ts;         // ISO 8601 UTC
  std::optional<long long> ticket;       // direct path: the deal, else the order number
  std::optional<long long> order_id;
  std::optional<long long> deal_id;
  std::optional<bool> reconciliation_ok;
  std::optional<long long> retries;
  std::optional<Json> retcode;  // a terminal return code, or a code text
  std::optional<Json> effective_param_snapshot;  // OPEN orders on the live paths
  std::optional<std::string> intent_id;
  std::optional<double> completed_at;  // `_completed_at`, epoch seconds
  Json extra = Json::object();         // keys not modelled, and values not in their field's form
  // The key order when read, or once a key was put by name (`put`); empty
  // for a report we build field by field.
  std::vector<std::string> key_order;

  // A report the engine builds: {signal_id, status, reason, latency_ms (when
  // `start_ms` is given: now - start), ts (now)}.
  static ExecutionReport made(ReportStatus status, std::string signal_id, std::string reason,
                              std::optional<long long> start_ms = std::nullopt);

  Json to_json() const;
  // A value that is not a map reads as an empty report.
  static ExecutionReport from_json(const Json& j);

  // On a report read from a file, places `key` last in the written order
  // when the file did not have it, where a map puts a newly added key. No
  // effect on a report we build (written in field order) or a key in place.
  void append_key(std::string_view key);
  // Sets `key` the way reading a map takes it: into its field when the
  // value has the field's form, else into `extra` (the field then unset). A
  // key already written keeps its place, a new one goes last, as on a map.
  void put(std::string_view key, Json value);
  // True when the report has no key at all (it writes as `{}`).
  bool empty() const;

  // The status, also when written in another case: absent when missing or
  // not a status word.
  std::optional<ReportStatus> status_value() const;
  // `status` as written ("" when absent or null; other values as messages show them).
  std::string status_text() const;
  // `signal_id` as text ("" when absent or null; other values as messages show them).
  std::string signal_id_text() const;
  // `reason` as text, the same way.
  std::string reason_text() const;
  // The first of `ticket`, `deal_id`, `order_id` that reads as a positive
  // whole number (integers, decimals cut to their whole part, integer texts); else 0.
  long long effective_ticket() const;
  // True when `ticket` is absent, null, 0, false, blank text or a text reading 0.
  bool ticket_missing() const;
};

}  // namespace pelmora::core

namespace pelmora {
using core::ExecutionReport;
using core::OrderRequest;
}  // namespace pelmora
