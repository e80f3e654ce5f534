#pragma once
// The runtime contracts of the nine built-in strategies and the rules that
// decide whether a strategy may run in a given market: route family, regime,
// regime confidence and session. A fixed table and stateless functions.
//
// Every caller first reduces a strategy name to its canonical id, so that
// generator ids (ema_macd_v2, composite_v1) and generator class names meet on
// the same nine ids. Ids, regimes, session modes and route families are
// texts; a caller holding a value of another kind turns it into text first
// (an absent value counting as empty text).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::strategy {

// One entry of the contract table.
struct StrategyContractEntry {
  std::string id;
  std::string style;  // trend, mean_reversion, hybrid
  std::vector<std::string> aliases;
  std::vector<std::string> applicable_regimes;
  std::vector<std::string> applicable_sessions;
  // Either a per-regime map (in declaration order) or one number.
  std::vector<std::pair<std::string, double>> min_regime_confidence_map;
  std::optional<double> min_regime_confidence_single;
  bool countertrend_allowed = false;
  std::vector<std::string> market_family_tags;
  std::vector<std::string> market_phase_tags;
  std::vector<std::string> entry_family_tags;
  std::string signal_archetype;
  std::vector<std::string> structure_tags;
  std::vector<std::string> session_tags;
  std::vector<std::string> volatility_tags;
  std::string direction_mode;
  double min_market_confidence = 0.0;
};

// The nine entries in their fixed order: ema_macd, adx_breakout, wyckoff,
// composite, pullback_fade, rsi_extreme, boll_band, grid_osc, key_level.
const std::vector<StrategyContractEntry>& CANONICAL_STRATEGY_REGISTRY();

// Session modes in which trend-style strategies are refused.
const std::vector<std::string>& SESSION_NOISE_BLOCK();
// Style -> priority when no route family applies.
const std::vector<std::pair<std::string, int>>& STRATEGY_TYPE_PRIORITY();
// Timeframe -> priority (D1 5 ... M5 1).
const std::vector<std::pair<std::string, int>>& TIMEFRAME_PRIORITY();
// Regime word of a language-model reply -> canonical regime label.
const std::vector<std::pair<std::string, std::string>>& LLM_TO_REGIME();

// The contract a caller gets, always with all sixteen keys.
struct StrategyRuntimeContract {
  std::string strategy_id;
  std::string strategy_style = "hybrid";
  std::vector<std::string> applicable_regimes{"UNKNOWN"};
  std::vector<std::string> applicable_sessions{"ALL"};
  double min_regime_confidence = 0.0;
  std::vector<std::pair<std::string, double>> min_regime_confidence_per_regime;
  bool countertrend_allowed = false;
  std::vector<std::string> market_family_tags;
  std::vector<std::string> market_phase_tags;
  std::vector<std::string> entry_family_tags;
  std::string signal_archetype;
  std::vector<std::string> structure_tags;
  std::vector<std::string> session_tags{"ALL"};
  std::vector<std::string> volatility_tags;
  std::string direction_mode = "HYBRID";
  double min_market_confidence = 0.0;

  Json to_json() const;
};

// Trimmed and lower-cased; "unknown" when empty; aliases (case-insensitive)
// and a trailing _v1 / _v2 on a table id reduced; any other name comes back
// trimmed and lower-cased.
std::string canonical_strategy_id(std::string_view strategy_id);
std::string canonical_strategy_id(const Json& strategy_id);
inline std::string canonical_strategy_id(const char* strategy_id) {
  return canonical_strategy_id(std::string_view(strategy_id ? strategy_id : ""));
}
inline std::string canonical_strategy_id(const std::string& strategy_id) {
  return canonical_strategy_id(std::string_view(strategy_id));
}

StrategyRuntimeContract get_strategy_runtime_contract(std::string_view strategy_id);
// The same contract read in place (made once per table entry); a name outside
// the table reads the defaults, with an empty id.
const StrategyRuntimeContract& runtime_contract_of(std::string_view strategy_id);

// The contract's style, "hybrid" when empty.
std::string strategy_style(std::string_view strategy_id);

// 0..1: how well the strategy suits a route family (0.5 for an empty family).
double strategy_route_family_alignment(std::string_view strategy_id, std::string_view route_family);

// Rank weight of the strategy under a route family.
int strategy_type_priority_for_route(std::string_view strategy_id, std::string_view route_family = "");

struct CompatibilityResult {
  bool ok = true;
  std::string reason;  // empty when ok
};

// Empty family: ok. "blocked": "route_blocked". range / trend with an
// alignment below 1.0, uncertain below 0.8: "route_family_mismatch:<family>".
CompatibilityResult is_strategy_route_family_compatible(std::string_view strategy_id, std::string_view route_family);

// The first refusal of: runtime_route_mismatch:<route reason>,
// runtime_regime_mismatch:<label>, runtime_regime_confidence_low:<0.00>,
// runtime_session_mismatch:<session>, runtime_garbage_regime:<label>,
// runtime_trend_blocked_in_asia:<session>:<label>,
// runtime_session_noise:<session>, runtime_trend_not_preferred:<label>.
CompatibilityResult is_strategy_regime_compatible(std::string_view strategy_id, std::string_view regime,
                                                  double regime_confidence = 1.0, std::string_view session_mode = "",
                                                  std::string_view route_family = "");

// A strategy's closed-trade statistics in one regime, as the learning store
// answers them.
struct StrategyRegimeStats {
  int n = 0;
  std::optional<double> win_rate;
  int trades = 0;
  bool reliable = false;
};

// What list_compatible_strategies asks of the learning store. The store
// lives above this area and is wired in by its caller.
class StrategyRegimeStatsSource {
 public:
  virtual ~StrategyRegimeStatsSource() = default;
  virtual StrategyRegimeStats get_strategy_regime_stats(std::string_view strategy_id, std::string_view regime,
                                                        int limit = 20) = 0;
};

// A store that has recorded nothing: n 0, no win rate, never reliable.
class EmptyStrategyRegimeStats : public StrategyRegimeStatsSource {
 public:
  StrategyRegimeStats get_strategy_regime_stats(std::string_view, std::string_view, int) override { return {}; }
};

// The table ids that pass is_strategy_regime_compatible, in table order.
// With a store, ids whose statistics are reliable with a win rate below
// `min_win_rate` are dropped, unless that would drop every id.
std::vector<std::string> list_compatible_strategies(std::string_view regime, double regime_confidence = 1.0,
                                                    std::string_view session_mode = "",
                                                    std::string_view route_family = "",
                                                    StrategyRegimeStatsSource* brain = nullptr,
                                                    double min_win_rate = 0.35);

}  // namespace pelmora::strategy
