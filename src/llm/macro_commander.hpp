#pragma once
// The macro-direction run: the one road by which the day's macro direction
// (LONG, SHORT or NEUTRAL) is refreshed.
//
// It runs the session analysis, keeps the previous direction when the state
// is stable (not forced, the session score moved less than `min_score_delta`
// and the last model decision is younger than `max_age_sec`, both from the
// threshold store), else asks the Commander (commander_client.hpp). When the
// Commander road fails it stores the technical direction, degraded. Every
// direction is stored through the position book's direction writer (day
// file, trader-state mirror with the meta-override tag, decision contract)
// and the `Macro_Commander` entry of the runtime blackboard
// (`<application folder>/blackboard_state.json`), which is also where the
// previous direction is read from.
//
// A Commander decision that is itself a fallback (degraded) is stored
// degraded, so the store caps its probability and marks its phase.
//
// The run blocks its caller for the whole model call (minutes at worst): the
// daemon runs it on a worker thread of its own.

#include <string>

#include "base/json.hpp"

namespace pelmora::llm {

// Which road stored the direction.
enum class MacroRoad { none, stable, commander, fallback };

struct MacroRunOutcome {
  MacroRoad road = MacroRoad::none;  // none: the session analysis failed, nothing stored
  std::string direction;
  double confidence = 0.0;
  bool degraded = false;
  std::string meta_override;
  bool stored() const { return road != MacroRoad::none; }
};

// One run; `trigger_reason` ("" for none) is written to the blackboard
// entry. Throws only when a direction save outside the Commander road fails
// (the stability path or the fallback).
MacroRunOutcome run_macro_analysis(bool force_refresh = false, const std::string& trigger_reason = "");

// Stores the technical direction of `analysis` (or of a fresh analysis when
// null), degraded: NEUTRAL in TRANSITION, EXTREME, FAKE_TREND or
// VOLATILITY_SPIKE; LONG for (slightly) bullish; SHORT for (slightly)
// bearish when shorts are allowed; confidence 0.6 for a plain BULLISH or
// BEARISH, else 0.55.
MacroRunOutcome _run_technical_fallback(const Json& analysis = Json());

// `macro.allow_short` of `config/active_instances.json`; true when missing or
// unreadable.
bool _read_allow_short();

// The technical direction of one session analysis:
// {direction, confidence, reason, degraded} (the reading the fallback
// stores; shorts allowed).
Json technical_macro_direction(const Json& analysis, bool allow_short = true);

}  // namespace pelmora::llm
