/*
 * Turns a terminal snapshot into the engine's request and keeps the trade plan held in both in
 * step. load_mt5_snapshot reads the record from disk; to_engine_request then builds a fresh
 * request, pulling each value through small readers that replace an absent or null field with a
 * fallback but throw on one of the wrong kind. The plan is copied into the request, so later plan
 * changes go through update_trade_plan, which writes to both records. Nothing is kept between
 * calls.
 */
#include "bridge/engine_request.hpp"

#include <cmath>
#include <stdexcept>

#include "base/bounded_json.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "platform/terminal.hpp"

namespace pelmora::bridge {

namespace {

// An absent or null section gives a reference to one shared empty map, so callers read it without
// a null check. Otherwise the reference points into the snapshot and is valid only as long as that
// is.
const Json& sub_map(const Json& snap, const char* key) {
  static const Json empty = Json::object();
  auto it = snap.find(key);
  if (it == snap.end() || it->is_null()) return empty;
  if (!it->is_object()) throw std::invalid_argument(std::string("mt5_snapshot.") + key + " is not a map");
  return *it;
}

// A number of a map; absent or null gives the fallback; numeric texts are read.
double real(const Json& obj, const char* key, double fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_string()) {
    if (auto v = base::number_from_text(it->get<std::string>())) return *v;
  }
  throw std::invalid_argument(std::string("not a number: ") + key);
}

// Stored integers are returned directly, without the detour through double, which would round
// values above 2^53. Booleans, fractions and numeric texts go through real() first.
long long integer(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  // Out of range counts as not a number.
  if (auto w = base::whole_part(real(obj, key, 0.0))) return *w;
  throw std::invalid_argument(std::string("not a number: ") + key);
}

// Null pointers and values that are blank after trimming are passed over. The fallback is returned
// as given, not upper-cased.
std::string first_nonempty_upper(std::initializer_list<const Json*> values, std::string_view fallback) {
  for (const Json* v : values) {
    if (!v) continue;
    std::string s = base::trim(base::json_text(*v));
    if (!s.empty()) return base::to_upper(s);
  }
  return std::string(fallback);
}

}  // namespace

Json load_mt5_snapshot(const std::filesystem::path& path) {
  // The snapshot comes from outside the engine: read within limits.
  base::JsonLimits limits;
  // 64 shifted left by 20 bits is 67,108,864 bytes; the other limits keep their defaults.
  limits.max_bytes = std::size_t{64} << 20;
  base::BoundedJson read = base::read_bounded_json(path, limits);
  if (read.fault == base::JsonFault::missing || read.fault == base::JsonFault::unreadable)
    throw std::runtime_error("cannot read snapshot file " + path.string());
  if (!read.value) throw std::runtime_error("snapshot file is not valid JSON: " + path.string() + " (" + read.error + ")");
  return std::move(*read.value);
}

Json to_engine_request(const Json& snap) {
  if (!snap.is_object()) throw std::invalid_argument("mt5_snapshot is not a map");
  const Json& market = sub_map(snap, "market");
  const Json& agent = sub_map(snap, "agent");
  const Json& plan = sub_map(snap, "ai_trade_plan");

  std::string symbol;
  // The first symbol found decides: a blank one at the top level ends as XAUUSD without the
  // market's being tried. The timeframe below differs, since a blank there moves on to the next
  // source.
  if (const Json* s = base::json_find(snap, "symbol")) symbol = base::json_text(*s);
  else if (const Json* m = base::json_find(market, "symbol")) symbol = base::json_text(*m);
  else symbol = "XAUUSD";
  symbol = base::to_upper(base::trim(symbol));
  if (symbol.empty()) symbol = "XAUUSD";

  std::string timeframe = first_nonempty_upper(
      {base::json_find(snap, "timeframe"), base::json_find(plan, "timeframe"), base::json_find(market, "timeframe")},
      to_text(Timeframe::m5));

  Json mm = Json::object();
  {
    // An unknown delay stays null, so it can be told apart from a measured delay of 0.
    auto it = market.find("market_data_delay_ms");
    mm["market_data_delay_ms"] = (it == market.end() || it->is_null()) ? Json(nullptr) : Json(real(market, "market_data_delay_ms", 0.0));
  }
  mm["missing_bars"] = integer(market, "missing_bars");
  mm["tick_bar_deviation_bps"] = real(market, "tick_bar_deviation_bps", 0.0);
  mm["spread_points"] = real(market, "spread_points", 0.0);
  mm["spread_p90_30m"] = real(market, "spread_p90_30m", 1.0);

  Json am = Json::object();
  auto acc = snap.find("account");
  if (acc == snap.end() || acc->is_null() || acc->is_object()) {
    const Json account = (acc != snap.end() && acc->is_object()) ? *acc : Json::object();
    am["current_open_positions"] = integer(account, "current_open_positions");
    am["daily_realized_loss_pct"] = real(account, "daily_realized_loss_pct", 0.0);
    am["consecutive_losses"] = integer(account, "consecutive_losses");
    am["equity"] = real(account, "equity", 0.0);
  } else {
    // A status file may carry the login itself under `account`.
    am["current_open_positions"] = 0;
    am["daily_realized_loss_pct"] = 0.0;
    am["consecutive_losses"] = 0;
    am["equity"] = platform::terminal_equity_or_zero();
  }

  Json req = Json::object();
  req["symbol"] = symbol;
  req["timeframe"] = timeframe;
  req["market_metrics"] = mm;
  req["account_metrics"] = am;
  req["agent_runtime"] = Json{{"agent_timeout_ms", real(agent, "agent_timeout_ms", 0.0)}};
  std::string risk_level = "MEDIUM";
  if (const Json* r = base::json_find(agent, "risk_level"); r && !r->is_null()) risk_level = base::json_text(*r);
  bool conflict = false;
  if (const Json* c = base::json_find(agent, "side_conflict_with_regime")) conflict = base::json_truthy(*c);
  req["agent_outputs"] = Json{{"risk_agent", {{"risk_level", risk_level}}},
                              {"strategy_agent", {{"side_conflict_with_regime", conflict}}}};
  req["ai_trade_plan"] = plan;
  return req;
}

// The merge is shallow: a nested map in the changes replaces the old one whole, and a null is
// stored as null, not taken as a removal. With a plan {a:1, b:2}, the change {b:3} gives {a:1,
// b:3}. A missing plan is created first.
void update_trade_plan(Json& snap, Json& request, const Json& changes) {
  if (!changes.is_object()) return;
  for (Json* target : {&snap, &request}) {
    if (!target->is_object()) continue;
    Json& plan = (*target)["ai_trade_plan"];
    if (!plan.is_object()) plan = Json::object();
    for (auto it = changes.begin(); it != changes.end(); ++it) plan[it.key()] = it.value();
  }
}

}  // namespace pelmora::bridge
