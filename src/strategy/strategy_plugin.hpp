#pragma once
// The interface every strategy plug-in implements, built-in or loaded.
//
// Hosts call, in this order: manifest (any time), initialize (once, before
// the first snapshot), on_market_snapshot (once per decision), on_risk_check
// (advisory only; hard limits live in the central risk gates), shutdown.
// on_market_snapshot must also answer on a plug-in that was never
// initialised.

#include <cstddef>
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

// Offered by a plug-in that keeps the bars of a run between its steps (the
// plug-in host): a walk over a bar history then sends each bar once instead
// of the whole list at every step. `snapshot.bars` is the run's whole list
// so far; its first `kept` bars are exactly those of this plug-in's previous
// step of the same run (0 starts a new run). The plug-in still sees the
// whole list.
class RunBarsPlugin {
 public:
  virtual ~RunBarsPlugin() = default;
  virtual StrategyIntent on_run_step(const MarketSnapshot& snapshot, std::size_t kept) = 0;
};

}  // namespace pelmora::strategy
