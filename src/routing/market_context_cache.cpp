#include "routing/market_context_cache.hpp"

#include <mutex>
#include <utility>

#include "base/clock.hpp"
#include "base/json_build.hpp"
#include "base/text.hpp"
#include "core/symbol_resolver.hpp"
#include "core/trading_types.hpp"
#include "market/market_context.hpp"
#include "routing/decision_policy.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::routing {

namespace {

constexpr const char* kDefaultResolverId = "market.resolve_unified_market_context";

struct MarketContextSlot {
  std::mutex mutex;
  MarketContextResolver resolver;  // empty: the unified market context resolver
  std::string resolver_id = kDefaultResolverId;
  std::string fingerprint;  // the written fingerprint record, empty: none
  double ts = 0.0;
  Json value = Json::object();
};

MarketContextSlot& market_context_slot() {
  static MarketContextSlot slot;
  return slot;
}

// The value when it is a map, else an empty map.
const Json& mcc_obj(const Json& v) {
  static const Json kEmpty = Json::object();
  return v.is_object() ? v : kEmpty;
}

const Json& mcc_map(const Json& obj, const char* key) {
  if (!obj.is_object()) return mcc_obj(obj);
  auto it = obj.find(key);
  return it != obj.end() ? mcc_obj(*it) : mcc_obj(Json());
}

// A missing or non-numeric number counts as 0.
double mcc_number(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0.0;
  const Json* v = base::json_find(obj, key);
  return v ? _safe_float(*v, 0.0) : 0.0;
}

// A map built key by key into room made for all its keys (a nested
// initialiser list copies every value twice); the keys are distinct.
struct McRecord {
  Json out = Json::object();
  explicit McRecord(std::size_t keys) { out.get_ref<Json::object_t&>().reserve(keys); }
  McRecord& put(const char* key, Json value) {
    base::json_append_new_member(out, key, std::move(value));
    return *this;
  }
  Json take() { return std::move(out); }
};

Json mcc_subset_texts(const Json& obj, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(keys.size());
  for (const char* key : keys) base::json_append_new_member(out, key, base::json_text_or(obj, key));
  return out;
}

std::string mcc_timeframe(const Json& request, const Json& snapshot) {
  for (const char* key : {"timeframe", "interval"}) {
    const std::string v = base::trim(base::json_text_or(request, key));
    if (!v.empty()) return base::to_upper(v);
  }
  const std::string plan_tf = base::trim(base::json_text_or(mcc_map(request, "ai_trade_plan"), "timeframe"));
  if (!plan_tf.empty()) return base::to_upper(plan_tf);
  const Json* bars = snapshot.is_object() ? base::json_find(snapshot, "bars") : nullptr;
  if (bars && bars->is_array() && !bars->empty()) {
    const std::string bar_tf = base::trim(base::json_text_or(bars->back(), "timeframe"));
    if (!bar_tf.empty()) return base::to_upper(bar_tf);
  }
  return std::string(to_text(Timeframe::m5));
}

Json mcc_snapshot_part(const Json& snapshot) {
  const Json* bars = snapshot.is_object() ? base::json_find(snapshot, "bars") : nullptr;
  const bool has_bars = bars && bars->is_array();
  const Json last = has_bars && !bars->empty() ? bars->back() : Json::object();
  Json last_time = Json("");
  for (const char* key : {"time", "timestamp", "datetime"}) {
    const Json* v = last.is_object() ? base::json_find(last, key) : nullptr;
    if (v && !v->is_null()) {
      last_time = *v;
      break;
    }
  }
  // The bar time is written as it stands (number or text), so two clocks'
  // forms of one time never share a key by accident.
  return McRecord(4)
      .put("spread", mcc_number(snapshot, "spread"))
      .put("bar_count", has_bars ? static_cast<long long>(bars->size()) : 0LL)
      .put("last_bar_time", std::move(last_time))
      .put("last_close", mcc_number(last, "close"))
      .take();
}

Json mcc_fingerprint_record(const std::string& resolver_id, const Json& agent_context, const Json& engine_request,
                            const Json& mt5_snapshot) {
  const Json& ctx = mcc_obj(agent_context);
  const Json& request = mcc_obj(engine_request);
  const Json& snapshot = mcc_obj(mt5_snapshot);

  std::string symbol = base::trim(base::json_text_or(request, "symbol"));
  if (symbol.empty()) symbol = base::trim(base::json_text_or(snapshot, "symbol"));

  const Json& rc = mcc_map(ctx, "regime_classification");
  Json rc_part = McRecord(6)
                     .put("regime", base::json_text_or(rc, "regime"))
                     .put("confidence", mcc_number(rc, "confidence"))
                     .put("atr_ratio", mcc_number(rc, "atr_ratio"))
                     .put("transition_count", mcc_number(rc, "transition_count"))
                     .put("change_count", mcc_number(rc, "change_count"))
                     .put("flags", rc.contains("flags") ? rc.at("flags") : Json::array())
                     .take();

  std::string session_mode = base::trim(base::json_text_or(mcc_map(ctx, "session_profile"), "mode"));
  if (session_mode.empty())
    session_mode = base::trim(base::json_text_or(mcc_map(ctx, "_session_info"), "session_mode"));
  if (session_mode.empty()) session_mode = "NORMAL";

  const Json& m1 = mcc_map(ctx, "m1_loosening");
  std::string m1_direction = base::json_text_or(m1, "direction");
  if (m1_direction.empty()) m1_direction = "NEUTRAL";
  const Json* m1_flag = base::json_find(m1, "loosening");

  Json suppressed = Json::array();
  if (const Json* list = base::json_find(ctx, "suppressed_strategy_intents"); list && list->is_array()) {
    for (const Json& intent : *list) {
      const Json& row = mcc_obj(intent);
      suppressed.push_back(McRecord(3)
                               .put("strategy_id", strategy::canonical_strategy_id(base::json_text_or(row, "strategy_id")))
                               .put("strategy_family", base::json_text_or(row, "strategy_family"))
                               .put("intended_side", base::json_text_or(row, "intended_side"))
                               .take());
    }
  }

  const Json& plan = mcc_map(request, "ai_trade_plan");
  return McRecord(14)
      .put("resolver_id", resolver_id)
      .put("symbol", core::normalize_symbol(symbol))
      .put("timeframe", mcc_timeframe(request, snapshot))
      .put("regime", base::json_text_or(ctx, "regime"))
      .put("regime_confidence", mcc_number(ctx, "regime_confidence"))
      .put("regime_classification", std::move(rc_part))
      .put("interpreter",
           mcc_subset_texts(mcc_map(ctx, "interpreter"), {"market_structure", "market_regime", "regime_subtype",
                                                          "execution_advice", "counter_trend_risk", "structural_side"}))
      .put("macro", mcc_subset_texts(mcc_map(ctx, "macro"), {"direction", "effective_direction", "binding_direction",
                                                             "macro_authority", "state"}))
      .put("session_mode", session_mode)
      .put("m1_loosening", McRecord(3)
                               .put("loosening", m1_flag ? base::json_truthy(*m1_flag) : false)
                               .put("direction", m1_direction)
                               .put("confidence", mcc_number(m1, "confidence"))
                               .take())
      .put("suppressed_strategy_intents", std::move(suppressed))
      .put("plan", McRecord(4)
                       .put("regime", base::json_text_or(plan, "regime"))
                       .put("mode", base::json_text_or(plan, "mode"))
                       .put("regime_subtype", base::json_text_or(plan, "regime_subtype"))
                       .put("timeframe", base::json_text_or(plan, "timeframe"))
                       .take())
      .put("snapshot", mcc_snapshot_part(snapshot))
      .take();
}

Json mcc_default_resolve(const Json& agent_context, const Json& engine_request, const Json& mt5_snapshot) {
  return market::resolve_unified_market_context(agent_context, engine_request, mt5_snapshot).to_json();
}

}  // namespace

