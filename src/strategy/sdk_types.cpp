/*
 * Turns the plug-in records into JSON maps and reads them back. Each from_json starts with a
 * default-built local record and overwrites its fields, through req_str for required text and
 * mostly through the get helpers for the rest, so a helper that finds no usable value leaves the
 * default standing. The overload of get is picked by the C++ type of the target field, so changing
 * a field's type also changes how its value is parsed. A missing required field or an out-of-range
 * number throws before the record is returned, so a caller never receives a half-filled one. Key
 * names are spelled out separately for writing and reading and have to stay equal.
 */
#include "strategy/sdk_types.hpp"

#include <cstdint>

#include <cmath>

#include <stdexcept>

namespace pelmora::strategy {

namespace {

// Starts from Json::array() so that an empty vector is written as [] and not as null, which is
// what a default-built Json would give.
Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Fetches a text field that has to be there and throws with the key's name when the lookup yields
// nothing. A value of another type is not refused but kept as its JSON text: the number 7 becomes
// "7" and true becomes "true".
std::string req_str(const Json& j, const char* key) {
  const Json* v = base::json_find_set(j, key);
  if (!v) throw std::invalid_argument(std::string("missing required field: ") + key);
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

// Optional text is converted in the same way as in req_str, so a revision sent as the number 2 is
// stored as "2". If the lookup yields nothing, out is not touched.
void get(const Json& j, const char* key, std::string& out) {
  if (const Json* v = base::json_find_set(j, key)) out = v->is_string() ? v->get<std::string>() : v->dump();
}
// is_number() covers whole numbers too, so 3 is read as 3.0. Text such as "3" is not parsed and
// leaves the old value in place.
void get(const Json& j, const char* key, double& out) {
  if (const Json* v = base::json_find_set(j, key); v && v->is_number()) out = v->get<double>();
}
// A number a plug-in sent, as a whole number: a fraction is cut toward
// zero; a value no 64-bit whole number holds (infinite, NaN, beyond +-9e18,
// an unsigned above the signed range) is refused, never cast.
long long sdk_whole(const Json& v, const char* key) {
  // This test has to come before the conversion below, where an unsigned value above INT64_MAX
  // would wrap: 9223372036854775808 would come out as -9223372036854775808.
  if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(INT64_MAX))
    throw std::invalid_argument(std::string("field out of range: ") + key);
  // The 9e18 limit applies to floats alone: the integer 9100000000000000000 is returned as it
  // stands, while 9.1e18 sent as a float is refused. Callers test is_number() first, because text
  // here would raise the JSON library's own type error instead of std::invalid_argument.
  if (!v.is_number_float()) return v.get<long long>();
  const double x = v.get<double>();
  // Casting a double that does not fit into long long is undefined behaviour, so the limit sits a
  // little below 2^63, which is about 9.22e18. NaN needs the isfinite test because a >= comparison
  // with it is false.
  if (!std::isfinite(x) || std::fabs(x) >= 9.0e18) throw std::invalid_argument(std::string("field out of range: ") + key);
  return static_cast<long long>(x);
}
// A value of the wrong type is ignored, but a number out of range throws: a ttl_ms of 1e19 fails
// the whole record instead of falling back to 30000. A ttl_ms of 1500.7 is stored as 1500.
void get(const Json& j, const char* key, long long& out) {
  if (const Json* v = base::json_find_set(j, key); v && v->is_number()) out = sdk_whole(*v, key);
}
// Only JSON true and false count. The values 1, 0 and "true" leave the old value in place.
void get(const Json& j, const char* key, bool& out) {
  if (const Json* v = base::json_find_set(j, key); v && v->is_boolean()) out = v->get<bool>();
}
// In a fresh record the optional stays empty unless a number is found. The null that to_json
// writes for an empty optional is not a number, so it reads back as empty.
void get(const Json& j, const char* key, std::optional<double>& out) {
  if (const Json* v = base::json_find_set(j, key); v && v->is_number()) out = v->get<double>();
}
// Ignores other types like the double form, but the number passes through sdk_whole, so 12.8 is
// stored as 12 and 1e19 throws.
void get(const Json& j, const char* key, std::optional<long long>& out) {
  if (const Json* v = base::json_find_set(j, key); v && v->is_number()) out = sdk_whole(*v, key);
}
// Converts where the numeric optionals would skip: an error sent as the number 404 fills the field
// with "404".
void get(const Json& j, const char* key, std::optional<std::string>& out) {
  if (const Json* v = base::json_find_set(j, key)) out = v->is_string() ? v->get<std::string>() : v->dump();
}
void get(const Json& j, const char* key, std::vector<std::string>& out) {
  if (const Json* v = base::json_find_set(j, key); v && v->is_array()) {
    // The list that was sent replaces the old one instead of extending it. Clearing waits until
    // the array test has passed, so a value of another type keeps the old entries, while an empty
    // array empties the list.
    out.clear();
    // Entries keep their order and their duplicates, and none is dropped for its type: ["a", 5]
    // gives "a" and "5".
    for (const auto& e : *v) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  }
}
// Has a name of its own because maps and lists both land in a Json field, so an overload of get
// could not tell which shape is wanted. A found object replaces the default as a whole, without
// merging keys, and its contents are not checked.
void get_map(const Json& j, const char* key, Json& out) {
  if (const Json* v = base::json_find_set(j, key); v && v->is_object()) out = *v;
}
// Keeps the field an array: an object or a number under the key is ignored, so bars and
// open_orders can still be looped over as lists after reading.
void get_list(const Json& j, const char* key, Json& out) {
  if (const Json* v = base::json_find_set(j, key); v && v->is_array()) out = *v;
}

}  // namespace

// The nested braces become a JSON object because every inner list is a pair that starts with text.
// One entry of another shape would make the whole result an array.
Json StrategyManifest::to_json() const {
  return Json{{"strategy_id", strategy_id},
              {"name", name},
              {"version", version},
              {"kind", kind},
              {"entrypoint", entrypoint},
              {"description", description},
              {"author", author},
              {"tags", strings(tags)},
              {"capabilities", strings(capabilities)},
              {"supported_symbols", strings(supported_symbols)},
              {"supported_timeframes", strings(supported_timeframes)},
              {"params_schema", params_schema},
              {"default_mode", default_mode},
              {"trust_level", trust_level}};
}

// The order of the req_str calls decides which key the error names: a map that holds only "name"
// fails on strategy_id.
StrategyManifest StrategyManifest::from_json(const Json& j) {
  StrategyManifest m;
  m.strategy_id = req_str(j, "strategy_id");
  m.name = req_str(j, "name");
  m.version = req_str(j, "version");
  m.kind = req_str(j, "kind");
  m.entrypoint = req_str(j, "entrypoint");
  get(j, "description", m.description);
  get(j, "author", m.author);
  get(j, "tags", m.tags);
  get(j, "capabilities", m.capabilities);
  get(j, "supported_symbols", m.supported_symbols);
  get(j, "supported_timeframes", m.supported_timeframes);
  // The schema is stored as sent; only its being an object is tested, not whether it is a usable
  // schema.
  get_map(j, "params_schema", m.params_schema);
  get(j, "default_mode", m.default_mode);
  get(j, "trust_level", m.trust_level);
  return m;
}

Json StrategyInitContext::to_json() const {
  return Json{{"strategy_id", strategy_id}, {"strategy_version", strategy_version},
              {"config_revision", config_revision}, {"symbol", symbol},
              {"timeframe", timeframe}, {"mode", mode},
              {"config", config}, {"shared_features", shared_features},
              {"env", env}};
}

// All six text fields must be present, as none has a default to fall back on. The three maps may
// be left out and then stay {}.
StrategyInitContext StrategyInitContext::from_json(const Json& j) {
  StrategyInitContext c;
  c.strategy_id = req_str(j, "strategy_id");
  c.strategy_version = req_str(j, "strategy_version");
  c.config_revision = req_str(j, "config_revision");
  c.symbol = req_str(j, "symbol");
  c.timeframe = req_str(j, "timeframe");
  c.mode = req_str(j, "mode");
  get_map(j, "config", c.config);
  get_map(j, "shared_features", c.shared_features);
  get_map(j, "env", c.env);
  return c;
}

// Passes on a copy of the stored bars, so the key list is written in one place only and this
// snapshot keeps its own bars.
Json MarketSnapshot::to_json() const { return to_json_with_bars(bars); }

// Taking the bars by value lets a caller send, say, the last 50 of 500 without editing the
// snapshot, and lets the function move its own copy into the result.
Json MarketSnapshot::to_json_with_bars(Json bars_json) const {
  return Json{{"symbol", symbol}, {"timeframe", timeframe}, {"timestamp_ms", timestamp_ms},
              {"bars", std::move(bars_json)}, {"params", params}, {"bid", base::json_or_null(bid)},
              {"ask", base::json_or_null(ask)}, {"mid", base::json_or_null(mid)}, {"spread", base::json_or_null(spread)},
              {"indicators", indicators}, {"regime", regime}, {"session", session},
              {"macro", macro}, {"vol_ratio", vol_ratio}, {"session_mode", session_mode}};
}

MarketSnapshot MarketSnapshot::from_json(const Json& j) {
  MarketSnapshot s;
  s.symbol = req_str(j, "symbol");
  s.timeframe = req_str(j, "timeframe");
  // get() is silent about a missing key, so the requirement is tested here; otherwise a map
  // without a time would pass with timestamp_ms 0.
  if (!base::json_find_set(j, "timestamp_ms")) throw std::invalid_argument("missing required field: timestamp_ms");
  get(j, "timestamp_ms", s.timestamp_ms);
  // Bars are copied as raw JSON; neither their fields nor their time order is checked at this
  // point.
  get_list(j, "bars", s.bars);
  get_map(j, "params", s.params);
  get(j, "bid", s.bid);
  get(j, "ask", s.ask);
  get(j, "mid", s.mid);
  get(j, "spread", s.spread);
  get_map(j, "indicators", s.indicators);
  get_map(j, "regime", s.regime);
  get_map(j, "session", s.session);
  get_map(j, "macro", s.macro);
  get(j, "vol_ratio", s.vol_ratio);
  get(j, "session_mode", s.session_mode);
  return s;
}

Json StrategyIntent::to_json() const {
  return Json{{"strategy_id", strategy_id}, {"strategy_version", strategy_version},
              {"config_revision", config_revision}, {"instance_id", instance_id},
              {"action", action}, {"side", side}, {"confidence", confidence},
              {"priority", priority}, {"ttl_ms", ttl_ms}, {"reason", reason},
              {"tags", strings(tags)}, {"entry_plan", entry_plan},
              {"exit_plan", exit_plan}, {"diagnostics", diagnostics}};
}

StrategyIntent StrategyIntent::from_json(const Json& j) {
  StrategyIntent i;
  i.strategy_id = req_str(j, "strategy_id");
  i.strategy_version = req_str(j, "strategy_version");
  i.config_revision = req_str(j, "config_revision");
  i.instance_id = req_str(j, "instance_id");
  i.action = req_str(j, "action");
  i.side = req_str(j, "side");
  const Json* c = base::json_find_set(j, "confidence");
  // Tests the type as well as the presence. get() would skip the text "0.8" and leave 0.0, which
  // would then pass the range test below as a real confidence.
  if (!c || !c->is_number()) throw std::invalid_argument("missing required field: confidence");
  i.confidence = c->get<double>();
  // A confidence is a share: anything outside 0..1 (or not finite) is a
  // broken intent, not a very sure one.
  if (!std::isfinite(i.confidence) || i.confidence < 0.0 || i.confidence > 1.0)
    throw std::invalid_argument("field out of range: confidence");
  get(j, "priority", i.priority);
  get(j, "ttl_ms", i.ttl_ms);
  get(j, "reason", i.reason);
  get(j, "tags", i.tags);
  // The two plans and the diagnostics are free-form: what keys they hold is between the plug-in
  // and whoever reads the intent.
  get_map(j, "entry_plan", i.entry_plan);
  get_map(j, "exit_plan", i.exit_plan);
  get_map(j, "diagnostics", i.diagnostics);
  return i;
}

Json StrategyRiskOpinion::to_json() const {
  return Json{{"allow", allow}, {"severity", severity}, {"recommended_action", recommended_action},
              {"score", score}, {"reasons", strings(reasons)}, {"overlays", overlays}};
}

StrategyRiskOpinion StrategyRiskOpinion::from_json(const Json& j) {
  StrategyRiskOpinion o;
  const Json* a = base::json_find_set(j, "allow");
  // The struct's default for allow is true, so a silent fallback would turn a missing or wrongly
  // typed answer into permission. Only a JSON boolean is accepted; 0 or "false" throws.
  if (!a || !a->is_boolean()) throw std::invalid_argument("missing required field: allow");
  o.allow = a->get<bool>();
  get(j, "severity", o.severity);
  get(j, "recommended_action", o.recommended_action);
  get(j, "score", o.score);
  get(j, "reasons", o.reasons);
  get_map(j, "overlays", o.overlays);
  return o;
}

// Unset optionals keep their meaning in the map: a quantity that was not given is written as null,
// a quantity of zero as 0.0.
Json TradeIntent::to_json() const {
  return Json{{"strategy_id", strategy_id}, {"symbol", symbol}, {"instance_id", instance_id},
              {"action", action}, {"side", side}, {"quantity", base::json_or_null(quantity)},
              {"entry_price", base::json_or_null(entry_price)}, {"stop_loss", base::json_or_null(stop_loss)},
              {"take_profit", base::json_or_null(take_profit)}, {"time_in_force", time_in_force},
              {"metadata", metadata}};
}

// Only the ids, symbol, action and side are required. The price levels are read one by one and are
// not compared with each other or with the side.
TradeIntent TradeIntent::from_json(const Json& j) {
  TradeIntent t;
  t.strategy_id = req_str(j, "strategy_id");
  t.symbol = req_str(j, "symbol");
  t.instance_id = req_str(j, "instance_id");
  t.action = req_str(j, "action");
  t.side = req_str(j, "side");
  get(j, "quantity", t.quantity);
  get(j, "entry_price", t.entry_price);
  get(j, "stop_loss", t.stop_loss);
  get(j, "take_profit", t.take_profit);
  get(j, "time_in_force", t.time_in_force);
  get_map(j, "metadata", t.metadata);
  return t;
}

Json RiskSnapshot::to_json() const {
  return Json{{"timestamp_ms", timestamp_ms}, {"symbol", symbol}, {"account_id", account_id},
              {"risk_state", risk_state}, {"block_new_orders", block_new_orders},
              {"reduce_only", reduce_only}, {"margin_ratio", base::json_or_null(margin_ratio)},
              {"exposure_ratio", base::json_or_null(exposure_ratio)}, {"spread_risk", base::json_or_null(spread_risk)},
              {"volatility_risk", base::json_or_null(volatility_risk)}, {"event_risk", base::json_or_null(event_risk)},
              {"reasons", strings(reasons)}, {"metrics", metrics}};
}

RiskSnapshot RiskSnapshot::from_json(const Json& j) {
  RiskSnapshot r;
  // Tested ahead of the text fields, so a map that lacks both the time and the symbol is reported
  // for timestamp_ms.
  if (!base::json_find_set(j, "timestamp_ms")) throw std::invalid_argument("missing required field: timestamp_ms");
  get(j, "timestamp_ms", r.timestamp_ms);
  r.symbol = req_str(j, "symbol");
  r.account_id = req_str(j, "account_id");
  r.risk_state = req_str(j, "risk_state");
  get(j, "block_new_orders", r.block_new_orders);
  get(j, "reduce_only", r.reduce_only);
  get(j, "margin_ratio", r.margin_ratio);
  get(j, "exposure_ratio", r.exposure_ratio);
  get(j, "spread_risk", r.spread_risk);
  get(j, "volatility_risk", r.volatility_risk);
  get(j, "event_risk", r.event_risk);
  get(j, "reasons", r.reasons);
  get_map(j, "metrics", r.metrics);
  return r;
}

Json PortfolioStateView::to_json() const {
  return Json{{"account_id", account_id}, {"symbol", symbol}, {"position_side", position_side},
              {"position_size", position_size}, {"avg_entry_price", base::json_or_null(avg_entry_price)},
              {"unrealized_pnl", base::json_or_null(unrealized_pnl)}, {"realized_pnl", base::json_or_null(realized_pnl)},
              {"risk_budget", risk_budget}, {"open_orders", open_orders}};
}

// A map with just account_id and symbol is a complete view: side FLAT, size 0.0, prices and
// results unset, and no open orders.
PortfolioStateView PortfolioStateView::from_json(const Json& j) {
  PortfolioStateView p;
  p.account_id = req_str(j, "account_id");
  p.symbol = req_str(j, "symbol");
  get(j, "position_side", p.position_side);
  get(j, "position_size", p.position_size);
  get(j, "avg_entry_price", p.avg_entry_price);
  get(j, "unrealized_pnl", p.unrealized_pnl);
  get(j, "realized_pnl", p.realized_pnl);
  get_map(j, "risk_budget", p.risk_budget);
  get_list(j, "open_orders", p.open_orders);
  return p;
}

Json RuntimeInstance::to_json() const {
  return Json{{"instance_id", instance_id}, {"strategy_id", strategy_id},
              {"strategy_name", strategy_name}, {"strategy_version", strategy_version},
              {"allocation", allocation}, {"status", status}, {"role", role},
              {"config_revision", config_revision}, {"param_overrides", param_overrides},
              {"template_snapshot", template_snapshot}, {"metadata", metadata}};
}

// The two ids are enough: a map with nothing else gives allocation 0.0, status "running" and
// config_revision "manual".
RuntimeInstance RuntimeInstance::from_json(const Json& j) {
  RuntimeInstance r;
  r.instance_id = req_str(j, "instance_id");
  r.strategy_id = req_str(j, "strategy_id");
  get(j, "strategy_name", r.strategy_name);
  get(j, "strategy_version", r.strategy_version);
  get(j, "allocation", r.allocation);
  get(j, "status", r.status);
  get(j, "role", r.role);
  get(j, "config_revision", r.config_revision);
  get_map(j, "param_overrides", r.param_overrides);
  get_map(j, "template_snapshot", r.template_snapshot);
  get_map(j, "metadata", r.metadata);
  return r;
}

Json SchedulerSnapshot::to_json() const {
  return Json{{"mode", mode}, {"arbiter", arbiter}, {"reason", reason},
              {"active_instance_ids", strings(active_instance_ids)},
              {"active_strategy_ids", strings(active_strategy_ids)},
              {"instance_weights", instance_weights}, {"strategy_weights", strategy_weights},
              {"strategy_instance_map", strategy_instance_map},
              {"config_revision", config_revision}, {"updated_at", updated_at}};
}

// No field is required here, so {} reads as the default idle snapshot. An error can still come
// from a nested or mistyped value only if a helper that throws is added.
SchedulerSnapshot SchedulerSnapshot::from_json(const Json& j) {
  SchedulerSnapshot s;
  get(j, "mode", s.mode);
  get(j, "arbiter", s.arbiter);
  get(j, "reason", s.reason);
  get(j, "active_instance_ids", s.active_instance_ids);
  get(j, "active_strategy_ids", s.active_strategy_ids);
  // The three maps are copied as they are: their keys are not compared with the active id lists,
  // and the weights are not summed.
  get_map(j, "instance_weights", s.instance_weights);
  get_map(j, "strategy_weights", s.strategy_weights);
  get_map(j, "strategy_instance_map", s.strategy_instance_map);
  get(j, "config_revision", s.config_revision);
  get(j, "updated_at", s.updated_at);
  return s;
}

Json AggregatedIntentContribution::to_json() const {
  return Json{{"instance_id", instance_id}, {"strategy_id", strategy_id}, {"action", action},
              {"side", side}, {"weight", weight}, {"confidence", confidence},
              {"signed_score", signed_score}, {"reason", reason}};
}

AggregatedIntentContribution AggregatedIntentContribution::from_json(const Json& j) {
  AggregatedIntentContribution c;
  c.instance_id = req_str(j, "instance_id");
  c.strategy_id = req_str(j, "strategy_id");
  c.action = req_str(j, "action");
  c.side = req_str(j, "side");
  // The numbers are tested for presence so that a score never sent is not taken for 0.0. The first
  // one missing in this order is named: without weight and signed_score, the message says weight.
  for (const char* k : {"weight", "confidence", "signed_score"})
    if (!base::json_find_set(j, k)) throw std::invalid_argument(std::string("missing required field: ") + k);
  get(j, "weight", c.weight);
  get(j, "confidence", c.confidence);
  get(j, "signed_score", c.signed_score);
  get(j, "reason", c.reason);
  return c;
}

Json AggregatedIntent::to_json() const {
  // Begins as an array so that an intent without contributors is written with [], and keeps the
  // contributors in their stored order.
  Json contrib = Json::array();
  for (const auto& c : contributors) contrib.push_back(c.to_json());
  return Json{{"action", action}, {"side", side}, {"net_score", net_score},
              {"confidence", confidence}, {"contributors", contrib},
              {"blocked_reasons", strings(blocked_reasons)},
              {"selected_instance_id", selected_instance_id},
              {"selected_strategy_id", selected_strategy_id}, {"metadata", metadata}};
}

AggregatedIntent AggregatedIntent::from_json(const Json& j) {
  AggregatedIntent a;
  a.action = req_str(j, "action");
  a.side = req_str(j, "side");
  for (const char* k : {"net_score", "confidence"})
    if (!base::json_find_set(j, k)) throw std::invalid_argument(std::string("missing required field: ") + k);
  get(j, "net_score", a.net_score);
  get(j, "confidence", a.confidence);
  // The list may be absent and then stays empty, but an entry that is there has to be valid: one
  // contributor without a weight throws and fails the whole intent instead of being dropped.
  if (const Json* cs = base::json_find_set(j, "contributors"); cs && cs->is_array())
    for (const auto& c : *cs) a.contributors.push_back(AggregatedIntentContribution::from_json(c));
  get(j, "blocked_reasons", a.blocked_reasons);
  get(j, "selected_instance_id", a.selected_instance_id);
  get(j, "selected_strategy_id", a.selected_strategy_id);
  get_map(j, "metadata", a.metadata);
  return a;
}

// Writing unset values as null keeps a latency that was never recorded apart from a measured 0.0.
Json StrategyHealth::to_json() const {
  return Json{{"strategy_id", strategy_id}, {"loaded", loaded}, {"healthy", healthy},
              {"last_error", base::json_or_null(last_error)}, {"last_run_at_ms", base::json_or_null(last_run_at_ms)},
              {"last_latency_ms", base::json_or_null(last_latency_ms)},
              {"consecutive_failures", consecutive_failures},
              {"config_revision", config_revision}, {"strategy_version", strategy_version}};
}

// Only strategy_id is required; with nothing else the record says not loaded, healthy and 0
// consecutive failures.
StrategyHealth StrategyHealth::from_json(const Json& j) {
  StrategyHealth h;
  h.strategy_id = req_str(j, "strategy_id");
  get(j, "loaded", h.loaded);
  get(j, "healthy", h.healthy);
  get(j, "last_error", h.last_error);
  get(j, "last_run_at_ms", h.last_run_at_ms);
  get(j, "last_latency_ms", h.last_latency_ms);
  get(j, "consecutive_failures", h.consecutive_failures);
  get(j, "config_revision", h.config_revision);
  get(j, "strategy_version", h.strategy_version);
  return h;
}

}  // namespace pelmora::strategy
