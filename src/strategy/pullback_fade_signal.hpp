#pragma once
// Pullback-fade generator: with EMA 9, 21 and 50 aligned, joins the trend
// once price has retraced a Fibonacci share of the last swing and the bar
// ranges have contracted. Style trend pullback.

#include "strategy/signal.hpp"

namespace pelmora::strategy {

class PullbackFadeSignal : public BaseSignalGenerator {
 public:
  static const Json& default_params();

  explicit PullbackFadeSignal(const Json& params = nullptr);

  // Defaults overlaid with `params`; the map given at construction is kept
  // in params() but not consulted.
  Signal analyze(const Bars& bars, const Json& params = nullptr) override;
  Json get_params_schema() const override;
  std::string get_strategy_id() const override { return "pullback_fade"; }
  std::string class_name() const override { return "PullbackFadeSignal"; }
};

}  // namespace pelmora::strategy
