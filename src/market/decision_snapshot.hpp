#pragma once
// The macro direction snapshot: how hard the stored macro decision may steer
// trading. From a macro record (the direction store's `agent_direction`
// entry, the contract's macro section) and the decision policy's `macro`
// section it derives the macro authority (DISABLED, SOFT_BIAS or HARD_BIND),
// the effective and binding directions and the side entries may take.
//
// `MacroDirectionSnapshot` is a map with exactly these keys, in this order:
// direction, effective_direction, binding_direction (LONG, SHORT, NEUTRAL),
// macro_authority, allowed_side (BUY, SELL, BOTH), state (upper case),
// degraded, bias_weight (0..1, 4 decimals), direction_guard (map, {} when
// none), direction_disempowered. It carries no time: callers that care about
// freshness judge it themselves.
//
// Everything is pure except `load_decision_snapshot`, which reads the
// trader-state mirror. Nothing throws: unreadable numbers take their
// defaults and a mirror that cannot be used gives the neutral snapshot.

#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::market {

// A macro decision's direction.
enum class MacroDirection { long_side, short_side, neutral };
// "LONG", "SHORT", "NEUTRAL".
std::string_view to_text(MacroDirection direction);

// How hard the macro direction binds entries.
enum class MacroAuthority { disabled, soft_bias, hard_bind };
// "DISABLED", "SOFT_BIAS", "HARD_BIND".
std::string_view to_text(MacroAuthority authority);
// Exact upper-case text after trimming and upper-casing; absent otherwise.
std::optional<MacroAuthority> macro_authority_from_text(std::string_view text);

// Bias weight from which a fresh, sound LONG or SHORT binds entries.
inline constexpr double kHardBindBiasWeight = 0.55;

// The snapshot's direction reading (trimmed, any case): BUY, BULL, LONG give
// LONG; SELL, BEAR, SHORT give SHORT; every other text (NONE, FLAT, BULLISH,
// BEARISH among them) and every non-text NEUTRAL.
MacroDirection snapshot_direction(const Json& value);

// First match wins: disempowered -> DISABLED; a NEUTRAL direction, a
// degraded decision or a state (trimmed, upper case, UNKNOWN when empty) of
// ERROR, STALE, UNKNOWN or DEGRADED -> SOFT_BIAS; a bias weight (a number or
// numeric text, else 0.0; clamped to 0..1) of at least 0.55 -> HARD_BIND;
// otherwise SOFT_BIAS.
MacroAuthority resolve_macro_authority(const Json& direction, std::string_view state = "UNKNOWN",
                                       bool degraded = false, const Json& bias_weight = 0.0,
                                       bool disempowered = false);

// BUY for a LONG and SELL for a SHORT binding direction under HARD_BIND
// (authority text trimmed and upper-cased; empty reads DISABLED); BOTH
// otherwise.
std::string_view resolve_allowed_side(const Json& binding_direction, std::string_view macro_authority);

// The snapshot of a macro payload under a policy's `macro` section; either
// may be anything, a non-map counting as empty.
Json build_macro_direction_snapshot(const Json& macro_payload = nullptr, const Json& policy = nullptr);

// The snapshot of the trader-state mirror `<data>/bridge/state/agent_state.json`:
// its `agent_direction` map under its `policy`, else the whole file when its
// own `direction` is text, else (and for a missing, unreadable or non-map
// file) the neutral snapshot. A stored direction with a time carries it after
// the snapshot's keys: `updated`, `updated_ts` and its `age_seconds` now.
Json load_decision_snapshot();

}  // namespace pelmora::market
