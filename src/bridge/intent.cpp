#include "bridge/intent.hpp"

#include <algorithm>

#include <cmath>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace pelmora::bridge {

namespace {
// A number from a JSON number, a boolean or a numeric text; 0 otherwise.
double intent_number(const Json* v) {
  if (!v) return 0.0;
  auto d = base::json_to_number(*v);
  return d && std::isfinite(*d) ? *d : 0.0;
}

// First of the keys whose value is a non-zero number.
double first_intent_number(const Json& signal, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    double d = intent_number(base::json_find(signal, k));
    if (d != 0.0) return d;
  }
  return 0.0;
}

// A product outside the integer range is as invalid as text: it counts as 0,
// so two such prices never share a wrapped value.
std::string scaled_by_1000(double x) {
  return std::to_string(base::whole_part(x * 1000.0).value_or(0));
}
}  // namespace

std::string generate_intent_id(const Json& signal, std::optional<long long> ts_ms) {
  // The id spells the words as the signal wrote them (upper-cased), not
  // only those of the vocabulary.
  const Json* sid = base::json_find(signal, "signal_id");
  std::string signal_id = base::json_blank(sid) ? "unknown" : base::json_text(*sid);

  const Json* strat = base::json_find(signal, "strategy_id");
  if (!strat) strat = base::json_find(signal, "_selected_strategy");
  std::string strategy = base::json_blank(strat) ? "unknown" : base::json_text(*strat);

  const Json* act = base::json_find(signal, "action");
  std::string action = base::json_blank(act) ? std::string(to_text(Action::hold)) : base::to_upper(base::json_text(*act));
  const Json* sd = base::json_find(signal, "side");
  std::string side = base::json_blank(sd) ? std::string(to_text(Side::none)) : base::to_upper(base::json_text(*sd));

  double price = first_intent_number(signal, {"entry_price", "price"});
  double volume = first_intent_number(signal, {"volume_lots", "volume"});

  std::string suffix;
  if (ts_ms && *ts_ms != 0) {
    suffix = std::to_string(*ts_ms);
  } else {
    double created = intent_number(base::json_find(signal, "created_ts"));
    suffix = created > 0 ? scaled_by_1000(created) : "stable";
  }
  return signal_id + "_" + strategy + "_" + action + "_" + side + "_" + scaled_by_1000(price) + "_" + scaled_by_1000(volume) + "_" +
         suffix;
}

bool is_terminal_intent_report(std::string_view status) {
  auto s = report_status_from_text(status);
  return s && settles_intent(*s);
}

ExecutionReport intent_pending_report(const std::string& intent_id) {
  ExecutionReport r;
  r.status = ReportStatus::rejected;
  r.reason = "INTENT_ALREADY_PENDING";
  r.intent_id = intent_id;
  r.completed_at = base::now_epoch();
  return r;
}

void IntentStore::expire_locked(double now_mono) {
  // Ages on the monotonic clock: a step of the wall clock neither keeps an
  // intent past its time nor ends it early.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now_mono - it->second > ttl_)
      it = pending_.erase(it);
    else
      ++it;
  }
  for (auto it = completed_mono_.begin(); it != completed_mono_.end();) {
    if (now_mono - it->second > ttl_) {
      completed_.erase(it->first);
      it = completed_mono_.erase(it);
    } else {
      ++it;
    }
  }
}

std::pair<IntentStart, std::optional<Json>> IntentStore::try_start(const std::string& intent_id) {
  const double now_mono = base::monotonic();
  std::lock_guard lk(mu_);
  expire_locked(now_mono);
  if (auto it = completed_.find(intent_id); it != completed_.end())
    return {IntentStart::duplicate_completed, it->second};
  if (pending_.count(intent_id)) return {IntentStart::duplicate_pending, std::nullopt};
  pending_[intent_id] = now_mono;
  return {IntentStart::fresh, std::nullopt};
}

void IntentStore::complete(const std::string& intent_id, const Json& report, bool cache_result) {
  const double now = base::now_epoch();
  const double now_mono = base::monotonic();
  std::lock_guard lk(mu_);
  pending_.erase(intent_id);
  if (!cache_result) return;
  Json copy = report;
  if (!copy.is_object()) copy = Json::object();
  // A report completed earlier (read back from the durable record) keeps its
  // age: the wall clock is read once, here, to place it on the monotonic one.
  double age = 0.0;
  if (auto c = copy.find("_completed_at"); c != copy.end() && c->is_number()) age = std::max(0.0, now - c->get<double>());
  if (!copy.contains("_completed_at")) copy["_completed_at"] = now;
  completed_[intent_id] = std::move(copy);
  completed_mono_[intent_id] = now_mono - age;
}

std::size_t IntentStore::pending_count() {
  std::lock_guard lk(mu_);
  return pending_.size();
}

std::size_t IntentStore::completed_count() {
  std::lock_guard lk(mu_);
  return completed_.size();
}

void IntentStore::forget(const std::string& intent_id) {
  std::lock_guard lk(mu_);
  pending_.erase(intent_id);
  completed_.erase(intent_id);
  completed_mono_.erase(intent_id);
}

void IntentStore::clear() {
  std::lock_guard lk(mu_);
  pending_.clear();
  completed_.clear();
  completed_mono_.clear();
}

IntentStore& intent_store() {
  static IntentStore store(INTENT_STORE_TTL);
  return store;
}

}  // namespace pelmora::bridge
