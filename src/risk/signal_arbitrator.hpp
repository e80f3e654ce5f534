#pragma once
// Signal arbitration: of the signals the strategy instances produced in one
// decision cycle, which may go on. Three levels of ordered stages:
//  - a regime gate (the strategy must suit the regime, route family and
//    session; a trend strategy never runs in RANGING) and, when the market
//    posture names allowed styles, a style gate; then a conflict breaker that
//    rejects everything when buys and sells are both crowded;
//  - a direction merge: same-side signals stack, opposite sides are decided
//    by priority (timeframe, confidence, style priority times the learning
//    store's performance multiplier), a style may not flood the list, and a
//    strong trend overrides counter-trend mean-reversion signals;
//  - a size and position cap: the posture's size multiplier, a maximum
//    number of accepted signals and a maximum total volume.
//
// Pure apart from one read of the learning store per priority: no file is
// written and nothing is kept between calls. The caller's signals are never
// changed; each output entry is a fresh normalised map whose `_original`
// holds the caller's record. Sorts are stable, so equal priorities keep the
// input order. A confidence, regime confidence or volume that cannot be read
// as a number throws std::invalid_argument, and no partial result is given.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace pelmora::risk {

// Rejection reason after a conflict break (the meta's `reason`).
inline constexpr std::string_view kConflictBreakerReason = "CONFLICT_CIRCUIT_BREAKER_TRIGGERED";

struct ArbitrationOptions {
  std::string route_family;  // range, trend, uncertain, range_loosening, blocked or empty
  int max_positions = 3;
  double max_total_volume = 0.06;  // lots
  // Strategy styles the market posture allows; absent skips the style gate,
  // an empty list blocks every signal there.
  std::optional<std::vector<std::string>> garbage_allowed_types;
  double garbage_size_multiplier = 1.0;
};

// `ArbitrationResult`.
struct ArbitrationResult {
  Json accepted = Json::array();  // normalised signals that may proceed
  Json rejected = Json::array();  // normalised copies with `_block_reason`
  // regime, route_family, stages, and (for a non-empty input) input_count,
  // output_count, and `reason` when the conflict breaker fired.
  Json meta = Json::object();
  Json to_json() const;  // {accepted, rejected, meta}
};

// The keys of a signal map the arbitrator reads; a caller may hand over only
// these. Without `_original`, an output entry's `_original` is the whole map.
inline constexpr std::array<std::string_view, 15> kArbitratedSignalKeys = {
    "strategy_id", "side", "confidence", "timeframe", "volume_plan", "volume_lots", "entry", "sl", "tp",
    "session_mode", "regime_confidence", "_instance_id", "instance_id", "_counter_direction_allowed", "_original"};

// `signals` is a list of signal maps (anything else counts as no signals;
// entries that are not maps count as empty maps). `regime` is a canonical
// label, compared exactly.
ArbitrationResult arbitrate(const Json& signals, std::string_view regime = "UNKNOWN",
                            const ArbitrationOptions& options = {});

// Strategy id -> style (`hybrid` when the registry gives none), in registry order.
const std::vector<std::pair<std::string, std::string>>& STRATEGY_TYPES();
// Strategy id -> its applicable regimes, in registry order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& REGIME_ALLOWLIST();

}  // namespace pelmora::risk
