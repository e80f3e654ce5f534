#include "pipeline/dispatch/order_dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "bridge/execution_state.hpp"
#include "bridge/intent.hpp"
#include "core/daemon_log.hpp"
#include "core/effective_params.hpp"
#include "core/learning_store.hpp"
#include "core/runtime_open_guard.hpp"
#include "market/market_analyzer.hpp"
#include "pipeline/daemon/outcome_emission.hpp"
#include "pipeline/dispatch/execution_side_effects.hpp"
#include "pipeline/dispatch/pending_entries.hpp"
#include "pipeline/dispatch/volume_plan.hpp"
#include "positions/position_attribution.hpp"
#include "positions/position_lifecycle.hpp"
#include "routing/signal_attribution.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::pipeline {

namespace {

std::string dispatch_upper(const Json& obj, std::string_view key, std::string_view fallback = "") {
  std::string v = base::to_upper(base::trim(base::json_text_or(obj, key)));
  return v.empty() ? std::string(fallback) : v;
}

double dispatch_number(const Json* v, double fallback = 0.0) {
  if (v == nullptr) return fallback;
  auto n = base::json_to_number(*v, false);
  return n && std::isfinite(*n) ? *n : fallback;
}

void dispatch_warn(std::string_view step, std::string_view what) {
  core::daemon_log("[dispatch] " + std::string(step) + " failed: " + std::string(what), "WARN");
}

// A numeric parameter; 0 or empty text reads the caller default. A value
// that is not a number throws (the step's guard logs it and skips the step).
double dispatch_param(const char* name, double fallback) {
  const Json value = core::get_effective_param(name, fallback);
  if (value.is_null()) return fallback;
  if (value.is_string() && base::trim(value.get<std::string>()).empty()) return fallback;
  auto n = core::param_to_number(value);
  if (!n || !std::isfinite(*n)) throw core::ParamValueError(std::string(name) + " is not a number");
  return *n == 0.0 ? fallback : *n;
}

// The same-side strategy: the first of entry_owner_strategy_id,
// attributed_strategy_id, strategy_id, _selected_strategy the signal has.
std::string dispatch_same_side_strategy(const Json& signal) {
  for (const char* key : {"entry_owner_strategy_id", "attributed_strategy_id", "strategy_id", "_selected_strategy"})
    if (signal.contains(key)) return strategy::canonical_strategy_id(signal[key]);
  return strategy::canonical_strategy_id("");
}

// The fingerprint strategy: `_selected_strategy`, else `strategy_id`.
std::string dispatch_fingerprint_strategy(const Json& signal) {
  if (signal.contains("_selected_strategy")) return strategy::canonical_strategy_id(signal["_selected_strategy"]);
  const Json* s = base::json_find(signal, "strategy_id");
  return strategy::canonical_strategy_id(s ? *s : Json(""));
}

std::string dispatch_lots_text(double lots) { return base::format_fixed(base::round_half_even(lots, 2), 2); }

// The position lifecycle as it stood before the open request, so a
// rejection after it can put it back.
struct LifecycleRestorePoint {
  Json before;
  Json written;  // the record the open request wrote
};

void dispatch_restore_lifecycle(const std::optional<LifecycleRestorePoint>& point,
                                const std::filesystem::path& data_dir) {
  if (!point) return;
  try {
    positions::LifecycleLock lock(data_dir);
    const Json now = positions::_read_position_lifecycle_unlocked(data_dir);
    // Only the record this dispatch wrote is taken back; anything that moved
    // it since (a fill seen by the position book) stands.
    if (base::json_find(now, "current") && base::json_find(point->written, "current") &&
        now["current"] == point->written["current"])
      positions::_write_position_lifecycle_unlocked(point->before, data_dir);
  } catch (const std::exception& e) {
    dispatch_warn("position lifecycle restore", e.what());
  }
}

}  // namespace

std::string dispatch_fingerprint(const Json& signal) {
  const Json* entry = base::json_find_set(signal, "entry_price");
  if (!entry) entry = base::json_find_set(signal, "price");
  const double price = base::round_half_even(dispatch_number(entry), 2);
  return "OPEN_" + dispatch_upper(signal, "side") + "_" + base::shortest_repr(price) + "_" +
         dispatch_fingerprint_strategy(signal);
}

