#pragma once
// Macro authority: whether the macro direction is only a soft bias, binds
// execution (HARD_BIND) or is switched off (DISABLED), and the freshness test
// it rests on. Every function takes plain maps and never fails on missing
// keys; the route, the guards, the policy on signals and the aggregation all
// call them on the agent decision context's macro state.

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::routing {

// A macro record older than this may not bind execution.
inline constexpr double MACRO_FRESH_TTL_SECONDS = 1200.0;
// A macro record older than this has expired.
inline constexpr double MACRO_EXPIRE_TTL_SECONDS = 2700.0;

// Epoch seconds of a number, numeric text or ISO 8601 text (a trailing "Z"
// is UTC, no offset is local time); 0 for missing, empty or unreadable.
double _coerce_timestamp_like(const Json& value);
// Epoch seconds of ISO 8601 text; 0 when it is not a time.
double _ts_to_epoch(std::string_view ts);

// {updated_ts, valid_until_ts, age_sec, invalid_contract_window, ttl_stale,
// ttl_expired, hard_bind_unsafe}.
Json _macro_freshness_state(const Json& macro_context);

// The first present of binding_direction, direction, effective_direction,
// upper-cased; "NEUTRAL" for anything but LONG and SHORT.
std::string _resolve_binding_direction(const Json& macro_context);

// "HARD_BIND", "SOFT_BIAS" or "DISABLED". Only the route passes a regime.
std::string _resolve_macro_authority_context(const Json& macro_context, std::string_view regime = "");

// The binding direction under HARD_BIND, else "NEUTRAL".
std::string _resolve_execution_binding_direction(const Json& macro_context);

}  // namespace pelmora::routing
