#pragma once
// Order-intent identity and the in-process deduplication store that keeps the
// live order paths from sending the same intent twice.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "core/order_records.hpp"

namespace pelmora::bridge {

inline constexpr double INTENT_STORE_TTL = 300.0;  // seconds

// `<signal>_<strategy>_<ACTION>_<SIDE>_<price*1000>_<volume*1000>_<suffix>`;
// the suffix is `ts_ms` when given and non-zero, else `created_ts`*1000 when
// that is above 0, else "stable". Products are truncated toward zero.
std::string generate_intent_id(const Json& signal, std::optional<long long> ts_ms = std::nullopt);

// True for the statuses that settle an intent: FILLED, REJECTED, RECONCILED (any case).
bool is_terminal_intent_report(std::string_view status);

// The report a live order path returns when the same intent is still being
// sent: REJECTED / INTENT_ALREADY_PENDING with the intent id and the time.
ExecutionReport intent_pending_report(const std::string& intent_id);

enum class IntentStart { fresh, duplicate_completed, duplicate_pending };

class IntentStore {
 public:
  explicit IntentStore(double ttl_seconds = INTENT_STORE_TTL) : ttl_(ttl_seconds) {}

  // (fresh, none), (duplicate_completed, cached report) or (duplicate_pending, none).
  std::pair<IntentStart, std::optional<Json>> try_start(const std::string& intent_id);
  // Ends the pending state; with `cache_result` keeps a copy of the report
  // (stamped with `_completed_at` unless it carries one).
  void complete(const std::string& intent_id, const Json& report, bool cache_result = true);

  // Forgets one intent, pending or completed (a request taken back).
  void forget(const std::string& intent_id);

  double ttl() const { return ttl_; }
  std::size_t pending_count();
  std::size_t completed_count();
  // Forgets everything (tests start each case with an empty store).
  void clear();

 private:
  void expire_locked(double now_mono);

  std::mutex mu_;
  double ttl_;
  std::map<std::string, double> pending_;         // monotonic start
  std::map<std::string, Json> completed_;         // the cached report
  std::map<std::string, double> completed_mono_;  // monotonic completion
};

// The store shared by the order paths that dispatch_execution picks for its
// callers, created on first use with the 300 s time-to-live. A path built
// once for a daemon keeps its own.
IntentStore& intent_store();

}  // namespace pelmora::bridge
