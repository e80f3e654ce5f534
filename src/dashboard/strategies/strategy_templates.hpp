#pragma once
// The strategy catalogue of the nine built-in generators and the runtime
// template every marketplace row carries: its default, the fixed taxonomy of
// the built-in strategies (style, role, markets, sessions, conflict groups,
// coordination tags), the clean-up of a template the user submits, the
// derivation of the modern fields from the legacy multipliers, and the
// validation a template passes before it is stored.
//
// Pure functions over JSON records; none of them throws on malformed input
// (a value that is not a map counts as an empty one).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::dashboard {

// VALID_STRATEGIES: the nine built-in strategy ids with their display names,
// in catalogue order.
struct BuiltinStrategy {
  std::string_view id;
  std::string_view name;
};
inline constexpr BuiltinStrategy VALID_STRATEGIES[] = {
    {"ema_macd", "EMA+MACD+RSI+BB 综合趋势策略"},
    {"wyckoff", "Wyckoff 量价结构（Spring / SOS / SOW）"},
    {"composite", "多策略加权聚合（多策略共振）"},
    {"rsi_extreme", "RSI极端值均值回归"},
    {"boll_band", "布林带均值回归"},
    {"adx_breakout", "ADX量能突破"},
    {"pullback_fade", "趋势回调衰竭"},
    {"grid_osc", "震荡网格挂单"},
    {"key_level", "关键位反转"},
};
bool is_builtin_strategy(std::string_view strategy_id);
// The fixed display name of a built-in id; empty for any other id.
std::string builtin_strategy_name(std::string_view strategy_id);

// _TEMPLATE_RESERVED_KEYS: keys a stored template never keeps.
inline constexpr std::string_view TEMPLATE_RESERVED_KEYS[] = {"version", "strategy_id", "runtime_scheduler"};
// _TEMPLATE_TIMEFRAME_ALLOWED: the timeframes a template may name, in order.
std::vector<std::string> template_timeframes_allowed();

// The six taxonomy fields of an id (trimmed, lower-cased before the lookup);
// an id outside the built-ins gets the default profile (trend, primary,
// TRENDING, LONDON and NEW_YORK, trend, TREND).
Json _strategy_taxonomy_profile(std::string_view strategy_id);
// A copy of `template_payload` (a non-map counts as empty) with the
// taxonomy written over the top level, `runtime_context` and
// `coordination_contract`; other keys of those blocks stay.
Json _apply_strategy_taxonomy_to_template(std::string_view strategy_id, const Json& template_payload);
// The default template of the id: default values with its taxonomy.
Json _default_strategy_template(std::string_view strategy_id);

// The map without the reserved keys; {} for a non-map.
Json _sanitize_strategy_template_payload(const Json& value);
// The sanitised map plus `risk_per_trade`, `atr_sl_mult` and `tp_rr`
// derived from their legacy multipliers (0.01, 1.8 and 2.0 times, 4
// decimals) where the field is missing and the multiplier reads as a
// finite number.
Json _normalize_strategy_template_payload(const Json& value);
// Absent when the template is valid; otherwise the first failed check's
// text for the user ("risk_per_trade 超出允许范围 [0.001, 0.05]", ...).
std::optional<std::string> _validate_strategy_template_payload(const Json& template_payload);

// ---- runtime template of a custom strategy ----

// The built-in engine a strategy document reads like (ema_macd when none).
std::string _infer_base_engine_from_doc(std::string_view document);
// The trimmed candidate when built in, else the document's engine.
std::string _normalized_custom_base_engine(const Json& candidate, std::string_view document);
// The runtime template of a custom strategy from its optimised draft
// (`params`, `risk_constraints`, `article_bundle`) on the given engine.
Json _build_strategy_template_from_custom_draft(std::string_view strategy_id, const Json& optimized,
                                                std::string_view base_engine);

}  // namespace pelmora::dashboard
