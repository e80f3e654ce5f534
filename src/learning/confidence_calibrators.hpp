#pragma once
// Two corrections of a confidence value by what the learning store knows:
// - the histogram calibration replaces a model's raw direction confidence
//   with the accuracy that validated judgments of similar confidence
//   achieved (20 bins of 0.05; at least 50 judgments overall and 10 in the
//   bin used, looking up to 2 bins away, lower first); the histogram is
//   rebuilt from the store on each call;
// - the factor adjustment nudges a confidence by +-0.03 for each leading or
//   lagging factor of the leaderboard present in a signal's context.
// Neither throws: each falls back to the raw value (with a reason) or an
// error entry.

#include <optional>
#include <vector>

#include "base/json.hpp"

namespace pelmora::learning {

class TradingBrain;

// The histogram bin of a confidence in [0, 1]: min(floor(c / 0.05), 19).
int calibration_bin(double confidence);

// {calibrated, bin_n, bin_accuracy, used_fallback[, fallback_reason]}.
Json calibrate_llm_confidence(TradingBrain& brain, std::optional<double> raw_confidence);

// raw + 0.03 x (top factors present) - 0.03 x (bottom factors present), the
// adjustment within +-0.15 and the result within [0.3, 0.95]. Without both
// lists the leaderboard's first and last five features are used; the raw
// value unchanged when it cannot be computed.
double calibrate_confidence(TradingBrain& brain, double raw_confidence, const Json& signal_context = Json(),
                            const std::optional<std::vector<std::string>>& top_factors = std::nullopt,
                            const std::optional<std::vector<std::string>>& bottom_factors = std::nullopt);

// {top_matches, bottom_matches, adjustment, top_factor_names,
// bottom_factor_names}, or {error: "no factor data" | "calibration failed"}.
Json get_factor_adjustment_report(TradingBrain& brain, const Json& signal_context = Json());

}  // namespace pelmora::learning
