#pragma once
// The interface every strategy plug-in implements, built-in or loaded.
//
// Hosts call, in this order: manifest (any time), initialize (once, before
// the first snapshot), on_market_snapshot (once per decision), on_risk_check
// (advisory only; hard limits live in the central risk gates), shutdown.
// on_market_snapshot must also answer on a plug-in that was never
// initialised.

#include <memory>

#include "strategy/sdk_types.hpp"

namespace pelmora::strategy {

class StrategyPlugin {
 public:
  virtual ~StrategyPlugin() = default;
  virtual StrategyManifest manifest() = 0;
  virtual void initialize(const StrategyInitContext& ctx) = 0;
  virtual StrategyIntent on_market_snapshot(const MarketSnapshot& snapshot) = 0;
  virtual StrategyRiskOpinion on_risk_check(const StrategyIntent& intent, const PortfolioStateView& portfolio) = 0;
  virtual void shutdown() = 0;
};

using StrategyPluginPtr = std::shared_ptr<StrategyPlugin>;

}  // namespace pelmora::strategy
