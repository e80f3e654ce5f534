/*
 * Turns loose JSON about a closed trade or a judgment into flat maps keyed like the learning
 * store's columns. The two extract functions pick each field from its source (record, signal,
 * entry plan, trader state, macro or market map) and pass it through small converters that settle
 * defaults, upper case and number form. A value that cannot be read as a number stops the whole
 * extraction, so the caller gets a complete map or none. Calls share nothing but one constant
 * empty map.
 */
#include "learning/trade_features.hpp"

#include <cmath>
#include <string>

#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "market/decision_snapshot.hpp"

namespace pelmora::learning {

using core::Side;

namespace {

// Stands in for an input that is not a map. Being static, it can be bound to the const references
// in the extract functions without dangling.
const Json& features_empty_map() {
  static const Json empty = Json::object();
  return empty;
}

// The value under key A when the map has it (even null), else under key B.
const Json* features_pick(const Json& m, std::string_view a, std::string_view b = {}) {
  if (!m.is_object()) return nullptr;
  if (const Json* v = base::json_find(m, a)) return v;
  if (!b.empty()) return base::json_find(m, b);
  return nullptr;
}

// The key in the signal map when it has it, else in the record.
const Json* features_signal_or_record(const Json& signal, const Json& record, std::string_view key) {
  if (const Json* v = base::json_find(signal, key)) return v;
  return base::json_find(record, key);
}

// A missing key, null, zero and empty text are one case for the converters, so a stored 0 takes
// the default too: a vol_ratio of 0 reads as 1.0 and a macro confidence of 0 as 0.5.
bool features_falsy(const Json* v) { return v == nullptr || !base::json_truthy(*v); }

// A number field: the default for a falsy value, the value as a float, or a
// FeatureError for text that is not a number.
double features_number(const Json* v, double fallback, std::string_view key) {
  if (features_falsy(v)) return fallback;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    if (auto n = base::number_from_text(base::trim(v->get<std::string>()))) return *n;
  }
  throw FeatureError("could not convert " + std::string(key) + " to a number: " + base::json_text(*v));
}

long long features_whole(const Json* v, long long fallback, std::string_view key) {
  if (features_falsy(v)) return fallback;
  // Whole numbers are taken directly: on the way through a double, values above 2^53 could lose
  // their last digits, which matters for a ticket used to find a trade.
  if (v->is_number_integer()) return v->get<long long>();
  const double d = features_number(v, static_cast<double>(fallback), key);
  // Casting a double outside the range of long long is undefined, so NaN, infinity and anything
  // beyond 9.0e18 (the type ends near 9.22e18) are refused first. The fraction is then cut towards
  // zero: 7.9 gives 7.
  if (!std::isfinite(d) || std::abs(d) > 9.0e18) throw FeatureError("integer out of range for " + std::string(key));
  return static_cast<long long>(std::trunc(d));
}

std::string features_text(const Json* v) { return features_falsy(v) ? std::string() : base::json_text(*v); }
std::string features_upper(const Json* v) { return base::to_upper(features_text(v)); }

}  // namespace

// With entry 2000, stop 1995, 0.1 lots and a pnl of -30, the move is 30 / (100 x 0.1) = 3 points
// over a distance of 5, so 0.6. The result is a size: a pnl of +30 gives the same.
double derived_pnl_atr(const Json& record, double pnl) {
  const double entry = features_number(features_pick(record, "entry_price", "entry"), 0.0, "entry_price");
  // atr only gates the result and does not enter the sum; missing or zero, it reads as 1.0 and
  // passes.
  const double atr = features_number(base::json_find(record, "atr"), 1.0, "atr");
  if (!(entry > 0 && atr > 0)) return 0.0;
  const double stop = features_number(features_pick(record, "sl_price", "sl"), 0.0, "sl_price");
  if (!(stop > 0)) return 0.0;
  const double distance = std::abs(entry - stop);
  if (distance == 0.0) return 0.0;
  // Missing or zero lots count as 0.01, which also keeps a zero out of the division below.
  const double lots = features_number(base::json_find(record, "volume_lots"), 0.01, "volume_lots");
  const double points = std::abs(pnl) / (100.0 * lots);
  return base::round_half_even(points / std::max(0.1, distance), 4);
}

