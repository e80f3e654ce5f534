#include "bridge/intent.hpp"

#include <cmath>
#include <cstdlib>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace pelmora::bridge {

namespace {
bool is_blank_field(const Json* v) {
  return !v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
}

const Json* intent_key(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : base::py_str(v); }

// A number from a JSON number, a boolean or a numeric text; 0 otherwise.
double field_number(const Json* v) {
  if (!v) return 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_string()) {
    if (auto d = base::number_from_text(v->get<std::string>()); d && std::isfinite(*d)) return *d;
  }
  return 0.0;
}

// First of the keys whose value is a non-zero number.
double first_number(const Json& signal, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    double d = field_number(intent_key(signal, k));
    if (d != 0.0) return d;
  }
  return 0.0;
}

std::string scaled(double x) {
  double p = std::trunc(x * 1000.0);
  if (!std::isfinite(p)) return "0";
  return std::to_string(static_cast<long long>(p));
}
}  // namespace

std::string generate_intent_id(const Json& signal, std::optional<long long> ts_ms) {
  const Json* sid = intent_key(signal, "signal_id");
  std::string signal_id = is_blank_field(sid) ? "unknown" : as_text(*sid);

  const Json* strat = intent_key(signal, "strategy_id");
  if (!strat) strat = intent_key(signal, "_selected_strategy");
  std::string strategy = is_blank_field(strat) ? "unknown" : as_text(*strat);

  const Json* act = intent_key(signal, "action");
  std::string action = base::to_upper(is_blank_field(act) ? "HOLD" : as_text(*act));
  const Json* sd = intent_key(signal, "side");
  std::string side = base::to_upper(is_blank_field(sd) ? "NONE" : as_text(*sd));

  double price = first_number(signal, {"entry_price", "price"});
  double volume = first_number(signal, {"volume_lots", "volume"});

  std::string suffix;
  if (ts_ms && *ts_ms != 0) {
    suffix = std::to_string(*ts_ms);
  } else {
    double created = field_number(intent_key(signal, "created_ts"));
    suffix = created > 0 ? scaled(created) : "stable";
  }
  return signal_id + "_" + strategy + "_" + action + "_" + side + "_" + scaled(price) + "_" + scaled(volume) + "_" +
         suffix;
}

bool is_terminal_intent_report(std::string_view status) {
  std::string s = base::to_upper(status);
  return s == "FILLED" || s == "REJECTED" || s == "RECONCILED";
}

Json intent_pending_report(const std::string& intent_id) {
  Json r = Json::object();
  r["status"] = "REJECTED";
  r["reason"] = "INTENT_ALREADY_PENDING";
  r["intent_id"] = intent_id;
  r["_completed_at"] = base::now_epoch();
  return r;
}

void IntentStore::expire_locked(double now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second > ttl_)
      it = pending_.erase(it);
    else
      ++it;
  }
  for (auto it = completed_.begin(); it != completed_.end();) {
    double at = 0.0;
    auto c = it->second.find("_completed_at");
    if (c != it->second.end() && c->is_number()) at = c->get<double>();
    if (now - at > ttl_)
      it = completed_.erase(it);
    else
      ++it;
  }
}

std::pair<IntentStart, std::optional<Json>> IntentStore::try_start(const std::string& intent_id) {
  double now = base::now_epoch();
  std::lock_guard lk(mu_);
  expire_locked(now);
  if (auto it = completed_.find(intent_id); it != completed_.end())
    return {IntentStart::duplicate_completed, it->second};
  if (pending_.count(intent_id)) return {IntentStart::duplicate_pending, std::nullopt};
  pending_[intent_id] = now;
  return {IntentStart::fresh, std::nullopt};
}

void IntentStore::complete(const std::string& intent_id, const Json& report, bool cache_result) {
  double now = base::now_epoch();
  std::lock_guard lk(mu_);
  pending_.erase(intent_id);
  if (!cache_result) return;
  Json copy = report;
  if (!copy.is_object()) copy = Json::object();
  if (!copy.contains("_completed_at")) copy["_completed_at"] = now;
  completed_[intent_id] = std::move(copy);
}

std::size_t IntentStore::pending_count() {
  std::lock_guard lk(mu_);
  return pending_.size();
}

std::size_t IntentStore::completed_count() {
  std::lock_guard lk(mu_);
  return completed_.size();
}

void IntentStore::clear() {
  std::lock_guard lk(mu_);
  pending_.clear();
  completed_.clear();
}

IntentStore& intent_store() {
  static IntentStore store(INTENT_STORE_TTL);
  return store;
}

}  // namespace pelmora::bridge
