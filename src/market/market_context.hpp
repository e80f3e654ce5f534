#pragma once
// The unified market context: the one record in which each decision cycle
// reconciles its opinions of the market (the four-dimension classification,
// the interpreter's structure reading, the macro direction with its
// authority, the session profile, the one-minute loosening reading and the
// intents of strategies suppressed in the previous cycle) into the regime
// that strategy selection works with, its source and confidence, the route
// family, the session bucket, the ATR ratio and a short-term momentum
// reading.
//
// On the way it advances the range-loosening state machine: one state per
// process, kept in memory only (it starts at level 0 and is lost on
// restart), which grades from 0 to 4 how strongly momentum is breaking a
// range. Time comes from the engine's clock.
//
// Inputs are maps as the pipeline assembles them; missing or mistyped
// entries count as absent and yield the defaults. Nothing is written or
// logged, and nothing throws.

#include <string>
#include <vector>

#include "base/json.hpp"
#include "market/regime_vocabulary.hpp"

namespace pelmora::market {

// The range-loosening state.
struct LooseningState {
  int level = 0;  // 0 silent, 1 observe, 2 loosening, 3 loosening + reclassify, 4 classifier bypassed
  MarketDirection direction = MarketDirection::neutral;  // BULLISH, BEARISH or NEUTRAL
  std::vector<std::string> strategy_families_seen;       // first-seen order
  double level3_last_trigger_ts = 0.0;                   // epoch seconds
  int level3_trigger_count_30m = 0;
  double level4_active_until_ts = 0.0;  // epoch seconds; 0 when not at level 4
  double last_update_ts = 0.0;          // epoch seconds
  Json to_json() const;                 // the fields above, in this order
};

// Short-term momentum of the snapshot's bars.
struct MomentumReading {
  double atr = 0.0;           // mean true range of the last up to 20 bars, 6 decimals
  double m3_atr = 0.0;        // 3-bar close change in ATR units, 4 decimals
  double weighted_atr = 0.0;  // 0.5 x 3-bar + 0.3 x 5-bar + 0.2 x 10-bar, 4 decimals
  MarketDirection momentum_direction = MarketDirection::neutral;
  int bar_count = 0;
  std::string timeframe;  // upper case; may be empty
  Json to_json() const;
};

// Where the selection regime came from.
enum class RegimeSource {
  four_d,                 // "4d"
  four_d_low_conf,        // "4d_low_conf"
  session_defensive,      // "session_defensive"
  interpreter_defensive,  // "interpreter_defensive"
  interpreter,            // "interpreter"
  fallback,               // "fallback"
  loosening_l2,           // "loosening_l2"
  loosening_l3,           // "loosening_l3"
  loosening_l4,           // "loosening_l4"
};
std::string_view to_text(RegimeSource source);

struct UnifiedMarketContext {
  std::string regime;  // the selection regime (also `selection_regime`)
  RegimeSource regime_source = RegimeSource::fallback;
  double regime_confidence = 0.0;            // the classifier's, 4 decimals
  double effective_regime_confidence = 0.0;  // what selection uses, 4 decimals
  std::string regime_4d;                     // normalised; UNKNOWN when none
  std::string interpreter_regime;            // normalised; UNKNOWN when none
  std::string regime_subtype;                // normalised; UNKNOWN when none
  std::string regime_family;
  std::string route_family;
  std::string session_mode;  // upper case; NORMAL when none
  std::string session_bucket;
  std::string timeframe;     // upper case; may be empty
  double atr_ratio = 0.0;    // 6 decimals
  std::string macro_authority;
  std::string effective_macro_direction;
  std::string binding_direction;
  std::string execution_advice;
  std::string counter_trend_risk;
  std::string structural_side;
  MomentumReading momentum;
  Json regime_flags = Json::array();
  long long transition_count = 0;
  long long regime_change_count = 0;
  bool force_reclassify = false;
  int loosening_level = 0;
  MarketDirection loosening_direction = MarketDirection::neutral;

  // The record's map form: regime, selection_regime, regime_source, ... in
  // the order of the fields above.
  Json to_json() const;
};

// Reconciles the opinions of one cycle and advances the loosening state
// once. `agent_context` may hold regime_classification (else the flat
// regime, regime_confidence, _transition_count, _regime_change_count),
// interpreter, macro, session_profile (else _session_info), m1_loosening
// and suppressed_strategy_intents; `engine_request` its ai_trade_plan,
// timeframe and interval; `mt5_snapshot` its bars (either order),
// timeframe, ai_trade_plan and market.
UnifiedMarketContext resolve_unified_market_context(const Json& agent_context, const Json& engine_request,
                                                    const Json& mt5_snapshot = nullptr);

// A copy of the loosening state (for status views).
LooseningState get_loosening_state();
// Back to level 0, NEUTRAL, no families, all times and counts 0.
void reset_loosening_state();

}  // namespace pelmora::market