Json extract_trade_features(const Json& record_in, const Json& state_in, const Json& contract_in) {
  const Json& record = record_in.is_object() ? record_in : features_empty_map();
  const Json& state = state_in.is_object() ? state_in : features_empty_map();
  const Json* macro_v = contract_in.is_object() ? base::json_find(contract_in, "macro") : nullptr;
  const Json& macro = macro_v && macro_v->is_object() ? *macro_v : features_empty_map();

  const Json* payload = base::json_find(record, "payload");
  // A payload that is present but not a map leaves the signal empty; sr() below then falls back to
  // the record field by field.
  const Json& signal = payload == nullptr ? record : (payload->is_object() ? *payload : features_empty_map());
  const Json* plan_v = base::json_find(signal, "entry_plan");
  if (plan_v && !plan_v->is_object()) throw FeatureError("entry_plan is not a map");
  const Json& plan = plan_v ? *plan_v : signal;

  auto sr = [&](std::string_view key) { return features_signal_or_record(signal, record, key); };

  Json e = Json::object();
  e["ticket"] = features_whole(base::json_find(record, "ticket"), 0, "ticket");
  e["decision_id"] = features_text(base::json_find(record, "decision_id"));
  e["signal_id"] = features_text(sr("signal_id"));
  e["opened_at"] = features_text(features_pick(record, "timestamp", "opened_at"));
  e["strategy_id"] = features_text(sr("strategy_id"));
  e["strategy_trust"] = features_text(base::json_find(record, "trust_level"));
  const std::string side = features_upper(sr("side"));
  e["side"] = side;
  e["confidence"] = features_number(sr("confidence"), 0.0, "confidence");
  // Prices come from the plan alone, without the fallback to the record that sr() gives, so a
  // signal with neither an entry plan nor prices of its own yields 0.0.
  e["entry_price"] = features_number(features_pick(plan, "entry", "entry_price"), 0.0, "entry_price");
  e["sl_price"] = features_number(features_pick(plan, "sl", "sl_price"), 0.0, "sl_price");
  e["tp_price"] = features_number(features_pick(plan, "tp", "tp_price"), 0.0, "tp_price");
  e["volume_lots"] = features_number(sr("volume_lots"), 0.0, "volume_lots");
  e["session"] = features_upper(sr("session"));
  e["regime"] = features_upper(sr("regime"));
  e["adx_value"] = features_number(sr("adx"), 0.0, "adx");
  e["atr_value"] = features_number(sr("atr"), 0.0, "atr");
  e["vol_ratio"] = features_number(base::json_find(state, "vol_ratio") ? base::json_find(state, "vol_ratio")
                                                                        : base::json_find(record, "vol_ratio"),
                                   1.0, "vol_ratio");
  e["spread"] = features_number(sr("spread"), 0.0, "spread");
  const std::string direction = features_upper(base::json_find(macro, "direction"));
  e["agent_direction"] = direction;
  e["agent_confidence"] = features_number(base::json_find(macro, "confidence"), 0.5, "agent_confidence");
  const auto held = core::side_from_text(side);
  // True only when side and macro direction point the same way. The stored 0 covers an opposed
  // trade as well as an unknown side or a missing direction.
  const bool aligned = (held == Side::buy && direction == market::to_text(market::MacroDirection::long_side)) ||
                       (held == Side::sell && direction == market::to_text(market::MacroDirection::short_side));
  e["agent_aligned"] = aligned ? 1 : 0;
  e["macro_authority"] = features_upper(base::json_find(record, "macro_authority"));
  e["direction_quality"] = features_upper(base::json_find(macro, "phase"));
  e["strategy_win_rate_20"] = features_number(base::json_find(state, "win_rate"), 0.0, "win_rate");
  e["strategy_profit_factor"] = features_number(base::json_find(state, "profit_factor"), 0.0, "profit_factor");
  e["strategy_loss_streak"] = features_whole(base::json_find(state, "consecutive_losses"), 0, "consecutive_losses");
  e["risk_level"] = features_text(base::json_find(state, "risk_level"));
  e["cooldown_active"] = features_falsy(base::json_find(state, "_shrink_applied")) ? 0 : 1;
  e["daily_loss_pct"] = features_number(base::json_find(state, "daily_loss_pct"), 0.0, "daily_loss_pct");

  Json o = Json::object();
  o["closed_at"] = features_text(features_pick(record, "closed_at", "close_time"));
  // Rounded to cents before the win is judged: a pnl of 0.004 becomes 0.0 and is not a win, and
  // neither is a break-even close.
  const double pnl = base::round_half_even(features_number(base::json_find(record, "pnl"), 0.0, "pnl"), 2);
  o["pnl"] = pnl;
  double pnl_atr = features_number(base::json_find(record, "pnl_atr"), 0.0, "pnl_atr");
  // Derived only when the record brings no pnl_atr of its own. The helper reads prices and lots
  // from the record itself, so if these stand only in the payload it answers 0.0.
  if (pnl_atr == 0.0 && pnl != 0.0) pnl_atr = derived_pnl_atr(record, pnl);
  o["pnl_atr"] = base::round_half_even(pnl_atr, 4);
  o["is_win"] = pnl > 0 ? 1 : 0;
  o["sl_hit"] = features_falsy(base::json_find(record, "sl_hit")) ? 0 : 1;
  o["tp_hit"] = features_falsy(base::json_find(record, "tp_hit")) ? 0 : 1;
  o["duration_min"] = features_whole(features_pick(record, "duration_min", "duration"), 0, "duration_min");
  o["exit_reason"] = base::utf8_truncate(features_text(features_pick(record, "exit_reason", "close_reason")), 50);
  o["exit_price"] = features_number(base::json_find(record, "exit_price"), 0.0, "exit_price");
  o["peak_profit_atr"] = features_number(base::json_find(record, "peak_profit_atr"), 0.0, "peak_profit_atr");
  o["max_adverse_atr"] = features_number(base::json_find(record, "max_adverse_atr"), 0.0, "max_adverse_atr");
  o["capture_ratio"] =
      features_number(features_pick(record, "capture_ratio", "profit_capture_ratio"), 0.0, "capture_ratio");
  return Json{{"entry_features", std::move(e)}, {"outcome", std::move(o)}};
}

