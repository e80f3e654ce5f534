#pragma once
// Signal attribution: which strategy instance a signal belongs to. Who
// selected it, who owns the entry, who will manage and exit the position,
// and under which regime and route. Computed once per signal from the signal
// and the cycle's aggregated intent; every record the cycle writes about the
// signal (execution-state transitions, execution reports, position
// lifecycle entries) carries it.
//
// The record is built in two stages: the metadata of the signal (identity,
// volumes, tier, regime audit, macro fields, contributors), then the position
// attribution normaliser over it, whose fields replace the same-named ones.
//
// Missing fields take their defaults. Only inputs that are not maps and
// numeric fields (volumes, lots, ADX, ATR, spread) holding a text that is not
// a number throw (std::invalid_argument).

#include <functional>

#include "base/json.hpp"
#include "routing/attribution_record.hpp"

namespace pelmora::routing {

// The hold diagnostics of an aggregated intent, stored for HOLD signals.
using HoldDiagnosticsFn = std::function<Json(const Json& aggregated_intent)>;

// The final attribution record; changes neither input. Without a hold
// diagnostics function a HOLD carries an empty map.
SignalAttribution signal_attribution_metadata(const Json& signal, const Json& aggregated_intent,
                                 const HoldDiagnosticsFn& hold_diagnostics = {});

// The same record, after writing the identity fields onto the signal:
// instance_id (the entry owner instance), attributed_* and selected_* ids,
// decision_id, trace_id, contributors, selection_regime, regime_source,
// regime_confidence, route_family, and from the signal itself session and
// interpreter (maps), adx_value, atr_value, vol_ratio (1.0 when missing or
// 0) and spread as numbers.
SignalAttribution attach_signal_attribution(Json& signal, const Json& aggregated_intent,
                                            const HoldDiagnosticsFn& hold_diagnostics = {});

}  // namespace pelmora::routing
