#pragma once
// RSI-extreme generator: fades an RSI at or beyond its oversold or
// overbought threshold. Style mean reversion.

#include "strategy/signal.hpp"

namespace pelmora::strategy {

class RSIExtremeSignal : public BaseSignalGenerator {
 public:
  static const Json& default_params();

  explicit RSIExtremeSignal(const Json& params = nullptr);

  // Defaults overlaid with `params`; the map given at construction is kept
  // in params() but not consulted.
  Signal analyze(const Bars& bars, const Json& params = nullptr) override;
  Json get_params_schema() const override;
  std::string get_strategy_id() const override { return "rsi_extreme"; }
  std::string class_name() const override { return "RSIExtremeSignal"; }
};

}  // namespace pelmora::strategy
