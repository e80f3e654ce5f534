#pragma once
// Grid oscillator: inside a range of moderate width, buys at the grid's
// support lines and sells at its resistance lines. Style mean reversion.

#include "strategy/signal.hpp"

namespace pelmora::strategy {

class GridOscSignal : public BaseSignalGenerator {
 public:
  static const Json& default_params();

  explicit GridOscSignal(const Json& params = nullptr);

  // Defaults overlaid with `params`; the map given at construction is kept
  // in params() but not consulted.
  Signal analyze(const Bars& bars, const Json& params = nullptr) override;
  Json get_params_schema() const override;
  std::string get_strategy_id() const override { return "grid_osc"; }
  std::string class_name() const override { return "GridOscSignal"; }
};

}  // namespace pelmora::strategy
