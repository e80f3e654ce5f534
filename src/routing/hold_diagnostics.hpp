#pragma once
// What an aggregated HOLD is made of, and the short reason text of one
// signal, as the blackboard publication, the mailbox and the signal
// attribution show them. Pure functions of the records; missing or
// wrongly typed fields read as empty.

#include <string>

#include "base/json.hpp"

namespace pelmora::routing {

// {blocked_reasons, suppressed_instances, actionable_count,
// actionable_weight_total, actionable_weight_floor, net_score, raw_net_score,
// selected_instance_id, selected_strategy_id} of an aggregated intent. A
// contributor row is listed as suppressed when its action (upper case, "HOLD"
// when empty) is "HOLD" or its reason is not blank. The three actionable
// fields are read under those names only, so they stay 0 for an intent that
// carries its eligible counts instead.
Json _hold_diagnostics_summary(const Json& aggregated_intent);

// The first four entries of the signal's trace evidence joined with " | ";
// else its trimmed reject reason; else its mode; else "UNCERTAIN".
std::string _signal_reason_text(const Json& signal);

}  // namespace pelmora::routing
