#pragma once
// Bollinger-band generator: fades a close at or beyond a band. Style mean
// reversion.

#include "strategy/signal.hpp"

namespace pelmora::strategy {

class BollBandSignal : public BaseSignalGenerator {
 public:
  static const Json& default_params();

  explicit BollBandSignal(const Json& params = nullptr);

  // Defaults overlaid with `params`; the map given at construction is kept
  // in params() but not consulted.
  Signal analyze(const Bars& bars, const Json& params = nullptr) override;
  Json get_params_schema() const override;
  std::string get_strategy_id() const override { return "boll_band"; }
  std::string class_name() const override { return "BollBandSignal"; }
};

}  // namespace pelmora::strategy
