#include "routing/market_context_cache.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/clock.hpp"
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

// The fingerprint record's written form, written straight into one text:
// the canonical compact form (every map's keys sorted by their bytes, no
// blanks, non-ASCII text \u-escaped, invalid UTF-8 replaced) that
// base::dump_sorted_compact gives the record, without building the record.
// Every map here has fixed keys, written in their sorted order.
class McWriter {
 public:
  // Room for a usual record: the text is not moved as it grows.
  McWriter() : serializer_(nlohmann::detail::output_adapter<char, std::string>(out_), ' ', kReplaceInvalid) {
    out_.reserve(1024);
  }

  // `{"` opens a map and names its first key; key() names the next ones.
  McWriter& open(const char* first_key) {
    out_ += "{\"";
    out_ += first_key;
    out_ += "\":";
    return *this;
  }
  McWriter& key(const char* name) {
    out_ += ",\"";
    out_ += name;
    out_ += "\":";
    return *this;
  }
  McWriter& close() {
    out_ += '}';
    return *this;
  }
  McWriter& text(const std::string& value) {
    if (mcc_writes_as_is(value)) {
      out_ += '"';
      out_ += value;
      out_ += '"';
    } else {
      holder_.get_ref<std::string&>() = value;
      serializer_.dump(holder_, false, true, 0);
    }
    return *this;
  }
  McWriter& number(double value) {
    serializer_.dump(Json(value), false, true, 0);
    return *this;
  }
  McWriter& count(long long value) {
    serializer_.dump(Json(value), false, true, 0);
    return *this;
  }
  McWriter& flag(bool value) {
    out_ += value ? "true" : "false";
    return *this;
  }
  // Any value, in the same canonical form.
  McWriter& value(const Json& v) {
    out_ += base::dump_sorted_compact(v);
    return *this;
  }
  McWriter& raw(char c) {
    out_ += c;
    return *this;
  }
  // A map of texts under fixed keys, given in sorted order.
  McWriter& texts_of(const Json& obj, std::initializer_list<const char*> sorted_keys) {
    bool first = true;
    for (const char* k : sorted_keys) {
      first ? open(k) : key(k);
      first = false;
      text(base::json_text_or(obj, k));
    }
    return close();
  }
  std::string take() { return std::move(out_); }

 private:
  static constexpr auto kReplaceInvalid = Json::error_handler_t::replace;
  // Printable ASCII without a quote or a backslash goes between its quotes
  // as it is in either form; anything else through the serializer.
  static bool mcc_writes_as_is(const std::string& value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
    });
  }

  std::string out_;
  nlohmann::detail::serializer<Json> serializer_;
  Json holder_ = Json(std::string());
};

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

// {bar_count, last_bar_time, last_close, spread} of the snapshot.
void mcc_write_snapshot_part(McWriter& w, const Json& snapshot) {
  static const Json kEmptyMap = Json::object();
  const Json* bars = snapshot.is_object() ? base::json_find(snapshot, "bars") : nullptr;
  const bool has_bars = bars && bars->is_array();
  const Json& last = has_bars && !bars->empty() ? bars->back() : kEmptyMap;
  static const Json kNoTime = Json("");
  const Json* last_time = &kNoTime;
  for (const char* key : {"time", "timestamp", "datetime"}) {
    const Json* v = last.is_object() ? base::json_find(last, key) : nullptr;
    if (v && !v->is_null()) {
      last_time = v;
      break;
    }
  }
  // The bar time is written as it stands (number or text), so two clocks'
  // forms of one time never share a key by accident.
  w.open("bar_count").count(has_bars ? static_cast<long long>(bars->size()) : 0LL);
  w.key("last_bar_time").value(*last_time);
  w.key("last_close").number(mcc_number(last, "close"));
  w.key("spread").number(mcc_number(snapshot, "spread"));
  w.close();
}