double _get_min_open_interval_sec() {
  try {
    const double threshold = core::get_threshold("min_open_interval_sec").value_or(kMinOpenIntervalSec);
    const Json value = core::get_effective_param("min_open_interval_sec", threshold);
    if (value.is_null() || (value.is_string() && base::trim(value.get<std::string>()).empty()))
      return kMinOpenIntervalSec;
    auto n = core::param_to_number(value);
    if (!n || !std::isfinite(*n) || *n == 0.0) return kMinOpenIntervalSec;
    return *n;
  } catch (const std::exception& e) {
    dispatch_warn("open interval lookup", e.what());
    return kMinOpenIntervalSec;
  }
}

std::optional<Json> _sync_request_side_effects(PipelineRunContext& ctx) {
  if (dispatch_upper(ctx.signal, "action") != "OPEN") return std::nullopt;
  try {
    return positions::sync_open_request(ctx.signal_attribution, ctx.project_root / "data", "pipeline_dispatch");
  } catch (const std::exception& e) {
    dispatch_warn("position lifecycle open request", e.what());
    return std::nullopt;
  }
}

Json _dispatch_signal(PipelineRunContext& ctx, const DispatchServices& services) {
  if (!ctx.state_path) throw std::runtime_error("pipeline state_path is not initialized");
  const std::filesystem::path& root = ctx.project_root;
  const std::filesystem::path state_path = *ctx.state_path;
  if (!ctx.signal.is_object()) ctx.signal = Json::object();
  Json& signal = ctx.signal;
  auto is_open = [&] { return dispatch_upper(signal, "action") == "OPEN"; };
  std::optional<LifecycleRestorePoint> lifecycle_point;

  auto reject = [&](const std::string& report_reason, const std::string& signal_reason, bool transition,
                    std::vector<std::pair<std::string, Json>> extras = {}) {
    signal["action"] = "HOLD";
    signal["side"] = "NONE";
    signal["reject_reason"] = signal_reason;
    if (transition) bridge::transition_state(state_path, ctx.signal_id, "REJECTED", report_reason);
    dispatch_restore_lifecycle(lifecycle_point, root / "data");
    return _build_execution_report(ctx.signal_id, "REJECTED", report_reason, extras);
  };

  // 1. Registry hand-over from the promotion step.
  if (ctx.pending_registry_update) {
    _save_pending_entry_registry(root, *ctx.pending_registry_update);
    ctx.pending_registry_update.reset();
  }

  // 2. Sizing.
  _apply_live_volume_plan(signal, root, ctx.aggregated_intent);
  const std::string dispatch_strategy = dispatch_strategy_key(signal);

  // 3. Learned avoidance rules.
  if (is_open()) {
    std::optional<std::string> blocking_rule;
    try {
      const Json rules = core::get_active_avoidance_rules();
      const std::string regime = dispatch_upper(ctx.agent_context, "regime", "UNKNOWN");
      const std::string session = dispatch_upper(ctx.agent_context, "session_bucket");
      for (const auto& rule : rules) {
        if (!rule.is_object()) continue;
        const Json* cond_value = base::json_find(rule, "conditions");
        std::optional<Json> conditions;
        if (cond_value && cond_value->is_string())
          conditions = base::parse_json(cond_value->get<std::string>());
        else if (cond_value && cond_value->is_array())
          conditions = *cond_value;
        if (!conditions || !conditions->is_array()) continue;
        bool matched = true;
        for (const auto& c : *conditions) {
          const std::string feature = base::to_lower(base::trim(base::json_text_or(c, "feature")));
          const std::string value = dispatch_upper(c, "value");
          if (feature == "regime" && value != regime) matched = false;
          if (feature == "session" && value != session) matched = false;
          if (feature == "strategy_id" && value != base::to_upper(dispatch_strategy)) matched = false;
        }
        if (!matched) continue;
        const std::string lesson = dispatch_upper(rule, "lesson_type", "UNKNOWN");
        if (base::trim(base::json_text_or(rule, "action")) == "require_cooldown_or_min_size") {
          blocking_rule = lesson;
          break;
        }
        signal["_avoidance_rule"] = lesson;
        double weight = dispatch_number(base::json_find(signal, "instance_weight"));
        if (weight == 0.0) weight = 0.1;
        signal["instance_weight"] = weight / 2.0;
      }
    } catch (const std::exception& e) {
      dispatch_warn("avoidance rules", e.what());
    }
    if (blocking_rule) {
      const std::string reason = "AVOIDANCE_RULE:" + *blocking_rule;
      return reject(reason, reason, true);
    }
  }

  // 4. The runtime open guard and its dispatch block.
  Json guard = core::load_runtime_open_guard_state(root);
  Json block = core::runtime_dispatch_state(guard);
  auto save_guard = [&] {
    guard["dispatch_state"] = block;
    guard = core::save_runtime_open_guard_state(root, guard);
  };
  const std::string side = dispatch_upper(signal, "side");
  const bool sided = side == "BUY" || side == "SELL";

  // 5. Deduplication.
  if (is_open()) {
    const std::string fp = dispatch_fingerprint(signal);
    const double now = base::now_epoch();
    const Json* seen = base::json_find(block["dedup"], fp);
    if (seen) {
      const double age = now - dispatch_number(seen);
      if (age < kSignalDedupWindowSec) {
        services.mailbox_emit(root, "Signal_Dedup", "WARN",
                              "Dedup block: " + fp + " (" + std::to_string(static_cast<long long>(age)) + "s ago)", fp,
                              kSignalDedupWindowSec);
        const std::string reason = "DEDUP_REJECTED:" + fp;
        return reject(reason, reason, true);
      }
    }
    block["dedup"][fp] = now;
    Json kept = Json::object();
    for (const auto& [key, value] : block["dedup"].items())
      if (now - dispatch_number(&value) <= kSignalDedupKeepSec) kept[key] = value;
    block["dedup"] = std::move(kept);
    save_guard();
  }

  // 6. Open throttle.
  if (is_open()) {
    double last = dispatch_number(base::json_find(block["last_open_time_by_strategy"], dispatch_strategy));
    if (last == 0.0) last = dispatch_number(base::json_find(block, "last_open_time"));
    if (last > 0.0) {
      const double interval = _get_min_open_interval_sec();
      const double elapsed = base::now_epoch() - last;
      if (elapsed < interval) {
        const std::string reason =
            "OPEN_THROTTLE:" + std::to_string(static_cast<long long>(interval - elapsed)) + "s_remaining";
        return reject(reason, reason, true);
      }
    }
  }

  // 7. Per-strategy position cap.
  if (is_open()) {
    std::optional<std::pair<long long, long long>> over;  // (count, limit)
    try {
      const double limit = dispatch_param("max_positions_per_strategy", 1.0);
      const Json* positions = base::json_find(guard, "positions_all");
      const Json* map = base::json_find(guard, "_position_strategy_map");
      if ((!positions || !positions->is_array() || positions->empty()) && map && map->is_object() && !map->empty()) {
        guard["_position_strategy_map"] = Json::object();
        save_guard();
        map = base::json_find(guard, "_position_strategy_map");
      }
      long long count = 0;
      if (map && map->is_object())
        for (const auto& [ticket, owner] : map->items())
          if (strategy::canonical_strategy_id(owner) == dispatch_strategy) ++count;
      if (static_cast<double>(count) >= limit) over = std::make_pair(count, static_cast<long long>(limit));
    } catch (const std::exception& e) {
      dispatch_warn("per-strategy cap", e.what());
    }
    if (over)
      return reject("STRATEGY_POSITION_LIMIT:" + dispatch_strategy,
                    "STRATEGY_POSITION_LIMIT:" + dispatch_strategy + ":" + std::to_string(over->first) +
                        ">=" + std::to_string(over->second),
                    true);
  }

  // 8. Pending-dispatch guard: a market order on this side still in flight.
  if (is_open() && sided) {
    const double now = base::now_epoch();
    Json kept = Json::object();
    for (const auto& [key, value] : block["pending_sides"].items())
      if (now - dispatch_number(&value) <= kPendingSideMarkSec) kept[key] = value;
    block["pending_sides"] = std::move(kept);
    save_guard();
    if (block["pending_sides"].contains(dispatch_strategy + ":" + side) || block["pending_sides"].contains(side)) {
      const std::string reason = "PENDING_DISPATCH_GUARD:" + dispatch_strategy + ":" + side;
      return reject(reason, reason, true);
    }
  }

  // 9. Same-side caps.
  if (is_open() && sided) {
    std::optional<std::pair<std::string, std::string>> over;  // (report reason, signal reason)
    try {
      const double per_strategy = dispatch_param("max_same_side_per_strategy", 1.0);
      const double overall = dispatch_param("max_same_side_positions", 4.0);
      const std::string same_side_strategy = dispatch_same_side_strategy(signal);
      long long mine = 0, all = 0;
      if (const Json* positions = base::json_find(guard, "positions_all"); positions && positions->is_array()) {
        for (const auto& p : *positions) {
          if (dispatch_upper(p, "side") != side) continue;
          ++all;
          if (base::trim(base::json_text_or(p, "strategy_id")) == same_side_strategy) ++mine;
        }
      }
      if (static_cast<double>(mine) >= per_strategy) {
        const std::string base_reason = "SAME_SIDE_PER_STRATEGY_LIMIT:" + same_side_strategy + ":" + side;
        over = std::make_pair(base_reason, base_reason + ":" + std::to_string(mine) + ">=" +
                                               std::to_string(static_cast<long long>(per_strategy)));
      } else if (static_cast<double>(all) >= overall) {
        const std::string base_reason = "SAME_SIDE_GLOBAL_LIMIT:" + side;
        over = std::make_pair(base_reason, base_reason + ":" + std::to_string(all) + ">=" +
                                               std::to_string(static_cast<long long>(overall)));
      }
    } catch (const std::exception& e) {
      dispatch_warn("same-side caps", e.what());
    }
    if (over) return reject(over->first, over->second, true);
  }

  // 10. Total exposure.
  if (is_open()) {
    std::optional<std::pair<std::string, std::string>> over;
    try {
      const double limit = dispatch_param("max_position_size", 0.03);
      double existing = 0.0;
      if (const Json* positions = base::json_find(guard, "positions_all"); positions && positions->is_array()) {
        for (const auto& p : *positions) {
          const Json* v = base::json_find_set(p, "volume");
          if (!v) v = base::json_find_set(p, "volume_lots");
          existing += dispatch_number(v);
        }
      }
      const double incoming = dispatch_number(base::json_find(signal, "volume_lots"));
      // Lots are hundredths: compare the sum free of binary noise.
      if (base::round_half_even(existing + incoming, 8) > base::round_half_even(limit, 8) + 1e-12) {
        const std::string e = dispatch_lots_text(existing), n = dispatch_lots_text(incoming),
                          m = dispatch_lots_text(limit);
        over = std::make_pair("TOTAL_EXPOSURE_CAP:" + e + "+" + n + ">" + m,
                              "TOTAL_EXPOSURE_CAP:existing=" + e + "+new=" + n + ">" + m);
      }
    } catch (const std::exception& e) {
      dispatch_warn("total exposure cap", e.what());
    }
    if (over) return reject(over->first, over->second, true);
  }

  // 11. Attribution.
  ctx.signal_attribution =
      routing::attach_signal_attribution(signal, ctx.aggregated_intent, services.hold_diagnostics_summary);

  // 12. Limit and confirmation entries wait in the pending-entry registry.
  {
    std::string materialized = dispatch_upper(signal, "materialized_action");
    const std::string entry_style = dispatch_upper(signal, "entry_style", "MARKET");
    // A promoted pending entry keeps the entry style it waited under; it has
    // waited already and goes out at market (forcing it into a limit again
    // would park it in the registry for ever).
    const bool promoted = !base::trim(base::json_text_or(signal, "pending_entry_id")).empty();
    if (materialized == "OPEN_MARKET" && !promoted && (entry_style == "LIMIT" || entry_style == "PULLBACK_LIMIT")) {
      materialized = "OPEN_LIMIT";
      signal["materialized_action"] = materialized;
      signal["materialized_reason"] = "LIMIT_FORCED_BY_GUARD";
    }
    if (materialized == "OPEN_LIMIT" || materialized == "ARM_WAIT_CONFIRMATION") {
      bridge::transition_state(state_path, ctx.signal_id, "VALIDATED", "", ctx.signal_attribution);
      Json registration = _register_pending_entry(ctx, services);
      return *_apply_execution_side_effects(ctx, registration, services);
    }
  }

  // 13. The open request in the position lifecycle.
  if (is_open()) {
    const auto data_dir = root / "data";
    Json before;
    bool have_before = false;
    try {
      positions::LifecycleLock lock(data_dir, true);
      before = positions::_read_position_lifecycle_unlocked(data_dir);
      have_before = true;
    } catch (const std::exception& e) {
      dispatch_warn("position lifecycle read", e.what());
    }
    if (auto written = _sync_request_side_effects(ctx); written && have_before)
      lifecycle_point = LifecycleRestorePoint{std::move(before), std::move(*written)};
  }

  // 14. Pending-side marks: this side is in flight until the report.
  if (is_open() && sided) {
    const double now = base::now_epoch();
    block["pending_sides"][dispatch_strategy + ":" + side] = now;
    block["pending_sides"][side] = now;
    save_guard();
  }

  // 15. Intent.
  const std::string intent_id = bridge::generate_intent_id(signal);
  signal["intent_id"] = intent_id;
  bridge::transition_state(state_path, ctx.signal_id, "VALIDATED", "", ctx.signal_attribution);

  const Json materialized_extra = base::json_find(signal, "materialized_action") ? signal["materialized_action"] : Json("");

  // 16. Risk manager. One that fails rejects: no order without its verdict.
  {
    std::optional<std::string> block_reason;
    try {
      const MarketQuote quote = _market_bid_ask(ctx.mt5_snapshot);
      Json rctx = Json::object();
      rctx["price_bid"] = quote.valid ? quote.bid : 0.0;
      rctx["price_ask"] = quote.valid ? quote.ask : 0.0;
      double spread = 0.0;
      if (quote.valid) {
        std::string symbol = ctx.symbol.empty() ? base::json_text_or(signal, "symbol", "XAUUSD") : ctx.symbol;
        const double point = services.get_point(symbol);
        if (point > 0.0) spread = base::round_half_even(std::fabs(quote.ask - quote.bid) / point, 1);
      } else {
        spread = dispatch_number(base::json_find(ctx.mt5_snapshot, "spread"));
      }
      rctx["spread"] = spread;
      rctx["state"] = services.load_trader_state();
      rctx["params"] = ctx.agent_context;
      auto map_of = [&](const char* key) {
        const Json* v = base::json_find(ctx.agent_context, key);
        return v && v->is_object() ? *v : Json::object();
      };
      rctx["session_info"] = map_of("_session_info");
      rctx["interpreter"] = map_of("interpreter");
      rctx["performance_factors"] = map_of("performance_factors");
      const Json market_context =
          services.resolve_market_context(ctx.agent_context, ctx.engine_request, ctx.mt5_snapshot);
      rctx["market_context"] = market_context;
      rctx["selection_regime"] = base::json_text_or(market_context, "regime", "UNKNOWN");
      Json selected = "";
      if (signal.contains("selected_strategy_id"))
        selected = signal["selected_strategy_id"];
      else if (signal.contains("strategy_id"))
        selected = signal["strategy_id"];
      rctx["selected_strategy"] = selected;
      const Json decision = services.evaluate_risk(signal, rctx);
      const Json* payload = base::json_find(decision, "payload");
      if (!payload || !payload->is_object()) throw std::runtime_error("risk decision without a payload");
      bool blocked = false;
      if (const Json* checks = base::json_find(*payload, "risk_checks"); checks && checks->is_array())
        for (const auto& c : *checks)
          if (dispatch_upper(c, "result") == "BLOCK") blocked = true;
      if (blocked) {
        std::string reason = base::trim(base::json_text_or(*payload, "drop_reason"));
        block_reason = reason.empty() ? std::string("RISK_MANAGER_BLOCK") : reason;
      } else {
        const double lots = dispatch_number(base::json_find(*payload, "lots"));
        if (lots > 0.0) signal["volume_lots"] = _quantize_open_lots(lots, true);
        const double sl = dispatch_number(base::json_find(*payload, "sl_price"));
        const double tp = dispatch_number(base::json_find(*payload, "tp_price"));
        if (sl != 0.0) signal["sl_price"] = sl;
        if (tp != 0.0) signal["tp_price"] = tp;
      }
    } catch (const std::exception& e) {
      dispatch_warn("risk manager", e.what());
      block_reason = "RISK_MANAGER_ERROR";
    } catch (...) {
      dispatch_warn("risk manager", "unknown error");
      block_reason = "RISK_MANAGER_ERROR";
    }
    if (block_reason) return reject(*block_reason, *block_reason, true, {{"materialized_action", materialized_extra}});
  }

  // 17. Position tier.
  {
    std::optional<std::string> tier_block;
    try {
      Json tier_guard = core::load_runtime_open_guard_state(root);
      risk::PositionTierContext tc;
      tc.strategy_id = dispatch_strategy;
      tc.current_tier = base::json_text_or(tier_guard, "position_tier", "NORMAL");
      {
        std::string regime;
        const Json* route = base::json_find(ctx.scheduler_snapshot, "route");
        for (const std::string& candidate :
             {route ? base::trim(base::json_text_or(*route, "regime")) : std::string(),
              base::trim(base::json_text_or(ctx.agent_context, "regime")),
              base::trim(base::json_text_or(signal, "selection_regime")), base::trim(base::json_text_or(signal, "regime")),
              base::trim(base::json_text_or(tier_guard, "regime"))}) {
          if (!candidate.empty()) {
            regime = candidate;
            break;
          }
        }
        tc.regime = regime.empty() ? std::string("UNKNOWN") : base::to_upper(regime);
      }
      tc.runtime_state = tier_guard;
      const Json* metrics = base::json_find(ctx.engine_request, "account_metrics");
      const Json& account = metrics && metrics->is_object() ? *metrics : Json::object();
      const Json* losses = base::json_find_set(account, "consecutive_losses");
      if (!losses) losses = base::json_find_set(tier_guard, "consecutive_losses");
      tc.consecutive_losses = static_cast<long long>(dispatch_number(losses));
      tc.daily_realized_loss_pct = dispatch_number(base::json_find(account, "daily_realized_loss_pct"));
      tc.floating_pnl_pct = dispatch_number(base::json_find(account, "floating_pnl_pct"));
      const Json* market_metrics = base::json_find(ctx.engine_request, "market_metrics");
      const Json* anomaly = market_metrics ? base::json_find(*market_metrics, "spread_anomaly") : nullptr;
      tc.spread_anomaly = anomaly && base::json_truthy(*anomaly);
      auto guard_flag = [&](const char* key) {
        const Json* v = base::json_find(tier_guard, key);
        return v && base::json_truthy(*v);
      };
      tc.circuit_open = guard_flag("kill_switch");
      tc.execution_degraded = guard_flag("execution_degraded");
      tc.macro_blocked = guard_flag("macro_blocked");

      const risk::PositionTierDecision decision = services.evaluate_position_tier(tc);
      signal["position_tier"] = decision.tier;
      signal["tier_target_lots"] = base::round_half_even(decision.target_lots, 4);
      signal["tier_reason_code"] = decision.reason_code;
      signal["tier_reason_text"] = decision.reason_text;
      signal["tier_recovery_needed"] = decision.recovery_needed;
      if (base::to_upper(decision.tier) == "BLOCKED") {
        risk::apply_position_tier_state(tier_guard, decision);
        core::save_runtime_open_guard_state(root, tier_guard);
        tier_block = decision.reason_code;
      } else {
        const double lots = dispatch_number(base::json_find(signal, "volume_lots"));
        if (lots > 0.0 && decision.target_lots > 0.0)
          signal["volume_lots"] = _quantize_open_lots(std::min(lots, decision.target_lots), true);
        risk::apply_position_tier_state(tier_guard, decision);
        core::save_runtime_open_guard_state(root, tier_guard);
      }
    } catch (const std::exception& e) {
      dispatch_warn("position tier", e.what());
    }
    if (tier_block) return reject(*tier_block, *tier_block, true, {{"materialized_action", materialized_extra}});
  }

  // 18. Extreme-market breaker. Its rejection also settles the execution
  // state, so the retry gate does not let the same signal go again.
  {
    std::optional<std::string> breaker_reason;
    try {
      std::string symbol = ctx.symbol.empty() ? base::json_text_or(signal, "symbol", "XAUUSD") : ctx.symbol;
      const Json bars = services.read_breaker_bars(kBreakerBarCount, symbol);
      if (bars.is_array() && bars.size() >= kBreakerMinBars) {
        std::vector<double> closes;
        closes.reserve(bars.size());
        for (const auto& b : bars) closes.push_back(dispatch_number(base::json_find(b, "close")));
        const market::BreakerResult result = market::detect_extreme_market(bars, closes);
        if (result.circuit_break && result.level == market::BreakerLevel::extreme)
          breaker_reason = "CIRCUIT_BREAKER:EXTREME:" + result.reason.value_or("");
      }
    } catch (const std::exception& e) {
      dispatch_warn("extreme-market breaker", e.what());
    }
    if (breaker_reason)
      return reject(*breaker_reason, *breaker_reason, true, {{"materialized_action", materialized_extra}});
  }

  // 19. The order.
  std::string symbol = ctx.symbol;
  if (symbol.empty()) symbol = base::json_text_or(signal, "symbol", "XAUUSD");
  Json report = services.dispatch_execution(signal, ctx.execution_mode, symbol, ctx.execution_report_path, intent_id);
  bridge::transition_state(state_path, ctx.signal_id, "SENT", "", ctx.signal_attribution);
  return *_apply_execution_side_effects(ctx, report, services);
}

}  // namespace pelmora::pipeline
