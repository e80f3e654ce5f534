#pragma once
// ADX breakout generator: with the ADX above its threshold and tick volume
// expanding, enters when the last close reaches the edge of the Donchian
// channel. Style trend breakout.

#include "strategy/signal.hpp"

namespace pelmora::strategy {

class ADXBreakoutSignal : public BaseSignalGenerator {
 public:
  static const Json& default_params();

  explicit ADXBreakoutSignal(const Json& params = nullptr);

  // Defaults overlaid with `params`; the map given at construction is kept
  // in params() but not consulted.
  Signal analyze(const Bars& bars, const Json& params = nullptr) override;
  Json get_params_schema() const override;
  std::string get_strategy_id() const override { return "adx_breakout"; }
  std::string class_name() const override { return "ADXBreakoutSignal"; }
};

}  // namespace pelmora::strategy
