#pragma once
// The canonical market snapshot: the current market described in the same
// small vocabulary in which strategies declare the markets they suit (market
// family, phase, entry family, session bucket, direction bias, volatility
// and structure state), so strategy-market fit and route realignment compare
// like with like.
//
// It keeps the raw readings of the unified market context, the macro context
// and the interpreter context and derives the normalized fields by fixed
// tables. Its only outside read is the volatility regime
// (`get_vol_multiplier`, without forcing a refresh); a failure there is
// ignored and the ATR ratio decides. Nothing is written; inputs that are not
// maps count as empty ones, missing or unreadable readings as absent, and
// nothing throws.

#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "core/trading_types.hpp"

namespace pelmora::market {

// `canonical_market_snapshot`, keys in this order:
//  - snapshot_id: "<UTC %Y%m%dT%H%M%SZ>_<SYMBOL>_<TIMEFRAME>";
//  - generated_at: UTC ISO 8601 ending in "Z" (fraction shown when not 0);
//  - symbol, timeframe: upper case, XAUUSD and M5 when blank;
//  - raw: regime, regime_subtype, market_structure, adx (4 decimals),
//    ema_slope (6 decimals), atr_ratio (the context's value as given),
//    volume_ratio (4 decimals);
//  - normalized: market_family (TREND, RANGE, BLOCKED, TRANSITION),
//    market_phase, entry_family (trend, range, hold), session_bucket,
//    direction_bias (LONG, SHORT, NEUTRAL), volatility_state (HIGH, NORMAL,
//    LOW), structure_state, confidence (0..1), normalization_reason;
//  - source_context: copies of the three inputs under market_context,
//    macro_context and interpreter_context.
Json build_canonical_market_snapshot(const Json& market_context, const Json& macro_context = nullptr,
                                     const Json& interpreter_context = nullptr, std::string_view symbol = "XAUUSD",
                                     std::string_view timeframe = to_text(Timeframe::m5));

// The first flag of `flags` (a list of texts) that contains `<key>=` followed
// by a signed decimal number, compared without regard to case; that number,
// or absent. Anything but a list, and items that are not texts, give nothing.
std::optional<double> regime_flag_number(const Json& flags, std::string_view key);

}  // namespace pelmora::market
