#pragma once
// The macro commander: sets the day's macro direction (LONG, SHORT or
// NEUTRAL) that the pipeline's macro authority reads.
//
// Until the language-model advisers exist, the commander's answer is the
// technical direction of the session analysis, decided at once and offline:
// BULLISH and SLIGHTLY_BULLISH give LONG, BEARISH and SLIGHTLY_BEARISH give
// SHORT, anything else NEUTRAL, with confidence 0.5 (a soft bias, never a
// binding one). It is stored through the position book's direction writer
// (day file, trader-state mirror, decision contract and the
// `Macro_Commander` entry of the runtime blackboard).

#include <string>

#include "base/json.hpp"

namespace pelmora::llm {

// Runs the session analysis and, when forced (or when no usable direction is
// stored), stores the direction; a non-empty `trigger_reason` is written as
// the `Macro_Commander` entry's `trigger_reason`. An analysis that fails
// gives a degraded NEUTRAL. Failures of the store reach the caller.
void run_macro_analysis(bool force_refresh = false, const std::string& trigger_reason = "");

// The technical direction of one session analysis:
// {direction, confidence, reason, degraded}.
Json technical_macro_direction(const Json& analysis);

}  // namespace pelmora::llm
