#pragma once
// Strategy-market fit: whether a strategy's runtime contract suits the
// current market as the canonical market snapshot describes it, and how
// well. Routing keeps only eligible candidates and ranks them by the score.
// A pure function; arguments that are not maps count as empty maps, and
// nothing throws.

#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::risk {

struct MarketFit {
  std::string strategy_id;  // the contract's, empty when absent
  bool eligible = true;
  double fit_score = 0.0;  // 0..1, 4 decimals
  std::string market_family;
  std::string entry_family;
  std::vector<std::string> reasons;  // in the order of the tests
  // {strategy_id, eligible, fit_score, market_family, entry_family, reasons}
  Json to_json() const;
};

// The contract is a runtime contract map (market_family_tags,
// market_phase_tags, entry_family_tags, applicable_regimes, session_tags,
// volatility_tags, min_market_confidence, min_regime_confidence); the
// snapshot's `normalized` map gives the market. Market family, entry family,
// and confidence can make the strategy ineligible; phase, session and
// volatility only move the score.
MarketFit evaluate_strategy_market_fit(const Json& strategy_contract, const Json& canonical_market_snapshot);

}  // namespace pelmora::risk
