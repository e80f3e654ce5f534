#pragma once
// Capital allocation: a small exposure budget spread over several strategies
// by a bounded Kelly-like weight (base weight x the regime's share for the
// strategy's style x Sharpe and win-rate multipliers x a correlation
// penalty), with a per-strategy cap, a floor under which an allocation
// becomes 0, and a cap on the total. Pure: reads no files or settings.

#include <stdexcept>

#include "base/json.hpp"

namespace pelmora::risk {

inline constexpr double kMinAllocation = 0.005;     // MIN_ALLOCATION: a smaller positive allocation becomes 0
inline constexpr double kMaxAllocation = 0.06;      // MAX_ALLOCATION: cap of one strategy
inline constexpr double kDefaultBaseWeight = 0.02;  // DEFAULT_BASE_WEIGHT
inline constexpr double kMaxTotalExposure = 0.1;    // MAX_TOTAL_EXPOSURE: default cap of the sum

// A value that should be a number and is not one (a text base weight, say).
class AllocationValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// `strategies`: list of {strategy_id, strategy_type, base_weight};
// `regime_profile`: style -> weight share; `performance`: strategy id ->
// {sharpe_20d, win_rate_20d, avg_correlation} (may be null). Returns
// {allocations (id -> lots, 4 decimals), total_exposure, capped (texts),
// meta}. `total_capital` is only echoed in `meta`. Throws
// AllocationValueError for values that do not convert to numbers.
Json allocate(const Json& strategies, const Json& regime_profile, const Json& performance = Json(),
              double total_capital = 10000.0, double max_total_exposure = kMaxTotalExposure);

}  // namespace pelmora::risk