// The fingerprint record of the inputs in its written form: resolver_id,
// symbol, timeframe, regime, regime_confidence, regime_classification
// {regime, confidence, atr_ratio, transition_count, change_count, flags},
// the interpreter's and the macro's deciding texts, session_mode,
// m1_loosening {loosening, direction, confidence}, the suppressed intents
// {strategy_id (canonical), strategy_family, intended_side}, plan {regime,
// mode, regime_subtype, timeframe} and snapshot {spread, bar_count,
// last_bar_time, last_close}.
std::string mcc_fingerprint_written(const std::string& resolver_id, const Json& agent_context,
                                    const Json& engine_request, const Json& mt5_snapshot) {
  const Json& ctx = mcc_obj(agent_context);
  const Json& request = mcc_obj(engine_request);
  const Json& snapshot = mcc_obj(mt5_snapshot);

  std::string symbol = base::trim(base::json_text_or(request, "symbol"));
  if (symbol.empty()) symbol = base::trim(base::json_text_or(snapshot, "symbol"));

  std::string session_mode = base::trim(base::json_text_or(mcc_map(ctx, "session_profile"), "mode"));
  if (session_mode.empty())
    session_mode = base::trim(base::json_text_or(mcc_map(ctx, "_session_info"), "session_mode"));
  if (session_mode.empty()) session_mode = "NORMAL";

  const Json& m1 = mcc_map(ctx, "m1_loosening");
  std::string m1_direction = base::json_text_or(m1, "direction");
  if (m1_direction.empty()) m1_direction = "NEUTRAL";
  const Json* m1_flag = base::json_find(m1, "loosening");

  McWriter w;
  w.open("interpreter")
      .texts_of(mcc_map(ctx, "interpreter"), {"counter_trend_risk", "execution_advice", "market_regime",
                                              "market_structure", "regime_subtype", "structural_side"});
  w.key("m1_loosening")
      .open("confidence")
      .number(mcc_number(m1, "confidence"))
      .key("direction")
      .text(m1_direction)
      .key("loosening")
      .flag(m1_flag ? base::json_truthy(*m1_flag) : false)
      .close();
  w.key("macro").texts_of(mcc_map(ctx, "macro"),
                          {"binding_direction", "direction", "effective_direction", "macro_authority", "state"});
  w.key("plan").texts_of(mcc_map(request, "ai_trade_plan"), {"mode", "regime", "regime_subtype", "timeframe"});
  w.key("regime").text(base::json_text_or(ctx, "regime"));

  const Json& rc = mcc_map(ctx, "regime_classification");
  w.key("regime_classification").open("atr_ratio").number(mcc_number(rc, "atr_ratio"));
  w.key("change_count").number(mcc_number(rc, "change_count"));
  w.key("confidence").number(mcc_number(rc, "confidence"));
  w.key("flags");
  if (const Json* flags = base::json_find(rc, "flags")) w.value(*flags);
  else w.raw('[').raw(']');
  w.key("regime").text(base::json_text_or(rc, "regime"));
  w.key("transition_count").number(mcc_number(rc, "transition_count")).close();

  w.key("regime_confidence").number(mcc_number(ctx, "regime_confidence"));
  w.key("resolver_id").text(resolver_id);
  w.key("session_mode").text(session_mode);
  w.key("snapshot");
  mcc_write_snapshot_part(w, snapshot);

  w.key("suppressed_strategy_intents").raw('[');
  if (const Json* list = base::json_find(ctx, "suppressed_strategy_intents"); list && list->is_array()) {
    bool first = true;
    for (const Json& intent : *list) {
      if (!first) w.raw(',');
      first = false;
      const Json& row = mcc_obj(intent);
      w.open("intended_side").text(base::json_text_or(row, "intended_side"));
      w.key("strategy_family").text(base::json_text_or(row, "strategy_family"));
      w.key("strategy_id").text(strategy::canonical_strategy_id(base::json_text_or(row, "strategy_id"))).close();
    }
  }
  w.raw(']');
  w.key("symbol").text(core::normalize_symbol(symbol));
  w.key("timeframe").text(mcc_timeframe(request, snapshot));
  w.close();
  return w.take();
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
  return mcc_fingerprint_written(resolver_id, agent_context, engine_request, mt5_snapshot);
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
