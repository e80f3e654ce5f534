#pragma once
// The risk manager: the last judge of one opening signal before it is sent.
//
// `GoldRiskManager::evaluate` enriches the caller's context (session
// information, live performance factors, the briefing layer's runtime rules,
// the pre-trade performance profile), builds a contextual policy and a
// dynamic confidence threshold, runs nine checks in a fixed order (the first
// that blocks decides) and, for a signal that passes them all, sizes it
// (lots, stop-loss, take-profit). The verdict is a `RiskDecision` map,
// schema "1.4.0", listing the checks that ran.
//
// Signals come nested (a generator signal: `payload` with action,
// confidence, side, entry, sl, tp, indicators; trace and strategy at the top)
// or flat (the same keys at the top; the governed signal that dispatch hands
// over, whose confidence sits in `trace` and whose prices are `entry_price`,
// `sl_price`, `tp_price`: those names are read when the plain ones are
// absent). A price or confidence that is null or not a number counts as 0.
//
// Reads, through their own modules: the effective parameters (with a
// module-wide 300-second cache of the runtime parameter suggestions), the
// market context services (session analysis and recommendation, volatility
// multiplier), `logs/performance_factors.json`, the runtime rules, the
// learning store's avoidance rules and win rates, and, before a daily-loss
// block, the stored trader state through the installed loader. Every loader
// absorbs its own failure; `evaluate` does not throw for a signal or a
// context of any shape. The caller's context map is never changed.

#include <array>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace pelmora::risk {

inline constexpr std::string_view kRiskSchemaVersion = "1.4.0";
inline constexpr double kParamsCacheTtlSec = 300.0;  // _PARAMS_CACHE_TTL
// A daily-loss figure stamped longer ago than this is re-read before a block.
inline constexpr double kDailyLossFreshSec = 600.0;

// RISK_CHECK_ORDER: the nine checks in the order they run.
inline constexpr std::array<std::string_view, 9> RISK_CHECK_ORDER{
    "circuit_breaker",    "daily_loss_limit", "session_filter",
    "learned_avoidance", "contextual_arbiter", "performance_gate", "spread_filter", "position_limit",
    "confidence_threshold"};

// The stored trader state, read fresh (the position book's `load_state`).
// The position book sits above this area; the application installs it. With
// none installed the re-read counts as failed and the given state decides.
using TraderStateLoader = std::function<Json()>;
// Installs the loader (an empty function removes it); returns the previous one.
TraderStateLoader set_trader_state_loader(TraderStateLoader loader);

// Forgets the module-wide parameter-suggestion cache (tests).
void reset_risk_params_cache();

class GoldRiskManager {
 public:
  static constexpr std::string_view SCHEMA_VERSION = kRiskSchemaVersion;

  // The decision: {schema_version, trace_id, parent_schema_version,
  // timestamp (UTC+8), payload}. `trace_id`, when not given, is the signal's
  // `trace_id` (when the key exists), else "rm_<epoch ms>".
  Json evaluate(const Json& signal, const Json& context = Json::object(),
                const std::optional<Json>& trace_id = std::nullopt);

  // The current risk limits for display: daily loss and its status,
  // consecutive losses against their limit, spread and lot limits, the
  // volatility multiplier and fresh session information.
  Json get_risk_exposure(const Json& state = Json::object());

  // ---- supporting operations (public so each can be checked alone) ----

  // A parameter through its aliases and the effective-parameter lookup, then
  // the auto-applied runtime suggestions, then `default_value`. Numbers come
  // back as numbers (70 stays 70); `min_confidence_threshold` above 1.0 is a
  // percentage and comes back divided by 100. A suggestion's value comes back
  // as stored.
  Json get_param(std::string_view name, const Json& default_value);

  // The limits this manager holds an order to, as its checks read them: the
  // lot limit before the volatility multiplier (`max_position_size`, 0.2
  // when nothing names one) and the base of the confidence threshold
  // (`min_confidence_threshold`, a fraction, 0.8 when nothing names one).
  double lot_limit();
  double base_confidence_threshold();

  // Session information: session_name, session_label, analysis,
  // recommendation, current_direction, session_mode, session_profile,
  // entry_style, risk_multiplier, reason; the fallback map (no `analysis`)
  // when the session analysis fails.
  static Json get_session_info();
  // {multiplier, vol_ratio, regime, ...}; {1.0, 1.0, "UNKNOWN"} on failure.
  static Json get_vol_multiplier();
  static Json load_performance_factors(bool force_refresh = false);
  static Json load_dozuza_runtime_rules(bool force_refresh = false);

  // The contextual policy: score, block, drop_reason, reasons, advisories,
  // limit_only, entry_style, session_mode, agent_direction,
  // selection_regime, selected_strategy, adjusted_confidence, hard_blockers.
  Json build_contextual_policy(const Json& context, const Json& signal_view, double confidence);
  // {target, hard_floor, meta}.
  Json get_dynamic_confidence_threshold(const Json& context);
  // {lots, sl_price, tp_price, sl_points, tp_points}.
  Json calc_risk_params(const Json& signal, const Json& context);

 private:
  const Json& suggestions_payload();

  std::optional<Json> params_payload_;  // the runtime parameter payload this instance first obtained
};

// The `risk_manager` tool: `--test` evaluates the built-in sample signal four
// times (as given with spread 32; spread 85; confidence 0.5; a 2.5 % daily
// loss) and prints each decision, then the exposure snapshot, as indented
// JSON. args[0] is the tool's path. Returns the exit code.
int risk_manager_tool_main(const std::vector<std::string>& args);
int risk_manager_tool_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The sample signal of the `--test` run and its base context.
Json risk_manager_sample_signal();
Json risk_manager_sample_context();

}  // namespace pelmora::risk
