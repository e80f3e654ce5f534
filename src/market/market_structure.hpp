#pragma once
// The market structure: a rule-based reading of the last M5 bars (trend
// test, EMA bias, range width) that the market interpreter publishes as it
// is or with a language model's reading laid over it, and the published
// snapshot `<data>/market_structure_snapshot.json` (valid 30 s after its
// run) with the read-only memory `<data>/market_structure_memory.json`.
//
// Its vocabulary is the one of the decision contract's interpreter section:
// market_structure, dominant_direction, buy_multiplier and sell_multiplier,
// execution advice and entry timing. Bad input never throws: bars are read
// leniently (a missing number counts 0), and a missing or damaged file reads
// as absent or empty.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::market {

std::filesystem::path structure_snapshot_path();  // <data>/market_structure_snapshot.json
std::filesystem::path structure_memory_path();    // <data>/market_structure_memory.json

// Seconds a published snapshot stays valid.
inline constexpr double kStructureSnapshotTtlSec = 30.0;

// The keys of a model reading laid over the local structure, in this order.
inline constexpr std::array<std::string_view, 22> kStructureMergeKeys{
    "view",           "market_structure",       "dominant_direction",    "shock_direction",
    "pullback_phase", "pullback_depth_bucket",  "pullback_quality",      "confirmation_state",
    "retrace_ratio",  "session_name",           "session_execution_bias", "regime_subtype",
    "volatility_state", "liquidity_state",      "continuation_bias",     "entry_timing_hint",
    "llm_confidence", "counter_trend_risk",     "execution_advice",      "buy_multiplier",
    "sell_multiplier", "reason"};

// The local structure of the M5 bars (oldest first), keys in this order:
// market_structure, dominant_direction, buy_multiplier, sell_multiplier,
// volatility_state, adx (25.0), regime_subtype, source
// ("local_structure_rule"), and with a macro map macro_direction and
// macro_confidence. The H1 bars are accepted and not used.
//  - fewer than 10 bars: UNCERTAIN, NEUTRAL, 1.0, 1.0, NORMAL,
//    STRUCTURE_UNCLEAR, without macro fields;
//  - EMA9 against EMA21 of the closes (from 21 bars): above BULLISH 1.0/0.7,
//    below BEARISH 0.7/1.0, equal NEUTRAL 0.85/0.85;
//  - the 20-bar range over the last close (from 20 bars): below 0.5 % LOW
//    and TIGHT_RANGE, above 1.5 % HIGH;
//  - the last bar against the 20-bar window that ended 20 bars earlier
//    (from 39 bars): higher high and higher low BULLISH_TREND, lower low and
//    lower high BEARISH_TREND, one of the first two WEAK_BULLISH, one of the
//    last two WEAK_BEARISH, else RANGING; it sets the dominant direction and
//    keeps the multipliers.
// A rule whose window is not full does not fire.
Json compute_local_structure(const Json& m5_bars, const Json& h1_bars = nullptr, const Json& macro_data = nullptr);

// The local structure with every merge key that the model's reading holds
// with a value (not null) laid over it. `llm_confidence` and `retrace_ratio`
// are laid over only as numbers (numeric text is read as one); a value of
// another kind counts as missing.
Json merge_structure_snapshot(const Json& llm_data, const Json& local_snapshot);

// Writes the snapshot file atomically (two-space indentation, non-ASCII
// kept, a trailing newline); false when the write failed.
bool write_structure_snapshot(const Json& payload);

// The last `max_entries` entries of the memory file; [] when it is missing,
// damaged or not a list.
Json get_structure_memory_context(int max_entries = 5);

// The snapshot; absent when missing, unreadable, not a map or (with
// `valid_only`) at or past its `valid_until`.
std::optional<Json> load_structure_snapshot(bool valid_only = false);

}  // namespace pelmora::market