// The direction is upper-cased here because record_judgment stores it as given, while
// auto_validate_latest_judgment later looks for an upper-case direction by exact match.
Json extract_judgment_features(const Json& judgment_in, const Json& market_in) {
  const Json& j = judgment_in.is_object() ? judgment_in : features_empty_map();
  const Json& m = market_in.is_object() ? market_in : features_empty_map();
  Json out = Json::object();
  out["direction"] = base::utf8_truncate(features_upper(base::json_find(j, "direction")), 10);
  out["confidence"] = features_number(base::json_find(j, "confidence"), 0.5, "confidence");
  out["probability"] = features_number(base::json_find(j, "probability"), 0.5, "probability");
  out["reason"] = base::utf8_truncate(features_text(base::json_find(j, "reason")), 500);
  const std::string source = features_text(base::json_find(j, "source"));
  out["source"] = source.empty() ? std::string("commander") : source;
  out["degraded"] = features_falsy(base::json_find(j, "degraded")) ? 0 : 1;
  out["regime"] = base::utf8_truncate(features_upper(base::json_find(m, "regime")), 30);
  out["adx_value"] = features_number(base::json_find(m, "adx"), 0.0, "adx");
  out["vol_ratio"] = features_number(base::json_find(m, "vol_ratio"), 1.0, "vol_ratio");
  out["dxy_correlation"] = features_number(base::json_find(m, "dxy_correlation"), 0.0, "dxy_correlation");
  out["ema_bias"] = base::utf8_truncate(features_upper(base::json_find(m, "ema_bias")), 20);
  return out;
}

}  // namespace pelmora::learning