namespace {

// The fingerprint's record in its written form. Two inputs share a
// fingerprint exactly when these bytes are equal, so the slot keeps the bytes
// and compares them instead of hashing them at every call; a record that
// cannot be written fails here, as the fingerprint does.
std::string mcc_fingerprint_text(const Json& agent_context, const Json& engine_request, const Json& mt5_snapshot) {
  std::string resolver_id;
  {
    MarketContextSlot& slot = market_context_slot();
    std::lock_guard<std::mutex> g(slot.mutex);
    resolver_id = slot.resolver_id;
  }
  return base::dump_sorted_compact(mcc_fingerprint_record(resolver_id, agent_context, engine_request, mt5_snapshot));
}

}  // namespace

std::string _build_market_context_cache_fingerprint(const Json& agent_context, const Json& engine_request,
                                                    const Json& mt5_snapshot) {
  return base::sha1_hex(mcc_fingerprint_text(agent_context, engine_request, mt5_snapshot));
}

Json _resolve_market_context_cached(const Json& agent_context, const Json& engine_request, const Json& mt5_snapshot) {
  std::string fingerprint = mcc_fingerprint_text(agent_context, engine_request, mt5_snapshot);
  MarketContextSlot& slot = market_context_slot();
  MarketContextResolver resolver;
  {
    std::lock_guard<std::mutex> g(slot.mutex);
    const double age = base::now_epoch() - slot.ts;
    if (!slot.value.empty() && slot.fingerprint == fingerprint && age <= kMarketContextCacheSec) return slot.value;
    resolver = slot.resolver;
  }
  Json value = resolver ? resolver(mcc_obj(agent_context), mcc_obj(engine_request), mt5_snapshot)
                        : mcc_default_resolve(agent_context, engine_request, mt5_snapshot);
  if (!value.is_object()) value = Json::object();
  std::lock_guard<std::mutex> g(slot.mutex);
  slot.fingerprint = std::move(fingerprint);
  slot.ts = base::now_epoch();
  slot.value = value;
  return value;
}

void set_market_context_resolver(MarketContextResolver resolver, std::string resolver_id) {
  MarketContextSlot& slot = market_context_slot();
  std::lock_guard<std::mutex> g(slot.mutex);
  const bool restore = !resolver;
  slot.resolver = std::move(resolver);
  slot.resolver_id = restore ? std::string(kDefaultResolverId)
                             : (resolver_id.empty() ? std::string("custom") : std::move(resolver_id));
  slot.fingerprint.clear();
  slot.ts = 0.0;
  slot.value = Json::object();
}

void reset_market_context_cache() {
  MarketContextSlot& slot = market_context_slot();
  std::lock_guard<std::mutex> g(slot.mutex);
  slot.fingerprint.clear();
  slot.ts = 0.0;
  slot.value = Json::object();
}

}  // namespace pelmora::routing
